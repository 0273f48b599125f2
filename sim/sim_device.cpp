// The simulated bootloader ECU, written from its own side of J1939-81 (claim), J1939-73
// (DM14 in, DM15 out, DM16 as the data) and J1939-21 (connection-mode receiver). It answers
// with scheduled frames so that every answer has a time; the option texts live in
// sim_device_options.cpp. Only the frame record and the seed-to-key function are the tool's.
#include "sim/sim_device.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>

#include "flash/seed_key.h"

namespace {

// Parameter groups and PDU formats, as this ECU knows them.
constexpr uint8_t kPfDm16 = 0xD7;  // binary data transfer (carried by the transport here)
constexpr uint8_t kPfDm15 = 0xD8;  // memory access response
constexpr uint8_t kPfDm14 = 0xD9;  // memory access request
constexpr uint8_t kPfRequest = 0xEA;
constexpr uint8_t kPfTpDt = 0xEB;
constexpr uint8_t kPfTpCm = 0xEC;
constexpr uint8_t kPfAddressClaimed = 0xEE;
constexpr uint8_t kPfDm1 = 0xFE;  // a broadcast (PDU 2) group: DM1 is 0xFECA
constexpr uint8_t kGeDm1 = 0xCA;
constexpr uint32_t kPgnDm16 = static_cast<uint32_t>(kPfDm16) << 8;
constexpr uint8_t kGlobal = 0xFF;
constexpr uint8_t kNullAddress = 0xFE;  // the source of Cannot Claim Address
constexpr uint8_t kPriorityControl = 6;
constexpr uint8_t kPriorityTransport = 7;

// J1939-21 connection management.
constexpr uint8_t kTpRts = 0x10;
constexpr uint8_t kTpCts = 0x11;
constexpr uint8_t kTpEom = 0x13;
constexpr uint8_t kTpAbort = 0xFF;
constexpr uint8_t kAbortNoResources = 2;
constexpr uint8_t kAbortTimeout = 3;
constexpr uint8_t kAbortBadSequence = 7;
constexpr uint8_t kAbortTooLarge = 9;
constexpr uint32_t kBytesPerPacket = 7;
constexpr uint32_t kMaxMessageSize = 1785;
constexpr uint64_t kT1Micros = 750000;   // between two packets
constexpr uint64_t kT2Micros = 1250000;  // from a CTS to its first packet

// J1939-73 DM14 commands and DM15 statuses.
enum class Command : uint8_t {
  Erase = 0,
  Read = 1,
  Write = 2,
  StatusRequest = 3,
  OperationCompleted = 4,
  OperationFailed = 5,
  BootLoad = 6,
  EdcpGeneration = 7,
};
enum class Status : uint8_t { Proceed = 0, Busy = 1, OperationCompleted = 4, OperationFailed = 5 };
constexpr uint16_t kNoSeed = 0xFFFF;
constexpr uint32_t kBootLoaderPointer = 0x08000000;
constexpr uint32_t kFlashEnd = kSimFlashBase + kSimFlashSize;

// Default NAME: identity 0x0B007, manufacturer 0x123, function 0x81 (an ECU of our own).
constexpr uint64_t kDefaultName = 0x0B007ULL | (0x123ULL << 21) | (0x81ULL << 40);
constexpr uint8_t kOtherNodeAddress = 0x37;
constexpr uint8_t kBystanderAddress = 0x55;
constexpr uint64_t kOtherNodeName = 0x0C0DEULL | (0x2A5ULL << 21) | (0x20ULL << 40);
constexpr uint64_t kOtherTrafficPeriodMicros = 20000;
constexpr size_t kMaxViolations = 500;

const char* commandName(Command command) {
  switch (command) {
    case Command::Erase: return "Erase";
    case Command::Read: return "Read";
    case Command::Write: return "Write";
    case Command::StatusRequest: return "Status Request";
    case Command::OperationCompleted: return "Operation Completed";
    case Command::OperationFailed: return "Operation Failed";
    case Command::BootLoad: return "Boot Load";
    case Command::EdcpGeneration: return "EDCP Generation";
  }
  return "?";
}

enum class OpKind : uint8_t { None, Boot, Erase, Write, Start };
const char* opName(OpKind kind) {
  switch (kind) {
    case OpKind::None: return "nothing";
    case OpKind::Boot: return "Boot Load at 0x08000000";
    case OpKind::Erase: return "Erase";
    case OpKind::Write: return "Write";
    case OpKind::Start: return "Boot Load at 0x08010000";
  }
  return "?";
}

// Where the current DM14 operation stands, from the device's side.
enum class OpStage : uint8_t {
  Idle,         // nothing open
  AwaitingKey,  // a seed went out; the same request with the key must follow
  Working,      // granted; its result is still to come
  Done,         // Operation Completed went out; the tool may close it or open the next
  Failed,       // Operation Failed went out
};

// What happens, besides the frame going out, when a scheduled frame is due.
enum class Effect : uint8_t { None, Done, Failed };

struct Scheduled {
  uint64_t due;
  CanFrame frame;
  Effect effect;
  uint32_t opSerial;  // the effect applies only to the operation it was scheduled for
};

struct Operation {
  OpKind kind = OpKind::None;
  OpStage stage = OpStage::Idle;
  Command command = Command::Erase;
  uint32_t pointer = 0;
  uint16_t length = 0;
  uint16_t seed = kNoSeed;
  uint16_t allowed = 0;
  uint32_t serial = 0;
  bool expectRts = false;  // a granted Write whose data has not started
};

// One DM16 message coming in over a connection.
struct Transfer {
  bool open = false;
  uint8_t source = 0;
  uint32_t size = 0;
  uint32_t packets = 0;
  uint32_t maxPerCts = 0;
  uint32_t next = 1;       // sequence number expected next
  uint32_t windowEnd = 0;  // last sequence number the current CTS granted
  uint32_t block = 0;      // 1-based number of the transfer
  bool properCts = true;   // false when a fault made the device's own CTS wrong
  bool anyPacket = false;
  bool wrongCtsSent = false;
  uint64_t lastPacketMicros = 0;
  uint8_t message[kMaxMessageSize + kBytesPerPacket];
};

}  // namespace

