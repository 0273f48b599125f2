// The devices of one simulated bus from one list of option words: devices=LIST, the words
// for one device alone (N:OPTION), the NAMEs that keep them apart, the checks that keep the
// bus a valid one, and the %a of the file names a device writes. Each word's meaning is
// sim_device_options.cpp's.
#include "sim/device/sim_device_set.h"

#include <algorithm>
#include <sstream>

#include "can/j1939_name.h"

namespace {

constexpr const char* kRefusalStart = "simulated device: bad option \"";
constexpr uint64_t kMaxDeviceAddress = 0xFD;  // as address= takes it
constexpr const char* kListExpected =
    "expected a comma-separated list of addresses from 0 to 253, each once";

bool refuse(std::string* error, const std::string& word, const std::string& why) {
  if (error != nullptr) {
    *error = kRefusalStart + word + "\": " + why;
  }
  return false;
}

bool refuseSet(std::string* error, const std::string& why) {
  if (error != nullptr) {
    *error = "simulated devices: " + why;
  }
  return false;
}

std::string optionName(const std::string& option) { return option.substr(0, option.find('=')); }

// One word as the list reads it: for every device, or (N:OPTION) for the one at N.
struct Word {
  std::string text;
  bool forOne = false;
  uint64_t address = 0;
  std::string option;  // the word without its N:
};

// "N:OPTION": a number before the first ':', and no '=' before it (a value may hold ':').
Word readWord(const std::string& text) {
  Word word{text, false, 0, text};
  const size_t colon = text.find(':');
  if (colon == std::string::npos || text.find('=') < colon) {
    return word;
  }
  uint64_t address = 0;
  if (simParseNumber(text.substr(0, colon), UINT32_MAX, &address)) {
    word.forOne = true;
    word.address = address;
    word.option = text.substr(colon + 1);
  }
  return word;
}

// devices=LIST: the addresses in their order, each once, at most kMaxSimDevices.
bool readAddresses(const Word& word, std::vector<uint8_t>* addresses, std::string* error) {
  const std::string list = word.option.substr(word.option.find('=') + 1);
  std::stringstream items(list);
  std::string item;
  while (std::getline(items, item, ',')) {
    uint64_t address = 0;
    if (!simParseNumber(item, kMaxDeviceAddress, &address)) {
      return refuse(error, word.text, kListExpected);
    }
    for (uint8_t earlier : *addresses) {
      if (earlier == address) {
        return refuse(error, word.text, "the address " + item + " is given twice");
      }
    }
    addresses->push_back(static_cast<uint8_t>(address));
  }
  if (addresses->empty() || list.back() == ',') {
    return refuse(error, word.text, kListExpected);
  }
  if (addresses->size() > kMaxSimDevices) {
    return refuse(error, word.text,
                  "at most " + std::to_string(kMaxSimDevices) + " devices on one simulated bus");
  }
  return true;
}

// Applies one word's option; the refusal names the whole word, its N: included.
bool applyWord(SimDeviceOptions& options, const Word& word, std::string* error) {
  std::string inner;
  if (simDeviceSetOption(options, word.option, &inner)) {
    return true;
  }
  // inner is kRefusalStart, the option, '"', then ": " and the reason.
  const size_t reasonAt = std::string(kRefusalStart).size() + word.option.size() + 1;
  if (error != nullptr) {
    *error = kRefusalStart + word.text + "\"" + inner.substr(std::min(reasonAt, inner.size()));
  }
  return false;
}

// The words without devices=: the one device, as it always was.
bool parseOne(const std::vector<Word>& words, const SimDeviceOptions& base, SimDeviceSet* set,
              std::string* error) {
  SimDeviceOptions options = base;
  for (const Word& word : words) {
    if (word.forOne) {
      return refuse(error, word.text, "an option for one device needs devices=LIST with it");
    }
    if (!applyWord(options, word, error)) {
      return false;
    }
  }
  set->devices = {options};
  set->listed = false;
  return true;
}

// The NAME a device claims with when none is given: the default one, its identity number
// raised by the device's place in devices= (J1939-81 wants every NAME on a bus unique).
uint64_t nameForPlace(size_t place) {
  J1939Name name = decodeName(simDeviceDefaultName());
  name.identityNumber += static_cast<uint32_t>(place);
  return encodeName(name);
}

uint64_t claimedName(const SimDeviceOptions& options) {
  return options.name != 0 ? options.name : simDeviceDefaultName();
}

// What no single device can tell: NAMEs, the faults' other nodes and the files written.
bool checkTogether(const std::vector<SimDeviceOptions>& devices, std::string* error) {
  size_t otherNodes = 0;
  bool faultsSpeak = false;
  for (const SimDeviceOptions& device : devices) {
    otherNodes += device.otherNodes ? 1 : 0;
    faultsSpeak = faultsSpeak || device.otherNodes || device.targetToOthers;
  }
  if (otherNodes > 1) {
    return refuseSet(error, "other-nodes for more than one device: one other node, 0x37, at most");
  }
  for (size_t i = 0; i < devices.size(); ++i) {
    const std::string at = std::to_string(devices[i].address);
    if (faultsSpeak && simDeviceFaultAddress(devices[i].address)) {
      return refuseSet(error, "the device at " + at +
                                  " stands where other-nodes or target-to-others speak (0x37, "
                                  "0x55, 0x56)");
    }
    for (size_t j = 0; j < i; ++j) {
      const std::string earlier = std::to_string(devices[j].address);
      if (claimedName(devices[j]) == claimedName(devices[i])) {
        return refuseSet(error, "the devices at " + earlier + " and " + at +
                                    " would claim with one NAME; give each its own (N:name=...)");
      }
      std::string mine;
      std::string theirs;
      if (!devices[i].flashOutPath.empty() &&
          simExpandDevicePath(devices[i].flashOutPath, devices[i].address, &mine, nullptr) &&
          simExpandDevicePath(devices[j].flashOutPath, devices[j].address, &theirs, nullptr) &&
          mine == theirs) {
        return refuseSet(error, "the devices at " + earlier + " and " + at +
                                    " would write one flash-out file " + mine +
                                    "; put %a (the device's address) in its name");
      }
    }
  }
  return true;
}

// devices=LIST: every word without N: for all, then each device's own words over them.
bool parseListed(const std::vector<Word>& words, const Word& list, const SimDeviceOptions& base,
                 SimDeviceSet* set, std::string* error) {
  std::vector<uint8_t> addresses;
  if (!readAddresses(list, &addresses, error)) {
    return false;
  }
  SimDeviceOptions common = base;
  for (const Word& word : words) {
    if (optionName(word.option) == "address") {
      return refuse(error, word.text, "not with devices=, which gives every device its address");
    }
    bool known = !word.forOne;
    for (uint8_t address : addresses) {
      known = known || word.address == address;
    }
    if (!known) {
      return refuse(
          error, word.text,
          "no device at " + word.text.substr(0, word.text.find(':')) + " in " + list.text);
    }
    if (!word.forOne && &word != &list && !applyWord(common, word, error)) {
      return false;
    }
  }
  std::vector<SimDeviceOptions> devices;
  for (size_t place = 0; place < addresses.size(); ++place) {
    SimDeviceOptions options = common;
    options.address = addresses[place];
    for (const Word& word : words) {
      if (word.forOne && word.address == addresses[place] && !applyWord(options, word, error)) {
        return false;
      }
    }
    if (options.name == 0 && place > 0) {
      options.name = nameForPlace(place);
    }
    devices.push_back(options);
  }
  if (!checkTogether(devices, error)) {
    return false;
  }
  set->devices = devices;
  set->listed = true;
  return true;
}

}  // namespace

