// The SocketCAN backend where no CAN interface is needed: frame conversion, the receive with
// the kernel's time stamp, bit rates, the status texts and the failures that come before the
// kernel is asked. Runs on the real
// CAN stack are the `vm` tests (tests/vm/can_scenarios.sh).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "can/bit_rate.h"
#include "can/socketcan_adapter.h"
#include "can/socketcan_frame.h"
#include "report/adapter_error.h"
#include "tests/support/frames.h"

namespace {

// Data bytes A0 to A7, whatever the length, so a conversion that drops or moves one shows.
CanFrame patternFrame(uint32_t id, uint8_t msgType, uint8_t len) {
  // Byte n holds 0xA0 + n, so a check such as data[2] == 0xA2 ties a value to its position. The
  // array is handed over whole, and len alone says how much of it counts.
  return makeFrame(id, msgType, len, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7});
}

TEST(SocketCanFrame, OutgoingIdentifierCarriesTheFormatInItsFlags) {
  struct Case {
    uint32_t id;
    uint8_t msgType;
    // The flags sit above the 29 identifier bits: CAN_EFF_FLAG is bit 31 and CAN_RTR_FLAG is bit
    // 30. So 0x18EAFF80 as an extended frame becomes 0x98EAFF80, and 0x1CEC8020 as an extended
    // remote frame becomes 0xDCEC8020.
    canid_t expected;
  } const cases[] = {
      {0x18EAFF80, kMsgTypeExtended, 0x18EAFF80 | CAN_EFF_FLAG},
      {0x1CEC8020, kMsgTypeExtended | kMsgTypeRemote, 0x1CEC8020 | CAN_EFF_FLAG | CAN_RTR_FLAG},
      {0x1FFFFFFF, kMsgTypeExtended, CAN_EFF_MASK | CAN_EFF_FLAG},
      {0x123, kMsgTypeStandard, 0x123},
      {0x7FF, kMsgTypeRemote, 0x7FF | CAN_RTR_FLAG},
      {0x005, kMsgTypeExtended, 0x005 | CAN_EFF_FLAG},  // a small 29-bit id stays 29-bit
  };
  for (const Case& c : cases) {
    // Declared inside the loop, so a frame left over from the previous row cannot satisfy the
    // checks of this one.
    can_frame out{};
    // ASSERT rather than EXPECT: after a refusal the fields of out mean nothing, so the checks
    // below would only add noise.
    ASSERT_TRUE(socketCanFromFrame(patternFrame(c.id, c.msgType, 3), &out)) << std::hex << c.id;
    EXPECT_EQ(out.can_id, c.expected) << std::hex << c.id;
    EXPECT_EQ(out.len, 3);
    EXPECT_EQ(out.data[0], 0xA0);
    EXPECT_EQ(out.data[2], 0xA2);
  }
}

// Each refused frame is one step past a limit. 0x800 needs 12 bits where a standard identifier has
// 11, 0x20000000 needs 30 where an extended one has 29, and 9 bytes exceed the 8 of a classic CAN
// frame.
TEST(SocketCanFrame, FramesThatCannotGoOutAsTheyStandAreRefused) {
  can_frame out{};
  EXPECT_FALSE(socketCanFromFrame(patternFrame(0x800, kMsgTypeStandard, 8), &out));
  EXPECT_FALSE(socketCanFromFrame(patternFrame(0x20000000, kMsgTypeExtended, 8), &out));
  EXPECT_FALSE(socketCanFromFrame(patternFrame(0x18EAFF80, kMsgTypeExtended, 9), &out));
  // The lower end of the length range is valid: a frame without data goes out.
  EXPECT_TRUE(socketCanFromFrame(patternFrame(0x18EAFF80, kMsgTypeExtended, 0), &out));
}

TEST(SocketCanFrame, IncomingFrameKeepsTheBareIdentifierAndZeroesUnusedBytes) {
  can_frame in{};
  in.can_id = 0x1CEC8020 | CAN_EFF_FLAG;
  in.len = 3;
  // The bytes after the third are deliberately not all zero (0xFF, 0xFF, 0xD7), so a conversion
  // that copies eight bytes regardless of len fails the comparison below.
  const uint8_t bytes[8] = {0x11, 0x93, 0x01, 0xFF, 0xFF, 0x00, 0xD7, 0x00};
  std::memcpy(in.data, bytes, sizeof bytes);
  const CanFrame frame = socketCanToFrame(in);
  EXPECT_EQ(frame.id, 0x1CEC8020u);
  EXPECT_EQ(frame.msgType, kMsgTypeExtended);
  EXPECT_EQ(frame.len, 3);
  const uint8_t expected[8] = {0x11, 0x93, 0x01, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(frame.data, expected, 8), 0);

  // Without CAN_EFF_FLAG the type must come back as exactly kMsgTypeRemote, with no extended bit
  // added because the identifier is small.
  can_frame remote{};
  remote.can_id = 0x005 | CAN_RTR_FLAG;
  remote.len = 2;
  const CanFrame request = socketCanToFrame(remote);
  EXPECT_EQ(request.id, 0x005u);
  EXPECT_EQ(request.msgType, kMsgTypeRemote);
  EXPECT_EQ(request.len, 2);
}

