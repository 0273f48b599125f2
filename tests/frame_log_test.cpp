// The frame log line (time column, identifier, length, data), where it goes (file or
// console), the spinner that stands in for it on the console, and the adapter error box.
#include "report/frame_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "report/adapter_error.h"
#include "tests/support/frames.h"
#include "tests/support/test_rig.h"

namespace {

// Checks text output by comparing whole strings, so spacing and line ends count too. The
// formatting tests run tables of frames and times through lineFor, which needs no console or file.
// The routing tests use LogFixture, where a null or open logFile decides whether a line reaches
// the virtual console or the disk, and where the spinner counters carry over from call to call.
// The error box tests read the rig's console, first with its own adapter and then with TextBackend
// plugged in as the errorText callback.
const std::string kRule = std::string(89, '=') + "\n";

std::string lineFor(const CanFrame& frame, uint64_t micros) {
  char out[kLogLineMax];
  const size_t n = formatLogLine(frame, micros, out, sizeof out);
  // Built from the returned length, so a wrong count from formatLogLine shows up as a mismatch
  // even if the buffer's text is right.
  return std::string(out, n);
}

struct TimeCase {
  uint64_t micros;
  const char* column;
};

TEST(FrameLog, TimeColumnIsSecondsMillisecondsMicrosecondsWithWrappingMilliseconds) {
  // Milliseconds are counted in 32 bits: 4294967295999 us is 4294967295 ms, the largest value, and
  // one microsecond more starts again at 0.000.000. Only the seconds column has no padding.
  const std::vector<TimeCase> cases = {
      {12345678901, "12345.678.901"},
      {5007, "0.005.007"},
      {1000000, "1.000.000"},
      {0, "0.000.000"},
      {999, "0.000.999"},
      {4294967295999, "4294967.295.999"},
      {4294967296000, "0.000.000"},
      {4294967296001, "0.000.001"},
      {4294967296000 + 61001002, "61.001.002"},
  };
  const CanFrame frame = makeFrame(0x18EEFF80, kMsgTypeExtended, 0, {});
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.micros);
    EXPECT_EQ(lineFor(frame, c.micros),
              std::string(c.column) + " 18EEFF80h 0 00 00 00 00 00 00 00 00 \n");
  }
}

struct LineCase {
  const char* name;
  CanFrame frame;
  uint64_t micros;
  const char* line;
};

TEST(FrameLog, LineShowsIdentifierLengthAndAllEightDataBytes) {
  // The message type, not the value, sets the identifier's width: 0x5 prints as 005h when standard
  // and 00000005h when extended. The length is printed as given and doesn't shorten the data, but
  // a remote request has text in place of its bytes.
  const std::vector<LineCase> cases = {
      {"clear to send from 0x20 to 0x80",
       makeFrame(0x1CEC8020, kMsgTypeExtended, 8, {0x11, 0x93, 0x01, 0xFF, 0xFF, 0x00, 0xD7, 0x00}),
       12345678901, "12345.678.901 1CEC8020h 8 11 93 01 FF FF 00 D7 00 \n"},
      {"11-bit 0x5", makeFrame(0x5, kMsgTypeStandard, 1, {0xAB}), 5007,
       "0.005.007 005h 1 AB 00 00 00 00 00 00 00 \n"},
      {"11-bit 0x123", makeFrame(0x123, kMsgTypeStandard, 2, {0x01, 0x02}), 5007,
       "0.005.007 123h 2 01 02 00 00 00 00 00 00 \n"},
      {"29-bit with a small value", makeFrame(0x5, kMsgTypeExtended, 0, {}), 5007,
       "0.005.007 00000005h 0 00 00 00 00 00 00 00 00 \n"},
      {"remote request, 11-bit", makeFrame(0x123, kMsgTypeRemote, 2, {0xAA}), 1000000,
       "1.000.000 123h 2 Remote Request\n"},
      {"remote request, 29-bit", makeFrame(0x18EA2080, kMsgTypeExtended | kMsgTypeRemote, 3, {}),
       1000000, "1.000.000 18EA2080h 3 Remote Request\n"},
      {"short frame shows eight bytes",
       makeFrame(0x18D88020, kMsgTypeExtended, 3, {0x10, 0x08, 0xFF, 0x5A, 0xA5, 0x01, 0x02, 0x03}),
       1000000, "1.000.000 18D88020h 3 10 08 FF 5A A5 01 02 03 \n"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lineFor(c.frame, c.micros), c.line);
  }
}