struct SimDevice {
  SimDeviceOptions options;
  SimTransmit transmit = nullptr;
  void* transmitContext = nullptr;
  VirtualBus* bus = nullptr;  // set by simDeviceAttach

  uint64_t name = kDefaultName;
  uint8_t toolAddress = kGlobal;  // learnt from the Request and the DM14s
  std::vector<uint8_t> flash;
  std::vector<uint8_t> written;  // 1 for each flash byte a DM16 wrote since the erase
  uint32_t bytesWritten = 0;
  std::vector<std::string> violations;

  bool poweredUp = false;
  bool silent = false;
  bool lostAddress = false;
  bool inBootloader = false;
  bool erased = false;
  bool started = false;
  bool earlySent = false;
  bool strayDataReported = false;
  uint16_t nextSeed = 0x1234;
  uint32_t arrivals[9] = {};  // per SimEvent
  uint32_t writes = 0;
  uint32_t opSerial = 0;
  uint64_t answerDue = 0;  // when the latest answer to the frame being handled goes out

  Operation op;
  Transfer transfer;
  uint64_t transferDeadline = kNeverMicros;
  uint64_t nextOtherMicros = kNeverMicros;
  uint32_t otherStep = 0;
  std::deque<Scheduled> pending;  // in due order; equal times keep their order
};

