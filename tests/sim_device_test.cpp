// The simulated bootloader device on its own: scripted tool frames in, the device's frames,
// flash and findings out. Tool frames are built here from the wire layout, not by the tool.
#include "sim/sim_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "flash/seed_key.h"

namespace {

constexpr uint8_t kDevice = 0x20;
constexpr uint8_t kTool = 0x80;
constexpr uint32_t kBootPointer = 0x08000000;
constexpr uint16_t kLevel = 0x0001;
constexpr uint8_t kErase = 0, kWrite = 2, kCompleted = 4, kBootLoad = 6;
constexpr int kProceed = 0, kBusy = 1, kDone = 4, kFailed = 5;
constexpr uint32_t kDm15Id = 0x18D88020;
constexpr uint32_t kTpCmToTool = 0x1CEC8020;

CanFrame frame(uint32_t id, std::vector<uint8_t> bytes) {
  CanFrame f{};
  f.id = id;
  f.msgType = kMsgTypeExtended;
  f.len = static_cast<uint8_t>(bytes.size());
  std::memcpy(f.data, bytes.data(), bytes.size());
  return f;
}

CanFrame dm14(uint8_t command, uint32_t pointer, uint16_t length, uint16_t key = kLevel) {
  return frame(0x18D92080,
               {static_cast<uint8_t>(length & 0xFF),
                static_cast<uint8_t>(((length >> 8) & 7) << 5 | command << 1 | 1),
                static_cast<uint8_t>(pointer), static_cast<uint8_t>(pointer >> 8),
                static_cast<uint8_t>(pointer >> 16), static_cast<uint8_t>(pointer >> 24),
                static_cast<uint8_t>(key), static_cast<uint8_t>(key >> 8)});
}

CanFrame rts(uint32_t size, uint32_t packets, uint32_t pgn = 0x00D700) {
  return frame(0x1CEC2080, {0x10, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                            static_cast<uint8_t>(packets), 0x93, static_cast<uint8_t>(pgn),
                            static_cast<uint8_t>(pgn >> 8), static_cast<uint8_t>(pgn >> 16)});
}

CanFrame dt(uint8_t sequence, const uint8_t* seven) {
  CanFrame f = frame(0x1CEB2080, {sequence, 0, 0, 0, 0, 0, 0, 0});
  std::memcpy(f.data + 1, seven, 7);
  return f;
}

CanFrame requestForClaims(uint8_t firstByte = 0xFF) {
  return frame(0x18EAFF80, {firstByte, 0xEE, 0x00});
}

struct Dm15 {
  int status;
  int allowed;
  uint16_t seed;
};

bool isDm15(const CanFrame& f) { return f.id == kDm15Id; }
Dm15 dm15(const CanFrame& f) {
  return Dm15{(f.data[1] >> 1) & 7, f.data[0] | ((f.data[1] >> 5) & 7) << 8,
              static_cast<uint16_t>(f.data[6] | f.data[7] << 8)};
}

std::vector<uint8_t> pattern(size_t size, uint8_t salt) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(i * 7 + salt);
  }
  return bytes;
}

class SimDeviceTest : public ::testing::Test {
 protected:
  SimDevice* device = nullptr;
  uint64_t now = 1000000;
  std::vector<CanFrame> sent;

  ~SimDeviceTest() override { simDeviceDestroy(device); }

