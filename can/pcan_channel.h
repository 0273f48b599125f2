// The PCAN-USB channels by the names the command line takes (usb1 to usb16) and the
// vendor library's handle for each. Known on every platform, so the names can be checked
// and tested anywhere; only the Windows backend opens them.
#pragma once
#include <cstdint>

inline constexpr const char* kDefaultPcanChannelName = "usb1";  // handle 0x51

// The handle for "usb1".."usb16" (case aside), or 0 for any other name.
uint16_t pcanChannelForName(const char* name);
