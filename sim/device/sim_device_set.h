// Several simulated devices on one bus from one list of options: "devices=32,33,34" puts a
// device at each address, every one with the options given and a NAME of its own, and
// "33:fail-block=2" gives one of them an option of its own. Without devices= the list makes
// the one device it always made. Also the file names a device writes, with %a for its address.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/device/sim_device.h"

// The most devices one list may put on the bus: each keeps a model of its whole flash.
inline constexpr size_t kMaxSimDevices = 32;

struct SimDeviceSet {
  std::vector<SimDeviceOptions> devices;  // one per device, in the order of devices=
  bool listed = false;                    // devices= made them: reports name each by address
};

// Reads blank-separated option words (TAVRIN_SIM_OPTIONS; null or empty: none) over `base`.
// Without devices=, one device: `base` with every word applied, as simDeviceParseOptions
// does. With devices=LIST, one device per address of LIST: `base`, then every word without an
// address, then the words "N:OPTION" for that device (N as in LIST, decimal or 0x hex) in the
// order given, whatever their place among the others. A device whose NAME is not given gets
// the default NAME with its identity number raised by its place in LIST (the first keeps the
// default). Refused, with *error naming the word: an address twice, more than
// kMaxSimDevices, address= beside devices=, N:OPTION for an N not in LIST (or without
// devices=), two devices with one NAME, the faults' other node twice or at a device's
// address, and one flash-out file without %a for several devices.
bool simDeviceParseSet(const char* text, const SimDeviceOptions& base, SimDeviceSet* set,
                       std::string* error);
// The same for words already apart (tavrin-sim's command line).
bool simDeviceParseSetWords(const std::vector<std::string>& words, const SimDeviceOptions& base,
                            SimDeviceSet* set, std::string* error);

// Attaches a device for each of set.devices to the virtual bus, in their order (as
// simDeviceAttach does); the caller destroys each after the bus is no longer advanced.
std::vector<SimDevice*> simDeviceAttachSet(VirtualBus& bus, const SimDeviceSet& set);

// `pattern` with each %a replaced by the device's address in decimal and each %% by %. False,
// with *error saying why, for a % followed by anything else (or by nothing): the pattern is
// never handed to a printf.
bool simExpandDevicePath(const std::string& pattern, uint8_t address, std::string* path,
                         std::string* error);
