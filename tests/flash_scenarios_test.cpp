// Whole runs against the simulated bootloader device in virtual time. Each row: how the
// device behaves, what the console shows (frame log lines aside), the outcome, and what
// ends up in the device's flash. Every run ends with nothing left over.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <functional>
#include <numeric>
#include <optional>
#include <sstream>
#include <tuple>

#include "can/j1939.h"
#include "can/wire_time.h"
#include "flash/identify_run.h"
#include "flash/memory_access.h"
#include "report/console.h"
#include "report/frame_log.h"
#include "sim/device/sim_device.h"
#include "tests/support/expected_text.h"
#include "tests/support/frames.h"
#include "tests/support/test_rig.h"

namespace {

// A NAME whose claim line is known: identity 0x0ABCDE, manufacturer 100, ECU instance 1,
// function instance 2, function 128.
constexpr uint64_t kDeviceName = 0x000080110C8ABCDEull;

const std::string kClaimLine =
    "Claim from address 0x20: function = 128, function_instance = 02, idenity = 0x0ABCDE, "
    "manufacturer = 100\n";
const std::string kDetected =
    "\nDevice with address 32 succesfully detected\nStarting programming\n";
const std::string kNotDetected = notDetectedLine(32);

const std::string kFlashed = kInitialized + kClaimLine + kDetected;

// A frame log line: "<s>.<ms>.<us> <hex>h <len> ..."; checked by hand, a regex is too slow
// for the 75000 lines of a 500 kB run.
bool isLogLine(const std::string& line) {
  size_t i = 0;
  auto digits = [&](size_t least, size_t most) {
    size_t n = 0;
    while (i < line.size() && n < most && line[i] >= '0' && line[i] <= '9') ++i, ++n;
    return n >= least;
  };
  if (!digits(1, 10) || i >= line.size() || line[i++] != '.') return false;
  if (!digits(3, 3) || i >= line.size() || line[i++] != '.') return false;
  if (!digits(3, 3) || i >= line.size() || line[i++] != ' ') return false;
  const size_t hexStart = i;
  while (i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i]))) ++i;
  return i - hexStart >= 3 && i + 1 < line.size() && line[i] == 'h' && line[i + 1] == ' ';
}

// The console text without the frame log lines.
std::string withoutLogLines(const std::string& console) {
  std::string out;
  std::istringstream in(console);
  std::string line;
  while (std::getline(in, line)) {
    if (!isLogLine(line)) {
      out += line;
      if (!in.eof()) out += '\n';
    }
  }
  if (!console.empty() && console.back() == '\n' && (out.empty() || out.back() != '\n'))
    out += '\n';
  return out;
}

struct FlashRun {
  TestRig rig;
  SimDevice* device = nullptr;
  std::vector<uint8_t> image;
  uint64_t startMicros = 0;

  FlashRun() { rig.bus.tracing = true; }
  ~FlashRun() { simDeviceDestroy(device); }
  FlashRun(const FlashRun&) = delete;
  FlashRun& operator=(const FlashRun&) = delete;

  // Runs a job to its outcome, or until `limitSeconds` of virtual time (a device that stops
  // answering where no timer applies leaves the tool waiting, as designed).
  void go(SimDeviceOptions options, size_t imageSize, bool log = false, uint64_t limitSeconds = 600,
          JobSettings settings = JobSettings{}) {
    options.name = kDeviceName;
    device = simDeviceAttach(rig.bus, options);
    image = TestRig::makeImage(imageSize);
    rig.writeFile("image.bin", image);
    if (beforeRun) beforeRun(*this);
    startMicros = rig.bus.nowMicros;
    LaunchOptions launch = TestRig::options("image.bin", 0x20, 0x80, log);
    launch.settings = settings;
    ASSERT_TRUE(openJob(*rig.job, launch));
    while (rig.job->outcome == JobOutcome::Running &&
           rig.bus.nowMicros - startMicros < limitSeconds * 1000000) {
      runLoopIteration(rig.node);
    }
    // What came while the tool ended the run (its last frames leaving the adapter) is no
    // backlog: the frames unread are those there when the loop ended.
    unreadAtTheEnd = rig.bus.toolQueue.size();
    finishJobs(rig.node);
    unsentAtTheEnd = rig.bus.toolWaiting.size() +
                     (rig.bus.carrying && rig.bus.onWire.sender == nullptr ? 1u : 0u);
    // With wire time the tool's last frames may still wait for the bus when the run ends, as
    // in a real adapter's queue; the bus carries them to the device before anyone looks.
    busFlushTool(rig.bus);
  }

  size_t unreadAtTheEnd = 0;
  size_t unsentAtTheEnd = 0;                 // frames the tool wrote that had not reached the bus
  std::function<void(FlashRun&)> beforeRun;  // with the device and the image made

  // A --fast row's set-up: frames take their real time on the 250 kbit/s bus and the device
  // expects no 5 ms between packets; the tool sends each window back to back when `fast`.
  void setUpFast(SimDeviceOptions& options, JobSettings& settings, bool fast = true) {
    rig.bus.wireTime = true;
    options.minPacketGapMicros = 0;
    settings.fast = fast;
  }

  std::string console() const { return withoutLogLines(rig.vp.console); }

  // The device's application area against the image padded to a multiple of four (0xFF),
  // and nothing written past that.
  void expectFlashHoldsImage() const {
    const uint8_t* flash = simDeviceFlash(*device);
    const size_t padded = (image.size() + 3) & ~size_t{3};
    EXPECT_EQ(simDeviceBytesWritten(*device), padded);
    size_t mismatches = 0;
    for (size_t i = 0; i < kSimFlashSize && mismatches < 5; ++i) {
      const uint8_t expected = i < image.size() ? image[i] : 0xFF;
      if (flash[i] != expected) {
        ADD_FAILURE() << "flash byte " << i << " is " << int{flash[i]} << ", expected "
                      << int{expected} << " (padded image " << padded << " bytes)";
        ++mismatches;
      }
    }
  }

  void expectNothingLeftOver() const {
    EXPECT_EQ(unreadAtTheEnd, 0u) << " frames unread";
    EXPECT_EQ(rig.node.logs.frameLog, nullptr);
    EXPECT_EQ(rig.vp.pauses, 1u);
  }

  std::vector<std::string> violations() const { return simDeviceViolations(*device); }

  // Lengths of the Write requests the tool sent, in order.
  std::vector<uint32_t> writeLengths() const {
    std::vector<uint32_t> lengths;
    for (const CanFrame& f : toolFramesWithFormat(kPfMemoryAccessRequest)) {
      if (((f.data[1] >> 1) & 7) == static_cast<uint8_t>(MemCommand::Write)) {
        lengths.push_back(f.data[0] | (((f.data[1] >> 5) & 7u) << 8));
      }
    }
    return lengths;
  }

  // DM14 requests the tool sent, decoded from the trace.
  std::vector<CanFrame> toolFramesWithFormat(uint8_t format) const {
    std::vector<CanFrame> out;
    for (const auto& e : rig.bus.trace) {
      if (e.fromTool && identifierPduFormat(e.frame.id) == format) out.push_back(e.frame);
    }
    return out;
  }
};

// Where a fast run ends otherwise: a device whose fault is a matter of timing (two frames
// close behind each other) meets a tool that reacts at once rather than every 5 ms.
struct FastExpectation {
  JobOutcome outcome;
  std::string console;
  bool flashHoldsImage;
  size_t violations;
};