// Log lines to the virtual console or to boot_log.txt, with the spinner's counters.
struct LogFixture {
  // Members are built in this order and destroyed in reverse, after the destructor's body, so the
  // log file is closed before the directory object goes. The console is made from vp and must
  // follow it.
  TempWorkDir dir;
  VirtualPlatform vp;
  Platform console = virtualPlatform(vp);
  SpinnerCounters spinner;
  std::FILE* logFile = nullptr;
  ~LogFixture() {
    if (logFile != nullptr) {
      std::fclose(logFile);
    }
  }
  void openLogFile() {
    logFile = std::fopen("boot_log.txt", "w+");
    // A failed ASSERT leaves only this helper, not the calling test, which would go on with a null
    // logFile and log to the console.
    ASSERT_NE(logFile, nullptr);
  }
  void log(const CanFrame& frame, uint64_t micros) {
    logFrame(logFile, spinner, console, frame, micros);
  }
};

TEST(FrameLog, WithoutLogFileLinesGoToTheConsoleAndTheSpinnerStaysStill) {
  LogFixture f;
  const CanFrame frame = makeFrame(0x18EEFF80, kMsgTypeExtended, 8, {1, 2, 3, 4, 5, 6, 7, 8});
  std::string expected;
  // Thirty lines pass the 25 at which the spinner would step, so counters still at zero show that
  // console lines aren't counted at all.
  for (int i = 0; i < 30; ++i) {
    f.log(frame, 1005000);
    expected += "1.005.000 18EEFF80h 8 01 02 03 04 05 06 07 08 \n";
  }
  EXPECT_EQ(f.vp.console, expected);
  EXPECT_EQ(f.spinner.spinnerLineCount, 0);
  EXPECT_EQ(f.spinner.spinnerPosition, 0);
  EXPECT_FALSE(std::filesystem::exists("boot_log.txt"));
}

// Each line is in the file as soon as logFrame returns (a run killed from outside keeps
// its log), the console shows only the spinner, one step per 25 lines.
TEST(FrameLog, WithLogFileLinesGoOnlyToTheFileAndTheSpinnerStepsEvery25Lines) {
  LogFixture f;
  f.openLogFile();
  const CanFrame frame = makeFrame(0x18D92080, kMsgTypeExtended, 8, {0x00, 0x0D});
  const std::string line = "2.000.000 18D92080h 8 00 0D 00 00 00 00 00 00 \n";
  std::string expectedFile;
  for (int n = 1; n <= 130; ++n) {
    SCOPED_TRACE(n);
    // Remembering the size first lets each pass look at just what its own call printed.
    const size_t before = f.vp.console.size();
    f.log(frame, 2000000);
    expectedFile += line;
    const std::string shown = f.vp.console.substr(before);
    switch (n) {
      case 25: EXPECT_EQ(shown, "/\r"); break;
      case 50: EXPECT_EQ(shown, "|\r"); break;
      case 75: EXPECT_EQ(shown, "\\\r"); break;
      case 100: EXPECT_EQ(shown, "-\r"); break;
      case 125: EXPECT_EQ(shown, "/\r"); break;
      default: EXPECT_EQ(shown, ""); break;
    }
    // The file is read while logFile is still open, so lines left in the stdio buffer would be
    // missing here.
    if (n == 1 || n == 25 || n == 130) {
      EXPECT_EQ(f.dir.readFile("boot_log.txt"), expectedFile);
    }
  }
  // 130 lines are five full steps with 5 left over, and five steps around four positions end at 1.
  EXPECT_EQ(f.spinner.spinnerLineCount, 5);
  EXPECT_EQ(f.spinner.spinnerPosition, 1);
}

