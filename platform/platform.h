// Everything the tool needs from the host besides the CAN adapter: the monotonic counter,
// sleep, the key-press wait and the console. Tests fill the table with a virtual clock.
#pragma once
#include <cstddef>
#include <cstdint>

struct Platform {
  void* context;
  // Monotonic high-resolution counter and its frequency in counts per second.
  int64_t (*counter)(void* context);
  int64_t (*frequency)(void* context);
  void (*sleepMillis)(void* context, uint32_t milliseconds);
  // Waits for one key press; returns at once at the end of non-interactive input.
  void (*waitForKey)(void* context);
  // Writes text to standard output, unbuffered as far as the user can tell.
  void (*write)(void* context, const char* text, size_t length);
  // Writes text to standard error: what the operator should know beyond the text that
  // scripts read from standard output.
  void (*writeError)(void* context, const char* text, size_t length);
  // Between watchStop(true) and watchStop(false) the operator's stop (Ctrl-C, SIGTERM, the
  // console's close) does not end the process but is held for stopRequested, which reports
  // it once; after that, the next stop ends the process at once.
  void (*watchStop)(void* context, bool on);
  bool (*stopRequested)(void* context);
  // True when standard output is a terminal (a person watching, not a script).
  bool (*outputIsTerminal)(void* context);
  // The same for standard error: when it is not one (a station's log), progress goes there
  // as whole lines instead of a line redrawn in place.
  bool (*errorIsTerminal)(void* context);
  // Wall-clock time, microseconds since 1970-01-01 00:00 UTC: the run record's start time and
  // the candump log's stamps. Never used to measure a wait (that is the counter's job).
  int64_t (*wallClockMicros)(void* context);
};

// The platform of the machine the program runs on (one implementation per OS).
Platform hostPlatform();
