// Address claim and detection: the claim line, the tool's NAME on the bus, and whole runs
// in virtual time against scripted peers (nobody claims, the target claims in time or too
// late, claims from others, the one-second limit of the collection).
#include "flash/address_claim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "build_config.h"
#include "can/j1939.h"
#include "flash/memory_access.h"
#include "flash/programming.h"
#include "report/claim_line.h"
#include "report/frame_log.h"
#include "tests/support/expected_text.h"
#include "tests/support/frames.h"
#include "tests/support/test_rig.h"

namespace {

// Virtual time of the phases: the bus starts at 1 s, each iteration begins with 5 ms of
// sleep, the Request goes out in iteration 11 and the collection follows 100 ms later.
constexpr uint64_t kStart = 1000000;
constexpr uint64_t kFirstClaimAt = kStart + 5000;
constexpr uint64_t kRequestAt = kStart + 11 * 5000;
constexpr uint64_t kCollectAt = kRequestAt + 100000;

// The claim of the example: source 0x20, function 128, function instance 2, identity
// 0x0ABCDE, manufacturer 100, ECU instance 1.
const std::vector<uint8_t> kExampleName = {0xDE, 0xBC, 0x8A, 0x0C, 0x11, 0x80, 0x00, 0x00};
const std::string kExampleClaimLine =
    "Claim from address 0x20: function = 128, function_instance = 02, idenity = 0x0ABCDE, "
    "manufacturer = 100\n";

std::vector<uint8_t> toolNameBytes() {
  return {0x78,
          0x56,
          static_cast<uint8_t>(0x14 | ((kBuildManufacturerCode & 0x7) << 5)),
          static_cast<uint8_t>(kBuildManufacturerCode >> 3),
          0x00,
          0x91,
          0x00,
          0x00};
}

std::string logLine(uint64_t micros, const CanFrame& frame) {
  char line[kLogLineMax];
  return std::string(line, formatLogLine(frame, micros, line, sizeof line));
}

// The ten claims and the Request as they appear in the frame log of tool `tool`.
std::string claimPhaseLog(uint8_t tool) {
  std::string text;
  for (uint64_t i = 0; i < 10; ++i) {
    text += logLine(kFirstClaimAt + i * 5000, extendedFrame(0x18EEFF00u | tool, toolNameBytes()));
  }
  return text + logLine(kRequestAt, extendedFrame(0x18EAFF00u | tool, {0xFF, 0xEE, 0x00}, 3));
}

// A peer that answers the tool's Request with scripted frames after scripted delays, and
// sends other frames at fixed times.
struct ScriptedPeer {
  struct Timed {
    uint64_t micros;
    CanFrame frame;
  };
  VirtualBus* bus = nullptr;
  std::vector<Timed> answers;  // delay after the Request
  std::vector<Timed> pending;  // absolute bus time
  uint32_t requestsSeen = 0;

  void answerRequestAfter(uint64_t delay, const CanFrame& frame) {
    answers.push_back({delay, frame});
  }
  void sendAt(uint64_t micros, const CanFrame& frame) { pending.push_back({micros, frame}); }

  static void receive(void* context, const CanFrame& frame, uint64_t now) {
    auto& peer = *static_cast<ScriptedPeer*>(context);
    if (identifierPduFormat(frame.id) == kPfRequest) {
      peer.requestsSeen += 1;
      for (const Timed& a : peer.answers) {
        peer.pending.push_back({now + a.micros, a.frame});
      }
    }
  }
  static void run(void* context, uint64_t now) {
    auto& peer = *static_cast<ScriptedPeer*>(context);
    std::stable_sort(peer.pending.begin(), peer.pending.end(),
                     [](const Timed& a, const Timed& b) { return a.micros < b.micros; });
    while (!peer.pending.empty() && peer.pending.front().micros <= now) {
      const CanFrame frame = peer.pending.front().frame;
      peer.pending.erase(peer.pending.begin());
      busTransmit(*peer.bus, &peer, frame);
    }
  }
  static uint64_t nextDue(void* context) {
    const auto& peer = *static_cast<ScriptedPeer*>(context);
    uint64_t next = kNeverMicros;
    for (const Timed& t : peer.pending) {
      next = std::min(next, t.micros);
    }
    return next;
  }
};

// A whole run of a job whose target is 0x20 and tool 0x80 (unless told otherwise), with
// one scripted peer on the bus.
struct ClaimRun {
  TestRig rig;
  ScriptedPeer peer;

