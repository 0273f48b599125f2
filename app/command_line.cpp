// Command-line validation, and the reading of arguments and options into the launch options.
#include "app/command_line.h"

#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/backend.h"
#include "can/bit_rate.h"
#include "can/j1939.h"
#include "flash/memory_access.h"
#include "flash/run_keeping.h"
#include "report/console.h"

namespace {

constexpr size_t kMaxPathLength = sizeof(LaunchOptions::imagePath) - 1;  // 999

constexpr const char* kUsage =
    "Usage:  Tavrin.exe <CAN baudrate> <binary file name> <target unit address> "
    "<PCAN master source address> [log]\r\n";

constexpr const char* kReadUsage =
    "Usage:  Tavrin.exe --read=FILE [options] <CAN baudrate> <target unit address> "
    "<PCAN master source address>\r\n";

constexpr const char* kPlanUsage =
    "Usage:  Tavrin.exe --plan=FILE [options] <CAN baudrate> <PCAN master source address> "
    "[log]\r\n";

constexpr const char* kScanUsage =
    "Usage:  Tavrin.exe --scan [options] <CAN baudrate> <PCAN master source address>\r\n";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// 254 (the null address) and 255 (global) are no node's address: a tool that claimed one
// would send from it and hear nothing back.
bool validAddress(int32_t value) { return value >= 1 && value < kNullAddress; }

}  // namespace

namespace {

// The target's and the tool's address, validated as the flash's command line does.
int takeAddresses(const Platform& console, const char* targetText, const char* toolText,
                  LaunchOptions& options) {
  const int32_t target = atoiSaturating(targetText);
  if (!validAddress(target)) {
    consolePrintf(console, "Invalid tagget unit CAN address (%s).\n", targetText);
    return kExitTargetAddress;
  }
  options.targetAddress = static_cast<uint8_t>(target);

  const int32_t tool = atoiSaturating(toolText);
  if (!validAddress(tool)) {
    consolePrintf(console, "Invalid PCAN adapter CAN address (%s).\n", toolText);
    return kExitToolAddress;
  }
  if (tool == target) {
    // Two nodes with one address is no valid bus: the device would take the tool's claims
    // for another node's, and every frame of the exchange would look like its own.
    consolePrintf(console, "Invalid PCAN adapter CAN address (%s).\n", toolText);
    consoleWriteError(
        console, formatText("The tool's address must differ from the target's (both are %d).\n",
                            static_cast<int>(tool))
                     .c_str());
    return kExitToolAddress;
  }
  options.toolAddress = static_cast<uint8_t>(tool);

  return kExitOk;
}

// The arguments' fields afresh (what the options set stays), then the bit rate; false after
// its message when it is none of the four.
bool takeBitRate(const Platform& console, const char* text, LaunchOptions& options) {
  JobSettings settings = std::move(options.settings);
  options = LaunchOptions{};
  options.settings = std::move(settings);
  options.bitRateCode = bitRateCodeFor(atoiSaturating(text));
  if (options.bitRateCode == 0) {
    consolePrintf(console, "Invalid baudrate (%s).\n", text);
    return false;
  }
  return true;
}

// --read: <CAN baudrate> <target unit address> <PCAN master source address>, nothing more;
// the same checks and messages as a flash's, the usage line the mode's own.
int parseReadCommandLine(const Platform& console, int argc, const char* const* argv,
                         LaunchOptions& options) {
  if (argc != 4) {
    consoleWrite(console, "Invalid number of arguments.\n");
    consoleWrite(console, kReadUsage);
    pauseForKey(console);
    return kExitUsage;
  }
  if (!takeBitRate(console, argv[1], options)) {
    return kExitUsage;
  }
  return takeAddresses(console, argv[2], argv[3], options);
}

// --plan: <CAN baudrate> <PCAN master source address> [log]; the targets are the plan's. The
// same checks and messages as a flash's, the usage line the mode's own.
int parsePlanCommandLine(const Platform& console, int argc, const char* const* argv,
                         LaunchOptions& options) {
  if (argc != 3 && argc != 4) {
    consoleWrite(console, "Invalid number of arguments.\n");
    consoleWrite(console, kPlanUsage);
    pauseForKey(console);
    return kExitUsage;
  }
  if (!takeBitRate(console, argv[1], options)) {
    return kExitUsage;
  }
  const int32_t tool = atoiSaturating(argv[2]);
  if (!validAddress(tool)) {
    consolePrintf(console, "Invalid PCAN adapter CAN address (%s).\n", argv[2]);
    return kExitToolAddress;
  }
  options.toolAddress = static_cast<uint8_t>(tool);
  options.logToFile = argc > 3 && std::strstr(argv[3], "log") != nullptr;
  return kExitOk;
}

// --scan: <CAN baudrate> <PCAN master source address>, nothing more (--log=FILE sends its
// frame log to a file). The run's target is the global address: every node.
int parseScanCommandLine(const Platform& console, int argc, const char* const* argv,
                         LaunchOptions& options) {
  if (argc != 3) {
    consoleWrite(console, "Invalid number of arguments.\n");
    consoleWrite(console, kScanUsage);
    pauseForKey(console);
    return kExitUsage;
  }
  if (!takeBitRate(console, argv[1], options)) {
    return kExitUsage;
  }
  options.targetAddress = kGlobalAddress;
  const int32_t tool = atoiSaturating(argv[2]);
  if (!validAddress(tool)) {
    consolePrintf(console, "Invalid PCAN adapter CAN address (%s).\n", argv[2]);
    return kExitToolAddress;
  }
  options.toolAddress = static_cast<uint8_t>(tool);
  return kExitOk;
}

// The positional arguments of the mode the options chose: a flash's, --read's, --plan's or
// --scan's.
int parseModeCommandLine(const Platform& console, int argc, const char* const* argv,
                         LaunchOptions& options) {
  if (options.settings.scan) {
    return parseScanCommandLine(console, argc, argv, options);
  }
  if (!options.settings.planPath.empty()) {
    return parsePlanCommandLine(console, argc, argv, options);
  }
  if (!options.settings.readPath.empty()) {
    return parseReadCommandLine(console, argc, argv, options);
  }
  return parseCommandLine(console, argc, argv, options);
}

// The usage line of the mode the options chose.
const char* usageFor(const JobSettings& settings) {
  if (settings.scan) {
    return kScanUsage;
  }
  if (!settings.planPath.empty()) {
    return kPlanUsage;
  }
  return settings.readPath.empty() ? kUsage : kReadUsage;
}

}  // namespace

