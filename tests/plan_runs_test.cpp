// Whole runs of a plan (--plan) through the program's own top level on the virtual bus, with
// the simulated devices of one devices= list: every device flashed side by side from one tool
// address, a line for each on standard output as it ends, a record line for each, the exit
// status of the first device in the plan that did not succeed, and the operator's stop that
// reaches every device.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/program.h"
#include "can/identification_codec.h"
#include "can/j1939.h"
#include "flash/launch_options.h"
#include "report/console.h"
#include "sim/device/sim_device_set.h"
#include "tests/support/test_rig.h"

namespace {

using nlohmann::json;

constexpr size_t kImageBytes = 20000;

struct PlanRow {
  const char* name;
  const char* devices;                // TAVRIN_SIM_OPTIONS of the bus
  std::vector<unsigned> plan;         // the plan's addresses, in its order
  std::vector<const char*> options;   // before the positionals
  bool wireTime;                      // frames take their time on the wire
  int status;                         // the run's exit status
  std::vector<const char*> outcomes;  // each device's record outcome, in the plan's order
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// One image per address, each its own bytes.
std::vector<uint8_t> imageFor(unsigned address) {
  std::vector<uint8_t> image = JobRig::makeImage(kImageBytes);
  for (size_t i = 0; i < image.size(); ++i) {
    image[i] = static_cast<uint8_t>(image[i] ^ (address * 7 + i / 1000));
  }
  return image;
}

struct PlanRun {
  TestRig rig;
  std::vector<SimDevice*> devices;
  std::vector<unsigned> deviceAddresses;
  int status = -1000;
  ~PlanRun() {
    for (SimDevice* device : devices) simDeviceDestroy(device);
  }
};

// Writes the images and the plan, puts the devices on the bus and runs tavrin with the plan.
void runPlan(PlanRun& run, const PlanRow& row, const char* record = "--record=run.jsonl") {
  TestRig& rig = run.rig;
  rig.bus.wireTime = row.wireTime;
  rig.bus.tracing = true;
  SimDeviceOptions base;
  base.minPacketGapMicros = row.wireTime ? 0 : base.minPacketGapMicros;
  SimDeviceSet set;
  std::string error;
  ASSERT_TRUE(simDeviceParseSet(row.devices, base, &set, &error)) << error;
  run.devices = simDeviceAttachSet(rig.bus, set);
  for (const SimDeviceOptions& device : set.devices) run.deviceAddresses.push_back(device.address);
  std::string plan;
  for (unsigned address : row.plan) {
    const std::string image = "dev" + std::to_string(address) + ".bin";
    rig.writeFile(image, imageFor(address));
    plan += "[[device]]\naddress = " + std::to_string(address) + "\nimage = \"" + image + "\"\n";
  }
  rig.writeFile("plan.toml", std::vector<uint8_t>(plan.begin(), plan.end()));
  const Host host{rig.node.platform, nullptr, &rig.node.adapter,
                  [](void* context, const char*, const Platform&, bool) {
                    return Backend{*static_cast<const Adapter*>(context), nullptr, nullptr};
                  }};
  std::vector<const char*> argv = {"tavrin", "--plan=plan.toml", record};
  argv.insert(argv.end(), row.options.begin(), row.options.end());
  for (const char* word : {"250", "128", "log"}) argv.push_back(word);
  run.status = tavrinMain(static_cast<int>(argv.size()), argv.data(), host);
  busFlushTool(rig.bus);
}

const SimDevice* deviceAt(const PlanRun& run, unsigned address) {
  for (size_t i = 0; i < run.devices.size(); ++i) {
    if (run.deviceAddresses[i] == address) return run.devices[i];
  }
  return nullptr;
}

// A plan's devices flash side by side: each that claimed gets its own image, byte for byte,
// whatever another device does; the record has a line for each, saying how it ended and why;
// the exit status is the first failing device's in the plan's order.
TEST(PlanRuns, EveryDeviceOfThePlanIsFlashedAndAccountedFor) {
  const std::vector<PlanRow> rows = {
      {"four devices",
       "devices=32,33,34,35",
       {32, 33, 34, 35},
       {},
       false,
       kExitOk,
       {"succeeded", "succeeded", "succeeded", "succeeded"}},
      {"four devices, fast on the wire",
       "devices=32,33,34,35",
       {32, 33, 34, 35},
       {"--fast"},
       true,
       kExitOk,
       {"succeeded", "succeeded", "succeeded", "succeeded"}},
      // The tool's packets win arbitration over the devices' clears to send: eight windows
      // kept in the queue must still leave every device room to answer.
      {"eight devices, fast on the wire",
       "devices=32,33,34,35,36,37,38,39",
       {32, 33, 34, 35, 36, 37, 38, 39},
       {"--fast"},
       true,
       kExitOk,
       {"succeeded", "succeeded", "succeeded", "succeeded", "succeeded", "succeeded", "succeeded",
        "succeeded"}},
      {"one refuses its second block, one is nowhere",
       "devices=32,33,34,35 33:fail-block=2",
       {32, 33, 34, 35, 36},
       {},
       false,
       kExitProgrammingFailed,
       {"succeeded", "failed", "succeeded", "succeeded", "not-detected"}},
      {"the same, fast",
       "devices=32,33,34,35 33:fail-block=2",
       {32, 33, 34, 35, 36},
       {"--fast"},
       true,
       kExitProgrammingFailed,
       {"succeeded", "failed", "succeeded", "succeeded", "not-detected"}},
      {"the absent device first in the plan",
       "devices=32,33 33:fail-block=2",
       {36, 33, 32},
       {},
       false,
       kExitNotDetected,
       {"not-detected", "failed", "succeeded"}},
  };
  for (const PlanRow& row : rows) {
    SCOPED_TRACE(row.name);
    PlanRun run;
    runPlan(run, row);
    EXPECT_EQ(run.status, row.status) << run.rig.vp.errors;
    const std::vector<std::string> records = linesOf(TempWorkDir::readFile("run.jsonl"));
    ASSERT_EQ(records.size(), row.plan.size());
    const std::vector<std::string> out = linesOf(run.rig.vp.console);
    size_t succeeded = 0;
    for (size_t i = 0; i < row.plan.size(); ++i) {
      const unsigned address = row.plan[i];
      SCOPED_TRACE(address);
      const json record = json::parse(records[i]);
      EXPECT_EQ(record["target_address"], address);
      EXPECT_EQ(record["outcome"], row.outcomes[i]);
      const std::string outcome = row.outcomes[i];
      // Standard output: the device's line, its address, its outcome, its bytes, its time.
      const std::regex line(formatText("%5u  %-13s [0-9]+/%u bytes  [0-9]+\\.[0-9] s", address,
                                       outcome.c_str(), static_cast<unsigned>(kImageBytes)));
      size_t found = 0;
      for (const std::string& text : out) found += std::regex_match(text, line) ? 1u : 0u;
      EXPECT_EQ(found, 1u) << run.rig.vp.console;
      const SimDevice* device = deviceAt(run, address);
      if (outcome == "succeeded") {
        succeeded += 1;
        ASSERT_NE(device, nullptr);
        const std::vector<uint8_t> image = imageFor(address);
        ASSERT_EQ(simDeviceBytesWritten(*device), image.size());
        const uint8_t* flash = simDeviceFlash(*device);
        EXPECT_EQ(std::vector<uint8_t>(flash, flash + image.size()), image);
        EXPECT_TRUE(simDeviceStarted(*device));
        // Which unit said what: the identification's lines carry the device's address.
        for (const char* said : {"Device: ", "Software before: ", "Software after: "}) {
          EXPECT_NE(run.rig.vp.errors.find(formatText("%u: %s", address, said)), std::string::npos)
              << said;
        }
        EXPECT_EQ(record["bytes_acknowledged"], kImageBytes);
      } else if (outcome == "failed") {
        EXPECT_NE(record["reason"].get<std::string>().find("Operation Failed"), std::string::npos)
            << record["reason"];
        EXPECT_FALSE(simDeviceStarted(*device));
      } else {
        EXPECT_EQ(device, nullptr);
        EXPECT_NE(record["reason"].get<std::string>().find(
                      formatText("No address claim from address %u", address)),
                  std::string::npos)
            << record["reason"];
      }
    }
    for (const SimDevice* device : run.devices) {
      EXPECT_EQ(simDeviceViolations(*device), std::vector<std::string>{});
    }
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out.back(), "Press any key to continue . . .");
    EXPECT_TRUE(
        std::regex_match(out[out.size() - 2],
                         std::regex(formatText("Plan: %u of %u devices succeeded in [0-9.]+ s.*",
                                               static_cast<unsigned>(succeeded),
                                               static_cast<unsigned>(row.plan.size())))))
        << run.rig.vp.console;
    EXPECT_EQ(run.rig.vp.pauses, 1u);
    // One claim for the whole plan: ten Address Claimed, one Request for Address Claimed (the
    // record's identification asks with Requests of its own, to each device).
    size_t claims = 0;
    size_t requests = 0;
    for (const CanFrame& frame : run.rig.toolFrames()) {
      claims += identifierPduFormat(frame.id) == kPfAddressClaimed ? 1u : 0u;
      const bool forClaims = frame.data[1] == 0xEE && frame.data[2] == 0x00;  // 0x00EExx
      requests += identifierPduFormat(frame.id) == kPfRequest && forClaims ? 1u : 0u;
    }
    EXPECT_EQ(claims, 10u);
    EXPECT_EQ(requests, 1u);
  }
}

// The operator's stop amid the plan's run reaches every device: each transfer in progress
// aborted, each device told the exchange is over, every device's run interrupted.
TEST(PlanRuns, TheOperatorsStopReachesEveryDevice) {
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast" : "paced");
    const PlanRow row{"stop", "devices=32,33,34", {32, 33, 34}, {}, fast, kExitInterrupted, {}};
    PlanRun run;
    PlanRow asked = row;
    if (fast) asked.options = {"--fast"};
    // Well into every device's writing: the claims take a little over a second.
    run.rig.vp.stopAtMicros = run.rig.bus.nowMicros + (fast ? 1400000 : 3000000);
    runPlan(run, asked);
    EXPECT_EQ(run.status, kExitInterrupted);
    const std::vector<std::string> records = linesOf(TempWorkDir::readFile("run.jsonl"));
    ASSERT_EQ(records.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(json::parse(records[i])["outcome"], "interrupted") << records[i];
    }
    for (unsigned address : row.plan) {
      SCOPED_TRACE(address);
      bool aborted = false;
      bool closed = false;
      for (const CanFrame& frame : run.rig.toolFrames()) {
        if (identifierDestination(frame.id) != address) continue;
        aborted = aborted || (identifierPduFormat(frame.id) == kPfTransportControl &&
                              frame.data[0] == kTpCmAbort);
        closed = closed || (identifierPduFormat(frame.id) == kPfMemoryAccessRequest &&
                            ((frame.data[1] >> 1) & 7u) == 4u);
      }
      EXPECT_TRUE(aborted);
      EXPECT_TRUE(closed);
      EXPECT_FALSE(simDeviceStarted(*deviceAt(run, address)));
    }
    EXPECT_EQ(run.rig.vp.pauses, 0u);  // the operator is gone
  }
}

