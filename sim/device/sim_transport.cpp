// The simulated device's J1939-21 side, the connection-mode receiver of DM16 messages (RTS
// in, CTS and end-of-message acknowledgement out, T1/T2 aborts), the DM16 of 8 bytes or fewer
// that comes in one frame, and the flash model that a complete message is written into.
#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "sim/device/sim_device_internal.h"

namespace simdev {

void closeTransfer(SimDevice& device) {
  device.transfer.open = false;
  device.transfer.holding = false;
  device.transferDeadline = kNeverMicros;
  device.nextHoldMicros = kNeverMicros;
  device.strayDataReported = false;
}

namespace {

// Grants the next window of packets, as many as remain but no more than the sender takes
// (and no more than this device's receive window, when it has a small one).
void sendCts(SimDevice& device, uint64_t due) {
  Transfer& t = device.transfer;
  uint32_t count = t.packets - t.next + 1;
  count = std::min(count, t.maxPerCts);
  count = std::min(count, kTpMaxPackets);
  if (device.options.ctsWindow > 0) {
    count = std::min(count, device.options.ctsWindow);
  }
  uint32_t announced = count;
  if (device.options.ctsCount >= 0) {
    announced = static_cast<uint32_t>(device.options.ctsCount);
    t.properCts = announced == count;
    count = std::min(std::max<uint32_t>(announced, 1), t.packets - t.next + 1);
  }
  t.windowEnd = t.next - 1;  // nothing more until the CTS is out
  t.grantEnd = t.next + count - 1;
  if (device.options.firstCtsCount >= 0 && t.next == 1 && !t.anyPacket && !t.wrongCtsSent) {
    t.wrongCtsSent = true;
    scheduleTpCm(device, due, kTpCmClearToSend, static_cast<uint8_t>(device.options.firstCtsCount),
                 1, 0xFF, 0xFF);
  }
  scheduleTpCm(device, due, kTpCmClearToSend, static_cast<uint8_t>(announced),
               static_cast<uint8_t>(t.next), 0xFF, 0xFF, Effect::GrantWindow);
  if (device.options.transportTimeouts) {
    device.transferDeadline = due + kTpT2Micros;
  }
}

// Holds the sender: a clear to send of 0 packets now and every Th, the real one at the end.
void startHold(SimDevice& device, uint64_t due) {
  Transfer& t = device.transfer;
  t.holding = true;
  t.holdEnd = due + device.options.ctsHoldMicros;
  t.windowEnd = t.next - 1;  // nothing granted while held
  scheduleTpCm(device, due, kTpCmClearToSend, 0, 0xFF, 0xFF, 0xFF);
  device.transferDeadline = kNeverMicros;
  device.nextHoldMicros = std::min(due + kTpThMicros, t.holdEnd);
}

// The bytes a Write's data may carry: what it asked, or the fewer the device allowed.
uint32_t bytesDue(const Operation& op) { return std::min<uint32_t>(op.length, op.allowed); }

// A message for a granted Write is at most the count byte and the bytes due, in whole
// packets; anything beyond would be written over what the next Write brings.
void noteOversizedMessage(SimDevice& device, uint32_t size) {
  const Operation& op = device.op;
  const uint32_t due = bytesDue(op);
  const uint32_t most = kTpBytesPerPacket * ((due + 1 + kTpBytesPerPacket - 1) / kTpBytesPerPacket);
  if (size > most) {
    addViolation(device,
                 "RTS for a message of %" PRIu32 " bytes, over the %" PRIu32 " that the %" PRIu32
                 " bytes of the Write at 0x%08" PRIX32 " need",
                 size, most, due, op.pointer);
  }
}

void onRts(SimDevice& device, const CanFrame& frame, uint8_t source, uint64_t now) {
  const uint8_t* d = frame.data;
  const uint32_t size = static_cast<uint32_t>(d[1] | d[2] << 8);
  const uint32_t packets = d[3];
  const uint32_t maxPerCts = d[4] == 0xFF ? kTpMaxPackets : d[4];
  const uint32_t pgn = readPgn(d + kTpCmPgnOffset);
  device.answerDue = 0;
  if (arrive(device, SimEvent::Rts)) {
    return;
  }
  const uint64_t due = answerTime(device, now);
  Transfer& t = device.transfer;
  if (t.open) {
    addViolation(device, "RTS while block %u is still being transferred", t.block);
    closeTransfer(device);
    if (device.options.strict) {
      // Two sessions with one sender at once: J1939-21 ends both.
      scheduleAbort(device, due, kTpAbortBusy);
      return;
    }
    device.op.expectRts = true;  // the new one starts the same Write's data over
  }
  if (size < kTpMinMessageSize) {
    // Such a message belongs in one frame. A lenient receiver takes it all the same; the
    // strict one, like the kernel's, does not.
    addViolation(device,
                 "RTS for a message of %" PRIu32 " bytes, under the %" PRIu32
                 " that travel over the transport",
                 size, kTpMinMessageSize);
  }
  if (device.options.strict && size < kTpMinMessageSize) {
    scheduleAbort(device, due, kTpAbortMaxRetransmit);
  } else if (pgn != kPgnDm16) {
    addViolation(device, "RTS for PGN 0x%06" PRIX32 ", not DM16", pgn);
    scheduleAbort(device, due, kTpAbortNoResources);
  } else if (size > kTpMaxMessageSize) {
    addViolation(device, "RTS size %" PRIu32 " over %" PRIu32, size, kTpMaxMessageSize);
    scheduleAbort(device, due, kTpAbortTooLarge);
  } else if (packets == 0 || size == 0 || size > kTpBytesPerPacket * packets ||
             size <= kTpBytesPerPacket * (packets - 1)) {
    addViolation(device, "RTS size %" PRIu32 " and packet count %" PRIu32 " disagree", size,
                 packets);
    scheduleAbort(device, due, kTpAbortNoResources);
  } else if (!device.op.expectRts) {
    addViolation(device, "RTS with no Write granted");
    scheduleAbort(device, due, kTpAbortNoResources);
  } else if (device.options.abortRts == device.arrivals[static_cast<size_t>(SimEvent::Rts)]) {
    scheduleAbort(device, due, kTpAbortNoResources);
  } else {
    noteOversizedMessage(device, size);
    device.op.expectRts = false;
    t.open = true;
    t.source = source;
    t.size = size;
    t.packets = packets;
    t.maxPerCts = maxPerCts == 0 ? 1 : maxPerCts;
    t.next = 1;
    t.windowEnd = 0;
    t.block += 1;
    t.properCts = true;
    t.anyPacket = false;
    t.wrongCtsSent = false;
    t.resent = false;
    t.holding = false;
    t.lastPacketMicros = 0;
    std::memset(t.message, 0xFF, sizeof t.message);
    device.strayDataReported = false;
    if (device.options.ctsHoldMicros > 0) {
      startHold(device, due);
    } else {
      sendCts(device, due);
    }
  }
}

// A whole DM16 message is in, `carried` data bytes after its count byte: write them where
// the Write pointed, as many as the device allowed (and, told write-asked, as the Write asked).
// A device that allowed more than asked may take bytes beyond the asked length; those are of
// its own making, so the next Write over them is no overlap of the tool's, and only the bytes
// the Writes asked for count as written.
void writeData(SimDevice& device, const uint8_t* data, uint32_t carried) {
  const Operation& op = device.op;
  uint32_t length = std::min<uint32_t>(carried, op.allowed);
  if (device.options.writeAsked) {
    length = std::min<uint32_t>(length, op.length);
  }
  device.shortData = SimDevice::ShortData{};
  if (carried < bytesDue(op)) {
    device.shortData =
        SimDevice::ShortData{true, op.pointer, carried, static_cast<uint16_t>(bytesDue(op))};
  }
  const uint32_t offset = op.pointer - device.options.flashBase;
  // The Write itself lies inside the area; only an allowance above the length asked (a fault
  // of this device, not the tool's) can reach past the end.
  length = std::min(length, kSimFlashSize - offset);
  uint32_t overlap = 0;
  uint32_t added = 0;
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t& mark = device.written[offset + i];
    if (i >= op.length) {
      mark = mark == 0 ? kWrittenBeyondAsked : mark;
      continue;
    }
    overlap += mark == kWrittenAsked ? 1u : 0u;
    added += mark == kWrittenAsked ? 0u : 1u;
    mark = kWrittenAsked;
  }
  if (overlap != 0) {
    addViolation(device, "DM16 at 0x%08" PRIX32 " overlaps %" PRIu32 " bytes already written",
                 op.pointer, overlap);
  }
  std::memcpy(device.flash.data() + offset, data, length);
  device.applicationWritten = device.applicationWritten || length > 0;
  device.bytesWritten += added;
  device.inOrderNext = op.pointer + std::min<uint32_t>(length, op.length);
}

// The whole DM16 message is in over the transport: byte 0 is the number of data bytes, 0xFF
// leaving it to the transport's size.
void commitBlock(SimDevice& device) {
  const Transfer& t = device.transfer;
  uint32_t carried = t.size - 1;
  const uint8_t count = t.message[0];
  if (count != 0xFF) {
    if (count > carried) {
      addViolation(device, "DM16 count byte %u over the %" PRIu32 " bytes carried", count, carried);
    } else {
      carried = count;
    }
  }
  writeData(device, t.message + 1, carried);
}

// The block's end: its Operation Completed after the programming time (or the failure or
// silence the device was told to give the block numbered `block`).
void completeBlock(SimDevice& device, uint32_t block, uint64_t due) {
  if (device.options.noCompleteBlock != block) {
    const bool failIt = device.options.failBlock == block;
    scheduleDm15(device, due + device.options.programMicros,
                 failIt ? MemStatus::OperationFailed : MemStatus::OperationCompleted, 0, kNoSeed,
                 failIt ? Effect::Failed : Effect::Done);
  }
}

}  // namespace

