// The virtual bus with wire time: how long a frame takes, arbitration among waiting frames,
// the tool's queue filling up, and the adapter's wait moving bus time on; and several
// simulated devices on one bus, each answering for itself.
#include "sim/bus/virtual_bus.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "can/j1939.h"
#include "can/j1939_name.h"
#include "can/memory_access_codec.h"
#include "can/wire_time.h"
#include "sim/device/sim_device_set.h"
#include "tests/support/frames.h"

namespace {

TEST(WireTime, BitsOfAFrameWithTheirStuffBits) {
  // All zeros: 19 header bits and a CRC of 0, 34 equal bits that take 6 stuff bits, then the
  // 10 trailer bits and the interframe space: the shortest standard frame's 47 bits plus 6.
  EXPECT_EQ(frameBitsOnWire(makeFrame(0x000, kMsgTypeStandard, 0, {})), 53u);
  // An extended frame of 8 bytes takes 131 bits without stuffing and 160 at most.
  for (uint32_t id : {0x18D92080u, 0x1CEB2080u, 0x00000000u, 0x1FFFFFFFu}) {
    for (const int fill : {0x00, 0x55, 0xFF, 0x0F}) {
      const CanFrame frame = extendedFrame(id, std::vector<uint8_t>(8, static_cast<uint8_t>(fill)));
      const uint32_t bits = frameBitsOnWire(frame);
      EXPECT_GE(bits, 131u) << std::hex << id << " " << fill;
      EXPECT_LE(bits, 160u) << std::hex << id << " " << fill;
    }
  }
  // A remote frame carries no data field whatever its length says.
  EXPECT_LT(frameBitsOnWire(makeFrame(0x123, kMsgTypeRemote, 8, {})),
            frameBitsOnWire(makeFrame(0x123, kMsgTypeStandard, 8, {})));
  // 4 us a bit at 250 kbit/s.
  const CanFrame frame = extendedFrame(0x1CEB2080, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(frameMicrosOnWire(frame, 250000), 4u * frameBitsOnWire(frame));
}

struct Sender {
  VirtualBus* bus;
};

void ignoreFrame(void*, const CanFrame&, uint64_t) {}
void runNothing(void*, uint64_t) {}
uint64_t neverDue(void*) { return kNeverMicros; }

TEST(VirtualBusWire, OneFrameAtATimeLowestIdentifierFirst) {
  VirtualBus bus;
  bus.wireTime = true;
  bus.tracing = true;
  bus.open = true;
  Sender a{&bus}, b{&bus};
  busAttach(bus, BusNode{&a, ignoreFrame, runNothing, neverDue});
  busAttach(bus, BusNode{&b, ignoreFrame, runNothing, neverDue});
  const uint64_t start = bus.nowMicros;
  const CanFrame first = extendedFrame(0x18EEFF20, {1});
  const CanFrame high = extendedFrame(0x1CEC8020, {2});
  const CanFrame low = extendedFrame(0x18D88020, {3});
  busTransmit(bus, &a, first);  // the bus is free: goes at once
  busTransmit(bus, &a, high);
  busTransmit(bus, &b, low);  // waits too, and wins the arbitration against `high`
  busAdvanceTo(bus, start + 10000);
  ASSERT_EQ(bus.trace.size(), 3u);
  EXPECT_EQ(bus.trace[0].frame.id, first.id);
  EXPECT_EQ(bus.trace[1].frame.id, low.id);
  EXPECT_EQ(bus.trace[2].frame.id, high.id);
  const uint64_t t0 = frameMicrosOnWire(first, 250000);
  EXPECT_EQ(bus.trace[0].micros, start + t0);
  EXPECT_EQ(bus.trace[1].micros, start + t0 + frameMicrosOnWire(low, 250000));
  EXPECT_EQ(bus.busyMicros, bus.trace[2].micros - start);
  EXPECT_EQ(bus.toolQueue.size(), 3u);  // the tool reads what the others send
}

TEST(VirtualBusWire, TheToolsQueueFillsAndTheWaitMakesRoom) {
  VirtualBus bus;
  bus.wireTime = true;
  bus.toolTransmitCapacity = 2;
  const Adapter adapter = virtualBusAdapter(bus);
  ASSERT_EQ(adapterInitialize(adapter, 500), kAdapterOk);
  CanFrame frame = extendedFrame(0x1CEB2080, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(adapterWrite(adapter, frame), kAdapterOk);  // on the wire
  EXPECT_EQ(adapterWrite(adapter, frame), kAdapterOk);  // waiting
  EXPECT_EQ(adapterWrite(adapter, frame), kAdapterOk);  // waiting
  EXPECT_EQ(adapterWrite(adapter, frame), kAdapterQueueFull);
  EXPECT_EQ(bus.queueFullWrites, 1u);
  const uint64_t before = bus.nowMicros;
  EXPECT_TRUE(adapterWait(adapter, 1000, true));
  EXPECT_EQ(bus.nowMicros - before, frameMicrosOnWire(frame, 500000));  // the first has gone
  EXPECT_EQ(adapterWrite(adapter, frame), kAdapterOk);
  // Waiting to read with nothing coming takes the whole timeout.
  const uint64_t idle = bus.nowMicros;
  adapterWait(adapter, 5000, false);
  EXPECT_EQ(bus.nowMicros, idle + 5000);
}

// Four devices from one list of options, on a bus with wire time as the sim backend has it.
struct FourDevices {
  VirtualBus bus;
  Adapter tool{};
  std::vector<SimDevice*> devices;
  static constexpr uint8_t kTool = 0x80;

  explicit FourDevices(const char* options) {
    bus.wireTime = true;
    tool = virtualBusAdapter(bus);
    EXPECT_EQ(adapterInitialize(tool, 250), kAdapterOk);
    SimDeviceSet set;
    std::string error;
    EXPECT_TRUE(simDeviceParseSet(options, SimDeviceOptions{}, &set, &error)) << error;
    devices = simDeviceAttachSet(bus, set);
  }
  ~FourDevices() {
    for (SimDevice* device : devices) simDeviceDestroy(device);
  }
  void send(uint8_t pduFormat, uint8_t destination, const std::vector<uint8_t>& data) {
    const uint32_t id = composeIdentifier(kPriorityDefault, pduFormat, destination, kTool);
    EXPECT_EQ(adapterWrite(tool, extendedFrame(id, data)), kAdapterOk);
  }
  // Every frame the tool reads within `micros` of bus time.
  std::vector<CanFrame> readFor(uint64_t micros) {
    busAdvanceTo(bus, bus.nowMicros + micros);
    std::vector<CanFrame> frames;
    CanFrame frame{};
    while (adapterRead(tool, &frame, nullptr) == kAdapterOk) frames.push_back(frame);
    return frames;
  }
};

// Each device answers the Request for Address Claimed from its own address with a NAME of its
// own, and a request to one device is answered by it alone.
TEST(VirtualBusDevices, EachDeviceClaimsWithItsOwnNameAndAnswersForItself) {
  FourDevices rig("devices=32,33,34,35");
  ASSERT_EQ(rig.devices.size(), 4u);
  rig.send(kPfRequest, kGlobalAddress, {0x00, kPfAddressClaimed, 0x00});
  std::set<uint8_t> sources;
  std::set<uint64_t> names;
  for (const CanFrame& frame : rig.readFor(20000)) {
    ASSERT_EQ(identifierPduFormat(frame.id), kPfAddressClaimed);
    EXPECT_EQ(identifierDestination(frame.id), kGlobalAddress);
    sources.insert(identifierSource(frame.id));
    names.insert(nameFromBytes(frame.data));
  }
  EXPECT_EQ(sources, (std::set<uint8_t>{32, 33, 34, 35}));
  EXPECT_EQ(names.size(), 4u);
  EXPECT_EQ(names.count(simDeviceDefaultName()), 1u);

  for (const uint8_t target : std::vector<uint8_t>{34, 32}) {
    SCOPED_TRACE(static_cast<int>(target));
    uint8_t boot[8];
    encodeMemoryRequest(MemRequest{MemCommand::BootLoad, 0, kDefaultBootLoader, 0x0001, false},
                        boot);
    rig.send(kPfMemoryAccessRequest, target, std::vector<uint8_t>(boot, boot + 8));
    const std::vector<CanFrame> answers = rig.readFor(20000);
    ASSERT_FALSE(answers.empty());
    for (const CanFrame& frame : answers) {
      EXPECT_EQ(identifierSource(frame.id), target);
      EXPECT_EQ(identifierPduFormat(frame.id), kPfMemoryAccessResponse);
      EXPECT_EQ(identifierDestination(frame.id), FourDevices::kTool);
    }
  }
  for (SimDevice* device : rig.devices) {
    EXPECT_EQ(simDeviceViolations(*device), std::vector<std::string>{});
  }
}

// A device's own option changes it alone: the one that never claims stays silent, the others
// claim as before.
TEST(VirtualBusDevices, AnOptionForOneDeviceChangesThatDeviceAlone) {
  FourDevices rig("devices=32,33,34,35 33:no-claim 35:claim-delay=9000");
  rig.send(kPfRequest, kGlobalAddress, {0x00, kPfAddressClaimed, 0x00});
  std::vector<uint8_t> sources;
  for (const CanFrame& frame : rig.readFor(20000)) sources.push_back(identifierSource(frame.id));
  // 35 claims last: its claim comes 6 ms after the others'.
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(std::set<uint8_t>(sources.begin(), sources.end()), (std::set<uint8_t>{32, 34, 35}));
  EXPECT_EQ(sources.back(), 35);
}

}  // namespace