// A device whose flash is over while another's goes on is asked its new software as soon as
// its application claims its address again, not once the slowest device is done: an
// application that answers only for a while after its start (or a long plan) would leave
// its record without the software after.
TEST(PlanRuns, ADeviceDoneEarlyIsAskedItsSoftwareAsItStarts) {
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast" : "paced");
    PlanRow row{
        "",       "devices=32,33 reclaim-after-start software-after=APP-2.0 33:program-time=300000",
        {32, 33}, {},
        fast,     kExitOk,
        {}};
    if (fast) row.options = {"--fast"};
    PlanRun run;
    runPlan(run, row);
    ASSERT_EQ(run.status, kExitOk) << run.rig.vp.errors;
    // When each device claimed again (its last claim: its application's), and when the tool
    // asked the first for its Software Identification the last time (after the flash).
    uint64_t startedAt[2] = {0, 0};
    uint64_t askedAt = 0;
    for (const BusTraceEntry& entry : run.rig.bus.trace) {
      const CanFrame& frame = entry.frame;
      const unsigned source = identifierSource(frame.id);
      if (!entry.fromTool && identifierPduFormat(frame.id) == kPfAddressClaimed &&
          (source == 32 || source == 33)) {
        startedAt[source - 32] = entry.micros;
      }
      const uint32_t requested =
          uint32_t{frame.data[0]} | uint32_t{frame.data[1]} << 8 | uint32_t{frame.data[2]} << 16;
      if (entry.fromTool && identifierPduFormat(frame.id) == kPfRequest &&
          identifierDestination(frame.id) == 32 && requested == kPgnSoftwareIdentification) {
        askedAt = entry.micros;
      }
    }
    ASSERT_NE(startedAt[0], 0u);
    ASSERT_GT(askedAt, startedAt[0]);
    EXPECT_LT(askedAt, startedAt[1]) << "asked only once the other device was done";
    EXPECT_LT(askedAt - startedAt[0], 100000u);
    const std::vector<std::string> records = linesOf(TempWorkDir::readFile("run.jsonl"));
    ASSERT_EQ(records.size(), 2u);
    for (const std::string& text : records) {
      EXPECT_EQ(json::parse(text)["software_after"], json::array({"APP-2.0"})) << text;
    }
  }
}

