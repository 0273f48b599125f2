// The command line as users and scripts see it: the real tavrin binary, run with standard
// input at end of input, its standard output compared byte for byte and its exit status
// checked. A few in-process cases cover what the output cannot show (bit-rate codes, the
// adapter release after the last pause).
#include "app/command_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/program.h"
#include "platform/sha256.h"
#include "report/console.h"
#include "tests/support/expected_text.h"
#include "tests/support/test_rig.h"

namespace {

const std::string kUsage =
    "Invalid number of arguments.\n"
    "Usage:  Tavrin.exe <CAN baudrate> <binary file name> <target unit address> "
    "<PCAN master source address> [log]\r\n";
const std::string kMissing = "missing.bin";
const std::string kMissingMessage = "Cannot open input file missing.bin.\n\n";
const std::string kMissingReason = "missing.bin: No such file or directory.\n";  // standard error

// A POSIX shell shows the tool's negative statuses modulo 256.
constexpr int kShellUsage = 255;
constexpr int kShellTarget = 254;
constexpr int kShellTool = 253;
constexpr int kShellPath = 252;

struct ProgramRun {
  std::string out;
  int status = -1000;  // exit status as the shell sees it; -1000 when it did not exit
};

// Runs the tool in `dir` with stdin from /dev/null, on the simulated bus unless told
// otherwise, and collects everything it writes to standard output.
// With killAfterMillis, the tool gets `signal` (SIGKILL by default: no chance to flush)
// that long after it started, or with `killAfterText` that long after it wrote that text.
ProgramRun runTavrin(const std::filesystem::path& dir, const std::vector<std::string>& args,
                     const char* interfaceName = "sim", unsigned killAfterMillis = 0,
                     int signal = SIGKILL, const std::string& killAfterText = "") {
  ProgramRun result;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  const pid_t child = fork();
  if (child == 0) {
    // Only async-signal-safe work from here to exec, apart from setenv (single thread).
    alarm(30);  // a tool that waits for a key it will never get must not hang the suite
    if (chdir(dir.c_str()) != 0) {
      _exit(120);
    }
    const int devNull = open("/dev/null", O_RDONLY);
    const int errFile = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (devNull < 0 || errFile < 0) {
      _exit(121);
    }
    dup2(devNull, STDIN_FILENO);
    dup2(pipeFds[1], STDOUT_FILENO);
    dup2(errFile, STDERR_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    setenv("TAVRIN_CAN_INTERFACE", interfaceName, 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(TAVRIN_BINARY));
    for (const std::string& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    execv(TAVRIN_BINARY, argv.data());
    _exit(122);
  }
  close(pipeFds[1]);
  if (child < 0) {
    close(pipeFds[0]);
    ADD_FAILURE() << "fork failed";
    return result;
  }
  char buffer[4096];
  ssize_t n = 0;
  while (!killAfterText.empty() && result.out.find(killAfterText) == std::string::npos &&
         (n = read(pipeFds[0], buffer, sizeof buffer)) != 0) {
    if (n > 0) {
      result.out.append(buffer, static_cast<size_t>(n));
    } else if (errno != EINTR) {
      break;
    }
  }
  if (killAfterMillis > 0) {
    usleep(killAfterMillis * 1000);
    kill(child, signal);
  }
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) != 0) {
    if (n > 0) {
      result.out.append(buffer, static_cast<size_t>(n));
    } else if (errno != EINTR) {
      break;
    }
  }
  close(pipeFds[0]);
  int wstatus = 0;
  while (waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  }
  return result;
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavrin-cli-XXXXXX";
    const char* made = mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    dir = made;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  bool logFileExists() const { return std::filesystem::exists(dir / "boot_log.txt"); }
  void writeImage(const std::string& name, size_t size) {
    std::FILE* f = std::fopen((dir / name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::vector<uint8_t> bytes = TestRig::makeImage(size);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }
  ProgramRun run(const std::vector<std::string>& args, const char* interfaceName = "sim",
                 unsigned killAfterMillis = 0, int signal = SIGKILL,
                 const std::string& killAfterText = "") {
    return runTavrin(dir, args, interfaceName, killAfterMillis, signal, killAfterText);
  }

  std::filesystem::path dir;
};

struct RefusedCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  int status;
};

// Every failing validation: its one message (the argument repeated as typed), the pause
// only where the usage line is shown, and nothing opened, not even with "log".
TEST_F(CommandLine, RefusedCommandLinesPrintOneMessageAndExitWithTheirStatus) {
  const std::string path1000 = repeat('p', 1000);
  const std::string path1001 = repeat('q', 1001);
  const std::vector<RefusedCase> cases = {
      {"no arguments", {}, kUsage + kPause, kShellUsage},
      {"three arguments", {"250", kMissing, "32"}, kUsage + kPause, kShellUsage},
      {"three arguments and log", {"250", kMissing, "log"}, kUsage + kPause, kShellUsage},
      {"rate 300", {"300", kMissing, "32", "128", "log"}, "Invalid baudrate (300).\n", kShellUsage},
      {"rate 1M", {"1M", kMissing, "32", "128"}, "Invalid baudrate (1M).\n", kShellUsage},
      {"rate text", {"fast", kMissing, "32", "128"}, "Invalid baudrate (fast).\n", kShellUsage},
      {"rate -250", {"-250", kMissing, "32", "128"}, "Invalid baudrate (-250).\n", kShellUsage},
      {"rate empty", {"", kMissing, "32", "128"}, "Invalid baudrate ().\n", kShellUsage},
      {"rate with conversions",
       {"%s%n%x", kMissing, "32", "128"},
       "Invalid baudrate (%s%n%x).\n",
       kShellUsage},
      {"rate 250 + 2^32",
       {"4294967546", kMissing, "32", "128"},
       "Invalid baudrate (4294967546).\n",
       kShellUsage},
      {"rate and addresses wrong",
       {"100", kMissing, "0", "0"},
       "Invalid baudrate (100).\n",
       kShellUsage},
      {"target 0",
       {"250", kMissing, "0", "128", "log"},
       "Invalid tagget unit CAN address (0).\n",
       kShellTarget},
      {"target 256",
       {"250", kMissing, "256", "128"},
       "Invalid tagget unit CAN address (256).\n",
       kShellTarget},
      {"target -1",
       {"250", kMissing, "-1", "128"},
       "Invalid tagget unit CAN address (-1).\n",
       kShellTarget},
      {"target 254, the null address",
       {"250", kMissing, "254", "128"},
       "Invalid tagget unit CAN address (254).\n",
       kShellTarget},
      {"target 255, the global address",
       {"250", kMissing, "255", "128"},
       "Invalid tagget unit CAN address (255).\n",
       kShellTarget},
      {"target 0x20",
       {"250", kMissing, "0x20", "128"},
       "Invalid tagget unit CAN address (0x20).\n",
       kShellTarget},
      {"target 1 + 2^32",
       {"250", kMissing, "4294967297", "128"},
       "Invalid tagget unit CAN address (4294967297).\n",
       kShellTarget},
      {"target and tool wrong",
       {"250", kMissing, "0", "0"},
       "Invalid tagget unit CAN address (0).\n",
       kShellTarget},
      {"target wrong, path too long",
       {"250", path1000, " 999", "128"},
       "Invalid tagget unit CAN address ( 999).\n",
       kShellTarget},
      {"tool 0",
       {"250", kMissing, "32", "0", "log"},
       "Invalid PCAN adapter CAN address (0).\n",
       kShellTool},
      {"tool 256",
       {"250", kMissing, "32", "256"},
       "Invalid PCAN adapter CAN address (256).\n",
       kShellTool},
      {"tool 254, the null address",
       {"250", kMissing, "32", "254"},
       "Invalid PCAN adapter CAN address (254).\n",
       kShellTool},
      {"tool 255, the global address",
       {"250", kMissing, "32", "255"},
       "Invalid PCAN adapter CAN address (255).\n",
       kShellTool},
      {"tool text",
       {"250", kMissing, "32", "x80"},
       "Invalid PCAN adapter CAN address (x80).\n",
       kShellTool},
      {"tool 128 + 2^32",
       {"250", kMissing, "32", "4294967424"},
       "Invalid PCAN adapter CAN address (4294967424).\n",
       kShellTool},
      {"tool wrong, path too long",
       {"250", path1000, "32", "-128"},
       "Invalid PCAN adapter CAN address (-128).\n",
       kShellTool},
      {"tool address equal to the target's",
       {"250", kMissing, "32", "32", "log"},
       "Invalid PCAN adapter CAN address (32).\n",
       kShellTool},
      {"tool address equal to the target's, written otherwise",
       {"250", kMissing, "32", " +32x"},
       "Invalid PCAN adapter CAN address ( +32x).\n",
       kShellTool},
      {"path of 1000 bytes",
       {"250", path1000, "32", "128", "log"},
       "Input file name " + path1000 + " too long.\n",
       kShellPath},
      {"path of 1001 bytes",
       {"250", path1001, "32", "128"},
       "Input file name " + path1001 + " too long.\n",
       kShellPath},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(logFileExists());
  }
}

struct AcceptedCase {
  const char* name;
  std::vector<std::string> args;
};

// Lines that pass validation reach the run: with a missing image the run says so, pauses
// and ends with the image's status.
TEST_F(CommandLine, AcceptedCommandLinesReachTheRun) {
  const std::vector<AcceptedCase> cases = {
      {"125", {"125", kMissing, "32", "128"}},
      {"250", {"250", kMissing, "32", "128"}},
      {"500 with a leading blank", {" 500", kMissing, "32", "128"}},
      {"1000", {"1000", kMissing, "32", "128"}},
      {"250k", {"250k", kMissing, "32", "128"}},
      {"+250 and tabs", {"\t+250", kMissing, "\n32", "+128"}},
      {"target 253, tool 1", {"250", kMissing, "253", "1"}},
      {"target 1, tool 253", {"250", kMissing, "1", "253"}},
      {"trailing text", {"250", kMissing, "32h", "128 dec"}},
      {"leading zeros", {"0250", kMissing, "032", "00128"}},
      {"sixth argument", {"250", kMissing, "32", "128", "no", "log"}},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun r = run(c.args);
    EXPECT_EQ(r.out, kMissingMessage + kPause);
    EXPECT_EQ(r.status, kExitImage);
  }
}

struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;  // standard output
  std::string err;  // standard error
  int status;
};

const std::string kUsageLine =
    "Usage:  Tavrin.exe <CAN baudrate> <binary file name> <target unit address> "
    "<PCAN master source address> [log]\r\n";

// Options begin with "--" wherever they stand and end at a "--" alone; a bad one is named on
// standard error with the usage line and exits as a wrong argument count does, unpaused.
TEST_F(CommandLine, OptionsAnywhereOnTheLine) {
  writeImage("image.bin", 2048);
  const std::vector<OptionCase> cases = {
      {"option first",
       {"--wait-limit=5", "250", kMissing, "32", "128"},
       kMissingMessage + kPause,
       kMissingReason,
       kExitImage},
      {"option between the positionals",
       {"250", kMissing, "--wait-limit=0", "32", "128"},
       kMissingMessage + kPause,
       kMissingReason,
       kExitImage},
      {"option last, after log",
       {"250", kMissing, "32", "128", "log", "--interface=sim"},
       kMissingMessage + kPause,
       kMissingReason,
       kExitImage},
      {"-- ends the options",
       {"--", "250", kMissing, "32", "128"},
       kMissingMessage + kPause,
       kMissingReason,
       kExitImage},
      {"after --, --x is the path",
       {"250", "--", "--x", "32", "128"},
       "Cannot open input file --x.\n\n" + kPause,
       "--x: No such file or directory.\n",
       kExitImage},
      {"unknown option",
       {"250", kMissing, "32", "128", "--fastest"},
       "",
       "Unknown option --fastest.\n" + kUsageLine,
       kShellUsage},
      {"value missing",
       {"--wait-limit", "250", kMissing, "32", "128"},
       "",
       "Invalid option --wait-limit: expected --wait-limit=SECONDS.\n" + kUsageLine,
       kShellUsage},
      {"value not a number",
       {"--wait-limit=3s", "250", kMissing, "32", "128"},
       "",
       "Invalid option --wait-limit=3s: expected whole seconds from 0 to 86400.\n" + kUsageLine,
       kShellUsage},
      {"value too large",
       {"--wait-limit=86401", "250", kMissing, "32", "128"},
       "",
       "Invalid option --wait-limit=86401: expected whole seconds from 0 to 86400.\n" + kUsageLine,
       kShellUsage},
      {"a tag without its value",
       {"--tag=station", "250", kMissing, "32", "128"},
       "",
       "Invalid option --tag=station: expected KEY=VALUE, the key of letters, digits, '_', '.' "
       "and '-'.\n" +
           kUsageLine,
       kShellUsage},
      {"a tag key with a space",
       {"--tag=work order=7", "250", kMissing, "32", "128"},
       "",
       "Invalid option --tag=work order=7: expected KEY=VALUE, the key of letters, digits, '_', "
       "'.' and '-'.\n" +
           kUsageLine,
       kShellUsage},
      {"a tag key twice",
       {"--tag=station=7", "--tag=station=8", "250", kMissing, "32", "128"},
       "",
       "Invalid option --tag=station=8: the key station is given twice.\n" + kUsageLine,
       kShellUsage},
      {"tags that are well formed",
       {"--tag=station=7", "--tag=work_order.no-1=A 17=x", "--tag=empty=", "250", kMissing, "32",
        "128"},
       kMissingMessage + kPause,
       kMissingReason,
       kExitImage},
      {"a hash one digit short",
       {"--expect-sha256=" + std::string(63, 'a'), "250", kMissing, "32", "128"},
       "",
       "Invalid option --expect-sha256=" + std::string(63, 'a') +
           ": expected the 64 hexadecimal digits of a SHA-256.\n" + kUsageLine,
       kShellUsage},
      {"a hash that is no hex",
       {"--expect-sha256=" + std::string(63, 'a') + "g", "250", kMissing, "32", "128"},
       "",
       "Invalid option --expect-sha256=" + std::string(63, 'a') +
           "g: expected the 64 hexadecimal digits of a SHA-256.\n" + kUsageLine,
       kShellUsage},
      {"a wait for the device too long",
       {"--wait-for-device=3601", "250", kMissing, "32", "128"},
       "",
       "Invalid option --wait-for-device=3601: expected whole seconds from 0 to 3600.\n" +
           kUsageLine,
       kShellUsage},
      {"empty interface",
       {"--interface=", "250", kMissing, "32", "128"},
       "",
       "Invalid option --interface=: expected the name of a CAN interface, or sim.\n" + kUsageLine,
       kShellUsage},
      {"--identify with a value",
       {"--identify=yes", "250", kMissing, "32", "128"},
       "",
       "Invalid option --identify=yes: takes no value.\n" + kUsageLine,
       kShellUsage},
      {"--identify",
       {"--identify", "250", kMissing, "32", "128"},
       kMissingMessage + kPause,
       kMissingReason,
       kExitImage},
      {"a value where none is taken",
       {"--help=1"},
       "",
       "Invalid option --help=1: takes no value.\n" + kUsageLine,
       kShellUsage},
      {"bad option before too few arguments",
       {"--x"},
       "",
       "Unknown option --x.\n" + kUsageLine,
       kShellUsage},
      {"--verify contradicts --verify-only: refused, nothing run",
       {"--verify-only", "--fast", "--verify", "250", "image.bin", "32", "128"},
       "",
       "Invalid option --verify: not with --verify-only, which writes nothing.\n" + kUsageLine,
       kShellUsage},
      {"--verify-only after --verify",
       {"--verify", "250", "image.bin", "32", "128", "--verify-only"},
       "",
       "Invalid option --verify-only: writes nothing, so not with --verify.\n" + kUsageLine,
       kShellUsage},
      {"--fill-gaps contradicts --verify-only",
       {"--verify-only", "250", "image.bin", "--fill-gaps", "32", "128"},
       "",
       "Invalid option --fill-gaps: not with --verify-only, which writes nothing.\n" + kUsageLine,
       kShellUsage},
      {"--verify-only after --fill-gaps",
       {"--fill-gaps", "--verify-only", "250", "image.bin", "32", "128"},
       "",
       "Invalid option --verify-only: writes nothing, so not with --fill-gaps.\n" + kUsageLine,
       kShellUsage},
      {"an option given twice is no contradiction",
       {"--verify", "--verify", "--fill-gaps", "250", kMissing, "32", "128"},
       kMissingMessage + kPause,
       kMissingReason,
       kExitImage},
      {"options do not count as arguments",
       {"--wait-limit=5", "250", kMissing, "32"},
       kUsage + kPause,
       "",
       kShellUsage},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(TempWorkDir::readFile((dir / "stderr.txt").string()), c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST_F(CommandLine, HelpPrintsTheUsageLineOneLinePerOptionAndTheExitStatuses) {
  const ProgramRun r = run({"250", "--help", kMissing});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.out.rfind(kUsageLine, 0), 0u) << r.out;
  const std::string options = r.out.substr(kUsageLine.size());
  std::vector<std::string> lines;
  std::istringstream in(options);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::vector<std::string> starts = {
      "  --candump=FILE ",
      "  --crop ",
      "  --dry-run ",
      "  --expect-sha256=HEX ",
      "  --fast ",
      "  --fill-gaps ",
      "  --format=FORMAT ",
      "  --help ",
      "  --identify ",
      "  --interface=NAME ",
      "  --list-interfaces ",
      "  --log=FILE ",
      "  --plan=FILE ",
      "  --profile=FILE|NAME ",
      "  --range=START:LENGTH ",
      "  --read=FILE ",
      "  --record=FILE ",
      "  --scan ",
      "  --tag=KEY=VALUE ",
      "  --verify ",
      "  --verify-only ",
      "  --version ",
      "  --wait-for-device=SECONDS ",
      "  --wait-limit=SECONDS ",
      "Exit status:",
  };
  ASSERT_GE(lines.size(), starts.size()) << options;
  for (size_t i = 0; i < starts.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(starts[i], 0), 0u) << lines[i];
  }
  // Every status a script may see, with the word the run record uses for it.
  const std::vector<std::string> statuses = {
      "     0 succeeded ",        "     1 failed ",        "     2 timeout ",
      "     3 not-detected ",     "     4 image-refused ", "     5 cannot-open ",
      "     6 bad-profile ",      "     7 security ",      "     8 bad-plan ",
      "   130 interrupted ",      "    -1 usage ",         "    -2 bad-target-address ",
      "    -3 bad-tool-address ", "    -4 path-too-long ",
  };
  ASSERT_EQ(lines.size(), starts.size() + statuses.size()) << options;
  for (size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(lines[starts.size() + i].rfind(statuses[i], 0), 0u) << lines[starts.size() + i];
  }
  EXPECT_FALSE(logFileExists());
}

struct DryRunCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::vector<std::string> errParts;  // standard error holds each, in order
  int status;
  const char* recordOutcome;
};

// --dry-run reads the image and shows its map as a flash would, then stops: no adapter (an
// interface that does not exist is never reached), no frame log, the record with its mode.
TEST_F(CommandLine, DryRunShowsTheMapWithoutAnAdapter) {
  writeImage("image.bin", 2048);
  const std::vector<DryRunCase> cases = {
      {"an image",
       {"--dry-run", "--interface=nonexistent", "250", "image.bin", "32", "128", "log"},
       kPause,
       {"Image image.bin (raw): 2048 bytes to send in 1 range, SHA-256 ",
        "\n  0x08010000 to 0x080107FF  2048 bytes\n",
        "Dry run: no adapter opened, nothing sent.\n"},
       kExitOk,
       "\"outcome\":\"succeeded\""},
      {"a missing image: the image's status",
       {"--dry-run", "--interface=nonexistent", "250", kMissing, "32", "128", "log"},
       kMissingMessage + kPause,
       {kMissingReason},
       kExitImage,
       "\"outcome\":\"image-refused\""},
  };
  for (const DryRunCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--record=run.jsonl");
    std::filesystem::remove(dir / "run.jsonl");
    const ProgramRun r = run(args, "nonexistent");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    const std::string err = TempWorkDir::readFile((dir / "stderr.txt").string());
    size_t at = 0;
    for (const std::string& part : c.errParts) {
      at = err.find(part, at);
      ASSERT_NE(at, std::string::npos) << part << " in " << err;
    }
    EXPECT_EQ(r.out.find("Can not initialize CAN adapter"), std::string::npos);
    const std::string record = TempWorkDir::readFile((dir / "run.jsonl").string());
    EXPECT_NE(record.find("\"mode\":\"dry-run\""), std::string::npos) << record;
    EXPECT_NE(record.find(c.recordOutcome), std::string::npos) << record;
    EXPECT_NE(record.find("\"dry_run\":true"), std::string::npos) << record;
    EXPECT_FALSE(logFileExists());
  }
}

struct ReadCase {
  const char* name;
  std::vector<std::string> args;
  const char* file;     // the copy
  const char* srecCat;  // srec_cat's input format for the file; null: compared as raw bytes
  size_t erasedBytes;   // 0xFF after the device's 8192 bytes
};

// --read copies what the device holds into the file, in the format its name says; a peer we
// did not write (srec_cat) reads the HEX and S-record copies back to the same bytes.
TEST_F(CommandLine, ReadCopiesTheDevicesFlashIntoTheFile) {
  writeImage("preload.bin", 8192);
  const std::string preload = TempWorkDir::readFile((dir / "preload.bin").string());
  const bool haveSrecCat = std::system("command -v srec_cat >/dev/null 2>&1") == 0;
  const std::vector<ReadCase> cases = {
      {"raw, the range past the data", {"--range=0x08010000:16384"}, "out.bin", nullptr, 8192},
      {"Intel HEX", {"--range=0x08010000:8192"}, "out.hex", "-intel", 0},
      {"S-records, two ranges given backwards",
       {"--range=134287360:4096", "--range=0x08010000:4096"},
       "out.s37",
       "-motorola",
       0},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "run.jsonl");
    std::vector<std::string> args = {"--fast", std::string("--read=") + c.file,
                                     "--record=run.jsonl"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    for (const char* a : {"250", "32", "128"}) args.push_back(a);
    setenv("TAVRIN_SIM_OPTIONS", ("flash-in=" + (dir / "preload.bin").string()).c_str(), 1);
    const ProgramRun r = run(args);
    unsetenv("TAVRIN_SIM_OPTIONS");
    ASSERT_EQ(r.status, kExitOk) << r.out << TempWorkDir::readFile((dir / "stderr.txt").string());
    EXPECT_FALSE(std::filesystem::exists(dir / (std::string(c.file) + ".part")));
    const std::string expected = preload + std::string(c.erasedBytes, '\xFF');
    std::string copy = TempWorkDir::readFile((dir / c.file).string());
    if (c.srecCat != nullptr) {
      if (!haveSrecCat) continue;
      const std::string command = std::string("cd ") + dir.string() + " && srec_cat " + c.file +
                                  " " + c.srecCat + " -offset -0x08010000 -o peer.bin -binary 2>&1";
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
      copy = TempWorkDir::readFile((dir / "peer.bin").string());
    }
    EXPECT_TRUE(copy == expected) << copy.size() << " bytes";
    const std::string record = TempWorkDir::readFile((dir / "run.jsonl").string());
    EXPECT_NE(record.find("\"mode\":\"read\""), std::string::npos) << record;
    Sha256Digest digest{};
    ASSERT_TRUE(sha256(reinterpret_cast<const uint8_t*>(expected.data()), expected.size(), digest));
    EXPECT_NE(record.find("\"sha256\":\"" + sha256Hex(digest) + "\""), std::string::npos) << record;
  }
}

// TAVRIN_SIM_OPTIONS with devices= puts several devices on the simulated bus: the tool hears
// every claim but the silent one's, flashes its target alone, and each device writes its own
// flash-out file (%a its address). A list that makes no valid bus keeps the adapter shut.
TEST_F(CommandLine, TheSimulatedBusCarriesSeveralDevices) {
  writeImage("image.bin", 1024);
  setenv("TAVRIN_SIM_OPTIONS", "devices=32,33,34 flash-out=dev%a.bin 34:no-claim", 1);
  ProgramRun r = run({"--fast", "250", "image.bin", "33", "128"});
  ASSERT_EQ(r.status, kExitOk) << r.out << TempWorkDir::readFile((dir / "stderr.txt").string());
  EXPECT_NE(r.out.find("Claim from address 0x20: function = 129, function_instance = 00, "
                       "idenity = 0x00B007"),
            std::string::npos);
  EXPECT_NE(r.out.find("Claim from address 0x21: function = 129, function_instance = 00, "
                       "idenity = 0x00B008"),
            std::string::npos);
  EXPECT_EQ(r.out.find("Claim from address 0x22"), std::string::npos);
  EXPECT_EQ(TempWorkDir::readFile((dir / "dev33.bin").string()),
            TempWorkDir::readFile((dir / "image.bin").string()));
  EXPECT_TRUE(std::filesystem::exists(dir / "dev32.bin"));
  EXPECT_EQ(std::filesystem::file_size(dir / "dev32.bin"), 0u);
  EXPECT_EQ(std::filesystem::file_size(dir / "dev34.bin"), 0u);
  EXPECT_EQ(TempWorkDir::readFile((dir / "stderr.txt").string()).find("simulated device"),
            std::string::npos);

  setenv("TAVRIN_SIM_OPTIONS", "devices=32,33 flash-out=dev.bin", 1);
  r = run({"--fast", "250", "image.bin", "33", "128"});
  unsetenv("TAVRIN_SIM_OPTIONS");
  EXPECT_EQ(r.status, kExitCannotOpen);
  EXPECT_NE(r.out.find("simulated devices: the devices at 32 and 33 would write one flash-out "
                       "file dev.bin"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir / "dev.bin"));
}

const std::string kPlanUsage =
    "Usage:  Tavrin.exe --plan=FILE [options] <CAN baudrate> <PCAN master source address> "
    "[log]\r\n";

// --plan's own command line: the bit rate, the tool's address and the optional log, checked
// as a flash's are; nothing about one device's copy; one plan per run.
TEST_F(CommandLine, PlanTakesItsOwnArguments) {
  const std::vector<OptionCase> cases = {
      {"one positional",
       {"--plan=p.toml", "250"},
       "Invalid number of arguments.\n" + kPlanUsage + kPause,
       "",
       kShellUsage},
      {"a flash's four",
       {"--plan=p.toml", "250", "image.bin", "32", "128"},
       "Invalid number of arguments.\n" + kPlanUsage + kPause,
       "",
       kShellUsage},
      {"four after log",
       {"--plan=p.toml", "250", "128", "log", "more"},
       "Invalid number of arguments.\n" + kPlanUsage + kPause,
       "",
       kShellUsage},
      {"bit rate", {"--plan=p.toml", "300", "128"}, "Invalid baudrate (300).\n", "", kShellUsage},
      {"tool 0",
       {"--plan=p.toml", "250", "0"},
       "Invalid PCAN adapter CAN address (0).\n",
       "",
       kShellTool},
      {"tool 254",
       {"250", "254", "--plan=p.toml", "log"},
       "Invalid PCAN adapter CAN address (254).\n",
       "",
       kShellTool},
      {"no file",
       {"--plan=", "250", "128"},
       "",
       "Invalid option --plan=: expected a file name.\n" + kUsageLine,
       kShellUsage},
      {"two plans",
       {"--plan=a.toml", "--plan=b.toml", "250", "128"},
       "",
       "Invalid option --plan=b.toml: one plan per run, and --plan=a.toml came first.\n" +
           kUsageLine,
       kShellUsage},
      {"with --read",
       {"--plan=p.toml", "--read=out.bin", "250", "128"},
       "",
       "Invalid option --plan=p.toml: not with --read, which copies one device's flash.\n" +
           kPlanUsage,
       kShellUsage},
      {"with --range",
       {"--plan=p.toml", "--range=0x08010000:16", "250", "128"},
       "",
       "Invalid option --range: only with --read.\n" + kPlanUsage,
       kShellUsage},
      {"a plan that is not there",
       {"--plan=missing.toml", "250", "128", "log"},
       kPause,
       "Plan refused: missing.toml: cannot be read: No such file or directory\n",
       kExitBadPlan},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(TempWorkDir::readFile((dir / "stderr.txt").string()), c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(logFileExists());
  }
}

struct PlanCase {
  const char* name;
  std::string plan;  // plans/line.toml
  std::vector<std::string> options;
  std::string err;  // standard error, with SHA-256 for each image's hash
  int status;
};

// A plan's run reads and checks the plan and every image before anything is opened (no
// adapter: the interface does not exist), lists the devices on standard error, and with
// --dry-run ends there. Each refusal says which device and why; a refused plan names file, line
// and key. A plan that passes its checks is flashed, one job per device (tests/plan_runs_test.cpp).
TEST_F(CommandLine, PlanIsCheckedBeforeAnythingOpens) {
  std::filesystem::create_directory(dir / "plans");
  writeImage("plans/a.bin", 2048);
  writeImage("plans/b.bin", 4096);
  const auto hashOf = [this](const char* name) {
    const std::string bytes = TempWorkDir::readFile((dir / name).string());
    Sha256Digest digest{};
    EXPECT_TRUE(sha256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), digest));
    return sha256Hex(digest);
  };
  TempWorkDir::writeFile((dir / "plans/bad.hex").string(), {'h', 'e', 'l', 'l', 'o', '\n'});
  TempWorkDir::writeFile((dir / "plans/small.bin").string(), std::vector<uint8_t>(100, 0));
  const std::string a = hashOf("plans/a.bin");
  const std::string b = hashOf("plans/b.bin");
  const std::string two =
      "[[device]]\naddress = 32\nimage = \"a.bin\"\ntags = { position = \"engine\" }\n"
      "[[device]]\naddress = 33\nimage = \"b.bin\"\nverify = true\n";
  const std::string listed =
      "Plan plans/line.toml: 2 devices\n"
      "   32  plans/a.bin (raw): 2048 bytes to send in 1 range, SHA-256 " +
      a + "\n   33  plans/b.bin (raw): 4096 bytes to send in 1 range, SHA-256 " + b + ", verify\n";
  const std::vector<PlanCase> cases = {
      {"a dry run",
       two,
       {"--dry-run"},
       listed + "Dry run: no adapter opened, nothing sent.\n",
       kExitOk},
      {"pinned right",
       two + "sha256 = \"" + b + "\"\n",
       {"--dry-run", "--verify", "--fast"},
       "Plan plans/line.toml: 2 devices\n"
       "   32  plans/a.bin (raw): 2048 bytes to send in 1 range, SHA-256 " +
           a + ", verify\n   33  plans/b.bin (raw): 4096 bytes to send in 1 range, SHA-256 " + b +
           ", verify\nDry run: no adapter opened, nothing sent.\n",
       kExitOk},
      {"an image missing, another pinned wrong",
       "[[device]]\naddress = 34\nimage = \"c.bin\"\n" + two,
       {"--dry-run", "--expect-sha256=" + b},
       "Plan plans/line.toml: 3 devices\n"
       "   34  Cannot open input file: plans/c.bin: No such file or directory.\n"
       "   32  Image file plans/a.bin refused: its SHA-256 is " +
           a + ", not the " + b +
           " that --expect-sha256 pins.\n"
           "   33  plans/b.bin (raw): 4096 bytes to send in 1 range, SHA-256 " +
           b + ", verify\nPlan refused: 2 of its 3 devices cannot be flashed as it stands.\n",
       kExitImage},
      {"images that are no images",
       "[[device]]\naddress = 40\nimage = \"bad.hex\"\n[[device]]\naddress = 41\nimage = "
       "\"small.bin\"\n",
       {"--dry-run"},
       "Plan plans/line.toml: 2 devices\n"
       "   40  Invalid image file plans/bad.hex, line 1: not a record (a record starts with ':'); "
       "read as Intel HEX.\n"
       "   41  Invalid binary image size (100) of plans/small.bin: A raw image must be 1024 to "
       "500000 bytes.\n"
       "Plan refused: 2 of its 2 devices cannot be flashed as it stands.\n",
       kExitImage},
      {"a profile that is not there",
       two + "profile = \"nosuch.toml\"\n",
       {"--dry-run"},
       "Plan plans/line.toml: 2 devices\n"
       "   32  plans/a.bin (raw): 2048 bytes to send in 1 range, SHA-256 " +
           a +
           "\n   33  Device profile refused: plans/nosuch.toml: cannot be read\n"
           "Plan refused: 1 of its 2 devices cannot be flashed as it stands.\n",
       kExitBadProfile},
      {"the tool's address",
       two + "[[device]]\naddress = 128\nimage = \"b.bin\"\n",
       {"--dry-run"},
       "Plan refused: plans/line.toml: line 10: device.address: 128 is the tool's own address\n",
       kExitBadPlan},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkDir::writeFile((dir / "plans/line.toml").string(),
                           std::vector<uint8_t>(c.plan.begin(), c.plan.end()));
    std::vector<std::string> args = {"--plan=plans/line.toml", "--record=run.jsonl",
                                     "--interface=nonexistent"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    for (const char* word : {"250", "128", "log"}) args.push_back(word);
    const ProgramRun r = run(args, "nonexistent");
    EXPECT_EQ(r.out, c.status == kShellUsage ? "" : kPause);
    EXPECT_EQ(TempWorkDir::readFile((dir / "stderr.txt").string()), c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(logFileExists());
    EXPECT_FALSE(std::filesystem::exists(dir / "run.jsonl"));
  }
}

// --read's own command line: three positional arguments, no option about an image to flash,
// --range only with it; the copy never over the record (nor any other output).
TEST_F(CommandLine, ReadRefusesWhatContradictsIt) {
  const std::string readUsage =
      "Usage:  Tavrin.exe --read=FILE [options] <CAN baudrate> <target unit address> "
      "<PCAN master source address>\r\n";
  const std::vector<OptionCase> cases = {
      {"four positionals",
       {"--read=out.bin", "250", "image.bin", "32", "128"},
       "Invalid number of arguments.\n" + readUsage + kPause,
       "",
       kShellUsage},
      {"--range without --read",
       {"--range=0x08010000:16", "250", kMissing, "32", "128"},
       "",
       "Invalid option --range: only with --read.\n" + kUsageLine,
       kShellUsage},
      {"--read with --verify",
       {"--read=out.bin", "--verify", "250", "32", "128"},
       "",
       "Invalid option --read=out.bin: not with --verify, --verify-only, --dry-run, --crop, "
       "--fill-gaps or --format, which are about an image to flash.\n" +
           readUsage,
       kShellUsage},
      {"overlapping ranges",
       {"--read=out.bin", "--range=0x100:0x10", "--range=0x10F:1", "250", "32", "128"},
       "",
       "Invalid option --range=0x10F:1: overlaps an earlier --range.\n" + kUsageLine,
       kShellUsage},
      {"a range past 32 bits",
       {"--read=out.bin", "--range=0xFFFFFFFF:2", "250", "32", "128"},
       "",
       "Invalid option --range=0xFFFFFFFF:2: expected a length of at least 1 that ends within "
       "the 32-bit address space.\n" +
           kUsageLine,
       kShellUsage},
      {"a bad number",
       {"--read=out.bin", "--range=0x0801G000:2", "250", "32", "128"},
       "",
       "Invalid option --range=0x0801G000:2: expected START:LENGTH, each 0x hex or decimal.\n" +
           kUsageLine,
       kShellUsage},
      {"the copy over the record",
       {"--read=run.jsonl", "--record=run.jsonl", "250", "32", "128"},
       kPause,
       "Cannot open read file run.jsonl: it is the same file as the record file run.jsonl.\n",
       kExitCannotOpen},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(TempWorkDir::readFile((dir / "stderr.txt").string()), c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.bin"));
  }
}

const std::string kScanUsage =
    "Usage:  Tavrin.exe --scan [options] <CAN baudrate> <PCAN master source address>\r\n";

// --scan's own command line: the bit rate and the tool's address, checked as a flash's are,
// nothing more; no option about a device's image or memory.
TEST_F(CommandLine, ScanTakesItsOwnArgumentsAndRefusesWhatContradictsIt) {
  const auto clash = [](const char* option) {
    return std::string("Invalid option --scan: not with ") + option +
           "; a scan lists the nodes on the bus and touches no device's image or memory.\n" +
           kScanUsage;
  };
  const std::vector<OptionCase> cases = {
      {"one positional",
       {"--scan", "250"},
       "Invalid number of arguments.\n" + kScanUsage + kPause,
       "",
       kShellUsage},
      {"a flash's four",
       {"--scan", "250", "image.bin", "32", "128"},
       "Invalid number of arguments.\n" + kScanUsage + kPause,
       "",
       kShellUsage},
      {"no log argument",
       {"250", "128", "log", "--scan"},
       "Invalid number of arguments.\n" + kScanUsage + kPause,
       "",
       kShellUsage},
      {"bit rate", {"--scan", "300", "128"}, "Invalid baudrate (300).\n", "", kShellUsage},
      {"tool 0", {"--scan", "250", "0"}, "Invalid PCAN adapter CAN address (0).\n", "", kShellTool},
      {"tool 254",
       {"250", "--scan", "254"},
       "Invalid PCAN adapter CAN address (254).\n",
       "",
       kShellTool},
      {"a value",
       {"--scan=1", "250", "128"},
       "",
       "Invalid option --scan=1: takes no value.\n" + kUsageLine,
       kShellUsage},
      {"with --plan", {"--scan", "--plan=p.toml", "250", "128"}, "", clash("--plan"), kShellUsage},
      {"with --read", {"--read=o.bin", "--scan", "250", "128"}, "", clash("--read"), kShellUsage},
      {"with --range",
       {"--scan", "--range=0x08010000:16", "250", "128"},
       "",
       clash("--range"),
       kShellUsage},
      {"with --verify", {"--scan", "--verify", "250", "128"}, "", clash("--verify"), kShellUsage},
      {"with --verify-only",
       {"--scan", "--verify-only", "250", "128"},
       "",
       clash("--verify-only"),
       kShellUsage},
      {"with --dry-run",
       {"--dry-run", "--scan", "250", "128"},
       "",
       clash("--dry-run"),
       kShellUsage},
      {"with --crop", {"--scan", "--crop", "250", "128"}, "", clash("--crop"), kShellUsage},
      {"with --fill-gaps",
       {"--scan", "--fill-gaps", "250", "128"},
       "",
       clash("--fill-gaps"),
       kShellUsage},
      {"with --format",
       {"--scan", "--format=hex", "250", "128"},
       "",
       clash("--format"),
       kShellUsage},
      {"with --expect-sha256",
       {"--scan", "--expect-sha256=" + std::string(64, 'a'), "250", "128"},
       "",
       clash("--expect-sha256"),
       kShellUsage},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun r = run(c.args, "nonexistent");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(TempWorkDir::readFile((dir / "stderr.txt").string()), c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(logFileExists());
  }
}

struct ScanCase {
  const char* name;
  const char* devices;  // TAVRIN_SIM_OPTIONS
  std::vector<std::string> options;
  std::string tail;  // the end of standard output
  std::string err;   // the end of standard error
  int status;
  size_t records;  // lines in the record
};

// --scan on the simulated bus lists every node that claimed an address: its address, its NAME
// whole and decoded, and what it said when asked which unit it is (in one frame, by RTS/CTS,
// broadcast, refused or not at all), one record line each with the run's mode; no node at all
// is its own status.
TEST_F(CommandLine, ScanListsTheNodesOnTheBus) {
  const std::string heading =
      "Addr  Hex   NAME              Identity  Mfr  ECU  Func  FnInst  VehSys  VSInst  IndGrp  "
      "AAC  Make         Model        Serial       Software\n";
  const std::string node32 =
      "  32  0x20  000081002460B007  0x00B007  291    0   129       0       0       0       0  "
      "no   \"TAVRN\"      \"SIM-BOOT\"   \"SIM-0020\"   \"SIM-APP-1.0\"\n";
  const std::vector<ScanCase> cases = {
      {"three devices: one with its own serial number, one that gives nothing, one with a NAME "
       "of its own",
       "devices=32,33,34 34:name=0xA3080537247ABCDE 33:serial=SN-0001 33:software=APP-1.0 "
       "34:ident-answer=nack",
       {},
       "\nNodes on the bus: 3\n" + heading + node32 +
           "  33  0x21  000081002460B008  0x00B008  291    0   129       0       0       0       0 "
           " "
           "no   \"TAVRN\"      \"SIM-BOOT\"   \"SN-0001\"    \"APP-1.0\"\n"
           "  34  0x22  A3080537247ABCDE  0x1ABCDE  291    7     5       6       4       3       2 "
           " "
           "yes  (not given)  (not given)  (not given)  (not given)\n\n" +
           kPause,
       "",
       kExitOk,
       3},
      {"a device that broadcasts its answers, and another node that does not answer",
       "devices=32 32:other-node=0x40 32:ident-answer=bam",
       {"--fast"},
       "\nNodes on the bus: 2\n" + heading + node32 +
           "  64  0x40  0000200054A0C0DE  0x00C0DE  677    0    32       0       0       0       0 "
           " "
           "no   (no answer)  (no answer)  (no answer)  (no answer)\n\n" +
           kPause,
       "",
       kExitOk,
       2},
      {"nobody",
       "no-claim",
       {},
       "\nNo node claimed an address\n\n" + kPause,
       "No address claim came within 100 ms of the Request for Address Claimed.\n",
       kExitNotDetected,
       1},
      {"another node on the tool's address",
       "other-node=128",
       {},
       "\nScan failed: Tool address 128 claimed by another node\n\n" + kPause,
       "Another node (NAME 0000200054A0C0DE) claimed the tool's address 128 (0x80): choose "
       "another tool address.\n",
       kExitCannotOpen,
       1},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "scan.jsonl");
    std::vector<std::string> args = {"--scan", "--record=scan.jsonl", "--tag=station=7"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    for (const char* a : {"250", "128"}) args.push_back(a);
    setenv("TAVRIN_SIM_OPTIONS", c.devices, 1);
    const ProgramRun r = run(args);
    unsetenv("TAVRIN_SIM_OPTIONS");
    const std::string err = TempWorkDir::readFile((dir / "stderr.txt").string());
    EXPECT_EQ(r.status, c.status) << r.out << err;
    ASSERT_GE(r.out.size(), c.tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - c.tail.size()), c.tail);
    EXPECT_EQ(r.out.rfind("CAN adapter successfully initialized.\n", 0), 0u) << r.out;
    ASSERT_GE(err.size(), c.err.size()) << err;
    EXPECT_EQ(err.substr(err.size() - c.err.size()), c.err);
    // A scan sends nothing to a device: no DM14 (PGN 0xD900) in the frame log.
    EXPECT_EQ(r.out.find(" 18D9"), std::string::npos) << r.out;
    std::istringstream records(TempWorkDir::readFile((dir / "scan.jsonl").string()));
    size_t lines = 0;
    std::string recorded;
    for (std::string line; std::getline(records, line); ++lines) {
      EXPECT_NE(line.find("\"mode\":\"scan\""), std::string::npos) << line;
      EXPECT_NE(line.find("\"scan\":true"), std::string::npos) << line;
      EXPECT_NE(line.find("\"tags\":{\"station\":\"7\"}"), std::string::npos) << line;
      EXPECT_NE(line.find(formatText("\"exit_status\":%d,", c.status)), std::string::npos) << line;
      recorded += line + "\n";
    }
    EXPECT_EQ(lines, c.records);
    // Each node's line says what it said of itself.
    if (c.status == kExitOk) {
      EXPECT_NE(recorded.find("\"target_address\":32,"), std::string::npos) << recorded;
      EXPECT_NE(recorded.find("\"serial_number\":\"SIM-0020\""), std::string::npos) << recorded;
      EXPECT_NE(recorded.find("\"software_before\":[\"SIM-APP-1.0\"]"), std::string::npos);
    }
  }
}

TEST_F(CommandLine, VersionPrintsTheVersionAndExitsZero) {
  const ProgramRun r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("tavrin [0-9]+\\.[0-9]+\\.[0-9]+( \\(commit [0-9a-f]+\\))?\n")))
      << r.out;
  EXPECT_FALSE(logFileExists());
}

// The interfaces this machine offers, one per line, the name first: its SocketCAN
// interfaces (this machine's kernel may have none) and the simulated device last.
TEST_F(CommandLine, ListInterfacesPrintsTheMachinesInterfacesAndExitsZero) {
  const ProgramRun r = run({"--list-interfaces"}, "nosuchcan0");
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("sim   ", 0), 0u) << r.out;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_NE(lines[i].find("  SocketCAN interface"), std::string::npos) << lines[i];
  }
  // Asks for nothing else: no run, no log, whatever the other arguments.
  const ProgramRun withRun = run({"250", kMissing, "32", "128", "--list-interfaces"});
  EXPECT_EQ(withRun.status, 0);
  EXPECT_EQ(withRun.out, r.out);
  EXPECT_FALSE(logFileExists());
}