  ClaimRun() {
    peer.bus = &rig.bus;
    busAttach(rig.bus,
              BusNode{&peer, ScriptedPeer::receive, ScriptedPeer::run, ScriptedPeer::nextDue});
    rig.bus.tracing = true;
    rig.writeFile("image.bin", TestRig::makeImage(4096));
  }
  void run(uint8_t target = 0x20, uint8_t tool = 0x80, bool logToFile = false) {
    rig.run(TestRig::options("image.bin", target, tool, logToFile));
  }
  // A finished run leaves no unread frame and no open file behind.
  void expectNothingLeft() const {
    EXPECT_TRUE(rig.bus.toolQueue.empty());
    EXPECT_EQ(rig.node.logs.frameLog, nullptr);
    EXPECT_EQ(rig.vp.pauses, 1u);
  }
  std::vector<BusTraceEntry> toolTrace() const {
    std::vector<BusTraceEntry> entries;
    for (const BusTraceEntry& e : rig.bus.trace) {
      if (e.fromTool) {
        entries.push_back(e);
      }
    }
    return entries;
  }
};

std::string claimLine(const CanFrame& frame) {
  char line[kClaimLineMax];
  return std::string(line, formatClaimLine(frame, line, sizeof line));
}

TEST(AddressClaim, ClaimLineShowsTheNameFields) {
  EXPECT_EQ(claimLine(extendedFrame(0x18EEFF20, kExampleName)), kExampleClaimLine);
  EXPECT_EQ(claimLine(extendedFrame(0x18EE8005, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})),
            "Claim from address 0x05: function = 255, function_instance = 31, idenity = "
            "0x1FFFFF, manufacturer = 2047\n");
  // The length byte is not consulted: all eight bytes of the record are decoded.
  EXPECT_EQ(claimLine(extendedFrame(0x18EEFFAB, kExampleName, 2)),
            "Claim from address 0xAB: function = 128, function_instance = 02, idenity = "
            "0x0ABCDE, manufacturer = 100\n");
}

TEST(AddressClaim, OnlyAddressClaimedFramesAreClaimsAndOnlyTheTargetsDetects) {
  TestRig rig;
  rig.openJobOnTheBus();
  EXPECT_FALSE(onAddressClaim(rig.node, extendedFrame(0x18EAFF20, {0x00, 0xEE, 0x00}, 3)));
  EXPECT_FALSE(onAddressClaim(rig.node, extendedFrame(0x18D88020, kExampleName)));
  EXPECT_EQ(rig.vp.console, "");
  EXPECT_FALSE(rig.job->targetDetected);
  EXPECT_TRUE(onAddressClaim(rig.node, extendedFrame(0x18EEFF21, kExampleName)));
  EXPECT_FALSE(rig.job->targetDetected);
  EXPECT_TRUE(onAddressClaim(rig.node, extendedFrame(0x18EE3320, kExampleName)));  // to anyone
  EXPECT_TRUE(rig.job->targetDetected);
}

// The collection reads until the queue is empty (false) and logs nothing it reads.
TEST(AddressClaim, CollectionReadsUntilTheQueueIsEmpty) {
  TestRig rig;
  rig.openJobOnTheBus();
  EXPECT_FALSE(collectClaims(rig.node));
  EXPECT_EQ(rig.bus.reads, 1u);

  rig.bus.toolQueue.push_back(extendedFrame(0x18EEFF21, kExampleName));
  rig.bus.toolQueue.push_back(extendedFrame(0x18EAFF21, {0x00, 0xEE, 0x00}, 3));
  rig.bus.toolQueue.push_back(extendedFrame(0x18EEFF20, kExampleName));
  EXPECT_FALSE(collectClaims(rig.node));
  EXPECT_EQ(rig.bus.reads, 5u);
  EXPECT_TRUE(rig.job->targetDetected);
  std::string claim21 = kExampleClaimLine;
  claim21.replace(claim21.find("0x20"), 4, "0x21");
  EXPECT_EQ(rig.vp.console, claim21 + kExampleClaimLine);
}