bool simDeviceParseSetWords(const std::vector<std::string>& texts, const SimDeviceOptions& base,
                            SimDeviceSet* set, std::string* error) {
  std::vector<Word> words;
  const Word* list = nullptr;
  for (const std::string& text : texts) {
    words.push_back(readWord(text));
  }
  for (const Word& word : words) {
    if (optionName(word.option) != "devices") {
      continue;
    }
    if (word.forOne) {
      return refuse(error, word.text, "devices= is for the whole bus, not for one device");
    }
    if (list != nullptr) {
      return refuse(error, word.text, "devices= is given twice");
    }
    list = &word;
  }
  return list == nullptr ? parseOne(words, base, set, error)
                         : parseListed(words, *list, base, set, error);
}

bool simDeviceParseSet(const char* text, const SimDeviceOptions& base, SimDeviceSet* set,
                       std::string* error) {
  std::vector<std::string> words;
  if (text != nullptr) {
    std::stringstream stream(text);
    std::string word;
    while (stream >> word) {
      words.push_back(word);
    }
  }
  return simDeviceParseSetWords(words, base, set, error);
}

std::vector<SimDevice*> simDeviceAttachSet(VirtualBus& bus, const SimDeviceSet& set) {
  std::vector<SimDevice*> devices;
  for (const SimDeviceOptions& options : set.devices) {
    devices.push_back(simDeviceAttach(bus, options));
  }
  return devices;
}

bool simExpandDevicePath(const std::string& pattern, uint8_t address, std::string* path,
                         std::string* error) {
  std::string expanded;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      expanded += pattern[i];
      continue;
    }
    const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
    if (next == 'a') {
      expanded += std::to_string(address);
    } else if (next == '%') {
      expanded += '%';
    } else {
      if (error != nullptr) {
        *error = "a % in a file name is %a (the device's address) or %% (a %)";
      }
      return false;
    }
    ++i;
  }
  *path = expanded;
  return true;
}