struct StatusCase {
  const char* name;
  const char* deviceOptions;  // the simulated device's
  std::vector<std::string> args;
  int status;
  const char* outcomeLine;  // on standard output, "" when the run ends before one
};

// One status per outcome a script must tell apart, each as --help lists it.
TEST_F(CommandLine, EachOutcomeExitsWithItsOwnStatus) {
  writeImage("image.bin", 2048);
  const std::vector<StatusCase> cases = {
      {"success",
       "",
       {"--fast", "250", "image.bin", "32", "128"},
       kExitOk,
       "Programing succesfully finished"},
      {"a block failed",
       "fail-block=2",
       {"--fast", "250", "image.bin", "32", "128"},
       kExitProgrammingFailed,
       "Programing failed: Invalid response received"},
      {"a key the device refused",
       "fail-block=2 fail-code=0x001003",
       {"--fast", "250", "image.bin", "32", "128"},
       kExitSecurity,
       "Programing failed: Invalid response received"},
      {"a block that failed its verify",
       "fail-block=2 fail-code=0x000022",
       {"--fast", "250", "image.bin", "32", "128"},
       kExitProgrammingFailed,
       "Programing failed: Invalid response received"},
      {"not detected",
       "no-claim",
       {"250", "image.bin", "32", "128"},
       kExitNotDetected,
       "Programing failed: Unit with address 32 not detected"},
      {"silent past the wait limit",
       "silent-after=rts",
       {"--wait-limit=2", "250", "image.bin", "32", "128"},
       kExitTimeout,
       "Programing failed: Communication timeout"},
      {"missing image", "", {"250", "missing.bin", "32", "128"}, kExitImage, ""},
      {"log file in no directory",
       "",
       {"--log=no/such/dir/log.txt", "250", "image.bin", "32", "128"},
       kExitCannotOpen,
       ""},
      {"record file in no directory",
       "",
       {"--record=no/such/dir/run.jsonl", "250", "image.bin", "32", "128"},
       kExitCannotOpen,
       ""},
      {"candump file in no directory",
       "",
       {"--candump=no/such/dir/run.log", "250", "image.bin", "32", "128"},
       kExitCannotOpen,
       ""},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("TAVRIN_SIM_OPTIONS", c.deviceOptions, 1);
    const ProgramRun r = run(c.args);
    unsetenv("TAVRIN_SIM_OPTIONS");
    EXPECT_EQ(r.status, c.status);
    if (*c.outcomeLine != '\0') {
      EXPECT_NE(r.out.find(std::string("\n") + c.outcomeLine + "\n"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out.find("CAN adapter successfully initialized"), std::string::npos) << r.out;
    }
  }
}

struct OutputClashCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;                  // standard output
  std::string err;                  // standard error
  std::vector<std::string> absent;  // files the refusal must not have made
};