  void start(const char* options = "") {
    simDeviceDestroy(device);
    sent.clear();
    SimDeviceOptions parsed;
    std::string error;
    ASSERT_TRUE(simDeviceParseOptions(parsed, options, &error)) << error;
    device = simDeviceCreate(
        parsed,
        [](void* context, const CanFrame& f) {
          static_cast<SimDeviceTest*>(context)->sent.push_back(f);
        },
        this);
  }
  void send(const CanFrame& f) { simDeviceReceive(*device, f, now); }
  // Moves time on by `micros`, letting the device act at each of its due times.
  void wait(uint64_t micros) {
    const uint64_t until = now + micros;
    for (uint64_t due = simDeviceNextDueMicros(*device); due <= until;
         due = simDeviceNextDueMicros(*device)) {
      now = std::max(now, due);
      simDeviceRun(*device, now);
    }
    now = until;
  }
  std::vector<CanFrame> take() {
    std::vector<CanFrame> frames;
    frames.swap(sent);
    return frames;
  }
  // Sends a request and returns the statuses of the DM15s the device sent within `micros`.
  std::vector<int> ask(const CanFrame& request, uint64_t micros = 10000) {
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
    ASSERT_EQ(ask(dm14(kBootLoad, kBootPointer, 0)), (std::vector<int>{kProceed, kDone}));
    send(dm14(kCompleted, kBootPointer, 0, 0xFFFF));
  }
  void bootAndErase() {
    enterBootloader();
    ASSERT_EQ(ask(dm14(kErase, kSimFlashBase, 1), 100000), (std::vector<int>{kProceed, kDone}));
  }
  // A Write that the device grants; returns the allowed length.
  int grantedWrite(uint32_t pointer, uint16_t length) {
    send(dm14(kWrite, pointer, length));
    wait(2000);
    const std::vector<CanFrame> frames = take();
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_TRUE(!frames.empty() && isDm15(frames[0]) && dm15(frames[0]).status == kProceed);
    return frames.empty() ? -1 : dm15(frames[0]).allowed;
  }
  // RTS for `packets` packets of 7 bytes (size 7 x packets); true when a CTS for all came.
  bool announce(uint32_t packets) {
    send(rts(7 * packets, packets));
    wait(2000);
    const std::vector<CanFrame> frames = take();
    return frames.size() == 1 && frames[0].id == kTpCmToTool && frames[0].data[0] == 0x11 &&
           frames[0].data[1] == packets && frames[0].data[2] == 1;
  }
  // Packets `first`..`last` of the DM16 message (count byte 0xFF, then data), 5 ms apart.
  void packets(const std::vector<uint8_t>& data, uint32_t first, uint32_t last) {
    for (uint32_t sequence = first; sequence <= last; ++sequence) {
      uint8_t seven[7];
      for (uint32_t i = 0; i < 7; ++i) {
        const uint32_t at = (sequence - 1) * 7 + i;  // position in the message
        seven[i] = at == 0 ? 0xFF : (at - 1 < data.size() ? data[at - 1] : 0xFF);
      }
      send(dt(static_cast<uint8_t>(sequence), seven));
      wait(5000);
    }
  }
  // A whole block as a tool sends it: Write, RTS, every packet; the device's frames after.
  std::vector<CanFrame> block(uint32_t pointer, const std::vector<uint8_t>& data,
                              uint32_t packetCount) {
    const int allowed = grantedWrite(pointer, static_cast<uint16_t>(data.size()));
    EXPECT_EQ(allowed, static_cast<int>(data.size()));
    EXPECT_TRUE(announce(packetCount));
    packets(data, 1, packetCount);
    wait(10000);
    return take();
  }
  bool flashHolds(uint32_t pointer, const std::vector<uint8_t>& data) const {
    return std::memcmp(simDeviceFlash(*device) + (pointer - kSimFlashBase), data.data(),
                       data.size()) == 0;
  }
};

// ---- The healthy device ----------------------------------------------------------------------

TEST_F(SimDeviceTest, ClaimsOnlyWhenAskedWhateverTheRequestsFirstByte) {
  start();
  wait(1000000);
  EXPECT_TRUE(take().empty()) << "no claim before the Request";
  send(frame(0x18EAFF80, {0x00, 0xEC, 0x00}));  // a Request for another group
  send(frame(0x18EA3080, {0xFF, 0xEE, 0x00}));  // a Request to another node
  wait(100000);
  EXPECT_TRUE(take().empty());

  for (const uint8_t firstByte : {uint8_t{0xFF}, uint8_t{0x00}}) {
    send(requestForClaims(firstByte));
    wait(2999);
    EXPECT_TRUE(take().empty());
    wait(1);
    const std::vector<CanFrame> frames = take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].id, 0x18EEFF20u);
    EXPECT_EQ(frames[0].msgType, kMsgTypeExtended);
    uint64_t name = 0;
    for (int i = 0; i < 8; ++i) name |= static_cast<uint64_t>(frames[0].data[i]) << (8 * i);
    EXPECT_EQ(name, simDeviceDefaultName());
  }
  EXPECT_TRUE(violations().empty());
}

