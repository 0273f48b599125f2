// The host platform on Linux and other POSIX systems: CLOCK_MONOTONIC in nanoseconds,
// nanosleep, a one-key pause through termios, and unbuffered standard output.
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

int64_t monotonicCounter(void*) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

int64_t monotonicFrequency(void*) { return kNanosPerSecond; }

void sleepMillis(void*, uint32_t milliseconds) {
  timespec request{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
  timespec remaining{};
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
    request = remaining;
  }
}

// One key, no Enter: non-canonical input without echo while we wait. Without a terminal
// (a script, CI) read at most one byte, so end of input never hangs the tool.
void waitForKey(void*) {
  char byte = 0;
  termios saved{};
  if (isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    while (read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return;
  }
  while (read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
  }
}

void writeAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, text, length);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // nowhere to report a broken console
    }
    text += written;
    length -= static_cast<size_t>(written);
  }
}

void writeOut(void*, const char* text, size_t length) { writeAll(STDOUT_FILENO, text, length); }

void writeError(void*, const char* text, size_t length) { writeAll(STDERR_FILENO, text, length); }

}  // namespace

Platform hostPlatform() {
  return Platform{nullptr,    monotonicCounter, monotonicFrequency, sleepMillis,
                  waitForKey, writeOut,         writeError};
}