namespace {

#if defined(__GNUC__) && !defined(__MINGW32__)
void addViolation(SimDevice& device, const char* format, ...) __attribute__((format(printf, 2, 3)));
#endif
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

uint32_t identifier(uint8_t priority, uint8_t pduFormat, uint8_t pduSpecific, uint8_t source) {
  return (static_cast<uint32_t>(priority) << 26) | (static_cast<uint32_t>(pduFormat) << 16) |
         (static_cast<uint32_t>(pduSpecific) << 8) | source;
}

CanFrame makeFrame(uint8_t priority, uint8_t pduFormat, uint8_t pduSpecific, uint8_t source,
                   const uint8_t data[8]) {
  CanFrame frame{};
  frame.id = identifier(priority, pduFormat, pduSpecific, source);
  frame.msgType = kMsgTypeExtended;
  frame.len = 8;
  std::memcpy(frame.data, data, 8);
  return frame;
}

// Queues a frame of the device (or, with fromOtherNode, of the bystander it plays), in time
// order; a silent device queues nothing of its own.
void schedule(SimDevice& device, uint64_t due, const CanFrame& frame, Effect effect = Effect::None,
              bool fromOtherNode = false) {
  if (device.silent && !fromOtherNode) {
    return;
  }
  Scheduled item{due, frame, effect, device.op.serial};
  auto at = device.pending.end();
  while (at != device.pending.begin() && std::prev(at)->due > due) {
    --at;
  }
  device.pending.insert(at, item);
  device.answerDue = std::max(device.answerDue, due);
}

// A frame from the device to the tool; with target-to-others, copies to global and to a
// bystander go first, which the tool must not take for its own.
void scheduleToTool(SimDevice& device, uint64_t due, uint8_t priority, uint8_t pduFormat,
                    const uint8_t data[8], Effect effect = Effect::None) {
  const uint8_t self = device.options.address;
  if (device.options.targetToOthers) {
    const uint8_t bystander =
        device.toolAddress == kBystanderAddress ? kBystanderAddress + 1 : kBystanderAddress;
    schedule(device, due, makeFrame(priority, pduFormat, kGlobal, self, data));
    schedule(device, due, makeFrame(priority, pduFormat, bystander, self, data));
  }
  schedule(device, due, makeFrame(priority, pduFormat, device.toolAddress, self, data), effect);
}

// DM15: allowed length in byte 0 and bits 5-7 of byte 1, status in bits 1-3, reserved bits
// sent as 1; no error indicator; the seed in bytes 6-7.
void scheduleDm15(SimDevice& device, uint64_t due, Status status, uint16_t allowed, uint16_t seed,
                  Effect effect = Effect::None) {
  const uint8_t data[8] = {static_cast<uint8_t>(allowed & 0xFF),
                           static_cast<uint8_t>(((allowed >> 8) & 0x7) << 5 | 0x10 |
                                                static_cast<uint8_t>(status) << 1 | 0x01),
                           0xFF,
                           0xFF,
                           0xFF,
                           0xFF,
                           static_cast<uint8_t>(seed & 0xFF),
                           static_cast<uint8_t>(seed >> 8)};
  scheduleToTool(device, due, kPriorityControl, kPfDm15, data, effect);
}

void scheduleTpCm(SimDevice& device, uint64_t due, uint8_t control, uint8_t b1, uint8_t b2,
                  uint8_t b3, uint8_t b4) {
  const uint8_t data[8] = {control,
                           b1,
                           b2,
                           b3,
                           b4,
                           static_cast<uint8_t>(kPgnDm16 & 0xFF),
                           static_cast<uint8_t>((kPgnDm16 >> 8) & 0xFF),
                           static_cast<uint8_t>((kPgnDm16 >> 16) & 0xFF)};
  scheduleToTool(device, due, kPriorityTransport, kPfTpCm, data);
}

void scheduleAbort(SimDevice& device, uint64_t due, uint8_t reason) {
  scheduleTpCm(device, due, kTpAbort, reason, 0xFF, 0xFF, 0xFF);
}

void scheduleClaim(SimDevice& device, uint64_t due, uint8_t source, uint64_t name,
                   bool fromOtherNode = false) {
  uint8_t data[8];
  for (int i = 0; i < 8; ++i) {
    data[i] = static_cast<uint8_t>(name >> (8 * i));
  }
  schedule(device, due, makeFrame(kPriorityControl, kPfAddressClaimed, kGlobal, source, data),
           Effect::None, fromOtherNode);
}

uint64_t answerTime(const SimDevice& device, uint64_t now) {
  return now + device.options.responseDelayMicros;
}

void goSilent(SimDevice& device) {
  device.silent = true;
  device.pending.clear();
  device.transferDeadline = kNeverMicros;
}

// Counts an arrival; true when the device is (now) silent and must not answer it.
bool arrive(SimDevice& device, SimEvent event) {
  const auto index = static_cast<size_t>(event);
  device.arrivals[index] += 1;
  if (device.options.silentAfter.event == event &&
      device.options.silentAfter.count == device.arrivals[index]) {
    goSilent(device);
  }
  return device.silent;
}

// The stray frames tied to an arrival go out right after the device's answer to it.
void afterArrival(SimDevice& device, SimEvent event, uint64_t now) {
  const uint32_t count = device.arrivals[static_cast<size_t>(event)];
  const uint64_t due = std::max(device.answerDue, answerTime(device, now));
  const Transfer& t = device.transfer;
  if (device.options.strayCts.event == event && device.options.strayCts.count == count) {
    scheduleTpCm(device, due, kTpCts, static_cast<uint8_t>(t.packets == 0 ? 1 : t.packets), 1, 0xFF,
                 0xFF);
  }
  if (device.options.strayEom.event == event && device.options.strayEom.count == count) {
    scheduleTpCm(device, due, kTpEom, static_cast<uint8_t>(t.size & 0xFF),
                 static_cast<uint8_t>(t.size >> 8), static_cast<uint8_t>(t.packets), 0xFF);
  }
}

uint16_t takeSeed(SimDevice& device);
void failOperation(SimDevice& device, uint64_t due);

// ---- J1939-81: address claim ---------------------------------------------------------------

void onRequest(SimDevice& device, const CanFrame& frame, uint8_t source, uint8_t destination,
               uint64_t now) {
  if (destination != kGlobal && destination != device.options.address) {
    return;
  }
  // Any Request whose group has 0xEE in the middle is taken as one for Address Claimed:
  // tools in the field put other values in the first byte.
  if (frame.len < 3 || frame.data[1] != kPfAddressClaimed) {
    return;
  }
  if (source < kNullAddress) {
    device.toolAddress = source;
  }
  device.answerDue = 0;
  if (arrive(device, SimEvent::Request)) {
    return;
  }
  if (device.options.claim && !device.lostAddress) {
    scheduleClaim(device, now + device.options.claimDelayMicros, device.options.address,
                  device.name);
  }
  if (device.options.otherNodes) {
    scheduleClaim(device, now + device.options.claimDelayMicros + 500, kOtherNodeAddress,
                  kOtherNodeName, true);
  }
  afterArrival(device, SimEvent::Request, now);
}

void onAddressClaimed(SimDevice& device, const CanFrame& frame, uint8_t source, uint64_t now) {
  if (source == device.options.address && !device.lostAddress) {
    uint64_t theirs = 0;
    for (int i = 0; i < 8; ++i) {
      theirs |= static_cast<uint64_t>(frame.data[i]) << (8 * i);
    }
    addViolation(device, "another node claimed the device's address 0x%02X", source);
    if (device.name < theirs) {
      scheduleClaim(device, now + device.options.claimDelayMicros, device.options.address,
                    device.name);
    } else {
      // Lost the contention: say so from the null address and fall quiet.
      scheduleClaim(device, now + device.options.claimDelayMicros, kNullAddress, device.name);
      device.lostAddress = true;
    }
    return;
  }
  if (device.options.earlyResponse != SimEarlyResponse::None && !device.earlySent &&
      source < kNullAddress) {
    device.earlySent = true;
    device.toolAddress = source;
    const uint64_t due = answerTime(device, now);
    switch (device.options.earlyResponse) {
      case SimEarlyResponse::Proceed: scheduleDm15(device, due, Status::Proceed, 0, kNoSeed); break;
      case SimEarlyResponse::Seed:
        // As if a Boot Load had been asked for: the tool's keyed answer is checked as such.
        device.op = Operation{};
        device.op.kind = OpKind::Boot;
        device.op.stage = OpStage::AwaitingKey;
        device.op.command = Command::BootLoad;
        device.op.pointer = kBootLoaderPointer;
        device.op.seed = takeSeed(device);
        device.op.serial = ++device.opSerial;
        scheduleDm15(device, due, Status::Proceed, 0, device.op.seed);
        break;
      case SimEarlyResponse::Busy: scheduleDm15(device, due, Status::Busy, 0, kNoSeed); break;
      case SimEarlyResponse::Completed:
        scheduleDm15(device, due, Status::OperationCompleted, 0, kNoSeed);
        break;
      case SimEarlyResponse::Failed:
        // The tool may close what failed, as after any Operation Failed.
        device.op = Operation{};
        device.op.serial = ++device.opSerial;
        failOperation(device, due);
        break;
      case SimEarlyResponse::None: break;
    }
  }
}

// ---- J1939-73: memory access ---------------------------------------------------------------

uint16_t takeSeed(SimDevice& device) {
  const uint16_t seed = device.nextSeed;
  device.nextSeed = static_cast<uint16_t>(seed + 1);
  if (device.nextSeed == kNoSeed) {
    device.nextSeed = 0;
  }
  return seed;
}

bool seedOn(const SimDeviceOptions& o, OpKind kind) {
  return (kind == OpKind::Boot && o.seedOnBoot) || (kind == OpKind::Erase && o.seedOnErase) ||
         (kind == OpKind::Start && o.seedOnStart);
}

bool busyOn(const SimDeviceOptions& o, OpKind kind) {
  return (kind == OpKind::Boot && o.busyOnBoot) || (kind == OpKind::Erase && o.busyOnErase) ||
         (kind == OpKind::Write && o.busyOnWrite) || (kind == OpKind::Start && o.busyOnStart);
}

void failOperation(SimDevice& device, uint64_t due) {
  device.op.stage = OpStage::Failed;
  device.op.expectRts = false;
  scheduleDm15(device, due, Status::OperationFailed, 0, kNoSeed);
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
      scheduleDm15(device, due, Status::Proceed, 0, kNoSeed);
      scheduleDm15(device, due + device.options.responseDelayMicros, Status::OperationCompleted, 0,
                   kNoSeed, Effect::Done);
      if (op.kind == OpKind::Start && device.options.failAfterStart) {
        scheduleDm15(device, due + device.options.responseDelayMicros, Status::OperationFailed, 0,
                     kNoSeed);
      }
      break;
    case OpKind::Erase:
      scheduleDm15(device, due, Status::Proceed, 0, kNoSeed);
      scheduleDm15(device, due + device.options.eraseMicros,
                   device.options.failErase ? Status::OperationFailed : Status::OperationCompleted,
                   0, kNoSeed, device.options.failErase ? Effect::Failed : Effect::Done);
      break;
    case OpKind::Write:
      op.allowed = allowedFor(device.options, op.length);
      op.expectRts = true;
      scheduleDm15(device, due, Status::Proceed, op.allowed, kNoSeed);
      break;
    case OpKind::None: break;
  }
}