// Ten claims from the first iteration on, the Request one iteration after the tenth, one
// read per empty drain plus the collection's one, then the not-detected message.
TEST(AddressClaim, NobodyClaimsMeansTenClaimsOneRequestAndNotDetected) {
  ClaimRun r;
  r.run();
  r.expectNothingLeft();
  EXPECT_EQ(r.rig.job->outcome, JobOutcome::NotDetected);
  EXPECT_EQ(r.rig.vp.console, kInitialized + claimPhaseLog(0x80) +
                                  "\nPrograming failed: Unit with address 32 not detected\n\n" +
                                  kPause);
  const std::vector<BusTraceEntry> sent = r.toolTrace();
  ASSERT_EQ(sent.size(), 11u);
  for (size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].micros, kFirstClaimAt + i * 5000);
    EXPECT_EQ(sent[i].frame.id, 0x18EEFF80u);
    EXPECT_EQ(sent[i].frame.len, 8);
    EXPECT_EQ(std::vector<uint8_t>(sent[i].frame.data, sent[i].frame.data + 8), toolNameBytes());
  }
  EXPECT_EQ(sent[10].micros, kRequestAt);
  EXPECT_EQ(sent[10].frame.id, 0x18EAFF80u);
  EXPECT_EQ(sent[10].frame.len, 3);
  EXPECT_EQ(sent[10].frame.data[0], 0xFF);
  EXPECT_EQ(sent[10].frame.data[1], 0xEE);
  EXPECT_EQ(sent[10].frame.data[2], 0x00);
  EXPECT_EQ(r.peer.requestsSeen, 1u);
  EXPECT_EQ(r.rig.bus.reads, 12u);
  EXPECT_EQ(r.rig.bus.nowMicros, kCollectAt);
  EXPECT_EQ(r.rig.vp.pauses, 1u);
}

TEST(AddressClaim, NotDetectedMessageShowsTheTargetInDecimal) {
  ClaimRun r;
  r.run(200, 0x01);
  r.expectNothingLeft();
  EXPECT_EQ(r.rig.vp.console, kInitialized + claimPhaseLog(0x01) +
                                  "\nPrograming failed: Unit with address 200 not detected\n\n" +
                                  kPause);
}

// With "log" the frame lines go to the file, written through before the run ends, and
// the console keeps only the messages (eleven lines move no spinner).
struct PauseProbe {
  FlashJob* job = nullptr;
  VirtualPlatform* vp = nullptr;
  bool logClosedAtPause = false;
  std::string consoleAtPause;
};

TEST(AddressClaim, WithLogFileTheClaimPhaseLinesGoToTheFile) {
  ClaimRun r;
  r.peer.answerRequestAfter(20000, extendedFrame(0x18EEFF21, kExampleName));
  // The log file is closed, and the outcome shown, before the pause begins.
  static PauseProbe probe;
  probe = PauseProbe{r.rig.job.get(), &r.rig.vp, false, {}};
  r.rig.node.platform.waitForKey = [](void*) {
    probe.vp->pauses += 1;
    probe.logClosedAtPause = probe.job->node.logs.frameLog == nullptr;
    probe.consoleAtPause = probe.vp->console;
  };
  r.run(0x20, 0x80, true);
  r.expectNothingLeft();
  EXPECT_TRUE(probe.logClosedAtPause);
  EXPECT_EQ(r.rig.vp.pauses, 1u);
  const std::string outcome = "\nPrograming failed: Unit with address 32 not detected\n\n";
  const std::string endAtPause = outcome + "Press any key to continue . . .";
  const std::string& shown = probe.consoleAtPause;
  ASSERT_GE(shown.size(), endAtPause.size());
  EXPECT_EQ(shown.substr(shown.size() - endAtPause.size()), endAtPause);
  EXPECT_EQ(r.rig.readFile("boot_log.txt"), claimPhaseLog(0x80));
  std::string otherClaim = kExampleClaimLine;
  otherClaim.replace(otherClaim.find("0x20"), 4, "0x21");
  EXPECT_EQ(r.rig.vp.console, kInitialized + otherClaim +
                                  "\nPrograming failed: Unit with address 32 not detected\n\n" +
                                  kPause);
  EXPECT_EQ(r.rig.node.logs.frameLog, nullptr);
}

