// The tool node and its jobs: two jobs on one node and one adapter flash two simulated devices
// at the same time, the node claiming its address once, every frame of both exchanges and both
// devices' claims in the one candump log.
#include "flash/tool_node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "can/j1939.h"
#include "can/j1939_name.h"
#include "flash/run_job.h"
#include "report/console.h"
#include "sim/device/sim_device.h"
#include "tests/support/test_rig.h"

namespace {

constexpr uint8_t kTool = 0x80;
constexpr uint8_t kTargets[2] = {0x20, 0x21};

struct TwoJobsRow {
  const char* name;
  bool fast;  // --fast for the run, frames taking their time on the wire
  size_t sizes[2];
};

const TwoJobsRow kTwoJobsRows[] = {
    {"paced", false, {6000, 3001}},
    {"fast_on_the_wire", true, {20000, 9001}},
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

// "18EEFF20#DEBC..." for a frame, as a candump line writes it.
std::string candumpFrame(const CanFrame& frame) {
  std::string text = formatText("%08X#", static_cast<unsigned>(frame.id));
  for (uint8_t i = 0; i < frame.len; ++i) {
    text += formatText("%02X", static_cast<unsigned>(frame.data[i]));
  }
  return text;
}

// The frames of the candump log, in order.
std::vector<std::string> candumpFrames(const std::string& log) {
  std::vector<std::string> frames;
  for (const std::string& line : linesOf(log)) {
    std::istringstream in(line);
    std::string stamp, interfaceName, frame;
    in >> stamp >> interfaceName >> frame;
    frames.push_back(frame);
  }
  return frames;
}

size_t countOf(const std::vector<CanFrame>& frames, uint8_t pduFormat) {
  size_t n = 0;
  for (const CanFrame& frame : frames) {
    n += identifierPduFormat(frame.id) == pduFormat ? 1u : 0u;
  }
  return n;
}

struct Device {
  SimDevice* sim = nullptr;
  std::vector<uint8_t> image;
  ~Device() { simDeviceDestroy(sim); }
};

void flashTwoDevices(const TwoJobsRow& row) {
  TempWorkDir dir;
  VirtualBus bus;
  bus.tracing = true;
  bus.wireTime = row.fast;
  VirtualPlatform vp;
  ToolNode node;
  connectNode(node, bus, vp);
  Device devices[2];
  std::unique_ptr<FlashJob> jobs[2] = {std::make_unique<FlashJob>(node),
                                       std::make_unique<FlashJob>(node)};
  LaunchOptions options[2];
  for (int i = 0; i < 2; ++i) {
    SimDeviceOptions device;
    device.address = kTargets[i];
    device.name = simDeviceDefaultName() + static_cast<uint64_t>(i);
    device.minPacketGapMicros = row.fast ? 0 : device.minPacketGapMicros;
    devices[i].sim = simDeviceAttach(bus, device);
    devices[i].image = JobRig::makeImage(row.sizes[i]);
    const std::string path = "image" + std::to_string(i) + ".bin";
    dir.writeFile(path, devices[i].image);
    options[i] = JobRig::options(path, kTargets[i], kTool, true);
    options[i].settings.fast = row.fast;
    options[i].settings.candumpPath = "run.log";
    options[i].settings.interfaceName = "vsim0";
  }
  FlashJob* const run[2] = {jobs[0].get(), jobs[1].get()};

  EXPECT_EQ(runJobs(node, run, options, 2), kExitOk) << vp.errors;
  busFlushTool(bus);

  // Each device holds its own image, started, and saw nothing amiss.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "device 0x20" : "device 0x21");
    EXPECT_EQ(jobs[i]->outcome, JobOutcome::Succeeded);
    const std::vector<uint8_t>& image = devices[i].image;
    const size_t padded = (image.size() + 3) & ~size_t{3};
    ASSERT_EQ(simDeviceBytesWritten(*devices[i].sim), padded);
    std::vector<uint8_t> expected = image;
    expected.resize(padded, 0xFF);
    const uint8_t* flash = simDeviceFlash(*devices[i].sim);
    EXPECT_EQ(std::vector<uint8_t>(flash, flash + padded), expected);
    EXPECT_TRUE(simDeviceStarted(*devices[i].sim));
    EXPECT_EQ(simDeviceViolations(*devices[i].sim), std::vector<std::string>{});
    EXPECT_NE(vp.console.find(formatText("Claim from address 0x%02X", kTargets[i])),
              std::string::npos);
    EXPECT_TRUE(jobs[i]->keeping.targetNameSeen);
  }
  // The node claimed once for both: ten claims, one Request.
  std::vector<CanFrame> sent;
  std::vector<CanFrame> read;  // what the devices sent: every frame the tool read
  for (const BusTraceEntry& entry : bus.trace) {
    (entry.fromTool ? sent : read).push_back(entry.frame);
  }
  EXPECT_EQ(countOf(sent, kPfAddressClaimed), 10u);
  EXPECT_EQ(countOf(sent, kPfRequest), 1u);
  EXPECT_EQ(bus.initializeCalls, 1u);
  EXPECT_EQ(vp.pauses, 1u);
  // One candump log: every frame on the bus, the tool's and both devices' (their claims
  // among them).
  const std::vector<std::string> logged = candumpFrames(dir.readFile("run.log"));
  std::vector<std::string> onBus;
  for (const BusTraceEntry& entry : bus.trace) {
    onBus.push_back(candumpFrame(entry.frame));
  }
  EXPECT_EQ(logged.size(), onBus.size());
  for (int i = 0; i < 2; ++i) {
    uint8_t name[8];
    nameToBytes(simDeviceDefaultName() + static_cast<uint64_t>(i), name);
    CanFrame claim{};
    claim.id = composeIdentifier(kPriorityDefault, kPfAddressClaimed, kGlobalAddress, kTargets[i]);
    claim.len = 8;
    std::copy(name, name + 8, claim.data);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), candumpFrame(claim)), 1);
    const uint32_t request =
        composeIdentifier(kPriorityDefault, kPfMemoryAccessRequest, kTargets[i], kTool);
    const uint32_t response =
        composeIdentifier(kPriorityDefault, kPfMemoryAccessResponse, kTool, kTargets[i]);
    size_t requests = 0;
    size_t responses = 0;
    for (const std::string& frame : logged) {
      requests += frame.rfind(formatText("%08X#", static_cast<unsigned>(request)), 0) == 0;
      responses += frame.rfind(formatText("%08X#", static_cast<unsigned>(response)), 0) == 0;
    }
    EXPECT_GT(requests, 3u);
    EXPECT_GE(responses, requests);  // a Proceed, then the Operation Completed
  }
  // At the same time: each transfer's packets began before the other's ended.
  size_t first[2] = {SIZE_MAX, SIZE_MAX};
  size_t last[2] = {0, 0};
  for (size_t i = 0; i < bus.trace.size(); ++i) {
    const CanFrame& frame = bus.trace[i].frame;
    for (int d = 0; d < 2; ++d) {
      if (bus.trace[i].fromTool && identifierPduFormat(frame.id) == kPfTransportData &&
          identifierDestination(frame.id) == kTargets[d]) {
        first[d] = std::min(first[d], i);
        last[d] = i;
      }
    }
  }
  EXPECT_LT(first[0], last[1]);
  EXPECT_LT(first[1], last[0]);
  EXPECT_TRUE(bus.toolQueue.empty());
  EXPECT_EQ(node.logs.candump, nullptr);
  EXPECT_EQ(node.logs.frameLog, nullptr);
}

}  // namespace

TEST(ToolNode, TwoJobsFlashTwoDevices) {
  for (const TwoJobsRow& row : kTwoJobsRows) {
    SCOPED_TRACE(row.name);
    flashTwoDevices(row);
  }
}
