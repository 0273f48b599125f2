// The host platform on Linux: CLOCK_MONOTONIC in nanoseconds, nanosleep, a one-key pause
// through termios, unbuffered standard output and error, and the operator's stop (SIGINT,
// SIGTERM) taken through a signalfd while a run watches for it.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

// What the stop watch needs between calls: the signals' descriptor and the mask to go back to.
struct PosixHost {
  int stopFd = -1;
  sigset_t savedMask{};
};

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

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// One key, no Enter: non-canonical input without echo while we wait. Without a terminal
// (a script, CI) read at most one byte, so end of input never hangs the tool. Ctrl-C (or
// SIGTERM) during the wait is held and read from a descriptor, so the terminal has its
// settings back before the signal takes its own course and ends the process.
void waitForKey(void*) {
  char byte = 0;
  termios saved{};
  if (isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved) == 0) {
    const sigset_t set = stopSignals();
    sigset_t previous{};
    const bool held = sigprocmask(SIG_BLOCK, &set, &previous) == 0;
    const int signals = held ? signalfd(-1, &set, SFD_CLOEXEC) : -1;
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    int stop = 0;
    pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
    for (;;) {
      if (poll(watched, signals >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        break;
      }
      if (signals >= 0 && (watched[1].revents & POLLIN) != 0) {
        signalfd_siginfo info{};
        if (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          stop = static_cast<int>(info.ssi_signo);
        }
        break;
      }
      if (watched[0].revents != 0) {
        while (read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
        }
        break;
      }
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (signals >= 0) {
      close(signals);
    }
    if (held) {
      sigprocmask(SIG_SETMASK, &previous, nullptr);
    }
    if (stop != 0) {
      raise(stop);  // its own action, now that the terminal is as it was
    }
    return;
  }
  while (read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
  }
}

void unblockStop(PosixHost& host) {
  if (host.stopFd >= 0) {
    close(host.stopFd);
    host.stopFd = -1;
    sigprocmask(SIG_SETMASK, &host.savedMask, nullptr);
  }
}

// While watched, the signals are blocked and read from a descriptor: no handler, no flag
// shared with one. A signal the process ignores (nohup) stays ignored.
void watchStop(void* context, bool on) {
  auto& host = *static_cast<PosixHost*>(context);
  if (!on) {
    unblockStop(host);
    return;
  }
  if (host.stopFd >= 0) {
    return;
  }
  const sigset_t set = stopSignals();
  if (sigprocmask(SIG_BLOCK, &set, &host.savedMask) != 0) {
    return;
  }
  host.stopFd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (host.stopFd < 0) {
    sigprocmask(SIG_SETMASK, &host.savedMask, nullptr);
  }
}

bool stopRequested(void* context) {
  auto& host = *static_cast<PosixHost*>(context);
  if (host.stopFd < 0) {
    return false;
  }
  signalfd_siginfo info{};
  if (read(host.stopFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
    return false;
  }
  unblockStop(host);  // a second stop ends the process at once
  return true;
}

bool outputIsTerminal(void*) { return isatty(STDOUT_FILENO) == 1; }

bool errorIsTerminal(void*) { return isatty(STDERR_FILENO) == 1; }

int64_t wallClockMicros(void*) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

Platform hostPlatform() {
  // The signal mask it saves and restores is the process's own, so there is one of it for
  // the process, whichever table reaches it.
  static PosixHost processHost;
  PosixHost* host = &processHost;
  return Platform{host,          monotonicCounter, monotonicFrequency, sleepMillis,
                  waitForKey,    writeOut,         writeError,         watchStop,
                  stopRequested, outputIsTerminal, errorIsTerminal,    wallClockMicros};
}
