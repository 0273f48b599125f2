// The simulated device's Reads: a granted DM14 Read is answered with the flash bytes as a
// DM16, in one frame for 7 bytes or fewer, else through the device's own J1939-21 sender (RTS
// out; the tool's clears to send, its end-of-message acknowledgement and aborts in; T3/T4),
// then the Read's Operation Completed. The read faults (a changed byte, lost packets, a
// skipped sequence number, data that stops, another group's request to send first, the data
// given up before its request to send) are played here.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/device/sim_device_internal.h"

namespace simdev {

void closeOutgoing(SimDevice& device) {
  device.outgoing.open = false;
  device.outgoing.otherPending = false;
  device.outgoingDeadline = kNeverMicros;
}

bool stillWanted(const SimDevice& device, const Scheduled& item) {
  return item.effect != Effect::ReadPacket ||
         (device.outgoing.open && item.block == device.outgoing.serial);
}

namespace {

void scheduleDm16(SimDevice& device, uint64_t due, const uint8_t data[8]) {
  scheduleToTool(device, due, kPriorityTransport, kPfBinaryDataTransfer, data);
}

// A TP.CM of the other parameter group's session (the read-other-rts fault).
void scheduleOtherTpCm(SimDevice& device, uint64_t due, uint8_t control, uint8_t b1, uint8_t b2,
                       uint8_t b3, uint8_t b4) {
  uint8_t data[8] = {control, b1, b2, b3, b4};
  writePgn(data + kTpCmPgnOffset, kPgnOtherGroup);
  scheduleToTool(device, due, kPriorityTransport, kPfTransportControl, data);
}

// The request to send of the Read's data, the message ready in `outgoing`.
void announceReadData(SimDevice& device, uint64_t due) {
  Outgoing& out = device.outgoing;
  out.open = true;
  scheduleTpCm(device, due, kTpCmRequestToSend, static_cast<uint8_t>(out.size & 0xFF),
               static_cast<uint8_t>(out.size >> 8), static_cast<uint8_t>(out.packets), 0xFF);
  device.outgoingDeadline = due + kTpT3Micros;
}

bool dropsOnce(const SimDeviceOptions& options, Outgoing& out, uint32_t packet) {
  const bool listed =
      std::find(options.readDrop.begin(), options.readDrop.end(), packet) != options.readDrop.end();
  const uint32_t bit = 1u << ((packet - 1) % 32);
  if (!listed || packet > kTpMaxPackets || (out.dropped[(packet - 1) / 32] & bit) != 0) {
    return false;
  }
  out.dropped[(packet - 1) / 32] |= bit;
  return true;
}

// The bytes the Read returns: the flash, where the change fault turns one bit pattern once.
uint32_t fillMessage(SimDevice& device, uint8_t* message, uint32_t length) {
  const Operation& op = device.op;
  const uint32_t offset = op.pointer - device.options.flashBase;
  const uint32_t change = device.options.readChangeAddress;
  if (change >= op.pointer && change - op.pointer < length && !device.readChanged) {
    device.readChanged = true;
    device.flash[change - device.options.flashBase] ^=
        0x5A;  // the flash itself no longer holds the image
  }
  // The count byte says how many follow; a message too long for it says 0xFF.
  message[0] = length < 0xFF ? static_cast<uint8_t>(length) : 0xFF;
  std::memcpy(message + 1, device.flash.data() + offset, length);
  return length + 1;
}

// Queues the packets from `first`, `count` of them, back to back, with the faults.
void sendWindow(SimDevice& device, uint32_t first, uint32_t count, uint64_t due) {
  Outgoing& out = device.outgoing;
  const SimDeviceOptions& o = device.options;
  bool skipping = false;
  uint64_t at = due;
  for (uint32_t p = first; p < first + count; ++p, at += kReadPacketGapMicros) {
    if (o.readStop > 0 && !device.readStopped && p > o.readStop) {
      device.readStopped = true;
      out.stopped = true;  // and the device waits for the tool to give up
      break;
    }
    if (dropsOnce(o, out, p)) {
      continue;  // lost on its way; the time it took passes all the same
    }
    if (o.readSkip == p && !device.readSkipped) {
      device.readSkipped = true;
      skipping = true;
    }
    uint8_t data[8];
    data[0] = static_cast<uint8_t>(skipping ? p + 1 : p);
    std::memcpy(data + 1, out.message + (p - 1) * kTpBytesPerPacket, kTpBytesPerPacket);
    scheduleToTool(device, at, kPriorityTransport, kPfTransportData, data, Effect::ReadPacket);
  }
  out.sendingUntil = at;
  device.outgoingDeadline = out.stopped ? kNeverMicros : at + kTpT3Micros;
}

}  // namespace

void sendReadData(SimDevice& device, uint64_t due) {
  const Operation& op = device.op;
  const uint32_t length = op.allowed == 0 ? op.length : std::min<uint32_t>(op.allowed, op.length);
  const uint64_t at = due + device.options.responseDelayMicros;
  if (length <= kTpBytesPerPacket) {
    uint8_t data[8];
    std::memset(data, 0xFF, sizeof data);
    fillMessage(device, data, length);
    scheduleDm16(device, at, data);
    scheduleDm15(device, at + device.options.responseDelayMicros, MemStatus::OperationCompleted, 0,
                 kNoSeed, Effect::Done);
    return;
  }
  if (device.options.readAbort && !device.readAborted) {
    device.readAborted = true;
    scheduleAbort(device, at, kTpAbortNoResources);  // the data given up before it is announced
    return;
  }
  Outgoing& out = device.outgoing;
  const uint32_t serial = out.serial + 1;
  out = Outgoing{};
  out.serial = serial;
  std::memset(out.message, 0xFF, sizeof out.message);
  out.size = fillMessage(device, out.message, length);
  out.packets = (out.size + kTpBytesPerPacket - 1) / kTpBytesPerPacket;
  if (device.options.readOtherRts && !device.readOtherRtsSent) {
    // One session at a time to the tool: the Read's data waits for the end of this one.
    device.readOtherRtsSent = true;
    out.otherPending = true;
    scheduleOtherTpCm(device, at, kTpCmRequestToSend, 20, 0, 3, 0xFF);
    device.outgoingDeadline = at + kTpT3Micros;
    return;
  }
  announceReadData(device, at);
}

void onReadAbort(SimDevice& device, uint32_t pgn, uint64_t now) {
  Outgoing& out = device.outgoing;
  if (out.otherPending && pgn == kPgnOtherGroup) {
    out.otherPending = false;  // refused, as a tool that reads DM16 only should
    announceReadData(device, answerTime(device, now));
    return;
  }
  if (out.otherPending) {
    // J1939-21: an abort for a group other than the session's is ignored.
    addViolation(device,
                 "connection abort for PGN 0x%06" PRIX32
                 " while the open session is the one for PGN 0x%06" PRIX32 ": ignored",
                 pgn, kPgnOtherGroup);
    return;
  }
  if (pgn != kPgnDm16) {
    addViolation(device, "connection abort for PGN 0x%06" PRIX32 ", which names no session", pgn);
    return;
  }
  closeOutgoing(device);
}

void onReadCts(SimDevice& device, const CanFrame& frame, uint64_t now) {
  Outgoing& out = device.outgoing;
  if (!out.open) {
    addViolation(device, "CTS with no Read's data on its way");
    return;
  }
  const uint32_t count = frame.data[1];
  const uint32_t next = frame.data[2];
  const uint64_t due = answerTime(device, now);
  if (now < out.sendingUntil) {
    addViolation(device, "CTS while the packets of the previous one were still going out");
    closeOutgoing(device);
    scheduleAbort(device, due, kTpAbortCtsWhileSending);
    return;
  }
  if (count == 0) {
    device.outgoingDeadline = now + kTpT4Micros;  // held: the next clear to send follows
    return;
  }
  if (next < 1 || next > out.packets || count > out.packets - next + 1) {
    addViolation(device,
                 "CTS for %" PRIu32 " packets from %" PRIu32 " of a %" PRIu32 "-packet message",
                 count, next, out.packets);
    closeOutgoing(device);
    scheduleAbort(device, due, kTpAbortOther);
    return;
  }
  if (out.stopped) {
    return;  // the stop fault: asked again, still nothing
  }
  sendWindow(device, next, count, due);
}

void onReadEom(SimDevice& device, const CanFrame& frame, uint64_t now) {
  Outgoing& out = device.outgoing;
  if (!out.open) {
    addViolation(device, "end-of-message ack with no Read's data on its way");
    return;
  }
  const uint32_t size = static_cast<uint32_t>(frame.data[1] | frame.data[2] << 8);
  if (size != out.size || frame.data[3] != out.packets) {
    addViolation(device,
                 "end-of-message ack for %" PRIu32 " bytes in %u packets, sent %" PRIu32
                 " in %" PRIu32,
                 size, frame.data[3], out.size, out.packets);
  }
  closeOutgoing(device);
  scheduleDm15(device, answerTime(device, now), MemStatus::OperationCompleted, 0, kNoSeed,
               Effect::Done);
}

void outgoingTimedOut(SimDevice& device, uint64_t now) {
  if (device.outgoing.otherPending) {
    addViolation(device, "no answer to the request to send for PGN 0x%06" PRIX32 ": aborted",
                 kPgnOtherGroup);
    closeOutgoing(device);
    scheduleOtherTpCm(device, now, kTpCmAbort, kTpAbortTimeout, 0xFF, 0xFF, 0xFF);
    return;
  }
  addViolation(device, "no clear to send or acknowledgement for the Read's data: aborted");
  closeOutgoing(device);
  scheduleAbort(device, now, kTpAbortTimeout);
}

}  // namespace simdev

bool simDeviceLoadFlash(SimDevice& device, const uint8_t* bytes, size_t length) {
  if (length > kSimFlashSize) {
    return false;
  }
  std::fill(device.flash.begin(), device.flash.end(), 0xFF);
  if (length > 0) {
    std::memcpy(device.flash.data(), bytes, length);
  }
  return true;
}

bool simDeviceLoadFlashFile(SimDevice& device, const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<uint8_t> bytes(kSimFlashSize + 1);
  const size_t length = std::fread(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  if (!simDeviceLoadFlash(device, bytes.data(), length)) {
    *error = path + " is larger than the application area";
    return false;
  }
  return true;
}
