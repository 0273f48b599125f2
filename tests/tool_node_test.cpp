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
#include "flash/scan_run.h"
#include "report/console.h"
#include "sim/device/sim_device.h"
#include "sim/device/sim_device_set.h"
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

struct ScanRow {
  const char* name;
  const char* devices;   // the simulated devices, as TAVRIN_SIM_OPTIONS gives them
  uint32_t waitSeconds;  // --wait-for-device
  int status;
  std::vector<uint8_t> listed;           // the addresses the table and the record name, in order
  size_t claims;                         // the tool's Address Claimed frames
  size_t requests;                       // and its Requests for Address Claimed
  uint64_t stopAtMicros = kNeverMicros;  // the operator's stop, from the start
};

const ScanRow kScanRows[] = {
    {"three_devices", "devices=32,33,34", 0, kExitOk, {32, 33, 34}, 10, 1},
    {"a_late_claim_missed", "devices=32,33 33:late-claim", 0, kExitOk, {32}, 10, 1},
    // Asked again once a second: at the start and one second on, then the time is up.
    {"a_late_claim_waited_for", "devices=32,33 33:late-claim", 2, kExitOk, {32, 33}, 10, 2},
    {"a_claim_at_power_up_too", "devices=40,41 41:claim-at-start", 0, kExitOk, {40, 41}, 10, 1},
    {"nobody", "no-claim", 0, kExitNotDetected, {}, 10, 1},
    {"nobody_in_a_wait", "no-claim", 1, kExitNotDetected, {}, 10, 1},
    // The other node defends its address at once: no further claim, no Request.
    {"a_node_on_the_tools_address", "other-node=0x80", 0, kExitCannotOpen, {}, 1, 0},
    // Stopped while a node that does not answer is asked: what was heard is listed.
    {"a_stop_while_asking",
     "devices=32,33 33:ident-answer=silent",
     0,
     kExitInterrupted,
     {32, 33},
     10,
     1,
     500000},
};

class Scan : public ::testing::TestWithParam<ScanRow> {};

// A scan claims the tool's address, asks every node once (again each second while
// --wait-for-device waits), asks each node that claimed which unit it is, and lists them by
// address with NAME and identification: on standard output and one record line each. It
// sends nothing else: no DM14, no transfer of its own.
TEST_P(Scan, ListsEveryNodeThatClaimedAndSendsNothingElse) {
  const ScanRow& row = GetParam();
  TempWorkDir dir;
  VirtualBus bus;
  bus.tracing = true;
  VirtualPlatform vp;
  ToolNode node;
  connectNode(node, bus, vp);
  if (row.stopAtMicros != kNeverMicros) {
    vp.stopAtMicros = bus.nowMicros + row.stopAtMicros;
  }
  SimDeviceSet set;
  std::string error;
  ASSERT_TRUE(simDeviceParseSet(row.devices, SimDeviceOptions{}, &set, &error)) << error;
  const std::vector<SimDevice*> devices = simDeviceAttachSet(bus, set);
  LaunchOptions options = JobRig::options("", kGlobalAddress, kTool);
  options.settings.scan = true;
  options.settings.waitForDeviceSeconds = row.waitSeconds;
  options.settings.recordPath = "scan.jsonl";

  EXPECT_EQ(runScan(node, options), row.status) << vp.errors;
  busFlushTool(bus);
  for (SimDevice* device : devices) {
    EXPECT_EQ(simDeviceViolations(*device), std::vector<std::string>{});
    simDeviceDestroy(device);
  }

  // Besides claiming and the Requests for Address Claimed (to global): each node listed asked
  // for its three identification groups, and the clear to send and acknowledgement of an
  // answer over the transport; no DM14, nothing to a node not listed.
  size_t claims = 0;
  size_t requests = 0;
  size_t asked = 0;
  for (const BusTraceEntry& entry : bus.trace) {
    const uint32_t id = entry.frame.id;
    const uint8_t to = identifierDestination(id);
    if (!entry.fromTool) continue;
    switch (identifierPduFormat(id)) {
      case kPfAddressClaimed: ++claims; break;
      case kPfRequest: ++(to == kGlobalAddress ? requests : asked); break;
      case kPfTransportControl: break;
      default: ADD_FAILURE() << formatText("the tool sent %08X", static_cast<unsigned>(id));
    }
    EXPECT_TRUE(to == kGlobalAddress || std::count(row.listed.begin(), row.listed.end(), to) == 1)
        << formatText("%08X", static_cast<unsigned>(id));
  }
  EXPECT_EQ(claims, row.claims);
  EXPECT_EQ(requests, row.requests);
  EXPECT_EQ(asked, 3 * row.listed.size());
  EXPECT_EQ(vp.pauses, row.status == kExitInterrupted ? 0u : 1u);  // no key after a stop
  EXPECT_EQ(node.logs.frameLog, nullptr);

  const std::vector<std::string> records = linesOf(dir.readFile("scan.jsonl"));
  ASSERT_EQ(records.size(), std::max<size_t>(row.listed.size(), 1));
  if (row.listed.empty()) {
    EXPECT_EQ(vp.console.find("Nodes on the bus"), std::string::npos);
    EXPECT_NE(records[0].find("\"target_address\":null,\"target_name\":null"), std::string::npos)
        << records[0];
    EXPECT_NE(records[0].find(formatText("\"exit_status\":%d,", row.status)), std::string::npos);
    return;
  }
  const size_t table = vp.console.find(
      formatText("\nNodes on the bus: %u\n", static_cast<unsigned>(row.listed.size())));
  ASSERT_NE(table, std::string::npos) << vp.console;
  const std::vector<std::string> lines = linesOf(vp.console.substr(table + 1));
  ASSERT_GE(lines.size(), row.listed.size() + 2);
  for (size_t i = 0; i < row.listed.size(); ++i) {
    const uint8_t address = row.listed[i];
    const uint64_t name = simDeviceDefaultName() + i;
    const std::string hex = formatText("%016llX", static_cast<unsigned long long>(name));
    EXPECT_EQ(lines[i + 2].rfind(formatText("%4u  0x%02X  %s  0x%06X", address, address,
                                            hex.c_str(), decodeName(name).identityNumber),
                                 0),
              0u)
        << lines[i + 2];
    EXPECT_NE(records[i].find(formatText("\"mode\":\"scan\"")), std::string::npos);
    EXPECT_NE(records[i].find(formatText("\"target_address\":%u,\"target_name\":{\"hex\":\"%s\"",
                                         address, hex.c_str())),
              std::string::npos)
        << records[i];
    EXPECT_NE(records[i].find(std::string("\"outcome\":\"") + exitStatusWord(row.status) + "\""),
              std::string::npos);
    if (row.status != kExitOk) {
      continue;
    }
    const std::string serial = formatText("SIM-%04X", address);
    EXPECT_NE(records[i].find("\"serial_number\":\"" + serial + "\""), std::string::npos);
    EXPECT_NE(lines[i + 2].find("\"" + serial + "\"  \"SIM-APP-1.0\""), std::string::npos)
        << lines[i + 2];
  }
}

INSTANTIATE_TEST_SUITE_P(ToolNode, Scan, ::testing::ValuesIn(kScanRows),
                         [](const ::testing::TestParamInfo<ScanRow>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace

TEST(ToolNode, TwoJobsFlashTwoDevices) {
  for (const TwoJobsRow& row : kTwoJobsRows) {
    SCOPED_TRACE(row.name);
    flashTwoDevices(row);
  }
}
