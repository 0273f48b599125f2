// A profile's key program: the arguments it gets, the one line it must print, and every way
// it can fail, each failure quoting what it printed; the time limit one microsecond before
// and at its deadline.
#include "flash/key_program.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// A program that prints `output` and ends with `status` once polled `pollsToEnd` times.
struct FakeProgram {
  // Declared because the constructor below would otherwise suppress it. A default program starts,
  // prints nothing and ends with status 0 at its first poll.
  FakeProgram() = default;
  // Sets the script of the run only; the recorded arguments and the two counters keep their
  // initial values.
  FakeProgram(bool canStart, std::string printed, int exitStatus, int pollCount)
      : startable(canStart),
        output(std::move(printed)),
        status(exitStatus),
        pollsToEnd(pollCount) {}
  bool startable = true;
  std::string output;
  int status = 0;
  // The number of the poll that reports the end: 1 ends at the first poll, 3 answers Running twice
  // before that.
  int pollsToEnd = 1;
  std::vector<std::string> argv;
  int polls = 0;
  int stops = 0;
};

// Builds a host from three functions, in the order start, poll and stop. They capture nothing and
// reach the program through the context pointer, so the program must outlive the host.
ProgramHost fakeHost(FakeProgram& program) {
  return ProgramHost{&program,
                     [](void* context, const std::vector<std::string>& argv, ChildProgram& child,
                        std::string& error) {
                       auto& p = *static_cast<FakeProgram*>(context);
                       // Recorded before the start can be refused, so the arguments are kept in
                       // either case.
                       p.argv = argv;
                       if (!p.startable) {
                         error = "No such file or directory";
                         return false;
                       }
                       // No real process stands behind this number. The stop function below sets
                       // it to -1.
                       child.process = 1;
                       return true;
                     },
                     [](void* context, ChildProgram&, std::string& output, int& status) {
                       auto& p = *static_cast<FakeProgram*>(context);
                       // The counter goes up before the comparison: with pollsToEnd at 3, polls 1
                       // and 2 are Running and poll 3 goes on to the end.
                       if (++p.polls < p.pollsToEnd) {
                         return ProgramState::Running;
                       }
                       // Output is handed over only at the end, so a program that is still running
                       // appears to have printed nothing.
                       output = p.output;
                       status = p.status;
                       return ProgramState::Ended;
                     },
                     [](void* context, ChildProgram& child) {
                       // Counted so that a test can tell a program that was stopped from one that
                       // ended by itself.
                       ++static_cast<FakeProgram*>(context)->stops;
                       child.process = -1;
                     }};
}

DeviceProfile commandProfile() {
  DeviceProfile profile = builtInProfile();
  profile.key = KeyMethod::Command;
  // A relative program path, which lets the tests see it joined to the profile's folder.
  profile.keyCommand = {"./seedkey", "--family", "x"};
  profile.folder = "/etc/tavrin";
  return profile;
}

TEST(KeyProgram, ArgumentsAreTheProfilesThenTheSeed) {
  DeviceProfile profile = commandProfile();
  // The folder is put in front as it stands, leaving the "./" in the middle, and the seed becomes
  // the last argument.
  EXPECT_EQ(keyProgramArguments(profile, 0x1234),
            (std::vector<std::string>{"/etc/tavrin/./seedkey", "--family", "x", "1234"}));
  profile.keyCommand = {"/opt/seedkey"};
  // An absolute path gets no folder, and a small seed keeps its leading zeros, so the program
  // always receives four digits: 0x00AB is passed as 00AB.
  EXPECT_EQ(keyProgramArguments(profile, 0x00AB),
            (std::vector<std::string>{"/opt/seedkey", "00AB"}));
  profile.keyCommand = {"C:\\keys\\seedkey.exe"};
  // A path with a drive letter counts as absolute too, whichever system the test runs on.
  EXPECT_EQ(keyProgramArguments(profile, 0xFFFE)[0], "C:\\keys\\seedkey.exe");
}

TEST(KeyProgram, OneLineOfFourHexDigitsIsTheKey) {
  // Either letter case is accepted, and one line end, LF or CRLF, may follow or be absent. A
  // second line end, a leading space, a 0x prefix or a fifth digit makes the output invalid.
  struct Row {
    const char* output;
    bool ok;
    uint16_t key;
  } const rows[] = {{"2DE6\n", true, 0x2DE6}, {"2de6", true, 0x2DE6}, {"2DE6\r\n", true, 0x2DE6},
                    {"2DE6\n\n", false, 0},   {" 2DE6", false, 0},    {"2DE", false, 0},
                    {"2DE6F", false, 0},      {"0x2D", false, 0},     {"", false, 0},
                    {"2DE6\nxx", false, 0},   {"2DG6", false, 0}};
  for (const Row& row : rows) {
    uint16_t key = 0;
    EXPECT_EQ(parseKeyOutput(row.output, key), row.ok) << row.output;
    // The key is compared for accepted output only; what a refused one leaves in it is not
    // checked.
    if (row.ok) {
      EXPECT_EQ(key, row.key) << row.output;
    }
  }
}

