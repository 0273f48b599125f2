// Two flashing sessions in one process: the session router on its own (each frame read goes to
// the session of its sender, the shared adapter opened once and released with the last
// session, a bounded queue per session), and two jobs sharing one adapter and one tool address
// that flash two simulated devices on one virtual bus at the same time.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "can/bit_rate.h"
#include "can/j1939.h"
#include "can/session_router.h"
#include "report/console.h"
#include "sim/device/sim_device.h"
#include "tests/support/expected_text.h"
#include "tests/support/frames.h"
#include "tests/support/test_rig.h"

namespace {

constexpr uint8_t kTool = 0x80;
constexpr uint8_t kDeviceA = 0x20;
constexpr uint8_t kDeviceB = 0x21;
constexpr uint8_t kOtherNode = 0x37;  // the simulated device's other node

CanFrame responseFrom(uint8_t source, uint8_t marker) {
  return extendedFrame(composeIdentifier(kPriorityDefault, kPfMemoryAccessResponse, kTool, source),
                       {marker});
}

CanFrame claimFrom(uint8_t source) {
  return extendedFrame(
      composeIdentifier(kPriorityDefault, kPfAddressClaimed, kGlobalAddress, source), {});
}

std::vector<CanFrame> readAll(const Adapter& view) {
  std::vector<CanFrame> frames;
  CanFrame frame{};
  while (adapterRead(view, &frame, nullptr) == kAdapterOk) {
    frames.push_back(frame);
  }
  return frames;
}

// Identifier and first data byte: enough to tell the frames of these tests apart.
std::vector<std::pair<uint32_t, uint8_t>> keys(const std::vector<CanFrame>& frames) {
  std::vector<std::pair<uint32_t, uint8_t>> out;
  for (const CanFrame& frame : frames) {
    out.emplace_back(frame.id, frame.data[0]);
  }
  return out;
}

// A router over the virtual bus with sessions for devices A and B; frames are put on the bus
// as a node would.
struct RouterRig {
  VirtualBus bus;
  SessionRouter router;
  Adapter a{};
  Adapter b{};
  int node = 0;  // the sender context of the frames the test puts on the bus