int32_t atoiSaturating(const char* text) {
  while (isSpace(*text)) {
    ++text;
  }
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = *text == '-';
    ++text;
  }
  int64_t value = 0;
  while (*text >= '0' && *text <= '9') {
    if (value <= static_cast<int64_t>(INT_MAX) + 1) {
      value = value * 10 + (*text - '0');
    }
    ++text;
  }
  if (negative) {
    value = -value;
  }
  if (value > INT_MAX) {
    return INT_MAX;
  }
  if (value < INT_MIN) {
    return INT_MIN;
  }
  return static_cast<int32_t>(value);
}

uint32_t bitRateCodeFor(int32_t kbits) {
  const BitRate* rate = bitRateForKbits(kbits);
  return rate != nullptr ? rate->code : 0;
}

int parseCommandLine(const Platform& console, int argc, const char* const* argv,
                     LaunchOptions& options) {
  if (argc < 5) {
    consoleWrite(console, "Invalid number of arguments.\n");
    consoleWrite(console, kUsage);
    pauseForKey(console);
    return kExitUsage;
  }
  if (!takeBitRate(console, argv[1], options)) {
    return kExitUsage;
  }

  const int addresses = takeAddresses(console, argv[3], argv[4], options);
  if (addresses != kExitOk) {
    return addresses;
  }

  const size_t pathLength = std::strlen(argv[2]);
  if (pathLength > kMaxPathLength) {
    consoleWrite(console, "Input file name ");
    consoleWrite(console, argv[2], pathLength);
    consoleWrite(console, " too long.\n");
    return kExitPathTooLong;
  }
  std::memcpy(options.imagePath, argv[2], pathLength + 1);

  options.logToFile = argc > 5 && std::strstr(argv[5], "log") != nullptr;
  return kExitOk;
}

CommandLineResult readCommandLine(const Platform& console, int argc, const char* const* argv,
                                  LaunchOptions& options) {
  options = LaunchOptions{};
  std::vector<const char*> positional;
  bool optionsEnded = false;
  bool help = false;
  bool version = false;
  bool listInterfaces = false;
  for (int i = 0; i < argc; ++i) {
    const char* argument = argv[i];
    if (i == 0 || optionsEnded || std::strncmp(argument, "--", 2) != 0) {
      positional.push_back(argument);
      continue;
    }
    if (std::strcmp(argument, "--") == 0) {
      optionsEnded = true;
      continue;
    }
    std::string error;
    switch (applyOption(argument, options.settings, &error)) {
      case OptionEffect::Refused:
        consoleWriteError(console, error.c_str());
        consoleWriteError(console, kUsage);
        return CommandLineResult{false, kExitUsage};
      case OptionEffect::Help: help = true; break;
      case OptionEffect::Version: version = true; break;
      case OptionEffect::ListInterfaces: listInterfaces = true; break;
      case OptionEffect::Set: break;
    }
  }
  if (help) {
    consoleWrite(console, kUsage);
    consoleWrite(console, helpText().c_str());
    return CommandLineResult{false, kExitOk};
  }
  if (version) {
    consolePrintf(console, "tavrin %s\n", toolVersion());
    return CommandLineResult{false, kExitOk};
  }
  if (listInterfaces) {
    consoleWrite(console, interfaceListText().c_str());
    return CommandLineResult{false, kExitOk};
  }
  const std::string conflict = optionConflict(options.settings);
  if (!conflict.empty()) {
    consoleWriteError(console, conflict.c_str());
    consoleWriteError(console, usageFor(options.settings));
    return CommandLineResult{false, kExitUsage};
  }
  const int status = parseModeCommandLine(console, static_cast<int>(positional.size()),
                                          positional.data(), options);
  // Naming the frame log asks for it, as the log argument does.
  options.logToFile = options.logToFile || !options.settings.logPath.empty();
  return CommandLineResult{status == kExitOk, status};
}