TEST(SocketCanFrame, RoundTripKeepsEverythingTheLogShows) {
  // Eight bytes, so that the full data arrays can be compared: with a shorter frame the incoming
  // conversion would zero the tail and the pattern would differ there.
  const CanFrame sent = patternFrame(0x18D92080, kMsgTypeExtended, 8);
  can_frame wire{};
  ASSERT_TRUE(socketCanFromFrame(sent, &wire));
  const CanFrame received = socketCanToFrame(wire);
  EXPECT_EQ(received.id, sent.id);
  EXPECT_EQ(received.msgType, sent.msgType);
  EXPECT_EQ(received.len, sent.len);
  EXPECT_EQ(std::memcmp(received.data, sent.data, 8), 0);
}

// Turns "no such rate" into 0, which lets the table below state found and not found rates in one
// column and keeps a null pointer from being dereferenced.
uint32_t bitsPerSecondOf(uint16_t code) {
  const BitRate* rate = bitRateForCode(code);
  return rate != nullptr ? rate->bitsPerSecond : 0;
}

uint32_t bitsPerSecondOfKbits(int64_t kbits) {
  const BitRate* rate = bitRateForKbits(kbits);
  return rate != nullptr ? rate->bitsPerSecond : 0;
}

// The adapter is opened in kbit/s; the launch options keep the PCAN code: both find the
// same rate.
TEST(SocketCanBitRate, TheFourCodesOfTheCommandLine) {
  // Each row is looked up twice, by code and by kbit/s, and both must give the same bit/s: 500 and
  // kBitRate500k both lead to 500000. The last two rows must find nothing either way, so zero is
  // not taken as a default and 300 is not rounded to a neighbour.
  struct {
    int64_t kbits;
    uint16_t code;
    uint32_t bitsPerSecond;  // 0: not a rate the tool speaks
  } const cases[] = {
      {125, kBitRate125k, 125000},
      {250, kBitRate250k, 250000},
      {500, kBitRate500k, 500000},
      {1000, kBitRate1M, 1000000},
      {0, 0x0000, 0},
      {300, 0x4F14, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bitsPerSecondOf(c.code), c.bitsPerSecond) << c.kbits;
    EXPECT_EQ(bitsPerSecondOfKbits(c.kbits), c.bitsPerSecond) << c.kbits;
  }
}

uint64_t wallMicros() {
  timeval now{};
  gettimeofday(&now, nullptr);
  // The seconds are widened before the multiplication, which would overflow a 32-bit type. For
  // example 2 s and 5 µs give 2000005.
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
}

// The kernel stamps what a datagram socket receives once SO_TIMESTAMP is on; a local socket
// pair stands in for the CAN socket, which this machine's kernel may not have.
TEST(SocketCanFrame, ReceiveGivesTheKernelsTimeStampOnTheWallClock) {
  for (const bool stamped : {true, false}) {
    SCOPED_TRACE(stamped ? "stamped" : "not stamped");
    int pair[2] = {-1, -1};
    // Datagram sockets keep message boundaries, so one send is one receive of a whole can_frame,
    // as on a raw CAN socket.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    if (stamped) {
      // The option belongs to a single socket, so it is set on the end that receives.
      ASSERT_TRUE(socketCanStampReceived(pair[1]));
    }
    can_frame sent{};
    ASSERT_TRUE(socketCanFromFrame(patternFrame(0x18D92080, kMsgTypeExtended, 8), &sent));
    // Taken just before the send; together with the reading after the receive it brackets the
    // moment at which the kernel can have stamped the frame.
    const uint64_t before = wallMicros();
    ASSERT_EQ(send(pair[0], &sent, sizeof sent, 0), static_cast<ssize_t>(sizeof sent));
    can_frame received{};
    // Starts with values that neither branch below expects, so the checks prove that the receive
    // wrote both fields, including when there is no stamp.
    ReceiveTime time{1, ReceiveClock::Platform};
    ASSERT_EQ(socketCanReceive(pair[1], &received, &time), static_cast<ssize_t>(sizeof sent));
    const uint64_t after = wallMicros();
    EXPECT_EQ(socketCanToFrame(received).id, 0x18D92080u);
    if (stamped) {
      EXPECT_EQ(time.clock, ReceiveClock::Wall);
      EXPECT_GE(time.micros, before);
      EXPECT_LE(time.micros, after);
    } else {
      EXPECT_EQ(time.clock, ReceiveClock::None);
      EXPECT_EQ(time.micros, 0u);
    }
    // Nothing queued: -1 at once, as the backend's read expects.
    EXPECT_EQ(socketCanReceive(pair[1], &received, &time), -1);
    // errno has to be read before the close calls, which may change it. The pair is created
    // without SOCK_NONBLOCK, so not waiting is up to the receive itself; a blocking one would hang
    // here.
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    close(pair[0]);
    close(pair[1]);
  }
}

