// The seed-to-key program a device profile names (key = "command"): started once per seed,
// watched without blocking the loop, its one line of output taken as the key. Time comes in
// as an argument; the program itself runs through the host's ProgramHost table.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "can/device_profile.h"
#include "platform/child_program.h"

// How long a key program may take before the run gives up on it.
inline constexpr uint64_t kKeyProgramLimitMicros = 5000000;
// How much of what it printed a reason quotes.
inline constexpr size_t kKeyProgramQuoteBytes = 200;

struct KeyProgramRun {
  ChildProgram child;
  std::string output;  // what it printed, kept up to a few kB
  uint64_t startMicros = 0;
  bool running = false;
};

enum class KeyVerdict : uint8_t { Pending, Key, Failed };

struct KeyAnswer {
  KeyVerdict verdict = KeyVerdict::Pending;
  uint16_t key = 0;
  std::string reason;  // for Failed: what the program did, its output quoted
};

// The program and its arguments for `seed`: the profile's key_command, a relative program
// path taken from the profile's folder, the seed appended as 4 upper-case hex digits.
std::vector<std::string> keyProgramArguments(const DeviceProfile& profile, uint16_t seed);
// Starts the program for `seed`. False with the reason when it could not be started.
bool startKeyProgram(const ProgramHost& host, const DeviceProfile& profile, uint16_t seed,
                     uint64_t now, KeyProgramRun& run, std::string& reason);
// Where the program stands at `now`: still pending, its key, or a failure (it exited
// non-zero, printed anything but one line of 4 hex digits, or overran the limit, in which
// case it has been ended).
KeyAnswer pollKeyProgram(const ProgramHost& host, KeyProgramRun& run, uint64_t now);
// Ends a program that still runs (the run stopped for another reason).
void stopKeyProgram(const ProgramHost& host, KeyProgramRun& run);
// The key a program's whole output names: one line, 4 hex digits, an optional line end.
bool parseKeyOutput(const std::string& output, uint16_t& key);
