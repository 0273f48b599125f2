// The simulated device's J1939-73 side: DM14 requests in, DM15 responses out, with seeds
// and keys, Busy, allowed lengths and the failures it can be told to give. Each request that
// opens an operation closes the one before; what an operation does when it completes (enter
// the bootloader, erase the application area) happens when its Operation Completed goes out.
#include <algorithm>
#include <cinttypes>

#include "can/seed_key.h"
#include "sim/device/sim_device_internal.h"

namespace simdev {

const char* opName(OpKind kind) {
  switch (kind) {
    case OpKind::None: return "nothing";
    case OpKind::Boot: return "Boot Load at 0x08000000";
    case OpKind::Erase: return "Erase";
    case OpKind::Write: return "Write";
    case OpKind::Start: return "Boot Load at 0x08010000";
    case OpKind::Read: return "Read";
  }
  return "?";
}

uint16_t takeSeed(SimDevice& device) {
  const uint16_t seed = device.nextSeed;
  device.nextSeed = static_cast<uint16_t>(seed + 1);
  if (device.nextSeed == kNoSeed) {
    device.nextSeed = 0;
  }
  return seed;
}

void failOperation(SimDevice& device, uint64_t due) {
  device.op.stage = OpStage::Failed;
  device.op.expectRts = false;
  scheduleDm15(device, due, MemStatus::OperationFailed, 0, kNoSeed);
}

namespace {

bool seedOn(const SimDeviceOptions& o, OpKind kind) {
  return (kind == OpKind::Boot && o.seedOnBoot) || (kind == OpKind::Erase && o.seedOnErase) ||
         (kind == OpKind::Start && o.seedOnStart) || (kind == OpKind::Read && o.seedOnRead);
}

bool busyOn(const SimDeviceOptions& o, OpKind kind) {
  return (kind == OpKind::Boot && o.busyOnBoot) || (kind == OpKind::Erase && o.busyOnErase) ||
         (kind == OpKind::Write && o.busyOnWrite) || (kind == OpKind::Start && o.busyOnStart);
}

uint16_t allowedFor(const SimDeviceOptions& o, uint16_t asked) {
  if (o.allowedExact >= 0) {
    return static_cast<uint16_t>(o.allowedExact);
  }
  return static_cast<uint16_t>(std::min<int32_t>(asked, o.allowedMax));
}

// The operation is granted: the Proceed without a seed, then what the operation does.
void grant(SimDevice& device, uint64_t due) {
  Operation& op = device.op;
  op.stage = OpStage::Working;
  switch (op.kind) {
    case OpKind::Boot:
    case OpKind::Start:
      scheduleDm15(device, due, MemStatus::Proceed, 0, kNoSeed);
      scheduleDm15(device, due + device.options.responseDelayMicros, MemStatus::OperationCompleted,
                   0, kNoSeed, Effect::Done);
      if (op.kind == OpKind::Start && device.options.failAfterStart) {
        scheduleDm15(device, due + device.options.responseDelayMicros, MemStatus::OperationFailed,
                     0, kNoSeed);
      }
      break;
    case OpKind::Erase:
      scheduleDm15(device, due, MemStatus::Proceed, 0, kNoSeed);
      if (device.options.eraseNeverCompletes) {
        break;  // granted, and then nothing: a bootloader hung in its erase
      }
      scheduleDm15(
          device, due + device.options.eraseMicros,
          device.options.failErase ? MemStatus::OperationFailed : MemStatus::OperationCompleted, 0,
          kNoSeed, device.options.failErase ? Effect::Failed : Effect::Done);
      break;
    case OpKind::Write:
      op.allowed = allowedFor(device.options, op.length);
      op.expectRts = true;
      scheduleDm15(device, due, MemStatus::Proceed, op.allowed, kNoSeed);
      break;
    case OpKind::Read:
      op.allowed = allowedFor(device.options, op.length);
      scheduleDm15(device, due, MemStatus::Proceed, op.allowed, kNoSeed);
      sendReadData(device, due);
      break;
    case OpKind::None: break;
  }
}

// First answer to an opening request: maybe Busy, then a seed or the grant.
void answerOpening(SimDevice& device, uint64_t now) {
  uint64_t due = answerTime(device, now);
  if (device.options.busyForever && device.op.kind == OpKind::Write) {
    scheduleDm15(device, due, MemStatus::Busy, 0, kNoSeed);
    device.op.stage = OpStage::Working;  // busy for good: no Proceed ever follows
    return;
  }
  if (busyOn(device.options, device.op.kind)) {
    scheduleDm15(device, due, MemStatus::Busy, 0, kNoSeed);
    due += device.options.busyMicros;
  }
  if (seedOn(device.options, device.op.kind)) {
    device.op.seed = takeSeed(device);
    device.op.stage = OpStage::AwaitingKey;
    scheduleDm15(device, due, MemStatus::Proceed, 0, device.op.seed);
    return;
  }
  grant(device, due);
}

OpKind classify(const SimDevice& device, MemCommand command, uint32_t pointer) {
  switch (command) {
    case MemCommand::Erase: return OpKind::Erase;
    case MemCommand::Write: return OpKind::Write;
    case MemCommand::Read: return OpKind::Read;
    case MemCommand::BootLoad:
      if (pointer == device.options.bootLoaderPointer) return OpKind::Boot;
      if (pointer == device.options.flashBase) return OpKind::Start;
      return OpKind::None;
    default: return OpKind::None;
  }
}

SimEvent eventOf(OpKind kind) {
  switch (kind) {
    case OpKind::Boot: return SimEvent::Boot;
    case OpKind::Erase: return SimEvent::Erase;
    case OpKind::Write: return SimEvent::Write;
    case OpKind::Start: return SimEvent::Start;
    case OpKind::Read: return SimEvent::Read;
    case OpKind::None: break;
  }
  return SimEvent::None;
}

bool insideArea(const SimDevice& device, uint32_t pointer, uint16_t length) {
  const uint64_t base = device.options.flashBase;
  const uint64_t end = base + kSimFlashSize;
  return pointer >= base && pointer < end && length <= end - pointer;
}

bool refusesErase(SimDevice& device, uint32_t pointer, uint16_t length) {
  if (!device.inBootloader) {
    addViolation(device, "Erase at 0x%08" PRIX32 " outside the bootloader", pointer);
    return true;
  }
  if (!insideArea(device, pointer, length)) {
    addViolation(device, "Erase at 0x%08" PRIX32 " of %u outside the application area", pointer,
                 length);
    return true;
  }
  return false;
}

// Every Write counts, refused or not: the device can be told to fail the Nth.
bool refusesWrite(SimDevice& device, uint32_t pointer, uint16_t length) {
  device.writes += 1;
  settleShortData(device, pointer);
  if (!device.inBootloader) {
    addViolation(device, "Write at 0x%08" PRIX32 " outside the bootloader", pointer);
    return true;
  }
  if (!device.erased) {
    addViolation(device, "Write at 0x%08" PRIX32 " before the erase", pointer);
    return true;
  }
  if (length == 0 || !insideArea(device, pointer, length)) {
    addViolation(device, "Write at 0x%08" PRIX32 " of %u bytes outside the erased application area",
                 pointer, length);
    return true;
  }
  if (device.options.inOrderWrites && pointer != device.inOrderNext) {
    return true;
  }
  return device.options.failWrite == device.writes;
}

bool refusesRead(SimDevice& device, uint32_t pointer, uint16_t length) {
  if (!device.inBootloader) {
    addViolation(device, "Read at 0x%08" PRIX32 " outside the bootloader", pointer);
    return true;
  }
  if (length == 0 || !insideArea(device, pointer, length)) {
    addViolation(device, "Read at 0x%08" PRIX32 " of %u bytes outside the application area",
                 pointer, length);
    return true;
  }
  return device.options.readRefused;  // a bootloader that keeps its flash to itself
}

// Whether the device refuses to open the operation (it then answers Operation Failed),
// noting each fault of the tool's on the way.
bool refusesOpening(SimDevice& device, OpKind kind, uint32_t pointer, uint16_t length) {
  switch (kind) {
    case OpKind::Boot:
      device.started = false;  // a new job: the application hands over to the bootloader
      if (device.inBootloader) {
        addViolation(device, "Boot Load at 0x%08" PRIX32 " while already in the bootloader",
                     pointer);
      }
      return false;
    case OpKind::Start:
      settleShortData(device, 0);
      if (!device.inBootloader) {
        addViolation(device, "Boot Load at 0x%08" PRIX32 " outside the bootloader", pointer);
        return true;
      }
      return false;
    case OpKind::Erase: return refusesErase(device, pointer, length);
    case OpKind::Write: return refusesWrite(device, pointer, length);
    case OpKind::Read: return refusesRead(device, pointer, length);
    case OpKind::None: break;
  }
  return false;
}

// A request that opens an operation; the previous one (done or failed) is closed by it.
void openOperation(SimDevice& device, MemCommand command, OpKind kind, uint32_t pointer,
                   uint16_t length, uint64_t now) {
  Operation& op = device.op;
  op = Operation{};
  op.kind = kind;
  op.command = command;
  op.pointer = pointer;
  op.length = length;
  op.serial = ++device.opSerial;
  if (refusesOpening(device, kind, pointer, length)) {
    failOperation(device, answerTime(device, now));
    return;
  }
  answerOpening(device, now);
}

// The tool's Operation Completed: it closes the operation, whatever stage it is in.
void closeOperation(SimDevice& device, uint32_t pointer, uint64_t now) {
  if (arrive(device, SimEvent::Complete)) {
    return;
  }
  Operation& op = device.op;
  switch (op.stage) {
    case OpStage::Done:
      if (op.kind == OpKind::Start) {
        device.started = true;
        device.inBootloader = false;
        if (device.options.reclaimAfterStart && device.options.claim) {
          // The application starts afresh and claims its address, as after power-up.
          scheduleClaim(device, now + device.options.claimDelayMicros, device.options.address,
                        device.name);
        }
      }
      break;
    case OpStage::Failed: break;
    case OpStage::AwaitingKey:
    case OpStage::Working:
      // The tool gives up an operation it cannot carry on with; the device drops it too.
      device.transfer.open = false;
      device.transferDeadline = kNeverMicros;
      closeOutgoing(device);
      break;
    case OpStage::Idle:
      addViolation(device, "Operation Completed at 0x%08" PRIX32 " with no operation open",
                   pointer);
      break;
  }
  op.stage = OpStage::Idle;
  op.expectRts = false;
}

// A request while the device awaits the key: the same request with the right key is granted.
void answerKeyedRepeat(SimDevice& device, MemCommand command, uint32_t pointer, uint16_t length,
                       uint16_t key, uint64_t due) {
  const Operation& op = device.op;
  if (device.options.ignoreKey) {
    return;  // the keyed repeat is lost on this device: no answer at all
  }
  if (command != op.command || pointer != op.pointer || length != op.length) {
    addViolation(device, "%s at 0x%08" PRIX32 " while the key for the %s is awaited",
                 memCommandName(command), pointer, opName(op.kind));
    return;
  }
  const uint16_t expected =
      keyFromSeedWith(op.seed, device.options.keyInitialValue, device.options.keyPolynomial);
  if (key == expected) {
    grant(device, due);
  } else {
    addViolation(device,
                 "wrong key 0x%04X for seed 0x%04X in %s at 0x%08" PRIX32 " (expected 0x%04X)", key,
                 op.seed, memCommandName(command), pointer, expected);
    failOperation(device, due);
  }
}

// A request the device cannot open at all: a new operation that fails at once.
void refuseRequest(SimDevice& device, uint64_t due) {
  device.op = Operation{};
  device.op.serial = ++device.opSerial;
  failOperation(device, due);
}

}  // namespace

void onDm14(SimDevice& device, const CanFrame& frame, uint8_t source, uint64_t now) {
  if (frame.len < 8) {
    addViolation(device, "DM14 with %u data bytes", frame.len);
    return;
  }
  const MemRequest request = decodeMemoryRequest(frame.data);
  const MemCommand command = request.command;
  const uint16_t length = request.length;
  const uint32_t pointer = request.pointer;
  const uint16_t key = request.key;
  const bool spatial = request.spatialPointer;
  device.toolAddress = source;
  device.answerDue = 0;
  Operation& op = device.op;
  if (device.options.ackEveryMicros > 0 && device.nextAckMicros == kNeverMicros &&
      !device.started && !device.silent) {
    device.nextAckMicros = now + device.options.ackEveryMicros;
  }

  if (command == MemCommand::OperationCompleted) {
    closeOperation(device, pointer, now);
    return;
  }

  const OpKind kind = classify(device, command, pointer);
  const SimEvent event = eventOf(kind);
  if (event != SimEvent::None && arrive(device, event)) {
    return;
  }
  if (device.silent) {
    return;
  }
  const uint64_t due = answerTime(device, now);

  if (op.stage == OpStage::AwaitingKey) {
    answerKeyedRepeat(device, command, pointer, length, key, due);
    return;
  }
  if (op.stage == OpStage::Working) {
    addViolation(device, "%s at 0x%08" PRIX32 " while the %s is in progress",
                 memCommandName(command), pointer, opName(op.kind));
    return;
  }
  if (spatial) {
    addViolation(device, "%s at 0x%08" PRIX32 " with a spatial pointer", memCommandName(command),
                 pointer);
    refuseRequest(device, due);
  } else if (kind == OpKind::None) {
    addViolation(device, "unsupported %s at 0x%08" PRIX32, memCommandName(command), pointer);
    refuseRequest(device, due);
  } else if (device.options.checkUserLevel && key != device.options.userLevel) {
    addViolation(device, "%s at 0x%08" PRIX32 " with user level 0x%04X, not the profile's 0x%04X",
                 memCommandName(command), pointer, static_cast<unsigned>(key),
                 static_cast<unsigned>(device.options.userLevel));
    refuseRequest(device, due);
  } else {
    openOperation(device, command, kind, pointer, length, now);
  }
}

void applyEffect(SimDevice& device, const Scheduled& item) {
  Operation& op = device.op;
  if (item.effect == Effect::None || item.opSerial != op.serial || op.stage != OpStage::Working) {
    return;
  }
  if (item.effect == Effect::Failed) {
    op.stage = OpStage::Failed;
    return;
  }
  op.stage = OpStage::Done;
  switch (op.kind) {
    case OpKind::Boot:
      // A new bootloader session: the application area must be erased before it is written.
      device.inBootloader = true;
      device.erased = false;
      break;
    case OpKind::Erase:
      // The whole application area, whatever the length: this bootloader erases it at once.
      std::fill(device.flash.begin(), device.flash.end(), 0xFF);
      std::fill(device.written.begin(), device.written.end(), 0);
      device.bytesWritten = 0;
      device.inOrderNext = device.options.flashBase;
      device.erased = true;
      break;
    default: break;
  }
}

}  // namespace simdev