TEST(KeyProgram, AKeyAfterSomePolls) {
  FakeProgram program{true, "2DE6\n", 0, 3};
  const ProgramHost host = fakeHost(program);
  KeyProgramRun run;
  std::string reason;
  // The start time is 1000, and the polls below come at most 3000 microseconds later, far from the
  // limit. Pending therefore comes from the program and not from the clock.
  ASSERT_TRUE(startKeyProgram(host, commandProfile(), 0x1234, 1000, run, reason));
  EXPECT_EQ(pollKeyProgram(host, run, 2000).verdict, KeyVerdict::Pending);
  EXPECT_EQ(pollKeyProgram(host, run, 3000).verdict, KeyVerdict::Pending);
  const KeyAnswer answer = pollKeyProgram(host, run, 4000);
  EXPECT_EQ(answer.verdict, KeyVerdict::Key);
  EXPECT_EQ(answer.key, 0x2DE6);
  // Getting the answer also closes the run.
  EXPECT_FALSE(run.running);
}

TEST(KeyProgram, FailuresQuoteWhatItPrinted) {
  struct Row {
    FakeProgram program;
    // Null marks the row whose text is too long to spell out and is searched for instead.
    const char* reason;
  } rows[] = {
      {FakeProgram(true, "garbage\n", 0, 1),
       "the key program exited with status 0 but gave no key (one line of 4 hex digits) and "
       "printed \"garbage\\n\""},
      {FakeProgram(true, "no licence\n", 3, 1),
       "the key program exited with status 3 and printed \"no licence\\n\""},
      {FakeProgram(true, "", 139, 1), "the key program exited with status 139 and printed \"\""},
      {FakeProgram(true, "\x01\"\\", 1, 1),
       "the key program exited with status 1 and printed \"\\x01\\\"\\\\\""},
      {FakeProgram(true, std::string(300, 'x'), 0, 1),
       nullptr},  // checked below: 200 bytes quoted, the length said
  };
  // The rows are not const because the fake host counts polls and stores arguments in each row's
  // program.
  for (Row& row : rows) {
    const ProgramHost host = fakeHost(row.program);
    KeyProgramRun run;
    std::string reason;
    ASSERT_TRUE(startKeyProgram(host, commandProfile(), 0x1234, 0, run, reason));
    const KeyAnswer answer = pollKeyProgram(host, run, 10);
    EXPECT_EQ(answer.verdict, KeyVerdict::Failed);
    if (row.reason != nullptr) {
      EXPECT_EQ(answer.reason, row.reason);
    } else {
      // The quotation mark right after the 200th x proves that the cut is exact: a 201st byte
      // would break the match.
      EXPECT_NE(answer.reason.find("\"" + std::string(200, 'x') +
                                   "\" (300 bytes, the first 200 "
                                   "shown)"),
                std::string::npos)
          << answer.reason;
    }
  }
}

TEST(KeyProgram, FiveSecondsAndNotAMicrosecondMore) {
  // So many polls are needed that the two made here cannot end the program; only the clock can.
  FakeProgram program{true, "2DE6\n", 0, 1000000};
  const ProgramHost host = fakeHost(program);
  KeyProgramRun run;
  std::string reason;
  ASSERT_TRUE(startKeyProgram(host, commandProfile(), 0x1234, 100, run, reason));
  // Times are measured from the start at 100, not from zero. One microsecond before the deadline
  // the program is left running.
  EXPECT_EQ(pollKeyProgram(host, run, 100 + kKeyProgramLimitMicros - 1).verdict,
            KeyVerdict::Pending);
  EXPECT_EQ(program.stops, 0);
  // The limit is inclusive: a poll exactly at the deadline already fails.
  const KeyAnswer answer = pollKeyProgram(host, run, 100 + kKeyProgramLimitMicros);
  EXPECT_EQ(answer.verdict, KeyVerdict::Failed);
  // The quoted output is empty because the fake host gives its text only when the program ends,
  // and this one was cut off first.
  EXPECT_EQ(answer.reason, "the key program was still running after 5 s (ended) and printed \"\"");
  // The poll that finds the deadline reached stops the program itself, once, with no further call
  // from the user of the run.
  EXPECT_EQ(program.stops, 1);
  EXPECT_FALSE(run.running);
}

TEST(KeyProgram, AProgramThatCannotStartIsNamed) {
  FakeProgram program;
  program.startable = false;
  const ProgramHost host = fakeHost(program);
  KeyProgramRun run;
  std::string reason;
  EXPECT_FALSE(startKeyProgram(host, commandProfile(), 0x1234, 0, run, reason));
  // The message names the path after the folder was joined to it, then repeats the host's own
  // error text.
  EXPECT_EQ(reason,
            "the key program /etc/tavrin/./seedkey could not be started: No such file or "
            "directory");
}

}  // namespace
