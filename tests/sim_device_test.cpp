// The simulated bootloader device on its own: scripted tool frames in, the device's frames,
// flash and findings out. Tool frames are built here from the wire layout, not by the tool.
#include "sim/device/sim_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "can/j1939.h"
#include "can/j1939_name.h"
#include "can/seed_key.h"
#include "sim/device/sim_device_set.h"
#include "tests/support/frames.h"

namespace {

// The tool is at 0x80 and the device at 0x20; identifiers below are spelled out for them.
constexpr uint32_t kBootPointer = 0x08000000;
// What dm14 puts in bytes 6 and 7 when no key is given. A key travels in the same two bytes, so a
// request carries one or the other.
constexpr uint16_t kLevel = 0x0001;
// Command codes, which dm14 places in bits 1 to 3 of byte 1. Some scripts further down also send
// the bare numbers 1 (Read) and 3 (Status Request).
constexpr uint8_t kErase = 0, kWrite = 2, kCompleted = 4, kBootLoad = 6;
// Status codes as dm15 decodes them from bits 1 to 3 of byte 1 of the device's answer.
constexpr int kProceed = 0, kBusy = 1, kDone = 4, kFailed = 5;
// Priority 6, PDU format 0xD8, destination 0x80, source 0x20. The destination is part of the
// match, so a DM15 sent to another node is not taken for an answer to the tool.
constexpr uint32_t kDm15Id = 0x18D88020;
constexpr uint32_t kTpCmToTool = 0x1CEC8020;

// The length byte says how many bytes were given.
CanFrame frame(uint32_t id, const std::vector<uint8_t>& bytes) {
  return extendedFrame(id, bytes, static_cast<uint8_t>(bytes.size()));
}

// The 11-bit length is split: its low 8 bits fill byte 0 and its upper 3 bits go to bits 5 to 7 of
// byte 1, above the command. A Write of 1024 (0x400) gives byte 0 = 0x00 and byte 1 = 4 << 5 | 2
// << 1 | 1 = 0x85. Pointer and key go least significant byte first.
CanFrame dm14(uint8_t command, uint32_t pointer, uint16_t length, uint16_t key = kLevel) {
  return frame(0x18D92080,
               {static_cast<uint8_t>(length & 0xFF),
                static_cast<uint8_t>(((length >> 8) & 7) << 5 | command << 1 | 1),
                static_cast<uint8_t>(pointer), static_cast<uint8_t>(pointer >> 8),
                static_cast<uint8_t>(pointer >> 16), static_cast<uint8_t>(pointer >> 24),
                static_cast<uint8_t>(key), static_cast<uint8_t>(key >> 8)});
}

// Size and packet count are passed separately and not checked against each other, so a test can
// announce a pair that disagrees. The default perCts, 0x93 = 147, is the packet count of a
// 1024-byte block, so the sender's own limit does not split such a block into several windows.
CanFrame rts(uint32_t size, uint32_t packets, uint32_t pgn = 0x00D700, uint8_t perCts = 0x93) {
  return frame(0x1CEC2080, {0x10, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                            static_cast<uint8_t>(packets), perCts, static_cast<uint8_t>(pgn),
                            static_cast<uint8_t>(pgn >> 8), static_cast<uint8_t>(pgn >> 16)});
}

// `seven` must point at 7 readable bytes or more, as exactly 7 are copied behind the sequence
// number.
CanFrame dt(uint8_t sequence, const uint8_t* seven) {
  CanFrame f = frame(0x1CEB2080, {sequence, 0, 0, 0, 0, 0, 0, 0});
  std::memcpy(f.data + 1, seven, 7);
  return f;
}

// The PGN asked for is 0x00EE00, least significant byte first, which would make the first byte
// 0x00. It is a parameter because the device has to answer with 0xFF there as well.
CanFrame requestForClaims(uint8_t firstByte = 0xFF) {
  return frame(0x18EAFF80, {firstByte, 0xEE, 0x00});
}

// The fields of a DM15 that the tests compare. `allowed` is put together from 11 bits, so it
// ranges from 0 to 2047.
struct Dm15 {
  int status;
  int allowed;
  uint16_t seed;
};

bool isDm15(const CanFrame& f) { return f.id == kDm15Id; }
// `control` is the first data byte: 0x11 is a CTS, 0x13 an end-of-message acknowledgement and 0xFF
// a connection abort. Broadcast transport frames have another identifier and do not match.
bool isTpCm(const CanFrame& f, uint8_t control) {
  return f.id == kTpCmToTool && f.data[0] == control;
}
// The reverse of the packing in dm14. Bytes 0x00 0x91 give status (0x91 >> 1) & 7 = 0, Proceed,
// and an allowed length of 0x00 | 4 << 8 = 1024.
Dm15 dm15(const CanFrame& f) {
  return Dm15{(f.data[1] >> 1) & 7, f.data[0] | ((f.data[1] >> 5) & 7) << 8,
              static_cast<uint16_t>(f.data[6] | f.data[7] << 8)};
}

// Steps of 7 modulo 256 do not repeat within 256 bytes, so data that lands a packet too early or
// too late shows up in a comparison. The salt is the first byte and makes one block differ from
// the next.
std::vector<uint8_t> pattern(size_t size, uint8_t salt) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(i * 7 + salt);
  }
  return bytes;
}

// Runs one device on a clock that the test owns. `send` hands over a frame without moving time,
// `wait` moves time and lets the device act, and whatever the device transmits collects in `sent`
// until `take` empties it. No real time passes, so waits of many seconds cost little and single
// microseconds can be told apart.
class SimDeviceTest : public ::testing::Test {
 protected:
  // Null until `start` has made a device. The helpers below dereference it, so a test calls
  // `start` before anything else.
  SimDevice* device = nullptr;
  // Virtual time in microseconds. `start` does not reset it, so a test that starts several devices
  // in turn runs them on one continuous clock.
  uint64_t now = 1000000;
  std::vector<CanFrame> sent;

  ~SimDeviceTest() override { simDeviceDestroy(device); }

  void start(const char* options = "") {
    // The old device goes first and the pointer is cleared at once. If the options then fail to
    // parse, the ASSERT leaves this function early, and the destructor must not find a device that
    // was already destroyed.
    simDeviceDestroy(device);
    device = nullptr;
    sent.clear();
    SimDeviceOptions parsed;
    std::string error;
    ASSERT_TRUE(simDeviceParseOptions(parsed, options, &error)) << error;
    device = simDeviceCreate(
        parsed,
        [](void* context, const CanFrame& f) {
          // The lambda captures nothing; the fixture reaches it as `context`, which is the `this`
          // given as the last argument.
          static_cast<SimDeviceTest*>(context)->sent.push_back(f);
        },
        this);
  }
  // The frame arrives at the current time, and two sends in a row arrive in the same microsecond.
  // Answers that have a delay appear only after a `wait`.
  void send(const CanFrame& f) { simDeviceReceive(*device, f, now); }
  // Moves time on by `micros`, letting the device act at each of its due times.
  void wait(uint64_t micros) {
    const uint64_t until = now + micros;
    // The due time is read again after each run, because acting can schedule the next action. The
    // comparison includes `until` itself. That is why a wait(2999) that brings nothing, followed
    // by a wait(1) that brings a frame, pins the frame to 3000 us.
    for (uint64_t due = simDeviceNextDueMicros(*device); due <= until;
         due = simDeviceNextDueMicros(*device)) {
      // A due time that has already passed must not turn the clock back.
      now = std::max(now, due);
      simDeviceRun(*device, now);
    }
    // The whole wait is spent even when the last action came earlier or nothing was due, so
    // consecutive waits add up exactly.
    now = until;
  }
  std::vector<CanFrame> take() {
    // The swap leaves `sent` empty, so each frame is seen by one `take` only. Tests also call it
    // just to drop frames they do not look at.
    std::vector<CanFrame> frames;
    frames.swap(sent);
    return frames;
  }
  // Sends a request and returns the statuses of the DM15s the device sent within `micros`.
  std::vector<int> ask(const CanFrame& request, uint64_t micros = 10000) {
    // Frames still in `sent` from before the call would be counted too, so older ones have to be
    // taken first. Frames that are not DM15s are dropped here. The default of 10 ms covers a Boot
    // Load; an erase needs a longer wait.
    send(request);
    wait(micros);
    std::vector<int> statuses;
    for (const CanFrame& f : take()) {
      if (isDm15(f)) {
        statuses.push_back(dm15(f).status);
      }
    }
    return statuses;
  }
  const std::vector<std::string>& violations() const { return simDeviceViolations(*device); }

  void enterBootloader() {
    // A Boot Load at the boot pointer, closed by the tool's Operation Completed. Both statuses are
    // required, so this does not fit a device that wants a key for the Boot Load: it answers the
    // first request with Proceed alone.
    ASSERT_EQ(ask(dm14(kBootLoad, kBootPointer, 0)), (std::vector<int>{kProceed, kDone}));
    send(dm14(kCompleted, kBootPointer, 0, 0xFFFF));
  }
  void bootAndErase() {
    enterBootloader();
    // With default options the erase is done 51 ms after the request, so 100 ms leave room. This
    // is the state a Write needs: bootloader entered and application area erased.
    ASSERT_EQ(ask(dm14(kErase, kSimFlashBase, 1), 100000), (std::vector<int>{kProceed, kDone}));
  }
  // A Write that the device grants; returns the allowed length.
  int grantedWrite(uint32_t pointer, uint16_t length) {
    // Exactly one frame may come back within 2 ms. Devices that send Busy first or add a stray
    // frame need their own steps instead of this helper. Without an answer the result is -1, which
    // matches no length.
    send(dm14(kWrite, pointer, length));
    wait(2000);
    const std::vector<CanFrame> frames = take();
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_TRUE(!frames.empty() && isDm15(frames[0]) && dm15(frames[0]).status == kProceed);
    return frames.empty() ? -1 : dm15(frames[0]).allowed;
  }
  // RTS for `packets` packets of 7 bytes (size 7 x packets); true when a CTS for all came.
  bool announce(uint32_t packets) {
    // Takes the frames it looks at. The result is true only for a single CTS that grants the full
    // count from packet 1, so it is false for a device that holds, splits the message into windows
    // or aborts.
    send(rts(7 * packets, packets));
    wait(2000);
    const std::vector<CanFrame> frames = take();
    return frames.size() == 1 && frames[0].id == kTpCmToTool && frames[0].data[0] == 0x11 &&
           frames[0].data[1] == packets && frames[0].data[2] == 1;
  }
  // Packets `first`..`last` of the DM16 message (count byte 0xFF, then data), 5 ms apart.
  void packets(const std::vector<uint8_t>& data, uint32_t first, uint32_t last) {
    // Sequence numbers start at 1 and message positions at 0. Position 0 is the count byte, so
    // data byte i sits at position i + 1, and packet 2, which begins at position 7, starts with
    // data[6].
    for (uint32_t sequence = first; sequence <= last; ++sequence) {
      uint8_t seven[7];
      for (uint32_t i = 0; i < 7; ++i) {
        const uint32_t at = (sequence - 1) * 7 + i;  // position in the message
        // Positions past the end of the data become 0xFF. With 20 bytes in 3 packets the 21
        // positions are just used up; 1024 bytes in 147 packets leave 1029 - 1025 = 4 to fill.
        seven[i] = at == 0 ? 0xFF : (at - 1 < data.size() ? data[at - 1] : 0xFF);
      }
      send(dt(static_cast<uint8_t>(sequence), seven));
      // The wait gives the device time to answer the packet and also keeps the spacing: by default
      // a packet less than 5 ms after the previous one is reported.
      wait(5000);
    }
  }
  // A whole block as a tool sends it: Write, RTS, every packet; the device's frames after.
  std::vector<CanFrame> block(uint32_t pointer, const std::vector<uint8_t>& data,
                              uint32_t packetCount) {
    // For a device that allows the whole length and grants all packets at once. The caller gives
    // the packet count because the count byte takes a place of its own: the number is (size + 1) /
    // 7 rounded up, so 20 bytes need 3 packets and 14 bytes need 3 as well.
    const int allowed = grantedWrite(pointer, static_cast<uint16_t>(data.size()));
    EXPECT_EQ(allowed, static_cast<int>(data.size()));
    EXPECT_TRUE(announce(packetCount));
    packets(data, 1, packetCount);
    // Time for the acknowledgement, the programming and the final DM15. On a healthy device those
    // two frames are what is returned.
    wait(10000);
    return take();
  }
  bool flashHolds(uint32_t pointer, const std::vector<uint8_t>& data) const {
    // `pointer` is a device address and is turned into an offset by taking off the base. It must
    // not lie below kSimFlashBase, and the data must end within the flash, since memcmp checks no
    // bounds.
    return std::memcmp(simDeviceFlash(*device) + (pointer - kSimFlashBase), data.data(),
                       data.size()) == 0;
  }
};