// No output of a plan's run may be the plan file or one of its images, whatever path names
// it: opening it for writing would empty it. The run is refused before anything is opened.
TEST(PlanRuns, NoOutputIsThePlanOrOneOfItsImages) {
  struct Case {
    const char* record;
    const char* option;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"--record=run.jsonl", "--candump=./dev33.bin",
       "Cannot open candump log ./dev33.bin: it is the same file as the image dev33.bin.\n"},
      {"--record=run.jsonl", "--log=dev32.bin",
       "Cannot open log file dev32.bin: it is the same file as the image dev32.bin.\n"},
      {"--record=plan.toml", "--fast",
       "Cannot open record file plan.toml: it is the same file as the plan file plan.toml.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    PlanRun run;
    PlanRow row{"", "devices=32,33", {32, 33}, {c.option}, false, kExitCannotOpen, {}};
    runPlan(run, row, c.record);
    EXPECT_EQ(run.status, kExitCannotOpen);
    EXPECT_NE(run.rig.vp.errors.find(c.reason), std::string::npos) << run.rig.vp.errors;
    EXPECT_EQ(run.rig.bus.initializeCalls, 0u);
    for (unsigned address : {32u, 33u}) {
      const std::vector<uint8_t> image = imageFor(address);
      EXPECT_TRUE(TempWorkDir::readFile("dev" + std::to_string(address) + ".bin") ==
                  std::string(image.begin(), image.end()));
    }
    EXPECT_NE(TempWorkDir::readFile("plan.toml").find("[[device]]"), std::string::npos);
  }
}

}  // namespace
