// tavrin_soak: thousands of whole runs in virtual time, each against a simulated device
// given a random combination of faults, and every run held to the same invariants:
//   - it ends, within what its timers and limits allow, with one outcome and that outcome's
//     console text (and, after the memory map, one line on standard error);
//   - a success leaves the padded image in the device's flash and no departure seen there
//     (a sparse image: its data, erased flash in its holes, nothing written deep inside one);
//   - any other end leaves only the image's own bytes wherever the device wrote, and the
//     tool's last frames close what was open (the transfer's abort, the closing request);
//   - the tool never sends a packet outside a granted window or out of sequence, never to
//     another address, never opens two transfers at once; a Write's data is never more than
//     the Write asked or the device allowed (in whole packets), a message under 9 bytes goes
//     as one DM16 frame, never over the transport;
//   - nothing is left over (no unread frame, no open file), and a run replayed from its seed
//     gives the same frame log.
// A broken invariant prints the run's seed and the command that replays it with its log.
//
//   tavrin_soak [--runs N] [--seed S] [--max-size BYTES] [--only-outcome NAME] [--replay SEED]
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "can/bit_rate.h"
#include "can/j1939.h"
#include "flash/job.h"
#include "flash/programming.h"
#include "flash/run_job.h"
#include "report/frame_log.h"
#include "sim/bus/virtual_bus.h"
#include "sim/device/sim_device.h"
#include "tests/support/expected_text.h"
#include "tests/support/job_rig.h"

namespace {

constexpr uint64_t kMicros = 1000000;
// No run of the generator's may take longer than this in virtual time; a run still going
// then is one that does not end.
constexpr uint64_t kRunLimitMicros = 3 * 3600 * kMicros;
constexpr uint64_t kOperatorPatienceMicros = 120 * kMicros;
// A run that takes longer than this is named, so that the soak's budget stays in sight.
constexpr double kSlowRunSeconds = 2.0;

// ---- One run's choices --------------------------------------------------------------------

struct RunPlan {
  uint64_t seed = 0;
  size_t imageSize = 0;
  uint16_t bitRateCode = kBitRate250k;
  uint8_t target = 0x20;
  uint8_t tool = 0x80;
  bool log = false;
  JobSettings settings;
  bool wireTime = false;
  size_t transmitCapacity = 16;
  uint32_t failWriteNumber = 0;
  uint64_t stopAfterMicros = 0;  // 0: the operator lets it run
  SimDeviceOptions device;
  std::string faults;  // the device options in words, for the report
  // Stretches of the image (offset, length) left out of the file, which is then written as
  // S-records of the rest; none: a raw image.
  std::vector<std::pair<size_t, size_t>> holes;
  // The device itself breaks the exchange's rules (frames not due, wrong counts, early
  // answers), so what it reports seeing afterwards may be of its own making.
  bool deviceMisbehaves = false;
  // --verify-only: what the device holds before the run (its own old application, the
  // image, or the image with one byte changed at `heldChange`).
  enum class Held : uint8_t { Old, Image, Changed } held = Held::Old;
  size_t heldChange = 0;
};

class Picker {
 public:
  explicit Picker(uint64_t seed) : random_(seed) {}
  uint64_t below(uint64_t n) { return n == 0 ? 0 : random_() % n; }
  uint64_t between(uint64_t low, uint64_t high) { return low + below(high - low + 1); }
  bool chance(unsigned percent) { return below(100) < percent; }