void settleShortData(SimDevice& device, uint32_t writePointer) {
  const SimDevice::ShortData data = device.shortData;
  device.shortData = SimDevice::ShortData{};
  if (data.pending && writePointer != data.pointer + data.carried) {
    addViolation(device,
                 "DM16 for the Write at 0x%08" PRIX32 " carries %" PRIu32
                 " data bytes, fewer than the %u allowed",
                 data.pointer, data.carried, data.allowed);
  }
}

void onTpDt(SimDevice& device, const CanFrame& frame, uint8_t source, uint64_t now) {
  Transfer& t = device.transfer;
  if (!t.open || source != t.source) {
    if (!device.strayDataReported && !device.silent) {
      addViolation(device, "TP.DT %u with no transfer open", frame.data[0]);
      device.strayDataReported = true;
    }
    return;
  }
  const uint32_t sequence = frame.data[0];
  device.answerDue = 0;
  const bool first = !t.anyPacket;
  if (first) {
    t.anyPacket = true;
    if (arrive(device, SimEvent::Data)) {
      return;
    }
  } else if (device.silent) {
    return;
  }
  // The tool promises one packet per 5 ms loop iteration; closer packets break that promise.
  if (!first && now - t.lastPacketMicros < device.options.minPacketGapMicros) {
    addViolation(device, "TP.DT %" PRIu32 " of block %" PRIu32 " only %u us after the previous one",
                 sequence, t.block, static_cast<unsigned>(now - t.lastPacketMicros));
  }
  t.lastPacketMicros = now;
  const uint64_t due = answerTime(device, now);
  if (sequence < t.next) {
    addViolation(device, "TP.DT sequence number %" PRIu32 " repeated in block %" PRIu32, sequence,
                 t.block);
  } else if (sequence > t.windowEnd) {
    addViolation(device,
                 "TP.DT sequence number %" PRIu32 " of block %" PRIu32
                 " outside the window granted (packets %" PRIu32 " to %" PRIu32 ")",
                 sequence, t.block, t.next, t.windowEnd);
    scheduleAbort(device, due, kTpAbortUnexpectedData);
    closeTransfer(device);
    return;
  } else if (sequence != t.next) {
    addViolation(device,
                 "TP.DT sequence number %" PRIu32 " out of order in block %" PRIu32
                 " (expected %" PRIu32 ")",
                 sequence, t.block, t.next);
    scheduleAbort(device, due, kTpAbortBadSequence);
    closeTransfer(device);
    return;
  } else {
    std::memcpy(t.message + (sequence - 1) * kTpBytesPerPacket, frame.data + 1, kTpBytesPerPacket);
    t.next += 1;
  }
  if (device.options.transportTimeouts) {
    device.transferDeadline = now + kTpT1Micros;
  }
  if (t.next > t.windowEnd) {
    const uint32_t resendFrom = device.options.resendFrom;
    if (!t.resent && resendFrom >= 1 && resendFrom < t.next && resendFrom <= t.packets) {
      // As a receiver whose buffer lost packets would: ask again from that one.
      t.resent = true;
      t.next = resendFrom;
      sendCts(device, due);
    } else if (t.next > t.packets) {
      scheduleTpCm(device, due, kTpCmEndOfMessageAck, static_cast<uint8_t>(t.size & 0xFF),
                   static_cast<uint8_t>(t.size >> 8), static_cast<uint8_t>(t.packets), 0xFF);
      commitBlock(device);
      closeTransfer(device);
      completeBlock(device, t.block, due);
    } else {
      sendCts(device, due);
    }
  }
}

