// The simulated device's J1939-21 side, the connection-mode receiver of DM16 messages (RTS
// in, CTS and end-of-message acknowledgement out, T1/T2 aborts), and the flash model that a
// complete message is written into.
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
    device.transferDeadline = due + kT2Micros;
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
  device.nextHoldMicros = std::min(due + kThMicros, t.holdEnd);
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
  if (device.options.strict && size < kTpMinMessageSize) {
    // A lenient receiver takes it; this one, like the kernel's, does not.
    addViolation(device,
                 "RTS for a message of %" PRIu32 " bytes, under the %" PRIu32
                 " that travel over the transport",
                 size, kTpMinMessageSize);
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

// The whole DM16 message is in: write its data where the Write pointed.
void commitBlock(SimDevice& device) {
  const Transfer& t = device.transfer;
  const Operation& op = device.op;
  // Byte 0 is the number of data bytes; 0xFF means the transport's size says it.
  uint32_t carried = t.size - 1;
  const uint8_t count = t.message[0];
  if (count != 0xFF) {
    if (count > carried) {
      addViolation(device, "DM16 count byte %u over the %" PRIu32 " bytes carried", count, carried);
    } else {
      carried = count;
    }
  }
  uint32_t length = std::min<uint32_t>(carried, op.allowed);
  device.shortData = SimDevice::ShortData{};
  if (carried < op.allowed) {
    device.shortData = SimDevice::ShortData{true, op.pointer, carried, op.allowed};
  }
  const uint32_t offset = op.pointer - kSimFlashBase;
  // The Write itself lies inside the area; only an allowance above the length asked (a fault
  // of this device, not the tool's) can reach past the end.
  length = std::min(length, kSimFlashSize - offset);
  uint32_t overlap = 0;
  for (uint32_t i = 0; i < length; ++i) {
    overlap += device.written[offset + i];
    device.written[offset + i] = 1;
  }
  if (overlap != 0) {
    addViolation(device, "DM16 at 0x%08" PRIX32 " overlaps %" PRIu32 " bytes already written",
                 op.pointer, overlap);
  }
  std::memcpy(device.flash.data() + offset, t.message + 1, length);
  device.bytesWritten += length - overlap;
  device.inOrderNext = op.pointer + length;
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
    device.transferDeadline = now + kT1Micros;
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
      if (device.options.noCompleteBlock != t.block) {
        const bool failIt = device.options.failBlock == t.block;
        scheduleDm15(device, due + device.options.programMicros,
                     failIt ? Status::OperationFailed : Status::OperationCompleted, 0, kNoSeed,
                     failIt ? Effect::Failed : Effect::Done);
      }
    } else {
      sendCts(device, due);
    }
  }
}

void onTpCm(SimDevice& device, const CanFrame& frame, uint8_t source, uint64_t now) {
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
  device.nextHoldMicros = std::min(now + kThMicros, t.holdEnd);
}

}  // namespace simdev
