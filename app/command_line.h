// The command line: validation in its fixed order, the messages and exit statuses; arguments
// and options read whole into the one LaunchOptions of the run.
#pragma once
#include <cstdint>

#include "app/options.h"
#include "flash/run_job.h"
#include "platform/platform.h"

// The exit statuses are flash/launch_options.h's kExit... values, with their words.

// Decimal conversion as atoi does it (white space, sign, digits, rest ignored), except that
// values beyond int saturate instead of being undefined, so they can never wrap into range.
int32_t atoiSaturating(const char* text);
// Bit-rate code for a rate in kbit/s, or 0 when the rate is not supported.
uint32_t bitRateCodeFor(int32_t kbits);

// Validates the arguments into the fields of `options` they fill; the settings the options
// made stay. Returns kExitOk, or prints the message (and pauses where the usage line
// is shown) and returns the exit status.
int parseCommandLine(const Platform& console, int argc, const char* const* argv,
                     LaunchOptions& options);

struct CommandLineResult {
  bool run;    // true: go on with the launch options
  int status;  // otherwise: the exit status (kExitOk after --help or --version)
};
// Takes every argument that begins with "--" (up to a "--" alone) as an option, then
// validates the others as parseCommandLine does, into `options` from scratch. A bad option is
// reported on standard error with the usage line, and exits as a wrong argument count does;
// --help prints the usage line and the options on standard output, --list-interfaces the
// interfaces of the machine.
CommandLineResult readCommandLine(const Platform& console, int argc, const char* const* argv,
                                  LaunchOptions& options);
