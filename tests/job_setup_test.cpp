// A run's set-up before the first frame: the log file, the image (its size limits, the
// length made a multiple of four, the 0xFF fill) and the adapter opening, with the exact
// console text of each failure; also resetJob and the microsecond clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "flash/job.h"
#include "platform/clock.h"
#include "tests/support/expected_text.h"
#include "tests/support/test_rig.h"

namespace {

const std::string kRule = std::string(89, '=') + "\n";

// The image buffer holds the file's bytes, then 0xFF to its very end.
void expectImageBuffer(const FlashJob& job, const std::vector<uint8_t>& file) {
  // The cap matters for files larger than the buffer: of a 600000-byte file the first 524288 bytes
  // are compared and nothing is left for the 0xFF check.
  const size_t loaded = std::min(file.size(), size_t{kImageBufferSize});
  // An empty file gives an empty range, which counts as equal, so the 0xFF check then covers the
  // whole buffer.
  EXPECT_TRUE(
      std::equal(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(loaded), job.image));
  // Without a stray byte the search returns its end pointer. It does so too when the file fills
  // the buffer and the range is empty.
  const auto firstNotFF = std::find_if(job.image + loaded, job.image + kImageBufferSize,
                                       [](uint8_t b) { return b != 0xFF; });
  // Comparing offsets instead of a plain true or false makes a failure print the index of the
  // first byte that is not 0xFF.
  EXPECT_EQ(firstNotFF - job.image, static_cast<std::ptrdiff_t>(kImageBufferSize));
}

TEST(JobSetup, LogFileThatCannotBeOpenedEndsTheRunFirst) {
  TestRig rig;
  // A directory holding the log's name makes the open fail. Without it the run would create the
  // log and go on to the image, so the test stops here if this step fails.
  ASSERT_TRUE(std::filesystem::create_directory("boot_log.txt"));
  // Tracing is on before the run, so that the empty trace checked at the end says something about
  // the bus.
  rig.bus.tracing = true;
  // The image is missing too: had it been opened, its own message would show.
  rig.run(TestRig::options("missing.bin", 0x20, 0x80, true));
  EXPECT_EQ(rig.vp.console, "Cannot open log file\n\n" + kPause);
  EXPECT_EQ(rig.vp.pauses, 1u);
  EXPECT_EQ(rig.bus.initializeCalls, 0u);
  EXPECT_EQ(rig.node.logs.frameLog, nullptr);
  EXPECT_TRUE(rig.bus.trace.empty());
}

// The log is opened, and so emptied, before the image is looked for. The order shows in the old
// text being gone although the run ended at the image.
TEST(JobSetup, MissingImageLeavesAnEmptiedLogFileWhenLogging) {
  TestRig rig;
  // The file needs old content, or the empty file found afterwards would not prove that the run
  // truncated it.
  rig.writeFile("boot_log.txt", {'o', 'l', 'd', '\n'});
  rig.run(TestRig::options("missing.bin", 0x20, 0x80, true));
  EXPECT_EQ(rig.vp.console, "Cannot open input file missing.bin.\n\n" + kPause);
  EXPECT_EQ(rig.vp.pauses, 1u);
  EXPECT_EQ(rig.bus.initializeCalls, 0u);
  // The log was opened in this run, yet the node must not keep a pointer to it once the run has
  // ended.
  EXPECT_EQ(rig.node.logs.frameLog, nullptr);
  EXPECT_TRUE(std::filesystem::exists("boot_log.txt"));
  EXPECT_EQ(rig.readFile("boot_log.txt"), "");
}

TEST(JobSetup, MissingImageWithoutLoggingLeavesAnOldLogFileAlone) {
  TestRig rig;
  rig.writeFile("boot_log.txt", {'o', 'l', 'd', '\n'});
  // Without the last argument logging stays off, so the run has no reason to touch boot_log.txt.
  rig.run(TestRig::options("missing.bin"));
  EXPECT_EQ(rig.vp.console, "Cannot open input file missing.bin.\n\n" + kPause);
  EXPECT_EQ(rig.bus.initializeCalls, 0u);
  EXPECT_EQ(rig.readFile("boot_log.txt"), "old\n");
}

struct RefusedSize {
  size_t size;
  // The byte count as the message prints it. It differs from the size once the file outgrows the
  // buffer: 600000 is shown as 524288.
  const char* shown;
  bool logToFile;
};

// Refused sizes print the bytes read (at most the buffer's 0x80000), touch no adapter and,
// when logging, leave the emptied log file.
TEST(JobSetup, ImageSizesOutsideTheLimitsAreRefused) {
  // 1023 and 500001 lie just outside the accepted range, whose ends, 1024 and 500000, are in the
  // next test. 524288 fills the buffer exactly and 524289 is one byte more than it can take.
  const std::vector<RefusedSize> cases = {
      {0, "0", false},           {1, "1", true},
      {1023, "1023", false},     {500001, "500001", true},
      {524288, "524288", false}, {524289, "524288", false},
      {600000, "524288", false},
  };
  for (const RefusedSize& c : cases) {
    SCOPED_TRACE(c.size);
    // A new rig for each case starts the console text and the counters afresh. The check that no
    // log exists also needs a clean start: the 1023 case, without logging, follows one that leaves
    // a log file.
    TestRig rig;
    const std::vector<uint8_t> file = TestRig::makeImage(c.size);
    rig.writeFile("image.bin", file);
    if (c.logToFile) {
      rig.writeFile("boot_log.txt", {'o', 'l', 'd'});
    }
    // The buffer starts with a value that is neither the fill nor a zero, so the 0xFF found later
    // must have been written by this run.
    std::fill(std::begin(rig.job->image), std::end(rig.job->image), uint8_t{0x5A});
    rig.run(TestRig::options("image.bin", 0x20, 0x80, c.logToFile));
    EXPECT_EQ(rig.vp.console,
              std::string("invalid binary image size (") + c.shown + ").\n\n" + kPause);
    EXPECT_EQ(rig.vp.pauses, 1u);
    EXPECT_EQ(rig.bus.initializeCalls, 0u);
    EXPECT_EQ(rig.node.logs.frameLog, nullptr);
    EXPECT_EQ(std::filesystem::exists("boot_log.txt"), c.logToFile);
    if (c.logToFile) {
      EXPECT_EQ(rig.readFile("boot_log.txt"), "");
    }
    // The fill happens even when the size is refused: after an empty file the whole buffer is
    // 0xFF.
    expectImageBuffer(*rig.job, file);
  }
}

struct AcceptedSize {
  size_t size;
  // The length after rounding up: 1025 grows by three to 1028, 1027 by one, and 1028 stays.
  uint32_t loadedLength;
};

// Accepted sizes go up to the next multiple of four; one that already is stays as it is
// (no 4 bytes written past the image's end). The added bytes are the 0xFF of the fill.
TEST(JobSetup, AcceptedImagesArePaddedToAMultipleOfFourWithFF) {
  const std::vector<AcceptedSize> cases = {
      {1024, 1024}, {1025, 1028}, {1026, 1028},     {1027, 1028},
      {1028, 1028}, {4097, 4100}, {499999, 500000}, {500000, 500000},
  };
  for (const AcceptedSize& c : cases) {
    SCOPED_TRACE(c.size);
    TestRig rig;
    const std::vector<uint8_t> file = TestRig::makeImage(c.size);
    rig.writeFile("image.bin", file);
    // For a 1025-byte file, bytes 1025 to 1027 count towards the loaded length but come from the
    // fill. This other value shows up there if the fill is skipped.
    std::fill(std::begin(rig.job->image), std::end(rig.job->image), uint8_t{0x5A});
    // Calling openJob directly stops after the set-up, so the job can be inspected and no closing
    // pause is expected.
    ASSERT_TRUE(openJob(*rig.job, TestRig::options("image.bin")));
    EXPECT_EQ(rig.job->loadedLength, c.loadedLength);
    expectImageBuffer(*rig.job, file);
    EXPECT_EQ(rig.vp.console, "CAN adapter successfully initialized.\n");
    EXPECT_EQ(rig.vp.pauses, 0u);
  }
}

TEST(JobSetup, OpenedJobHoldsTheOptionsAndIsReset) {
  TestRig rig;
  rig.writeFile("image.bin", TestRig::makeImage(2048));
  // These addresses differ from the 0x20 and 0x80 used in the other tests, so a fixed value in
  // place of the option would be noticed.
  LaunchOptions options = TestRig::options("image.bin", 0x31, 0xF9);
  options.bitRateCode = 0xABCD031C;  // only the low 16 bits count: 125 kbit/s
  ASSERT_TRUE(openJob(*rig.job, options));
  // The addresses are compared, not the contents: the job must work on the rig's own node, as a
  // copy would miss later changes.
  EXPECT_EQ(&rig.job->node, &rig.node);
  EXPECT_EQ(rig.job->targetAddress, 0x31);
  EXPECT_EQ(rig.node.toolAddress, 0xF9);
  EXPECT_EQ(rig.bus.initializeCalls, 1u);
  EXPECT_EQ(rig.bus.lastKbitPerSecond, 125u);
  EXPECT_EQ(rig.job->outcome, JobOutcome::Running);
  EXPECT_EQ(rig.job->state, ProgState::BootRequested);
  EXPECT_FALSE(rig.job->targetDetected);
  EXPECT_EQ(rig.node.logs.frameLog, nullptr);
  EXPECT_EQ(rig.node.toolName.identityNumber, 0x145678u);
}

TEST(JobSetup, AdapterOpenFailurePrintsItsFourPiecesAndSendsNothing) {
  TestRig rig;
  rig.writeFile("image.bin", TestRig::makeImage(2048));
  rig.writeFile("boot_log.txt", {'o', 'l', 'd'});
  // A status other than zero makes the opening fail, and the same number returns in the expected
  // text as 4h.
  rig.bus.initializeStatus = 4;
  rig.bus.tracing = true;
  rig.run(TestRig::options("image.bin", 0x20, 0x80, true));
  EXPECT_EQ(rig.vp.console,
            "Can not initialize CAN adapter. Please check the defines in the code.\n" + kRule +
                "An error occurred. Error-code's text (4h) couldn't be retrieved\n" + kRule + "\n" +
                "Closing...\n\n" + kPause);
  EXPECT_EQ(rig.vp.pauses, 1u);
  // One call means that a failed opening is not tried again.
  EXPECT_EQ(rig.bus.initializeCalls, 1u);
  EXPECT_TRUE(rig.bus.trace.empty());
  EXPECT_EQ(rig.bus.reads, 0u);
  EXPECT_EQ(rig.node.toolAddress, 0);  // copied only once the adapter is open
  EXPECT_EQ(rig.node.logs.frameLog, nullptr);
  // The log is opened ahead of the adapter, so its old text is lost even though no frame was ever
  // sent.
  EXPECT_EQ(rig.readFile("boot_log.txt"), "");
}

TEST(JobSetup, ResetJobClearsTheProgrammingFieldsOnly) {
  ToolNode node;
  // The job contains the whole 0x80000-byte image array, so it goes on the heap instead of the
  // test's stack.
  auto job = std::make_unique<FlashJob>(node);
  // The fields get values other than their reset ones, so that a cleared field can be told from
  // one left alone.
  job->targetAddress = 0x20;
  job->transfer.packetCount = 7;
  job->blockLength = 1024;
  job->imageOffset = 2048;
  job->transfer.bytesPacketised = 70;
  job->transfer.nextSequence = 11;
  job->transfer.bytesToPacketise = 30;
  job->imageLength = 4096;
  job->state = ProgState::SendingPackets;
  job->pendingState = ProgState::WriteRequested;
  job->memoryAddress = 0x08010000;
  job->allowedLength = 512;
  job->loadedLength = 4096;
  job->outcome = JobOutcome::Failed;
  job->lastCheckMicros = 5;
  job->responseWaitMicros = 6;
  job->targetDetected = true;
  resetJob(*job);
  EXPECT_EQ(job->outcome, JobOutcome::Running);
  EXPECT_EQ(job->state, ProgState::BootRequested);
  EXPECT_EQ(job->pendingState, ProgState::BootRequested);
  EXPECT_EQ(job->transfer.packetCount, 0);
  EXPECT_EQ(job->blockLength, 0u);
  EXPECT_EQ(job->imageOffset, 0);
  EXPECT_EQ(job->transfer.bytesPacketised, 0);
  EXPECT_EQ(job->transfer.nextSequence, 0);
  EXPECT_EQ(job->transfer.bytesToPacketise, 0);
  EXPECT_EQ(job->imageLength, 0);
  // Left as they were.
  EXPECT_EQ(job->targetAddress, 0x20);
  EXPECT_EQ(job->memoryAddress, 0x08010000u);
  EXPECT_EQ(job->allowedLength, 512);
  // The loaded length survives while imageLength is cleared, so a reset job still knows how much
  // of the buffer holds the image.
  EXPECT_EQ(job->loadedLength, 4096u);
  EXPECT_EQ(job->lastCheckMicros, 5u);
  EXPECT_EQ(job->responseWaitMicros, 6u);
  EXPECT_TRUE(job->targetDetected);
}

struct ClockCase {
  // Ticks of the platform counter; the frequency below is in ticks per second.
  int64_t counter;
  int64_t frequency;
  uint64_t micros;
};

// Whole microseconds, truncated, with no overflow even where counter x 10^9 would not fit
// in 64 bits.
TEST(JobClock, MicrosFromCounterTruncatesAndNeverOverflows) {
  // Two cases pin the truncation: 40000000000000017 ticks at 10 MHz are 4000000000000001.7
  // microseconds and lose the .7, and one tick short of 1000 s at 3579545 Hz gives 999999999, not
  // 1000000000.
  const std::vector<ClockCase> cases = {
      {0, 1000000000, 0},
      {999, 1000000000, 0},
      {1000, 1000000000, 1},
      {5000000999, 1000000000, 5000000},
      {123456789010, 10000000, 12345678901},
      {3579545LL * 1000 + 1, 3579545, 1000000000},
      {3579545LL * 1000 - 1, 3579545, 999999999},
      {INT64_MAX, 1000000000, 9223372036854775},
      {INT64_C(40000000000000017), 10000000, 4000000000000001},
      {INT64_C(3579545000000000) + 3579544, 3579545, 1000000000999999},
  };
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(c.counter);
    EXPECT_EQ(microsFromCounter(c.counter, c.frequency), c.micros);
  }
}

TEST(JobClock, NowMicrosReadsThePlatformCounter) {
  TestRig rig;
  // The value needs more than 32 bits, so a cut to a 32-bit integer on the way would show.
  rig.bus.nowMicros = 12345678901;
  EXPECT_EQ(nowMicros(rig.node.platform), 12345678901u);
}

}  // namespace
