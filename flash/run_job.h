// One flashing run from validated options to its outcome: log file and image, the adapter,
// the main loop that schedules claiming, detection and programming, and the report.
#pragma once
#include <cstdint>

#include "flash/job.h"

inline constexpr uint32_t kLoopSleepMillis = 5;
inline constexpr uint32_t kClaimWaitMillis = 100;
inline constexpr uint32_t kFastWaitMicros = 5000;  // fast: the longest wait for a frame
inline constexpr int kExitInterrupted = 130;       // as a shell reports a run ended by Ctrl-C

struct LaunchOptions {
  uint8_t targetAddress;
  uint8_t toolAddress;
  char imagePath[1000];
  uint32_t bitRateCode;
  bool logToFile;
  JobSettings settings;  // from the options; the defaults without any
};

// Performs one whole run: files, adapter, main loop, outcome message, pause.
void runJob(FlashJob& job, const LaunchOptions& options);
// runJob's set-up: log file, image, adapter, job fields. False when the run ended there
// (its message printed and the pause done).
bool openJob(FlashJob& job, const LaunchOptions& options);
// One iteration of the main loop (sleep, drain, then one step); runJob loops on it.
void runLoopIteration(FlashJob& job);
// runJob's end: outcome message, log file closed, pause.
void finishJob(FlashJob& job);