// No output may write over the image or over another output: the same file by any path (a
// hard link, a symbolic link, "./", ".."), or one new file named twice. The run is refused
// before anything is opened for writing, with the status of a file that cannot be opened; the
// image keeps every byte, and a record that is no part of the clash keeps its line.
TEST_F(CommandLine, NoOutputFileMayBeTheImageOrAnotherOutput) {
  writeImage("image.bin", 2048);
  const std::string image = TempWorkDir::readFile((dir / "image.bin").string());
  std::filesystem::copy_file(dir / "image.bin", dir / "boot_log.txt");
  std::filesystem::create_hard_link(dir / "image.bin", dir / "alias.bin");
  std::filesystem::create_symlink("image.bin", dir / "link.bin");
  std::filesystem::create_directory(dir / "sub");
  const std::string logRefused = "Cannot open log file\n\n" + kPause;
  const std::vector<OutputClashCase> cases = {
      {"--candump names the image",
       {"--candump=image.bin", "250", "image.bin", "32", "128"},
       kPause,
       "Cannot open candump log image.bin: it is the same file as the image image.bin.\n",
       {}},
      {"--log names the image",
       {"--log=image.bin", "250", "image.bin", "32", "128"},
       logRefused,
       "Cannot open log file image.bin: it is the same file as the image image.bin.\n",
       {}},
      {"the log argument, and the image is called boot_log.txt",
       {"250", "boot_log.txt", "32", "128", "log"},
       logRefused,
       "Cannot open log file boot_log.txt: it is the same file as the image boot_log.txt.\n",
       {}},
      {"--record names the image",
       {"--record=image.bin", "250", "image.bin", "32", "128"},
       kPause,
       "Cannot open record file image.bin: it is the same file as the image image.bin.\n",
       {}},
      {"the image by another path",
       {"--candump=sub/../image.bin", "250", "./image.bin", "32", "128"},
       kPause,
       "Cannot open candump log sub/../image.bin: it is the same file as the image "
       "./image.bin.\n",
       {}},
      {"a hard link to the image",
       {"--log=alias.bin", "250", "image.bin", "32", "128"},
       logRefused,
       "Cannot open log file alias.bin: it is the same file as the image image.bin.\n",
       {}},
      {"a symbolic link to the image",
       {"--candump=link.bin", "250", "image.bin", "32", "128"},
       kPause,
       "Cannot open candump log link.bin: it is the same file as the image image.bin.\n",
       {}},
      {"the log and the candump log: one new file",
       {"--log=new.txt", "--candump=./new.txt", "250", "image.bin", "32", "128"},
       logRefused,
       "Cannot open log file new.txt: it is the same file as the candump log ./new.txt.\n",
       {"new.txt"}},
      {"the candump log and the record: one file by two paths",
       {"--record=kept.txt", "--candump=sub/../kept.txt", "250", "image.bin", "32", "128"},
       kPause,
       "Cannot open candump log sub/../kept.txt: it is the same file as the record file "
       "kept.txt.\n",
       {}},
      {"--candump names boot_log.txt beside the log argument, a record apart",
       {"--candump=boot_log.txt", "--record=run.jsonl", "250", "image.bin", "32", "128", "log"},
       logRefused,
       "Cannot open log file boot_log.txt: it is the same file as the candump log "
       "boot_log.txt.\n",
       {}},
  };
  for (const OutputClashCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on whole files (written in place: alias.bin stays a link to image.bin).
    const std::vector<uint8_t> bytes(image.begin(), image.end());
    TempWorkDir::writeFile((dir / "image.bin").string(), bytes);
    TempWorkDir::writeFile((dir / "boot_log.txt").string(), bytes);
    TempWorkDir::writeFile((dir / "kept.txt").string(), {'k', 'e', 'p', 't'});
    const ProgramRun r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(TempWorkDir::readFile((dir / "stderr.txt").string()), c.err);
    EXPECT_EQ(r.status, kExitCannotOpen);
    EXPECT_EQ(TempWorkDir::readFile((dir / "image.bin").string()), image);
    EXPECT_EQ(TempWorkDir::readFile((dir / "boot_log.txt").string()), image);
    EXPECT_EQ(TempWorkDir::readFile((dir / "kept.txt").string()), "kept");
    for (const std::string& absent : c.absent) {
      EXPECT_FALSE(std::filesystem::exists(dir / absent)) << absent;
    }
  }
  // A record apart from the clash keeps the refused run's line.
  const std::string record = TempWorkDir::readFile((dir / "run.jsonl").string());
  EXPECT_NE(record.find("\"outcome\":\"cannot-open\""), std::string::npos) << record;
  EXPECT_NE(record.find("it is the same file as the candump log"), std::string::npos) << record;

  // Devices and other files that are no regular file may take more than one output.
  const ProgramRun shared =
      run({"--log=/dev/null", "--candump=/dev/null", "250", "image.bin", "32", "128"});
  EXPECT_EQ(shared.status, 0) << shared.out;
}