// First answer to an opening request: maybe Busy, then a seed or the grant.
void answerOpening(SimDevice& device, uint64_t now) {
  uint64_t due = answerTime(device, now);
  if (busyOn(device.options, device.op.kind)) {
    scheduleDm15(device, due, Status::Busy, 0, kNoSeed);
    due += device.options.busyMicros;
  }
  if (seedOn(device.options, device.op.kind)) {
    device.op.seed = takeSeed(device);
    device.op.stage = OpStage::AwaitingKey;
    scheduleDm15(device, due, Status::Proceed, 0, device.op.seed);
    return;
  }
  grant(device, due);
}

OpKind classify(Command command, uint32_t pointer) {
  switch (command) {
    case Command::Erase: return OpKind::Erase;
    case Command::Write: return OpKind::Write;
    case Command::BootLoad:
      if (pointer == kBootLoaderPointer) return OpKind::Boot;
      if (pointer == kSimFlashBase) return OpKind::Start;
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
    case OpKind::None: break;
  }
  return SimEvent::None;
}

// A request that opens an operation; the previous one (done or failed) is closed by it.
void openOperation(SimDevice& device, Command command, OpKind kind, uint32_t pointer,
                   uint16_t length, uint64_t now) {
  Operation& op = device.op;
  op = Operation{};
  op.kind = kind;
  op.command = command;
  op.pointer = pointer;
  op.length = length;
  op.serial = ++device.opSerial;
  const uint64_t due = answerTime(device, now);

  switch (kind) {
    case OpKind::Boot:
      device.started = false;  // a new job: the application hands over to the bootloader
      if (device.inBootloader) {
        addViolation(device, "Boot Load at 0x%08" PRIX32 " while already in the bootloader",
                     pointer);
      }
      break;
    case OpKind::Start:
      if (!device.inBootloader) {
        addViolation(device, "Boot Load at 0x%08" PRIX32 " outside the bootloader", pointer);
        failOperation(device, due);
        return;
      }
      break;
    case OpKind::Erase:
      if (!device.inBootloader) {
        addViolation(device, "Erase at 0x%08" PRIX32 " outside the bootloader", pointer);
        failOperation(device, due);
        return;
      }
      if (pointer < kSimFlashBase || pointer >= kFlashEnd || length > kFlashEnd - pointer) {
        addViolation(device, "Erase at 0x%08" PRIX32 " of %u outside the application area", pointer,
                     length);
        failOperation(device, due);
        return;
      }
      break;
    case OpKind::Write:
      device.writes += 1;
      if (!device.inBootloader) {
        addViolation(device, "Write at 0x%08" PRIX32 " outside the bootloader", pointer);
        failOperation(device, due);
        return;
      }
      if (!device.erased) {
        addViolation(device, "Write at 0x%08" PRIX32 " before the erase", pointer);
        failOperation(device, due);
        return;
      }
      if (length == 0 || pointer < kSimFlashBase || pointer >= kFlashEnd ||
          length > kFlashEnd - pointer) {
        addViolation(device,
                     "Write at 0x%08" PRIX32 " of %u bytes outside the erased application area",
                     pointer, length);
        failOperation(device, due);
        return;
      }
      if (device.options.failWrite == device.writes) {
        failOperation(device, due);
        return;
      }
      break;
    case OpKind::None: break;
  }
  answerOpening(device, now);
}

