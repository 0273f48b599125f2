// RP1210's raw CAN messages, connect string, interface names, INI files and time stamps,
// with explicit big-endian shifts; the DLL calls are rp1210_adapter.cpp's.
#include "can/rp1210_protocol.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Identifiers are 29 bits in an extended frame and 11 in a standard one. The masks are applied
// both when encoding and when decoding, so stray upper bits reach neither the driver nor a
// CanFrame.
constexpr uint32_t kExtendedMask = 0x1FFFFFFFu;
constexpr uint32_t kStandardMask = 0x7FFu;
constexpr int kMaxDeviceId = 32767;  // a short of the API
constexpr uint32_t kHalfStampRange = 0x80000000u;

constexpr const char* kSupportSection = "RP1210Support";
constexpr const char* kVendorSection = "VendorInformation";
constexpr const char* kDevicePrefix = "DeviceInformation";
constexpr const char* kProtocolPrefix = "ProtocolInformation";
constexpr const char* kCanProtocol = "CAN";

// Most significant byte first, whatever the host's byte order: 0x7E8 in 2 bytes is shifted by 8
// and then by 0, giving 07 E8. Bits above the width are dropped.
void putBigEndian(uint32_t value, size_t bytes, uint8_t* out) {
  for (size_t i = 0; i < bytes; ++i) {
    out[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
  }
}

uint32_t getBigEndian(const uint8_t* in, size_t bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < bytes; ++i) {
    value = value << 8 | in[i];
  }
  return value;
}

bool equalNoCase(const std::string& a, const char* b) {
  const size_t length = std::strlen(b);
  if (a.size() != length) {
    return false;
  }
  for (size_t i = 0; i < length; ++i) {
    // The casts matter: std::tolower is undefined for a negative char other than EOF, which a byte
    // above 127 can be where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool startsNoCase(const std::string& text, const char* prefix) {
  const size_t length = std::strlen(prefix);
  return text.size() >= length && equalNoCase(text.substr(0, length), prefix);
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The comma-separated items of a list value, each trimmed, blanks dropped.
std::vector<std::string> listItems(const std::string& list) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= list.size()) {
    // With no comma left, find returns npos and min turns it into the list's size; start then
    // becomes size + 1 and the loop ends. "1, ,2" yields "1" and "2".
    const size_t comma = std::min(list.find(',', start), list.size());
    std::string item = trimmed(list.substr(start, comma - start));
    if (!item.empty()) {
      items.push_back(item);
    }
    start = comma + 1;
  }
  return items;
}

// A whole decimal number from 0 to `limit`, or -1.
long wholeNumber(const std::string& text, long limit) {
  const std::string digits = trimmed(text);
  // At most nine digits, so the value fits even a 32-bit long and strtol cannot overflow. A sign
  // fails the digit test, which keeps -1 free to mean failure.
  if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    return -1;
  }
  const long value = std::strtol(digits.c_str(), nullptr, 10);
  return value <= limit ? value : -1;
}

// A missing key and a blank value both come back as an empty string, so callers need only one
// test.
std::string valueOr(const Rp1210IniReader& reader, const std::string& file,
                    const std::string& section, const char* key) {
  std::string text;
  return reader.value(reader.context, file, section.c_str(), key, &text) ? trimmed(text)
                                                                         : std::string{};
}

Rp1210Device readDevice(const Rp1210IniReader& reader, const std::string& ini,
                        const std::string& section) {
  Rp1210Device device;
  // A missing or malformed DeviceID becomes -1, the mark by which rp1210ReadImplementation drops
  // the device.
  device.id =
      static_cast<int>(wholeNumber(valueOr(reader, ini, section, "DeviceID"), kMaxDeviceId));
  device.description = valueOr(reader, ini, section, "DeviceDescription");
  if (device.description.empty()) {
    device.description = valueOr(reader, ini, section, "DeviceName");
  }
  // Missing, malformed or above 255 all end as 0, "does not say", and the adapter then leaves the
  // channel out of the connect string.
  const long channels = wholeNumber(valueOr(reader, ini, section, "MultiCANChannels"), 255);
  device.canChannels = channels > 0 ? static_cast<unsigned>(channels) : 0;
  return device;
}