struct Scenario {
  const char* name;
  size_t imageSize;
  std::function<void(SimDeviceOptions&)> device;
  JobOutcome outcome;
  std::string console;
  bool flashHoldsImage;
  size_t violations = 0;
  JobSettings tool = {};  // the options the tool runs with
  std::optional<FastExpectation> fast = std::nullopt;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// Each row runs as the tool runs by default and with --fast: then the bus carries frames in
// their real time at 250 kbit/s and the device expects no 5 ms between packets.
class FlashScenario : public ::testing::TestWithParam<std::tuple<Scenario, bool>> {};

TEST_P(FlashScenario, Runs) {
  const Scenario& s = std::get<0>(GetParam());
  const bool fast = std::get<1>(GetParam());
  FlashRun run;
  SimDeviceOptions options;
  if (s.device) s.device(options);
  JobSettings settings = s.tool;
  if (fast) run.setUpFast(options, settings);
  run.go(options, s.imageSize, false, 600, settings);
  const FastExpectation expected =
      fast && s.fast ? *s.fast
                     : FastExpectation{s.outcome, s.console, s.flashHoldsImage, s.violations};
  EXPECT_EQ(run.rig.job->outcome, expected.outcome) << jobOutcomeName(run.rig.job->outcome);
  EXPECT_EQ(run.console(), expected.console);
  if (expected.flashHoldsImage) {
    run.expectFlashHoldsImage();
    EXPECT_TRUE(simDeviceStarted(*run.device));
  }
  EXPECT_EQ(run.violations().size(), expected.violations)
      << ::testing::PrintToString(run.violations());
  if (expected.outcome == JobOutcome::Failed) {
    // The device is told: the last request is the closing Operation Completed at pointer 0.
    const auto requests = run.toolFramesWithFormat(kPfMemoryAccessRequest);
    ASSERT_FALSE(requests.empty());
    const uint8_t closing[8] = {0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};
    EXPECT_EQ(0, std::memcmp(requests.back().data, closing, 8));
  }
  run.expectNothingLeftOver();
}

const std::string kOk = kFlashed + kSucceeded + kPause;
const std::string kBad = kFlashed + kInvalid + kPause;

// --identify: the device is asked which unit it is before the first Boot Load and for its
// software after the flash; the console stays as it was, whatever the device answers.
JobSettings identifying() {
  JobSettings settings;
  settings.identify = true;
  return settings;
}

const Scenario kScenarios[] = {
    Scenario{"image_1024_one_block", 1024, nullptr, JobOutcome::Succeeded, kOk, true},
    Scenario{"image_1027", 1027, nullptr, JobOutcome::Succeeded, kOk, true},
    Scenario{"image_1028", 1028, nullptr, JobOutcome::Succeeded, kOk, true},
    Scenario{"image_1048_last_block_28", 1048, nullptr, JobOutcome::Succeeded, kOk, true},
    Scenario{"image_500000", 500000, nullptr, JobOutcome::Succeeded, kOk, true},
    Scenario{"seed_on_boot", 4096, [](SimDeviceOptions& o) { o.seedOnBoot = true; },
             JobOutcome::Succeeded, kOk, true},
    Scenario{"seed_on_erase", 4096, [](SimDeviceOptions& o) { o.seedOnErase = true; },
             JobOutcome::Succeeded, kOk, true},
    Scenario{"seed_on_start", 4096, [](SimDeviceOptions& o) { o.seedOnStart = true; },
             JobOutcome::Succeeded, kOk, true},
    Scenario{"wrong_key", 4096,
             [](SimDeviceOptions& o) {
               o.seedOnBoot = true;
               o.keyInitialValue = static_cast<uint16_t>(o.keyInitialValue ^ 0x5A5A);
             },
             JobOutcome::Failed, kBad, false, 1},
    // A window of 3 packets, and a second clear to send on top of it before any packet:
    // J1939-21's "clear to send while sending", which the tool answers with its abort, fast
    // too: its three packets are still on their way to the bus when the second comes.
    Scenario{"a_second_cts_amid_the_first_window", 4096,
             [](SimDeviceOptions& o) { o.firstCtsCount = 3; }, JobOutcome::Failed, kBad, false},
    // Fast: the run has ended on the Operation Completed before the failure behind it comes.
    Scenario{"failed_behind_the_final_completed", 4096,
             [](SimDeviceOptions& o) { o.failAfterStart = true; }, JobOutcome::Failed,
             kFlashed + kInvalid + kPause, true, 1,  // the closing request finds the start closed
             {}, FastExpectation{JobOutcome::Succeeded, kOk, true, 0}},
    Scenario{"busy_before_write", 4096, [](SimDeviceOptions& o) { o.busyOnWrite = true; },
             JobOutcome::Succeeded, kOk, true},
    Scenario{"busy_before_boot", 4096, [](SimDeviceOptions& o) { o.busyOnBoot = true; },
             JobOutcome::Succeeded, kOk, true},
    Scenario{"allowed_512", 5000, [](SimDeviceOptions& o) { o.allowedMax = 512; },
             JobOutcome::Succeeded, kOk, true},
    Scenario{"allowed_1022_multiple_of_7", 5000, [](SimDeviceOptions& o) { o.allowedMax = 1022; },
             JobOutcome::Succeeded, kOk, true},
    Scenario{"allowed_14_multiple_of_7", 1100, [](SimDeviceOptions& o) { o.allowedMax = 14; },
             JobOutcome::Succeeded, kOk, true},
    Scenario{"allowed_0", 4096, [](SimDeviceOptions& o) { o.allowedExact = 0; }, JobOutcome::Failed,
             kBad, false},
    // More allowed than asked: the Write's own length goes, the next Write where it ends; the
    // device writes what the message carries up to its allowance, or (write-asked) what its
    // Write asked.
    Scenario{"allowed_2000", 4096, [](SimDeviceOptions& o) { o.allowedExact = 2000; },
             JobOutcome::Succeeded, kOk, true},
    Scenario{"allowed_2000_write_asked", 4096,
             [](SimDeviceOptions& o) {
               o.allowedExact = 2000;
               o.writeAsked = true;
             },
             JobOutcome::Succeeded, kOk, true},
    // The last Write asks for 8 bytes and is allowed 512.
    Scenario{"allowed_exact_512_last_write_of_8", 1032,
             [](SimDeviceOptions& o) { o.allowedExact = 512; }, JobOutcome::Succeeded, kOk, true},
    Scenario{"allowed_exact_512_last_write_of_8_write_asked", 1032,
             [](SimDeviceOptions& o) {
               o.allowedExact = 512;
               o.writeAsked = true;
             },
             JobOutcome::Succeeded, kOk, true},
    Scenario{"allowed_exact_13", 3001, [](SimDeviceOptions& o) { o.allowedExact = 13; },
             JobOutcome::Succeeded, kOk, true},
    // Under 8 bytes allowed, each block goes as one DM16 frame, to a strict receiver too.
    Scenario{"allowed_length_2", 1030, [](SimDeviceOptions& o) { o.allowedMax = 2; },
             JobOutcome::Succeeded, kOk, true},
    Scenario{"allowed_length_2_strict", 1030,
             [](SimDeviceOptions& o) {
               o.allowedMax = 2;
               o.strict = true;
             },
             JobOutcome::Succeeded, kOk, true},
    Scenario{"allowed_exact_7_write_asked", 1030,
             [](SimDeviceOptions& o) {
               o.allowedExact = 7;
               o.writeAsked = true;
             },
             JobOutcome::Succeeded, kOk, true},
    Scenario{"failed_third_write", 4096, [](SimDeviceOptions& o) { o.failWrite = 3; },
             JobOutcome::Failed, kBad, false},
    Scenario{"abort_instead_of_cts", 4096, [](SimDeviceOptions& o) { o.abortRts = 1; },
             JobOutcome::Failed, kBad, false},
    // Fast: the device's clear to send cannot reach the bus while the window goes out back
    // to back (a TP.DT wins arbitration over a TP.CM of the same priority), so it comes after
    // the window and asks for the block again from packet 1; the device's acknowledgement
    // behind it completes the block.
    Scenario{"cts_while_sending", 4096,
             [](SimDeviceOptions& o) {
               o.strayCts = SimPoint{SimEvent::Data, 1};
             },
             JobOutcome::Failed, kBad, false, 0, {},
             FastExpectation{JobOutcome::Succeeded, kOk, true, 1}},
    Scenario{"silent_after_write", 4096,
             [](SimDeviceOptions& o) {
               o.silentAfter = SimPoint{SimEvent::Write, 2};
             },
             JobOutcome::TimedOut, kFlashed + kTimedOut + kPause, false},
    Scenario{"no_claim", 4096, [](SimDeviceOptions& o) { o.claim = false; },
             JobOutcome::NotDetected, kInitialized + kNotDetected + kPause, false},
    Scenario{"early_failed_response", 4096,
             [](SimDeviceOptions& o) { o.earlyResponse = SimEarlyResponse::Failed; },
             JobOutcome::Failed, kInitialized + kInvalid + kPause, false},
    // A receiver's windows, holds and resends, as J1939-21 lets it grant them.
    Scenario{"cts_window_1", 3000, [](SimDeviceOptions& o) { o.ctsWindow = 1; },
             JobOutcome::Succeeded, kOk, true},
    Scenario{"cts_window_16", 20000, [](SimDeviceOptions& o) { o.ctsWindow = 16; },
             JobOutcome::Succeeded, kOk, true},
    Scenario{"cts_window_100", 20000, [](SimDeviceOptions& o) { o.ctsWindow = 100; },
             JobOutcome::Succeeded, kOk, true},
    Scenario{"hold_of_1_2_s", 4096, [](SimDeviceOptions& o) { o.ctsHoldMicros = 1200000; },
             JobOutcome::Succeeded, kOk, true},
    Scenario{"hold_and_windows", 8192,
             [](SimDeviceOptions& o) {
               o.ctsHoldMicros = 300000;
               o.ctsWindow = 40;
             },
             JobOutcome::Succeeded, kOk, true},
    Scenario{"resend_from_packet_5", 4096, [](SimDeviceOptions& o) { o.resendFrom = 5; },
             JobOutcome::Succeeded, kOk, true},
    Scenario{"resend_from_packet_147_in_windows_of_16", 4096,
             [](SimDeviceOptions& o) {
               o.resendFrom = 147;
               o.ctsWindow = 16;
             },
             JobOutcome::Succeeded, kOk, true},
    Scenario{"chatty_target_every_2_ms", 20000,
             [](SimDeviceOptions& o) { o.ackEveryMicros = 2000; }, JobOutcome::Succeeded, kOk,
             true},
    // Waits that no timed answer covers end after the wait limit (3 s here).
    Scenario{"busy_forever", 4096, [](SimDeviceOptions& o) { o.busyForever = true; },
             JobOutcome::TimedOut, kFlashed + kTimedOut + kPause, false, 0, JobSettings{3}},
    Scenario{"erase_never_completes", 4096,
             [](SimDeviceOptions& o) { o.eraseNeverCompletes = true; }, JobOutcome::TimedOut,
             kFlashed + kTimedOut + kPause, false, 0, JobSettings{3}},
    Scenario{"keyed_repeat_unanswered", 4096,
             [](SimDeviceOptions& o) {
               o.seedOnErase = true;
               o.ignoreKey = true;
             },
             JobOutcome::TimedOut, kFlashed + kTimedOut + kPause, false, 0, JobSettings{3}},
    Scenario{"block_2_never_completed", 4096, [](SimDeviceOptions& o) { o.noCompleteBlock = 2; },
             JobOutcome::TimedOut, kFlashed + kTimedOut + kPause, false, 0, JobSettings{3}},
    Scenario{"silent_after_erase", 4096,
             [](SimDeviceOptions& o) {
               o.silentAfter = SimPoint{SimEvent::Erase, 1};
             },
             JobOutcome::TimedOut, kFlashed + kTimedOut + kPause, false, 0, JobSettings{3}},
    Scenario{"silent_after_the_first_packet", 4096,
             [](SimDeviceOptions& o) {
               o.silentAfter = SimPoint{SimEvent::Data, 2};
               o.transportTimeouts = false;
             },
             JobOutcome::TimedOut, kFlashed + kTimedOut + kPause, false, 0, JobSettings{3}},
    // The chatty target cannot keep a stalled exchange alive.
    Scenario{"chatty_but_erase_never_completes", 4096,
             [](SimDeviceOptions& o) {
               o.eraseNeverCompletes = true;
               o.ackEveryMicros = 2000;
             },
             JobOutcome::TimedOut, kFlashed + kTimedOut + kPause, false, 0, JobSettings{3}},
    Scenario{"identified_over_the_transport", 4096, nullptr, JobOutcome::Succeeded, kOk, true, 0,
             identifying()},
    Scenario{"identified_in_one_frame_each", 4096,
             [](SimDeviceOptions& o) {
               o.serial = "7";
               o.software = "V1";
             },
             JobOutcome::Succeeded, kOk, true, 0, identifying()},
    Scenario{"identified_by_broadcast", 4096,
             [](SimDeviceOptions& o) { o.identAnswer = SimIdentAnswer::Broadcast; },
             JobOutcome::Succeeded, kOk, true, 0, identifying()},
    Scenario{"identification_refused", 4096,
             [](SimDeviceOptions& o) { o.identAnswer = SimIdentAnswer::Refuse; },
             JobOutcome::Succeeded, kOk, true, 0, identifying()},
    Scenario{"identification_unanswered", 4096,
             [](SimDeviceOptions& o) { o.identAnswer = SimIdentAnswer::Silent; },
             JobOutcome::Succeeded, kOk, true, 0, identifying()},
    Scenario{"identified_again_once_it_claims_after_the_start", 4096,
             [](SimDeviceOptions& o) { o.reclaimAfterStart = true; }, JobOutcome::Succeeded, kOk,
             true, 0, identifying()},
    Scenario{"identified_and_then_failed", 4096, [](SimDeviceOptions& o) { o.failWrite = 2; },
             JobOutcome::Failed, kBad, false, 0, identifying()},
};

INSTANTIATE_TEST_SUITE_P(Device, FlashScenario,
                         ::testing::Combine(::testing::ValuesIn(kScenarios), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Scenario, bool>>& row) {
                           return std::string(std::get<0>(row.param).name) +
                                  (std::get<1>(row.param) ? "_fast" : "");
                         });

}  // namespace

