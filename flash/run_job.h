// One flashing run from validated options to its outcome: log file and image, the adapter,
// the main loop that schedules claiming, detection and programming, and the report.
#pragma once
#include <cstdint>
#include <string>

#include "flash/job.h"

inline constexpr uint32_t kLoopSleepMillis = 5;
inline constexpr uint32_t kClaimWaitMillis = 100;
inline constexpr uint32_t kFastWaitMicros = 5000;  // fast: the longest wait for a frame
// Fast: how often the bus is read while a window's last packets leave the adapter.
inline constexpr uint32_t kWindowLeavingWaitMicros = 200;

// Exit statuses, kept stable for the scripts that read them: 0 only for a success, one value
// per outcome a script must tell apart, then the command line's own refusals.
inline constexpr int kExitOk = 0;
inline constexpr int kExitProgrammingFailed = 1;  // refused, aborted or answered out of turn
inline constexpr int kExitTimeout = 2;            // no answer in time, or the wait limit
inline constexpr int kExitNotDetected = 3;        // the target never claimed its address
inline constexpr int kExitImage = 4;              // image file unreadable or refused
inline constexpr int kExitCannotOpen = 5;         // adapter, log, candump or record file
inline constexpr int kExitBadProfile = 6;         // the device profile could not be used
inline constexpr int kExitSecurity = 7;           // no key, or the device refused key or user level
inline constexpr int kExitBadPlan = 8;            // the plan (--plan) could not be used
inline constexpr int kExitInterrupted = 130;      // as a shell reports a run ended by Ctrl-C
inline constexpr int kExitUsage = -1;             // argument count, bit rate, an option
inline constexpr int kExitTargetAddress = -2;
inline constexpr int kExitToolAddress = -3;
inline constexpr int kExitPathTooLong = -4;
// The word for an exit status, the same in the run record and in --help ("timeout").
const char* exitStatusWord(int status);
// One line per exit status for --help, "\n" after each.
std::string exitStatusLines();

// The validated command line: everything the user asked of the run, the arguments' fields
// first, then what the options set. The program's top level builds it; runJob only reads it.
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
// runJob's end: outcome message, log file closed, run record, pause.
void finishJob(FlashJob& job);
// The exit status of the job's run (kExitOk when it succeeded).
int exitStatusOf(const FlashJob& job);
