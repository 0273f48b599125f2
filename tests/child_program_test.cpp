// Child programs on the host: output read without blocking, the exit status as the program
// gave it, a program that cannot start named with the host's reason, and one that overruns
// ended and reaped.
#include "platform/child_program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

// Polls until the program ends or two seconds pass.
ProgramState waitForEnd(const ProgramHost& host, ChildProgram& child, std::string& output,
                        int& status) {
  for (int i = 0; i < 400; ++i) {
    const ProgramState state = host.poll(host.context, child, output, status);
    if (state != ProgramState::Running) {
      return state;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ProgramState::Running;
}

TEST(ChildProgram, ArgumentsArriveUnchangedAndOutputIsRead) {
  const ProgramHost host = hostPrograms();
  ChildProgram child;
  std::string error;
  // No shell between: the quote, the star and the semicolon are plain characters.
  ASSERT_TRUE(host.start(host.context, {"/bin/echo", "1234", "a b", "*;'\""}, child, error))
      << error;
  std::string output;
  int status = -1;
  EXPECT_EQ(waitForEnd(host, child, output, status), ProgramState::Ended);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, "1234 a b *;'\"\n");
  host.stop(host.context, child);
}

TEST(ChildProgram, ExitStatusAndSignalAreReported) {
  const ProgramHost host = hostPrograms();
  struct Row {
    const char* script;
    int status;
  };
  for (const Row& row : {Row{"exit 3", 3}, Row{"printf x; kill -9 $$", 128 + 9}}) {
    ChildProgram child;
    std::string error;
    ASSERT_TRUE(host.start(host.context, {"/bin/sh", "-c", row.script}, child, error)) << error;
    std::string output;
    int status = -1;
    EXPECT_EQ(waitForEnd(host, child, output, status), ProgramState::Ended) << row.script;
    EXPECT_EQ(status, row.status) << row.script;
    host.stop(host.context, child);
  }
}

TEST(ChildProgram, AMissingProgramIsRefusedWithTheReason) {
  const ProgramHost host = hostPrograms();
  ChildProgram child;
  std::string error;
  EXPECT_FALSE(host.start(host.context, {"/nonexistent/seedkey", "1234"}, child, error));
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_LT(child.process, 0);
  // A bare name is not looked up on PATH.
  EXPECT_FALSE(host.start(host.context, {"echo", "1234"}, child, error));
}

TEST(ChildProgram, AnOverrunningProgramIsEndedAndReaped) {
  const ProgramHost host = hostPrograms();
  ChildProgram child;
  std::string error;
  ASSERT_TRUE(host.start(host.context, {"/bin/sleep", "30"}, child, error)) << error;
  std::string output;
  int status = -1;
  EXPECT_EQ(host.poll(host.context, child, output, status), ProgramState::Running);
  host.stop(host.context, child);
  EXPECT_LT(child.process, 0);
  EXPECT_LT(child.output, 0);
  host.stop(host.context, child);  // twice is harmless
}

}  // namespace