// The option names the interface, and wins over TAVRIN_CAN_INTERFACE.
TEST_F(CommandLine, InterfaceOptionWinsOverTheEnvironment) {
  writeImage("image.bin", 2048);
  const ProgramRun r = run({"--interface=sim", "250", "image.bin", "32", "128"}, "nosuchcan0");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Programing succesfully finished"), std::string::npos) << r.out;
}

// Ctrl-C (SIGINT) or SIGTERM amid a flash: the device hears of it (the transfer's abort, the
// closing request), the outcome line says so, the log holds whole lines, no pause, 130.
TEST_F(CommandLine, AStopSignalEndsTheRunCleanly) {
  writeImage("image.bin", 100001);
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const ProgramRun r = run({"250", "image.bin", "32", "128", "log"}, "sim", 2000, signal);
    EXPECT_EQ(r.status, 130);
    const std::string tail = "\nPrograming failed: Interrupted\n\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_EQ(r.out.find("Press any key"), std::string::npos);
    const std::string log = TempWorkDir::readFile((dir / "boot_log.txt").string());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n');
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 2u);
    // Two seconds in, the tool is most likely amid a block's packets; on a loaded machine it
    // may be between two blocks. A transfer the tool opened (its last request to send came
    // after the device's last end-of-message ack) is aborted first; the closing request is
    // always the last frame.
    const auto lastLineWith = [&lines](const char* text) {
      for (size_t i = lines.size(); i-- > 0;) {
        if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
      }
      return -1L;
    };
    const bool transferOpen = lastLineWith(" 1CEC2080h 8 10 ") > lastLineWith(" 1CEC8020h 8 13 ");
    const std::string& beforeLast = lines[lines.size() - 2];
    EXPECT_EQ(beforeLast.find(" 1CEC2080h 8 FF ") != std::string::npos, transferOpen) << beforeLast;
    EXPECT_NE(lines.back().find(" 18D92080h 8 00 09 00 00 00 00 FF FF "), std::string::npos)
        << lines.back();
    const std::string err = TempWorkDir::readFile((dir / "stderr.txt").string());
    EXPECT_NE(err.find("Stopped by the operator"), std::string::npos) << err;
  }
}

