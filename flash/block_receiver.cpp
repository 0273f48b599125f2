// The receiving side of the J1939-21 connection: clear to send windows, packets in order
// through a map of what came, asking again from the first missing packet, the end-of-message
// acknowledgement, T1/T2 and the aborts.
#include "flash/block_receiver.h"

#include <algorithm>
#include <cstring>

#include "flash/frame_out.h"
#include "flash/job.h"

namespace {

// A TP.CM to the device for the message of parameter group `pgn`.
SendResult sendControlFor(FlashJob& job, uint32_t pgn, uint8_t control, uint8_t b1, uint8_t b2,
                          uint8_t b3, uint8_t b4) {
  uint8_t data[8] = {control, b1, b2, b3, b4};
  writePgn(data + kTpCmPgnOffset, pgn);
  return sendFrame(job, FrameSpec{kPriorityTransport, kPfTransportControl, job.targetAddress, 8},
                   data);
}

SendResult sendControl(FlashJob& job, uint8_t control, uint8_t b1, uint8_t b2, uint8_t b3,
                       uint8_t b4) {
  return sendControlFor(job, kPgnDm16, control, b1, b2, b3, b4);
}

// An abort for a DM16 request to send the tool does not take; no transfer of ours is
// touched. The Read fails either way, so what the adapter did with the abort changes nothing.
ReceiveStep refuse(FlashJob& job, uint8_t reason) {
  static_cast<void>(sendControl(job, kTpCmAbort, reason, 0xFF, 0xFF, 0xFF));
  job.receive.abortReason = reason;
  return ReceiveStep{ReceiveResult::Failed};
}

// A request to send for another parameter group is no part of the Read. Its abort names that
// group, as J1939-21 has it: a sender ignores an abort for a group other than its session's,
// so one naming DM16 would leave the other session open. The Read, and its transfer when one
// is open, go on; an abort the adapter did not take leaves that session to the device's own
// timer.
ReceiveStep refuseOtherGroup(FlashJob& job, uint32_t pgn) {
  const uint8_t reason = job.receive.open ? kTpAbortBusy : kTpAbortNoResources;
  static_cast<void>(sendControlFor(job, pgn, kTpCmAbort, reason, 0xFF, 0xFF, 0xFF));
  return ReceiveStep{};
}

// The transfer is given up; it is over whatever the adapter did with the abort.
ReceiveStep fail(FlashJob& job, uint8_t reason) {
  static_cast<void>(abortReceive(job, reason));
  job.receive.abortReason = reason;
  return ReceiveStep{ReceiveResult::Failed};
}

bool received(const ReceiveTransfer& t, uint32_t packet) {
  return (t.receivedMap[(packet - 1) / 32] >> ((packet - 1) % 32) & 1u) != 0;
}

// Grants the packets from `first` on that are still missing (up to the next one already
// in), no more than the sender takes and the tool's window. A packet granted before is being
// asked for again, and counted.
SendResult grantFrom(FlashJob& job, uint32_t first, uint64_t now) {
  ReceiveTransfer& t = job.receive;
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
  return sendControl(job, kTpCmClearToSend, static_cast<uint8_t>(t.windowCount),
                     static_cast<uint8_t>(first), 0xFF, 0xFF);
}

ReceiveStep openTransfer(FlashJob& job, const CanFrame& frame, uint64_t now) {
  const uint8_t* d = frame.data;
  const uint32_t size = static_cast<uint32_t>(d[1] | d[2] << 8);
  const uint32_t packets = d[3];
  const uint32_t pgn = readPgn(d + kTpCmPgnOffset);
  ReceiveTransfer& t = job.receive;
  if (pgn != kPgnDm16) {
    return refuseOtherGroup(job, pgn);
  }
  if (t.open) {
    // One session per sender and receiver: a second request ends both (one abort).
    return fail(job, kTpAbortBusy);
  }
  uint8_t reason = 0;
  if (size > kTpMaxMessageSize) {
    reason = kTpAbortTooLarge;
  } else if (size < 2 || packets == 0 || size > kTpBytesPerPacket * packets ||
             size <= kTpBytesPerPacket * (packets - 1)) {
    reason = kTpAbortOther;
  }
  if (reason != 0) {
    return refuse(job, reason);
  }
  clearReceive(t);
  t.open = true;
  t.size = size;
  t.packets = packets;
  t.maxPerCts = d[4] == 0 ? kReceiveWindowPackets : d[4];  // 0xFF: no limit of its own
  t.next = 1;
  std::memset(t.message, 0xFF, sizeof t.message);
  return ReceiveStep{ReceiveResult::Pending, grantFrom(job, 1, now)};
}

// The window's last packet is in, or it is complete: acknowledge the message, grant the
// next window, or ask again from the first missing packet.
ReceiveStep endOfWindow(FlashJob& job, uint64_t now) {
  ReceiveTransfer& t = job.receive;
  if (t.next > t.packets) {
    // An acknowledgement the adapter did not take ends nothing for the sender: the transfer
    // stays open, so giving up the run still aborts it.
    const SendResult ack =
        sendControl(job, kTpCmEndOfMessageAck, static_cast<uint8_t>(t.size & 0xFF),
                    static_cast<uint8_t>(t.size >> 8), static_cast<uint8_t>(t.packets), 0xFF);
    t.open = !ack.taken();
    t.complete = true;
    return ReceiveStep{ReceiveResult::Complete, ack};
  }
  // Granted before and lost: ask again, unless this packet was asked for as often as it may.
  // A window asked for again starts at the first packet missing, which has been in every
  // window that held a later one still missing: its count is the window's highest.
  if (t.next <= t.grantedEnd && t.reRequests[t.next - 1] >= kMaxReRequests) {
    return fail(job, kTpAbortMaxRetransmit);
  }
  return ReceiveStep{ReceiveResult::Pending, grantFrom(job, t.next, now)};
}

}  // namespace

