// The PCAN-USB channel names the Windows build's --interface takes, the vendor library's
// handle for each, and where the PCAN backend makes the library's channel call among the
// frames it writes.
#include "can/pcan_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "can/j1939.h"
#include "can/pcan_channel_call.h"
#include "tests/support/frames.h"

namespace {

struct ChannelCase {
  const char* name;
  uint16_t handle;  // 0: refused
};

TEST(PcanChannel, UsbOneToSixteenMapToTheLibrarysHandles) {
  // The handles form two ranges: usb1 to usb8 are 0x50 plus the number, usb9 to usb16 are 0x500
  // plus the number, so usb16 is 0x510. Letter case does not matter, but a leading zero, trailing
  // characters or a number outside 1 to 16 is refused.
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
  // A null name is refused like an unknown one.
  EXPECT_EQ(pcanChannelForName(nullptr), 0);
  EXPECT_EQ(pcanChannelForName(kDefaultPcanChannelName), 0x51);
}

constexpr uint8_t kTool = 0x80;

// Announces a block from the tool to a device. With seven data bytes to a packet, three packets
// give a size byte of 21, and the packet count follows in byte 3. The last three bytes name the
// parameter group, low byte first.
CanFrame requestToSend(uint8_t device, uint8_t packets, uint8_t tool = kTool) {
  return extendedFrame(composeIdentifier(kPriorityTransport, kPfTransportControl, device, tool),
                       {kTpCmRequestToSend, static_cast<uint8_t>(7 * packets), 0x00, packets, 0x93,
                        0x00, 0xD7, 0x00});
}

// Sent by the tool itself, so it ends the block that the tool had announced to this device.
CanFrame abortTo(uint8_t device) {
  return extendedFrame(composeIdentifier(kPriorityTransport, kPfTransportControl, device, kTool),
                       {kTpCmAbort, kTpAbortTimeout, 0xFF, 0xFF, 0xFF, 0x00, 0xD7, 0x00});
}

// The sequence number in byte 0 is what tells the last packet from the others; the seven bytes
// after it are filler.
CanFrame packet(uint8_t device, uint8_t sequence, uint8_t tool = kTool) {
  return extendedFrame(composeIdentifier(kPriorityTransport, kPfTransportData, device, tool),
                       {sequence, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
}

// One write as the backend sees it: the frame, whether the queue refused it as full, and
// whether the channel call comes just before it.
struct Written {
  CanFrame frame;
  // Passed on after the write, as the outcome is not known when the call is decided.
  bool queueFull;
  bool callFirst;
};

TEST(PcanChannelCall, ComesOnceJustBeforeTheLastPacketOfEachBlock) {
  // An extended frame from the tool's own address, but not a transport frame, so it must not count
  // as a packet.
  const CanFrame claim = extendedFrame(0x18EEFF80, {1, 2, 3, 4, 5, 6, 7, 8});
  const CanFrame standard = makeFrame(0x6EB, kMsgTypeStandard, 8, {3});  // no J1939 frame
  // Device and sequence number match the last packet of the announced block; only the sender
  // differs.
  const CanFrame fromOtherTool = packet(0x20, 2, 0x81);
  // The block of 147 jumps from packet 2 to 147, so the last packet is found by its sequence
  // number and not by counting writes. Packet 2 brings no call there, but does in the next block
  // of two.
  struct Case {
    std::string what;
    std::vector<Written> writes;
  } const cases[] = {
      {"a block of three packets",
       {{requestToSend(0x20, 3), false, false},
        {packet(0x20, 1), false, false},
        {packet(0x20, 2), false, false},
        {packet(0x20, 3), false, true}}},
      {"a block of one packet",
       {{requestToSend(0x20, 1), false, false}, {packet(0x20, 1), false, true}}},
      {"a last packet the queue refuses keeps its call for the retry",
       {{requestToSend(0x20, 2), false, false},
        {packet(0x20, 1), true, false},
        {packet(0x20, 1), false, false},
        {packet(0x20, 2), true, true},
        {packet(0x20, 2), true, false},
        {packet(0x20, 2), false, false},
        {packet(0x20, 2), false, true}}},  // sent again for a clear to send: called again
      {"blocks to two devices side by side",
       {{requestToSend(0x20, 2), false, false},
        {requestToSend(0x21, 3), false, false},
        {packet(0x21, 1), false, false},
        {packet(0x20, 1), false, false},
        {packet(0x21, 2), false, false},
        {packet(0x20, 2), false, true},
        {packet(0x21, 3), false, true}}},
      {"the next block announces its own count",
       {{requestToSend(0x20, 147), false, false},
        {packet(0x20, 2), false, false},
        {packet(0x20, 147), false, true},
        {requestToSend(0x20, 2), false, false},
        {packet(0x20, 2), false, true}}},
      {"an abort ends the block",
       {{requestToSend(0x20, 2), false, false},
        {abortTo(0x20), false, false},
        {packet(0x20, 2), false, false}}},
      {"no call for frames of no block of this tool's",
       {{requestToSend(0x20, 2), false, false},
        {packet(0x21, 2), false, false},
        {fromOtherTool, false, false},
        {claim, false, false},
        {standard, false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The watch carries the announced blocks from one write to the next, so each case needs an
    // empty one.
    PcanBlockWatch watch;
    for (size_t i = 0; i < c.writes.size(); ++i) {
      const Written& w = c.writes[i];
      // Asked before the write is noted, in the order in which the backend needs the answer: the
      // call has to come before the frame.
      EXPECT_EQ(pcanChannelCallDue(watch, w.frame), w.callFirst) << "write " << i;
      // The watch must learn of a refusal. After a refused last packet the retry brings no second
      // call, while one that was accepted and is sent again does.
      pcanNoteWrite(watch, w.frame, w.queueFull);
    }
  }
}

}  // namespace