// Two nodes with one address is no valid bus: standard error says why the tool's address
// was refused.
TEST_F(CommandLine, AToolAddressEqualToTheTargetsIsRefusedWithItsReason) {
  writeImage("image.bin", 2048);
  const ProgramRun r = run({"250", "image.bin", "32", "32"});
  EXPECT_EQ(r.out, "Invalid PCAN adapter CAN address (32).\n");
  EXPECT_EQ(r.status, kShellTool);
  const std::string err = TempWorkDir::readFile((dir / "stderr.txt").string());
  EXPECT_NE(err.find("must differ"), std::string::npos) << err;
}

// A stop while the tool looks for a target that never answers, and so at the very end of
// the run: the outcome line says so and the status is 130, not a silent death by the signal.
TEST_F(CommandLine, AStopWhileLookingForTheTargetEndsTheRunCleanly) {
  writeImage("image.bin", 2048);
  setenv("TAVRIN_SIM_OPTIONS", "no-claim", 1);
  // Ten claims take some 55 ms, then the tool waits 100 ms for the answers.
  for (const unsigned after : {100u, 130u}) {
    for (const int signal : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::to_string(after) + " ms, signal " + std::to_string(signal));
      const ProgramRun r = run({"250", "image.bin", "32", "128"}, "sim", after, signal,
                               "CAN adapter successfully initialized.\n");
      EXPECT_EQ(r.status, 130);
      const std::string tail = "\nPrograming failed: Interrupted\n\n";
      ASSERT_GE(r.out.size(), tail.size()) << r.out;
      EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
      const std::string err = TempWorkDir::readFile((dir / "stderr.txt").string());
      EXPECT_NE(err.find("Stopped by the operator"), std::string::npos) << err;
    }
  }
  unsetenv("TAVRIN_SIM_OPTIONS");
}