// Marks the devices a CAN protocol section names (all of them when it names none).
void markCan(const Rp1210IniReader& reader, const std::string& ini, const std::string& section,
             std::vector<Rp1210Device>& devices) {
  if (!equalNoCase(valueOr(reader, ini, section, "ProtocolString"), kCanProtocol)) {
    return;
  }
  const std::vector<std::string> named = listItems(valueOr(reader, ini, section, "Devices"));
  for (Rp1210Device& device : devices) {
    // A malformed list item reads as -1 and matches nothing, since the devices passed in all have
    // IDs of 0 or more.
    const bool listed = std::any_of(named.begin(), named.end(), [&](const std::string& item) {
      return wholeNumber(item, kMaxDeviceId) == device.id;
    });
    // The flag is only ever raised, so a later CAN section that leaves a device out does not undo
    // an earlier one that named it.
    device.listsCan = device.listsCan || named.empty() || listed;
  }
}

}  // namespace

// Extended 0x18FEF100 with 8 data bytes becomes 01 18 FE F1 00 and the data, 13 bytes. No time
// stamp is sent; only messages read carry one.
size_t rp1210EncodeCan(const CanFrame& frame, uint8_t* message) {
  const bool extended = (frame.msgType & kMsgTypeExtended) != 0;
  const size_t idBytes = extended ? 4 : 2;
  message[0] = extended ? kRp1210CanExtended : kRp1210CanStandard;
  putBigEndian(frame.id & (extended ? kExtendedMask : kStandardMask), idBytes, message + 1);
  const size_t length = std::min<size_t>(frame.len, sizeof frame.data);
  std::memcpy(message + 1 + idBytes, frame.data, length);
  return 1 + idBytes + length;
}

// Every check comes before the first write to the outputs, so on false both *frame and *stamp are
// untouched.
bool rp1210DecodeCan(const uint8_t* message, size_t size, CanFrame* frame, uint32_t* stamp) {
  if (size < kRp1210TimeStampBytes + 1) {
    return false;
  }
  const uint8_t type = message[kRp1210TimeStampBytes];
  if (type != kRp1210CanStandard && type != kRp1210CanExtended) {
    return false;
  }
  const size_t idBytes = type == kRp1210CanExtended ? 4 : 2;
  const size_t header = kRp1210TimeStampBytes + 1 + idBytes;
  // The order of the tests matters: size - header is unsigned and would wrap for a message shorter
  // than its header. An extended message has a header of 4 + 1 + 4 = 9 bytes, so 17 is its
  // longest.
  if (size < header || size - header > sizeof frame->data) {
    return false;
  }
  *frame = CanFrame{};
  *stamp = getBigEndian(message, kRp1210TimeStampBytes);
  const uint32_t id = getBigEndian(message + kRp1210TimeStampBytes + 1, idBytes);
  frame->id = id & (type == kRp1210CanExtended ? kExtendedMask : kStandardMask);
  frame->msgType = type == kRp1210CanExtended ? kMsgTypeExtended : kMsgTypeStandard;
  frame->len = static_cast<uint8_t>(size - header);
  std::memcpy(frame->data, message + header, frame->len);
  return true;
}

std::string rp1210ConnectString(uint32_t kbitPerSecond, unsigned channel) {
  std::string text = "CAN:Baud=" + std::to_string(kbitPerSecond);
  if (channel != 0) {
    text += ",Channel=" + std::to_string(channel);
  }
  return text;
}

bool rp1210IsName(const char* name) { return startsNoCase(name, kRp1210Prefix); }

// The prefix is cut off by length, not compared, so the name must be at least that long or substr
// throws; rp1210IsName is the test for it. "rp1210:ABC:2" gives implementation ABC and device 2.
bool rp1210ParseName(const char* name, Rp1210Name* parsed, std::string* why) {
  const std::string rest = std::string(name).substr(std::strlen(kRp1210Prefix));
  const size_t colon = rest.find(':');
  Rp1210Name result;
  result.implementation = rest.substr(0, colon);
  // The implementation names a DLL and an INI file in Windows' folders: nothing that could
  // reach another folder.
  const bool plain =
      !result.implementation.empty() && result.implementation.size() <= 64 &&
      std::all_of(result.implementation.begin(), result.implementation.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
      });
  if (!plain) {
    *why =
        "expected rp1210:IMPLEMENTATION[:DEVICEID], the implementation as RP121032.INI "
        "lists it (letters, digits, _ and -)";
    return false;
  }
  if (colon != std::string::npos) {
    const long id = wholeNumber(rest.substr(colon + 1), kMaxDeviceId);
    // wholeNumber ignores surrounding blanks, so the second test is what refuses "ABC: 2". An
    // empty ID, as in "ABC:", already fails as -1.
    if (id < 0 || rest.substr(colon + 1) != trimmed(rest.substr(colon + 1))) {
      *why = "expected rp1210:IMPLEMENTATION[:DEVICEID], the device ID a whole number";
      return false;
    }
    result.deviceId = static_cast<int>(id);
  }
  *parsed = result;
  return true;
}