// The spinner's counters belong to the process, not to one job or one log file.
TEST(FrameLog, SpinnerCountersCarryOverFromWhereTheyStand) {
  LogFixture f;
  // One line short of 24, at the last position: the first call only counts, the second reaches 25,
  // prints the dash and wraps both counters to 0.
  f.spinner.spinnerLineCount = 23;
  f.spinner.spinnerPosition = 3;
  advanceSpinner(f.spinner, f.console);
  EXPECT_EQ(f.vp.console, "");
  advanceSpinner(f.spinner, f.console);
  EXPECT_EQ(f.vp.console, "-\r");
  EXPECT_EQ(f.spinner.spinnerLineCount, 0);
  EXPECT_EQ(f.spinner.spinnerPosition, 0);
}

struct StatusCase {
  AdapterStatus status;
  const char* text;
};

TEST(FrameLog, ErrorBoxShowsTheFallbackWhenTheAdapterHasNoText) {
  // The status appears in upper-case hex without leading zeros.
  const std::vector<StatusCase> cases = {
      {4, "An error occurred. Error-code's text (4h) couldn't be retrieved"},
      {0x1C, "An error occurred. Error-code's text (1Ch) couldn't be retrieved"},
      {0xDEADBEEF, "An error occurred. Error-code's text (DEADBEEFh) couldn't be retrieved"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.status);
    // A new rig for each case keeps the previous box out of the console text compared below.
    TestRig rig;
    showAdapterError(rig.node.platform, rig.node.adapter, c.status);
    EXPECT_EQ(rig.vp.console, kRule + c.text + "\n" + kRule);
  }
}

// A backend that has texts: it is asked for the status given, and its text fills the box. A
// text that fills the whole buffer without an end is cut at 259.
struct TextBackend {
  AdapterStatus askedStatus = 0;
  std::string text;
  bool unterminated = false;
};

AdapterStatus textBackendErrorText(void* context, AdapterStatus status, char* buffer) {
  auto& backend = *static_cast<TextBackend*>(context);
  backend.askedStatus = status;
  if (backend.unterminated) {
    // Fills every byte and leaves no terminator, so the caller has to supply the end itself.
    std::memset(buffer, 'E', kAdapterErrorTextSize);
  } else {
    std::snprintf(buffer, kAdapterErrorTextSize, "%s", backend.text.c_str());
  }
  return kAdapterOk;
}

TEST(FrameLog, ErrorBoxShowsTheAdapterText) {
  TestRig rig;
  TextBackend backend;
  backend.text = "The CAN hardware is already in use";
  rig.node.adapter.context = &backend;
  rig.node.adapter.errorText = textBackendErrorText;
  showAdapterError(rig.node.platform, rig.node.adapter, 0x400);
  EXPECT_EQ(rig.vp.console, kRule + "The CAN hardware is already in use\n" + kRule);
  EXPECT_EQ(backend.askedStatus, 0x400u);

  // The same lookup without the box: the text alone, with no rules and no newline.
  char buffer[kAdapterErrorTextSize];
  describeAdapterStatus(rig.node.adapter, 0x400, buffer);
  EXPECT_STREQ(buffer, "The CAN hardware is already in use");

  rig.vp.console.clear();
  backend.unterminated = true;
  showAdapterError(rig.node.platform, rig.node.adapter, 0x400);
  // One byte of the buffer is kept for the terminator, which costs the last E.
  EXPECT_EQ(rig.vp.console, kRule + std::string(kAdapterErrorTextSize - 1, 'E') + "\n" + kRule);
}

}  // namespace
