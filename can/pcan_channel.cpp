// PCAN-USB channel names and handles: USB1 to USB8 are 0x51 to 0x58, USB9 to USB16 are
// 0x509 to 0x510 in the vendor library's numbering.
#include "can/pcan_channel.h"

#include <cctype>

namespace {
constexpr uint16_t kFirstUsbHandle = 0x51;   // USB1
constexpr uint16_t kNinthUsbHandle = 0x509;  // USB9
constexpr unsigned kUsbChannels = 16;
}  // namespace

uint16_t pcanChannelForName(const char* name) {
  if (name == nullptr) {
    return 0;
  }
  const char prefix[] = "usb";
  for (int i = 0; i < 3; ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != prefix[i]) {
      return 0;
    }
  }
  const char* digits = name + 3;
  unsigned number = 0;
  int count = 0;
  for (; digits[count] != '\0'; ++count) {
    if (count == 2 || digits[count] < '0' || digits[count] > '9') {
      return 0;
    }
    number = number * 10 + static_cast<unsigned>(digits[count] - '0');
  }
  if (count == 0 || digits[0] == '0' || number < 1 || number > kUsbChannels) {
    return 0;
  }
  return static_cast<uint16_t>(number <= 8 ? kFirstUsbHandle + (number - 1)
                                           : kNinthUsbHandle + (number - 9));
}