void onDm16(SimDevice& device, const CanFrame& frame, uint8_t source, uint64_t now) {
  const uint8_t* d = frame.data;
  const uint32_t count = d[0];
  device.answerDue = 0;
  if (source != device.toolAddress) {
    return;  // another node's data: not for the Write in hand
  }
  if (device.transfer.open) {
    addViolation(device, "DM16 in one frame while block %" PRIu32 " is being transferred",
                 device.transfer.block);
    return;
  }
  Operation& op = device.op;
  if (op.kind != OpKind::Write || !op.expectRts) {
    if (!device.silent) {
      addViolation(device, "DM16 in one frame with no Write granted");
    }
    return;
  }
  if (arrive(device, SimEvent::Data)) {
    return;
  }
  const uint64_t due = answerTime(device, now);
  if (count == 0 || count >= kTpBytesPerPacket + 1 || count + 1u > frame.len) {
    addViolation(device, "DM16 in one frame with count byte %" PRIu32, count);
    failOperation(device, due);
    return;
  }
  if (count > bytesDue(op)) {
    addViolation(device,
                 "DM16 in one frame for the Write at 0x%08" PRIX32 " carries %" PRIu32
                 " bytes, over the %" PRIu32 " allowed",
                 op.pointer, count, bytesDue(op));
  }
  for (uint32_t i = count + 1; i < frame.len; ++i) {
    if (d[i] != 0xFF) {
      addViolation(device, "DM16 in one frame filled with 0x%02X, not 0xFF", d[i]);
      break;
    }
  }
  op.expectRts = false;
  device.transfer.block += 1;  // the blocks are numbered however their data came
  writeData(device, d + 1, std::min<uint32_t>(count, bytesDue(op)));
  completeBlock(device, device.transfer.block, due);
}

