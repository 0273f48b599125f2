// What a production line keeps of a run: the run record (JSON Lines), the candump log that
// CAN tools read, and the progress lines a station's log gets. Whole runs against the
// simulated device in virtual time, and the candump log read back by can-utils, python-can
// and tshark where they are installed.
#include "report/run_record.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/options.h"
#include "flash/run_keeping.h"
#include "platform/sha256.h"
#include "report/candump_log.h"
#include "report/console.h"
#include "report/frame_log.h"
#include "sim/device/sim_device.h"
#include "tests/support/expected_text.h"
#include "tests/support/test_rig.h"

namespace {

using nlohmann::json;

constexpr uint64_t kDeviceName = 0x000080110C8ABCDEull;  // identity 0x0ABCDE, manufacturer 100

struct CandumpCase {
  const char* name;
  CanFrame frame;
  int64_t wallMicros;
  const char* line;
};

TEST(CandumpLine, CandumpFormatWithTheTrueLength) {
  const std::vector<CandumpCase> cases = {
      {"29-bit, 8 bytes",
       CanFrame{0x18EEFF80, kMsgTypeExtended, 8, {0x78, 0x56, 0x14, 0, 0, 0x91, 0, 0}},
       INT64_C(1700000000123456), "(1700000000.123456) can0 18EEFF80#7856140000910000\n"},
      {"29-bit, 3 bytes, the rest not shown",
       CanFrame{0x18EA2080, kMsgTypeExtended, 3, {0x00, 0xEE, 0x00, 0xAA, 0xAA, 0, 0, 0}},
       INT64_C(5000007), "(0000000005.000007) can0 18EA2080#00EE00\n"},
      {"29-bit id with a small value keeps 8 digits", CanFrame{0x00000123, kMsgTypeExtended, 0, {}},
       0, "(0000000000.000000) can0 00000123#\n"},
      {"11-bit", CanFrame{0x5, kMsgTypeStandard, 2, {0xAB, 0xCD}}, 1,
       "(0000000000.000001) can0 005#ABCD\n"},
      {"remote request", CanFrame{0x1CEC2080, kMsgTypeExtended | kMsgTypeRemote, 8, {}}, 2,
       "(0000000000.000002) can0 1CEC2080#R\n"},
  };
  for (const CandumpCase& c : cases) {
    SCOPED_TRACE(c.name);
    char line[kCandumpLineMax];
    const size_t length = formatCandumpLine(c.frame, c.wallMicros, "can0", line, sizeof line);
    EXPECT_EQ(std::string(line, length), c.line);
  }
}

TEST(RunRecord, UtcTimeIsIso8601WithMicroseconds) {
  EXPECT_EQ(formatUtcTime(0), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(formatUtcTime(INT64_C(1700000000123456)), "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(formatUtcTime(INT64_C(951782400000001)), "2000-02-29T00:00:00.000001Z");
}

// A path that is not UTF-8 is kept, its bad bytes replaced, never a refused record.
TEST(RunRecord, TextThatIsNotUtf8StillMakesOneLineOfJson) {
  RunRecordInput in;
  in.imagePath = "bad\xff\xfe.bin";
  in.reason = "line\nbreak";
  const std::string line = formatRunRecord(in);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const json record = json::parse(line);
  EXPECT_EQ(record["reason"], "line\nbreak");
  EXPECT_EQ(record["image"]["path"].get<std::string>().rfind("bad", 0), 0u);
}

std::string sha256Of(const std::vector<uint8_t>& bytes) {
  Sha256Digest digest{};
  EXPECT_TRUE(sha256(bytes.data(), bytes.size(), digest));
  return sha256Hex(digest);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One whole run in virtual time with the files a line keeps.
struct KeptRun {
  TestRig rig;
  SimDevice* device = nullptr;
  std::vector<uint8_t> image;

  KeptRun() = default;
  ~KeptRun() { simDeviceDestroy(device); }
  KeptRun(const KeptRun&) = delete;
  KeptRun& operator=(const KeptRun&) = delete;

  void go(SimDeviceOptions options, size_t imageSize, JobSettings settings, bool log = true) {
    options.name = kDeviceName;
    device = simDeviceAttach(rig.bus, options);
    image = TestRig::makeImage(imageSize);
    rig.writeFile("image.bin", image);
    settings.interfaceName = "vsim0";
    LaunchOptions launch = TestRig::options("image.bin", 0x20, 0x80, log);
    launch.settings = settings;
    rig.run(launch);
  }
};

JobSettings keeping(const std::string& record, const std::string& candump = "") {
  JobSettings settings;
  settings.recordPath = record;
  settings.candumpPath = candump;
  return settings;
}

// A success and a failure appended to one record: two lines of JSON, each with the image's
// fingerprint as sent (the padded image) and its own outcome word and status.
TEST(RunRecord, EachRunAppendsOneLineWithTheImageAsSentAndItsOutcome) {
  TempWorkDir dir;
  const std::string path = (dir.dir / "run.jsonl").string();
  std::vector<uint8_t> padded;
  {
    KeptRun run;
    run.go(SimDeviceOptions{}, 20001, keeping(path));
    ASSERT_EQ(run.rig.job->outcome, JobOutcome::Succeeded);
    padded = run.image;
    padded.resize(20004, 0xFF);
  }
  {
    SimDeviceOptions failing;
    failing.failBlock = 3;
    KeptRun run;
    run.go(failing, 20001, keeping(path));
    ASSERT_EQ(run.rig.job->outcome, JobOutcome::Failed);
  }
  const std::vector<std::string> lines = linesOf(TempWorkDir::readFile(path));
  ASSERT_EQ(lines.size(), 2u);
  const json ok = json::parse(lines[0]);
  const json failed = json::parse(lines[1]);
  for (const json* record : {&ok, &failed}) {
    EXPECT_EQ((*record)["image"]["sent_sha256"], sha256Of(padded));
    EXPECT_EQ((*record)["image"]["padded_size"], 20004);
    EXPECT_EQ((*record)["image"]["loaded_size"], 20001);
    EXPECT_EQ((*record)["image"]["file_size"], 20001);
    EXPECT_EQ((*record)["image"]["format"], "raw");
    EXPECT_EQ((*record)["image"]["ranges"],
              json::parse(R"([{"address":"0x08010000","length":20004}])"));
    EXPECT_EQ((*record)["image"]["sent_hashed"],
              json::parse(R"({"ranges":1,"word_bytes":4,"pad_byte":"0xFF"})"));
    EXPECT_EQ((*record)["image"]["path"], "image.bin");
    const std::filesystem::path absolute = (*record)["image"].value("absolute_path", "");
    EXPECT_TRUE(absolute.is_absolute()) << absolute;
    EXPECT_EQ(absolute.filename(), "image.bin");
    EXPECT_EQ(
        record->value("options", json()),
        json::parse(
            R"({"format":null,"crop":false,"fill_gaps":false,"verify":false,)"
            R"("verify_only":false,"fast":false,"wait_limit_s":60,"dry_run":false,"read":null,"scan":false})"));
    EXPECT_EQ((*record)["interface"], "vsim0");
    EXPECT_EQ((*record)["bit_rate_kbit"], 250);
    EXPECT_EQ((*record)["tool_address"], 0x80);
    EXPECT_EQ((*record)["target_address"], 0x20);
    EXPECT_EQ((*record)["target_name"]["hex"], "000080110C8ABCDE");
    EXPECT_EQ((*record)["target_name"]["identity_number"], 0x0ABCDE);
    EXPECT_EQ((*record)["target_name"]["manufacturer_code"], 100);
    EXPECT_EQ((*record)["target_name"]["function"], 128);
    EXPECT_EQ((*record)["frame_log"], "boot_log.txt");
    EXPECT_EQ((*record)["version"], toolVersion());
    EXPECT_EQ((*record)["start"].get<std::string>().size(), 27u);
  }
  EXPECT_EQ(ok["image"]["file_sha256"],
            sha256Of(std::vector<uint8_t>(padded.begin(), padded.begin() + 20001)));
  EXPECT_EQ(ok["outcome"], "succeeded");
  EXPECT_EQ(ok["exit_status"], 0);
  EXPECT_EQ(ok["bytes_acknowledged"], 20004);
  EXPECT_EQ(ok["blocks"], 20);
  // The summary counts the bytes acknowledged, the padding to whole words with them.
  EXPECT_EQ(ok["reason"].get<std::string>().rfind("Wrote 20004 bytes in ", 0), 0u);
  EXPECT_EQ(failed["outcome"], "failed");
  EXPECT_EQ(failed["exit_status"], kExitProgrammingFailed);
  EXPECT_EQ(failed["bytes_acknowledged"], 3072);
  EXPECT_NE(failed["reason"].get<std::string>().find("Operation Failed"), std::string::npos);
}

// A 32-bit little-endian ELF with one loadable segment: 16 bytes at the application's start.
std::vector<uint8_t> smallElf() {
  std::vector<uint8_t> file(52 + 32 + 16, 0);
  const auto put = [&file](size_t at, uint32_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) file[at + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
  std::copy(std::begin(ident), std::end(ident), file.begin());
  put(16, 2, 2);   // executable
  put(18, 40, 2);  // ARM
  put(20, 1, 4);
  put(28, 52, 4);  // program headers right after the file header
  put(40, 52, 2);
  put(42, 32, 2);
  put(44, 1, 2);
  put(52, 1, 4);  // loadable
  put(56, 84, 4);
  put(64, 0x08010000, 4);  // physical address
  put(68, 16, 4);
  put(72, 16, 4);
  for (size_t i = 0; i < 16; ++i) file[84 + i] = static_cast<uint8_t>(i + 1);
  return file;
}

std::vector<uint8_t> bytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

struct RecordedCase {
  const char* name;
  const char* path;
  std::vector<uint8_t> file;  // none written when empty
  std::vector<std::string> options;
  const char* format;  // null: null in the record
  const char* recordedOptions;
  size_t ranges;
};

// The record is data a line's database takes as it stands: the format as the word --format
// takes, the options that shaped what was written, the image's absolute path beside the path
// as typed, and what sent_sha256 covers as fields.
TEST(RunRecord, TheFormatTheOptionsAndWhatTheHashCoversAreFields) {
  const std::string hex = ":020000040801F1\n:020000001122CB\n:0208000033447F\n:00000001FF\n";
  const std::vector<RecordedCase> cases = {
      {"raw",
       "fw.bin",
       TestRig::makeImage(2000),
       {},
       "raw",
       R"({"format":null,"crop":false,"fill_gaps":false,"verify":false,"verify_only":false,)"
       R"("fast":false,"wait_limit_s":60,"dry_run":false,"read":null,"scan":false})",
       1},
      {"hex, whole and fast",
       "fw.hex",
       bytesOf(hex),
       {"--fill-gaps", "--fast", "--wait-limit=7"},
       "hex",
       R"({"format":null,"crop":false,"fill_gaps":true,"verify":false,"verify_only":false,)"
       R"("fast":true,"wait_limit_s":7,"dry_run":false,"read":null,"scan":false})",
       1},
      {"hex in ranges",
       "fw.ihx",
       bytesOf("\xEF\xBB\xBF" + hex),
       {"--crop"},
       "hex",
       R"({"format":null,"crop":true,"fill_gaps":false,"verify":false,"verify_only":false,)"
       R"("fast":false,"wait_limit_s":60,"dry_run":false,"read":null,"scan":false})",
       2},
      {"srec forced, verified",
       "fw.txt",
       bytesOf("S307080100001122BC\nS70508010000F1\n"),
       {"--format=srec", "--verify"},
       "srec",
       R"({"format":"srec","crop":false,"fill_gaps":false,"verify":true,"verify_only":false,)"
       R"("fast":false,"wait_limit_s":60,"dry_run":false,"read":null,"scan":false})",
       1},
      {"elf, only compared",
       "fw.out",
       smallElf(),
       {"--verify-only", "--wait-limit=0"},
       "elf",
       R"({"format":null,"crop":false,"fill_gaps":false,"verify":false,"verify_only":true,)"
       R"("fast":false,"wait_limit_s":0,"dry_run":false,"read":null,"scan":false})",
       1},
      {"missing: no format",
       "missing.hex",
       {},
       {},
       nullptr,
       R"({"format":null,"crop":false,"fill_gaps":false,"verify":false,"verify_only":false,)"
       R"("fast":false,"wait_limit_s":60,"dry_run":false,"read":null,"scan":false})",
       0},
  };
  for (const RecordedCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestRig rig;
    SimDevice* device = simDeviceAttach(rig.bus, SimDeviceOptions{});
    if (!c.file.empty()) rig.writeFile(c.path, c.file);
    LaunchOptions launch = TestRig::options(c.path);
    for (const std::string& option : c.options) {
      std::string error;
      ASSERT_EQ(applyOption(option.c_str(), launch.settings, &error), OptionEffect::Set) << error;
    }
    launch.settings.recordPath = "run.jsonl";
    rig.run(launch);
    simDeviceDestroy(device);
    const json record = json::parse(TempWorkDir::readFile("run.jsonl"));
    const json& image = record["image"];
    const auto field = [](const json& object, const char* key) {
      return object.contains(key) ? object[key] : json("(no such field)");
    };
    EXPECT_EQ(image["format"], c.format != nullptr ? json(c.format) : json(nullptr));
    EXPECT_EQ(field(record, "options"), json::parse(c.recordedOptions));
    EXPECT_EQ(image["path"], c.path);
    EXPECT_EQ(field(image, "absolute_path"),
              std::filesystem::weakly_canonical(std::filesystem::absolute(c.path)).string());
    ASSERT_EQ(image["ranges"].size(), c.ranges);
    if (c.ranges == 0) {
      EXPECT_EQ(image["sent_hashed"], nullptr);
      continue;
    }
    EXPECT_EQ(image["sent_hashed"],
              json::parse(formatText(R"({"ranges":%u,"word_bytes":4,"pad_byte":"0xFF"})",
                                     static_cast<unsigned>(c.ranges))));
    // The hash is of exactly what the fields say: the listed ranges' bytes, 0xFF where the
    // image gives none.
    std::vector<uint8_t> covered;
    for (const json& range : image["ranges"]) {
      const uint32_t address =
          static_cast<uint32_t>(std::stoul(range["address"].get<std::string>(), nullptr, 16));
      const uint32_t length = range["length"].get<uint32_t>();
      for (uint32_t i = 0; i < length; ++i) {
        const uint32_t offset = address - 0x08010000u + i;
        covered.push_back(rig.job->image[offset]);
      }
    }
    EXPECT_EQ(image["sent_sha256"], sha256Of(covered));
  }
}

// Busy answers and keyed repeats are counted; the time spent in a Busy is in the record's
// duration, and a log reading standard error hears of a long one.
TEST(RunRecord, BusyAnswersAndKeyedRepeatsAreCountedAndALongBusyIsReported) {
  TempWorkDir dir;
  SimDeviceOptions options;
  options.busyOnWrite = true;
  options.busyMicros = 6000000;  // each Write waits 6 s for its Proceed
  options.seedOnBoot = true;
  options.seedOnErase = true;
  KeptRun run;
  run.rig.vp.errorTerminal = false;
  run.go(options, 2048, keeping("run.jsonl"));
  ASSERT_EQ(run.rig.job->outcome, JobOutcome::Succeeded);
  const json record = json::parse(TempWorkDir::readFile("run.jsonl"));
  EXPECT_EQ(record["busy_answers"], 2);
  EXPECT_EQ(record["keyed_repeats"], 2);
  EXPECT_GT(record["duration_s"].get<double>(), 12.0);
  EXPECT_NE(run.rig.vp.errors.find(", device busy 5.0 s\n"), std::string::npos)
      << run.rig.vp.errors;
}

// The device's own reason for a refusal is a field of its own: a refused key (a station
// fault, status 7) is told from a block that failed its verify (status 1); no reason, null.
TEST(RunRecord, TheDevicesErrorIndicatorIsKeptWithItsMeaning) {
  const struct {
    const char* name;
    uint32_t failCode;
    int status;
    const char* outcome;
    const char* deviceError;  // JSON
  } cases[] = {
      {"invalid key", 0x001003, kExitSecurity, "security",
       R"({"code":"0x001003","extension":"0x06","group":"security","meaning":"invalid key"})"},
      {"flash verify", 0x000022, kExitProgrammingFailed, "failed",
       R"({"code":"0x000022","extension":"0x06","group":"error detection",)"
       R"("meaning":"FLASH verify on write failed"})"},
      {"no indicator", 0xFFFFFF, kExitProgrammingFailed, "failed", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkDir dir;
    SimDeviceOptions options;
    options.failBlock = 2;
    options.failCode = c.failCode;
    KeptRun run;
    run.go(options, 4096, keeping("run.jsonl"));
    ASSERT_EQ(run.rig.job->outcome, JobOutcome::Failed);
    const json record = json::parse(TempWorkDir::readFile("run.jsonl"));
    EXPECT_EQ(record["exit_status"], c.status);
    EXPECT_EQ(record["outcome"], c.outcome);
    EXPECT_EQ(record["device_error"], json::parse(c.deviceError));
  }
}

// The line's tags and the pinned image's hash are in the record as given; without them, an
// empty object and null.
TEST(RunRecord, TagsAndThePinnedHashAreKept) {
  TempWorkDir dir;
  const std::string path = (dir.dir / "run.jsonl").string();
  const std::string kImageHash = sha256Of(TestRig::makeImage(4096));
  JobSettings settings = keeping(path);
  settings.tags = {{"station", "7"}, {"work.order-no_1", "WO \"17\"/\u00e9"}, {"empty", ""}};
  std::string upper = kImageHash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string why;
  ASSERT_EQ(applyOption(("--expect-sha256=" + upper).c_str(), settings, &why), OptionEffect::Set);
  {
    KeptRun run;
    run.go(SimDeviceOptions{}, 4096, settings);
    ASSERT_EQ(run.rig.job->outcome, JobOutcome::Succeeded) << run.rig.vp.errors;
  }
  {
    KeptRun run;
    run.go(SimDeviceOptions{}, 4096, keeping(path));
  }
  const std::vector<std::string> lines = linesOf(TempWorkDir::readFile(path));
  ASSERT_EQ(lines.size(), 2u);
  const json pinned = json::parse(lines[0]);
  EXPECT_EQ(pinned["tags"],
            json::parse(R"({"station":"7","work.order-no_1":"WO \"17\"/\u00e9","empty":""})"));
  EXPECT_EQ(pinned["image"]["pinned_sha256"], kImageHash);
  EXPECT_EQ(pinned["image"]["file_sha256"], kImageHash);
  const json plain = json::parse(lines[1]);
  EXPECT_EQ(plain["tags"], json::object());
  EXPECT_EQ(plain["image"]["pinned_sha256"], nullptr);
}

// Which unit was flashed: the device's serial number and its software before and after the
// flash, as it said them (ISO 8859-1 as UTF-8), and how each asking ended; the line's tags
// beside them.
TEST(RunRecord, TheDevicesSerialNumberAndItsSoftwareBeforeAndAfterAreKept) {
  const char* kGiven = R"({"component":"given","ecu":"given","software_before":"given",)"
                       R"("software_after":"given"})";
  const struct {
    const char* name;
    SimIdentAnswer answer;
    const char* serial;
    const char* component;  // JSON
    const char* answers;    // JSON
    const char* before;     // JSON
    const char* after;      // JSON
  } cases[] = {
      {"over the transport", SimIdentAnswer::Direct, "SN-000123",
       R"({"make":"TAVRN","model":"SIM-BOOT","serial_number":"SN-000123","unit_number":"1"})",
       kGiven, R"(["APP-1.0","BOOT-3"])", R"(["APP-2.0"])"},
      {"by broadcast, in ISO 8859-1", SimIdentAnswer::Broadcast, "SN-\xE9",
       R"({"make":"TAVRN","model":"SIM-BOOT","serial_number":"SN-\u00e9","unit_number":"1"})",
       kGiven, R"(["APP-1.0","BOOT-3"])", R"(["APP-2.0"])"},
      {"refused", SimIdentAnswer::Refuse, "SN-1", "null",
       R"({"component":"not given","ecu":"not given","software_before":"not given",)"
       R"("software_after":"not given"})",
       "null", "null"},
      {"not answered", SimIdentAnswer::Silent, "SN-1", "null",
       R"({"component":"no answer","ecu":"no answer","software_before":"no answer",)"
       R"("software_after":"no answer"})",
       "null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkDir dir;
    SimDeviceOptions options;
    options.serial = c.serial;
    options.software = "APP-1.0*BOOT-3";
    options.softwareAfter = "APP-2.0";
    options.identAnswer = c.answer;
    JobSettings settings = keeping("run.jsonl");
    std::string why;
    ASSERT_EQ(applyOption("--tag=station=7", settings, &why), OptionEffect::Set);
    KeptRun run;
    run.go(options, 4096, settings);
    ASSERT_EQ(run.rig.job->outcome, JobOutcome::Succeeded) << run.rig.vp.errors;
    const json record = json::parse(TempWorkDir::readFile("run.jsonl"));
    EXPECT_EQ(record["device"]["component"], json::parse(c.component));
    EXPECT_EQ(record["device"]["answers"], json::parse(c.answers));
    EXPECT_EQ(record["software_before"], json::parse(c.before));
    EXPECT_EQ(record["software_after"], json::parse(c.after));
    EXPECT_EQ(record["tags"], json::parse(R"({"station":"7"})"));
    if (c.answer == SimIdentAnswer::Direct) {
      EXPECT_EQ(record["device"]["ecu"],
                json::parse(R"({"part_number":"SIM-BL-1","serial_number":"SN-000123",)"
                            R"("location":"bench","type":"bootloader","manufacturer":"Tavrin",)"
                            R"("hardware_id":"SIM-HW-1"})"));
    }
    EXPECT_TRUE(simDeviceViolations(*run.device).empty())
        << simDeviceViolations(*run.device).front();
  }
}

// An image file other than the pinned one is refused before the adapter opens: nothing is
// sent, status 4, both hashes on standard error and in the record.
TEST(RunRecord, AnImageOtherThanThePinnedOneIsRefusedBeforeAnythingIsSent) {
  TempWorkDir dir;
  const std::string kOther = std::string(63, '0') + "1";
  JobSettings settings = keeping("run.jsonl");
  settings.expectSha256 = kOther;
  KeptRun run;
  run.rig.bus.tracing = true;
  run.go(SimDeviceOptions{}, 4096, settings);
  const std::string actual = sha256Of(run.image);
  EXPECT_EQ(exitStatusOf(*run.rig.job), kExitImage);
  EXPECT_TRUE(run.rig.toolFrames().empty());
  EXPECT_EQ(run.rig.vp.console, kPause);
  const std::string reason = "Image file image.bin refused: its SHA-256 is " + actual +
                             ", not the " + kOther + " that --expect-sha256 pins.";
  EXPECT_NE(run.rig.vp.errors.find(reason + "\n"), std::string::npos) << run.rig.vp.errors;
  const json record = json::parse(TempWorkDir::readFile("run.jsonl"));
  EXPECT_EQ(record["outcome"], "image-refused");
  EXPECT_EQ(record["reason"], reason);
  EXPECT_EQ(record["image"]["pinned_sha256"], kOther);
  EXPECT_EQ(record["image"]["sent_sha256"], nullptr);
}

// A record that cannot be opened ends the run before anything is sent: a line must not
// flash a device it cannot account for.
TEST(RunRecord, ARecordThatCannotBeOpenedEndsTheRunBeforeAnythingIsSent) {
  TempWorkDir dir;
  KeptRun run;
  run.rig.bus.tracing = true;
  run.go(SimDeviceOptions{}, 2048, keeping("no/such/dir/run.jsonl"));
  EXPECT_EQ(exitStatusOf(*run.rig.job), kExitCannotOpen);
  EXPECT_TRUE(run.rig.toolFrames().empty());
  EXPECT_NE(run.rig.vp.errors.find("Cannot open record file no/such/dir/run.jsonl: "),
            std::string::npos)
      << run.rig.vp.errors;
  EXPECT_EQ(run.rig.vp.pauses, 1u);
}

// A record that cannot be written at the end (a full disk) is said on standard error, and
// a flash that otherwise succeeded is no pass for the line without it.
TEST(RunRecord, ARecordThatCannotBeWrittenTurnsASuccessIntoStatusFive) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full on this machine";
  TempWorkDir dir;
  KeptRun run;
  run.go(SimDeviceOptions{}, 2048, keeping("/dev/full"));
  ASSERT_EQ(run.rig.job->outcome, JobOutcome::Succeeded);
  EXPECT_EQ(exitStatusOf(*run.rig.job), kExitCannotOpen);
  EXPECT_NE(run.rig.vp.errors.find("Cannot write the run record to /dev/full: "), std::string::npos)
      << run.rig.vp.errors;
  EXPECT_EQ(run.rig.vp.pauses, 1u);
}

// A run refused in its set-up still leaves its line, with its own status and reason.
TEST(RunRecord, ARunRefusedInItsSetUpStillLeavesItsLine) {
  TempWorkDir dir;
  TestRig rig;
  rig.writeFile("small.bin", TestRig::makeImage(1023));
  LaunchOptions launch = TestRig::options("small.bin");
  launch.settings = keeping("run.jsonl");
  rig.run(launch);
  const json record = json::parse(TempWorkDir::readFile("run.jsonl"));
  EXPECT_EQ(record["outcome"], "image-refused");
  EXPECT_EQ(record["exit_status"], kExitImage);
  EXPECT_EQ(record["reason"].get<std::string>().rfind("invalid binary image size (1023)", 0), 0u);
  EXPECT_EQ(record["image"]["file_size"], 1023);
  EXPECT_EQ(record["image"]["sent_sha256"], nullptr);
  EXPECT_EQ(record["target_name"], nullptr);
  EXPECT_EQ(record["device"], nullptr);  // never asked: the run ended before the adapter
  EXPECT_EQ(record["software_before"], nullptr);
  EXPECT_EQ(record["software_after"], nullptr);
}

// Standard error that is no terminal gets one line per further tenth of the image.
TEST(Progress, ALogThatIsNoTerminalGetsALineEachTenth) {
  TempWorkDir dir;
  KeptRun run;
  run.rig.vp.errorTerminal = false;
  run.go(SimDeviceOptions{}, 100000, JobSettings{});
  ASSERT_EQ(run.rig.job->outcome, JobOutcome::Succeeded);
  std::vector<std::string> progress;
  for (const std::string& line : linesOf(run.rig.vp.errors)) {
    if (line.rfind("Progress: ", 0) == 0) progress.push_back(line);
  }
  ASSERT_EQ(progress.size(), 10u) << run.rig.vp.errors;
  EXPECT_EQ(progress[0].rfind("Progress: 10% 10240/100000 bytes ", 0), 0u) << progress[0];
  EXPECT_NE(progress[0].find(" left"), std::string::npos) << progress[0];
  EXPECT_EQ(progress[9].rfind("Progress: 100% 100000/100000 bytes ", 0), 0u) << progress[9];
  // On a terminal (the default here) none of it.
  KeptRun quiet;
  quiet.go(SimDeviceOptions{}, 4096, JobSettings{});
  EXPECT_EQ(quiet.rig.vp.errors.find("Progress:"), std::string::npos);
}

// Reading back gets its lines as writing does, each further tenth of the bytes to read,
// saying "verifying"; the writing's own ten lines come first.
TEST(Progress, AReadBackGetsItsOwnLinesEachTenth) {
  TempWorkDir dir;
  KeptRun run;
  run.rig.vp.errorTerminal = false;
  JobSettings settings;
  settings.verify = VerifyMode::AfterWrite;
  run.go(SimDeviceOptions{}, 100000, settings);
  ASSERT_EQ(run.rig.job->outcome, JobOutcome::Succeeded) << run.rig.vp.errors;
  std::vector<std::string> writing;
  std::vector<std::string> verifying;
  for (const std::string& line : linesOf(run.rig.vp.errors)) {
    if (line.rfind("Progress: verifying ", 0) == 0) {
      EXPECT_EQ(writing.size(), 10u) << "verifying before the writing ended";
      verifying.push_back(line);
    } else if (line.rfind("Progress: ", 0) == 0) {
      writing.push_back(line);
    }
  }
  ASSERT_EQ(writing.size(), 10u) << run.rig.vp.errors;
  EXPECT_EQ(writing[9].rfind("Progress: 100% 100000/100000 bytes ", 0), 0u) << writing[9];
  ASSERT_EQ(verifying.size(), 10u) << run.rig.vp.errors;
  EXPECT_EQ(verifying[0].rfind("Progress: verifying 10% ", 0), 0u) << verifying[0];
  EXPECT_EQ(verifying[9].rfind("Progress: verifying 100% 100000/100000 bytes ", 0), 0u)
      << verifying[9];
}

// The frames of the frame log, as "ID#DATA" with the true length.
std::vector<std::string> framesOfBootLog(const std::string& log) {
  std::vector<std::string> frames;
  for (const std::string& line : linesOf(log)) {
    std::istringstream in(line);
    std::string time, id, length;
    in >> time >> id >> length;
    std::string frame = id.substr(0, id.size() - 1) + "#";
    for (int i = 0; i < std::stoi(length); ++i) {
      std::string byte;
      in >> byte;
      frame += byte;
    }
    frames.push_back(frame);
  }
  return frames;
}

bool haveCommand(const char* command) {
  return std::system((std::string("command -v ") + command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string commandOutput(const std::string& command) {
  std::string out;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A 20000-byte flash with --candump beside the frame log, for the readers below: the frames
// of the candump log as our own reading finds them, which each reader must find too.
class CandumpReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    run.go(SimDeviceOptions{}, 20000, keeping("", "run.log"));
    ASSERT_EQ(run.rig.job->outcome, JobOutcome::Succeeded);
    logged = framesOfBootLog(TempWorkDir::readFile(kLogFileName));
    ASSERT_GT(logged.size(), 3000u);
    for (const std::string& line : linesOf(TempWorkDir::readFile("run.log"))) {
      std::istringstream in(line);
      std::string stamp, interfaceName, frame;
      in >> stamp >> interfaceName >> frame;
      EXPECT_EQ(interfaceName, "vsim0");
      stamps.push_back(std::stod(stamp.substr(1, stamp.size() - 2)));
      expected.push_back(frame);
    }
  }
  KeptRun run;
  std::vector<std::string> logged;    // the frame log's frames
  std::vector<std::string> expected;  // the candump log's
  std::vector<double> stamps;
};

// Our own reading first: every frame the tool sent or read, so the frame log's frames in
// order among them, and beside them only the frames the frame log keeps out (the claims read
// while the tool looked for its target); stamps that never step back.
TEST_F(CandumpReaders, TheCandumpLogHoldsEveryFrameOfTheFrameLogInOrder) {
  size_t next = 0;
  std::vector<std::string> besides;
  for (const std::string& frame : expected) {
    if (next < logged.size() && frame == logged[next]) {
      next += 1;
    } else {
      besides.push_back(frame);
    }
  }
  EXPECT_EQ(next, logged.size());
  EXPECT_EQ(besides, std::vector<std::string>{"18EEFF20#DEBC8A0C11800000"});
  for (size_t i = 1; i < stamps.size(); ++i) {
    EXPECT_GE(stamps[i], stamps[i - 1]) << "line " << i;
  }
}

// The target's Address Claimed, its NAME (the proof of which device was flashed), is among
// the frames the tool read, so the candump log holds it.
TEST_F(CandumpReaders, TheCandumpLogHoldsTheTargetsAddressClaimed) {
  const std::string log = TempWorkDir::readFile("run.log");
  EXPECT_NE(log.find(" vsim0 18EEFF20#DEBC8A0C11800000\n"), std::string::npos)
      << log.substr(0, 2000);
}

TEST_F(CandumpReaders, PythonCanReadsEveryFrame) {
  if (!haveCommand("/usr/bin/python3") ||
      std::system("/usr/bin/python3 -c 'import can' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python-can is not installed (Debian package python3-can)";
  }
  const std::string out = commandOutput(
      "/usr/bin/python3 -c \"import can\n"
      "for m in can.LogReader('run.log'):\n"
      "    print('%08X#%s' % (m.arbitration_id, bytes(m.data).hex().upper()))\"");
  EXPECT_EQ(linesOf(out), expected);
}

TEST_F(CandumpReaders, TsharkDecodesEveryFrameAsJ1939) {
  if (!haveCommand("tshark")) GTEST_SKIP() << "tshark is not installed (Debian package tshark)";
  // The J1939 dissector on every 29-bit frame: source, destination and data as it reads them.
  const std::string out = commandOutput(
      "tshark -r run.log -d can.subdissector,j1939 -T fields -E separator=, -e can.id "
      "-e j1939.src_addr -e j1939.data 2>/dev/null");
  const std::vector<std::string> lines = linesOf(out);
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    std::istringstream in(lines[i]);
    std::string id, source, data;
    std::getline(in, id, ',');
    std::getline(in, source, ',');
    std::getline(in, data, ',');
    const unsigned long value = std::stoul(id);
    char frame[32];
    std::snprintf(frame, sizeof frame, "%08lX#", value);
    ASSERT_EQ(frame + upper(data), expected[i]) << "frame " << i;
    ASSERT_EQ(std::stoul(source), value & 0xFF) << "frame " << i;
  }
}

TEST_F(CandumpReaders, Log2ascConvertsEveryFrame) {
  if (!haveCommand("log2asc"))
    GTEST_SKIP() << "log2asc is not installed (Debian package can-utils)";
  // ASC lines: "   0.005358 1  18EEFF80x       Rx   d 8 78 56 ..."
  std::vector<std::string> frames;
  for (const std::string& line : linesOf(commandOutput("log2asc -I run.log vsim0 2>/dev/null"))) {
    std::istringstream in(line);
    std::string time, channel, id, direction, kind, length;
    if (!(in >> time >> channel >> id >> direction >> kind >> length) || kind != "d") continue;
    std::string frame = id.substr(0, id.size() - 1) + "#";
    for (int i = 0; i < std::stoi(length); ++i) {
      std::string byte;
      in >> byte;
      frame += byte;
    }
    frames.push_back(frame);
  }
  EXPECT_EQ(frames, expected);
}

}  // namespace

namespace {

// With --verify the record says how the flash was checked: equal, or where it differs, and
// the failure's status is the one for "programming failed".
TEST(RunRecord, AVerifiedRunSaysHowItWasCheckedAndWhereItDiffered) {
  TempWorkDir dir;
  const std::string path = (dir.dir / "run.jsonl").string();
  JobSettings settings = keeping(path);
  settings.verify = VerifyMode::AfterWrite;
  {
    KeptRun run;
    run.go(SimDeviceOptions{}, 4096, settings);
    ASSERT_EQ(run.rig.job->outcome, JobOutcome::Succeeded);
  }
  {
    SimDeviceOptions changed;
    changed.readChangeAddress = 0x08010123;
    KeptRun run;
    run.go(changed, 4096, settings);
    ASSERT_EQ(run.rig.job->outcome, JobOutcome::Failed);
  }
  {
    KeptRun run;
    run.go(SimDeviceOptions{}, 4096, keeping(path));  // without the option: null
  }
  const std::vector<std::string> lines = linesOf(TempWorkDir::readFile(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(json::parse(lines[0])["verification"],
            "--verify: read back with DM14 Read after the last Write; 4096 bytes equal the image");
  const json differed = json::parse(lines[1]);
  EXPECT_EQ(
      differed["verification"].get<std::string>().rfind(
          "--verify: read back with DM14 Read after the last Write; differs at 0x08010123 ", 0),
      0u)
      << differed["verification"];
  EXPECT_EQ(differed["exit_status"], 1);
  EXPECT_TRUE(json::parse(lines[2])["verification"].is_null());
  // A write is a flash, with --verify or without; nothing was copied.
  for (const std::string& line : lines) {
    EXPECT_EQ(json::parse(line)["mode"], "flash");
    EXPECT_TRUE(json::parse(line)["read"].is_null());
  }
}

}  // namespace