std::vector<std::string> rp1210ImplementationNames(const Rp1210IniReader& reader,
                                                   const std::string& mainIni) {
  return listItems(valueOr(reader, mainIni, kSupportSection, "APIImplementations"));
}

Rp1210Implementation rp1210ReadImplementation(const Rp1210IniReader& reader,
                                              const std::string& name, const std::string& ini) {
  Rp1210Implementation implementation;
  implementation.name = name;
  implementation.vendor = valueOr(reader, ini, kVendorSection, "Name");
  // A weight that is missing, zero, malformed or above 1000000 falls back to 1, so stamps never
  // get multiplied by 0.
  const long weight = wholeNumber(valueOr(reader, ini, kVendorSection, "TimeStampWeight"), 1000000);
  implementation.timeStampWeight = weight > 0 ? static_cast<uint32_t>(weight) : 1;
  const std::vector<std::string> sections = reader.sections(reader.context, ini);
  for (const std::string& section : sections) {
    if (startsNoCase(section, kDevicePrefix)) {
      Rp1210Device device = readDevice(reader, ini, section);
      if (device.id >= 0) {
        implementation.devices.push_back(device);
      }
    }
  }
  // A second pass, because markCan can only mark devices already collected and a protocol section
  // may stand before the device sections in the file.
  for (const std::string& section : sections) {
    if (startsNoCase(section, kProtocolPrefix)) {
      markCan(reader, ini, section, implementation.devices);
    }
  }
  return implementation;
}

// The pointer leads into implementation.devices, so it is good only while that object lives
// unchanged; findDevice copies the device out. Where two devices share an ID, the first in the
// file wins.
const Rp1210Device* rp1210ChooseDevice(const Rp1210Implementation& implementation, int deviceId) {
  for (const Rp1210Device& device : implementation.devices) {
    if (deviceId >= 0 ? device.id == deviceId : device.listsCan) {
      return &device;
    }
  }
  return nullptr;
}

// With weight 1, stamp 1000 read at 5000 sets the offset to 4000 and returns 5000. Stamp 2000 read
// at 5900 lowers it to 3900 and returns 5900. Stamp 3000 read late, at 9000, would give 6000, so
// 3900 stays and the result is 6900.
uint64_t rp1210ReceiveMicros(Rp1210Clock& clock, uint32_t stamp, uint64_t readMicros) {
  if (!clock.started) {
    clock.started = true;
    clock.adapterMicros = static_cast<uint64_t>(stamp) * clock.weight;
    clock.offset = static_cast<int64_t>(readMicros) - static_cast<int64_t>(clock.adapterMicros);
  } else {
    // Unsigned subtraction counts the ticks across a wrap of the 32-bit stamp; a stamp a
    // little before the last one (a driver that queues out of order) is not a wrap.
    const uint32_t ticks = stamp - clock.lastStamp;
    // From 0xFFFFFFF0 to 0x10 is 0x20 ticks, a step forward across the wrap; from 100 to 95 is
    // 0xFFFFFFFB, a step back of 5.
    if (ticks >= kHalfStampRange) {
      const uint64_t back = static_cast<uint64_t>(clock.lastStamp - stamp) * clock.weight;
      // The min keeps the unsigned subtraction from going below zero. The clock itself is left
      // alone here, so the next stamp is still measured from the newest one seen.
      const uint64_t earlier = clock.adapterMicros - std::min(back, clock.adapterMicros);
      return static_cast<uint64_t>(
          std::max<int64_t>(0, static_cast<int64_t>(earlier) + clock.offset));
    }
    clock.adapterMicros += static_cast<uint64_t>(ticks) * clock.weight;
    // Taking the minimum also keeps the returned time from passing readMicros, as the offset is at
    // most readMicros minus the adapter's time.
    clock.offset = std::min(
        clock.offset, static_cast<int64_t>(readMicros) - static_cast<int64_t>(clock.adapterMicros));
  }
  clock.lastStamp = stamp;
  return static_cast<uint64_t>(static_cast<int64_t>(clock.adapterMicros) + clock.offset);
}
