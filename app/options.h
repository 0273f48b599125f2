// The command line's options: every argument that begins with "--", wherever it stands,
// until a "--" alone. One table holds them; --help prints it. Without an option a run is
// exactly what it was before options existed.
#pragma once
#include <cstdint>
#include <string>

#include "flash/run_job.h"

// What one option argument asks for.
enum class OptionEffect : uint8_t {
  Refused,         // an unknown option or a bad value; *error says why
  Set,             // a value of the run's settings is set
  Help,            // --help: the usage line and the options instead of a run
  Version,         // --version: the version instead of a run
  ListInterfaces,  // --list-interfaces: the machine's interfaces instead of a run
};

// Applies one option argument ("--name" or "--name=value") to the settings of the launch
// options; an option changes nothing else of them.
OptionEffect applyOption(const char* argument, JobSettings& settings, std::string* error);
// What the options given together contradict (--range without --read, --read or --scan with
// an option about an image to flash), as the message line; empty when nothing.
std::string optionConflict(const JobSettings& settings);
// One line per option, "\n" after each: name, value, what it does.
std::string optionLines();
// --help's whole text after the usage line: the options, then the exit statuses.
std::string helpText();
