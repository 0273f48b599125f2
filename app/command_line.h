// The command line: validation in its fixed order, the messages and exit statuses, and
// the program's run from validated options to the adapter release.
#pragma once
#include <cstdint>

#include "flash/run_job.h"
#include "platform/platform.h"

inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = -1;
inline constexpr int kExitTargetAddress = -2;
inline constexpr int kExitToolAddress = -3;
inline constexpr int kExitPathTooLong = -4;

// Decimal conversion as atoi does it (white space, sign, digits, rest ignored), except that
// values beyond int saturate instead of being undefined, so they can never wrap into range.
int32_t atoiSaturating(const char* text);
// Bit-rate code for a rate in kbit/s, or 0 when the rate is not supported.
uint32_t bitRateCodeFor(int32_t kbits);

// Validates argv into options. Returns kExitOk, or prints the message (and pauses where
// the usage line is shown) and returns the exit status.
int parseCommandLine(const Platform& console, int argc, const char* const* argv,
                     LaunchOptions& options);

// The whole program once the job's runtime is wired: validation, the run, the adapter release.
int runProgram(FlashJob& job, int argc, const char* const* argv);
