// The BAM receiver: announcement, packets in order, T1, the message kept whole.
#include "flash/broadcast_receiver.h"

#include <cstring>

namespace {

// Clears only the two flags; size, pgn and the bytes already stored stay behind, so they mean
// nothing unless a flag is set.
BroadcastResult drop(BroadcastTransfer& transfer) {
  transfer.open = false;
  transfer.complete = false;
  return BroadcastResult::Dropped;
}

}  // namespace

BroadcastResult broadcastAnnounced(BroadcastTransfer& transfer, const uint8_t data[8],
                                   uint64_t nowMicros) {
  const uint32_t size = static_cast<uint32_t>(data[1] | data[2] << 8);
  const uint32_t packets = data[3];
  // The packet count must be exactly the size divided by 7, rounded up: 20 bytes need 3 packets,
  // and 2 or 4 are refused. Zero packets is tested first because packets - 1 would wrap.
  if (size == 0 || size > kTpMaxMessageSize || packets == 0 || size > kTpBytesPerPacket * packets ||
      size <= kTpBytesPerPacket * (packets - 1)) {
    return drop(transfer);
  }
  transfer.open = true;
  transfer.complete = false;
  transfer.pgn = readPgn(data + kTpCmPgnOffset);
  transfer.size = size;
  transfer.packets = packets;
  transfer.next = 1;
  transfer.deadline = nowMicros + kTpT1Micros;
  std::memset(transfer.message, 0xFF, sizeof transfer.message);
  return BroadcastResult::Pending;
}

BroadcastResult broadcastPacket(BroadcastTransfer& transfer, const uint8_t data[8],
                                uint64_t nowMicros) {
  if (!transfer.open) {
    return BroadcastResult::Pending;
  }
  if (data[0] != transfer.next) {
    return drop(transfer);  // lost, doubled or out of order: a broadcast is not asked again
  }
  // Packet 3 lands at offset 14. All seven bytes are copied even from the last packet, so filler
  // may follow the first size bytes.
  std::memcpy(transfer.message + (transfer.next - 1) * kTpBytesPerPacket, data + 1,
              kTpBytesPerPacket);
  transfer.next += 1;
  transfer.deadline = nowMicros + kTpT1Micros;
  if (transfer.next > transfer.packets) {
    transfer.open = false;
    transfer.complete = true;
    return BroadcastResult::Complete;
  }
  return BroadcastResult::Pending;
}

BroadcastResult broadcastCheckTimer(BroadcastTransfer& transfer, uint64_t nowMicros) {
  // A time equal to the deadline already counts as overdue.
  if (!transfer.open || nowMicros < transfer.deadline) {
    return BroadcastResult::Pending;
  }
  return drop(transfer);
}