// ---- The healthy device ----------------------------------------------------------------------

TEST_F(SimDeviceTest, ClaimsOnlyWhenAskedWhateverTheRequestsFirstByte) {
  start();
  wait(1000000);
  EXPECT_TRUE(take().empty()) << "no claim before the Request";
  // Bytes 1 and 2 name group 0x00EC00, so only the group differs from a request the device would
  // answer. The next frame has the right group but destination 0x30.
  send(frame(0x18EAFF80, {0x00, 0xEC, 0x00}));  // a Request for another group
  send(frame(0x18EA3080, {0xFF, 0xEE, 0x00}));  // a Request to another node
  wait(100000);
  EXPECT_TRUE(take().empty());

  for (const uint8_t firstByte : {uint8_t{0xFF}, uint8_t{0x00}}) {
    send(requestForClaims(firstByte));
    // The claim is due 3 ms after the Request: nothing at 2999 us, one frame at 3000 us.
    wait(2999);
    EXPECT_TRUE(take().empty());
    wait(1);
    const std::vector<CanFrame> frames = take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].id, 0x18EEFF20u);
    EXPECT_EQ(frames[0].msgType, kMsgTypeExtended);
    uint64_t name = 0;
    // A NAME is sent least significant byte first, so byte i is shifted up by 8 * i bits before
    // the comparison with the 64-bit value.
    for (int i = 0; i < 8; ++i) name |= static_cast<uint64_t>(frames[0].data[i]) << (8 * i);
    EXPECT_EQ(name, simDeviceDefaultName());
  }
  EXPECT_TRUE(violations().empty());
}

TEST_F(SimDeviceTest, ServesTheWholeExchangeAndWritesTheAllowedBytes) {
  start();
  enterBootloader();
  // Sent step by step and not through bootAndErase, because the time of each answer is what counts
  // here.
  send(dm14(kErase, kSimFlashBase, 1));
  wait(2000);
  ASSERT_EQ(take().size(), 1u);  // Proceed; the erase takes its time
  // The Proceed comes 1 ms after the request and the erase takes 50 ms more, so Done is due at
  // 51,000 us. 2000 + 48,999 stops one microsecond short of that.
  wait(48999);
  ASSERT_TRUE(take().empty());
  wait(1);
  std::vector<CanFrame> frames = take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(dm15(frames[0]).status, kDone);
  EXPECT_TRUE(flashHolds(kSimFlashBase, std::vector<uint8_t>(kSimFlashSize, 0xFF)));

  // 1024 bytes: 147 packets of 7 carry the count byte and every byte.
  const std::vector<uint8_t> first = pattern(1024, 1);
  frames = block(kSimFlashBase, first, 147);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].id, kTpCmToTool);
  // The acknowledgement repeats what was announced, least significant byte first: 147 * 7 = 1029 =
  // 0x0405 bytes, 0x93 = 147 packets, and PGN 0x00D700.
  EXPECT_EQ(std::vector<uint8_t>(frames[0].data, frames[0].data + 8),
            (std::vector<uint8_t>{0x13, 0x05, 0x04, 0x93, 0xFF, 0x00, 0xD7, 0x00}));
  EXPECT_EQ(dm15(frames[1]).status, kDone);
  EXPECT_TRUE(flashHolds(kSimFlashBase, first));

  // 14 bytes, a multiple of 7: one packet more than the plain ceiling; only 14 are written.
  const std::vector<uint8_t> second = pattern(14, 2);
  // The count byte makes 15 bytes of the 14, one more than two packets hold. The third packet
  // carries one data byte and six fillers.
  frames = block(kSimFlashBase + 1024, second, 3);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(dm15(frames[1]).status, kDone);
  EXPECT_TRUE(flashHolds(kSimFlashBase + 1024, second));
  EXPECT_EQ(simDeviceFlash(*device)[1024 + 14], 0xFF);
  // Fillers are 0xFF, the same as erased flash, so the flash contents do not show whether they
  // were written. The total does: 1024 + 14 = 1038.
  EXPECT_EQ(simDeviceBytesWritten(*device), 1038u);

  // The tool's closing Operation Completed names the end and the last length.
  send(dm14(kCompleted, kSimFlashBase + 1038, 14, 0xFFFF));
  EXPECT_EQ(ask(dm14(kBootLoad, kSimFlashBase, 0)), (std::vector<int>{kProceed, kDone}));
  // Done alone does not start the application. The flag changes with the Operation Completed that
  // the tool sends next.
  EXPECT_FALSE(simDeviceStarted(*device));
  send(dm14(kCompleted, kSimFlashBase, 0, 0xFFFF));
  EXPECT_TRUE(simDeviceStarted(*device));
  // What is streamed into the macro is evaluated only when the check fails, so front() is not
  // reached on an empty list.
  EXPECT_TRUE(violations().empty()) << violations().front();
}

TEST_F(SimDeviceTest, AnswersAnyConfiguredAddressWithItsOwnSource) {
  start("address=0x21");
  // Written out by hand because dm14 always addresses 0x20. Byte 1 is 6 << 1 | 1 = 0x0D, a Boot
  // Load, and the pointer bytes spell 0x08000000.
  send(frame(0x18D92180, {0x00, 0x0D, 0x00, 0x00, 0x00, 0x08, 0x01, 0x00}));
  send(dm14(kBootLoad, kBootPointer, 0));  // to 0x20: not for this device
  wait(10000);
  const std::vector<CanFrame> frames = take();
  // Proceed and Done for the one request to 0x21. An answer to the second request as well would
  // make more than two frames.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].id, 0x18D88021u);
  EXPECT_EQ(frames[1].id, 0x18D88021u);
}

// ---- Faults, each on its own -------------------------------------------------------------

TEST_F(SimDeviceTest, SeedChallengeTakesTheRightKeyOnEachOperation) {
  start("seed-on=boot,erase,start seed=0x4321");
  // This Proceed only brings the seed and no Done follows. The operation runs when the same
  // request comes again with the matching key, and then gives Proceed and Done.
  EXPECT_EQ(ask(dm14(kBootLoad, kBootPointer, 0)), std::vector<int>{kProceed});
  uint16_t seed = 0x4321;
  EXPECT_EQ(ask(dm14(kBootLoad, kBootPointer, 0, keyFromSeed(seed))),
            (std::vector<int>{kProceed, kDone}));
  send(dm14(kCompleted, kBootPointer, 0, 0xFFFF));
  // `send` and `take` are used here where `ask` would do for the statuses, because the seed in the
  // frame is needed.
  send(dm14(kErase, kSimFlashBase, 1));
  wait(2000);
  std::vector<CanFrame> frames = take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(dm15(frames[0]).seed, 0x4322);  // each challenge its own seed
  // The key has to be worked out from the new seed, 0x4322, not from the one that the option set.
  EXPECT_EQ(ask(dm14(kErase, kSimFlashBase, 1, keyFromSeed(0x4322)), 100000),
            (std::vector<int>{kProceed, kDone}));
  send(dm14(kBootLoad, kSimFlashBase, 0));
  wait(2000);
  frames = take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(dm15(frames[0]).seed, 0x4323);
  // The wrong key: Operation Failed, and the tool may close it.
  EXPECT_EQ(ask(dm14(kBootLoad, kSimFlashBase, 0, 0x0000)), std::vector<int>{kFailed});
  send(dm14(kCompleted, 0, 0, 0xFFFF));
  ASSERT_EQ(violations().size(), 1u);
  // The wrong key is the only finding: closing the failed operation with pointer 0 has added none.
  // The list has been checked to hold one entry before it is indexed.
  EXPECT_NE(violations()[0].find("wrong key 0x0000 for seed 0x4323"), std::string::npos);
}

TEST_F(SimDeviceTest, BusyComesBeforeTheProceed) {
  start("busy-before=write busy-time=30000");
  bootAndErase();
  // grantedWrite is no use here, as it expects the Proceed to be the first and only frame.
  send(dm14(kWrite, kSimFlashBase, 100));
  wait(1000);
  std::vector<CanFrame> frames = take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(dm15(frames[0]).status, kBusy);
  // The busy time counts from the Busy frame, which has just gone out at 1000 us. The Proceed is
  // therefore due 30,000 us later, and 29,999 us must still be quiet.
  wait(29999);
  EXPECT_TRUE(take().empty());
  wait(1);
  frames = take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(dm15(frames[0]).status, kProceed);
  EXPECT_EQ(dm15(frames[0]).allowed, 100);
}

// `options` and `asked` are the input. `allowed` is the length as dm15 decodes it and `byte01` the
// first two bytes as sent, so a mistake in the decoder cannot hide one in the frame.
struct AllowedCase {
  const char* options;
  uint16_t asked;
  int allowed;
  std::vector<uint8_t> byte01;
};