namespace {

// Against a receiver that refuses what J1939-21 does not carry (a message under 9 bytes),
// every size ends in a block of 8 bytes or more, the flash holds the image exactly and no
// byte is written past its padded end.
TEST(FlashBlocks, NoImageEndsInABlockUnderEightBytes) {
  std::vector<size_t> sizes;
  for (size_t size = 1024; size <= 1031; ++size) sizes.push_back(size);
  for (size_t size = 65537; size <= 65544; ++size) sizes.push_back(size);
  for (const size_t size : sizes) {
    SCOPED_TRACE(size);
    FlashRun run;
    SimDeviceOptions options;
    options.strict = true;
    run.go(options, size);
    ASSERT_EQ(run.rig.job->outcome, JobOutcome::Succeeded) << jobOutcomeName(run.rig.job->outcome);
    run.expectFlashHoldsImage();
    EXPECT_TRUE(run.violations().empty()) << ::testing::PrintToString(run.violations());
    const std::vector<uint32_t> writes = run.writeLengths();
    EXPECT_EQ(std::accumulate(writes.begin(), writes.end(), size_t{0}), (size + 3) & ~size_t{3});
    for (const uint32_t length : writes) EXPECT_GE(length, 8u);
    run.expectNothingLeftOver();
  }
}

// An image that is already a multiple of four is written as it is: 1024 bytes in one Write,
// 65536 in 64 Writes of 1024, and no block of 4 bytes after them.
TEST(FlashBlocks, AlignedImagesAreWrittenWithoutAnExtraBlock) {
  struct {
    size_t size;
    std::vector<uint32_t> writes;
  } const cases[] = {{1024, {1024}},
                     {65536, std::vector<uint32_t>(64, 1024)},
                     {1028, {1020, 8}},
                     {65540, [] {
                        std::vector<uint32_t> w(63, 1024);
                        w.push_back(1020);
                        w.push_back(8);
                        return w;
                      }()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    FlashRun run;
    SimDeviceOptions options;
    options.strict = true;
    run.go(options, c.size);
    EXPECT_EQ(run.rig.job->outcome, JobOutcome::Succeeded);
    EXPECT_EQ(run.writeLengths(), c.writes);
    run.expectFlashHoldsImage();
  }
}

// A device that allows fewer than 8 bytes gets each block as one DM16 frame (J1939-21 carries
// a message of 8 bytes or fewer without the transport): the count byte, the bytes, 0xFF to
// fill the frame; no request to send, so the strict receiver has none to refuse. The next
// Write starts right behind the bytes sent, and the flash holds the image exactly.
TEST(FlashBlocks, AStrictReceiverGetsGrantsUnderEightBytesInOneFrame) {
  struct {
    int32_t allowedExact;
    int32_t allowedMax;
    size_t size;
    bool writeAsked;
  } const cases[] = {{4, 2047, 1024, false}, {-1, 2, 1030, false}, {6, 2047, 1030, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.allowedExact) + " " + std::to_string(c.allowedMax));
    FlashRun run;
    SimDeviceOptions options;
    options.strict = true;
    options.allowedExact = c.allowedExact;
    options.allowedMax = c.allowedMax;
    options.writeAsked = c.writeAsked;
    run.go(options, c.size);
    ASSERT_EQ(run.rig.job->outcome, JobOutcome::Succeeded) << run.rig.vp.errors;
    run.expectFlashHoldsImage();
    EXPECT_TRUE(run.violations().empty()) << ::testing::PrintToString(run.violations());
    EXPECT_TRUE(run.toolFramesWithFormat(kPfTransportControl).empty());
    EXPECT_TRUE(run.toolFramesWithFormat(kPfTransportData).empty());
    const std::vector<CanFrame> data = run.toolFramesWithFormat(kPfBinaryDataTransfer);
    const std::vector<CanFrame> writes = run.toolFramesWithFormat(kPfMemoryAccessRequest);
    const size_t padded = (c.size + 3) & ~size_t{3};
    size_t offset = 0;
    for (const CanFrame& f : data) {
      ASSERT_EQ(f.id, 0x1CD72080u);
      ASSERT_EQ(f.len, 8);
      const uint8_t n = f.data[0];
      ASSERT_GE(n, 1);
      ASSERT_LE(n, 7);
      for (uint8_t i = 0; i < n; ++i) {
        ASSERT_EQ(f.data[1 + i], offset + i < c.size ? run.image[offset + i] : 0xFF) << offset;
      }
      for (uint8_t i = n; i < 7; ++i) ASSERT_EQ(f.data[1 + i], 0xFF);
      offset += n;
    }
    EXPECT_EQ(offset, padded);
    size_t pointer = 0;
    for (const CanFrame& f : writes) {
      if (((f.data[1] >> 1) & 7) != static_cast<uint8_t>(MemCommand::Write)) continue;
      EXPECT_EQ(uint32_t{f.data[2]} | uint32_t{f.data[3]} << 8 | uint32_t{f.data[4]} << 16 |
                    uint32_t{f.data[5]} << 24,
                0x08010000u + pointer);
      pointer += std::min<size_t>(c.allowedExact >= 0 ? static_cast<size_t>(c.allowedExact)
                                                      : static_cast<size_t>(c.allowedMax),
                                  padded - pointer);
    }
    EXPECT_EQ(pointer, padded);
    run.expectNothingLeftOver();
  }
}

// A device that allows less than asked never leaves the tool a block under 8 bytes either:
// the blocks it plans keep to the length the device last allowed, and an allowance that
// would leave 1 to 7 bytes is taken short enough to leave 8.
TEST(FlashBlocks, AnAllowanceUnderTheAskedLengthLeavesNoBlockUnderEightBytes) {
  struct {
    size_t size;
    int32_t allowedMax;
  } const cases[] = {{1024, 1020}, {2004, 1000}, {1028, 1021}, {3000, 1017}, {1100, 1095}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    FlashRun run;
    SimDeviceOptions options;
    options.strict = true;
    options.allowedMax = c.allowedMax;
    run.go(options, c.size);
    ASSERT_EQ(run.rig.job->outcome, JobOutcome::Succeeded) << jobOutcomeName(run.rig.job->outcome);
    run.expectFlashHoldsImage();
    EXPECT_TRUE(run.violations().empty()) << ::testing::PrintToString(run.violations());
    for (const uint32_t length : run.writeLengths()) EXPECT_GE(length, 8u);
    for (const CanFrame& f : run.toolFramesWithFormat(kPfTransportControl)) {
      if (f.data[0] == 0x10) {
        EXPECT_GE(f.data[1] | f.data[2] << 8, 9);  // the message's size
      }
    }
    run.expectNothingLeftOver();
  }
}

// Intel HEX for data at `ranges` (address, length), the bytes taken from `bytes` at the
// address's offset from the area's start: extended linear address records, data records of
// 16 bytes, the end record.
std::string intelHexFor(const std::vector<std::pair<uint32_t, uint32_t>>& ranges,
                        const std::vector<uint8_t>& bytes) {
  std::string text;
  auto record = [&text](uint8_t type, uint16_t address, const uint8_t* data, size_t n) {
    std::vector<uint8_t> r{static_cast<uint8_t>(n), static_cast<uint8_t>(address >> 8),
                           static_cast<uint8_t>(address), type};
    r.insert(r.end(), data, data + n);
    uint8_t sum = 0;
    for (const uint8_t b : r) sum = static_cast<uint8_t>(sum + b);
    r.push_back(static_cast<uint8_t>(-sum));
    text += ':';
    for (const uint8_t b : r) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", b);
      text += hex;
    }
    text += '\n';
  };
  uint32_t upper = 0xFFFFFFFF;
  for (const auto& [address, length] : ranges) {
    for (uint32_t at = address; at < address + length;) {
      if (at >> 16 != upper) {
        upper = at >> 16;
        const uint8_t linear[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
        record(0x04, 0, linear, 2);
      }
      const uint32_t n = std::min<uint32_t>({16, address + length - at, 0x10000 - (at & 0xFFFF)});
      record(0x00, static_cast<uint16_t>(at), bytes.data() + (at - 0x08010000), n);
      at += n;
    }
  }
  record(0x01, 0, nullptr, 0);
  return text;
}

// A device that allows more than a Write asked gets what was asked and no more: each request
// to send covers the count byte and the asked bytes, rounded up to whole packets, and the
// next Write starts where the asked bytes end. The flash then holds the image exactly, with
// --fast and --verify too, against a device that writes what its DM16 carries up to its
// allowance and one that writes what its Write asked; nothing lands past the area's end.
TEST(FlashGrants, AWriteNeverCarriesMoreThanItAsked) {
  using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
  struct {
    const char* name;
    Ranges ranges;  // none: a raw image of `size` bytes
    size_t size;
    int32_t allowedExact;
    bool fastAndVerify;
  } const cases[] = {
      {"sparse.hex, 1784 allowed", {{0x08010000, 100}, {0x08010464, 100}}, 0, 1784, true},
      {"100 bytes at the area's end", {{0x0808A0BC, 100}}, 0, 1784, false},
      {"a raw image's last Write of 8", {}, 1032, 512, false},
      {"a raw image, 13 allowed", {}, 3001, 13, true},
  };
  for (const auto& c : cases) {
    for (const bool writeAsked : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (writeAsked ? ", write-asked" : ""));
      FlashRun run;
      SimDeviceOptions options;
      options.allowedExact = c.allowedExact;
      options.writeAsked = writeAsked;
      JobSettings settings;
      if (c.fastAndVerify) {
        run.setUpFast(options, settings);
        settings.verify = VerifyMode::AfterWrite;
      }
      std::vector<uint8_t> expected(kSimFlashSize, 0xFF);
      const std::vector<uint8_t> bytes = TestRig::makeImage(kSimFlashSize);
      Ranges ranges = c.ranges;
      if (ranges.empty()) {
        ranges.emplace_back(0x08010000, static_cast<uint32_t>((c.size + 3) & ~size_t{3}));
      } else {
        for (const auto& [address, length] : ranges) {
          const uint32_t at = address - 0x08010000;
          std::copy(bytes.begin() + at, bytes.begin() + at + length, expected.begin() + at);
        }
        run.beforeRun = [&](FlashRun&) {
          const std::string text = intelHexFor(ranges, bytes);
          TempWorkDir::writeFile("image.bin", std::vector<uint8_t>(text.begin(), text.end()));
        };
      }
      run.go(options, c.ranges.empty() ? c.size : 1024, false, 600, settings);
      if (c.ranges.empty()) {
        std::copy(run.image.begin(), run.image.end(), expected.begin());
      }
      ASSERT_EQ(run.rig.job->outcome, JobOutcome::Succeeded) << run.rig.vp.errors;
      if (c.fastAndVerify) {
        EXPECT_NE(run.rig.vp.errors.find("\nVerified: "), std::string::npos) << run.rig.vp.errors;
      }
      EXPECT_TRUE(run.violations().empty()) << ::testing::PrintToString(run.violations());
      // The exchange as the bus carried it: each Write, what its Proceed allowed, then what
      // the tool sent for it.
      uint32_t pointer = 0, asked = 0, allowed = 0, next = 0;
      size_t range = 0;
      for (const BusTraceEntry& e : run.rig.bus.trace) {
        const CanFrame& f = e.frame;
        const uint8_t format = identifierPduFormat(f.id);
        if (e.fromTool && format == kPfMemoryAccessRequest &&
            ((f.data[1] >> 1) & 7) == static_cast<uint8_t>(MemCommand::Write)) {
          pointer = uint32_t{f.data[2]} | uint32_t{f.data[3]} << 8 | uint32_t{f.data[4]} << 16 |
                    uint32_t{f.data[5]} << 24;
          asked = f.data[0] | ((f.data[1] >> 5) & 7u) << 8;
          if (range + 1 < ranges.size() && next == ranges[range].first + ranges[range].second) {
            next = ranges[++range].first;  // the next range starts at its own address
          }
          EXPECT_EQ(pointer, next == 0 ? ranges[0].first : next);
        } else if (!e.fromTool && format == kPfMemoryAccessResponse &&
                   ((f.data[1] >> 1) & 7) == 0 && asked != 0) {
          allowed = f.data[0] | ((f.data[1] >> 5) & 7u) << 8;
          const uint32_t taken = std::min(asked, allowed);
          next = pointer + taken;
          asked = 0;
          // What the tool sends next for it: at most the taken bytes in whole packets.
          const uint32_t most = 7 * ((taken + 1 + 6) / 7);
          for (const BusTraceEntry& later : run.rig.bus.trace) {
            if (later.micros < e.micros || !later.fromTool) continue;
            const uint8_t laterFormat = identifierPduFormat(later.frame.id);
            if (laterFormat == kPfTransportControl && later.frame.data[0] == 0x10) {
              EXPECT_LE(uint32_t{later.frame.data[1]} | uint32_t{later.frame.data[2]} << 8, most);
              break;
            }
            if (laterFormat == kPfBinaryDataTransfer) {
              EXPECT_EQ(later.frame.data[0], taken);
              break;
            }
          }
        }
      }
      EXPECT_EQ(next, ranges.back().first + ranges.back().second);
      const uint8_t* flash = simDeviceFlash(*run.device);
      const uint8_t* written = simDeviceWrittenMap(*run.device);
      size_t wrong = 0, past = 0;
      for (size_t i = 0; i < kSimFlashSize; ++i) {
        wrong += flash[i] != expected[i];
        past += i >= kMaxImageSize && written[i] != 0 && (writeAsked || flash[i] != 0xFF);
      }
      EXPECT_EQ(wrong, 0u);
      EXPECT_EQ(past, 0u);  // nothing past 0x0808A11F
      run.expectNothingLeftOver();
    }
  }
}

// The wait limit counts only the time the tool waits for the device: a paced window of 147
// packets takes 0.73 s of the tool's own sending, which is no silence of the device's. With
// the device's 0.4 s answer behind it, the time from its clear to send to its acknowledgement
// passes the limit of 1 s; the time from the tool's last packet does not.
TEST(FlashWaitLimit, TheToolsOwnSendingIsNoSilence) {
  FlashRun run;
  SimDeviceOptions options;
  options.responseDelayMicros = 400000;
  run.go(options, 3000, false, 600, JobSettings{1});
  ASSERT_EQ(run.rig.job->outcome, JobOutcome::Succeeded) << run.rig.vp.errors;
  run.expectFlashHoldsImage();
  EXPECT_TRUE(simDeviceStarted(*run.device));
  run.expectNothingLeftOver();
}

