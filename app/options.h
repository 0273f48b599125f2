// The command line's options: every argument that begins with "--", wherever it stands,
// until a "--" alone. One table holds them; --help prints it. Without an option a run is
// exactly what it was before options existed.
#pragma once
#include <string>

#include "flash/run_job.h"

// What the options set beyond the launch options of the run itself.
struct OptionValues {
  JobSettings settings;
  std::string interfaceName;  // --interface; empty: TAVRIN_CAN_INTERFACE or the default
  bool help = false;
  bool version = false;
};

// Applies one option argument ("--name" or "--name=value"). False, with a message for the
// operator in *error, for an unknown option or a bad value.
bool applyOption(const char* argument, OptionValues& values, std::string* error);
// One line per option, "\n" after each: name, value, what it does.
std::string optionLines();
// --help's whole text after the usage line: the options, then the exit statuses.
std::string helpText();