std::string statusText(AdapterStatus status, const SocketCanDetails& details) {
  char buffer[kAdapterErrorTextSize];
  // Filled with a non-zero byte so that the terminator must come from socketCanStatusText; a
  // zeroed buffer would hide a missing one.
  std::memset(buffer, 'x', sizeof buffer);
  if (!socketCanStatusText(status, details, buffer)) {
    return "<none>";
  }
  return buffer;
}

TEST(SocketCanText, FailedOpensSayWhatIsWrongAndTheCommandThatFixesIt) {
  // The values are, in order: interface name, kbit/s asked for, the same in bit/s, the bit/s the
  // interface runs at, whether it has bit timing to set, and an errno. In the mismatch text the
  // 250, 250000 and 500000 each appear in their own place.
  const SocketCanDetails can0{"can0", 250, 250000, 500000, true, 0};
  const SocketCanDetails vcan0{"vcan0", 500, 500000, 0, false, 0};
  struct Case {
    AdapterStatus status;
    SocketCanDetails details;
    const char* expected;
  } const cases[] = {
      {kSocketCanBitRateMismatch, can0,
       "can0 runs at 500000 bit/s, not at the 250 kbit/s asked for. Set it with: ip link set "
       "can0 down && ip link set can0 type can bitrate 250000 && ip link set can0 up"},
      {kSocketCanNoSuchInterface, vcan0,
       "CAN interface vcan0 does not exist. Create it with: ip link add dev vcan0 type vcan && "
       "ip link set vcan0 up"},
      {kSocketCanNoSuchInterface, can0,
       "CAN interface can0 does not exist. Connect the adapter, list the CAN interfaces with: "
       "ip link show type can, and set TAVRIN_CAN_INTERFACE to one of them (a virtual one: ip "
       "link add dev vcan0 type vcan)"},
      {kSocketCanNotPermitted, can0,
       "can0 is down and this user may not configure it (needs root or CAP_NET_ADMIN). As root "
       "run: ip link set can0 type can bitrate 250000 && ip link set can0 up"},
      {kSocketCanNotPermitted, vcan0,
       "vcan0 is down and this user may not start it (needs root or CAP_NET_ADMIN). As root "
       "run: ip link set vcan0 up"},
      {kSocketCanUnknownBitRate, SocketCanDetails{"can0", 300, 0, 0, true, 0},
       "Bit rate 300 kbit/s is not one of 125, 250, 500 or 1000 kbit/s"},
      {kSocketCanNoKernelSupport, SocketCanDetails{"can0", 250, 250000, 0, true, EAFNOSUPPORT},
       "This Linux kernel has no SocketCAN raw sockets (Address family not supported by "
       "protocol). Load them with: modprobe can-raw"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusText(c.status, c.details), c.expected) << std::hex << c.status;
  }
}

// Every status has a whole text within the caller's 260 bytes, even with the longest
// interface name and the widest numbers: a cut-off command would be worse than none.
TEST(SocketCanText, EveryStatusHasAWholeTextThatFitsTheBuffer) {
  const AdapterStatus statuses[] = {
      kAdapterOk,
      kSocketCanNoFrame,
      kSocketCanNotOpen,
      kSocketCanUnknownBitRate,
      kSocketCanNoKernelSupport,
      kSocketCanNoSuchInterface,
      kSocketCanNotCanInterface,
      kSocketCanBitRateMismatch,
      kSocketCanNotPermitted,
      kSocketCanConfigureFailed,
      kSocketCanBusOff,
      kSocketCanSocketFailed,
      kSocketCanTransmitQueueFull,
      kSocketCanInterfaceDown,
      kSocketCanReadFailed,
      kSocketCanWriteFailed,
      kSocketCanInvalidFrame,
      kSocketCanNoText,
  };
  for (const bool timing : {true, false}) {
    // Both names have 15 characters, the longest allowed. One starts with vcan and the other with
    // can because the advice for a missing interface differs between the two kinds. UINT32_MAX
    // adds a ten-digit number.
    for (const char* name : {"vcan_fifteen_ch", "can_fifteen_chr"}) {
      const SocketCanDetails details{name, UINT32_MAX, 1000000, 1000000, timing, ENOTRECOVERABLE};
      for (const AdapterStatus status : statuses) {
        const std::string text = statusText(status, details);
        EXPECT_NE(text, "<none>") << std::hex << status;
        // A text cut to fit would fill exactly kAdapterErrorTextSize - 1 characters. Demanding one
        // less tells a whole text from a cut one: with 260 bytes, 258 characters pass and 259
        // fail.
        EXPECT_LT(text.size(), kAdapterErrorTextSize - 1) << text;
        EXPECT_FALSE(text.empty());
      }
    }
  }
}