TEST_F(SimDeviceTest, AllowedLengthOptions) {
  // allowed-length is an upper limit: asked for 100 with a limit of 512, the device allows 100.
  // allowed-exact replaces the asked length whether smaller or larger. In the bytes, 511 = 0x1FF
  // becomes 0xFF and 1 << 5 | 0x11 = 0x31, and 1800 = 0x708 becomes 0x08 and 7 << 5 | 0x11 = 0xF1.
  const AllowedCase cases[] = {
      {"", 1024, 1024, {0x00, 0x91}},
      {"allowed-length=512", 1024, 512, {0x00, 0x51}},
      {"allowed-length=512", 100, 100, {0x64, 0x11}},
      {"allowed-length=511", 1024, 511, {0xFF, 0x31}},
      {"allowed-exact=0", 1024, 0, {0x00, 0x11}},
      {"allowed-exact=1800", 100, 1800, {0x08, 0xF1}},
  };
  for (const AllowedCase& c : cases) {
    SCOPED_TRACE(c.options);
    // Every case gets a fresh device, so no grant or written block carries over from the case
    // before.
    start(c.options);
    bootAndErase();
    send(dm14(kWrite, kSimFlashBase, c.asked));
    wait(2000);
    const std::vector<CanFrame> frames = take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(dm15(frames[0]).allowed, c.allowed);
    EXPECT_EQ(dm15(frames[0]).status, kProceed);
    EXPECT_EQ(std::vector<uint8_t>(frames[0].data, frames[0].data + 2), c.byte01);
  }
}

TEST_F(SimDeviceTest, GrantsNoMorePacketsPerCtsThanTheSenderTakes) {
  start();
  bootAndErase();
  const std::vector<uint8_t> data = pattern(20, 3);
  ASSERT_EQ(grantedWrite(kSimFlashBase, 20), 20);
  // The last argument says the sender takes 2 packets per CTS. Three packets therefore need two
  // grants: 2 from packet 1, then 1 from packet 3.
  send(rts(21, 3, 0x00D700, 2));
  wait(2000);
  std::vector<CanFrame> frames = take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(isTpCm(frames[0], 0x11));
  EXPECT_EQ(frames[0].data[1], 2);
  EXPECT_EQ(frames[0].data[2], 1);
  // The 5 ms that `packets` waits after the last packet is long enough for the next CTS to arrive,
  // so `take` finds it without a further wait.
  packets(data, 1, 2);
  frames = take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(isTpCm(frames[0], 0x11));
  EXPECT_EQ(frames[0].data[1], 1);
  EXPECT_EQ(frames[0].data[2], 3);
  packets(data, 3, 3);
  wait(10000);
  frames = take();
  // The acknowledgement and the DM15 that ends the Write.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(isTpCm(frames[0], 0x13));
  EXPECT_TRUE(flashHolds(kSimFlashBase, data));
  EXPECT_TRUE(violations().empty());
}

// A row either fails the erase, in which case no Write follows and `statuses` is not used, or
// fails the Write or its data after `blocksBefore` good blocks.
struct FailCase {
  const char* options;
  int blocksBefore;  // whole blocks written before the Write that is looked at
  bool eraseFails;
  std::vector<int> statuses;  // DM15 statuses that answer that Write and its data
};

TEST_F(SimDeviceTest, OperationFailedWhereTold) {
  // fail-write=2 refuses the second Write itself, so its only status is Failed. fail-block=2
  // grants the second Write and fails once its data is in, hence Proceed and then Failed.
  const FailCase cases[] = {
      {"fail-write=2", 1, false, {kFailed}},
      {"fail-block=2", 1, false, {kProceed, kFailed}},
      {"fail-erase", 0, true, {}},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.options);
    start(c.options);
    enterBootloader();
    if (c.eraseFails) {
      EXPECT_EQ(ask(dm14(kErase, kSimFlashBase, 1), 100000), (std::vector<int>{kProceed, kFailed}));
    } else {
      ASSERT_EQ(ask(dm14(kErase, kSimFlashBase, 1), 100000), (std::vector<int>{kProceed, kDone}));
      for (int i = 0; i < c.blocksBefore; ++i) {
        // Blocks lie end to end, 20 bytes apart, so the Write under test starts where the last
        // good one ended and draws no overlap report.
        block(kSimFlashBase + 20 * static_cast<uint32_t>(i), pattern(20, 4), 3);
      }
      const uint32_t pointer = kSimFlashBase + 20 * static_cast<uint32_t>(c.blocksBefore);
      std::vector<int> statuses = ask(dm14(kWrite, pointer, 20));
      // Data follows only a Write that was granted. `ask` has already taken the Proceed, which
      // announce needs, as it accepts the CTS only when it is the sole frame.
      if (!statuses.empty() && statuses[0] == kProceed) {
        EXPECT_TRUE(announce(3));
        packets(pattern(20, 5), 1, 3);
        wait(10000);
        for (const CanFrame& f : take()) {
          if (isDm15(f)) statuses.push_back(dm15(f).status);
        }
      }
      EXPECT_EQ(statuses, c.statuses);
    }
    send(dm14(kCompleted, 0, 0, 0xFFFF));  // the tool closes what failed
    // The device was told to fail, so neither its failure nor the tool's closing message may count
    // against the tool.
    EXPECT_TRUE(violations().empty()) << violations().front();
  }
}

