// The receiving side of the J1939-21 connection: clear to send windows, packets in order
// through a map of what came, asking again from the first missing packet, the end-of-message
// acknowledgement, T1/T2 and the aborts.
#include "flash/transfer_receiver.h"

#include <algorithm>
#include <cstring>

#include "can/j1939.h"

namespace {

// A TP.CM to the sender for the message of parameter group `pgn`.
ReceiverReply controlFrame(uint32_t pgn, uint8_t control, uint8_t b1, uint8_t b2, uint8_t b3,
                           uint8_t b4) {
  ReceiverReply reply{true, {control, b1, b2, b3, b4}};
  writePgn(reply.data + kTpCmPgnOffset, pgn);
  return reply;
}

ReceiverReply abortFor(uint32_t pgn, uint8_t reason) {
  return controlFrame(pgn, kTpCmAbort, reason, 0xFF, 0xFF, 0xFF);
}

// An abort for a request to send the receiver does not take; no transfer is touched.
ReceiverStep refuse(ReceiveTransfer& t, uint32_t pgn, uint8_t reason) {
  t.abortReason = reason;
  return ReceiverStep{ReceiveResult::Failed, abortFor(pgn, reason)};
}

// A request to send for another parameter group is no part of the transfer. Its abort names
// that group, as J1939-21 has it: a sender ignores an abort for a group other than its
// session's, so one naming ours would leave the other session open. The transfer, when one is
// open, goes on; an abort the adapter did not take leaves that session to the sender's timer.
ReceiverStep refuseOtherGroup(const ReceiveTransfer& t, uint32_t pgn) {
  const uint8_t reason = t.open ? kTpAbortBusy : kTpAbortNoResources;
  return ReceiverStep{ReceiveResult::Pending, abortFor(pgn, reason)};
}

// The transfer is given up; it is over whatever becomes of the abort.
ReceiverStep fail(ReceiveTransfer& t, uint8_t reason) {
  const ReceiverReply reply = receiverAbort(t, reason);
  t.abortReason = reason;
  return ReceiverStep{ReceiveResult::Failed, reply};
}

bool received(const ReceiveTransfer& t, uint32_t packet) {
  return (t.receivedMap[(packet - 1) / 32] >> ((packet - 1) % 32) & 1u) != 0;
}

// Grants the packets from `first` on that are still missing (up to the next one already
// in), no more than the sender takes and the tool's window. A packet granted before is being
// asked for again, and counted.
ReceiverReply grantFrom(ReceiveTransfer& t, uint32_t first, uint64_t now) {
  const uint32_t limit = std::min(t.maxPerCts, kReceiveWindowPackets);
  uint32_t count = 0;
  while (first + count <= t.packets && count < limit && !received(t, first + count)) {
    if (first + count <= t.grantedEnd) {
      t.reRequests[first + count - 1] += 1;
    }
    count += 1;
  }
  t.windowFirst = first;
  t.windowCount = count;
  t.grantedEnd = std::max(t.grantedEnd, first + count - 1);
  t.deadline = now + kTpT2Micros;
  return controlFrame(t.pgn, kTpCmClearToSend, static_cast<uint8_t>(t.windowCount),
                      static_cast<uint8_t>(first), 0xFF, 0xFF);
}

ReceiverStep openTransfer(ReceiveTransfer& t, std::span<const uint32_t> groups, const uint8_t* d,
                          uint64_t now) {
  const uint32_t size = static_cast<uint32_t>(d[1] | d[2] << 8);
  const uint32_t packets = d[3];
  const uint32_t pgn = readPgn(d + kTpCmPgnOffset);
  if (std::find(groups.begin(), groups.end(), pgn) == groups.end()) {
    return refuseOtherGroup(t, pgn);
  }
  if (t.open) {
    // One session per sender and receiver: a second request ends both (one abort).
    return fail(t, kTpAbortBusy);
  }
  uint8_t reason = 0;
  if (size > kTpMaxMessageSize) {
    reason = kTpAbortTooLarge;
  } else if (size < 2 || packets == 0 || size > kTpBytesPerPacket * packets ||
             size <= kTpBytesPerPacket * (packets - 1)) {
    reason = kTpAbortOther;
  }
  if (reason != 0) {
    return refuse(t, pgn, reason);
  }
  clearReceive(t);
  t.open = true;
  t.pgn = pgn;
  t.size = size;
  t.packets = packets;
  t.maxPerCts = d[4] == 0 ? kReceiveWindowPackets : d[4];  // 0xFF: no limit of its own
  t.next = 1;
  std::memset(t.message, 0xFF, sizeof t.message);
  return ReceiverStep{ReceiveResult::Pending, grantFrom(t, 1, now)};
}

// The window's last packet is in, or it is complete: acknowledge the message, grant the
// next window, or ask again from the first missing packet.
ReceiverStep endOfWindow(ReceiveTransfer& t, uint64_t now) {
  if (t.next > t.packets) {
    t.open = false;
    t.complete = true;
    return ReceiverStep{
        ReceiveResult::Complete,
        controlFrame(t.pgn, kTpCmEndOfMessageAck, static_cast<uint8_t>(t.size & 0xFF),
                     static_cast<uint8_t>(t.size >> 8), static_cast<uint8_t>(t.packets), 0xFF)};
  }
  // Granted before and lost: ask again, unless this packet was asked for as often as it may.
  // A window asked for again starts at the first packet missing, which has been in every
  // window that held a later one still missing: its count is the window's highest.
  if (t.next <= t.grantedEnd && t.reRequests[t.next - 1] >= kMaxReRequests) {
    return fail(t, kTpAbortMaxRetransmit);
  }
  return ReceiverStep{ReceiveResult::Pending, grantFrom(t, t.next, now)};
}

}  // namespace

