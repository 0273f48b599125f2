// Command-line validation and the program's top-level sequence.
#include "app/command_line.h"

#include <climits>
#include <cstring>

#include "can/bit_rate.h"
#include "report/console.h"

namespace {

constexpr size_t kMaxPathLength = sizeof(LaunchOptions::imagePath) - 1;  // 999

constexpr const char* kUsage =
    "Usage:  Tavrin.exe <CAN baudrate> <binary file name> <target unit address> "
    "<PCAN master source address> [log]\r\n";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool validAddress(int32_t value) { return value >= 1 && value <= 255; }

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
  options = LaunchOptions{};

  options.bitRateCode = bitRateCodeFor(atoiSaturating(argv[1]));
  if (options.bitRateCode == 0) {
    consolePrintf(console, "Invalid baudrate (%s).\n", argv[1]);
    return kExitUsage;
  }

  const int32_t target = atoiSaturating(argv[3]);
  if (!validAddress(target)) {
    consolePrintf(console, "Invalid tagget unit CAN address (%s).\n", argv[3]);
    return kExitTargetAddress;
  }
  options.targetAddress = static_cast<uint8_t>(target);

  const int32_t tool = atoiSaturating(argv[4]);
  if (!validAddress(tool)) {
    consolePrintf(console, "Invalid PCAN adapter CAN address (%s).\n", argv[4]);
    return kExitToolAddress;
  }
  options.toolAddress = static_cast<uint8_t>(tool);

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

int runProgram(FlashJob& job, int argc, const char* const* argv) {
  LaunchOptions options{};
  const int status = parseCommandLine(job.runtime.platform, argc, argv, options);
  if (status != kExitOk) {
    return status;
  }
  runJob(job, options);
  adapterRelease(job.runtime.adapter, 0);
  return kExitOk;
}