TEST_F(SimDeviceTest, ServesTheWholeExchangeAndWritesTheAllowedBytes) {
  start();
  enterBootloader();
  send(dm14(kErase, kSimFlashBase, 1));
  wait(2000);
  ASSERT_EQ(take().size(), 1u);  // Proceed; the erase takes its time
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
  EXPECT_EQ(std::vector<uint8_t>(frames[0].data, frames[0].data + 8),
            (std::vector<uint8_t>{0x13, 0x05, 0x04, 0x93, 0xFF, 0x00, 0xD7, 0x00}));
  EXPECT_EQ(dm15(frames[1]).status, kDone);
  EXPECT_TRUE(flashHolds(kSimFlashBase, first));

  // 14 bytes, a multiple of 7: one packet more than the plain ceiling; only 14 are written.
  const std::vector<uint8_t> second = pattern(14, 2);
  frames = block(kSimFlashBase + 1024, second, 3);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(dm15(frames[1]).status, kDone);
  EXPECT_TRUE(flashHolds(kSimFlashBase + 1024, second));
  EXPECT_EQ(simDeviceFlash(*device)[1024 + 14], 0xFF);
  EXPECT_EQ(simDeviceBytesWritten(*device), 1038u);

  // The tool's closing Operation Completed names the end and the last length.
  send(dm14(kCompleted, kSimFlashBase + 1038, 14, 0xFFFF));
  EXPECT_EQ(ask(dm14(kBootLoad, kSimFlashBase, 0)), (std::vector<int>{kProceed, kDone}));
  EXPECT_FALSE(simDeviceStarted(*device));
  send(dm14(kCompleted, kSimFlashBase, 0, 0xFFFF));
  EXPECT_TRUE(simDeviceStarted(*device));
  EXPECT_TRUE(violations().empty()) << violations().front();
}

TEST_F(SimDeviceTest, AnswersAnyConfiguredAddressWithItsOwnSource) {
  start("address=0x21");
  send(frame(0x18D92180, {0x00, 0x0D, 0x00, 0x00, 0x00, 0x08, 0x01, 0x00}));
  send(dm14(kBootLoad, kBootPointer, 0));  // to 0x20: not for this device
  wait(10000);
  const std::vector<CanFrame> frames = take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].id, 0x18D88021u);
  EXPECT_EQ(frames[1].id, 0x18D88021u);
}

// ---- Faults, each on its own -------------------------------------------------------------

TEST_F(SimDeviceTest, SeedChallengeTakesTheRightKeyOnEachOperation) {
  start("seed-on=boot,erase,start seed=0x4321");
  EXPECT_EQ(ask(dm14(kBootLoad, kBootPointer, 0)), std::vector<int>{kProceed});
  uint16_t seed = 0x4321;
  EXPECT_EQ(ask(dm14(kBootLoad, kBootPointer, 0, keyFromSeed(seed))),
            (std::vector<int>{kProceed, kDone}));
  send(dm14(kCompleted, kBootPointer, 0, 0xFFFF));
  send(dm14(kErase, kSimFlashBase, 1));
  wait(2000);
  std::vector<CanFrame> frames = take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(dm15(frames[0]).seed, 0x4322);  // each challenge its own seed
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
  EXPECT_NE(violations()[0].find("wrong key 0x0000 for seed 0x4323"), std::string::npos);
}

TEST_F(SimDeviceTest, BusyComesBeforeTheProceed) {
  start("busy-before=write busy-time=30000");
  bootAndErase();
  send(dm14(kWrite, kSimFlashBase, 100));
  wait(1000);
  std::vector<CanFrame> frames = take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(dm15(frames[0]).status, kBusy);
  wait(29999);
  EXPECT_TRUE(take().empty());
  wait(1);
  frames = take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(dm15(frames[0]).status, kProceed);
  EXPECT_EQ(dm15(frames[0]).allowed, 100);
}

struct AllowedCase {
  const char* options;
  uint16_t asked;
  int allowed;
  std::vector<uint8_t> byte01;
};

TEST_F(SimDeviceTest, AllowedLengthOptions) {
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

}  // namespace