void onDm14(SimDevice& device, const CanFrame& frame, uint8_t source, uint64_t now) {
  if (frame.len < 8) {
    addViolation(device, "DM14 with %u data bytes", frame.len);
    return;
  }
  const uint8_t* d = frame.data;
  const auto length = static_cast<uint16_t>(d[0] | ((d[1] >> 5) & 0x7) << 8);
  const auto command = static_cast<Command>((d[1] >> 1) & 0x7);
  const bool spatial = ((d[1] >> 4) & 1) != 0;
  const uint32_t pointer = static_cast<uint32_t>(d[2]) | static_cast<uint32_t>(d[3]) << 8 |
                           static_cast<uint32_t>(d[4]) << 16 | static_cast<uint32_t>(d[5]) << 24;
  const auto key = static_cast<uint16_t>(d[6] | d[7] << 8);
  device.toolAddress = source;
  device.answerDue = 0;
  Operation& op = device.op;

  if (command == Command::OperationCompleted) {
    if (arrive(device, SimEvent::Complete)) {
      return;
    }
    switch (op.stage) {
      case OpStage::Done:
        if (op.kind == OpKind::Start) {
          device.started = true;
          device.inBootloader = false;
        }
        break;
      case OpStage::Failed: break;
      case OpStage::AwaitingKey:
      case OpStage::Working:
        // The tool gives up an operation it cannot carry on with; the device drops it too.
        device.transfer.open = false;
        device.transferDeadline = kNeverMicros;
        break;
      case OpStage::Idle:
        addViolation(device, "Operation Completed at 0x%08" PRIX32 " with no operation open",
                     pointer);
        break;
    }
    op.stage = OpStage::Idle;
    op.expectRts = false;
    afterArrival(device, SimEvent::Complete, now);
    return;
  }

  const OpKind kind = classify(command, pointer);
  const SimEvent event = eventOf(kind);
  if (event != SimEvent::None && arrive(device, event)) {
    return;
  }
  if (device.silent) {
    return;
  }
  const uint64_t due = answerTime(device, now);

  if (op.stage == OpStage::AwaitingKey) {
    if (command == op.command && pointer == op.pointer && length == op.length) {
      const uint16_t expected =
          keyFromSeedWith(op.seed, device.options.keyInitialValue, device.options.keyPolynomial);
      if (key == expected) {
        grant(device, due);
      } else {
        addViolation(device,
                     "wrong key 0x%04X for seed 0x%04X in %s at 0x%08" PRIX32 " (expected 0x%04X)",
                     key, op.seed, commandName(command), pointer, expected);
        failOperation(device, due);
      }
    } else {
      addViolation(device, "%s at 0x%08" PRIX32 " while the key for the %s is awaited",
                   commandName(command), pointer, opName(op.kind));
    }
    afterArrival(device, event, now);
    return;
  }
  if (op.stage == OpStage::Working) {
    addViolation(device, "%s at 0x%08" PRIX32 " while the %s is in progress", commandName(command),
                 pointer, opName(op.kind));
    afterArrival(device, event, now);
    return;
  }
  if (spatial) {
    addViolation(device, "%s at 0x%08" PRIX32 " with a spatial pointer", commandName(command),
                 pointer);
    op = Operation{};
    op.serial = ++device.opSerial;
    failOperation(device, due);
  } else if (kind == OpKind::None) {
    addViolation(device, "unsupported %s at 0x%08" PRIX32, commandName(command), pointer);
    op = Operation{};
    op.serial = ++device.opSerial;
    failOperation(device, due);
  } else {
    openOperation(device, command, kind, pointer, length, now);
  }
  if (event != SimEvent::None) {
    afterArrival(device, event, now);
  }
}