TEST_F(CommandLine, PathOf999BytesIsAcceptedAndRepeatedWhole) {
  const std::string path999 = repeat('p', 999);
  const ProgramRun r = run({"250", path999, "32", "128"});
  EXPECT_EQ(r.out, "Cannot open input file " + path999 + ".\n\n" + kPause);
  EXPECT_EQ(r.status, kExitImage);
}

// Paths and arguments are text to show, never a format.
TEST_F(CommandLine, PercentSignsInAPathAreShownAsTyped) {
  const ProgramRun r = run({"250", "%s%n%x.bin", "32", "128"});
  EXPECT_EQ(r.out, "Cannot open input file %s%n%x.bin.\n\n" + kPause);
  EXPECT_EQ(r.status, kExitImage);
}

struct LogFlagCase {
  std::vector<std::string> extra;
  bool logs;
};

// File logging is on when the fifth argument contains "log" (case matters); the log file
// is created before the image is opened, so a missing image still leaves it behind.
TEST_F(CommandLine, FifthArgumentContainingLogTurnsFileLoggingOn) {
  const std::vector<LogFlagCase> cases = {
      {{"log"}, true},      {{"logfile"}, true},    {{"nolog"}, true},
      {{"catalog"}, true},  {{"log", "LOG"}, true}, {{"LOG"}, false},
      {{"Log"}, false},     {{"lo"}, false},        {{"l og"}, false},
      {{}, false},          {{"x", "log"}, false},  {{"LOG", "logfile"}, false},
      {{"", "log"}, false},
  };
  for (const LogFlagCase& c : cases) {
    std::string label;
    for (const std::string& e : c.extra) {
      label += "[" + e + "]";
    }
    SCOPED_TRACE(label);
    std::filesystem::remove(dir / "boot_log.txt");
    std::vector<std::string> args = {"250", kMissing, "32", "128"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ProgramRun r = run(args);
    EXPECT_EQ(r.out, kMissingMessage + kPause);
    EXPECT_EQ(r.status, kExitImage);
    EXPECT_EQ(logFileExists(), c.logs);
    if (c.logs) {
      EXPECT_EQ(std::filesystem::file_size(dir / "boot_log.txt"), 0u);
    }
  }
}

// A run that fails after validation exits with its outcome's status, always after a pause.
TEST_F(CommandLine, EveryRunEndsWithThePauseAndItsOutcomesStatus) {
  writeImage("small.bin", 1023);
  ProgramRun r = run({"250", "small.bin", "32", "128", "log"});
  EXPECT_EQ(r.out, "invalid binary image size (1023).\n\n" + kPause);
  EXPECT_EQ(r.status, kExitImage);
  EXPECT_TRUE(logFileExists());

  // A whole run on the simulated bus.
  writeImage("image.bin", 2048);
  r = run({"250", "image.bin", "32", "128"});
  EXPECT_EQ(r.out.rfind("CAN adapter successfully initialized.\n", 0), 0u) << r.out;
  ASSERT_GE(r.out.size(), kPause.size());
  EXPECT_EQ(r.out.substr(r.out.size() - kPause.size()), kPause);
  EXPECT_NE(r.out.find("\nPrograming "), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0);

  // Nobody answers at 126 on the simulated bus: not detected.
  r = run({"250", "image.bin", "126", "128"});
  const std::string notDetected = "\nPrograming failed: Unit with address 126 not detected\n\n";
  ASSERT_GE(r.out.size(), notDetected.size() + kPause.size());
  EXPECT_EQ(r.out.substr(r.out.size() - notDetected.size() - kPause.size()), notDetected + kPause);
  EXPECT_EQ(r.status, kExitNotDetected);
}

// No adapter behind the interface: the adapter's text framed by two rules, "Closing...",
// the pause, and the status for what could not be opened. The backend's text must be whole
// and end in one line.
TEST_F(CommandLine, AdapterThatCannotBeOpenedShowsTheFramedText) {
  writeImage("image.bin", 2048);
  const ProgramRun r = run({"250", "image.bin", "32", "128"}, "tavrin-none0");
  const std::string head =
      "Can not initialize CAN adapter. Please check the defines in the code.\n" + repeat('=', 89) +
      "\n";
  const std::string tail = "\n" + repeat('=', 89) + "\n\nClosing...\n\n" + kPause;
  EXPECT_EQ(r.status, kExitCannotOpen);
  ASSERT_GE(r.out.size(), head.size() + tail.size()) << r.out;
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  const std::string text = r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

// A bad device option for the simulated bus is an adapter problem like any other: the
// framed text names it, and the run ends as one whose adapter could not be opened.
TEST_F(CommandLine, BadSimulatedDeviceOptionIsShownInTheFramedText) {
  writeImage("image.bin", 2048);
  setenv("TAVRIN_SIM_OPTIONS", "no-claim bogus=1", 1);
  const ProgramRun r = run({"250", "image.bin", "32", "128"});
  unsetenv("TAVRIN_SIM_OPTIONS");
  EXPECT_EQ(r.status, kExitCannotOpen);
  EXPECT_EQ(r.out, "Can not initialize CAN adapter. Please check the defines in the code.\n" +
                       repeat('=', 89) +
                       "\nsimulated device: bad option \"bogus=1\": unknown option "
                       "(TAVRIN_SIM_OPTIONS)\n" +
                       repeat('=', 89) + "\n\nClosing...\n\n" + kPause);
}

// Every line is in the file as soon as it is logged: a run killed from outside mid-flash
// leaves a log of whole lines, however far it got.
TEST_F(CommandLine, LogFileHoldsWholeLinesWhenTheRunIsKilled) {
  writeImage("large.bin", 200000);
  const ProgramRun r = run({"250", "large.bin", "32", "128", "log"}, "sim", 1500);
  EXPECT_EQ(r.status, -1000);  // killed, not exited
  std::FILE* f = std::fopen((dir / "boot_log.txt").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string log;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    log.append(buffer, n);
  }
  std::fclose(f);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
  const std::regex line("[0-9]+\\.[0-9]{3}\\.[0-9]{3} [0-9A-F]{8}h [0-8] ([0-9A-F]{2} ){8}");
  std::istringstream lines(log);
  std::string text;
  size_t count = 0;
  while (std::getline(lines, text)) {
    ++count;
    EXPECT_TRUE(std::regex_match(text, line)) << "line " << count << ": " << text;
  }
  EXPECT_GT(count, 25u);  // past the claims, into the flash
  // The console shows the spinner instead of the lines.
  EXPECT_EQ(r.out.rfind("CAN adapter successfully initialized.\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("/\r"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("18EEFF80h"), std::string::npos) << r.out;
}

// In process: what the output cannot show.

struct RateCase {
  const char* text;
  uint32_t code;
};

TEST(CommandLineParse, BitRateCodesFollowTheRateTable) {
  const std::vector<RateCase> cases = {
      {"125", 0x031C},  {"250", 0x011C},  {"500", 0x001C}, {"1000", 0x0014},
      {"250k", 0x011C}, {" 500", 0x001C}, {"1000000", 0},  {"1", 0},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.text);
    VirtualBus bus;
    VirtualPlatform vp;
    ToolNode node;
    connectNode(node, bus, vp);
    const char* argv[] = {"tavrin", c.text, "image.bin", "0x20junk", "128"};
    LaunchOptions options{};
    // The target is refused after the rate was taken; the rate's code is what we look at.
    const int status = parseCommandLine(node.platform, 5, argv, options);
    if (c.code == 0) {
      EXPECT_EQ(status, kExitUsage);
    } else {
      EXPECT_EQ(status, kExitTargetAddress);
      EXPECT_EQ(options.bitRateCode, c.code);
    }
  }
}

TEST(CommandLineParse, OptionsHoldTheValidatedLine) {
  VirtualBus bus;
  VirtualPlatform vp;
  ToolNode node;
  connectNode(node, bus, vp);
  const char* argv[] = {"tavrin", "500", "dir/image.bin", "253", "1", "catalog"};
  LaunchOptions options{};
  ASSERT_EQ(parseCommandLine(node.platform, 6, argv, options), kExitOk);
  EXPECT_EQ(options.bitRateCode, 0x001Cu);
  EXPECT_EQ(options.targetAddress, 253);
  EXPECT_EQ(options.toolAddress, 1);
  EXPECT_STREQ(options.imagePath, "dir/image.bin");
  EXPECT_TRUE(options.logToFile);
  EXPECT_EQ(vp.console, "");
  EXPECT_EQ(vp.pauses, 0u);
}

struct AtoiCase {
  const char* text;
  int32_t value;
};

// Values past int saturate: "4294967297" must never wrap to 1 and pass as an address.
TEST(CommandLineParse, ConversionIsAtoiWithoutWrapping) {
  const std::vector<AtoiCase> cases = {
      {"32", 32},
      {"  -7x", -7},
      {"+0012", 12},
      {"0x20", 0},
      {"", 0},
      {"-", 0},
      {"4294967297", INT32_MAX},
      {"-4294967297", INT32_MIN},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"99999999999999999999999999", INT32_MAX},
  };
  for (const AtoiCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(atoiSaturating(c.text), c.value);
  }
}

// The adapter is released with 0 once after the run, and only after the final key press;
// a refused command line never reaches the adapter library.
struct PauseProbe {
  VirtualPlatform* vp;
  VirtualBus* bus;
  std::vector<bool> openAtPause;
};

TEST(CommandLineParse, AdapterIsReleasedAfterTheFinalPause) {
  TestRig rig;
  rig.writeFile("image.bin", TestRig::makeImage(2000));
  static PauseProbe probe;
  probe = PauseProbe{&rig.vp, &rig.bus, {}};
  rig.node.platform.waitForKey = [](void*) {
    probe.vp->pauses += 1;
    probe.openAtPause.push_back(probe.bus->open);
  };
  // The program's own top level, on the virtual bus instead of the machine's backends.
  Host host{rig.node.platform, nullptr, &rig.node.adapter,
            [](void* context, const char*, const Platform&, bool) {
              return Backend{*static_cast<const Adapter*>(context), nullptr, nullptr};
            }};
  const char* argv[] = {"tavrin", "250", "image.bin", "32", "128"};
  // Nobody on this bus answers: the run ends not detected, the adapter still open at the pause.
  EXPECT_EQ(tavrinMain(5, argv, host), kExitNotDetected);
  EXPECT_EQ(rig.bus.initializeCalls, 1u);
  EXPECT_EQ(rig.bus.lastKbitPerSecond, 250u);
  EXPECT_EQ(probe.openAtPause, std::vector<bool>{true});
  EXPECT_EQ(rig.bus.releaseCalls, 1u);
  EXPECT_FALSE(rig.bus.open);

  // Refused: no adapter call at all.
  const char* refused[] = {"tavrin", "250", "image.bin", "0", "128"};
  EXPECT_EQ(tavrinMain(5, refused, host), kExitTargetAddress);
  EXPECT_EQ(rig.bus.initializeCalls, 1u);
  EXPECT_EQ(rig.bus.releaseCalls, 1u);

  // A run that fails before the adapter is opened still releases it.
  const char* missing[] = {"tavrin", "250", "missing.bin", "32", "128"};
  EXPECT_EQ(tavrinMain(5, missing, host), kExitImage);
  EXPECT_EQ(rig.bus.initializeCalls, 1u);
  EXPECT_EQ(rig.bus.releaseCalls, 2u);
}

// What the top level hands the backend opener: the interface (--interface before the
// environment's) and the pacing; the run record names the interface as the backend reaches it.
struct OpenedBackend {
  const Adapter* adapter;
  std::vector<std::string> names;  // "(null)" for no name
  std::vector<bool> fast;
};

struct InterfaceCase {
  const char* name;
  std::vector<const char*> options;
  const char* environment;  // TAVRIN_CAN_INTERFACE, null when unset
  const char* opened;       // the name the opener is given
  const char* recorded;     // the interface in the run record
  bool fast;
};

TEST(CommandLineParse, TheBackendIsOpenedForTheInterfaceTheOptionOrTheEnvironmentNames) {
  const std::vector<InterfaceCase> cases = {
      {"neither", {}, nullptr, "(null)", "can0", false},
      {"the environment", {}, "vcan3", "vcan3", "vcan3", false},
      {"the option over the environment", {"--interface=sim"}, "vcan3", "sim", "sim", false},
      {"the option alone, fast", {"--fast", "--interface=can1"}, nullptr, "can1", "can1", true},
      {"an empty environment", {}, "", "", "can0", false},
      {"a PCAN name is a SocketCAN interface's here", {}, "usb2", "usb2", "usb2", false},
  };
  for (const InterfaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestRig rig;
    OpenedBackend opened{&rig.node.adapter, {}, {}};
    const Host host{rig.node.platform, c.environment, &opened,
                    [](void* context, const char* name, const Platform&, bool fastSender) {
                      auto* probe = static_cast<OpenedBackend*>(context);
                      probe->names.push_back(name != nullptr ? name : "(null)");
                      probe->fast.push_back(fastSender);
                      return Backend{*probe->adapter, nullptr, nullptr};
                    }};
    std::vector<const char*> argv = {"tavrin", "--record=run.jsonl"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    for (const char* a : {"250", "missing.bin", "32", "128"}) argv.push_back(a);
    EXPECT_EQ(tavrinMain(static_cast<int>(argv.size()), argv.data(), host), kExitImage);
    EXPECT_EQ(opened.names, std::vector<std::string>{c.opened});
    EXPECT_EQ(opened.fast, std::vector<bool>{c.fast});
    const std::string record = TempWorkDir::readFile("run.jsonl");
    EXPECT_NE(record.find(std::string("\"interface\":\"") + c.recorded + "\""), std::string::npos)
        << record;
  }
}

// The machine's backends by name, from the one table: "sim" is the simulated device, any
// other name (none: can0) a SocketCAN interface, which this machine may not have.
TEST(Backends, TheTableChoosesTheBackendByTheInterfaceName) {
  const Platform host = hostPlatform();
  Backend sim = openBackend("sim", "", host, false);
  EXPECT_EQ(adapterInitialize(sim.adapter, 250), kAdapterOk);
  EXPECT_EQ(adapterRelease(sim.adapter), kAdapterOk);
  closeBackend(sim);

  Backend badSim = openBackend("sim", "no-such-option", host, false);
  const AdapterStatus refused = adapterInitialize(badSim.adapter, 250);
  char text[kAdapterErrorTextSize] = {};
  EXPECT_NE(refused, kAdapterOk);
  ASSERT_EQ(adapterErrorText(badSim.adapter, refused, text), kAdapterOk);
  EXPECT_NE(std::string(text).find("TAVRIN_SIM_OPTIONS"), std::string::npos) << text;
  closeBackend(badSim);

  for (const char* name : {static_cast<const char*>(nullptr), "", "tvnone7"}) {
    const std::string expected = name != nullptr && name[0] != '\0' ? name : "can0";
    SCOPED_TRACE(expected);
    EXPECT_EQ(interfaceLabel(name), expected);
    Backend socketCan = openBackend(name, nullptr, host, false);
    const AdapterStatus status = adapterInitialize(socketCan.adapter, 250);
    ASSERT_NE(status, kAdapterOk);
    ASSERT_EQ(adapterErrorText(socketCan.adapter, status, text), kAdapterOk);
    // No CAN in this kernel, or no such interface: either way the SocketCAN backend's text.
    const std::string said = text;
    EXPECT_TRUE(said.find("modprobe can-raw") != std::string::npos ||
                said.find("CAN interface " + expected + " does not exist") != std::string::npos)
        << said;
    EXPECT_EQ(adapterRelease(socketCan.adapter), kAdapterOk);
    closeBackend(socketCan);
  }
  EXPECT_EQ(interfaceLabel("sim"), "sim");
}

}  // namespace
