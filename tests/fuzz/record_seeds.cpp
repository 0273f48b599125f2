// Writes the fuzzer's seed corpus: the frames the simulated device sends in a few typical
// runs, with their timing, in the fuzzer's record format. Replayed against the same job they
// drive it through the whole exchange, which random input alone rarely reaches.
//   record_seeds <directory>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "can/bit_rate.h"
#include "flash/run_job.h"
#include "fuzz_frames.h"
#include "sim/bus/virtual_bus.h"
#include "sim/device/sim_device.h"
#include "tests/support/job_rig.h"

namespace {

struct Seed {
  const char* name;
  void (*configure)(SimDeviceOptions&);
  bool identify = false;  // the run asks which unit the device is; the seed asks it of the target
};

const Seed kSeeds[] = {
    {"clean", [](SimDeviceOptions&) {}},
    {"seeds", [](SimDeviceOptions& o) { o.seedOnBoot = o.seedOnErase = o.seedOnStart = true; }},
    {"busy", [](SimDeviceOptions& o) { o.busyOnBoot = o.busyOnWrite = true; }},
    {"allowed_512", [](SimDeviceOptions& o) { o.allowedMax = 512; }},
    {"allowed_14", [](SimDeviceOptions& o) { o.allowedMax = 14; }},
    {"fail_write", [](SimDeviceOptions& o) { o.failWrite = 2; }},
    {"abort", [](SimDeviceOptions& o) { o.abortRts = 1; }},
    {"early_seed", [](SimDeviceOptions& o) { o.earlyResponse = SimEarlyResponse::Seed; }},
    {"others", [](SimDeviceOptions& o) { o.otherNodes = o.targetToOthers = true; }},
    {"identified", [](SimDeviceOptions&) {}, true},
    {"identified_by_broadcast",
     [](SimDeviceOptions& o) { o.identAnswer = SimIdentAnswer::Broadcast; }, true},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: record_seeds <directory>\n");
    return 2;
  }
  const std::string image = std::string(argv[1]) + "/.image.bin";
  std::FILE* f = std::fopen(image.c_str(), "wb");
  if (f == nullptr) return 1;
  for (int i = 0; i < 2100; ++i) std::fputc((i * 31 + 7) & 0xFF, f);  // as the fuzz target's
  std::fclose(f);

  for (const Seed& seed : kSeeds) {
    JobRig rig;
    VirtualBus& bus = rig.bus;
    bus.tracing = true;
    SimDeviceOptions options;
    seed.configure(options);
    SimDevice* device = simDeviceAttach(bus, options);
    std::unique_ptr<FlashJob>& job = rig.job;
    LaunchOptions launch{};
    launch.targetAddress = 0x20;
    launch.toolAddress = 0x80;
    launch.bitRateCode = kBitRate250k;
    launch.settings.identify = seed.identify;
    std::snprintf(launch.imagePath, sizeof launch.imagePath, "%s", image.c_str());
    const uint64_t start = bus.nowMicros;
    if (openJob(*job, launch)) {
      while (job->outcome == JobOutcome::Running && bus.nowMicros - start < 60000000) {
        runLoopIteration(job->node);
      }
      finishJobs(job->node);
    }
    std::vector<uint8_t> bytes;
    uint64_t previous = start;
    for (const BusTraceEntry& e : bus.trace) {
      if (e.fromTool) continue;
      encodeFuzzRecord(FuzzRecord{e.micros - previous, e.frame}, bytes);
      previous = e.micros;
    }
    if (seed.identify) {
      bytes.push_back(1);  // after the whole records: the fuzz target identifies too
    }
    simDeviceDestroy(device);
    const std::string path = std::string(argv[1]) + "/" + seed.name;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return 1;
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
    std::printf("%s: %zu records, outcome %s\n", seed.name, bytes.size() / kFuzzRecordSize,
                jobOutcomeName(job->outcome));
  }
  std::remove(image.c_str());
  return 0;
}