// ---- J1939-21: the connection-mode receiver ------------------------------------------------

void closeTransfer(SimDevice& device) {
  device.transfer.open = false;
  device.transferDeadline = kNeverMicros;
  device.strayDataReported = false;
}

// Grants the next window of packets, as many as remain but no more than the sender takes.
void sendCts(SimDevice& device, uint64_t due) {
  Transfer& t = device.transfer;
  uint32_t count = t.packets - t.next + 1;
  count = std::min(count, t.maxPerCts);
  count = std::min<uint32_t>(count, 255);
  uint32_t announced = count;
  if (device.options.ctsCount >= 0) {
    announced = static_cast<uint32_t>(device.options.ctsCount);
    t.properCts = announced == count;
    count = std::min(std::max<uint32_t>(announced, 1), t.packets - t.next + 1);
  }
  t.windowEnd = t.next + count - 1;
  if (device.options.firstCtsCount >= 0 && t.next == 1 && !t.anyPacket && !t.wrongCtsSent) {
    t.wrongCtsSent = true;
    scheduleTpCm(device, due, kTpCts, static_cast<uint8_t>(device.options.firstCtsCount), 1, 0xFF,
                 0xFF);
  }
  scheduleTpCm(device, due, kTpCts, static_cast<uint8_t>(announced), static_cast<uint8_t>(t.next),
               0xFF, 0xFF);
  if (device.options.transportTimeouts) {
    device.transferDeadline = due + kT2Micros;
  }
}

