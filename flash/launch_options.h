// What a run is asked for and what it ends with, as scripts read it: the validated command
// line (LaunchOptions) and the exit statuses, each with its word.
#pragma once
#include <cstdint>
#include <string>

#include "flash/job.h"

// Exit statuses, kept stable for the scripts that read them: 0 only for a success, one value
// per outcome a script must tell apart, then the command line's own refusals.
inline constexpr int kExitOk = 0;
inline constexpr int kExitProgrammingFailed = 1;  // refused, aborted or answered out of turn
inline constexpr int kExitTimeout = 2;            // no answer in time, or the wait limit
inline constexpr int kExitNotDetected = 3;        // the target never claimed its address
inline constexpr int kExitImage = 4;              // image file unreadable or refused
// Adapter, log, candump or record file; or another node on the tool's address.
inline constexpr int kExitCannotOpen = 5;
inline constexpr int kExitBadProfile = 6;     // the device profile could not be used
inline constexpr int kExitSecurity = 7;       // no key, or the device refused key or user level
inline constexpr int kExitBadPlan = 8;        // the plan (--plan) could not be used
inline constexpr int kExitInterrupted = 130;  // as a shell reports a run ended by Ctrl-C
inline constexpr int kExitUsage = -1;         // argument count, bit rate, an option
inline constexpr int kExitTargetAddress = -2;
inline constexpr int kExitToolAddress = -3;
inline constexpr int kExitPathTooLong = -4;
// The word for an exit status, the same in the run record and in --help ("timeout").
const char* exitStatusWord(int status);
// One line per exit status for --help, "\n" after each.
std::string exitStatusLines();
// The exit status of the job's run (kExitOk when it succeeded).
int exitStatusOf(const FlashJob& job);

// The validated command line: everything the user asked of the run, the arguments' fields
// first, then what the options set. The program's top level builds it; the run only reads
// it. The tool address, the frame log and the candump log are the node's: a run of several
// jobs takes them from its first job's options.
struct LaunchOptions {
  uint8_t targetAddress;
  uint8_t toolAddress;
  char imagePath[1000];
  uint32_t bitRateCode;
  bool logToFile;
  JobSettings settings;  // from the options; the defaults without any
};