// Progress (the terminal's line and a log's lines) and the summary count the bytes the device
// acknowledged, out of the bytes to send (the memory map's total, padded to whole words):
// never more than that, never over 100 %, however much the device allowed, and all of them
// at the end.
TEST(FlashProgress, NeverMoreThanTheImage) {
  struct {
    size_t size;
    int32_t allowedExact;
    std::string summary;
  } const cases[] = {{3000, 1784, "Wrote 3000 bytes"},
                     {1027, -1, "Wrote 1028 bytes"},
                     {3001, 13, "Wrote 3004 bytes"},
                     {1030, 2, "Wrote 1032 bytes"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    FlashRun run;
    run.rig.vp.terminal = true;
    run.rig.vp.errorTerminal = false;  // and a station's log gets its lines
    SimDeviceOptions options;
    options.allowedExact = c.allowedExact;
    run.go(options, c.size, /*log=*/true);
    ASSERT_EQ(run.rig.job->outcome, JobOutcome::Succeeded);
    const std::string total = std::to_string((c.size + 3) & ~size_t{3});
    for (const std::string* text : {&run.rig.vp.console, &run.rig.vp.errors}) {
      std::string last;
      for (size_t at = text->find("% "); at != std::string::npos; at = text->find("% ", at + 1)) {
        size_t start = at;
        while (start > 0 && (*text)[start - 1] >= '0' && (*text)[start - 1] <= '9') --start;
        EXPECT_LE(std::stoul(text->substr(start, at - start)), 100u);
        const size_t slash = text->find('/', at);
        const size_t bytesEnd = text->find(" bytes", at);
        ASSERT_NE(slash, std::string::npos);
        last = text->substr(start, bytesEnd - start);
        EXPECT_LE(std::stoul(text->substr(at + 2, slash - at - 2)), std::stoul(total)) << last;
        EXPECT_EQ(text->substr(slash + 1, bytesEnd - slash - 1), total) << last;
      }
      EXPECT_EQ(last, "100% " + total + "/" + total);
    }
    EXPECT_NE(run.rig.vp.errors.find("\n" + c.summary + " in "), std::string::npos)
        << run.rig.vp.errors;
  }
}

// A clear to send amid a window is J1939-21's abort reason 4 in both modes: with --fast
// the bus is read between the packets and until the window's last one has left the adapter.
// (A clear to send the device queues while a fast window goes out back to back loses every
// arbitration to the packets, so it arrives after the window, as cts_while_sending shows.)
TEST(FlashFast, AClearToSendAmidAWindowIsAbortReasonFourAsPaced) {
  struct {
    const char* name;
    std::function<void(SimDeviceOptions&)> device;
    std::vector<bool> modes;
  } const cases[] = {
      {"a stray clear to send after packet 1",
       [](SimDeviceOptions& o) {
         o.strayCts = SimPoint{SimEvent::Data, 1};
       },
       {false}},
      {"a first window of 5 and the proper one behind it",
       [](SimDeviceOptions& o) { o.firstCtsCount = 5; },
       {false, true}},
  };
  for (const auto& c : cases) {
    for (const bool fast : c.modes) {
      SCOPED_TRACE(std::string(c.name) + (fast ? " fast" : ""));
      FlashRun run;
      SimDeviceOptions options;
      c.device(options);
      JobSettings settings;
      if (fast) {
        run.rig.bus.wireTime = true;
        options.minPacketGapMicros = 0;
        settings.fast = true;
      }
      run.go(options, 3000, false, 600, settings);
      EXPECT_EQ(run.rig.job->outcome, JobOutcome::Failed);
      const auto control = run.toolFramesWithFormat(kPfTransportControl);
      ASSERT_FALSE(control.empty());
      EXPECT_EQ(control.back().data[0], 0xFF);
      EXPECT_EQ(control.back().data[1], 4);
      size_t packets = 0;
      for (const CanFrame& f : run.toolFramesWithFormat(kPfTransportData))
        packets += f.data[0] != 0;
      EXPECT_LT(packets, 147u);  // the block was not sent again
      for (const std::string& v : run.violations()) {
        EXPECT_EQ(v.find("no transfer open"), std::string::npos) << v;
        EXPECT_EQ(v.find("repeated"), std::string::npos) << v;
      }
      run.expectNothingLeftOver();
    }
  }
}

// What the tool logged as sent has reached the bus when the run is over and the adapter may
// be released: the abort and the closing request of a stop amid a fast window included.
TEST(FlashQueue, EveryFrameLoggedIsOnTheBusBeforeTheAdapterIsReleased) {
  for (const size_t capacity : {size_t{1}, size_t{16}}) {
    SCOPED_TRACE(capacity);
    FlashRun run;
    run.rig.bus.wireTime = true;
    run.rig.bus.toolTransmitCapacity = capacity;
    run.rig.vp.stopAtMicros = run.rig.bus.nowMicros + 400000;
    SimDeviceOptions options;
    options.minPacketGapMicros = 0;
    JobSettings settings;
    settings.fast = true;
    run.go(options, 20000, false, 600, settings);
    ASSERT_EQ(run.rig.job->outcome, JobOutcome::Interrupted);
    EXPECT_EQ(run.unsentAtTheEnd, 0u);
  }
}

// A wait that no timed answer covers ends the wait limit after the last frame of the exchange,
// the target's (a Busy included) or the tool's, checked once per 5 ms iteration; an open
// transfer is given up with a connection abort for a timeout (reason 3) first.
TEST(FlashWaitLimit, SilenceEndsTheRunAfterTheLimitAndAbortsAnOpenTransfer) {
  struct {
    const char* name;
    std::function<void(SimDeviceOptions&)> device;
    bool transferOpen;
  } const cases[] = {
      {"busy forever", [](SimDeviceOptions& o) { o.busyForever = true; }, false},
      {"erase never completes", [](SimDeviceOptions& o) { o.eraseNeverCompletes = true; }, false},
      {"no answer to the key",
       [](SimDeviceOptions& o) {
         o.seedOnBoot = true;
         o.ignoreKey = true;
       },
       false},
      {"block 3 never completed", [](SimDeviceOptions& o) { o.noCompleteBlock = 3; }, false},
      {"silent from the request to send",
       [](SimDeviceOptions& o) {
         o.silentAfter = SimPoint{SimEvent::Rts, 2};
       },
       true},
      {"silent amid the packets",
       [](SimDeviceOptions& o) {
         o.silentAfter = SimPoint{SimEvent::Data, 2};
         o.transportTimeouts = false;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlashRun run;
    SimDeviceOptions options;
    c.device(options);
    run.go(options, 8192, false, 600, JobSettings{2});
    ASSERT_EQ(run.rig.job->outcome, JobOutcome::TimedOut);
    EXPECT_EQ(run.console(), kFlashed + kTimedOut + kPause);
    // Counted from the later of the device's last frame of the exchange and the tool's
    // last frame before the abort: the tool's own sending is no silence.
    uint64_t lastExchange = 0;
    const auto& trace = run.rig.bus.trace;
    for (size_t i = 0; i < trace.size(); ++i) {
      const auto& e = trace[i];
      const bool closing = c.transferOpen && i + 1 == trace.size();
      if ((e.fromTool && !closing) ||
          (!e.fromTool && identifierDestination(e.frame.id) == 0x80 &&
           (identifierPduFormat(e.frame.id) == kPfMemoryAccessResponse ||
            identifierPduFormat(e.frame.id) == kPfTransportControl))) {
        lastExchange = e.micros;
      }
    }
    const uint64_t waited = run.rig.bus.nowMicros - lastExchange;
    EXPECT_GE(waited, 2000000u);
    EXPECT_LT(waited, 2005000u);
    const CanFrame last = run.rig.toolFrames().back();
    if (c.transferOpen) {
      EXPECT_EQ(last.id, 0x1CEC2080u);
      EXPECT_EQ(last.data[0], 0xFF);
      EXPECT_EQ(last.data[1], 3);
    } else {
      EXPECT_NE(identifierPduFormat(last.id), kPfTransportControl);
    }
    run.expectNothingLeftOver();
  }
}

// A hold longer than the limit is no silence: its clears to send of 0 keep coming.
TEST(FlashWaitLimit, AHoldLongerThanTheLimitIsNoSilence) {
  FlashRun run;
  SimDeviceOptions options;
  options.ctsHoldMicros = 5000000;
  run.go(options, 2048, false, 600, JobSettings{2});
  EXPECT_EQ(run.rig.job->outcome, JobOutcome::Succeeded);
  run.expectFlashHoldsImage();
  EXPECT_TRUE(run.violations().empty()) << ::testing::PrintToString(run.violations());
  run.expectNothingLeftOver();
}

// 0 keeps the old wait without end: the run is still waiting when the test stops it.
TEST(FlashWaitLimit, ZeroWaitsWithoutEnd) {
  FlashRun run;
  SimDeviceOptions options;
  options.eraseNeverCompletes = true;
  run.go(options, 4096, false, 200, JobSettings{0});
  EXPECT_EQ(run.rig.job->outcome, JobOutcome::Running);
  EXPECT_EQ(run.rig.job->state, ProgState::EraseGranted);
}

// ---- The operator's account, a clean stop, progress ---------------------------------

// After the outcome line, standard error says what happened in the operator's words; a
// success gives the bytes, the time and the rate. Standard output is unchanged.
TEST(FlashAccount, EachEndIsExplainedOnStandardError) {
  struct {
    const char* name;
    std::function<void(SimDeviceOptions&)> device;
    std::string line;
  } const cases[] = {
      {"operation failed after block 3's data", [](SimDeviceOptions& o) { o.failBlock = 3; },
       "The device reported Operation Failed for the Write of 1024 bytes at 0x08010800, after "
       "taking its data.\n"},
      // The device's own reason, from its error indicator; a refused key is the station's.
      {"operation failed with an invalid key",
       [](SimDeviceOptions& o) {
         o.failBlock = 2;
         o.failCode = 0x001003;
       },
       "The device reported Operation Failed for the Write of 1024 bytes at 0x08010400, after "
       "taking its data (error indicator 0x001003 (extension 0x06): security, invalid key). The "
       "device refused the key, the user level or the profile: a station fault, not the "
       "unit's.\n"},
      {"operation failed with a verify failure",
       [](SimDeviceOptions& o) {
         o.failBlock = 3;
         o.failCode = 0x000022;
       },
       "The device reported Operation Failed for the Write of 1024 bytes at 0x08010800, after "
       "taking its data (error indicator 0x000022 (extension 0x06): error detection, FLASH "
       "verify on write failed).\n"},
      {"operation failed answering the erase", [](SimDeviceOptions& o) { o.failErase = true; },
       "The device reported Operation Failed for the Erase at 0x08010000, while erasing.\n"},
      {"wrong key",
       [](SimDeviceOptions& o) {
         o.seedOnErase = true;
         o.keyPolynomial = static_cast<uint16_t>(o.keyPolynomial ^ 0x0100);
       },
       "The device reported Operation Failed for the Erase at 0x08010000 with its key.\n"},
      {"transfer aborted", [](SimDeviceOptions& o) { o.abortRts = 2; },
       "The device aborted the transfer of the data of the Write of 1024 bytes at 0x08010400: "
       "reason 2, no resources for the transfer.\n"},
      {"no answer to a Write",
       [](SimDeviceOptions& o) {
         o.silentAfter = SimPoint{SimEvent::Write, 2};
       },
       "No answer to the Write of 1024 bytes at 0x08010400 came within 10.0 s.\n"},
      {"silence after the data", [](SimDeviceOptions& o) { o.noCompleteBlock = 1; },
       "The device sent nothing for 60.0 s while the tool waited for the Operation Completed "
       "of the Write of 1024 bytes at 0x08010000.\n"},
      {"an allowance of nothing", [](SimDeviceOptions& o) { o.allowedExact = 0; },
       "The device allowed 0 bytes for the Write of 1024 bytes at 0x08010000, which leaves "
       "nothing to send.\n"},
      // More than the transport carries is more than was asked: the Write's length goes.
      {"an allowance one byte over the most the transport carries",
       [](SimDeviceOptions& o) { o.allowedExact = 1785; },
       "Wrote 4096 bytes in 3.0 s, 1.3 kB/s.\n"},
      {"not detected", [](SimDeviceOptions& o) { o.claim = false; },
       "No address claim from address 32 (0x20) came within 100 ms of the Request for Address "
       "Claimed; no node claimed an address.\n"},
      {"not detected among others",
       [](SimDeviceOptions& o) {
         o.claim = false;
         o.otherNodes = true;
       },
       "No address claim from address 32 (0x20) came within 100 ms of the Request for Address "
       "Claimed; claims came from 0x37.\n"},
      {"success", nullptr, "Wrote 4096 bytes in 3.0 s, 1.3 kB/s.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlashRun run;
    SimDeviceOptions options;
    if (c.device) c.device(options);
    run.go(options, 4096);
    EXPECT_EQ(afterMemoryMap(run.rig.vp.errors), c.line);
    EXPECT_EQ(run.console().find("Wrote"), std::string::npos);  // nothing new on stdout
  }
}

// --wait-for-device: a target still starting up is asked again once a second until it claims
// or the time is up; its claim line and the console are what an early claim gives.
TEST(FlashWaitForDevice, ATargetThatClaimsLateIsFlashedWithinTheWait) {
  const uint64_t kNever = UINT64_MAX;
  struct {
    const char* name;
    uint64_t claimDelayMicros;  // kNever: no claim at all
    uint32_t waitSeconds;
    JobOutcome outcome;
    size_t requests;    // Requests for Address Claimed the tool sent
    std::string error;  // standard error's account, for a target not detected
  } const cases[] = {
      {"1.5 s late, waited for 5 s", 1500000, 5, JobOutcome::Succeeded, 2, ""},
      {"1.5 s late, no wait", 1500000, 0, JobOutcome::NotDetected, 1,
       "No address claim from address 32 (0x20) came within 100 ms of the Request for Address "
       "Claimed; no node claimed an address.\n"},
      {"1.5 s late, waited for 1 s", 1500000, 1, JobOutcome::NotDetected, 1,
       "No address claim from address 32 (0x20) came within 1 s of the first Request for "
       "Address Claimed (--wait-for-device, asked once a second); no node claimed an "
       "address.\n"},
      {"never, waited for 5 s", kNever, 5, JobOutcome::NotDetected, 5,
       "No address claim from address 32 (0x20) came within 5 s of the first Request for "
       "Address Claimed (--wait-for-device, asked once a second); no node claimed an "
       "address.\n"},
      {"on time, waited for 5 s", 3000, 5, JobOutcome::Succeeded, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlashRun run;
    SimDeviceOptions options;
    options.claim = c.claimDelayMicros != kNever;
    options.claimDelayMicros = c.claimDelayMicros == kNever ? 0 : c.claimDelayMicros;
    JobSettings settings;
    settings.waitForDeviceSeconds = c.waitSeconds;
    run.go(options, 4096, false, 600, settings);
    EXPECT_EQ(run.rig.job->outcome, c.outcome) << jobOutcomeName(run.rig.job->outcome);
    EXPECT_EQ(run.toolFramesWithFormat(kPfRequest).size(), c.requests);
    if (c.outcome == JobOutcome::Succeeded) {
      EXPECT_EQ(run.console(), kOk);
      run.expectFlashHoldsImage();
      EXPECT_TRUE(run.violations().empty()) << run.violations().front();
    } else {
      EXPECT_EQ(run.console(), kInitialized + kNotDetected + kPause);
      EXPECT_EQ(afterMemoryMap(run.rig.vp.errors), c.error);
      EXPECT_EQ(exitStatusOf(*run.rig.job), kExitNotDetected);
    }
    run.expectNothingLeftOver();
  }
}

// A stop from the operator: at the next iteration, the open transfer gets its abort and the
// device the closing request; the outcome line says so, and there is no key to wait for.
TEST(FlashStop, AStopClosesWhatIsOpenAndSkipsThePause) {
  struct {
    const char* name;
    uint64_t afterMicros;           // from the run's start
    std::vector<uint32_t> lastIds;  // the tool's last frames
    std::string line;
    bool claim = true;  // the device answers the Request for Address Claimed
  } const cases[] = {
      {"while claiming",
       20000,
       {0x18EEFF80},
       "Stopped by the operator before programming began; nothing was sent to the device.\n"},
      {"while looking for the target",
       120000,
       {0x18EAFF80},
       "Stopped by the operator before programming began; nothing was sent to the device.\n"},
      {"while looking for a target that never answers",
       120000,
       {0x18EAFF80},
       "Stopped by the operator before programming began; nothing was sent to the device.\n",
       false},
      {"amid a block's packets",
       400000,
       {0x1CEB2080, 0x1CEC2080, 0x18D92080},
       "Stopped by the operator while the tool sent the data of the Write of 1024 bytes at "
       "0x08010000; the device was told to close the operation.\n"},
      {"while the erase runs",
       185000,
       {0x18D92080, 0x18D92080},
       "Stopped by the operator while the tool waited for the erase to complete; the device "
       "was told to close the operation.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlashRun run;
    run.rig.vp.stopAtMicros = run.rig.bus.nowMicros + c.afterMicros;
    SimDeviceOptions options;
    options.claim = c.claim;
    run.go(options, 4096, /*log=*/true);
    EXPECT_EQ(run.rig.job->outcome, JobOutcome::Interrupted);
    EXPECT_EQ(run.rig.vp.pauses, 0u);
    EXPECT_EQ(afterMemoryMap(run.rig.vp.errors), c.line);
    const std::string console = run.rig.vp.console;
    const std::string tail = "\nPrograming failed: Interrupted\n\n";
    ASSERT_GE(console.size(), tail.size());
    EXPECT_EQ(console.substr(console.size() - tail.size()), tail);
    const std::vector<CanFrame> sent = run.rig.toolFrames();
    ASSERT_GE(sent.size(), c.lastIds.size());
    for (size_t i = 0; i < c.lastIds.size(); ++i) {
      EXPECT_EQ(sent[sent.size() - c.lastIds.size() + i].id, c.lastIds[i]) << i;
    }
    if (c.lastIds.back() == 0x18D92080) {
      const uint8_t closing[8] = {0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};
      EXPECT_EQ(0, std::memcmp(sent.back().data, closing, 8));
    }
    if (c.lastIds.size() == 3) {
      EXPECT_EQ(sent[sent.size() - 2].data[0], 0xFF);  // the connection abort
    }
    // The log has every frame sent, as whole lines.
    const std::string log = run.rig.readFile(kLogFileName);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n');
    EXPECT_EQ(run.rig.node.logs.frameLog, nullptr);
    EXPECT_FALSE(simDeviceStarted(*run.device));
  }
}

// On a terminal, in log mode, the spinner's line also shows the share acknowledged, rising
// to 100%; without a terminal the console is what it always was (the golden log test).
TEST(FlashProgress, ATerminalSeesThePercentageRiseTo100) {
  FlashRun run;
  run.rig.vp.terminal = true;
  run.go(SimDeviceOptions{}, 20000, /*log=*/true);
  ASSERT_EQ(run.rig.job->outcome, JobOutcome::Succeeded);
  const std::string& console = run.rig.vp.console;
  std::vector<unsigned> percents;
  for (size_t at = console.find("% "); at != std::string::npos; at = console.find("% ", at + 1)) {
    size_t start = at;
    while (start > 0 && console[start - 1] >= '0' && console[start - 1] <= '9') --start;
    percents.push_back(static_cast<unsigned>(std::stoul(console.substr(start, at - start))));
  }
  ASSERT_GT(percents.size(), 10u);  // about four a second over some 15 s
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.back(), 100u);
  EXPECT_NE(console.find("100% 20000/20000 bytes"), std::string::npos);
  // The line is left for the outcome message to end.
  EXPECT_NE(console.find(" \r\nPrograming succesfully finished\n\n"), std::string::npos);
}

// ---- --fast ----------------------------------------------------------------------------

// A fast run on a bus with wire time at 250 kbit/s: each window's packets follow each other
// with no gap but their own time on the wire, each once and in order, and each has one log line.
TEST(FlashFast, AWindowGoesOutBackToBackAtTheSpeedOfTheBus) {
  for (const uint32_t window : {1u, 16u, 147u}) {
    SCOPED_TRACE(window);
    FlashRun run;
    SimDeviceOptions options;
    options.ctsWindow = window;
    JobSettings settings;
    run.setUpFast(options, settings);
    run.go(options, 4096, /*log=*/true, 600, settings);
    ASSERT_EQ(run.rig.job->outcome, JobOutcome::Succeeded);
    run.expectFlashHoldsImage();
    EXPECT_TRUE(run.violations().empty()) << ::testing::PrintToString(run.violations());

    const auto& trace = run.rig.bus.trace;
    size_t packets = 0;
    size_t gapless = 0;
    for (size_t i = 0; i < trace.size(); ++i) {
      if (!trace[i].fromTool || identifierPduFormat(trace[i].frame.id) != kPfTransportData) {
        continue;
      }
      ++packets;
      // Within a window the next packet ends exactly its own wire time after this one.
      if (i + 1 < trace.size() && trace[i + 1].fromTool &&
          identifierPduFormat(trace[i + 1].frame.id) == kPfTransportData &&
          trace[i + 1].frame.data[0] == trace[i].frame.data[0] + 1) {
        EXPECT_EQ(trace[i + 1].micros - trace[i].micros,
                  frameMicrosOnWire(trace[i + 1].frame, 250000));
        ++gapless;
      }
    }
    EXPECT_EQ(packets, 4u * 147u);
    EXPECT_GE(gapless, packets - 4u * ((147u + window - 1) / window));
    // One log line per packet: none written twice, none missing.
    const std::string log = run.rig.readFile(kLogFileName);
    size_t logged = 0;
    for (size_t at = log.find(" 1CEB2080h "); at != std::string::npos;
         at = log.find(" 1CEB2080h ", at + 1)) {
      ++logged;
    }
    EXPECT_EQ(logged, packets);
    run.expectNothingLeftOver();
  }
}

// A transmit queue of one frame: every packet but the first of a window finds it full and
// waits for room; nothing is lost, nothing is logged twice.
TEST(FlashFast, AFullTransmitQueueIsWaitedOutNeverLost) {
  FlashRun run;
  run.rig.bus.toolTransmitCapacity = 1;
  SimDeviceOptions options;
  JobSettings settings;
  run.setUpFast(options, settings);
  run.go(options, 20000, /*log=*/true, 600, settings);
  ASSERT_EQ(run.rig.job->outcome, JobOutcome::Succeeded);
  run.expectFlashHoldsImage();
  EXPECT_TRUE(run.violations().empty()) << ::testing::PrintToString(run.violations());
  EXPECT_GT(run.rig.bus.queueFullWrites, 2800u);  // about one per packet
  EXPECT_EQ(run.rig.job->tally.queueFullWaits, run.rig.bus.queueFullWrites);
  const std::string log = run.rig.readFile(kLogFileName);
  size_t lines = 0;
  for (const char c : log) lines += c == '\n' ? 1 : 0;
  size_t onBusFromTool = 0;
  for (const auto& e : run.rig.bus.trace) onBusFromTool += e.fromTool ? 1 : 0;
  size_t received = 0;
  for (const auto& e : run.rig.bus.trace) {
    received += !e.fromTool && identifierDestination(e.frame.id) == 0x80 &&
                (identifierPduFormat(e.frame.id) == kPfMemoryAccessResponse ||
                 identifierPduFormat(e.frame.id) == kPfTransportControl);
  }
  EXPECT_EQ(lines, onBusFromTool + received);
  run.expectNothingLeftOver();
}

// Three requests at once (the boot close, the Erase, and the closing request when a stray
// transport frame fails the run) into a queue that holds one: the last waits for room and
// still reaches the device.
TEST(FlashQueue, ABurstOfRequestsLosesNone) {
  FlashRun run;
  run.rig.bus.wireTime = true;
  run.rig.bus.toolTransmitCapacity = 1;
  SimDeviceOptions options;
  options.strayEom = SimPoint{SimEvent::Boot, 1};
  run.go(options, 4000);
  ASSERT_EQ(run.rig.job->outcome, JobOutcome::Failed);
  EXPECT_GT(run.rig.bus.queueFullWrites, 0u);
  std::vector<std::vector<uint8_t>> requests;
  for (const auto& e : run.rig.bus.trace) {
    if (e.fromTool && identifierPduFormat(e.frame.id) == kPfMemoryAccessRequest) {
      requests.emplace_back(e.frame.data, e.frame.data + 8);
    }
  }
  ASSERT_GE(requests.size(), 3u);
  const std::vector<uint8_t> erase{0x01, 0x01, 0x00, 0x00, 0x01, 0x08, 0x01, 0x00};
  const std::vector<uint8_t> closing{0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};
  EXPECT_EQ(requests[requests.size() - 2], erase);
  EXPECT_EQ(requests.back(), closing);
}

// A write the adapter refuses outright, amid a block's packets, ends the run as an abort does:
// the transfer is given up and the closing request sent, rather than a gap left in the flash.
TEST(FlashFast, AWriteThatFailsEndsTheRunNotLeavesAGap) {
  FlashRun run;
  run.rig.bus.failWriteNumber = 11 + 5 + 2 * 147 + 40;  // past the claims, the boot, the erase
  SimDeviceOptions options;
  JobSettings settings;
  run.setUpFast(options, settings);
  run.go(options, 8192, false, 600, settings);
  EXPECT_EQ(run.rig.job->outcome, JobOutcome::Failed);
  EXPECT_EQ(run.console(), kFlashed + kInvalid + kPause);
  const std::vector<CanFrame> sent = run.rig.toolFrames();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[sent.size() - 2].id, 0x1CEC2080u);  // the connection abort
  EXPECT_EQ(sent[sent.size() - 2].data[0], 0xFF);
  const uint8_t closing[8] = {0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};
  EXPECT_EQ(0, std::memcmp(sent.back().data, closing, 8));
  EXPECT_FALSE(simDeviceStarted(*run.device));
  run.expectNothingLeftOver();
}

// Against the default 5 ms loop the same image takes several times longer in virtual time.
TEST(FlashFast, FastIsFasterThanTheLoop) {
  uint64_t took[2] = {};
  for (const bool fast : {false, true}) {
    FlashRun run;
    SimDeviceOptions options;
    JobSettings settings;
    run.setUpFast(options, settings, fast);  // the default loop on the same bus and device
    run.go(options, 32768, false, 600, settings);
    ASSERT_EQ(run.rig.job->outcome, JobOutcome::Succeeded);
    took[fast ? 1 : 0] = run.rig.bus.nowMicros - run.startMicros;
  }
  EXPECT_GT(took[0], 6 * took[1]) << took[0] << " us against " << took[1] << " us";
}

// Timing of the response timer, the claim phase and the file log.
uint64_t lastToolFrameMicros(const FlashRun& run, uint8_t format, MemCommand command,
                             int occurrence) {
  int seen = 0;
  for (const auto& e : run.rig.bus.trace) {
    if (e.fromTool && identifierPduFormat(e.frame.id) == format &&
        ((e.frame.data[1] >> 1) & 7) == static_cast<uint8_t>(command) && ++seen == occurrence) {
      return e.micros;
    }
  }
  ADD_FAILURE() << "no such frame";
  return 0;
}

TEST(FlashTiming, SilenceAfterAWriteTimesOutTenSecondsAfterTheTimerStarted) {
  FlashRun run;
  SimDeviceOptions options;
  options.silentAfter = SimPoint{SimEvent::Write, 2};
  run.go(options, 4096);
  ASSERT_EQ(run.rig.job->outcome, JobOutcome::TimedOut);
  const uint64_t write = lastToolFrameMicros(run, kPfMemoryAccessRequest, MemCommand::Write, 2);
  // The timer starts with the Write: the first check with 10 s accumulated is 10 s after it.
  EXPECT_EQ(run.rig.bus.nowMicros - write, 10000000u);
  EXPECT_EQ(run.rig.job->state, ProgState::AwaitingResponse);
  // Nothing was sent while waiting.
  EXPECT_EQ(run.rig.bus.trace.back().micros, write);
  run.expectNothingLeftOver();
}

TEST(FlashTiming, AnAnswerAfterNinePointNineSecondsIsHandled) {
  FlashRun run;
  SimDeviceOptions options;
  options.responseDelayMicros = 9900000;
  run.go(options, 1028);
  EXPECT_EQ(run.rig.job->outcome, JobOutcome::Succeeded);
  run.expectFlashHoldsImage();
  EXPECT_TRUE(run.violations().empty()) << ::testing::PrintToString(run.violations());
  run.expectNothingLeftOver();
}

TEST(FlashClaimPhase, ASeedDuringClaimingIsAnsweredAtOnce) {
  FlashRun run;
  SimDeviceOptions options;
  options.earlyResponse = SimEarlyResponse::Seed;
  run.go(options, 2048);
  // The Boot Load with the key goes out before the Request for Address Claimed.
  const auto& trace = run.rig.bus.trace;
  size_t keyed = trace.size(), request = trace.size();
  for (size_t i = 0; i < trace.size(); ++i) {
    if (!trace[i].fromTool) continue;
    const uint8_t format = identifierPduFormat(trace[i].frame.id);
    if (format == kPfRequest && request == trace.size()) request = i;
    if (format == kPfMemoryAccessRequest && keyed == trace.size()) keyed = i;
  }
  ASSERT_LT(keyed, request);
  const uint8_t* b = trace[keyed].frame.data;
  EXPECT_EQ(b[1], 0x0D);  // Boot Load
  EXPECT_EQ(b[5], 0x08);
  EXPECT_NE(b[6] | (b[7] << 8), 0xFFFF);
  EXPECT_EQ(run.rig.job->outcome, JobOutcome::Succeeded);
  run.expectFlashHoldsImage();
  run.expectNothingLeftOver();
}

// 1030 bytes: a block of 1024 and a last one of 8 (the image padded to 1032).
TEST(FlashLog, TwoBlockRunLogsToTheFileAndSpinsOnTheConsole) {
  FlashRun run;
  run.go(SimDeviceOptions{}, 1030, /*log=*/true);
  ASSERT_EQ(run.rig.job->outcome, JobOutcome::Succeeded);
  const std::string log = run.rig.readFile(kLogFileName);
  const std::string expected =
      run.rig.readFile(std::string(TAVRIN_TEST_DATA) + "/two_block_boot_log.txt");
  if (std::getenv("TAVRIN_REGENERATE") != nullptr) {
    std::FILE* f =
        std::fopen((std::string(TAVRIN_TEST_DATA) + "/two_block_boot_log.txt").c_str(), "wb");
    std::fwrite(log.data(), 1, log.size(), f);
    std::fclose(f);
  }
  EXPECT_EQ(log, expected);

  // No frame line on the console: one spinner step per 25 lines written to the file.
  size_t lines = 0;
  for (const char c : log) lines += c == '\n' ? 1 : 0;
  std::string spinner;
  for (size_t step = 0; step < lines / 25; ++step) {
    spinner += "/|\\-"[step % 4];
    spinner += '\r';
  }
  EXPECT_EQ(run.rig.vp.console, kFlashed + spinner + kSucceeded + kPause);
  run.expectFlashHoldsImage();
  run.expectNothingLeftOver();
}

}  // namespace

namespace {

// ---- Reading back: --verify and --verify-only -------------------------------------------

bool isRequest(const CanFrame& f, MemCommand command, uint32_t pointer) {
  const uint32_t at = uint32_t{f.data[2]} | uint32_t{f.data[3]} << 8 | uint32_t{f.data[4]} << 16 |
                      uint32_t{f.data[5]} << 24;
  return ((f.data[1] >> 1) & 7) == static_cast<uint8_t>(command) && at == pointer;
}

size_t countRequests(const FlashRun& run, MemCommand command, uint32_t pointer) {
  size_t n = 0;
  for (const CanFrame& f : run.toolFramesWithFormat(kPfMemoryAccessRequest)) {
    n += isRequest(f, command, pointer) ? 1u : 0u;
  }
  return n;
}

// The bytes the tool reads back are the bytes it wrote; the account says how many: the
// bytes acknowledged, padded to whole words as they were sent.
TEST(FlashVerify, A100001ByteImageReadsBackEqualAndTheApplicationStarts) {
  for (const bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast" : "paced");
    FlashRun run;
    JobSettings settings;
    settings.verify = VerifyMode::AfterWrite;
    settings.fast = fast;
    run.rig.bus.wireTime = fast;
    SimDeviceOptions options;
    options.minPacketGapMicros = fast ? 0 : options.minPacketGapMicros;
    run.go(options, 100001, false, 600, settings);
    EXPECT_EQ(run.rig.job->outcome, JobOutcome::Succeeded);
    EXPECT_EQ(run.console(), kOk);  // standard output as without the option
    EXPECT_NE(run.rig.vp.errors.find("\nVerified: the 100004 bytes read back from the device "
                                     "equal the image ("),
              std::string::npos)
        << run.rig.vp.errors;
    EXPECT_EQ(afterMemoryMap(run.rig.vp.errors).rfind("Wrote 100004 bytes in ", 0), 0u);
    run.expectFlashHoldsImage();
    EXPECT_TRUE(simDeviceStarted(*run.device));
    EXPECT_TRUE(run.violations().empty()) << ::testing::PrintToString(run.violations());
    // Boot Load, its closing, Erase, 98 Writes and the last one's closing; then 57 Reads of
    // at most 1784 bytes, each closed; then the start and its closing.
    EXPECT_EQ(run.toolFramesWithFormat(kPfMemoryAccessRequest).size(),
              3u + 98u + 1u + 57u * 2u + 2u);
    run.expectNothingLeftOver();
  }
}

// The account's write time and rate are the writing's: the read-back has its own time on the
// line below, and a verified flash reads as fast as an unverified one.
TEST(FlashVerify, TheWriteRateLeavesTheReadBackOut) {
  std::string wrote[2];
  for (const bool verify : {false, true}) {
    FlashRun run;
    JobSettings settings;
    settings.verify = verify ? VerifyMode::AfterWrite : VerifyMode::None;
    settings.fast = true;
    run.rig.bus.wireTime = true;
    SimDeviceOptions options;
    options.minPacketGapMicros = 0;
    run.go(options, 20001, false, 600, settings);
    ASSERT_EQ(run.rig.job->outcome, JobOutcome::Succeeded);
    const std::string account = afterMemoryMap(run.rig.vp.errors);
    wrote[verify ? 1 : 0] = account.substr(0, account.find('\n'));
  }
  EXPECT_EQ(wrote[1], wrote[0]);
}

// How a read-back ends against each fault of the device: a failure never starts the
// application, and the device is told with the closing request.
TEST(FlashVerify, EachReadFaultEndsAsItShould) {
  struct Case {
    const char* name;
    std::function<void(SimDeviceOptions&)> device;
    JobOutcome outcome;
    std::string line;  // standard error, from its start; empty: the success line
  };
  const std::string notVerified =
      "The image was written but not verified, and the application was not started; flash "
      "without --verify for such a device.\n";
  const Case cases[] = {
      {"reads refused", [](SimDeviceOptions& o) { o.readRefused = true; }, JobOutcome::Failed,
       "The device refused the Read of 1784 bytes at 0x08010000 (Operation Failed): it does not "
       "allow its flash to be read back. " +
           notVerified},
      {"no answer to the Read",
       [](SimDeviceOptions& o) {
         o.silentAfter = {SimEvent::Read, 1};
       },
       JobOutcome::TimedOut,
       "No answer to the Read of 1784 bytes at 0x08010000 came within 10.0 s. The device may not "
       "allow its flash to be read back. " +
           notVerified},
      {"a packet lost once, asked for again", [](SimDeviceOptions& o) { o.readDrop = {100}; },
       JobOutcome::Succeeded, ""},
      {"a packet lost once in short reads",
       [](SimDeviceOptions& o) {
         o.readDrop = {3};
         o.allowedMax = 100;
       },
       JobOutcome::Succeeded, ""},
      {"three packets lost once each in one read",
       [](SimDeviceOptions& o) {
         o.readDrop = {40, 120, 200};
       },
       JobOutcome::Succeeded, ""},
      {"a seed on the Read", [](SimDeviceOptions& o) { o.seedOnRead = true; },
       JobOutcome::Succeeded, ""},
      {"another group's request to send before the Read's",
       [](SimDeviceOptions& o) { o.readOtherRts = true; }, JobOutcome::Succeeded, ""},
      {"the data given up before its request to send",
       [](SimDeviceOptions& o) { o.readAbort = true; }, JobOutcome::Failed,
       "The device aborted the transfer of the data of the Read of 1784 bytes at 0x08010000: "
       "reason 2, no resources for the transfer.\n"},
      {"a sequence number skipped", [](SimDeviceOptions& o) { o.readSkip = 40; },
       JobOutcome::Failed,
       "The tool aborted the transfer of the data of the Read of 1784 bytes at 0x08010000 after "
       "39 of its 255 packets: reason 7, bad sequence number.\n"},
      {"the data stops halfway", [](SimDeviceOptions& o) { o.readStop = 128; }, JobOutcome::Failed,
       "The tool aborted the transfer of the data of the Read of 1784 bytes at 0x08010000 after "
       "128 of its 255 packets: reason 3, timeout.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlashRun run;
    SimDeviceOptions options;
    c.device(options);
    JobSettings settings;
    settings.verify = VerifyMode::AfterWrite;
    run.go(options, 20001, false, 600, settings);
    EXPECT_EQ(run.rig.job->outcome, c.outcome) << jobOutcomeName(run.rig.job->outcome);
    if (c.outcome == JobOutcome::Succeeded) {
      EXPECT_NE(run.rig.vp.errors.find("\nVerified: the 20004 bytes"), std::string::npos);
      EXPECT_TRUE(simDeviceStarted(*run.device));
    } else {
      EXPECT_EQ(afterMemoryMap(run.rig.vp.errors), c.line);
      EXPECT_EQ(countRequests(run, MemCommand::BootLoad, 0x08010000), 0u);
      EXPECT_FALSE(simDeviceStarted(*run.device));
    }
    if (c.outcome == JobOutcome::Failed) {
      const auto requests = run.toolFramesWithFormat(kPfMemoryAccessRequest);
      EXPECT_TRUE(isRequest(requests.back(), MemCommand::OperationCompleted, 0));
    }
    run.expectFlashHoldsImage();  // what was written stands; only the start is withheld
    run.expectNothingLeftOver();
    if (c.outcome == JobOutcome::Succeeded) {
      EXPECT_TRUE(run.violations().empty()) << ::testing::PrintToString(run.violations());
    }
  }
}

// A request to send for another parameter group before the Read's data: the tool refuses it
// with an abort naming that group (no resources, reason 2), and the read-back goes on.
TEST(FlashVerify, AnotherGroupsRequestToSendIsRefusedByItsNumberAndTheReadGoesOn) {
  FlashRun run;
  SimDeviceOptions options;
  options.readOtherRts = true;
  JobSettings settings;
  settings.verify = VerifyMode::AfterWrite;
  run.go(options, 20001, false, 600, settings);
  EXPECT_EQ(run.rig.job->outcome, JobOutcome::Succeeded) << run.rig.vp.errors;
  std::vector<std::array<uint8_t, 8>> aborts;
  for (const CanFrame& f : run.toolFramesWithFormat(kPfTransportControl)) {
    if (f.data[0] == kTpCmAbort) {
      aborts.push_back(
          {f.data[0], f.data[1], f.data[2], f.data[3], f.data[4], f.data[5], f.data[6], f.data[7]});
    }
  }
  EXPECT_EQ(aborts, (std::vector<std::array<uint8_t, 8>>{
                        {0xFF, kTpAbortNoResources, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00}}));
  EXPECT_TRUE(simDeviceStarted(*run.device));
  EXPECT_TRUE(run.violations().empty()) << ::testing::PrintToString(run.violations());
  run.expectNothingLeftOver();
}

// The device gives the Read's data up before its request to send: the run ends at once as
// failed, whatever the wait limit, none included.
TEST(FlashVerify, TheDevicesAbortBeforeItsRequestToSendEndsTheRunAtOnce) {
  for (const uint32_t waitLimit : {60u, 0u}) {
    SCOPED_TRACE(waitLimit);
    FlashRun run;
    SimDeviceOptions options;
    options.readAbort = true;
    JobSettings settings;
    settings.verify = VerifyMode::AfterWrite;
    settings.waitLimitSeconds = waitLimit;
    run.go(options, 20001, false, 600, settings);
    EXPECT_EQ(run.rig.job->outcome, JobOutcome::Failed) << jobOutcomeName(run.rig.job->outcome);
    uint64_t readAt = 0;
    for (const auto& e : run.rig.bus.trace) {
      if (e.fromTool && identifierPduFormat(e.frame.id) == kPfMemoryAccessRequest &&
          isRequest(e.frame, MemCommand::Read, 0x08010000)) {
        readAt = e.micros;
      }
    }
    ASSERT_GT(readAt, 0u);
    EXPECT_LT(run.rig.bus.nowMicros - readAt, 100000u);  // the abort's iteration, not a wait
    EXPECT_FALSE(simDeviceStarted(*run.device));
    run.expectNothingLeftOver();
  }
}

// A bit error in the flash: the run fails, names the address and both bytes, and the
// application is not started.
TEST(FlashVerify, AChangedByteIsNamedAndTheApplicationIsNotStarted) {
  FlashRun run;
  SimDeviceOptions options;
  options.readChangeAddress = 0x08012345;
  JobSettings settings;
  settings.verify = VerifyMode::AfterWrite;
  run.go(options, 100001, false, 600, settings);
  EXPECT_EQ(run.rig.job->outcome, JobOutcome::Failed);
  EXPECT_EQ(run.console(), kBad);
  const uint8_t expected = run.image[0x2345];
  EXPECT_EQ(afterMemoryMap(run.rig.vp.errors),
            formatText("Verify failed: the device's flash at 0x08012345 holds 0x%02X where the "
                       "image has 0x%02X (the first difference); the application was not "
                       "started.\n",
                       static_cast<unsigned>(expected ^ 0x5A), static_cast<unsigned>(expected)));
  EXPECT_EQ(countRequests(run, MemCommand::BootLoad, 0x08010000), 0u);
  const auto requests = run.toolFramesWithFormat(kPfMemoryAccessRequest);
  EXPECT_TRUE(isRequest(requests.back(), MemCommand::OperationCompleted, 0));
  EXPECT_FALSE(simDeviceStarted(*run.device));
  EXPECT_TRUE(run.violations().empty()) << ::testing::PrintToString(run.violations());
  run.expectNothingLeftOver();
}

// A tail of 7 bytes or fewer comes as one DM16 frame, without the transport.
TEST(FlashVerify, AShortLastReadComesInOneFrame) {
  FlashRun run;
  JobSettings settings;
  settings.verify = VerifyMode::AfterWrite;
  run.go(SimDeviceOptions{}, 1788, false, 600, settings);  // 1784 + 4
  EXPECT_EQ(run.rig.job->outcome, JobOutcome::Succeeded);
  size_t singleFrames = 0;
  for (const auto& e : run.rig.bus.trace) {
    if (!e.fromTool && identifierPduFormat(e.frame.id) == kPfBinaryDataTransfer) {
      ++singleFrames;
      EXPECT_EQ(e.frame.data[0], 4);
    }
  }
  EXPECT_EQ(singleFrames, 1u);
  EXPECT_EQ(countRequests(run, MemCommand::Read, 0x08010000 + 1784), 1u);
  run.expectNothingLeftOver();
}

// --verify-only: into the bootloader, read and compare, start; no Erase, no Write. It wrote
// nothing, so a difference too leaves the device as it found it: the final Boot Load, then
// the failure.
TEST(FlashVerifyOnly, ADeviceHoldingTheImagePassesAndOneHoldingAnotherFails) {
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same ? "the image" : "another image");
    FlashRun run;
    run.beforeRun = [same](FlashRun& r) {
      std::vector<uint8_t> held = r.image;
      if (!same) held[0x1000] ^= 0x01;
      simDeviceLoadFlash(*r.device, held.data(), held.size());
    };
    JobSettings settings;
    settings.verify = VerifyMode::Only;
    run.go(SimDeviceOptions{}, 20001, false, 600, settings);
    EXPECT_EQ(countRequests(run, MemCommand::Erase, 0x08010000), 0u);
    EXPECT_EQ(run.writeLengths().size(), 0u);
    EXPECT_EQ(simDeviceBytesWritten(*run.device), 0u);
    EXPECT_EQ(countRequests(run, MemCommand::BootLoad, 0x08010000), 1u);
    EXPECT_TRUE(simDeviceStarted(*run.device));
    const auto requests = run.toolFramesWithFormat(kPfMemoryAccessRequest);
    EXPECT_TRUE(isRequest(requests.back(), MemCommand::OperationCompleted, 0x08010000));
    if (same) {
      EXPECT_EQ(run.rig.job->outcome, JobOutcome::Succeeded);
      EXPECT_EQ(run.console(), kOk);
      EXPECT_NE(run.rig.vp.errors.find(" Nothing was written.\n"), std::string::npos);
      // The image's own bytes: not the padding of its last word.
      EXPECT_EQ(afterMemoryMap(run.rig.vp.errors).rfind("Verified: the 20001 bytes read back", 0),
                0u);
    } else {
      EXPECT_EQ(run.rig.job->outcome, JobOutcome::Failed);
      EXPECT_EQ(run.console(), kBad);
      EXPECT_EQ(afterMemoryMap(run.rig.vp.errors),
                formatText("Verify failed: the device's flash at 0x08011000 holds 0x%02X where "
                           "the image has 0x%02X (the first difference); nothing was written, "
                           "and the final Boot Load left the device as it was found.\n",
                           static_cast<unsigned>(run.image[0x1000] ^ 0x01),
                           static_cast<unsigned>(run.image[0x1000])));
      // The Read that found it is closed like any other; no Read follows it.
      EXPECT_EQ(countRequests(run, MemCommand::OperationCompleted, 0), 0u);
      EXPECT_EQ(countRequests(run, MemCommand::Read, 0x08010000 + 1784 * 3), 0u);
    }
    EXPECT_TRUE(run.violations().empty()) << ::testing::PrintToString(run.violations());
    run.expectNothingLeftOver();
  }
}

// A Read that fails under --verify-only: the device answered, so the tool leaves it as it
// found it (the Read given up and closed, the final Boot Load), then fails. A device that
// fell silent gets nothing more.
TEST(FlashVerifyOnly, EachReadFaultLeavesTheDeviceAsItFoundIt) {
  struct Case {
    const char* name;
    std::function<void(SimDeviceOptions&)> device;
    JobOutcome outcome;
    std::string line;  // standard error after the memory map
  };
  const std::string leftAsFound = " The final Boot Load left the device as it was found.\n";
  const Case cases[] = {
      {"reads refused", [](SimDeviceOptions& o) { o.readRefused = true; }, JobOutcome::Failed,
       "The device refused the Read of 1784 bytes at 0x08010000 (Operation Failed): it does not "
       "allow its flash to be read back. Its image cannot be checked with --verify-only." +
           leftAsFound},
      {"a sequence number skipped", [](SimDeviceOptions& o) { o.readSkip = 40; },
       JobOutcome::Failed,
       "The tool aborted the transfer of the data of the Read of 1784 bytes at 0x08010000 after "
       "39 of its 255 packets: reason 7, bad sequence number." +
           leftAsFound},
      {"the data given up before its request to send",
       [](SimDeviceOptions& o) { o.readAbort = true; }, JobOutcome::Failed,
       "The device aborted the transfer of the data of the Read of 1784 bytes at 0x08010000: "
       "reason 2, no resources for the transfer." +
           leftAsFound},
      {"no answer to the Read",
       [](SimDeviceOptions& o) {
         o.silentAfter = {SimEvent::Read, 1};
       },
       JobOutcome::TimedOut,
       "No answer to the Read of 1784 bytes at 0x08010000 came within 10.0 s. The device may not "
       "allow its flash to be read back. Its image cannot be checked with --verify-only.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlashRun run;
    run.beforeRun = [](FlashRun& r) {
      simDeviceLoadFlash(*r.device, r.image.data(), r.image.size());
    };
    SimDeviceOptions options;
    c.device(options);
    JobSettings settings;
    settings.verify = VerifyMode::Only;
    run.go(options, 20001, false, 600, settings);
    EXPECT_EQ(run.rig.job->outcome, c.outcome) << jobOutcomeName(run.rig.job->outcome);
    EXPECT_EQ(afterMemoryMap(run.rig.vp.errors), c.line);
    const bool started = c.outcome == JobOutcome::Failed;
    EXPECT_EQ(countRequests(run, MemCommand::BootLoad, 0x08010000), started ? 1u : 0u);
    EXPECT_EQ(simDeviceStarted(*run.device), started);
    if (started) {
      const auto requests = run.toolFramesWithFormat(kPfMemoryAccessRequest);
      EXPECT_TRUE(isRequest(requests.back(), MemCommand::OperationCompleted, 0x08010000));
    }
    EXPECT_EQ(simDeviceBytesWritten(*run.device), 0u);
    run.expectNothingLeftOver();
  }
}

// Intel HEX text for `runs` of data, each (address, bytes), in records of at most 16 bytes.
std::string hexFile(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& runs) {
  std::string text;
  auto record = [&text](uint8_t type, uint16_t offset, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> bytes{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(offset >> 8),
                               static_cast<uint8_t>(offset & 0xFF), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    const int sum = std::accumulate(bytes.begin(), bytes.end(), 0);
    bytes.push_back(static_cast<uint8_t>(-sum & 0xFF));
    text += ':';
    for (const uint8_t b : bytes) text += formatText("%02X", static_cast<unsigned>(b));
    text += '\n';
  };
  for (const auto& [address, data] : runs) {
    record(4, 0, {static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16)});
    for (size_t at = 0; at < data.size(); at += 16) {
      const size_t n = std::min<size_t>(16, data.size() - at);
      record(0, static_cast<uint16_t>((address & 0xFFFF) + at),
             std::vector<uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(at),
                                  data.begin() + static_cast<std::ptrdiff_t>(at + n)));
    }
  }
  record(1, 0, {});
  return text;
}

// What each mode compares: --verify-only the image's own data bytes (a device flashed by
// another tool may hold anything in the gaps a range merges, the padding to whole words and
// the growth of a short range, srec_cat and objcopy fill them with 0x00); --verify every
// byte it wrote, the 0xFF between the data included.
TEST(FlashVerifyOnly, ComparesTheImagesDataAndVerifyEveryByteWritten) {
  // 100 bytes, a gap of 156 (merged into one range), 101 bytes (padded to a whole word), and
  // 3 bytes on their own (a range grown to what the transport carries).
  const std::vector<uint8_t> data = TestRig::makeImage(204);
  const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> runs{
      {0x08010000, std::vector<uint8_t>(data.begin(), data.begin() + 100)},
      {0x08010100, std::vector<uint8_t>(data.begin() + 100, data.begin() + 201)},
      {0x08011000, std::vector<uint8_t>(data.begin() + 201, data.end())}};
  struct Case {
    const char* name;
    VerifyMode mode;
    uint32_t changed;  // a flash address that reads back other than the image; 0: none
    JobOutcome outcome;
    std::string line;  // standard error after the map, from its start
  };
  const Case cases[] = {
      {"--verify-only, the gaps at 0x00", VerifyMode::Only, 0, JobOutcome::Succeeded,
       "Verified: the 204 bytes read back from the device equal the image ("},
      {"--verify-only, a data byte differs", VerifyMode::Only, 0x08010100 + 50, JobOutcome::Failed,
       "Verify failed: the device's flash at 0x08010132 holds "},
      {"--verify, a byte of the merged gap differs", VerifyMode::AfterWrite, 0x08010080,
       JobOutcome::Failed,
       "Verify failed: the device's flash at 0x08010080 holds 0xA5 where the image has 0xFF "
       "(the first difference); the application was not started.\n"},
      {"--verify, a padding byte differs", VerifyMode::AfterWrite, 0x08010166, JobOutcome::Failed,
       "Verify failed: the device's flash at 0x08010166 holds 0xA5 where the image has 0xFF "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlashRun run;
    run.beforeRun = [&runs, &c](FlashRun& r) {
      // The content makes it a HEX file, whatever its name.
      const std::string text = hexFile(runs);
      r.rig.writeFile("image.bin", std::vector<uint8_t>(text.begin(), text.end()));
      if (c.mode == VerifyMode::Only) {
        std::vector<uint8_t> held(0x1100, 0x00);  // flashed by a tool that fills with 0x00
        for (const auto& [address, bytes] : runs) {
          std::copy(bytes.begin(), bytes.end(), held.begin() + (address - 0x08010000));
        }
        simDeviceLoadFlash(*r.device, held.data(), held.size());
      }
    };
    SimDeviceOptions options;
    options.readChangeAddress = c.changed;
    JobSettings settings;
    settings.verify = c.mode;
    run.go(options, 1024, false, 600, settings);
    EXPECT_EQ(run.rig.job->outcome, c.outcome) << run.rig.vp.errors;
    std::string account = afterMemoryMap(run.rig.vp.errors);
    if (account.rfind("Wrote ", 0) == 0) account = account.substr(account.find('\n') + 1);
    EXPECT_EQ(account.rfind(c.line, 0), 0u) << run.rig.vp.errors;
    EXPECT_TRUE(run.violations().empty()) << ::testing::PrintToString(run.violations());
    run.expectNothingLeftOver();
  }
}

}  // namespace

namespace {

// The frames the tool sent to the target from the first of `format` on, and the time of each.
std::vector<BusTraceEntry> toolTrace(const FlashRun& run) {
  std::vector<BusTraceEntry> out;
  for (const BusTraceEntry& e : run.rig.bus.trace) {
    if (e.fromTool) out.push_back(e);
  }
  return out;
}

bool isIdentificationRequest(const CanFrame& f) {
  return identifierPduFormat(f.id) == kPfRequest && identifierDestination(f.id) == 0x20;
}

// Without --identify or --record nothing is asked: no frame and no line more than ever; with
// it, the three Requests go to the target before the first Boot Load, and the answers are one
// line each on standard error.
TEST(FlashIdentify, AskedOnlyWhenToldAndBeforeTheFirstBootLoad) {
  {
    FlashRun run;
    run.go(SimDeviceOptions{}, 4096);
    for (const BusTraceEntry& e : toolTrace(run)) EXPECT_FALSE(isIdentificationRequest(e.frame));
    EXPECT_EQ(run.rig.vp.errors.find("Device:"), std::string::npos);
    EXPECT_EQ(run.rig.vp.errors.find("Software"), std::string::npos);
  }
  FlashRun run;
  SimDeviceOptions options;
  options.serial = "SN-000123";
  options.software = "APP-1.0";
  options.softwareAfter = "APP-2.0";
  run.go(options, 4096, false, 600, identifying());
  ASSERT_EQ(run.rig.job->outcome, JobOutcome::Succeeded);
  const std::vector<BusTraceEntry> sent = toolTrace(run);
  size_t firstRequest = sent.size();
  size_t firstDm14 = sent.size();
  for (size_t i = sent.size(); i-- > 0;) {
    if (isIdentificationRequest(sent[i].frame)) firstRequest = i;
    if (identifierPduFormat(sent[i].frame.id) == kPfMemoryAccessRequest) firstDm14 = i;
  }
  ASSERT_LT(firstRequest + 2, sent.size());
  EXPECT_LT(firstRequest, firstDm14);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(isIdentificationRequest(sent[firstRequest + i].frame)) << i;
    EXPECT_EQ(sent[firstRequest + i].frame.len, 3);
  }
  EXPECT_EQ(sent[firstRequest].frame.data[0], 0xEB);
  EXPECT_EQ(sent[firstRequest + 1].frame.data[0], 0xDA);
  EXPECT_EQ(sent[firstRequest + 2].frame.data[0], 0xC5);
  const std::string errors = afterMemoryMap(run.rig.vp.errors);
  EXPECT_EQ(
      errors.rfind("Device: make \"TAVRN\", model \"SIM-BOOT\", serial number \"SN-000123\", unit "
                   "number \"1\"; ECU part number \"SIM-BL-1\", serial number \"SN-000123\", "
                   "location \"bench\", type \"bootloader\", manufacturer \"Tavrin\", hardware ID "
                   "\"SIM-HW-1\"\nSoftware before: \"APP-1.0\"\n",
                   0),
      0u)
      << errors;
  EXPECT_NE(errors.find("\nSoftware after: \"APP-2.0\"\nWrote 4096 bytes in "), std::string::npos)
      << errors;
  EXPECT_EQ(run.console(), kOk);
  EXPECT_TRUE(run.violations().empty()) << run.violations().front();
}

// A device that answers none of the three costs the exchange's 1.25 s and at most 1.3 s, and
// fails nothing.
TEST(FlashIdentify, ADeviceThatAnswersNoneCostsAtMostOnePointThreeSeconds) {
  FlashRun run;
  SimDeviceOptions options;
  options.identAnswer = SimIdentAnswer::Silent;
  run.go(options, 4096, false, 600, identifying());
  ASSERT_EQ(run.rig.job->outcome, JobOutcome::Succeeded);
  uint64_t asked = 0;
  uint64_t bootLoad = 0;
  for (const BusTraceEntry& e : toolTrace(run)) {
    if (asked == 0 && isIdentificationRequest(e.frame)) asked = e.micros;
    if (bootLoad == 0 && identifierPduFormat(e.frame.id) == kPfMemoryAccessRequest) {
      bootLoad = e.micros;
    }
  }
  ASSERT_NE(asked, 0u);
  EXPECT_GE(bootLoad - asked, kTpT3Micros);
  EXPECT_LE(bootLoad - asked, 1300000u);
  EXPECT_EQ(afterMemoryMap(run.rig.vp.errors)
                .rfind("Device: component identification no answer; ECU identification no "
                       "answer\nSoftware before: no answer\n",
                       0),
            0u)
      << run.rig.vp.errors;
  EXPECT_NE(run.rig.vp.errors.find("\nSoftware after: no answer\n"), std::string::npos);
}

// After the flash the started application is asked for its software once it claims its
// address again (its claim may come as the run's last frames are still being read), or 2 s
// after the final exchange when it does not.
TEST(FlashIdentify, AskedAgainOnceTheDeviceClaimsOrTwoSecondsAfterTheFinalExchange) {
  const auto wroteLine = [](const std::string& errors) {
    const size_t at = errors.find("Wrote ");
    return at == std::string::npos ? std::string() : errors.substr(at, errors.find('\n', at) - at);
  };
  FlashRun plain;
  plain.go(SimDeviceOptions{}, 4096);
  ASSERT_FALSE(wroteLine(plain.rig.vp.errors).empty());
  const struct {
    const char* name;
    bool reclaims;
    uint64_t claimDelayMicros;
  } cases[] = {
      {"claims again", true, 3000},
      {"claims again at once", true, 0},
      {"does not claim again", false, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool reclaims = c.reclaims;
    FlashRun run;
    SimDeviceOptions options;
    options.reclaimAfterStart = reclaims;
    options.claimDelayMicros = c.claimDelayMicros;
    run.go(options, 4096, false, 600, identifying());
    ASSERT_EQ(run.rig.job->outcome, JobOutcome::Succeeded);
    const std::vector<BusTraceEntry> sent = toolTrace(run);
    size_t last = sent.size() - 1;
    while (last > 0 && !isIdentificationRequest(sent[last].frame)) --last;
    ASSERT_EQ(sent[last].frame.data[0], 0xDA);  // Software Identification again
    const uint64_t finalExchange = sent[last - 1].micros;
    EXPECT_EQ(identifierPduFormat(sent[last - 1].frame.id), kPfMemoryAccessRequest);
    const uint64_t waited = sent[last].micros - finalExchange;
    if (reclaims) {
      EXPECT_LT(waited, 20000u);
    } else {
      EXPECT_GE(waited, 2000000u);
      EXPECT_LT(waited, 2010000u);
    }
    EXPECT_NE(run.rig.vp.errors.find("\nSoftware after: \"SIM-APP-1.0\"\n"), std::string::npos);
    // The writing's time leaves the wait out: as without asking.
    EXPECT_EQ(wroteLine(run.rig.vp.errors), wroteLine(plain.rig.vp.errors));
    EXPECT_TRUE(run.violations().empty()) << run.violations().front();
  }
}

// The started application may claim its address while the run's last frames are still being
// read, before the tool asks again: that claim counts, and the Request goes at once.
TEST(FlashIdentify, AClaimReadWithTheRunsLastFramesIsNotLost) {
  TestRig rig;
  rig.openJobOnTheBus();
  FlashJob& job = *rig.job;
  job.settings.identify = true;
  ASSERT_TRUE(beginIdentification(job, 1000));
  EXPECT_FALSE(stepIdentification(job, 1000 + kTpT3Micros));  // nothing came: over
  job.outcome = JobOutcome::Succeeded;  // the final exchange, read in the same drain as:
  const CanFrame claim = extendedFrame(0x18EEFF20, {0xDE, 0xBC, 0x8A, 0x0C, 0x11, 0x80, 0, 0});
  takeIdentificationFrame(job, claim, 2000000);
  const size_t before = rig.toolFrames().size();
  ASSERT_TRUE(startAfterFlash(job, 2000000));
  EXPECT_TRUE(stepAfterFlash(job, 2000000));
  const std::vector<CanFrame> sent = rig.toolFrames();
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back().id, 0x18EA2080u);
  EXPECT_EQ(sent.back().data[0], 0xDA);
}

// A stop while the device is asked: the run is interrupted at once, the lines say what came.
TEST(FlashIdentify, AStopWhileAskingEndsTheRunWithWhatCame) {
  FlashRun run;
  SimDeviceOptions options;
  options.identAnswer = SimIdentAnswer::Silent;
  run.rig.vp.stopAtMicros = run.rig.bus.nowMicros + 500000;
  run.go(options, 4096, false, 600, identifying());
  EXPECT_EQ(run.rig.job->outcome, JobOutcome::Interrupted);
  EXPECT_NE(run.rig.vp.errors.find("Device: component identification no answer; ECU "
                                   "identification no answer\nSoftware before: no answer\n"),
            std::string::npos)
      << run.rig.vp.errors;
  EXPECT_EQ(run.rig.vp.errors.find("Software after"), std::string::npos);
  for (const BusTraceEntry& e : toolTrace(run)) {
    EXPECT_NE(identifierPduFormat(e.frame.id), kPfMemoryAccessRequest);
  }
  EXPECT_EQ(run.rig.vp.pauses, 0u);
}

}  // namespace
