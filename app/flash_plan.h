// A plan (--plan=FILE): several target devices of one bus, each with its image and its own
// settings, read from a TOML file with one [[device]] table per device. This file reads and
// checks the plan and lays a device's keys over the command line's settings; reading the
// images and running the jobs is the caller's.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "flash/job.h"

// The most devices one plan may name: far more than one bus can flash side by side.
inline constexpr size_t kMaxPlanDevices = 32;
// A plan file longer than this is no plan.
inline constexpr size_t kMaxPlanFileBytes = 1u << 20;

// One [[device]] table: the keys as the plan gives them, checked.
struct PlanDevice {
  uint32_t line = 0;      // where its table begins in the plan file
  uint8_t address = 0;    // `address`: the target's J1939 address, 1 to 253
  std::string image;      // `image` as written
  std::string imagePath;  // the file to read: `image` from the plan file's folder unless absolute
  bool hasProfile = false;
  std::string profile;  // `profile` as written: a file (from the plan's folder) or a name
  bool hasVerify = false;
  bool verify = false;                                    // `verify`
  std::vector<std::pair<std::string, std::string>> tags;  // `tags`, in the file's order
  std::string sha256;  // `sha256` in lower case; empty: not pinned by the plan
};

struct FlashPlan {
  std::string path;                 // the plan file as named
  std::string folder;               // its folder, with its separator ("" for the current one)
  std::vector<PlanDevice> devices;  // in the file's order
};

// Reads and checks the plan at `path`. False, with one line in `reason` naming the file, the
// line and the key, when the file cannot be read, is longer than kMaxPlanFileBytes, is no
// TOML, holds a key or table it does not know or a value of the wrong type or out of range,
// names no device or more than kMaxPlanDevices, an address twice or the tool's own address.
bool readFlashPlan(const std::string& path, uint8_t toolAddress, FlashPlan& plan,
                   std::string& reason);
// The same for text already in memory; `path` names it and gives the folder of its files.
bool parseFlashPlan(std::string_view text, const std::string& path, uint8_t toolAddress,
                    FlashPlan& plan, std::string& reason);

// The value --profile would have for the device's `profile`: a file is taken from the plan
// file's folder unless absolute, a name stays a name. Empty when the device names none.
std::string planProfileArgument(const FlashPlan& plan, const PlanDevice& device);
// The settings of one device's job: the command line's, with the device's keys over them:
// `profile` for --profile (profileArgument set, the profile itself still to be read),
// `verify` for --verify (true: read back after writing; false: not; ignored under
// --verify-only, which reads every device back), `sha256` for --expect-sha256, and `tags`
// over --tag (the line's tags in their order, a key the device gives again with the device's
// value, then the device's other tags in the file's order).
JobSettings planDeviceSettings(const JobSettings& line, const FlashPlan& plan,
                               const PlanDevice& device);