 private:
  std::mt19937_64 random_;
};

size_t pickSize(Picker& p, size_t maxSize) {
  const size_t small = std::min<size_t>(maxSize, 16384);
  size_t size = 0;
  switch (p.below(10)) {
    case 0: size = 1024 * p.between(1, maxSize / 1024); break;                    // whole blocks
    case 1: size = 1024 * p.between(1, maxSize / 1024) + p.between(1, 4); break;  // and a tail
    case 2: size = 4 * p.between(256, maxSize / 4); break;                        // aligned
    case 3: size = p.chance(20) ? maxSize : 1024; break;                          // the ends
    case 4: size = p.between(1024, maxSize); break;                               // anything
    default: size = p.between(1024, small); break;                                // mostly small
  }
  return std::clamp<size_t>(size, 1024, maxSize);
}

SimPoint pickPoint(Picker& p) {
  static constexpr SimEvent kEvents[] = {SimEvent::Request,  SimEvent::Boot, SimEvent::Erase,
                                         SimEvent::Write,    SimEvent::Rts,  SimEvent::Data,
                                         SimEvent::Complete, SimEvent::Start};
  SimPoint point;
  point.event = kEvents[p.below(std::size(kEvents))];
  point.count = static_cast<uint32_t>(p.chance(50) ? 1 : p.between(1, 6));
  return point;
}

// Reading back, drawn after everything else so the runs without it stay as they were: the
// option, the device's read faults and, for --verify-only, what it holds.
void pickReadBack(Picker& p, RunPlan& r) {
  if (!p.chance(35)) return;
  SimDeviceOptions& d = r.device;
  auto note = [&r](const std::string& word) { r.faults += (r.faults.empty() ? "" : " ") + word; };
  r.settings.verify = p.chance(80) ? VerifyMode::AfterWrite : VerifyMode::Only;
  note(r.settings.verify == VerifyMode::Only ? "--verify-only" : "--verify");
  const size_t padded = (r.imageSize + 3) & ~size_t{3};
  if (r.settings.verify == VerifyMode::Only) {
    r.held = p.chance(70) ? RunPlan::Held::Image
                          : (p.chance(50) ? RunPlan::Held::Changed : RunPlan::Held::Old);
    r.heldChange = p.below(padded);
    note(r.held == RunPlan::Held::Image ? "holding the image" : "holding another image");
  }
  if (p.chance(10)) {
    d.readRefused = true;
    note("read-refused");
  }
  if (p.chance(15)) {
    d.readChangeAddress = static_cast<uint32_t>(kSimFlashBase + p.below(padded));
    note("read-change");
  }
  if (p.chance(20)) {
    d.readDrop = {static_cast<uint32_t>(p.between(1, 255))};
    note("read-drop=" + std::to_string(d.readDrop.front()));
  }
  if (p.chance(10)) {
    d.readSkip = static_cast<uint32_t>(p.between(1, 255));
    note("read-skip=" + std::to_string(d.readSkip));
  }
  if (p.chance(10)) {
    d.readStop = static_cast<uint32_t>(p.between(1, 254));
    note("read-stop=" + std::to_string(d.readStop));
  }
  if (p.chance(15)) {
    d.seedOnRead = true;
    note("seed-on=read");
  }
  // Drawn last, so the runs drawn before them stay as they were: more packets lost once each
  // in the same reads, another group's request to send first, the data given up before its
  // request to send.
  if (p.chance(10)) {
    const auto more = static_cast<uint32_t>(p.between(1, 255));
    const auto andMore = static_cast<uint32_t>(p.between(1, 255));
    d.readDrop.push_back(more);
    d.readDrop.push_back(andMore);
    note("also lost: " + std::to_string(more) + "," + std::to_string(andMore));
  }
  if (p.chance(8)) {
    d.readOtherRts = true;
    note("read-other-rts");
  }
  if (p.chance(5)) {
    d.readAbort = true;
    note("read-abort");
  }
}

RunPlan plan(uint64_t seed, size_t maxSize) {
  Picker p(seed);
  RunPlan r;
  r.seed = seed;
  r.imageSize = pickSize(p, maxSize);
  r.bitRateCode = kBitRates[p.below(std::size(kBitRates))].code;
  r.target = static_cast<uint8_t>(p.between(1, 253));
  do {
    r.tool = static_cast<uint8_t>(p.between(1, 253));
  } while (r.tool == r.target || simDeviceFaultAddress(r.tool));
  r.log = p.chance(30);
  r.settings.fast = p.chance(40);
  r.wireTime = r.settings.fast || p.chance(30);
  r.settings.waitLimitSeconds = static_cast<uint32_t>(p.chance(90) ? p.between(1, 5) : 0);
  if (r.settings.waitLimitSeconds == 0 && p.chance(50)) {
    r.settings.waitLimitSeconds = kDefaultWaitLimitSeconds;
  }
  if (r.wireTime && p.chance(30)) r.transmitCapacity = p.between(1, 4);
  if (r.settings.fast && p.chance(5)) r.failWriteNumber = static_cast<uint32_t>(p.between(12, 400));
  if (p.chance(4)) r.stopAfterMicros = p.between(0, 3 * kMicros);

  SimDeviceOptions& d = r.device;
  d.address = r.target;
  std::string& f = r.faults;
  auto note = [&f](const std::string& word) { f += (f.empty() ? "" : " ") + word; };
  // A fast sender leaves no gap; on a bus with wire time a paced one leaves 5 ms between
  // writes, which the bus may bunch up by the frames queued ahead of a packet.
  if (r.settings.fast) {
    d.minPacketGapMicros = 0;
  } else if (r.wireTime) {
    d.minPacketGapMicros = 2500;
  }
  // A slow device (up to past the 10 s response timer) only with a small image: its many
  // answers would otherwise take hours of virtual time.
  d.responseDelayMicros =
      p.chance(90) || r.imageSize > 8192 ? p.between(0, 3000) : p.between(0, 11 * kMicros);
  d.eraseMicros = p.between(0, 200000);
  d.programMicros = p.between(0, 20000);
  d.busyMicros = p.between(0, 100000);
  // Most runs get one or two faults, some none, some many.
  const uint64_t faults = p.chance(25) ? 0 : p.between(1, p.chance(20) ? 8 : 2);
  for (uint64_t i = 0; i < faults; ++i) {
    switch (p.below(24)) {
      case 0:
        d.seedOnBoot = true;
        note("seed-on=boot");
        break;
      case 1:
        d.seedOnErase = true;
        note("seed-on=erase");
        break;
      case 2:
        d.seedOnStart = true;
        note("seed-on=start");
        break;
      case 3:
        d.seedOnBoot = true;
        d.keyInitialValue = static_cast<uint16_t>(d.keyInitialValue ^ p.between(1, 0xFFFF));
        note("wrong key");
        break;
      case 4:
        d.busyOnBoot = p.chance(50);
        d.busyOnErase = p.chance(50);
        d.busyOnWrite = true;
        d.busyOnStart = p.chance(50);
        note("busy-before");
        break;
      case 5:
        d.allowedMax =
            static_cast<int32_t>(p.chance(30) ? 7 * p.between(1, 146) : p.between(1, 1024));
        note("allowed-length=" + std::to_string(d.allowedMax));
        break;
      case 6:
        d.allowedExact = static_cast<int32_t>(p.between(0, 2047));
        note("allowed-exact=" + std::to_string(d.allowedExact));
        break;
      case 7:
        d.failWrite = static_cast<uint32_t>(p.between(1, 8));
        note("fail-write");
        break;
      case 8:
        d.failBlock = static_cast<uint32_t>(p.between(1, 8));
        note("fail-block");
        break;
      case 9:
        d.failErase = true;
        note("fail-erase");
        break;
      case 10:
        d.silentAfter = pickPoint(p);
        note("silent-after");
        break;
      case 11:
        d.abortRts = static_cast<uint32_t>(p.between(1, 6));
        note("abort-rts");
        break;
      case 12:
        r.deviceMisbehaves = true;
        if (p.chance(50)) {
          d.ctsCount = static_cast<int32_t>(p.between(0, 255));
          note("cts-count=" + std::to_string(d.ctsCount));
        } else {
          d.firstCtsCount = static_cast<int32_t>(p.between(0, 255));
          note("first-cts-count=" + std::to_string(d.firstCtsCount));
        }
        break;
      case 13:
        d.failAfterStart = true;
        note("fail-after-start");
        break;
      case 14:
        d.strayCts = pickPoint(p);
        r.deviceMisbehaves = true;
        note("stray-cts");
        break;
      case 15:
        d.strayEom = pickPoint(p);
        r.deviceMisbehaves = true;
        note("stray-eom");
        break;
      case 16:
        d.earlyResponse = static_cast<SimEarlyResponse>(p.between(1, 5));
        r.deviceMisbehaves = true;
        note("early-dm15");
        break;
      case 17:
        d.otherNodes = p.chance(70);
        d.targetToOthers = !d.otherNodes || p.chance(50);
        note("other traffic");
        break;
      case 18:
        if (p.chance(40)) {
          d.claim = false;
          note("no-claim");
        } else {
          d.claimDelayMicros = p.between(0, 400000);
          d.claimAtStart = p.chance(50);
          note("claim-delay=" + std::to_string(d.claimDelayMicros));
        }
        break;
      case 19:
        d.ctsWindow = static_cast<uint32_t>(p.between(1, 147));
        d.ctsHoldMicros = p.chance(30) ? p.between(1, 2 * kMicros) : 0;
        d.resendFrom = p.chance(30) ? static_cast<uint32_t>(p.between(1, 147)) : 0;
        note("cts-window=" + std::to_string(d.ctsWindow));
        break;
      case 20:
        d.busyForever = p.chance(25);
        d.eraseNeverCompletes = p.chance(25);
        d.ignoreKey = p.chance(25);
        if (d.ignoreKey) d.seedOnErase = true;
        d.noCompleteBlock = p.chance(25) ? static_cast<uint32_t>(p.between(1, 8)) : 0;
        note("stall");
        break;
      case 21:
        d.ackEveryMicros = p.between(2000, 20000);  // below a frame's time the bus floods
        note("ack-every");
        break;
      case 22:
        d.strict = true;
        note("strict");
        break;
      default:
        d.transportTimeouts = false;
        note("no-tp-timeouts");
        break;
    }
  }
  pickReadBack(p, r);
  // Drawn last, so the runs of a seed are what they were before images could be sparse. The
  // holes are a block or more, so each leaves a gap the tool does not write. Runs that read
  // the flash back keep their raw image.
  if (r.settings.verify == VerifyMode::None && r.imageSize >= 4096 && p.chance(25)) {
    const uint64_t count = p.between(1, 3);
    for (uint64_t i = 0; i < count; ++i) {
      const size_t at = p.between(0, r.imageSize - 1024);
      const size_t length =
          std::min<size_t>(p.between(1024, 1024 + r.imageSize / 4), r.imageSize - at);
      r.holes.emplace_back(at, length);
    }
    std::sort(r.holes.begin(), r.holes.end());
    std::vector<std::pair<size_t, size_t>> merged;
    for (const auto& [at, length] : r.holes) {
      if (!merged.empty() && at <= merged.back().first + merged.back().second) {
        merged.back().second = std::max(merged.back().second, at + length - merged.back().first);
      } else {
        merged.emplace_back(at, length);
      }
    }
    r.holes = merged;
    if (r.holes.size() == 1 && r.holes[0].first == 0 && r.holes[0].second == r.imageSize) {
      r.holes.clear();  // nothing left to flash
    } else {
      note("sparse S-records, " + std::to_string(r.holes.size()) + " holes");
    }
  }
  // Last again: half the devices that allow a length of their own write what each Write
  // asked, the others what its DM16 carries up to their allowance.
  if (d.allowedExact >= 0 && p.chance(50)) {
    d.writeAsked = true;
    note("write-asked");
  }
  return r;
}

// ---- One run --------------------------------------------------------------------------------

// The run's limit in virtual time. A device that allows fewer than 8 bytes per Write takes a
// round of Write, Proceed, DM16 and Operation Completed for every few bytes, each answer after
// its delay: its runs get twice that time on top.
uint64_t runLimitMicros(const RunPlan& r) {
  const SimDeviceOptions& d = r.device;
  const int64_t allowed = d.allowedExact >= 0 ? d.allowedExact : d.allowedMax;
  if (allowed <= 0 || allowed >= static_cast<int64_t>(kMinLastBlockLength)) {
    return kRunLimitMicros;
  }
  const uint64_t writes = (r.imageSize + 3) / static_cast<uint64_t>(allowed) + 1;
  const uint64_t round = 2 * d.responseDelayMicros + d.programMicros +
                         (d.busyOnWrite ? d.busyMicros : 0) + 4 * kLoopSleepMillis * 1000;
  return kRunLimitMicros + 2 * writes * round;
}

struct RunResult {
  JobOutcome outcome = JobOutcome::Running;
  std::vector<std::string> broken;  // invariants the run broke
  std::string frameLog;             // every frame on the bus, as log lines
  std::string console;
  std::string errors;
};

std::vector<uint8_t> imageFor(const RunPlan& r) {
  std::vector<uint8_t> bytes(r.imageSize);
  std::mt19937 random(static_cast<uint32_t>(r.seed));
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

bool inHole(const RunPlan& r, size_t offset) {
  for (const auto& [at, length] : r.holes) {
    if (offset >= at && offset < at + length) return true;
  }
  return false;
}

// The image as S3 records of at most 32 bytes, its holes left out, ending in S7.
std::string sRecordsFor(const RunPlan& r, const std::vector<uint8_t>& image) {
  std::string text;
  size_t i = 0;
  while (i < image.size()) {
    if (inHole(r, i)) {
      ++i;
      continue;
    }
    size_t n = 0;
    while (n < 32 && i + n < image.size() && !inHole(r, i + n)) ++n;
    const uint32_t address = 0x08010000u + static_cast<uint32_t>(i);
    std::vector<uint8_t> bytes{static_cast<uint8_t>(n + 5), static_cast<uint8_t>(address >> 24),
                               static_cast<uint8_t>(address >> 16),
                               static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    bytes.insert(bytes.end(), image.begin() + static_cast<long>(i),
                 image.begin() + static_cast<long>(i + n));
    uint8_t sum = 0;
    for (const uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
    bytes.push_back(static_cast<uint8_t>(~sum));
    text += "S3";
    for (const uint8_t b : bytes) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", b);
      text += hex;
    }
    text += "\n";
    i += n;
  }
  return text + "S70508010000F1\n";
}

std::string outcomeLine(JobOutcome outcome, uint8_t target) {
  switch (outcome) {
    case JobOutcome::Succeeded: return "\nPrograming succesfully finished\n\n";
    case JobOutcome::TimedOut: return "\nPrograming failed: Communication timeout\n\n";
    case JobOutcome::NotDetected:
      return "\nPrograming failed: Unit with address " + std::to_string(target) +
             " not detected\n\n";
    case JobOutcome::Interrupted: return "\nPrograming failed: Interrupted\n\n";
    case JobOutcome::Failed: return "\nPrograming failed: Invalid response received\n\n";
    default: return "?";
  }
}

bool isDm14(const CanFrame& f) { return identifierPduFormat(f.id) == kPfMemoryAccessRequest; }
bool isDm15(const CanFrame& f) { return identifierPduFormat(f.id) == kPfMemoryAccessResponse; }
bool isDm16(const CanFrame& f) { return identifierPduFormat(f.id) == kPfBinaryDataTransfer; }
bool isTpCm(const CanFrame& f) { return identifierPduFormat(f.id) == kPfTransportControl; }
bool isTpDt(const CanFrame& f) { return identifierPduFormat(f.id) == kPfTransportData; }

// What the tool's latest Write may carry: the length it asked, and what the device's Proceed
// allowed (none yet: kNoAllowance).
struct DataDue {
  static constexpr uint32_t kNoAllowance = 0xFFFFFFFF;
  uint32_t writeAsked = 0;  // 0: the latest request was no Write
  uint32_t allowed = kNoAllowance;
};

// A Write's data against what it may carry: over the transport the count byte and at most
// the bytes due in whole packets, 9 bytes or more; under 8 bytes in one DM16 frame, its count
// byte the bytes it carries, 0xFF behind them, and no transfer open.
void checkWriteData(DataDue& due, const CanFrame& f, bool transferOpen,
                    std::vector<std::string>& broken) {
  if (isDm14(f)) {
    const bool write = ((f.data[1] >> 1) & 7) == 2;
    due.writeAsked = write ? static_cast<uint32_t>(f.data[0] | ((f.data[1] >> 5) & 7) << 8) : 0;
    due.allowed = DataDue::kNoAllowance;
    return;
  }
  const uint32_t bytesDue = std::min(due.writeAsked, due.allowed);
  if (isTpCm(f) && f.data[0] == kTpCmRequestToSend) {
    const uint32_t size = uint32_t{f.data[1]} | uint32_t{f.data[2]} << 8;
    if (size < kTpMinMessageSize) broken.push_back("a message under 9 bytes over the transport");
    if (due.writeAsked > 0 && due.allowed != DataDue::kNoAllowance &&
        size > kTpBytesPerPacket * ((bytesDue + kTpBytesPerPacket) / kTpBytesPerPacket)) {
      broken.push_back("a request to send for " + std::to_string(size) +
                       " bytes after a Write of " + std::to_string(due.writeAsked) + " allowed " +
                       std::to_string(due.allowed));
    }
  } else if (isDm16(f)) {
    const uint32_t count = f.data[0];
    bool filled = true;
    for (uint32_t i = count + 1; i < 8; ++i) filled = filled && f.data[i] == 0xFF;
    if (transferOpen) broken.push_back("a DM16 in one frame while a transfer was open");
    if (count == 0 || count > 7 || !filled || f.len != 8) {
      broken.push_back("a DM16 frame not of the one-frame form");
    }
    if (due.writeAsked == 0 || due.allowed == DataDue::kNoAllowance || count > bytesDue) {
      broken.push_back("a DM16 of " + std::to_string(count) + " bytes not due");
    }
  }
}

// The tool's frames against the transport's rules, each judged by what the tool had read
// when it wrote it (the bus numbers the tool's reads and writes in one order): a packet
// only inside a window a clear to send granted, in sequence or from where a clear to send
// restarted it, one transfer at a time, and every frame to the target or to everyone.
void checkToolFrames(const RunPlan& r, const std::vector<BusTraceEntry>& trace,
                     std::vector<std::string>& broken, bool& transferOpenAtEnd) {
  std::vector<const BusTraceEntry*> acts;
  for (const BusTraceEntry& e : trace) {
    if (e.toolOrder != 0) acts.push_back(&e);
  }
  std::sort(acts.begin(), acts.end(), [](const BusTraceEntry* a, const BusTraceEntry* b) {
    return a->toolOrder < b->toolOrder;
  });
  bool open = false;
  bool offered = false;    // the device sent a request to send for a Read's data
  bool receiving = false;  // and the tool took it up with a clear to send
  int32_t announced = 0;   // the packets it announced
  int32_t grantedEnd = 0;
  int32_t lastSequence = 0;
  std::vector<int32_t> restarts;  // where clears to send not yet followed asked to go on
  DataDue due;
  for (const BusTraceEntry* e : acts) {
    const CanFrame& f = e->frame;
    if (e->fromTool) {
      checkWriteData(due, f, open, broken);
      const uint8_t to = identifierDestination(f.id);
      const uint8_t format = identifierPduFormat(f.id);
      if (identifierSource(f.id) != r.tool) broken.push_back("a frame from another source");
      const bool global = format == kPfAddressClaimed || format == kPfRequest;
      if (to != (global ? kGlobalAddress : r.target)) {
        broken.push_back("a frame to another address");
      }
      if (isTpCm(f) && f.data[0] == kTpCmClearToSend) {
        // The tool as a receiver: a window inside the message the device announced.
        if (!offered && !receiving) {
          broken.push_back("a clear to send with no Read's data on its way");
        }
        receiving = true;
        if (f.data[1] == 0 || f.data[2] == 0 || f.data[2] + f.data[1] - 1 > announced) {
          broken.push_back("a clear to send outside the announced message");
        }
      } else if (isTpCm(f) && f.data[0] == kTpCmEndOfMessageAck) {
        if (!receiving) broken.push_back("an acknowledgement with no Read's data on its way");
        receiving = offered = false;
      } else if (isTpCm(f) && f.data[0] == kTpCmRequestToSend) {
        if (open) broken.push_back("a second transfer while one was open");
        open = true;
        grantedEnd = 0;
        lastSequence = 0;
        restarts.clear();
      } else if (isTpCm(f) && f.data[0] == kTpCmAbort) {
        // An abort names its session's group: one for another group refuses that group's
        // request to send and leaves the DM16 transfers as they were.
        if (readPgn(f.data + kTpCmPgnOffset) == kPgnDm16) {
          open = false;
          receiving = offered = false;
        }
      } else if (isTpDt(f)) {
        const int32_t sequence = f.data[0];
        const auto restart = std::find(restarts.begin(), restarts.end(), sequence);
        if (!open) {
          broken.push_back("a packet with no transfer open");
        } else if (sequence > grantedEnd) {
          broken.push_back("packet " + std::to_string(sequence) + " outside the granted window");
        } else if (sequence != lastSequence + 1 && restart == restarts.end()) {
          broken.push_back("packet " + std::to_string(sequence) + " out of sequence after " +
                           std::to_string(lastSequence));
        }
        if (restart != restarts.end() && sequence != lastSequence + 1) restarts.erase(restart);
        lastSequence = sequence;
      }
    } else if (identifierSource(f.id) == r.target && identifierDestination(f.id) == r.tool &&
               isDm15(f) && ((f.data[1] >> 1) & 7) == 0 && due.writeAsked > 0) {
      due.allowed = static_cast<uint32_t>(f.data[0] | ((f.data[1] >> 5) & 7) << 8);
    } else if (identifierSource(f.id) == r.target && identifierDestination(f.id) == r.tool &&
               isTpCm(f)) {
      if (f.data[0] == kTpCmRequestToSend && !open &&
          readPgn(f.data + kTpCmPgnOffset) == kPgnDm16) {
        offered = true;
        announced = f.data[3];
      } else if (f.data[0] == kTpCmAbort) {
        receiving = offered = false;
      }
      if (f.data[0] == kTpCmClearToSend && f.data[1] > 0 && open) {
        grantedEnd = std::max<int32_t>(grantedEnd, f.data[2] + f.data[1] - 1);
        restarts.push_back(f.data[2]);
      } else if (f.data[0] == kTpCmEndOfMessageAck || f.data[0] == kTpCmAbort) {
        open = false;
      }
    }
  }
  transferOpenAtEnd = open || receiving;
}

RunResult execute(const RunPlan& r, bool keepLog) {
  RunResult result;
  JobRig rig;
  VirtualBus& bus = rig.bus;
  VirtualPlatform& vp = rig.vp;
  bus.tracing = true;
  bus.wireTime = r.wireTime;
  bus.toolTransmitCapacity = r.transmitCapacity;
  bus.failWriteNumber = r.failWriteNumber;
  SimDevice* device = simDeviceAttach(bus, r.device);
  std::unique_ptr<FlashJob>& job = rig.job;

  const std::vector<uint8_t> image = imageFor(r);
  if (r.held != RunPlan::Held::Old) {
    std::vector<uint8_t> held = image;
    held.resize((image.size() + 3) & ~size_t{3}, 0xFF);
    if (r.held == RunPlan::Held::Changed) held[r.heldChange] ^= 0x01;
    simDeviceLoadFlash(*device, held.data(), held.size());
  }
  {
    // Either way named image.bin: a sparse one is known by its content.
    std::FILE* f = std::fopen("image.bin", "wb");
    if (r.holes.empty()) {
      std::fwrite(image.data(), 1, image.size(), f);
    } else {
      const std::string text = sRecordsFor(r, image);
      std::fwrite(text.data(), 1, text.size(), f);
    }
    std::fclose(f);
  }
  LaunchOptions launch{};
  launch.targetAddress = r.target;
  launch.toolAddress = r.tool;
  std::snprintf(launch.imagePath, sizeof launch.imagePath, "image.bin");
  launch.bitRateCode = r.bitRateCode;
  launch.logToFile = r.log;
  launch.settings = r.settings;

  const uint64_t start = bus.nowMicros;
  if (r.stopAfterMicros != 0) vp.stopAtMicros = start + r.stopAfterMicros;
  auto broken = [&result](const std::string& what) { result.broken.push_back(what); };
  if (!openJob(*job, launch)) {
    broken("the set-up failed");
    simDeviceDestroy(device);
    return result;
  }
  const uint64_t runLimit = runLimitMicros(r);
  while (job->outcome == JobOutcome::Running && bus.nowMicros - start < runLimit) {
    runLoopIteration(job->node);
    // Told to wait without end, the tool waits for a stalled device as long as anyone
    // lets it; the operator here gives up after two minutes of silence and stops it.
    if (r.settings.waitLimitSeconds == 0 && job->clocks.programmingStartMicros != 0 &&
        vp.stopAtMicros == kNeverMicros &&
        bus.nowMicros - job->clocks.lastHeardMicros > kOperatorPatienceMicros) {
      vp.stopAtMicros = bus.nowMicros;
    }
  }
  const uint64_t endedAt = bus.nowMicros;
  finishJobs(job->node);
  // Left unread: a frame that was there when the tool last emptied its queue. (One that
  // came after the last drain, while the tool wrote its last frames, is no backlog.)
  size_t unread = 0;
  if (bus.toolQueueTrace.size() == bus.toolQueue.size()) {
    for (const size_t index : bus.toolQueueTrace) {
      unread += bus.trace[index].micros < bus.lastEmptyReadMicros ? 1u : 0u;
    }
  } else {
    unread = bus.toolQueue.size();
  }
  busFlushTool(bus);  // the tool's last frames go out

  result.outcome = job->outcome;
  result.console = vp.console;
  result.errors = vp.errors;

  // It ends, with one outcome and that outcome's text, in the time its timers allow.
  if (job->outcome == JobOutcome::Running) broken("the run did not end");
  uint64_t lastHeard = start;
  for (const BusTraceEntry& e : bus.trace) {
    if (!e.fromTool && identifierSource(e.frame.id) == r.target &&
        identifierDestination(e.frame.id) == r.tool &&
        (identifierPduFormat(e.frame.id) == kPfMemoryAccessResponse || isTpCm(e.frame) ||
         isTpDt(e.frame) || identifierPduFormat(e.frame.id) == kPfBinaryDataTransfer)) {
      lastHeard = std::max(lastHeard, std::min(e.micros, endedAt));
    }
  }
  const uint64_t limit =
      std::max<uint64_t>(kResponseTimeoutSeconds * kMicros,
                         r.settings.waitLimitSeconds == 0 ? kOperatorPatienceMicros
                                                          : r.settings.waitLimitSeconds * kMicros);
  if (endedAt - lastHeard > limit + 1100000) {  // the claim phase and one iteration aside
    broken("the run waited " + std::to_string((endedAt - lastHeard) / 1000) +
           " ms after the device's last frame");
  }
  const std::string outcome = outcomeLine(job->outcome, r.target);
  size_t lines = 0;
  for (size_t at = vp.console.find("\nPrograming "); at != std::string::npos;
       at = vp.console.find("\nPrograming ", at + 1)) {
    ++lines;
  }
  const bool interrupted = job->outcome == JobOutcome::Interrupted;
  const std::string tail = outcome + (interrupted ? "" : "Press any key to continue . . .\n");
  if (lines != 1 || vp.console.size() < tail.size() ||
      vp.console.compare(vp.console.size() - tail.size(), tail.size(), tail) != 0) {
    broken("the console does not end in the one outcome message");
  }
  if (vp.console.rfind("CAN adapter successfully initialized.\n", 0) != 0) {
    broken("the console does not start with the adapter's line");
  }
  const std::string account = afterMemoryMap(vp.errors);
  if (account == vp.errors) {
    broken("no memory map on standard error: " + vp.errors);
  }
  const bool verifiedAfterWrite =
      job->outcome == JobOutcome::Succeeded && r.settings.verify == VerifyMode::AfterWrite;
  if (std::count(account.begin(), account.end(), '\n') != (verifiedAfterWrite ? 2 : 1)) {
    broken("not the account's lines on standard error after the memory map: " + vp.errors);
  }
  if (vp.pauses != (interrupted ? 0u : 1u)) broken("the key-press pause");

  // What the device holds.
  const size_t padded = (image.size() + 3) & ~size_t{3};
  const uint8_t* flash = simDeviceFlash(*device);
  const uint8_t* written = simDeviceWrittenMap(*device);
  size_t wrong = 0;
  // A verified success means the device's flash equals the image. Where the device changed a
  // byte itself (its bit-error fault), only a run that failed may leave it so.
  const size_t changed =
      r.device.readChangeAddress != 0 ? r.device.readChangeAddress - kSimFlashBase : kSimFlashSize;
  for (size_t i = 0; i < kSimFlashSize; ++i) {
    const uint8_t expected = i < image.size() && !inHole(r, i) ? image[i] : 0xFF;
    const bool ownChange = i == changed && flash[i] == (expected ^ 0x5A);
    const bool held = r.held == RunPlan::Held::Changed && i == r.heldChange;
    // --verify-only compares the image's own data: what the device holds beside it is its own.
    const bool compared =
        r.settings.verify != VerifyMode::Only || (i < image.size() && !inHole(r, i));
    if (job->outcome == JobOutcome::Succeeded
            ? flash[i] != expected && compared
            : written[i] != 0 && flash[i] != expected && !ownChange && !held) {
      ++wrong;
    }
  }
  if (wrong != 0) broken(std::to_string(wrong) + " flash bytes that are not the image's");
  if (job->outcome == JobOutcome::Succeeded && r.settings.verify != VerifyMode::None &&
      (!job->readBack.verified || account.rfind("Verified: ") == std::string::npos)) {
    broken("a success with --verify that was not verified");
  }
  if (job->outcome == JobOutcome::Succeeded) {
    // A device told to fall silent may do so on the tool's very last request, which then
    // never starts it: nothing the tool could have heard.
    if (!simDeviceStarted(*device) && r.device.silentAfter.event == SimEvent::None) {
      broken("a success with the application not started");
    }
    for (size_t i = 0; i < padded && r.settings.verify != VerifyMode::Only; ++i) {
      // A sparse image ending in a hole has no padding after it.
      const bool data = r.holes.empty() || (i < image.size() && !inHole(r, i));
      if (written[i] == 0 && data) {
        broken("a success with byte " + std::to_string(i) + " never written");
        break;
      }
    }
    if (!r.deviceMisbehaves && !simDeviceViolations(*device).empty()) {
      broken("a success with a departure the device saw: " + simDeviceViolations(*device).front());
    }
  }
  // Only the ranges that hold data are written: inside a hole, no Write asks for a byte
  // beyond the padding of the ranges beside it. (A device that allowed more than asked may
  // take the bytes that fill a last packet; those are marked apart.)
  for (const auto& [at, length] : r.holes) {
    for (size_t i = at + 8; i + 8 < at + length; ++i) {
      if (written[i] == 1) {
        broken("byte " + std::to_string(i) + " in a hole of the image was written");
        break;
      }
    }
  }

  // The tool's frames, and how it closed.
  bool transferOpen = false;
  checkToolFrames(r, bus.trace, result.broken, transferOpen);
  std::vector<CanFrame> requests;
  for (const BusTraceEntry& e : bus.trace) {
    if (e.fromTool && isDm14(e.frame)) requests.push_back(e.frame);
  }
  // The closing request at pointer 0; a --verify-only whose read-back failed wrote nothing and
  // leaves the device as it found it, the final Boot Load's closing last (unless the device
  // failed even that, closed at pointer 0 in turn).
  static constexpr uint8_t kClosing[8] = {0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};
  static constexpr uint8_t kStartClosed[8] = {0x00, 0x09, 0x00, 0x00, 0x01, 0x08, 0xFF, 0xFF};
  const bool leftAsFound = job->readBack.leftAsFound;
  if (leftAsFound && r.settings.verify != VerifyMode::Only) {
    broken("a --verify run that went on to start the device after its read-back failed");
  }
  auto closes = [leftAsFound](const CanFrame& f) {
    return std::memcmp(f.data, kClosing, 8) == 0 ||
           (leftAsFound && std::memcmp(f.data, kStartClosed, 8) == 0);
  };
  bool closed = !requests.empty() && closes(requests.back());
  // A broken adapter that refused the closing request, the tool's last write: the tool did
  // close, and logged it, but that frame can never reach the bus.
  if (!closed && !bus.refusedWrites.empty()) {
    const auto& [number, frame] = bus.refusedWrites.back();
    closed = number == bus.writes && isDm14(frame) && closes(frame);
  }
  switch (job->outcome) {
    case JobOutcome::Failed:
      if (!closed) broken("a failure without the closing request last");
      if (transferOpen) broken("a failure that left its transfer open");
      break;
    case JobOutcome::TimedOut:
      if (transferOpen) broken("a timeout that left its transfer open");
      break;
    case JobOutcome::Interrupted:
      if (job->account.end.request.command != RequestRecord::kNoRequest && !closed) {
        broken("a stop without the closing request last");
      }
      if (transferOpen) broken("a stop that left its transfer open");
      break;
    default: break;
  }

  // Nothing left over.
  if (unread != 0) broken(std::to_string(unread) + " frames unread at the end");
  if (job->node.logs.frameLog != nullptr) broken("the log file left open");

  if (keepLog) {
    char line[kLogLineMax];
    for (const BusTraceEntry& e : bus.trace) {
      result.frameLog.append(line, formatLogLine(e.frame, e.micros, line, sizeof line));
    }
  }
  simDeviceDestroy(device);
  return result;
}

uint64_t runSeed(uint64_t seed, uint64_t index) {
  // splitmix64: each run gets a seed of its own that replays it alone.
  uint64_t z = seed + 0x9E3779B97F4A7C15ULL * (index + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

bool parseNumber(const char* text, uint64_t* value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0') return false;
  *value = parsed;
  return true;
}

int usage() {
  std::fprintf(stderr,
               "Whole runs in virtual time against simulated devices with random faults, each held "
               "to the same invariants.\n");
  std::fprintf(stderr,
               "usage: tavrin_soak [--runs N] [--seed S] [--max-size BYTES] "
               "[--only-outcome Succeeded|Failed|TimedOut|NotDetected|Interrupted] "
               "[--replay RUNSEED]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t runs = 1000;
  uint64_t seed =
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  uint64_t maxSize = kMaxImageSize;
  uint64_t replay = 0;
  bool replaying = false;
  std::string onlyOutcome;
  // Options come in pairs: the name, then its value.
  for (int i = 1; i < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      usage();
      return 0;
    }
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (value == nullptr) return usage();
    if (arg == "--runs" && parseNumber(value, &runs)) {
    } else if (arg == "--seed" && parseNumber(value, &seed)) {
    } else if (arg == "--max-size" && parseNumber(value, &maxSize) && maxSize >= kMinImageSize &&
               maxSize <= kMaxImageSize) {
    } else if (arg == "--replay" && parseNumber(value, &replay)) {
      replaying = true;
    } else if (arg == "--only-outcome") {
      onlyOutcome = value;
    } else {
      return usage();
    }
  }

  // The runs write their image and log in a directory of their own.
  const std::filesystem::path previous = std::filesystem::current_path();
  char pattern[] = "/tmp/tavrin-soak-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 3;
  std::filesystem::current_path(pattern);

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int status = 0;
  if (replaying) {
    const RunPlan r = plan(replay, maxSize);
    const RunResult result = execute(r, true);
    std::printf("run seed 0x%016" PRIX64
                ": %zu bytes, target %u, tool %u, %s%s, wait limit %u s; "
                "device: %s\n",
                replay, r.imageSize, r.target, r.tool, r.settings.fast ? "fast" : "normal",
                r.wireTime ? " on a wire-time bus" : "", r.settings.waitLimitSeconds,
                r.faults.empty() ? "no faults" : r.faults.c_str());
    std::fputs(result.frameLog.c_str(), stdout);
    std::fputs(result.console.c_str(), stdout);
    std::fputs(result.errors.c_str(), stdout);
    std::printf("outcome %s\n", jobOutcomeName(result.outcome));
    for (const std::string& b : result.broken) std::printf("broken: %s\n", b.c_str());
    status = result.broken.empty() ? 0 : 1;
  } else {
    std::printf("seed %" PRIu64 "\n", seed);
    uint64_t violations = 0;
    uint64_t outcomes[5] = {};
    for (uint64_t i = 0; i < runs; ++i) {
      const uint64_t s = runSeed(seed, i);
      const RunPlan r = plan(s, maxSize);
      // Every 16th run twice: the same seed must give the same frames.
      const bool twice = i % 16 == 0;
      const auto began = std::chrono::steady_clock::now();
      RunResult result = execute(r, twice);
      const double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      if (took > kSlowRunSeconds) {
        std::printf("run %" PRIu64 " seed 0x%016" PRIX64
                    " took %.1f s (%zu bytes, %s, device: %s)\n",
                    i, s, took, r.imageSize, r.settings.fast ? "fast" : "normal", r.faults.c_str());
      }
      if (twice) {
        const RunResult again = execute(r, true);
        if (again.frameLog != result.frameLog || again.console != result.console) {
          result.broken.push_back("the same seed gave another frame log");
        }
      }
      switch (result.outcome) {
        case JobOutcome::Succeeded: ++outcomes[0]; break;
        case JobOutcome::Failed: ++outcomes[1]; break;
        case JobOutcome::TimedOut: ++outcomes[2]; break;
        case JobOutcome::NotDetected: ++outcomes[3]; break;
        default: ++outcomes[4]; break;
      }
      const bool wanted = onlyOutcome.empty() || onlyOutcome == jobOutcomeName(result.outcome);
      if (!onlyOutcome.empty() && wanted) {
        std::printf("run %" PRIu64 " seed 0x%016" PRIX64 ": %s (%s)\n", i, s,
                    jobOutcomeName(result.outcome), r.faults.c_str());
      }
      if (!result.broken.empty()) {
        violations += result.broken.size();
        std::printf("run %" PRIu64 " seed 0x%016" PRIX64 " (%s, device: %s) broke:\n", i, s,
                    jobOutcomeName(result.outcome), r.faults.c_str());
        for (const std::string& b : result.broken) std::printf("  %s\n", b.c_str());
        std::printf("  replay: %s --replay 0x%016" PRIX64 " --max-size %" PRIu64 "\n", argv[0], s,
                    maxSize);
      }
    }
    std::printf("outcomes: %" PRIu64 " succeeded, %" PRIu64 " failed, %" PRIu64
                " timed out, %" PRIu64 " not detected, %" PRIu64 " interrupted\n",
                outcomes[0], outcomes[1], outcomes[2], outcomes[3], outcomes[4]);
    std::printf("%" PRIu64 " runs, %" PRIu64 " invariant violations\n", runs, violations);
    status = violations == 0 ? 0 : 1;
  }
  std::filesystem::current_path(previous);
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  return status;
}