void onRts(SimDevice& device, const CanFrame& frame, uint8_t source, uint64_t now) {
  const uint8_t* d = frame.data;
  const uint32_t size = static_cast<uint32_t>(d[1] | d[2] << 8);
  const uint32_t packets = d[3];
  const uint32_t maxPerCts = d[4] == 0xFF ? 255u : d[4];
  const uint32_t pgn = static_cast<uint32_t>(d[5]) | static_cast<uint32_t>(d[6]) << 8 |
                       static_cast<uint32_t>(d[7]) << 16;
  device.answerDue = 0;
  if (arrive(device, SimEvent::Rts)) {
    return;
  }
  const uint64_t due = answerTime(device, now);
  Transfer& t = device.transfer;
  if (t.open) {
    addViolation(device, "RTS while block %u is still being transferred", t.block);
    closeTransfer(device);
    device.op.expectRts = true;  // the new one starts the same Write's data over
  }
  if (pgn != kPgnDm16) {
    addViolation(device, "RTS for PGN 0x%06" PRIX32 ", not DM16", pgn);
    scheduleAbort(device, due, kAbortNoResources);
  } else if (size > kMaxMessageSize) {
    addViolation(device, "RTS size %" PRIu32 " over %" PRIu32, size, kMaxMessageSize);
    scheduleAbort(device, due, kAbortTooLarge);
  } else if (packets == 0 || size == 0 || size > kBytesPerPacket * packets ||
             size <= kBytesPerPacket * (packets - 1)) {
    addViolation(device, "RTS size %" PRIu32 " and packet count %" PRIu32 " disagree", size,
                 packets);
    scheduleAbort(device, due, kAbortNoResources);
  } else if (!device.op.expectRts) {
    addViolation(device, "RTS with no Write granted");
    scheduleAbort(device, due, kAbortNoResources);
  } else if (device.options.abortRts == device.arrivals[static_cast<size_t>(SimEvent::Rts)]) {
    scheduleAbort(device, due, kAbortNoResources);
  } else {
    device.op.expectRts = false;
    t.open = true;
    t.source = source;
    t.size = size;
    t.packets = packets;
    t.maxPerCts = maxPerCts == 0 ? 1 : maxPerCts;
    t.next = 1;
    t.block += 1;
    t.properCts = true;
    t.anyPacket = false;
    t.wrongCtsSent = false;
    t.lastPacketMicros = 0;
    std::memset(t.message, 0xFF, sizeof t.message);
    device.strayDataReported = false;
    sendCts(device, due);
  }
  afterArrival(device, SimEvent::Rts, now);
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
  if (carried < op.allowed) {
    addViolation(device,
                 "DM16 for the Write at 0x%08" PRIX32 " carries %" PRIu32
                 " data bytes, fewer than the %u allowed",
                 op.pointer, carried, op.allowed);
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
  } else if (sequence != t.next || sequence > t.windowEnd) {
    addViolation(device,
                 "TP.DT sequence number %" PRIu32 " out of order in block %" PRIu32
                 " (expected %" PRIu32 ")",
                 sequence, t.block, t.next);
    scheduleAbort(device, due, kAbortBadSequence);
    closeTransfer(device);
    if (first) {
      afterArrival(device, SimEvent::Data, now);
    }
    return;
  } else {
    std::memcpy(t.message + (sequence - 1) * kBytesPerPacket, frame.data + 1, kBytesPerPacket);
    t.next += 1;
  }
  if (device.options.transportTimeouts) {
    device.transferDeadline = now + kT1Micros;
  }
  if (t.next > t.packets) {
    scheduleTpCm(device, due, kTpEom, static_cast<uint8_t>(t.size & 0xFF),
                 static_cast<uint8_t>(t.size >> 8), static_cast<uint8_t>(t.packets), 0xFF);
    commitBlock(device);
    closeTransfer(device);
    const bool failIt = device.options.failBlock == t.block;
    scheduleDm15(device, due + device.options.programMicros,
                 failIt ? Status::OperationFailed : Status::OperationCompleted, 0, kNoSeed,
                 failIt ? Effect::Failed : Effect::Done);
  } else if (t.next > t.windowEnd) {
    sendCts(device, due);
  }
  if (first) {
    afterArrival(device, SimEvent::Data, now);
  }
}