void onTpCm(SimDevice& device, const CanFrame& frame, uint8_t source, uint64_t now) {
  if (onIdentificationTpCm(device, frame, source, now)) {
    return;  // the asker's answer to the device's identification answer
  }
  switch (frame.data[0]) {
    case kTpCmRequestToSend: onRts(device, frame, source, now); break;
    case kTpCmClearToSend: onReadCts(device, frame, now); break;
    case kTpCmEndOfMessageAck: onReadEom(device, frame, now); break;
    case kTpCmAbort: {
      // The sender gives up the transfer, or the receiver of a Read's data; nothing to answer.
      // An abort names its session's group: one for another group is the Read side's to judge.
      const uint32_t pgn = readPgn(frame.data + kTpCmPgnOffset);
      if (pgn == kPgnDm16 && device.transfer.open && source == device.transfer.source) {
        closeTransfer(device);
      }
      onReadAbort(device, pgn, now);
      break;
    }
    default:
      addViolation(device, "TP.CM control byte 0x%02X from the sender", frame.data[0]);
      break;
  }
}

void transferTimedOut(SimDevice& device, uint64_t now) {
  Transfer& t = device.transfer;
  if (t.properCts) {
    if (t.anyPacket) {
      addViolation(device, "block %" PRIu32 " stalled after TP.DT %" PRIu32 ": aborted", t.block,
                   t.next - 1);
    } else {
      addViolation(device, "no TP.DT for block %" PRIu32 " after the CTS: aborted", t.block);
    }
  }
  scheduleAbort(device, now, kTpAbortTimeout);
  closeTransfer(device);
}

void grantWindow(SimDevice& device, const Scheduled& item) {
  Transfer& t = device.transfer;
  if (item.effect == Effect::GrantWindow && t.open && item.block == t.block) {
    t.windowEnd = t.grantEnd;
  }
}

void holdTick(SimDevice& device, uint64_t now) {
  Transfer& t = device.transfer;
  device.nextHoldMicros = kNeverMicros;
  if (!t.open || !t.holding) {
    return;
  }
  if (now >= t.holdEnd) {
    t.holding = false;
    sendCts(device, now);
    return;
  }
  scheduleTpCm(device, now, kTpCmClearToSend, 0, 0xFF, 0xFF, 0xFF);
  device.nextHoldMicros = std::min(now + kTpThMicros, t.holdEnd);
}

}  // namespace simdev