  RouterRig() {
    router.shared = virtualBusAdapter(bus);
    EXPECT_TRUE(routerAddSession(router, kDeviceA, &a));
    EXPECT_TRUE(routerAddSession(router, kDeviceB, &b));
  }
  AdapterStatus open(const Adapter& view, uint32_t kbitPerSecond = 250) {
    return adapterInitialize(view, kbitPerSecond);
  }
  void send(const CanFrame& frame) { busTransmit(bus, &node, frame); }
};

TEST(SessionRouter, HandsEachFrameToTheSessionOfItsSenderAndTheRestToEverySession) {
  RouterRig rig;
  ASSERT_EQ(rig.open(rig.a), kAdapterOk);
  ASSERT_EQ(rig.open(rig.b), kAdapterOk);
  const CanFrame standard = makeFrame(0x123, kMsgTypeStandard, 1, {0x55});
  rig.send(responseFrom(kDeviceA, 1));
  rig.send(responseFrom(kDeviceB, 2));
  rig.send(claimFrom(kOtherNode));
  rig.send(standard);  // no J1939 source: nobody's in particular
  rig.send(responseFrom(kDeviceB, 3));
  rig.send(responseFrom(kDeviceA, 4));

  EXPECT_EQ(keys(readAll(rig.a)), keys({responseFrom(kDeviceA, 1), claimFrom(kOtherNode), standard,
                                        responseFrom(kDeviceA, 4)}));
  EXPECT_EQ(keys(readAll(rig.b)), keys({responseFrom(kDeviceB, 2), claimFrom(kOtherNode), standard,
                                        responseFrom(kDeviceB, 3)}));
  CanFrame frame{};
  EXPECT_EQ(adapterRead(rig.a, &frame, nullptr), kRouterNothingToRead);
  EXPECT_TRUE(rig.bus.toolQueue.empty());
}

TEST(SessionRouter, WritesGoStraightToTheSharedAdapter) {
  RouterRig rig;
  rig.bus.tracing = true;
  ASSERT_EQ(rig.open(rig.a), kAdapterOk);
  ASSERT_EQ(rig.open(rig.b), kAdapterOk);
  CanFrame first = extendedFrame(
      composeIdentifier(kPriorityDefault, kPfMemoryAccessRequest, kDeviceA, kTool), {1});
  CanFrame second = extendedFrame(
      composeIdentifier(kPriorityDefault, kPfMemoryAccessRequest, kDeviceB, kTool), {2});
  EXPECT_EQ(adapterWrite(rig.a, first), kAdapterOk);
  EXPECT_EQ(adapterWrite(rig.b, second), kAdapterOk);
  ASSERT_EQ(rig.bus.trace.size(), 2u);
  EXPECT_EQ(keys({rig.bus.trace[0].frame, rig.bus.trace[1].frame}), keys({first, second}));
}

TEST(SessionRouter, OpensTheSharedAdapterOnceAndReleasesItWithTheLastSession) {
  RouterRig rig;
  rig.bus.initializeStatus = 0x4;  // the first attempt fails as the backend says
  EXPECT_EQ(rig.open(rig.a), 0x4u);
  EXPECT_EQ(rig.router.openSessions, 0u);
  rig.bus.initializeStatus = kAdapterOk;
  ASSERT_EQ(rig.open(rig.a), kAdapterOk);
  ASSERT_EQ(rig.open(rig.b), kAdapterOk);
  EXPECT_EQ(rig.bus.initializeCalls, 2u);  // the failed one and one for both sessions

  // A third session cannot join the bus at another bit rate, and says so.
  Adapter c{};
  ASSERT_TRUE(routerAddSession(rig.router, 0x22, &c));
  EXPECT_EQ(rig.open(c, 500), kRouterBitRateDiffers);
  char text[kAdapterErrorTextSize] = {};
  EXPECT_EQ(adapterErrorText(c, kRouterBitRateDiffers, text), kAdapterOk);
  EXPECT_STREQ(text, "The shared CAN adapter is already open at another bit rate.");

  // A released session neither reads nor writes; its device's frames are dropped, the others'
  // still reach the session that is open, and the shared adapter stays open for it.
  EXPECT_EQ(adapterRelease(rig.a), kAdapterOk);
  EXPECT_TRUE(rig.bus.open);
  EXPECT_EQ(rig.bus.releaseCalls, 0u);
  rig.send(responseFrom(kDeviceA, 1));
  rig.send(claimFrom(kOtherNode));
  EXPECT_EQ(keys(readAll(rig.b)), keys({claimFrom(kOtherNode)}));
  EXPECT_EQ(rig.router.sessions[0].droppedWhileClosed, 1u);
  CanFrame frame = responseFrom(kDeviceA, 2);
  EXPECT_EQ(adapterRead(rig.a, &frame, nullptr), kRouterSessionClosed);
  EXPECT_EQ(adapterWrite(rig.a, frame), kRouterSessionClosed);

  EXPECT_EQ(adapterRelease(rig.b), kAdapterOk);
  EXPECT_FALSE(rig.bus.open);
  EXPECT_EQ(rig.bus.releaseCalls, 1u);
}

TEST(SessionRouter, KeepsABoundedQueuePerSessionAndCountsWhatItDrops) {
  RouterRig rig;
  ASSERT_EQ(rig.open(rig.a), kAdapterOk);
  ASSERT_EQ(rig.open(rig.b), kAdapterOk);
  const size_t sent = kRoutedQueueFrames + 6;
  for (size_t i = 0; i < sent; ++i) {
    rig.send(responseFrom(kDeviceB, static_cast<uint8_t>(i)));
  }
  // A reads and finds nothing of its own, while B, which does not read, fills up.
  CanFrame frame{};
  EXPECT_EQ(adapterRead(rig.a, &frame, nullptr), kRouterNothingToRead);
  EXPECT_EQ(adapterRead(rig.a, &frame, nullptr), kRouterNothingToRead);
  const RoutedSession& b = rig.router.sessions[1];
  EXPECT_EQ(b.received.size(), kRoutedQueueFrames);
  EXPECT_EQ(b.dropped, 6u);
  const std::vector<CanFrame> read = readAll(rig.b);
  ASSERT_EQ(read.size(), kRoutedQueueFrames);
  for (size_t i = 0; i < read.size(); ++i) {
    ASSERT_EQ(read[i].data[0], static_cast<uint8_t>(i)) << "in order, the oldest kept";
  }
}

TEST(SessionRouter, RefusesAnAddressThatIsNoNodesOrThatAnotherSessionHas) {
  SessionRouter router;
  router.shared = Adapter{};  // no wait: the views have none either
  Adapter view{};
  EXPECT_FALSE(routerAddSession(router, kNullAddress, &view));
  EXPECT_FALSE(routerAddSession(router, kGlobalAddress, &view));
  ASSERT_TRUE(routerAddSession(router, kDeviceA, &view));
  EXPECT_EQ(view.wait, nullptr);
  EXPECT_FALSE(routerAddSession(router, kDeviceA, &view));
  EXPECT_EQ(router.sessions.size(), 1u);
}

// One job of the pair on its own tool node (claim counter, NAME, console) on the shared bus,
// whose adapter is its view of the router.
struct Session {
  uint8_t target = 0;
  VirtualPlatform vp;
  ToolNode node;
  std::unique_ptr<FlashJob> job = std::make_unique<FlashJob>(node);
  Adapter view{};
  SimDevice* device = nullptr;
  std::vector<uint8_t> image;
  uint64_t startMicros = 0;
  bool opened = false;
  bool finished = false;

