// The POSIX host platform: the key-press wait must never hang a script (standard input not
// a terminal: one byte at most, or end of input), the clock is monotonic nanoseconds, the
// sleep lasts at least as asked, console text reaches standard output whole, and files are
// told apart by what they are, not by the path that names them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/file_identity.h"
#include "platform/platform.h"
#include "tests/support/test_rig.h"

namespace {

// Points a standard descriptor at another file for the life of the object.
struct Redirect {
  int target;
  int saved;
  Redirect(int fd, int replacement) : target(fd), saved(dup(fd)) {
    EXPECT_GE(saved, 0);
    EXPECT_EQ(dup2(replacement, fd), fd);
  }
  ~Redirect() {
    dup2(saved, target);
    close(saved);
  }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;
};

// A wait that blocks would hang the suite: the alarm ends the process instead.
struct HangGuard {
  HangGuard() { alarm(10); }
  ~HangGuard() { alarm(0); }
};

std::string readAll(int fd) {
  std::string text;
  char buffer[256];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

TEST(PlatformPosix, WaitForKeyReturnsAtEndOfInput) {
  const Platform host = hostPlatform();
  HangGuard guard;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  {
    Redirect in(STDIN_FILENO, fds[0]);
    host.waitForKey(host.context);
  }
  close(fds[0]);

  const int devNull = open("/dev/null", O_RDONLY);
  ASSERT_GE(devNull, 0);
  {
    Redirect in(STDIN_FILENO, devNull);
    host.waitForKey(host.context);
  }
  close(devNull);
}

// One byte is one key: the wait takes it and leaves the rest, and does not wait for more
// (the writer stays open, so a second read would block).
TEST(PlatformPosix, WaitForKeyTakesOneByteOnly) {
  const Platform host = hostPlatform();
  HangGuard guard;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "ab", 2), 2);
  {
    Redirect in(STDIN_FILENO, fds[0]);
    host.waitForKey(host.context);
  }
  close(fds[1]);
  EXPECT_EQ(readAll(fds[0]), "b");
  close(fds[0]);
}

// On a terminal one key is enough, without Enter, and the terminal's settings come back
// afterwards. A pseudo-terminal stands in for the operator's console.
TEST(PlatformPosix, WaitForKeyOnATerminalTakesOneKeyWithoutEnter) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(terminal, &before), 0);
  ASSERT_NE(before.c_lflag & ICANON, 0u);

  const Platform host = hostPlatform();
  HangGuard guard;  // a wait for Enter would never end
  std::thread key([master] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(write(master, "k", 1), 1);
  });
  {
    Redirect in(STDIN_FILENO, terminal);
    host.waitForKey(host.context);
  }
  key.join();

  termios after{};
  ASSERT_EQ(tcgetattr(terminal, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  close(terminal);
  close(master);
}

// Ctrl-C at the key wait ends the process as Ctrl-C does, but the terminal gets its settings
// back first: echo and line editing stay on for the operator's shell.
TEST(PlatformPosix, CtrlCAtTheKeyWaitLeavesTheTerminalAsItWas) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  const int terminal = open(slave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(terminal, &before), 0);
  ASSERT_NE(before.c_lflag & ICANON, 0u);
  ASSERT_NE(before.c_lflag & ECHO, 0u);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);
    setsid();  // the pseudo-terminal becomes the child's controlling terminal
    const int own = open(slave.c_str(), O_RDWR);
    if (own < 0) _exit(2);
    dup2(own, STDIN_FILENO);
    const Platform host = hostPlatform();
    host.waitForKey(host.context);
    _exit(0);
  }
  // Wait until the child's key wait has the terminal in its raw mode, then Ctrl-C.
  termios during{};
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(tcgetattr(terminal, &during), 0);
    if ((during.c_lflag & ICANON) == 0) break;
    usleep(10000);
  }
  ASSERT_EQ(during.c_lflag & ICANON, 0u) << "the key wait never took the terminal";
  kill(child, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  termios after{};
  ASSERT_EQ(tcgetattr(terminal, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  close(terminal);
  close(master);
}

TEST(PlatformPosix, ClockIsMonotonicNanosecondsAndSleepLastsAtLeastAsAsked) {
  const Platform host = hostPlatform();
  EXPECT_EQ(host.frequency(host.context), 1000000000);
  const int64_t before = host.counter(host.context);
  host.sleepMillis(host.context, 5);
  const int64_t after = host.counter(host.context);
  EXPECT_GE(after - before, 5000000);
}

TEST(PlatformPosix, WriteSendsTheWholeTextToStandardOutput) {
  const Platform host = hostPlatform();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string text = std::string("Press any key to continue . . .\n") + '\0' + "\r\n";
  {
    Redirect out(STDOUT_FILENO, fds[1]);
    host.write(host.context, text.data(), text.size());
  }
  close(fds[1]);
  EXPECT_EQ(readAll(fds[0]), text);
  close(fds[0]);
}

// Every way one file can be named twice matches, and nothing else does: a device serves
// any number of outputs, and a new path matches only itself however it is spelled.
TEST(PlatformPosix, FilesAreToldApartByWhatTheyAreNotByTheirPath) {
  TempWorkDir dir;
  TempWorkDir::writeFile("fw.bin", {1, 2, 3});
  TempWorkDir::writeFile("other.bin", {1, 2, 3});
  std::filesystem::create_hard_link("fw.bin", "hard.bin");
  std::filesystem::create_symlink("fw.bin", "soft.bin");
  std::filesystem::create_directory("sub");
  const std::string absolute = (dir.dir / "fw.bin").string();
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"fw.bin", "fw.bin", true},         {"fw.bin", "./sub/../fw.bin", true},
      {"fw.bin", absolute.c_str(), true}, {"fw.bin", "hard.bin", true},
      {"fw.bin", "soft.bin", true},       {"fw.bin", "other.bin", false},
      {"new.txt", "./new.txt", true},     {"new.txt", "sub/../new.txt", true},
      {"new.txt", "sub/new.txt", false},  {"new.txt", "fw.bin", false},
      {"/dev/null", "/dev/null", false},  {"sub", "sub", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " and " + c.b);
    EXPECT_EQ(sameFile(fileIdentityOf(c.a), fileIdentityOf(c.b)), c.same);
  }
  EXPECT_FALSE(std::filesystem::exists("new.txt"));  // asking creates nothing
  EXPECT_TRUE(normalPathOf("new.txt").is_absolute());
}

}  // namespace