// The target answers within the wait: its claim line, the detection messages, and the
// first DM14 in the same iteration. The device then stays silent and the response timer
// ends the run after ten seconds.
TEST(AddressClaim, TargetClaimingWithinTheWaitIsDetectedAndProgrammingStarts) {
  ClaimRun r;
  r.peer.answerRequestAfter(50000, extendedFrame(0x18EEFF20, kExampleName));
  r.run();
  r.expectNothingLeft();
  uint8_t bootLoad[8];
  encodeMemoryRequest(MemCommand::BootLoad, kBootLoaderPointer, kBuildToolUserLevel, 0, bootLoad);
  const CanFrame firstRequest = extendedFrame(0x18D92080, {bootLoad, bootLoad + 8});
  EXPECT_EQ(r.rig.vp.console, kInitialized + claimPhaseLog(0x80) + kExampleClaimLine +
                                  "\nDevice with address 32 succesfully detected\n" +
                                  "Starting programming\n" + logLine(kCollectAt, firstRequest) +
                                  "\nPrograming failed: Communication timeout\n\n" + kPause);
  const std::vector<BusTraceEntry> sent = r.toolTrace();
  ASSERT_EQ(sent.size(), 12u);
  EXPECT_EQ(sent[11].micros, kCollectAt);
  EXPECT_EQ(sent[11].frame.id, 0x18D92080u);
  EXPECT_EQ(r.rig.job->outcome, JobOutcome::TimedOut);
  EXPECT_TRUE(r.rig.job->targetDetected);
  EXPECT_GE(r.rig.bus.nowMicros, kCollectAt + 10000000);
  EXPECT_LE(r.rig.bus.nowMicros, kCollectAt + 10000000 + 5000);
}

struct LateCase {
  const char* name;
  uint64_t delay;  // after the Request
  bool detected;
};