// fail-code: each Operation Failed carries the error indicator in bytes 2-4, least significant
// first, and extension 0x06 in byte 5; without it, 0xFF in all four.
TEST_F(SimDeviceTest, OperationFailedCarriesTheErrorIndicatorWhereTold) {
  const struct {
    const char* options;
    uint8_t bytes[4];
  } cases[] = {
      {"fail-erase fail-code=0x001003", {0x03, 0x10, 0x00, 0x06}},
      {"fail-erase fail-code=0x010000", {0x00, 0x00, 0x01, 0x06}},
      {"fail-erase", {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    start(c.options);
    enterBootloader();
    send(dm14(kErase, kSimFlashBase, 1));
    wait(100000);
    std::vector<CanFrame> failed;
    // The Proceed arrives in the same wait, so the Failed frame has to be picked out by its
    // status.
    for (const CanFrame& f : take()) {
      if (isDm15(f) && dm15(f).status == kFailed) failed.push_back(f);
    }
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(0, std::memcmp(failed[0].data + 2, c.bytes, 4));
    send(dm14(kCompleted, 0, 0, 0xFFFF));
  }
}

TEST_F(SimDeviceTest, SilentFromTheChosenPointOn) {
  start("silent-after=write:2");
  bootAndErase();
  // The first Write and its data are still served normally, and `block` takes those frames.
  // Anything found at the end could only come from the second Write or later.
  block(kSimFlashBase, pattern(20, 6), 3);
  send(dm14(kWrite, kSimFlashBase + 20, 20));
  // Long enough for any delayed answer or transport timeout to show. The silence covers
  // everything: the DM14s that follow and the Request for claims too.
  wait(20000000);
  send(dm14(kCompleted, 0, 0, 0xFFFF));
  send(dm14(kBootLoad, kBootPointer, 0));
  send(requestForClaims());
  wait(20000000);
  EXPECT_TRUE(take().empty());
}

TEST_F(SimDeviceTest, TransportFaults) {
  // A connection abort instead of the CTS; the tool then closes the Write.
  start("abort-rts");
  bootAndErase();
  ASSERT_EQ(grantedWrite(kSimFlashBase, 20), 20);
  send(rts(21, 3));
  wait(2000);
  // The abort takes the place of the CTS, so announce, which wants a CTS, is not used.
  std::vector<CanFrame> frames = take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(isTpCm(frames[0], 0xFF));
  EXPECT_EQ(frames[0].data[1], 2);  // resources needed elsewhere
  send(dm14(kCompleted, 0, 0, 0xFFFF));
  EXPECT_TRUE(violations().empty());

  // A CTS with another count: the tool rightly sends nothing; the device gives up after T2
  // and does not blame the tool for it.
  start("cts-count=5");
  bootAndErase();
  ASSERT_EQ(grantedWrite(kSimFlashBase, 20), 20);
  send(rts(21, 3));
  wait(2000);
  frames = take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(isTpCm(frames[0], 0x11));
  EXPECT_EQ(frames[0].data[1], 5);
  // The CTS went out 1000 us into the 2000 us already waited, so 1000 us of T2 are gone. 1000 +
  // 1,248,999 = 1,249,999 us, one short of the 1.25 s at which the abort is due.
  wait(1248999);  // T2 runs from the CTS, sent 1 ms after the RTS
  EXPECT_TRUE(take().empty());
  wait(1);
  frames = take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(isTpCm(frames[0], 0xFF));
  EXPECT_EQ(frames[0].data[1], 3);  // timeout
  EXPECT_TRUE(violations().empty());

  // A CTS that is not due, right after the first packet.
  start("stray-cts=data:1");
  bootAndErase();
  ASSERT_EQ(grantedWrite(kSimFlashBase, 20), 20);
  ASSERT_TRUE(announce(3));
  // All three packets were granted at the start, so with two of them still to come no further CTS
  // is due.
  packets(pattern(20, 7), 1, 1);
  frames = take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(isTpCm(frames[0], 0x11));

  // An end-of-message acknowledgement that is not due, right after the Write's Proceed.
  start("stray-eom=write:1");
  bootAndErase();
  // Two frames are expected within the 2 ms, so this cannot go through grantedWrite.
  send(dm14(kWrite, kSimFlashBase, 20));
  wait(2000);
  frames = take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(dm15(frames[0]).status, kProceed);
  EXPECT_TRUE(isTpCm(frames[1], 0x13));
}

// The receiver's flow control: a small window, a hold, a resend, and the strict refusal.
TEST_F(SimDeviceTest, ReceiverWindowsHoldsAndResends) {
  // 34 data bytes and the count byte make 35, which fills 5 packets with no filler.
  const std::vector<uint8_t> data = pattern(34, 9);  // 5 packets

  // Windows of 2: CTS(2, 1), CTS(2, 3), CTS(1, 5), then the acknowledgement.
  start("cts-window=2");
  bootAndErase();
  ASSERT_EQ(grantedWrite(kSimFlashBase, 34), 34);
  // The RTS allows 147 packets per CTS, so the windows of 2 come from the device's option and not
  // from the sender.
  send(rts(35, 5));
  wait(2000);
  for (const auto& window : std::vector<std::pair<uint8_t, uint8_t>>{{2, 1}, {2, 3}, {1, 5}}) {
    std::vector<CanFrame> frames = take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(isTpCm(frames[0], 0x11));
    EXPECT_EQ(frames[0].data[1], window.first);
    EXPECT_EQ(frames[0].data[2], window.second);
    // Sends exactly the packets just granted: a window of 2 from 3 covers packets 3 and 4. The
    // wait inside lets the next CTS arrive for the next turn of the loop.
    packets(data, window.second, window.second + window.first - 1u);
  }
  wait(10000);
  ASSERT_FALSE(take().empty());
  EXPECT_TRUE(flashHolds(kSimFlashBase, data));
  EXPECT_TRUE(violations().empty()) << violations().front();

  // A packet past the window, before the next CTS has gone out, is refused with abort reason
  // 6 and reported.
  start("cts-window=2");
  bootAndErase();
  ASSERT_EQ(grantedWrite(kSimFlashBase, 34), 34);
  send(rts(35, 5));
  wait(2000);
  take();
  packets(data, 1, 1);
  const uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
  // Packet 2 is still inside the window. Packet 3 follows in the same microsecond, before the
  // device has had time to send the CTS that would allow it.
  send(dt(2, seven));
  send(dt(3, seven));
  wait(2000);
  std::vector<CanFrame> frames = take();
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(isTpCm(frames.back(), 0xFF));
  EXPECT_EQ(frames.back().data[1], 6);
  // The first finding is the spacing, the second the window. In its text the range starts at the
  // next packet expected, 3, and ends at the last one granted, 2, so it is empty.
  ASSERT_EQ(violations().size(), 2u);  // and it came closer than 5 ms to the one before
  EXPECT_EQ(violations()[1],
            "TP.DT sequence number 3 of block 1 outside the window granted (packets 3 to 2)");

  // A hold: CTS(0) at once and every 500 ms, the real CTS after 1.2 s.
  start("cts-hold=1200000");
  bootAndErase();
  ASSERT_EQ(grantedWrite(kSimFlashBase, 34), 34);
  send(rts(35, 5));
  wait(1200000);
  frames = take();
  // About 0, 0.5 and 1 s after the RTS: three holds fit in the 1.2 s. A CTS for 0 packets keeps
  // the connection open while granting nothing.
  ASSERT_EQ(frames.size(), 3u);
  for (const CanFrame& f : frames) {
    EXPECT_TRUE(isTpCm(f, 0x11));
    EXPECT_EQ(f.data[1], 0);
  }
  wait(1000);
  frames = take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data[1], 5);
  EXPECT_EQ(frames[0].data[2], 1);

  // Resend from packet 2 once the window holding it is in, then the rest.
  start("resend-from=2");
  bootAndErase();
  ASSERT_EQ(grantedWrite(kSimFlashBase, 34), 34);
  ASSERT_TRUE(announce(5));
  packets(data, 1, 5);
  frames = take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(isTpCm(frames[0], 0x11));
  // Packets 2 to 5 are asked for again: 4 packets, starting at 2.
  EXPECT_EQ(frames[0].data[1], 4);
  EXPECT_EQ(frames[0].data[2], 2);
  packets(data, 2, 5);
  wait(10000);
  frames = take();
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(isTpCm(frames[0], 0x13));
  EXPECT_TRUE(flashHolds(kSimFlashBase, data));
  // Packets repeated because the device asked for them are no fault of the tool, unlike a packet
  // that the tool repeats by itself.
  EXPECT_TRUE(violations().empty()) << violations().front();

  // A message of 7 bytes belongs in one frame: strict, it is refused with reason 5; a
  // lenient device takes it. Both report it.
  for (const bool strict : {true, false}) {
    SCOPED_TRACE(strict);
    start(strict ? "strict" : "");
    bootAndErase();
    ASSERT_EQ(grantedWrite(kSimFlashBase, 4), 4);
    // One packet would do, since 7 bytes fit in it. The size alone is what draws the refusal or
    // the report.
    send(rts(7, 1));
    wait(2000);
    frames = take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(isTpCm(frames[0], strict ? 0xFF : 0x11));
    // Only an abort has its reason in byte 1; in the lenient device's CTS the same byte is the
    // packet count.
    if (strict) {
      EXPECT_EQ(frames[0].data[1], 5);
    }
    ASSERT_EQ(violations().size(), 1u);
    EXPECT_EQ(violations()[0],
              "RTS for a message of 7 bytes, under the 9 that travel over the transport");
  }
}

// A DM16 of 8 bytes or fewer travels in one frame (J1939-21): the count byte, the data, 0xFF
// to fill the frame. The device writes it where its Write pointed and completes the Write,
// with no transport around it; a strict receiver takes it as well.
TEST_F(SimDeviceTest, TakesADm16InOneFrame) {
  // The strict device is included because it refuses short messages over the transport. A short
  // message in a single frame is the proper form, so both must take it without a finding.
  for (const char* options : {"allowed-length=3", "allowed-length=3 strict"}) {
    SCOPED_TRACE(options);
    start(options);
    bootAndErase();
    // The Write asks for 20 but only 3 are allowed. With the count byte that makes a message of 4
    // bytes, short enough for one frame.
    ASSERT_EQ(grantedWrite(kSimFlashBase, 20), 3);
    send(frame(0x1CD72080, {0x03, 0x11, 0x22, 0x33, 0xFF, 0xFF, 0xFF, 0xFF}));
    // Delay and programming add up to 3 ms, counted from the DM16 itself as there is no transfer
    // to finish first.
    wait(2999);  // the answer's delay and the programming time
    EXPECT_TRUE(take().empty());
    wait(1);
    std::vector<CanFrame> frames = take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(dm15(frames[0]).status, kDone);
    // The pointer names the end of what was taken, 3 bytes on, while the length repeats what the
    // Write had asked for.
    send(dm14(kCompleted, kSimFlashBase + 3, 20, 0xFFFF));
    // The next Write starts right behind the bytes taken: 2 of 2 asked.
    ASSERT_EQ(grantedWrite(kSimFlashBase + 3, 2), 2);
    send(frame(0x1CD72080, {0x02, 0x44, 0x55, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    wait(10000);
    frames = take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(dm15(frames[0]).status, kDone);
    EXPECT_TRUE(flashHolds(kSimFlashBase, {0x11, 0x22, 0x33, 0x44, 0x55, 0xFF}));
    // 3 + 2 data bytes. Count bytes and fillers are not part of it.
    EXPECT_EQ(simDeviceBytesWritten(*device), 5u);
    EXPECT_TRUE(violations().empty()) << violations().front();
  }
}

// A device that allowed more than its Write asked: by default it writes what the DM16
// carries up to its allowance (here the 4 bytes that fill the last packet too); told
// write-asked, it writes what the Write asked and no more. Either way the next Write, where
// the asked bytes end, is no overlap of the tool's making, and only the asked bytes count.
TEST_F(SimDeviceTest, AnAllowanceOverTheAskedLength) {
  const std::vector<uint8_t> data = pattern(20, 4);  // 16 asked, 4 more filling packet 3
  for (const bool writeAsked : {false, true}) {
    SCOPED_TRACE(writeAsked);
    // 1784 is the most a DM16 can carry over the transport: 255 packets of 7 hold 1785 bytes, and
    // one of them is the count byte.
    start(writeAsked ? "allowed-exact=1784 write-asked" : "allowed-exact=1784");
    bootAndErase();
    ASSERT_EQ(grantedWrite(kSimFlashBase, 16), 1784);
    ASSERT_TRUE(announce(3));
    // The three packets have room for 20 data bytes behind the count byte, so 4 bytes beyond the
    // 16 asked travel with them.
    packets(data, 1, 3);
    wait(10000);
    take();
    send(dm14(kCompleted, kSimFlashBase + 16, 16, 0xFFFF));
    const std::vector<uint8_t> asked(data.begin(), data.begin() + 16);
    EXPECT_TRUE(flashHolds(kSimFlashBase, writeAsked ? asked : data));
    // The first byte behind what was written must still be erased. That is offset 16 when only the
    // asked bytes go in and offset 20 when the extra 4 do too.
    EXPECT_EQ(simDeviceFlash(*device)[writeAsked ? 16 : 20], 0xFF);
    EXPECT_EQ(simDeviceBytesWritten(*device), 16u);
    const std::vector<uint8_t> next = pattern(20, 5);
    // Starts at offset 16, inside the extra bytes that one of the two devices has written. The new
    // data must replace them without an overlap being reported.
    ASSERT_EQ(grantedWrite(kSimFlashBase + 16, 20), 1784);
    ASSERT_TRUE(announce(3));
    packets(next, 1, 3);
    wait(10000);
    EXPECT_TRUE(flashHolds(kSimFlashBase, asked));
    EXPECT_TRUE(flashHolds(kSimFlashBase + 16, next));
    // 16 + 20 = 36 for both devices, as the extra bytes were never added to the total.
    EXPECT_EQ(simDeviceBytesWritten(*device), 36u);
    EXPECT_TRUE(violations().empty()) << violations().front();
  }
}

// Devices that stop answering where no timed answer covers the tool.
TEST_F(SimDeviceTest, StallsWhereTold) {
  start("busy-forever");
  bootAndErase();
  // 60 s of virtual time with a single Busy shows that neither a Proceed nor a second Busy
  // follows.
  EXPECT_EQ(ask(dm14(kWrite, kSimFlashBase, 20), 60000000), (std::vector<int>{kBusy}));

  start("erase-never-completes");
  enterBootloader();
  // The request is granted and nothing else comes: the Done that normally follows after 50 ms
  // stays away.
  EXPECT_EQ(ask(dm14(kErase, kSimFlashBase, 1), 60000000), (std::vector<int>{kProceed}));

  start("seed-on=erase ignore-key");
  enterBootloader();
  std::vector<CanFrame> frames;
  send(dm14(kErase, kSimFlashBase, 1));
  wait(2000);
  frames = take();
  ASSERT_EQ(frames.size(), 1u);
  const uint16_t seed = dm15(frames[0]).seed;
  // The key is the right one, so the missing answer comes from the ignore-key option and not from
  // a refusal, which would send a Failed.
  EXPECT_TRUE(ask(dm14(kErase, kSimFlashBase, 1, keyFromSeed(seed)), 60000000).empty());

  start("no-complete-block=1");
  bootAndErase();
  frames = block(kSimFlashBase, pattern(20, 3), 3);
  // The transport part still ends properly with its acknowledgement; only the DM15 that would
  // complete the Write is held back.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(isTpCm(frames[0], 0x13));
  wait(60000000);
  EXPECT_TRUE(take().empty());
  // The findings belong to the device started last. The devices before it took theirs with them
  // when `start` replaced them.
  EXPECT_TRUE(violations().empty());
}

// The chatty device: an Acknowledgement to the tool every period from its first DM14 on,
// until the application is started.
TEST_F(SimDeviceTest, ChattyDeviceAcknowledgesUntilStarted) {
  start("ack-every=2000 response-delay=0");
  // The Boot Load is the first DM14, which sets the acknowledgements going. It is never closed
  // with an Operation Completed.
  send(dm14(kBootLoad, kBootPointer, 0));
  wait(10000);
  size_t acks = 0;
  for (const CanFrame& f : take()) {
    // PDU format 0xE8 is the Acknowledgement, here from 0x20 to 0x80. Byte 4 names the address
    // that is answered, and bytes 5 to 7 the group, least significant first, so 0xD9 in byte 6
    // stands for DM14's 0x00D900.
    if (f.id == 0x18E88020) {
      ++acks;
      EXPECT_EQ(f.data[4], 0x80);
      EXPECT_EQ(f.data[6], 0xD9);
    }
  }
  // 10 ms hold five periods of 2 ms. The DM15s sent in between have another identifier and are not
  // counted.
  EXPECT_EQ(acks, 5u);
}

// Each row tests one moment: silence up to a microsecond before the claim, then the claim.
struct ClaimCase {
  const char* options;
  bool askFirst;              // the tool's Request comes at time 0
  uint64_t quietMicros;       // nothing from the device this long
  std::vector<uint32_t> ids;  // then, by 1 ms later, these claims (in order)
};

TEST_F(SimDeviceTest, ClaimFaults) {
  // quietMicros is one microsecond less than the delay where there is one: late-claim is due at
  // 300,000 us and claim-delay=50000 at 50,000 us. no-claim stays empty after 5 s.
  const ClaimCase cases[] = {
      {"late-claim", true, 299999, {0x18EEFF20}},
      {"claim-delay=50000", true, 49999, {0x18EEFF20}},
      {"no-claim", true, 5000000, {}},
      {"claim-at-start", false, 0, {0x18EEFF20}},
  };
  for (const ClaimCase& c : cases) {
    SCOPED_TRACE(c.options);
    start(c.options);
    if (c.askFirst) {
      send(requestForClaims());
    }
    // The device that claims at its start has nothing to wait for, so its row skips the check for
    // silence.
    if (c.quietMicros > 0) {
      wait(c.quietMicros);
      EXPECT_TRUE(take().empty());
    }
    wait(1);
    std::vector<uint32_t> ids;
    for (const CanFrame& f : take()) ids.push_back(f.id);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(SimDeviceTest, EarlyDm15DuringTheToolsClaim) {
  // A claim of address 0x80 by the tool. The early-dm15 option makes the device answer this with a
  // DM15 before any DM14 was sent.
  const CanFrame toolClaim = frame(0x18EEFF80, {0x78, 0x56, 0x14, 0, 0, 0x91, 0, 0});
  start("early-dm15=failed");
  send(toolClaim);
  wait(1000);
  std::vector<CanFrame> frames = take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].id, kDm15Id);
  EXPECT_EQ(dm15(frames[0]).status, kFailed);
  send(toolClaim);
  wait(100000);
  EXPECT_TRUE(take().empty()) << "only once";
  // Without the early failure, an Operation Completed with nothing open is reported. Here the tool
  // is closing a failure it was told of, so nothing is.
  send(dm14(kCompleted, 0, 0, 0xFFFF));
  EXPECT_TRUE(violations().empty());

  // A seed: the tool's keyed Boot Load is checked like any answer to a seed.
  start("early-dm15=seed seed=0x0BAD");
  send(toolClaim);
  wait(1000);
  frames = take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(dm15(frames[0]).seed, 0x0BAD);
  // No Boot Load without a key came first. The seed from the early DM15 is enough, and the keyed
  // request runs as the second half of a normal challenge.
  EXPECT_EQ(ask(dm14(kBootLoad, kBootPointer, 0, keyFromSeed(0x0BAD))),
            (std::vector<int>{kProceed, kDone}));
  EXPECT_TRUE(violations().empty());
}

TEST_F(SimDeviceTest, TrafficFromOtherNodesAndToOtherAddresses) {
  start("other-nodes");
  // The device's claim comes first, then one from 0x37, the address of the other node.
  send(requestForClaims());
  wait(20000);
  std::vector<CanFrame> frames = take();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0].id, 0x18EEFF20u);
  EXPECT_EQ(frames[1].id, 0x18EEFF37u);
  int fromOther = 0;
  wait(100000);
  for (const CanFrame& f : take()) {
    // Traffic of the other nodes is either a frame without the extended flag or one whose source
    // address is 0x37. Anything else in this quiet stretch would come from the device.
    if ((f.msgType & kMsgTypeExtended) == 0 || (f.id & 0xFF) == 0x37) {
      ++fromOther;
    } else {
      ADD_FAILURE() << std::hex << f.id;
    }
  }
  EXPECT_EQ(fromOther, 5);  // one every 20 ms

  // other-node=ADDR: one more node on ADDR answers the Request with its own NAME, and answers
  // the first claim of ADDR by another with its claim again; no more than that.
  start("other-node=128");
  send(requestForClaims());
  wait(20000);
  frames = take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].id, 0x18EEFF20u);
  EXPECT_EQ(frames[1].id, 0x18EEFF80u);
  // Two nodes must differ in their NAME, since the NAME is what decides who keeps a disputed
  // address.
  EXPECT_NE(std::vector<uint8_t>(frames[1].data, frames[1].data + 8),
            std::vector<uint8_t>(frames[0].data, frames[0].data + 8));
  const CanFrame claimOf128 = frame(0x18EEFF80, {0x78, 0x56, 0x14, 0, 0, 0x91, 0, 0});
  send(claimOf128);
  wait(20000);
  frames = take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].id, 0x18EEFF80u);
  send(claimOf128);
  wait(20000);
  EXPECT_TRUE(take().empty());

  start("target-to-others");
  send(dm14(kBootLoad, kBootPointer, 0));
  wait(1000);
  std::vector<uint32_t> ids;
  for (const CanFrame& f : take()) ids.push_back(f.id);
  // The first two are DM15s to the global address 0xFF and to node 0x55. They come ahead of the
  // real answer, so a tool that ignores the destination would act on the wrong one.
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x18D8FF20, 0x18D85520, 0x18D88020}));
}