TEST(SocketCanText, UnknownStatusesLeaveTheFallbackToTheCaller) {
  SocketCanBackend* backend = socketCanCreate("can0");
  const Adapter adapter = socketCanAdapter(backend);
  char buffer[kAdapterErrorTextSize] = {};
  EXPECT_NE(adapterErrorText(adapter, 4, buffer), kAdapterOk);
  EXPECT_NE(adapterErrorText(adapter, 0x5C000100, buffer), kAdapterOk);
  // The backend reports that it has no text for the code, and describeAdapterStatus then writes
  // the general sentence with the code in hexadecimal.
  describeAdapterStatus(adapter, 4, buffer);
  EXPECT_STREQ(buffer, "An error occurred. Error-code's text (4h) couldn't be retrieved");
  socketCanDestroy(backend);
}

TEST(SocketCanAdapter, FailuresBeforeTheKernelIsAsked) {
  SocketCanBackend* backend = socketCanCreate("can0");
  const Adapter adapter = socketCanAdapter(backend);
  CanFrame frame = patternFrame(0x18EAFF80, kMsgTypeExtended, 3);
  EXPECT_EQ(adapterRead(adapter, &frame, nullptr), kSocketCanNotOpen);
  // The frame itself is one the conversion accepts, so the refusal can only come from the adapter
  // not being open.
  EXPECT_EQ(adapterWrite(adapter, frame), kSocketCanNotOpen);
  // Must run before the text is fetched: the backend keeps the rate it was asked for, and the 300
  // in the text below comes from this call.
  EXPECT_EQ(adapterInitialize(adapter, 300), kSocketCanUnknownBitRate);
  char text[kAdapterErrorTextSize] = {};
  ASSERT_EQ(adapterErrorText(adapter, kSocketCanUnknownBitRate, text), kAdapterOk);
  EXPECT_STREQ(text, "Bit rate 300 kbit/s is not one of 125, 250, 500 or 1000 kbit/s");
  EXPECT_EQ(socketCanDescriptor(backend), -1);
  // Releasing an adapter whose open failed counts as success, so callers can release without
  // tracking whether the open worked.
  EXPECT_EQ(adapterRelease(adapter), kAdapterOk);
  socketCanDestroy(backend);

  // IFNAMSIZ leaves 15 characters: a longer name cannot exist.
  backend = socketCanCreate("a_name_too_long0");
  const Adapter longName = socketCanAdapter(backend);
  // The rate is a valid one, so only the name of 16 characters can be at fault. A single status is
  // expected whatever the kernel supports, which requires the name to be checked before a socket
  // is asked for.
  EXPECT_EQ(adapterInitialize(longName, 250), kSocketCanNoSuchInterface);
  socketCanDestroy(backend);
}

// On a machine without CAN in its kernel the open says so; with CAN, the made-up interface
// does not exist. Either way the text comes through the adapter and names the way out.
TEST(SocketCanAdapter, OpeningAMissingInterfaceFailsWithItsText) {
  SocketCanBackend* backend = socketCanCreate("tvnone7");
  const Adapter adapter = socketCanAdapter(backend);
  const AdapterStatus status = adapterInitialize(adapter, 250);
  char buffer[kAdapterErrorTextSize] = {};
  // The text is fetched after the failed open and before the release, while the backend still
  // holds the details of that failure.
  ASSERT_EQ(adapterErrorText(adapter, status, buffer), kAdapterOk);
  if (status == kSocketCanNoKernelSupport) {
    EXPECT_NE(std::string(buffer).find("modprobe can-raw"), std::string::npos) << buffer;
  } else {
    EXPECT_EQ(status, kSocketCanNoSuchInterface);
    EXPECT_NE(std::string(buffer).find("CAN interface tvnone7 does not exist"), std::string::npos)
        << buffer;
  }
  // A failed open must leave no descriptor behind, whichever of the two ways it failed.
  EXPECT_EQ(socketCanDescriptor(backend), -1);
  EXPECT_EQ(adapterRelease(adapter), kAdapterOk);
  socketCanDestroy(backend);
}

}  // namespace