void clearReceive(ReceiveTransfer& transfer) { transfer = ReceiveTransfer{}; }

ReceiveStep receiveControl(FlashJob& job, const CanFrame& frame, uint64_t nowMicros) {
  switch (frame.data[0]) {
    case kTpCmRequestToSend: return openTransfer(job, frame, nowMicros);
    case kTpCmAbort:
      // The device gives up the Read's data, amid its transfer or before its request to send:
      // either way the data will not come.
      job.receive.open = false;
      job.receive.abortedByDevice = true;
      job.receive.abortReason = frame.data[1];
      return ReceiveStep{ReceiveResult::Failed};
    default: return ReceiveStep{};
  }
}

ReceiveStep receiveDataPacket(FlashJob& job, const CanFrame& frame, uint64_t nowMicros) {
  ReceiveTransfer& t = job.receive;
  if (!t.open) {
    return ReceiveStep{};  // no session: J1939-21 ignores it
  }
  const uint32_t sequence = frame.data[0];
  const uint32_t windowEnd = t.windowFirst + t.windowCount - 1;
  if (sequence == 0 || sequence > t.packets) {
    return fail(job, kTpAbortBadSequence);
  }
  if (sequence < t.windowFirst || sequence > windowEnd) {
    if (received(t, sequence)) {
      return ReceiveStep{};  // a late copy of a packet already taken
    }
    return fail(job, kTpAbortBadSequence);
  }
  std::memcpy(t.message + (sequence - 1) * kTpBytesPerPacket, frame.data + 1, kTpBytesPerPacket);
  t.receivedMap[(sequence - 1) / 32] |= 1u << ((sequence - 1) % 32);
  while (t.next <= t.packets && received(t, t.next)) {
    t.next += 1;
  }
  t.deadline = nowMicros + kTpT1Micros;
  // Frames from one sender keep their order on the bus: once the window's last packet is in,
  // whatever is missing before it was lost.
  if (sequence == windowEnd || t.next > windowEnd) {
    return endOfWindow(job, nowMicros);
  }
  return ReceiveStep{};
}

ReceiveStep checkReceiveTimers(FlashJob& job, uint64_t nowMicros) {
  if (!job.receive.open || nowMicros < job.receive.deadline) {
    return ReceiveStep{};
  }
  return fail(job, kTpAbortTimeout);
}

bool receiveSingleFrame(ReceiveTransfer& transfer, const CanFrame& frame) {
  if (transfer.open || frame.len < 1) {
    return false;
  }
  clearReceive(transfer);
  const uint32_t length = std::min<uint32_t>(frame.len, 8);
  std::memcpy(transfer.message, frame.data, length);
  transfer.size = length;
  transfer.complete = true;
  return true;
}

bool receivedData(const ReceiveTransfer& transfer, const uint8_t** data, uint32_t* length) {
  if (!transfer.complete || transfer.size < 1) {
    return false;
  }
  const uint32_t carried = transfer.size - 1;
  const uint8_t count = transfer.message[0];
  if (count != 0xFF && count > carried) {
    return false;
  }
  *data = transfer.message + 1;
  *length = count == 0xFF ? carried : count;
  return true;
}

SendResult abortReceive(FlashJob& job, uint8_t reason) {
  if (!job.receive.open) {
    return SendResult{};
  }
  job.receive.open = false;
  return sendControl(job, kTpCmAbort, reason, 0xFF, 0xFF, 0xFF);
}
