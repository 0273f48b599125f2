// libFuzzer target: one job in virtual time against an arbitrary sequence of frames from
// the bus. Each input record is one frame and the delay before it; once the script is done
// the clock jumps past every timer of the tool's, so a run ends in a few iterations.
//
// Checked besides what the sanitizers catch: the outcome is a defined code, a run that
// waits has a timer that ends it, every frame the tool sends is one of its kinds (a TP.CM
// is a request to send or an abort, or with --identify a clear to send or acknowledgement of
// an identification answer), asking the device which unit it is ends within 1.3 s, no packet
// reads outside the image buffer, and a run that another node's claim of the tool's address
// stopped sent the device no request.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "can/bit_rate.h"
#include "can/identification_codec.h"
#include "can/j1939.h"
#include "flash/run_job.h"
#include "fuzz_frames.h"
#include "sim/bus/virtual_bus.h"
#include "tests/support/job_rig.h"

namespace {

constexpr uint8_t kTarget = 0x20;
constexpr uint8_t kTool = 0x80;
// Once the script has said everything, only the tool's timers can still end the run: bus
// time jumps past the longest of them (the 10 s response timer; the silence limit is short
// here) instead of idling through it 5 ms at a time.
constexpr uint64_t kPastEveryTimerMicros = 10005000;
constexpr uint32_t kShortWaitLimitSeconds = 1;
constexpr int kIterationsAfterTheJump = 20;

struct ScriptNode {
  VirtualBus* bus;
  std::vector<FuzzRecord> records;
  size_t next = 0;
  uint64_t dueMicros = 0;
};

void scriptReceive(void*, const CanFrame&, uint64_t) {}

void scriptRun(void* context, uint64_t now) {
  auto& node = *static_cast<ScriptNode*>(context);
  while (node.next < node.records.size() && node.dueMicros <= now) {
    busTransmit(*node.bus, &node, node.records[node.next].frame);
    node.next += 1;
    if (node.next < node.records.size()) {
      node.dueMicros += node.records[node.next].delayMicros;
    }
  }
}

uint64_t scriptNextDue(void* context) {
  const auto& node = *static_cast<ScriptNode*>(context);
  return node.next < node.records.size() ? node.dueMicros : kNeverMicros;
}

bool isIdentificationGroup(uint32_t pgn) {
  return pgn == kPgnComponentIdentification || pgn == kPgnSoftwareIdentification ||
         pgn == kPgnEcuIdentification;
}

// A TP.CM the tool sends the target: its request to send, an abort, and for an identification
// answer the receiver's clear to send and acknowledgement.
bool isToolTransportControl(const CanFrame& f) {
  const uint32_t pgn = readPgn(f.data + kTpCmPgnOffset);
  switch (f.data[0]) {
    case kTpCmRequestToSend:
    case kTpCmAbort: return true;
    case kTpCmClearToSend: return isIdentificationGroup(pgn) && f.data[1] > 0;
    case kTpCmEndOfMessageAck: return isIdentificationGroup(pgn);
    default: return false;
  }
}

bool isToolFrame(const CanFrame& f) {
  if (f.msgType != kMsgTypeExtended || identifierSource(f.id) != kTool || (f.id >> 29) != 0) {
    return false;
  }
  const uint32_t priority = (f.id >> 26) & 7;
  const uint8_t format = identifierPduFormat(f.id);
  const uint8_t destination = identifierDestination(f.id);
  switch (format) {
    case kPfAddressClaimed: return priority == 6 && destination == kGlobalAddress && f.len == 8;
    // For Address Claimed, to everyone; for an identification group, to the target.
    case kPfRequest:
      return priority == 6 && f.len == 3 &&
             (destination == kGlobalAddress ||
              (destination == kTarget && isIdentificationGroup(readPgn(f.data))));
    case kPfMemoryAccessRequest: return priority == 6 && destination == kTarget && f.len == 8;
    case kPfTransportControl:
      return priority == 7 && destination == kTarget && f.len == 8 && isToolTransportControl(f);
    case kPfTransportData: return priority == 7 && destination == kTarget && f.len == 8;
    // A block of fewer than 8 bytes: one DM16 frame, its count byte first.
    case kPfBinaryDataTransfer:
      return priority == 7 && destination == kTarget && f.len == 8 && f.data[0] >= 1 &&
             f.data[0] <= 7;
    default: return false;
  }
}

void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

const char* imagePath() {
  static char path[64] = {};
  if (path[0] == '\0') {
    std::snprintf(path, sizeof path, "/tmp/tavrin-fuzz-image-%d.bin", static_cast<int>(getpid()));
    std::FILE* f = std::fopen(path, "wb");
    for (int i = 0; i < 2100; ++i) std::fputc((i * 31 + 7) & 0xFF, f);
    std::fclose(f);
  }
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  JobRig rig;
  VirtualBus& bus = rig.bus;
  bus.tracing = true;
  std::unique_ptr<FlashJob>& job = rig.job;

  ScriptNode node;
  node.bus = &bus;
  node.records = decodeFuzzRecords(data, size);
  if (!node.records.empty()) {
    node.dueMicros = bus.nowMicros + node.records[0].delayMicros;
  }
  busAttach(bus, BusNode{&node, scriptReceive, scriptRun, scriptNextDue});

  LaunchOptions options{};
  options.targetAddress = kTarget;
  options.toolAddress = kTool;
  options.bitRateCode = kBitRate250k;
  options.settings.waitLimitSeconds = kShortWaitLimitSeconds;
  options.settings.identify = fuzzIdentifies(data, size);
  std::snprintf(options.imagePath, sizeof options.imagePath, "%s", imagePath());
  if (!openJob(*job, options)) fail("set-up failed");

  size_t seen = 0;
  bool jumped = false;
  int afterJump = 0;
  while (job->outcome == JobOutcome::Running && afterJump < kIterationsAfterTheJump) {
    if (job->state == ProgState::SendingPackets) {
      const int64_t from = int64_t{job->imageOffset} + job->transfer.bytesPacketised;
      if (from < 0 || from + 7 > static_cast<int64_t>(kImageBufferSize))
        fail("packet outside image");
    }
    runLoopIteration(job->node);
    const JobIdentification& id = job->identification;
    if (id.stage == IdentStage::Before && bus.nowMicros > id.exchange.endMicros + 50000) {
      fail("asking which unit the device is went on past T3");
    }
    // The claims, the detection and the identification come first; a block's packets are the
    // tool's own doing.
    const bool scriptDone = node.next >= node.records.size();
    const bool idle = !rig.node.claimRequestPending && id.stage != IdentStage::Before &&
                      job->state != ProgState::SendingPackets;
    if (scriptDone && idle && !jumped) {
      busAdvanceTo(bus, bus.nowMicros + kPastEveryTimerMicros);
      jumped = true;
    } else if (jumped) {
      ++afterJump;
    }
  }
  bool requested = false;
  for (; seen < bus.trace.size(); ++seen) {
    const BusTraceEntry& entry = bus.trace[seen];
    if (entry.fromTool && !isToolFrame(entry.frame)) fail("unknown frame kind");
    requested = requested ||
                (entry.fromTool && identifierPduFormat(entry.frame.id) == kPfMemoryAccessRequest);
  }
  switch (job->outcome) {
    case JobOutcome::Running:
    case JobOutcome::Succeeded:
    case JobOutcome::TimedOut:
    case JobOutcome::NotDetected:
    case JobOutcome::Failed: break;
    case JobOutcome::AddressTaken:
      if (requested) fail("a run stopped for its taken address after a request");
      break;
    default: fail("undefined outcome");
  }
  // With every timer past, a run still going is one that waits without end.
  if (job->outcome == JobOutcome::Running && jumped) {
    switch (job->state) {
      case ProgState::SendingPackets:
      case ProgState::WriteDue: break;
      default: fail("a run still waiting after every timer ran out");
    }
  }
  finishJobs(job->node);  // with --identify after a success: the software asked for again
  for (; seen < bus.trace.size(); ++seen) {
    if (bus.trace[seen].fromTool && !isToolFrame(bus.trace[seen].frame)) fail("unknown frame kind");
  }
  return 0;
}
