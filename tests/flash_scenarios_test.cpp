// Whole runs against the simulated bootloader device in virtual time. Each row: how the
// device behaves, what the console shows (frame log lines aside), the outcome, and what
// ends up in the device's flash. Every run ends with nothing left over.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <sstream>

#include "can/j1939.h"
#include "flash/memory_access.h"
#include "report/frame_log.h"
#include "sim/sim_device.h"
#include "tests/support/expected_text.h"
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
  void go(SimDeviceOptions options, size_t imageSize, bool log = false,
          uint64_t limitSeconds = 600) {
    options.name = kDeviceName;
    device = simDeviceAttach(rig.bus, options);
    image = TestRig::makeImage(imageSize);
    rig.writeFile("image.bin", image);
    startMicros = rig.bus.nowMicros;
    ASSERT_TRUE(openJob(*rig.job, TestRig::options("image.bin", 0x20, 0x80, log)));
    while (rig.job->outcome == JobOutcome::Running &&
           rig.bus.nowMicros - startMicros < limitSeconds * 1000000) {
      runLoopIteration(*rig.job);
    }
    finishJob(*rig.job);
  }

  std::string console() const { return withoutLogLines(rig.vp.console); }

  // The device's application area against the image padded to a multiple of four (0xFF).
  void expectFlashHoldsImage() const {
    const uint8_t* flash = simDeviceFlash(*device);
    const size_t padded = (image.size() | 3) + 1;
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
    EXPECT_TRUE(rig.bus.toolQueue.empty()) << rig.bus.toolQueue.size() << " frames unread";
    EXPECT_EQ(rig.job->logFile, nullptr);
    EXPECT_EQ(rig.vp.pauses, 1u);
  }

  std::vector<std::string> violations() const { return simDeviceViolations(*device); }

  // DM14 requests the tool sent, decoded from the trace.
  std::vector<CanFrame> toolFramesWithFormat(uint8_t format) const {
    std::vector<CanFrame> out;
    for (const auto& e : rig.bus.trace) {
      if (e.fromTool && identifierPduFormat(e.frame.id) == format) out.push_back(e.frame);
    }
    return out;
  }
};

struct Scenario {
  const char* name;
  size_t imageSize;
  std::function<void(SimDeviceOptions&)> device;
  JobOutcome outcome;
  std::string console;
  bool flashHoldsImage;
  size_t violations = 0;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class FlashScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(FlashScenario, Runs) {
  const Scenario& s = GetParam();
  FlashRun run;
  SimDeviceOptions options;
  if (s.device) s.device(options);
  run.go(options, s.imageSize);
  EXPECT_EQ(run.rig.job->outcome, s.outcome) << jobOutcomeName(run.rig.job->outcome);
  EXPECT_EQ(run.console(), s.console);
  if (s.flashHoldsImage) {
    run.expectFlashHoldsImage();
    EXPECT_TRUE(simDeviceStarted(*run.device));
  }
  EXPECT_EQ(run.violations().size(), s.violations) << ::testing::PrintToString(run.violations());
  if (s.outcome == JobOutcome::Failed) {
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

const Scenario kScenarios[] = {
    Scenario{"image_1024", 1024, nullptr, JobOutcome::Succeeded, kOk, true},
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
    Scenario{"other_cts_count_then_the_right_one", 4096,
             [](SimDeviceOptions& o) { o.firstCtsCount = 3; }, JobOutcome::Succeeded, kOk, true},
    Scenario{"failed_behind_the_final_completed", 4096,
             [](SimDeviceOptions& o) { o.failAfterStart = true; }, JobOutcome::Failed,
             kFlashed + kInvalid + kPause, true, 1},  // the closing request finds the start closed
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
    Scenario{"allowed_2000", 4096, [](SimDeviceOptions& o) { o.allowedExact = 2000; },
             JobOutcome::Failed, kBad, false},
    Scenario{"failed_third_write", 4096, [](SimDeviceOptions& o) { o.failWrite = 3; },
             JobOutcome::Failed, kBad, false},
    Scenario{"abort_instead_of_cts", 4096, [](SimDeviceOptions& o) { o.abortRts = 1; },
             JobOutcome::Failed, kBad, false},
    Scenario{"cts_while_sending", 4096,
             [](SimDeviceOptions& o) {
               o.strayCts = SimPoint{SimEvent::Data, 1};
             },
             JobOutcome::Failed, kBad, false},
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
};

INSTANTIATE_TEST_SUITE_P(Device, FlashScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace

namespace {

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
  // The timer's first interval starts at the previous iteration's check, one 5 ms loop
  // before the Write: the first check with 10 s or more accumulated is 9.995 s after it.
  EXPECT_EQ(run.rig.bus.nowMicros - write, 9995000u);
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

TEST(FlashLog, TwoBlockRunLogsToTheFileAndSpinsOnTheConsole) {
  FlashRun run;
  run.go(SimDeviceOptions{}, 1024, /*log=*/true);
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
