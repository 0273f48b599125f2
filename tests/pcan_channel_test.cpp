// The PCAN-USB channel names the Windows build's --interface takes, and the vendor library's
// handle for each.
#include "can/pcan_channel.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct ChannelCase {
  const char* name;
  uint16_t handle;  // 0: refused
};

TEST(PcanChannel, UsbOneToSixteenMapToTheLibrarysHandles) {
  const std::vector<ChannelCase> cases = {
      {"usb1", 0x51},   {"usb2", 0x52}, {"usb8", 0x58},      {"usb9", 0x509}, {"usb10", 0x50A},
      {"usb16", 0x510}, {"USB3", 0x53}, {"Usb12", 0x50C},    {"usb0", 0},     {"usb17", 0},
      {"usb01", 0},     {"usb", 0},     {"usb1x", 0},        {"usb100", 0},   {"can0", 0},
      {"sim", 0},       {"", 0},        {"pcan_usbbus1", 0},
  };
  for (const ChannelCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pcanChannelForName(c.name), c.handle);
  }
  EXPECT_EQ(pcanChannelForName(nullptr), 0);
  EXPECT_EQ(pcanChannelForName(kDefaultPcanChannelName), 0x51);
}

}  // namespace