  Session() = default;
  ~Session() { simDeviceDestroy(device); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

struct TwoSessionRow {
  const char* name;
  bool fast;  // --fast on both, frames taking their time on the wire
  size_t sizeA;
  size_t sizeB;
  uint64_t startBMillis;  // B opens this long after A
  bool otherNodeTraffic;  // device A also plays another node that claims and chatters
};

const TwoSessionRow kTwoSessionRows[] = {
    {"paced_same_start", false, 6000, 3001, 0, false},
    {"paced_b_joins_mid_transfer", false, 5000, 4098, 400, true},
    {"fast_on_the_wire", true, 20000, 9001, 0, true},
};

class TwoSessions : public ::testing::TestWithParam<TwoSessionRow> {};

void expectFlashHolds(const Session& session) {
  const uint8_t* flash = simDeviceFlash(*session.device);
  const size_t padded = (session.image.size() + 3) & ~size_t{3};
  EXPECT_EQ(simDeviceBytesWritten(*session.device), padded);
  for (size_t i = 0; i < padded; ++i) {
    const uint8_t expected = i < session.image.size() ? session.image[i] : 0xFF;
    ASSERT_EQ(flash[i], expected) << "device 0x" << std::hex << int{session.target} << " byte "
                                  << std::dec << i;
  }
}

// The identifiers of the frame log lines in a console ("<s>.<ms>.<us> <hex>h <len> ...").
std::vector<uint32_t> loggedIdentifiers(const std::string& console) {
  std::vector<uint32_t> ids;
  std::istringstream in(console);
  std::string line;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    const size_t h = line.find("h ", space == std::string::npos ? 0 : space);
    if (space == std::string::npos || h == std::string::npos || line.find('.') > space) {
      continue;
    }
    ids.push_back(
        static_cast<uint32_t>(std::stoul(line.substr(space + 1, h - space - 1), nullptr, 16)));
  }
  return ids;
}

// What a device put on the bus for the tool, in order: the frames its job must have read.
std::vector<uint32_t> sentToTool(const VirtualBus& bus, uint8_t device) {
  std::vector<uint32_t> ids;
  for (const BusTraceEntry& entry : bus.trace) {
    if (!entry.fromTool && identifierSource(entry.frame.id) == device &&
        identifierDestination(entry.frame.id) == kTool) {
      ids.push_back(entry.frame.id);
    }
  }
  return ids;
}

// The frames from `device` in a job's frame log.
std::vector<uint32_t> loggedFrom(const std::string& console, uint8_t device) {
  std::vector<uint32_t> ids;
  for (uint32_t id : loggedIdentifiers(console)) {
    if (identifierSource(id) == device) {
      ids.push_back(id);
    }
  }
  return ids;
}

// The bus trace's index of the first and the last TP.DT the tool sent to `device`.
std::pair<size_t, size_t> packetSpan(const VirtualBus& bus, uint8_t device) {
  std::pair<size_t, size_t> span{SIZE_MAX, 0};
  for (size_t i = 0; i < bus.trace.size(); ++i) {
    const BusTraceEntry& entry = bus.trace[i];
    if (entry.fromTool && identifierPduFormat(entry.frame.id) == kPfTransportData &&
        identifierDestination(entry.frame.id) == device) {
      span.first = std::min(span.first, i);
      span.second = i;
    }
  }
  return span;
}

TEST_P(TwoSessions, FlashTwoDevicesAtOnceOverOneAdapterFromOneAddress) {
  const TwoSessionRow& row = GetParam();
  TempWorkDir dir;
  VirtualBus bus;
  bus.tracing = true;
  bus.wireTime = row.fast;
  SessionRouter router;
  router.shared = virtualBusAdapter(bus);
  Session sessions[2];
  const uint8_t targets[2] = {kDeviceA, kDeviceB};
  const size_t sizes[2] = {row.sizeA, row.sizeB};
  for (int i = 0; i < 2; ++i) {
    Session& s = sessions[i];
    s.target = targets[i];
    connectNode(s.node, bus, s.vp);
    ASSERT_TRUE(routerAddSession(router, s.target, &s.view));
    s.node.adapter = s.view;
    SimDeviceOptions options;
    options.address = s.target;
    options.name = simDeviceDefaultName() + static_cast<uint64_t>(i);
    options.otherNodes = i == 0 && row.otherNodeTraffic;
    options.minPacketGapMicros = row.fast ? 0 : options.minPacketGapMicros;
    s.device = simDeviceAttach(bus, options);
    s.image = JobRig::makeImage(sizes[i]);
    dir.writeFile("image" + std::to_string(i) + ".bin", s.image);
  }
  sessions[1].startMicros = row.startBMillis * 1000;

  // The two loops take turns, one iteration each, as one thread drives both sessions.
  const uint64_t start = bus.nowMicros;
  while (!(sessions[0].finished && sessions[1].finished) &&
         bus.nowMicros - start < 600ull * 1000000) {
    for (int i = 0; i < 2; ++i) {
      Session& s = sessions[i];
      if (!s.opened && bus.nowMicros - start >= s.startMicros) {
        LaunchOptions launch =
            JobRig::options("image" + std::to_string(i) + ".bin", s.target, kTool);
        launch.settings.fast = row.fast;
        ASSERT_TRUE(openJob(*s.job, launch));
        s.opened = true;
      } else if (s.opened && !s.finished && s.job->outcome == JobOutcome::Running) {
        runLoopIteration(s.node);
      } else if (s.opened && !s.finished) {
        finishJobs(s.node);
        adapterRelease(s.node.adapter);
        s.finished = true;
      }
    }
  }
  busFlushTool(bus);

  for (int i = 0; i < 2; ++i) {
    const Session& s = sessions[i];
    const Session& other = sessions[1 - i];
    SCOPED_TRACE(i == 0 ? "session A" : "session B");
    ASSERT_TRUE(s.finished);
    EXPECT_EQ(s.job->outcome, JobOutcome::Succeeded) << s.vp.errors;
    expectFlashHolds(s);
    EXPECT_TRUE(simDeviceStarted(*s.device));
    EXPECT_EQ(simDeviceViolations(*s.device), std::vector<std::string>{});
    // Each job heard its own device's claim and never the other's; another node's reached
    // both.
    const std::string& console = s.vp.console;
    EXPECT_NE(console.find(formatText("Claim from address 0x%02X", s.target)), std::string::npos);
    EXPECT_EQ(console.find(formatText("Claim from address 0x%02X", other.target)),
              std::string::npos);
    EXPECT_EQ(
        console.find(formatText("Claim from address 0x%02X", kOtherNode)) != std::string::npos,
        row.otherNodeTraffic);
    EXPECT_NE(console.find(kSucceeded), std::string::npos);
    // Every frame its device sent the tool reached this job's log, in order, and none reached
    // the other job's.
    ASSERT_GT(sentToTool(bus, s.target).size(), 10u);
    EXPECT_EQ(loggedFrom(console, s.target), sentToTool(bus, s.target));
    EXPECT_EQ(loggedFrom(other.vp.console, s.target), std::vector<uint32_t>{});
    EXPECT_EQ(s.vp.pauses, 1u);
    const RoutedSession& routed = router.sessions[static_cast<size_t>(i)];
    EXPECT_EQ(routed.dropped, 0u);
    EXPECT_TRUE(routed.received.empty());
  }
  // The shared adapter was opened once, released once, and nothing was left in it.
  EXPECT_EQ(bus.initializeCalls, 1u);
  EXPECT_EQ(bus.releaseCalls, 1u);
  EXPECT_TRUE(bus.toolQueue.empty());
  // At the same time: each transfer's packets began before the other's ended.
  const auto [firstA, lastA] = packetSpan(bus, kDeviceA);
  const auto [firstB, lastB] = packetSpan(bus, kDeviceB);
  EXPECT_LT(firstA, lastB);
  EXPECT_LT(firstB, lastA);
}

INSTANTIATE_TEST_SUITE_P(Rows, TwoSessions, ::testing::ValuesIn(kTwoSessionRows),
                         [](const ::testing::TestParamInfo<TwoSessionRow>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