void onTpCm(SimDevice& device, const CanFrame& frame, uint8_t source, uint64_t now) {
  switch (frame.data[0]) {
    case kTpRts: onRts(device, frame, source, now); break;
    case kTpAbort:
      // The sender gives up the transfer; nothing to answer.
      if (device.transfer.open && source == device.transfer.source) {
        closeTransfer(device);
      }
      break;
    default:
      addViolation(device, "TP.CM control byte 0x%02X from the sender", frame.data[0]);
      break;
  }
}

// ---- Timers and the other nodes ------------------------------------------------------------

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
  scheduleAbort(device, now, kAbortTimeout);
  closeTransfer(device);
}

void sendOtherTraffic(SimDevice& device, uint64_t now) {
  const uint8_t tool = device.toolAddress;
  uint8_t data[8] = {0x00, 0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // a Proceed, 0 allowed
  switch (device.otherStep++ % 4) {
    case 0:
      schedule(device, now, makeFrame(kPriorityControl, kPfDm15, tool, kOtherNodeAddress, data),
               Effect::None, true);
      break;
    case 1: {
      const uint8_t cts[8] = {kTpCts, 1, 1, 0xFF, 0xFF, 0x00, kPfDm16, 0x00};
      schedule(device, now, makeFrame(kPriorityTransport, kPfTpCm, tool, kOtherNodeAddress, cts),
               Effect::None, true);
      break;
    }
    case 2: {
      const uint8_t dm1[8] = {0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};
      schedule(device, now, makeFrame(kPriorityControl, kPfDm1, kGeDm1, kOtherNodeAddress, dm1),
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
      device.erased = true;
      break;
    default: break;
  }
}

}  // namespace

uint64_t simDeviceDefaultName() { return kDefaultName; }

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

void simDeviceReceive(SimDevice& device, const CanFrame& frame, uint64_t nowMicros) {
  if ((frame.msgType & kMsgTypeExtended) == 0 || (frame.msgType & kMsgTypeRemote) != 0) {
    return;  // J1939 is 29-bit data frames only
  }
  if (((frame.id >> 24) & 0x3) != 0) {
    return;  // data page 1 and extended data page: other groups than ours
  }
  const auto pduFormat = static_cast<uint8_t>((frame.id >> 16) & 0xFF);
  const auto specific = static_cast<uint8_t>((frame.id >> 8) & 0xFF);
  const auto source = static_cast<uint8_t>(frame.id & 0xFF);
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
    case kPfDm14: onDm14(device, frame, source, nowMicros); break;
    case kPfTpCm: onTpCm(device, frame, source, nowMicros); break;
    case kPfTpDt: onTpDt(device, frame, source, nowMicros); break;
    default: break;
  }
}

uint64_t simDeviceNextDueMicros(const SimDevice& device) {
  if (!device.poweredUp && (device.options.claimAtStart || device.options.otherNodes)) {
    return 0;
  }
  uint64_t next = std::min(device.transferDeadline, device.nextOtherMicros);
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
    const uint64_t due = std::min({frameDue, device.transferDeadline, device.nextOtherMicros});
    if (due > nowMicros) {
      break;
    }
    if (device.transferDeadline == due && due < frameDue) {
      device.transferDeadline = kNeverMicros;
      transferTimedOut(device, due);
      continue;
    }
    if (device.nextOtherMicros == due && due < frameDue) {
      device.nextOtherMicros += kOtherTrafficPeriodMicros;
      sendOtherTraffic(device, due);
      continue;
    }
    const Scheduled item = device.pending.front();
    device.pending.pop_front();
    applyEffect(device, item);
    device.transmit(device.transmitContext, item.frame);
  }
}

const uint8_t* simDeviceFlash(const SimDevice& device) { return device.flash.data(); }

const std::vector<std::string>& simDeviceViolations(const SimDevice& device) {
  return device.violations;
}

bool simDeviceStarted(const SimDevice& device) { return device.started; }

uint32_t simDeviceBytesWritten(const SimDevice& device) { return device.bytesWritten; }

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