ReceiverStep receiverControl(ReceiveTransfer& transfer, std::span<const uint32_t> groups,
                             const uint8_t data[8], uint64_t nowMicros) {
  switch (data[0]) {
    case kTpCmRequestToSend: return openTransfer(transfer, groups, data, nowMicros);
    case kTpCmAbort:
      // The sender gives up its message, amid the transfer or before its request to send:
      // either way it will not come.
      transfer.open = false;
      transfer.abortedByDevice = true;
      transfer.abortReason = data[1];
      return ReceiverStep{ReceiveResult::Failed, {}};
    default: return ReceiverStep{};
  }
}

ReceiverStep receiverPacket(ReceiveTransfer& t, const uint8_t data[8], uint64_t nowMicros) {
  if (!t.open) {
    return ReceiverStep{};  // no session: J1939-21 ignores it
  }
  const uint32_t sequence = data[0];
  const uint32_t windowEnd = t.windowFirst + t.windowCount - 1;
  if (sequence == 0 || sequence > t.packets) {
    return fail(t, kTpAbortBadSequence);
  }
  if (sequence < t.windowFirst || sequence > windowEnd) {
    if (received(t, sequence)) {
      return ReceiverStep{};  // a late copy of a packet already taken
    }
    return fail(t, kTpAbortBadSequence);
  }
  std::memcpy(t.message + (sequence - 1) * kTpBytesPerPacket, data + 1, kTpBytesPerPacket);
  t.receivedMap[(sequence - 1) / 32] |= 1u << ((sequence - 1) % 32);
  while (t.next <= t.packets && received(t, t.next)) {
    t.next += 1;
  }
  t.deadline = nowMicros + kTpT1Micros;
  // Frames from one sender keep their order on the bus: once the window's last packet is in,
  // whatever is missing before it was lost.
  if (sequence == windowEnd || t.next > windowEnd) {
    return endOfWindow(t, nowMicros);
  }
  return ReceiverStep{};
}

ReceiverStep receiverTimers(ReceiveTransfer& transfer, uint64_t nowMicros) {
  if (!transfer.open || nowMicros < transfer.deadline) {
    return ReceiverStep{};
  }
  return fail(transfer, kTpAbortTimeout);
}

ReceiverReply receiverAbort(ReceiveTransfer& transfer, uint8_t reason) {
  if (!transfer.open) {
    return ReceiverReply{};
  }
  transfer.open = false;
  return abortFor(transfer.pgn, reason);
}

void clearReceive(ReceiveTransfer& transfer) { transfer = ReceiveTransfer{}; }