// ---- What the device reports -------------------------------------------------------------

TEST_F(SimDeviceTest, EachDepartureIsReportedOnce) {
  const std::vector<uint8_t> data = pattern(20, 8);
  // The content of a packet that a script sends by hand. The device must object to its number, so
  // the data does not matter.
  uint8_t seven[7] = {0xFF, 1, 2, 3, 4, 5, 6};
  // Brings the device to the point where a 20-byte Write is granted and a CTS for all 3 packets is
  // out; the next thing due is packet 1.
  auto writeAnnounced = [&] {
    bootAndErase();
    EXPECT_EQ(grantedWrite(kSimFlashBase, 20), 20);
    EXPECT_TRUE(announce(3));
  };
  // `text` is the exact finding expected and `script` the traffic that causes it. `options` comes
  // last with a default, so rows for a plain device leave it out.
  struct Row {
    std::string text;
    std::function<void()> script;
    const char* options = "";
  };
  const Row rows[] = {
      {"TP.DT sequence number 3 out of order in block 1 (expected 2)",
       [&] {
         writeAnnounced();
         packets(data, 1, 1);
         // Packet 2 is left out. The device ends the transfer with an abort, whose reason is 7.
         send(dt(3, seven));
         wait(2000);
         const std::vector<CanFrame> frames = take();
         ASSERT_EQ(frames.size(), 1u);
         EXPECT_TRUE(isTpCm(frames[0], 0xFF));
         EXPECT_EQ(frames[0].data[1], 7);
       }},
      {"TP.DT sequence number 1 repeated in block 1",
       [&] {
         writeAnnounced();
         packets(data, 1, 1);
         // Packet 1 goes out again and is reported, after which 2 and 3 follow in order. The
         // single finding shows that the repeat did not upset the rest of the transfer.
         packets(data, 1, 3);
       }},
      {"TP.DT 2 of block 1 only 4999 us after the previous one",
       [&] {
         writeAnnounced();
         packets(data, 1, 1);
         // `packets` has already waited its full 5000 us. Taking back one makes the next packet
         // arrive 4999 us after the last, just under the limit.
         now -= 1;
         packets(data, 2, 3);
       }},
      {"RTS size 30 and packet count 3 disagree",
       [&] {
         bootAndErase();
         grantedWrite(kSimFlashBase, 20);
         // 30 bytes would need 5 packets, not 3.
         send(rts(30, 3));
       }},
      {"RTS for PGN 0x00D800, not DM16",
       [&] {
         bootAndErase();
         grantedWrite(kSimFlashBase, 20);
         send(rts(21, 3, 0x00D800));
       }},
      {"Write at 0x0808FFF0 of 20 bytes outside the erased application area",
       [&] {
         bootAndErase();
         EXPECT_EQ(ask(dm14(kWrite, 0x0808FFF0, 20)), std::vector<int>{kFailed});
       }},
      {"Write at 0x08010000 before the erase",
       [&] {
         enterBootloader();
         EXPECT_EQ(ask(dm14(kWrite, kSimFlashBase, 20)), std::vector<int>{kFailed});
       }},
      {"DM16 at 0x0801000A overlaps 10 bytes already written",
       [&] {
         bootAndErase();
         block(kSimFlashBase, data, 3);
         // The first block covers offsets 0 to 19 and this one 10 to 29, so 10 bytes are shared.
         block(kSimFlashBase + 10, data, 3);
         // The overlap is reported but still carried out: the later data replaces the earlier.
         EXPECT_TRUE(flashHolds(kSimFlashBase + 10, data));
       }},
      {"DM16 for the Write at 0x08010000 carries 13 data bytes, fewer than the 20 allowed",
       [&] {
         bootAndErase();
         grantedWrite(kSimFlashBase, 20);
         // Two packets hold 14 bytes: the count byte and 13 of the 20 data bytes.
         ASSERT_TRUE(announce(2));
         packets(data, 1, 2);
         wait(10000);
         EXPECT_TRUE(
             flashHolds(kSimFlashBase, std::vector<uint8_t>(data.begin(), data.begin() + 13)));
         EXPECT_EQ(simDeviceFlash(*device)[13], 0xFF);
         // Fewer than allowed is a fault once the next Write skips the bytes not carried.
         send(dm14(kWrite, kSimFlashBase + 20, 20));
       }},
      {"RTS for a message of 1785 bytes, over the 21 that the 20 bytes of the Write at "
       "0x08010000 need",
       [&] {
         bootAndErase();
         EXPECT_EQ(grantedWrite(kSimFlashBase, 20), 1784);
         // The device allows 1784, yet the size is measured against what the Write asked: 20 + 1 =
         // 21 bytes.
         send(rts(1785, 255));
       },
       "allowed-exact=1784"},
      {"RTS for a message of 14 bytes, over the 7 that the 5 bytes of the Write at 0x08010000 "
       "need",
       [&] {
         bootAndErase();
         EXPECT_EQ(grantedWrite(kSimFlashBase, 20), 5);
         // When less is allowed than asked, the allowance is the measure: 5 + 1 = 6 bytes, rounded
         // up to one full packet of 7. Two packets are one too many.
         send(rts(14, 2));
       },
       "allowed-length=5"},
      {"DM16 in one frame with no Write granted",
       [&] {
         bootAndErase();
         send(frame(0x1CD72080, {0x02, 0x01, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
       }},
      {"DM16 in one frame with count byte 8",
       [&] {
         bootAndErase();
         EXPECT_EQ(grantedWrite(kSimFlashBase, 20), 3);
         // A frame has room for 7 data bytes behind the count byte, so 8 cannot be true. The Write
         // fails instead of taking part of the data.
         EXPECT_EQ(ask(frame(0x1CD72080, {0x08, 1, 2, 3, 4, 5, 6, 7})), std::vector<int>{kFailed});
       },
       "allowed-length=3"},
      {"DM16 in one frame for the Write at 0x08010000 carries 4 bytes, over the 3 allowed",
       [&] {
         bootAndErase();
         EXPECT_EQ(grantedWrite(kSimFlashBase, 20), 3);
         send(frame(0x1CD72080, {0x04, 1, 2, 3, 4, 0xFF, 0xFF, 0xFF}));
         wait(10000);
         // Three bytes are written as allowed. The fourth is dropped, and its place stays erased.
         EXPECT_TRUE(flashHolds(kSimFlashBase, {1, 2, 3, 0xFF}));
       },
       "allowed-length=3"},
      {"DM16 in one frame filled with 0x00, not 0xFF",
       [&] {
         bootAndErase();
         EXPECT_EQ(grantedWrite(kSimFlashBase, 20), 3);
         // The count says 3 data bytes, so bytes 4 to 7 are filler, and byte 5 is not 0xFF.
         send(frame(0x1CD72080, {0x03, 1, 2, 3, 0xFF, 0x00, 0xFF, 0xFF}));
       },
       "allowed-length=3"},
      {"DM16 in one frame while block 1 is being transferred",
       [&] {
         writeAnnounced();
         // The Write's data is already announced over the transport, so a second way of sending it
         // is out of place.
         send(frame(0x1CD72080, {0x02, 1, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
       }},
      {"Operation Completed at 0x08010000 with no operation open",
       [&] { send(dm14(kCompleted, kSimFlashBase, 0, 0xFFFF)); }},
      {"RTS with no Write granted",
       [&] {
         bootAndErase();
         send(rts(21, 3));
       }},
      {"Write at 0x08010014 while the Write is in progress",
       [&] {
         bootAndErase();
         grantedWrite(kSimFlashBase, 20);
         send(dm14(kWrite, kSimFlashBase + 20, 20));
       }},
      {"TP.DT 1 with no transfer open",
       [&] {
         bootAndErase();
         // Three packets arrive with no transfer open, but only the first is reported.
         packets(data, 1, 3);
       }},
      {"no TP.DT for block 1 after the CTS: aborted",
       [&] {
         writeAnnounced();
         // T2 runs from the CTS, which is already 1 ms old here, so the abort is sent within this
         // wait. at(0) throws if no frame came, where an index would be undefined.
         wait(1250000);
         EXPECT_TRUE(isTpCm(take().at(0), 0xFF));
       }},
      {"RTS size 1786 over 1785",
       [&] {
         bootAndErase();
         grantedWrite(kSimFlashBase, 20);
         // 255 packets of 7 carry 1785 bytes at most, and the packet count has only one byte, so
         // no larger size can be sent.
         send(rts(1786, 255));
       }},
      {"RTS while block 1 is still being transferred",
       [&] {
         writeAnnounced();
         packets(data, 1, 1);
         send(rts(21, 3));
       }},
      {"TP.CM control byte 0x20 from the sender",
       [&] {
         // 0x20 announces a broadcast, which makes no sense as a message to one node.
         send(frame(0x1CEC2080, {0x20, 14, 0, 2, 0xFF, 0x00, 0xD7, 0x00}));
       }},
      {"CTS with no Read's data on its way",
       [&] {
         send(frame(0x1CEC2080, {0x11, 1, 1, 0xFF, 0xFF, 0x00, 0xD7, 0x00}));
       }},
      {"unsupported Status Request at 0x08010000",
       [&] {
         enterBootloader();
         EXPECT_EQ(ask(dm14(3, kSimFlashBase, 4)), std::vector<int>{kFailed});
       }},
      {"Read at 0x08010000 outside the bootloader",
       [&] { EXPECT_EQ(ask(dm14(1, kSimFlashBase, 4)), std::vector<int>{kFailed}); }},
      {"Erase at 0x08000000 of 1 outside the application area",
       [&] {
         enterBootloader();
         // The device is in the bootloader and the command is a valid one, so the address is the
         // only reason to refuse.
         EXPECT_EQ(ask(dm14(kErase, kBootPointer, 1)), std::vector<int>{kFailed});
       }},
      {"Boot Load at 0x08010000 outside the bootloader",
       [&] { EXPECT_EQ(ask(dm14(kBootLoad, kSimFlashBase, 0)), std::vector<int>{kFailed}); }},
      {"Erase at 0x08010000 while the key for the Boot Load at 0x08000000 is awaited",
       [&] {
         EXPECT_EQ(ask(dm14(kBootLoad, kBootPointer, 0)), std::vector<int>{kProceed});
         // No answer at all, not even a Failed: the device goes on waiting for the key.
         EXPECT_TRUE(ask(dm14(kErase, kSimFlashBase, 1)).empty());
       },
       "seed-on=boot"},
      {"another node claimed the device's address 0x20",
       [&] {
         // All bits set is the highest possible NAME, and in address claiming the lower number
         // wins. The device keeps 0x20 and says so by claiming it again.
         send(frame(0x18EEFF20, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
         wait(10000);
         const std::vector<CanFrame> frames = take();
         ASSERT_EQ(frames.size(), 1u);
         EXPECT_EQ(frames[0].id, 0x18EEFF20u);  // the lower NAME keeps its address
       }},
      {"Boot Load at 0x08000000 while already in the bootloader",
       [&] {
         enterBootloader();
         // The second entry still gets Proceed and Done, which enterBootloader requires; it is
         // only noted.
         enterBootloader();
       }},
      {"block 1 stalled after TP.DT 1: aborted",
       [&] {
         writeAnnounced();
         packets(data, 1, 1);
         // The limit between two packets is 750 ms. `packets` has spent 5000 us of it, and 5000 +
         // 744,999 = 749,999 us is still one short.
         wait(744999);
         EXPECT_TRUE(take().empty());
         wait(1);
         const std::vector<CanFrame> frames = take();
         ASSERT_EQ(frames.size(), 1u);
         EXPECT_TRUE(isTpCm(frames[0], 0xFF));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    start(row.options);
    row.script();
    // Exactly one finding: the fault must be reported, must not be repeated, and the rest of the
    // script must not add another. It also makes the index below valid.
    ASSERT_EQ(violations().size(), 1u);
    EXPECT_EQ(violations()[0], row.text);
  }
}

// ---- Options ---------------------------------------------------------------------------------

// tavrin-sim's command line and the device's options read numbers alike: decimal, or
// hexadecimal after 0x; a leading zero is no octal.
// ---- Which unit it is ---------------------------------------------------------------------

using Bytes = std::vector<uint8_t>;

CanFrame identRequest(uint32_t pgn, uint8_t destination = 0x20) {
  // The destination goes into the second lowest byte of the identifier, so 0xFF asks every node.
  // The third PGN byte is fixed at 0, which suits groups up to 0xFFFF.
  return frame(0x18EA0080 | uint32_t{destination} << 8,
               {static_cast<uint8_t>(pgn), static_cast<uint8_t>(pgn >> 8), 0});
}

// Always the full 8 data bytes, so the fillers are compared too.
Bytes bytesOf(const CanFrame& f) { return Bytes(f.data, f.data + 8); }

// The message the device's frames carry: one frame, or the packets of a transfer.
Bytes carried(const std::vector<CanFrame>& frames, uint32_t packetId) {
  // Drops the sequence number in byte 0 and joins the 7 bytes behind it in order of arrival,
  // without checking the numbers. The fillers of the last packet stay on the end, so callers cut
  // the result to the length they expect.
  Bytes message;
  for (const CanFrame& f : frames) {
    if (f.id == packetId) message.insert(message.end(), f.data + 1, f.data + 8);
  }
  return message;
}

Bytes textOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Its texts in one frame when they fit, else over the transport to the asker (who grants and
// acknowledges), or broadcast; refused; or not answered at all.
TEST_F(SimDeviceTest, AnswersEachIdentificationRequestAsTold) {
  start("serial=SN-7 software=V1");
  send(identRequest(0xFEDA));
  wait(2000);
  std::vector<CanFrame> frames = take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].id, 0x18FEDA20u);  // a PDU 2 group: no destination
  // A leading 1 and the text with its closing asterisk make 4 bytes, which fit in one frame; the
  // rest is filled with 0xFF.
  EXPECT_EQ(bytesOf(frames[0]), (Bytes{1, 'V', '1', '*', 0xFF, 0xFF, 0xFF, 0xFF}));

  send(identRequest(0xFEEB));
  wait(2000);
  frames = take();
  const Bytes component = textOf("TAVRN*SIM-BOOT*SN-7*1*");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].id, kTpCmToTool);
  // 22 characters do not fit in a frame, so the device becomes the sender and announces 22 bytes
  // in 4 packets for group 0x00FEEB.
  EXPECT_EQ(bytesOf(frames[0]), (Bytes{0x10, 22, 0, 4, 0xFF, 0xEB, 0xFE, 0x00}));
  // Here the test takes the part of the receiver and grants 4 packets from packet 1. Without this
  // the device would not send any.
  send(frame(0x1CEC2080, {0x11, 4, 1, 0xFF, 0xFF, 0xEB, 0xFE, 0x00}));
  wait(10000);
  frames = take();
  ASSERT_EQ(frames.size(), 4u);
  Bytes message = carried(frames, 0x1CEB8020);
  // Four packets bring 28 bytes. The last 6 are fillers and are cut off before the comparison.
  message.resize(component.size());
  EXPECT_EQ(message, component);
  send(frame(0x1CEC2080, {0x13, 22, 0, 4, 0xFF, 0xEB, 0xFE, 0x00}));
  // Twice the time after which the device would give up. Silence shows that the acknowledgement
  // closed the transfer.
  wait(kTpT3Micros * 2);
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(violations().empty()) << violations().front();

  start("ident-answer=bam");
  send(identRequest(0xFDC5));
  wait(1000000);
  frames = take();
  const Bytes ecu = textOf("SIM-BL-1*SIM-0020*bench*bootloader*Tavrin*SIM-HW-1*");
  // One announcement and the packets, rounded up: the text has 51 characters, so (51 + 6) / 7 = 8
  // packets and 9 frames in all.
  ASSERT_EQ(frames.size(), 1u + (ecu.size() + 6) / 7);
  // A broadcast goes to 0xFF and needs no CTS, so the whole message arrives in one wait without
  // the test answering.
  EXPECT_EQ(frames[0].id, 0x1CECFF20u);
  EXPECT_EQ(bytesOf(frames[0]),
            (Bytes{0x20, static_cast<uint8_t>(ecu.size()), 0,
                   static_cast<uint8_t>(frames.size() - 1), 0xFF, 0xC5, 0xFD, 0x00}));
  message = carried(frames, 0x1CEBFF20);
  message.resize(ecu.size());
  EXPECT_EQ(message, ecu);

  start("ident-answer=nack");
  send(identRequest(0xFEEB));
  send(identRequest(0xFEEB, 0xFF));  // a global request gets no refusal
  wait(10000);
  frames = take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].id, 0x18E8FF20u);
  // Control byte 1 is the refusal. Byte 4 names the asker, 0x80, because the frame itself goes to
  // everyone, and the last three bytes name the refused group.
  EXPECT_EQ(bytesOf(frames[0]), (Bytes{1, 0xFF, 0xFF, 0xFF, 0x80, 0xEB, 0xFE, 0x00}));

  start("ident-answer=silent");
  send(identRequest(0xFEEB));
  wait(1000000);
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(violations().empty());
}

// An asker that neither grants nor acknowledges: after T3 the device gives up its answer
// (abort, reason 3) and says so.
TEST_F(SimDeviceTest, GivesUpAnIdentificationAnswerNobodyTakes) {
  start();
  send(identRequest(0xFEEB));
  wait(2000);
  ASSERT_EQ(take().size(), 1u);  // the RTS
  // Brings the time since the request to exactly T3. The RTS went out 1 ms after the request, so
  // the device still waits for another 1 ms.
  wait(kTpT3Micros - 2000);
  EXPECT_TRUE(take().empty());
  wait(1000);
  const std::vector<CanFrame> frames = take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(bytesOf(frames[0]), (Bytes{0xFF, 3, 0xFF, 0xFF, 0xFF, 0xEB, 0xFE, 0x00}));
  EXPECT_EQ(violations().size(), 1u);
}

// Once a Write's data is in, the device reports its new software; its application, started,
// claims its address again where told.
TEST_F(SimDeviceTest, ReportsItsNewSoftwareOnceWrittenAndClaimsAgainOnceStarted) {
  start("software=OLD software-after=NEW reclaim-after-start");
  bootAndErase();
  send(identRequest(0xFEDA));
  wait(2000);
  std::vector<CanFrame> frames = take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(bytesOf(frames[0]), (Bytes{1, 'O', 'L', 'D', '*', 0xFF, 0xFF, 0xFF}));
  block(kSimFlashBase, pattern(20, 3), 3);
  // The Write's data is in but its Operation Completed has not been sent yet. The new text must
  // already show, so it hangs on the data and not on the closing message.
  send(identRequest(0xFEDA));
  wait(2000);
  frames = take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(bytesOf(frames[0]), (Bytes{1, 'N', 'E', 'W', '*', 0xFF, 0xFF, 0xFF}));
  send(dm14(kCompleted, kSimFlashBase + 20, 20, 0xFFFF));
  EXPECT_EQ(ask(dm14(kBootLoad, kSimFlashBase, 0)), (std::vector<int>{kProceed, kDone}));
  send(dm14(kCompleted, kSimFlashBase, 0, 0xFFFF));
  // The Operation Completed just sent starts the application. The claim that follows was not asked
  // for by any Request.
  wait(10000);
  frames = take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].id, 0x18EEFF20u);
}

TEST(SimDeviceOptions, ReadsNumbersInDecimalOrHex) {
  struct Case {
    const char* text;
    uint64_t max;
    bool ok;
    uint64_t value;
  };
  // The largest value allowed is itself accepted. Signs, blanks, a bare 0x and anything left over
  // behind the digits are refused, as are numbers over 64 bits, which must not wrap round to a
  // small value.
  const Case cases[] = {
      {"010", 255, true, 10},
      {"0x1F", 255, true, 31},
      {"0X1f", 255, true, 31},
      {"0", 255, true, 0},
      {"255", 255, true, 255},
      {"256", 255, false, 0},
      {"0x100", 255, false, 0},
      {"", 255, false, 0},
      {"0x", 255, false, 0},
      {"-1", 255, false, 0},
      {"+1", 255, false, 0},
      {" 1", 255, false, 0},
      {"1 ", 255, false, 0},
      {"0x1G", 255, false, 0},
      {"0x0x1", 255, false, 0},
      {"1e3", 5000, false, 0},
      {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, false, 0},
      {"0xFFFFFFFFFFFFFFFF", UINT64_MAX, true, UINT64_MAX},
      {"0x10000000000000000", UINT64_MAX, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A number that none of the cases gives. When the text is refused it must still be there,
    // which shows that the output is left alone on failure.
    uint64_t value = 12345;
    EXPECT_EQ(simParseNumber(c.text, c.max, &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 12345u);
  }
  SimDeviceOptions o;
  std::string error;
  // The same reading through an option: 010 is ten, where octal would make it 8.
  ASSERT_TRUE(simDeviceSetOption(o, "address=010", &error)) << error;
  EXPECT_EQ(o.address, 10);
}

TEST(SimDeviceOptions, ParsesEveryOptionAndRejectsBadOnes) {
  SimDeviceOptions o;
  std::string error;
  // Values are chosen away from each other and, for flags given for some operations only, the ones
  // left out are checked as well, so an option stored in the wrong field is noticed.
  ASSERT_TRUE(simDeviceParseOptions(
      o,
      "address=0x21 claim-delay=7000 response-delay=0 busy-time=1 erase-time=2 program-time=3 "
      "seed-on=boot,start seed=0x10 busy-before=erase,write allowed-length=511 fail-write=3 "
      "fail-block=4 silent-after=data:2 abort-rts=5 cts-count=0 stray-cts=rts stray-eom=start:3 "
      "early-dm15=busy other-nodes target-to-others no-tp-timeouts claim-at-start name=0x1234 "
      "packet-gap=100 strict cts-window=16 cts-hold=300000 resend-from=7 busy-forever "
      "erase-never-completes ignore-key no-complete-block=2 ack-every=2000 "
      "read-drop=10,0x64,200 read-other-rts read-abort write-asked fail-code=0x001003 "
      "other-node=128 "
      "serial=SN-1 software=A*B software-after=C ident-answer=bam reclaim-after-start",
      &error))
      << error;
  EXPECT_EQ(o.address, 0x21);
  EXPECT_EQ(o.claimDelayMicros, 7000u);
  EXPECT_EQ(o.responseDelayMicros, 0u);
  EXPECT_TRUE(o.seedOnBoot && !o.seedOnErase && o.seedOnStart);
  EXPECT_TRUE(!o.busyOnBoot && o.busyOnErase && o.busyOnWrite && !o.busyOnStart);
  EXPECT_EQ(o.allowedMax, 511);
  EXPECT_EQ(o.failWrite, 3u);
  EXPECT_EQ(o.failBlock, 4u);
  EXPECT_EQ(o.silentAfter.event, SimEvent::Data);
  EXPECT_EQ(o.silentAfter.count, 2u);
  EXPECT_EQ(o.abortRts, 5u);
  EXPECT_EQ(o.ctsCount, 0);
  EXPECT_EQ(o.strayCts.event, SimEvent::Rts);
  // stray-cts=rts has no count, which means the first such event.
  EXPECT_EQ(o.strayCts.count, 1u);
  EXPECT_EQ(o.strayEom.event, SimEvent::Start);
  EXPECT_EQ(o.strayEom.count, 3u);
  EXPECT_EQ(o.earlyResponse, SimEarlyResponse::Busy);
  // no-tp-timeouts is the one word here that switches something off, so its field must be false.
  EXPECT_TRUE(o.otherNodes && o.targetToOthers && !o.transportTimeouts && o.claimAtStart);
  EXPECT_EQ(o.name, 0x1234u);
  EXPECT_EQ(o.minPacketGapMicros, 100u);
  EXPECT_TRUE(o.strict && o.busyForever && o.eraseNeverCompletes && o.ignoreKey);
  EXPECT_TRUE(o.writeAsked);
  EXPECT_EQ(o.ctsWindow, 16u);
  EXPECT_EQ(o.ctsHoldMicros, 300000u);
  EXPECT_EQ(o.resendFrom, 7u);
  EXPECT_EQ(o.noCompleteBlock, 2u);
  EXPECT_EQ(o.ackEveryMicros, 2000u);
  // A list may mix decimal and hexadecimal: 0x64 is 100.
  EXPECT_EQ(o.readDrop, (std::vector<uint32_t>{10, 100, 200}));
  EXPECT_TRUE(o.readOtherRts && o.readAbort);
  EXPECT_EQ(o.failCode, 0x001003u);
  EXPECT_TRUE(o.otherNode);
  EXPECT_EQ(o.otherNodeAddress, 128);
  EXPECT_EQ(o.serial, "SN-1");
  EXPECT_EQ(o.software, "A*B");
  EXPECT_EQ(o.softwareAfter, "C");
  EXPECT_EQ(o.identAnswer, SimIdentAnswer::Broadcast);
  EXPECT_TRUE(o.reclaimAfterStart);
  // Null and a text of blanks only are both valid and mean no options.
  EXPECT_TRUE(simDeviceParseOptions(o, nullptr, &error));
  EXPECT_TRUE(simDeviceParseOptions(o, "  ", &error));

  // Mostly values just outside a range: addresses end at 253, a length has 11 bits and so ends at
  // 2047, and counts start at 1. The others give a value to a plain flag, leave out one that is
  // needed, or have gaps in a list.
  const char* bad[] = {"address=254",
                       "address=0x2G",
                       "allowed-length=2048",
                       "fail-write=0",
                       "seed=0xFFFF",
                       "seed-on=write",
                       "busy-before=",
                       "silent-after=nap",
                       "silent-after=write:0",
                       "cts-count=256",
                       "no-claim=1",
                       "frobnicate",
                       "claim-delay=-1",
                       "erase-time",
                       "cts-window=0",
                       "resend-from=256",
                       "strict=1",
                       "ack-every",
                       "read-drop=0",
                       "read-drop=3,",
                       "read-drop=,3",
                       "read-drop=3,x",
                       "read-abort=1",
                       "write-asked=1",
                       "fail-code=0xFFFFFF",
                       "fail-code",
                       "serial=",
                       "serial=A*B",
                       "software=",
                       "ident-answer=loud",
                       "ident-answer",
                       "reclaim-after-start=1",
                       "other-node=254",
                       "other-node"};
  for (const char* option : bad) {
    SCOPED_TRACE(option);
    error.clear();
    EXPECT_FALSE(simDeviceSetOption(o, option, &error));
    // The message must quote the whole word at fault, so that it can be found in a long line of
    // options.
    EXPECT_NE(error.find(std::string("\"") + option + "\""), std::string::npos) << error;
  }
  const std::string help = simDeviceOptionsHelp();
  // An entry with an equals sign must be shown in the help as taking a value.
  for (const char* name : {"address=",
                           "name=",
                           "claim-delay=",
                           "late-claim",
                           "no-claim",
                           "claim-at-start",
                           "response-delay=",
                           "busy-time=",
                           "erase-time=",
                           "program-time=",
                           "packet-gap=",
                           "no-tp-timeouts",
                           "seed-on=",
                           "seed=",
                           "busy-before=",
                           "allowed-length=",
                           "allowed-exact=",
                           "fail-write=",
                           "fail-block=",
                           "fail-erase",
                           "silent-after=",
                           "abort-rts",
                           "cts-count=",
                           "stray-cts=",
                           "stray-eom=",
                           "early-dm15",
                           "other-nodes",
                           "target-to-others",
                           "strict",
                           "cts-window=",
                           "cts-hold=",
                           "resend-from=",
                           "busy-forever",
                           "erase-never-completes",
                           "ignore-key",
                           "no-complete-block=",
                           "ack-every=",
                           "read-drop=",
                           "read-other-rts",
                           "read-abort",
                           "write-asked",
                           "fail-code=",
                           "serial=",
                           "software=",
                           "software-after=",
                           "ident-answer=",
                           "reclaim-after-start",
                           "other-node="}) {
    EXPECT_NE(help.find(name), std::string::npos) << name;
  }
}

// ---- Several devices on one bus --------------------------------------------------------------

struct SetCase {
  const char* text;
  std::vector<uint8_t> addresses;
  bool listed;
  std::vector<uint32_t> failBlocks;  // each device's fail-block, in the order of devices=
};

// devices= puts a device at each address with the options given; N:OPTION is one device's
// alone, wherever it stands; without devices= the one device is what it always was.
TEST(SimDeviceSet, ADeviceAtEachAddressWithItsOwnOptionsOverTheOthers) {
  // An option for one device beats the common one whether it comes before or after it, so 33 gets
  // 2 and 32 gets 3 in both orders. If a device is given the same option twice, the last one
  // counts.
  const std::vector<SetCase> cases = {
      {"", {0x20}, false, {0}},
      {"address=0x21 fail-block=2", {0x21}, false, {2}},
      {"devices=32,33,34,35", {32, 33, 34, 35}, true, {0, 0, 0, 0}},
      {"fail-block=3 devices=32,0x21 33:fail-block=2", {32, 33}, true, {3, 2}},
      {"0x21:fail-block=2 fail-block=3 devices=32,33", {32, 33}, true, {3, 2}},
      {"devices=33,32 33:fail-block=2 33:fail-block=5", {33, 32}, true, {5, 0}},
      {"devices=7", {7}, true, {0}},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.text);
    SimDeviceSet set;
    std::string error;
    ASSERT_TRUE(simDeviceParseSet(c.text, SimDeviceOptions{}, &set, &error)) << error;
    EXPECT_EQ(set.listed, c.listed);
    // Must stop the case on failure, as the loop below indexes the expected lists by the number of
    // devices.
    ASSERT_EQ(set.devices.size(), c.addresses.size());
    for (size_t i = 0; i < set.devices.size(); ++i) {
      EXPECT_EQ(set.devices[i].address, c.addresses[i]);
      EXPECT_EQ(set.devices[i].failBlock, c.failBlocks[i]);
      // The first keeps the default NAME; each other one raises its identity number by its
      // place, so that every NAME on the bus is its own.
      const uint64_t name = set.devices[i].name != 0 ? set.devices[i].name : simDeviceDefaultName();
      // A name of 0 in the options stands for the default NAME, which is why it is replaced before
      // decoding.
      EXPECT_EQ(decodeName(name).identityNumber,
                decodeName(simDeviceDefaultName()).identityNumber + i);
    }
  }
  // What the words give one device alone, other faults and a value with ':' included.
  SimDeviceOptions base;
  base.minPacketGapMicros = 0;  // as the backend sets it for a fast sender
  SimDeviceSet set;
  std::string error;
  // Only the colon behind a leading address splits a word, so the one in data:2 stays part of the
  // value.
  ASSERT_TRUE(simDeviceParseSet(
      "devices=32,33 33:seed-on=boot 33:silent-after=data:2 33:name=0x1234 flash-out=d%a.bin", base,
      &set, &error))
      << error;
  EXPECT_FALSE(set.devices[0].seedOnBoot);
  EXPECT_TRUE(set.devices[1].seedOnBoot);
  EXPECT_EQ(set.devices[0].silentAfter.event, SimEvent::None);
  EXPECT_EQ(set.devices[1].silentAfter.event, SimEvent::Data);
  EXPECT_EQ(set.devices[1].silentAfter.count, 2u);
  EXPECT_EQ(set.devices[1].name, 0x1234u);
  EXPECT_EQ(set.devices[0].minPacketGapMicros, 0u);
  // The set keeps the pattern as written; the address is not filled in at this stage.
  EXPECT_EQ(set.devices[1].flashOutPath, "d%a.bin");
}

// Each refusal names the word at fault (or, for what only the devices together show, the
// devices), and nothing is made of a list that is refused.
TEST(SimDeviceSet, RefusesWhatMakesNoValidBus) {
  std::string thirtyThree = "devices=1";
  // Builds a list of the addresses 1 to 33, one more than a bus may have.
  for (int address = 2; address <= 33; ++address) thirtyThree += "," + std::to_string(address);
  // Gives the second device the NAME that the first one has by default, so the two clash although
  // only one was set.
  const std::string defaultName = "33:name=" + std::to_string(simDeviceDefaultName());
  // Each pair is the text and a part of the message it must cause. Some clashes show only once the
  // parts are put together: o%a.bin for the device at 33 becomes o33.bin, and the addresses 55 and
  // 85 are 0x37 and 0x55, which the simulated other nodes use.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"devices=", "\"devices=\": expected a comma-separated list of addresses"},
      {"devices=32,,33", "\"devices=32,,33\": expected a comma-separated list"},
      {"devices=32,", "\"devices=32,\": expected a comma-separated list"},
      {"devices=254", "\"devices=254\": expected a comma-separated list"},
      {"devices=x", "\"devices=x\": expected a comma-separated list"},
      {"devices=32,0x20", "\"devices=32,0x20\": the address 0x20 is given twice"},
      {thirtyThree, "at most 32 devices on one simulated bus"},
      {"devices=32 devices=33", "\"devices=33\": devices= is given twice"},
      {"devices=32 32:devices=33", "\"32:devices=33\": devices= is for the whole bus"},
      {"33:fail-block=2", "\"33:fail-block=2\": an option for one device needs devices=LIST"},
      {"devices=32,33 34:fail-block=2", "\"34:fail-block=2\": no device at 34 in devices=32,33"},
      {"devices=32,33 address=40", "\"address=40\": not with devices="},
      {"devices=32,33 33:address=40", "\"33:address=40\": not with devices="},
      {"devices=32,33 33:fail-block=0", "\"33:fail-block=0\": expected a count from 1"},
      {"devices=32,33 33:frobnicate", "\"33:frobnicate\": unknown option"},
      {"devices=32,33 fail-block", "\"fail-block\": unknown option or missing value"},
      {"devices=32,33 name=0x1234", "the devices at 32 and 33 would claim with one NAME"},
      {"devices=32,33 " + defaultName, "the devices at 32 and 33 would claim with one NAME"},
      {"devices=32,33 other-nodes", "other-nodes for more than one device"},
      {"devices=32,0x37 32:other-nodes", "the device at 55 stands where other-nodes"},
      {"devices=32,0x55 32:target-to-others", "the device at 85 stands where other-nodes"},
      {"devices=32,33 flash-out=out.bin", "would write one flash-out file out.bin"},
      {"devices=32,33 32:flash-out=o33.bin 33:flash-out=o%a.bin", "one flash-out file o33.bin"},
      {"flash-out=out%d.bin", "\"flash-out=out%d.bin\": expected a file name, a % in it only"},
      {"devices=32,33 33:flash-out=%", "\"33:flash-out=%\": expected a file name"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    SimDeviceSet set;
    std::string error;
    EXPECT_FALSE(simDeviceParseSet(text.c_str(), SimDeviceOptions{}, &set, &error));
    EXPECT_NE(error.find(expected), std::string::npos) << error;
    // The caller must not be left with the devices that were read before the fault was found.
    EXPECT_TRUE(set.devices.empty());
  }
  // tavrin-sim's command line hands its words over apart; the same reading.
  SimDeviceSet set;
  std::string error;
  EXPECT_TRUE(simDeviceParseSetWords({"devices=32,33", "33:fail-block=2"}, SimDeviceOptions{}, &set,
                                     &error));
  EXPECT_EQ(set.devices.size(), 2u);
  const std::string help = simDeviceOptionsHelp();
  // The line break and the spacing are part of the search, so each entry has to start a help line
  // of its own and keep its column.
  EXPECT_NE(help.find("\n  devices=LIST         a device at each address"), std::string::npos);
  EXPECT_NE(help.find("\n  N:OPTION             OPTION for the device at N"), std::string::npos);
}

// %a is the device's address in decimal, %% a %; any other % is refused, never formatted.
TEST(SimDeviceSet, FileNamesTakeTheDevicesAddress) {
  // The text is read once from left to right: in %%a the first two characters make one percent
  // sign, and the a behind it stays as it is.
  const std::vector<std::pair<const char*, const char*>> expanded = {
      {"flash%a.bin", "flash33.bin"}, {"%a/%a", "33/33"}, {"100%%.bin", "100%.bin"},
      {"plain.bin", "plain.bin"},     {"%%a", "%a"},      {"", ""},
  };
  for (const auto& [pattern, path] : expanded) {
    SCOPED_TRACE(pattern);
    std::string out;
    std::string error;
    ASSERT_TRUE(simExpandDevicePath(pattern, 33, &out, &error)) << error;
    EXPECT_EQ(out, path);
  }
  // Three percent signs are a pair and one left over, so they are refused like a single one.
  for (const char* pattern : {"%", "a%", "%A", "%d.bin", "%s%n", "%%%"}) {
    SCOPED_TRACE(pattern);
    std::string out = "untouched";
    std::string error;
    EXPECT_FALSE(simExpandDevicePath(pattern, 33, &out, &error));
    // On a refusal the output keeps what it held before, with no partly expanded path in it.
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(error, "a % in a file name is %a (the device's address) or %% (a %)");
  }
}

}  // namespace