// The collection reads what has arrived when the 100 ms are over and stops at the first
// empty read: a claim one microsecond later is not seen.
TEST(AddressClaim, ClaimArrivingAfterTheCollectionFoundTheQueueEmptyDoesNotCount) {
  const std::vector<LateCase> cases = {
      {"at once", 0, true},
      {"at the end of the wait", 100000, true},
      {"1 us after the wait", 100001, false},
      {"150 ms", 150000, false},
  };
  for (const LateCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClaimRun r;
    r.peer.answerRequestAfter(c.delay, extendedFrame(0x18EEFF20, kExampleName));
    if (!c.detected) {
      r.run();
      EXPECT_EQ(r.rig.job->outcome, JobOutcome::NotDetected);
      EXPECT_EQ(r.rig.vp.console.find("Claim from"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(openJob(*r.rig.job, TestRig::options("image.bin")));
    for (int i = 0; i < 11; ++i) {
      runLoopIteration(r.rig.node);
    }
    EXPECT_TRUE(r.rig.job->targetDetected);
    EXPECT_EQ(r.rig.job->outcome, JobOutcome::Running);
    EXPECT_NE(r.rig.vp.console.find(kExampleClaimLine), std::string::npos);
  }
}

// Another node's claim read first does not hide the empty read that ends the collection.
TEST(AddressClaim, EmptyReadEndsTheCollectionEvenWhenOthersClaimedFirst) {
  ClaimRun r;
  r.peer.answerRequestAfter(10000, extendedFrame(0x18EEFF21, kExampleName));
  r.peer.answerRequestAfter(100001, extendedFrame(0x18EEFF20, kExampleName));
  r.run();
  r.expectNothingLeft();
  EXPECT_EQ(r.rig.job->outcome, JobOutcome::NotDetected);
  EXPECT_EQ(r.rig.bus.reads, 13u);  // 11 drains, the other node's claim, the empty read
}

// The target's claim counts also when sent to the tool's own address.
TEST(AddressClaim, ClaimToTheToolsAddressCounts) {
  ClaimRun r;
  r.peer.answerRequestAfter(30000, extendedFrame(0x18EE8020, kExampleName));
  ASSERT_TRUE(openJob(*r.rig.job, TestRig::options("image.bin")));
  for (int i = 0; i < 11; ++i) {
    runLoopIteration(r.rig.node);
  }
  EXPECT_TRUE(r.rig.job->targetDetected);
  EXPECT_NE(r.rig.vp.console.find("\nDevice with address 32 succesfully detected\n"),
            std::string::npos);
}

// The run walks its phases in order: ten claims, one search, then programming; a later run
// on the same node claims and searches afresh (the claim is the node's, for each run).
TEST(AddressClaim, RunWalksItsPhasesInOrder) {
  ClaimRun r;
  r.peer.answerRequestAfter(30000, extendedFrame(0x18EE8020, kExampleName));
  ASSERT_TRUE(openJob(*r.rig.job, TestRig::options("image.bin")));
  for (int i = 0; i < kClaimsToSend; ++i) {
    EXPECT_EQ(r.rig.job->phase, RunPhase::Claiming) << i;
    runLoopIteration(r.rig.node);
  }
  EXPECT_EQ(r.rig.job->phase, RunPhase::Detecting);
  runLoopIteration(r.rig.node);
  EXPECT_EQ(r.rig.job->phase, RunPhase::Programming);
  stopByOperator(*r.rig.job);
  runLoopIteration(r.rig.node);
  EXPECT_EQ(r.rig.job->phase, RunPhase::Done);

  FlashJob later(r.rig.node);
  ASSERT_TRUE(openJob(later, TestRig::options("image.bin")));
  EXPECT_EQ(later.phase, RunPhase::Claiming);
  EXPECT_EQ(r.rig.node.phase, NodePhase::Claiming);
  EXPECT_EQ(r.rig.node.claimsToSend, kClaimsToSend);
}

// Another node's claim of the tool's own address, before the exchange begins, stops the run
// before any request to the device, whatever NAME it carries (the same as the tool's
// included: no backend echoes the tool's own frames, and two stations set to one tool address
// carry one NAME). Two nodes sending from one address corrupt each other's transport
// sessions. The reason names the address and what to do; the status is the station's.
struct TakenAddressCase {
  const char* name;
  bool whileClaiming;  // seen among the tool's own claims, else as an answer to the Request
  bool sameName;       // the other node carries the tool's NAME
};

TEST(AddressClaim, AnotherNodeOnTheToolsAddressStopsTheRunBeforeAnyRequest) {
  const TakenAddressCase cases[] = {
      {"answer_to_the_request", false, false},
      {"answer_with_the_tools_own_name", false, true},
      {"among_the_tools_claims", true, false},
  };
  for (const TakenAddressCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClaimRun r;
    const CanFrame other = extendedFrame(0x18EEFF80, c.sameName ? toolNameBytes() : kExampleName);
    r.peer.answerRequestAfter(10000, extendedFrame(0x18EEFF20, kExampleName));
    if (c.whileClaiming) {
      r.peer.sendAt(kStart + 12000, other);
    } else {
      r.peer.answerRequestAfter(20000, other);
    }
    r.run();
    r.expectNothingLeft();
    for (const BusTraceEntry& e : r.toolTrace()) {
      EXPECT_NE(identifierPduFormat(e.frame.id), kPfMemoryAccessRequest);
    }
    EXPECT_EQ(exitStatusOf(*r.rig.job), kExitCannotOpen);
    EXPECT_NE(r.rig.vp.errors.find("address 128 (0x80)"), std::string::npos) << r.rig.vp.errors;
    EXPECT_NE(r.rig.vp.errors.find("choose another tool address"), std::string::npos);
  }
}

TEST(AddressClaim, RunPhaseNames) {
  const std::pair<RunPhase, std::string> names[] = {{RunPhase::Claiming, "Claiming"},
                                                    {RunPhase::Detecting, "Detecting"},
                                                    {RunPhase::Programming, "Programming"},
                                                    {RunPhase::Done, "Done"}};
  for (const auto& [phase, name] : names) {
    EXPECT_EQ(runPhaseName(phase), name);
  }
}

// A claim heard while the tool is still claiming is skipped by the drain: only answers to
// the Request count.
TEST(AddressClaim, TargetClaimBeforeTheRequestDoesNotCount) {
  ClaimRun r;
  r.peer.sendAt(kStart + 12000, extendedFrame(0x18EEFF20, kExampleName));
  r.run();
  r.expectNothingLeft();
  EXPECT_EQ(r.rig.job->outcome, JobOutcome::NotDetected);
  EXPECT_EQ(r.rig.vp.console.find("Claim from"), std::string::npos);
}

// The drain comes before the first claim, and a failure it handles still lets that
// iteration's claim go out; the loop ends at its next test.
TEST(AddressClaim, FailureHandledInTheDrainStillLetsTheIterationsClaimGoOut) {
  ClaimRun r;
  const CanFrame failed =
      extendedFrame(0x18D88020, {0x00, 0x0B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  r.peer.sendAt(kStart + 1000, failed);
  r.run();
  r.expectNothingLeft();
  uint8_t closing[8];
  encodeMemoryRequest(MemCommand::OperationCompleted, 0, 0xFFFF, 0, closing);
  EXPECT_EQ(r.rig.vp.console,
            kInitialized + logLine(kFirstClaimAt, failed) +
                logLine(kFirstClaimAt, extendedFrame(0x18D92080, {closing, closing + 8})) +
                logLine(kFirstClaimAt, extendedFrame(0x18EEFF80, toolNameBytes())) +
                "\nPrograming failed: Invalid response received\n\n" + kPause);
  EXPECT_EQ(r.rig.job->outcome, JobOutcome::Failed);
  EXPECT_EQ(r.toolTrace().size(), 2u);
  EXPECT_EQ(r.rig.node.claimsToSend, 9);
}

// Others' claims are printed and change nothing: the tool claims no more. (One for the tool's
// own address stops the run: below.)
TEST(AddressClaim, ClaimsFromOthersArePrintedAndChangeNothing) {
  ClaimRun r;
  r.peer.answerRequestAfter(10000, extendedFrame(0x18EEFF21, kExampleName));
  r.peer.answerRequestAfter(20000, extendedFrame(0x18EEFF81, kExampleName));
  r.run();
  r.expectNothingLeft();
  std::string claim21 = kExampleClaimLine;
  claim21.replace(claim21.find("0x20"), 4, "0x21");
  std::string claim81 = kExampleClaimLine;
  claim81.replace(claim81.find("0x20"), 4, "0x81");
  EXPECT_EQ(r.rig.vp.console, kInitialized + claimPhaseLog(0x80) + claim21 + claim81 +
                                  "\nPrograming failed: Unit with address 32 not detected\n\n" +
                                  kPause);
  EXPECT_EQ(r.toolTrace().size(), 11u);
}

// A Request, a DM15 from the target and any other frame read during the collection are
// dropped: no log line, no handler; the target's claim behind them still counts.
TEST(AddressClaim, OtherFramesReadDuringTheCollectionAreDroppedSilently) {
  ClaimRun r;
  r.peer.answerRequestAfter(10000, extendedFrame(0x18EAFF21, {0x00, 0xEE, 0x00}, 3));
  r.peer.answerRequestAfter(20000, extendedFrame(0x18D88020, {0x00, 0x0A}));  // OperationFailed
  r.peer.answerRequestAfter(30000, extendedFrame(0x1CEC8020, {0xFF}));        // Abort
  r.peer.answerRequestAfter(40000, extendedFrame(0x18EEFF20, kExampleName));
  ASSERT_TRUE(openJob(*r.rig.job, TestRig::options("image.bin")));
  for (int i = 0; i < 11; ++i) {
    runLoopIteration(r.rig.node);
  }
  EXPECT_TRUE(r.rig.job->targetDetected);
  EXPECT_EQ(r.rig.job->outcome, JobOutcome::Running);
  EXPECT_EQ(r.rig.job->state, ProgState::AwaitingResponse);  // the first DM14 is out
  EXPECT_EQ(r.rig.vp.console.find("18D88020h"), std::string::npos);
  EXPECT_EQ(r.rig.vp.console.find("1CEC8020h"), std::string::npos);
  EXPECT_EQ(r.rig.vp.console.find("18EAFF21h"), std::string::npos);
  EXPECT_TRUE(r.rig.bus.toolQueue.empty());
}

// Frames arriving without pause: reads that each take 1 ms of bus time and a node that
// always has a frame queued. The collection stops at the first frame handled once one
// second has passed since its start.
struct SlowReads {
  VirtualBus* bus = nullptr;
  Adapter inner{};
  uint64_t microsPerRead = 1000;
  uint32_t readsDuringCollection = 0;
  bool collecting = false;
};

struct Flood {
  VirtualBus* bus = nullptr;
  uint64_t next = kCollectAt;
  uint64_t until = kCollectAt + 1200000;
  CanFrame frame = extendedFrame(0x18EAFF33, {0x00, 0xEE, 0x00}, 3);  // dropped by the tool
  static void receive(void*, const CanFrame&, uint64_t) {}
  static void run(void* context, uint64_t now) {
    auto& flood = *static_cast<Flood*>(context);
    while (flood.next <= now && flood.next < flood.until) {
      busTransmit(*flood.bus, &flood, flood.frame);
      flood.next += 1000;
    }
  }
  static uint64_t nextDue(void* context) {
    const auto& flood = *static_cast<Flood*>(context);
    return flood.next < flood.until ? flood.next : kNeverMicros;
  }
};

AdapterStatus slowRead(void* context, CanFrame* frame, ReceiveTime* time) {
  auto& slow = *static_cast<SlowReads*>(context);
  if (slow.bus->nowMicros >= kCollectAt && slow.bus->nowMicros < kCollectAt + 1500000) {
    slow.readsDuringCollection += 1;
    busAdvanceTo(*slow.bus, slow.bus->nowMicros + slow.microsPerRead);
  }
  return slow.inner.read(slow.inner.context, frame, time);
}

struct LimitCase {
  const char* name;
  uint64_t targetClaimAt;  // bus time of the target's claim
  bool detected;
};

TEST(AddressClaim, CollectionStopsAtTheFirstFrameHandledAfterOneSecond) {
  const std::vector<LimitCase> cases = {
      {"claim read before the second is over", kCollectAt + 990000, true},
      {"claim queued after the last read", kCollectAt + 1010000, false},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClaimRun r;
    Flood flood;
    flood.bus = &r.rig.bus;
    busAttach(r.rig.bus, BusNode{&flood, Flood::receive, Flood::run, Flood::nextDue});
    r.peer.sendAt(c.targetClaimAt, extendedFrame(0x18EEFF20, kExampleName));
    static SlowReads slow;
    slow = SlowReads{&r.rig.bus, r.rig.node.adapter};
    r.rig.node.adapter.read = [](void*, CanFrame* frame, ReceiveTime* time) {
      return slowRead(&slow, frame, time);
    };
    ASSERT_TRUE(openJob(*r.rig.job, TestRig::options("image.bin")));
    for (int i = 0; i < 11; ++i) {
      runLoopIteration(r.rig.node);
    }
    // 1000 reads of 1 ms: the first frame handled at or past one second ends it.
    EXPECT_EQ(slow.readsDuringCollection, 1000u);
    EXPECT_EQ(r.rig.job->targetDetected, c.detected);
    EXPECT_FALSE(r.rig.bus.toolQueue.empty());
    // Nothing read during the collection was logged; the target's claim was printed.
    EXPECT_EQ(r.rig.vp.console.find("18EAFF33h"), std::string::npos);
    EXPECT_EQ(r.rig.vp.console.find(kExampleClaimLine) != std::string::npos, c.detected);
  }
}

}  // namespace
