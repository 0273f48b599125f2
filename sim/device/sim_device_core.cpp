// The simulated bootloader ECU, written from its own side of J1939-81 (claim), J1939-73
// (DM14 in, DM15 out, DM16 as the data) and J1939-21 (connection-mode receiver). This file
// holds what the sides share: frames out, scheduled in time order so that every answer has
// a time, the timers, the other nodes it can play, and the public calls. The sides
// themselves are sim_claim.cpp, sim_memory_access.cpp and sim_transport.cpp; the option
// texts live in sim_device_options.cpp.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sim/device/sim_device_internal.h"

namespace simdev {

void addViolation(SimDevice& device, const char* format, ...) {
  // A tool gone wrong can break a rule on every packet; the first few hundred tell the story.
  if (device.violations.size() >= kMaxViolations) {
    if (device.violations.size() == kMaxViolations) {
      device.violations.emplace_back("(further violations not listed)");
    }
    return;
  }
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  device.violations.emplace_back(text);
}

CanFrame makeFrame(uint32_t priority, uint8_t pduFormat, uint8_t pduSpecific, uint8_t source,
                   const uint8_t data[8]) {
  CanFrame frame{};
  frame.id = composeIdentifier(priority, pduFormat, pduSpecific, source);
  frame.msgType = kMsgTypeExtended;
  frame.len = 8;
  std::memcpy(frame.data, data, 8);
  return frame;
}

// Queues a frame of the device (or, with fromOtherNode, of the bystander it plays), in time
// order; a silent device queues nothing of its own.
void schedule(SimDevice& device, uint64_t due, const CanFrame& frame, Effect effect,
              bool fromOtherNode) {
  if (device.silent && !fromOtherNode) {
    return;
  }
  Scheduled item{due, frame, effect, device.op.serial,
                 effect == Effect::ReadPacket ? device.outgoing.serial : device.transfer.block};
  auto at = device.pending.end();
  while (at != device.pending.begin() && std::prev(at)->due > due) {
    --at;
  }
  device.pending.insert(at, item);
  device.answerDue = std::max(device.answerDue, due);
}

// A frame from the device to the tool; with target-to-others, copies to global and to a
// bystander go first, which the tool must not take for its own.
void scheduleToTool(SimDevice& device, uint64_t due, uint32_t priority, uint8_t pduFormat,
                    const uint8_t data[8], Effect effect) {
  const uint8_t self = device.options.address;
  if (device.options.targetToOthers) {
    const uint8_t bystander =
        device.toolAddress == kBystanderAddress ? kBystanderAddress + 1 : kBystanderAddress;
    schedule(device, due, makeFrame(priority, pduFormat, kGlobalAddress, self, data));
    schedule(device, due, makeFrame(priority, pduFormat, bystander, self, data));
  }
  schedule(device, due, makeFrame(priority, pduFormat, device.toolAddress, self, data), effect);
}

// DM15: allowed length in byte 0 and bits 5-7 of byte 1, status in bits 1-3, reserved bits
// sent as 1; no error indicator; the seed in bytes 6-7.
void scheduleDm15(SimDevice& device, uint64_t due, MemStatus status, uint16_t allowed,
                  uint16_t seed, Effect effect) {
  MemResponse response{allowed, status, seed};  // no error indicator: bytes 2-5 0xFF
  if (status == MemStatus::OperationFailed && device.options.failCode != kNoErrorIndicator) {
    // J1939-73's error indicator, and the extension that says so.
    response.errorIndicator = device.options.failCode;
    response.extension = kEdcpExtensionError;
  }
  uint8_t data[8];
  encodeMemoryResponse(response, data);
  scheduleToTool(device, due, kPriorityDefault, kPfMemoryAccessResponse, data, effect);
}

void scheduleTpCm(SimDevice& device, uint64_t due, uint8_t control, uint8_t b1, uint8_t b2,
                  uint8_t b3, uint8_t b4, Effect effect) {
  uint8_t data[8] = {control, b1, b2, b3, b4};
  writePgn(data + kTpCmPgnOffset, kPgnDm16);
  scheduleToTool(device, due, kPriorityTransport, kPfTransportControl, data, effect);
}

void scheduleAbort(SimDevice& device, uint64_t due, uint8_t reason) {
  scheduleTpCm(device, due, kTpCmAbort, reason, 0xFF, 0xFF, 0xFF);
}

void scheduleClaim(SimDevice& device, uint64_t due, uint8_t source, uint64_t name,
                   bool fromOtherNode) {
  uint8_t data[8];
  nameToBytes(name, data);
  schedule(device, due,
           makeFrame(kPriorityDefault, kPfAddressClaimed, kGlobalAddress, source, data),
           Effect::None, fromOtherNode);
}

uint64_t answerTime(const SimDevice& device, uint64_t now) {
  return now + device.options.responseDelayMicros;
}

void goSilent(SimDevice& device) {
  device.silent = true;
  device.pending.clear();
  device.transferDeadline = kNeverMicros;
  device.outgoingDeadline = kNeverMicros;
  device.identDeadline = kNeverMicros;
}

bool arrive(SimDevice& device, SimEvent event) {
  const auto index = static_cast<size_t>(event);
  device.arrivals[index] += 1;
  device.arrived = event;
  if (device.options.silentAfter.event == event &&
      device.options.silentAfter.count == device.arrivals[index]) {
    goSilent(device);
  }
  return device.silent;
}

namespace {

// The stray frames tied to an arrival go out right after the device's answer to it.
void afterArrival(SimDevice& device, SimEvent event, uint64_t now) {
  const uint32_t count = device.arrivals[static_cast<size_t>(event)];
  const uint64_t due = std::max(device.answerDue, answerTime(device, now));
  const Transfer& t = device.transfer;
  if (device.options.strayCts.event == event && device.options.strayCts.count == count) {
    scheduleTpCm(device, due, kTpCmClearToSend,
                 static_cast<uint8_t>(t.packets == 0 ? 1 : t.packets), 1, 0xFF, 0xFF);
  }
  if (device.options.strayEom.event == event && device.options.strayEom.count == count) {
    scheduleTpCm(device, due, kTpCmEndOfMessageAck, static_cast<uint8_t>(t.size & 0xFF),
                 static_cast<uint8_t>(t.size >> 8), static_cast<uint8_t>(t.packets), 0xFF);
  }
}

// The chatty fault: an Acknowledgement (positive, of DM14) to the tool, again and again until
// the application is started. The tool has no use for it and must not let it pile up.
void sendAcknowledgement(SimDevice& device, uint64_t now) {
  device.nextAckMicros = kNeverMicros;
  if (device.started || device.silent) {
    return;
  }
  uint8_t ack[8] = {0x00, 0xFF, 0xFF, 0xFF, device.toolAddress};
  writePgn(ack + kAcknowledgementPgnOffset, kPgnDm14);
  schedule(device, now,
           makeFrame(kPriorityDefault, kPfAcknowledgement, device.toolAddress,
                     device.options.address, ack));
  device.nextAckMicros = now + device.options.ackEveryMicros;
}

void sendOtherTraffic(SimDevice& device, uint64_t now) {
  const uint8_t tool = device.toolAddress;
  uint8_t data[8] = {0x00, 0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // a Proceed, 0 allowed
  switch (device.otherStep++ % 4) {
    case 0:
      schedule(device, now,
               makeFrame(kPriorityDefault, kPfMemoryAccessResponse, tool, kOtherNodeAddress, data),
               Effect::None, true);
      break;
    case 1: {
      uint8_t cts[8] = {kTpCmClearToSend, 1, 1, 0xFF, 0xFF};
      writePgn(cts + kTpCmPgnOffset, kPgnDm16);
      schedule(device, now,
               makeFrame(kPriorityTransport, kPfTransportControl, tool, kOtherNodeAddress, cts),
               Effect::None, true);
      break;
    }
    case 2: {
      const uint8_t dm1[8] = {0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};
      schedule(device, now, makeFrame(kPriorityDefault, kPfDm1, kGeDm1, kOtherNodeAddress, dm1),
               Effect::None, true);
      break;
    }
    default: {
      CanFrame standard{};
      standard.id = 0x321;
      standard.msgType = kMsgTypeStandard;
      standard.len = 8;
      std::memset(standard.data, 0x5A, sizeof standard.data);
      schedule(device, now, standard, Effect::None, true);
      break;
    }
  }
}

}  // namespace

}  // namespace simdev

using namespace simdev;

uint64_t simDeviceDefaultName() { return kDefaultName; }

bool simDeviceFaultAddress(uint8_t address) {
  return address == kOtherNodeAddress || address == kBystanderAddress ||
         address == kBystanderAddress + 1;
}

SimDevice* simDeviceCreate(const SimDeviceOptions& options, SimTransmit transmit,
                           void* transmitContext) {
  auto* device = new SimDevice{};
  device->options = options;
  device->transmit = transmit;
  device->transmitContext = transmitContext;
  device->name = options.name != 0 ? options.name : kDefaultName;
  device->nextSeed = options.seed;
  // The application that was there before: anything but the erased value.
  device->flash.assign(kSimFlashSize, 0x00);
  device->written.assign(kSimFlashSize, 0);
  return device;
}

void simDeviceDestroy(SimDevice* device) { delete device; }

namespace {

// Hands the frame to the handler of its group.
void dispatch(SimDevice& device, const CanFrame& frame, uint64_t nowMicros) {
  if ((frame.msgType & kMsgTypeExtended) == 0 || (frame.msgType & kMsgTypeRemote) != 0) {
    return;  // J1939 is 29-bit data frames only
  }
  if (identifierDataPages(frame.id) != 0) {
    return;  // data page 1 and extended data page: other groups than ours
  }
  const uint8_t pduFormat = identifierPduFormat(frame.id);
  const uint8_t specific = identifierDestination(frame.id);
  const uint8_t source = identifierSource(frame.id);
  if (pduFormat == kPfRequest) {
    onRequest(device, frame, source, specific, nowMicros);
    return;
  }
  if (pduFormat == kPfAddressClaimed) {
    onAddressClaimed(device, frame, source, nowMicros);
    return;
  }
  if (specific != device.options.address || device.lostAddress) {
    return;  // for another node, or for everyone (broadcasts need no answer here)
  }
  switch (pduFormat) {
    case kPfMemoryAccessRequest: onDm14(device, frame, source, nowMicros); break;
    case kPfTransportControl: onTpCm(device, frame, source, nowMicros); break;
    case kPfTransportData: onTpDt(device, frame, source, nowMicros); break;
    case kPfBinaryDataTransfer: onDm16(device, frame, source, nowMicros); break;
    default: break;
  }
}

}  // namespace

void simDeviceReceive(SimDevice& device, const CanFrame& frame, uint64_t nowMicros) {
  device.arrived = SimEvent::None;
  dispatch(device, frame, nowMicros);
  // Once per frame, after every exit of its handler: the answer is scheduled by now.
  if (device.arrived != SimEvent::None) {
    afterArrival(device, device.arrived, nowMicros);
  }
}

uint64_t simDeviceNextDueMicros(const SimDevice& device) {
  if (!device.poweredUp && (device.options.claimAtStart || device.options.otherNodes)) {
    return 0;
  }
  uint64_t next = std::min({device.transferDeadline, device.nextOtherMicros, device.nextHoldMicros,
                            device.nextAckMicros, device.outgoingDeadline, device.identDeadline});
  if (!device.pending.empty()) {
    next = std::min(next, device.pending.front().due);
  }
  return next;
}

void simDeviceRun(SimDevice& device, uint64_t nowMicros) {
  if (!device.poweredUp) {
    device.poweredUp = true;
    if (device.options.claimAtStart && device.options.claim) {
      scheduleClaim(device, nowMicros, device.options.address, device.name);
    }
    if (device.options.otherNodes) {
      device.nextOtherMicros = nowMicros + kOtherTrafficPeriodMicros;
    }
  }
  // Everything due, earliest first: a timer may queue a frame that is due at once.
  for (;;) {
    const uint64_t frameDue = device.pending.empty() ? kNeverMicros : device.pending.front().due;
    const uint64_t due =
        std::min({frameDue, device.transferDeadline, device.nextOtherMicros, device.nextHoldMicros,
                  device.nextAckMicros, device.outgoingDeadline, device.identDeadline});
    if (due > nowMicros) {
      break;
    }
    if (device.transferDeadline == due && due < frameDue) {
      device.transferDeadline = kNeverMicros;
      transferTimedOut(device, due);
      continue;
    }
    if (device.outgoingDeadline == due && due < frameDue) {
      outgoingTimedOut(device, due);
      continue;
    }
    if (device.identDeadline == due && due < frameDue) {
      identificationTimedOut(device, due);
      continue;
    }
    if (device.nextHoldMicros == due && due < frameDue) {
      holdTick(device, due);
      continue;
    }
    if (device.nextAckMicros == due && due < frameDue) {
      sendAcknowledgement(device, due);
      continue;
    }
    if (device.nextOtherMicros == due && due < frameDue) {
      device.nextOtherMicros += kOtherTrafficPeriodMicros;
      sendOtherTraffic(device, due);
      continue;
    }
    const Scheduled item = device.pending.front();
    device.pending.pop_front();
    if (!stillWanted(device, item)) {
      continue;  // a packet of a Read's data whose transfer has ended
    }
    applyEffect(device, item);
    grantWindow(device, item);
    device.transmit(device.transmitContext, item.frame);
  }
}

const uint8_t* simDeviceFlash(const SimDevice& device) { return device.flash.data(); }

const std::vector<std::string>& simDeviceViolations(const SimDevice& device) {
  return device.violations;
}

bool simDeviceStarted(const SimDevice& device) { return device.started; }

uint32_t simDeviceBytesWritten(const SimDevice& device) { return device.bytesWritten; }

const uint8_t* simDeviceWrittenMap(const SimDevice& device) { return device.written.data(); }

bool simDeviceWriteFlash(const SimDevice& device, const std::string& path) {
  // Up to the highest byte written: an image written range by range leaves gaps at 0xFF.
  size_t length = kSimFlashSize;
  while (length > 0 && device.written[length - 1] == 0) --length;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return false;
  }
  const bool written = std::fwrite(device.flash.data(), 1, length, file) == length;
  return std::fclose(file) == 0 && written;
}

SimDevice* simDeviceAttach(VirtualBus& bus, const SimDeviceOptions& options) {
  SimDevice* device = simDeviceCreate(
      options,
      [](void* context, const CanFrame& frame) {
        auto* self = static_cast<SimDevice*>(context);
        busTransmit(*self->bus, self, frame);
      },
      nullptr);
  device->transmitContext = device;
  device->bus = &bus;
  busAttach(
      bus,
      BusNode{
          device,
          [](void* context, const CanFrame& frame, uint64_t now) {
            simDeviceReceive(*static_cast<SimDevice*>(context), frame, now);
          },
          [](void* context, uint64_t now) { simDeviceRun(*static_cast<SimDevice*>(context), now); },
          [](void* context) { return simDeviceNextDueMicros(*static_cast<SimDevice*>(context)); }});
  return device;
}
