// Benchmarks of whole flashing runs against the simulated device, with and without --fast.
//   VirtualFlash500k/{loop,fast}: a 500000-byte image at 250 kbit/s in virtual time on a bus
//     with wire time. Reports the flash time (first request to the final Operation
//     Completed), the bus's own time for every frame it carried, the device's own delays on
//     the way (its answer delay, erase and programming times), their sum, and the ratio of
//     the flash time to that sum; real CPU time and peak memory of the simulation.
//   PlanDevices/{devices,fast}: 1, 2, 4 or 8 devices, a 65536-byte image each, flashed side by
//     side from one node (as --plan does) in virtual time on a bus with wire time. Reports
//     the flash time (the first request to the last), its ratio to one device's, the bus's
//     own time for every frame it carried then (every device's wire time, summed) and the
//     flash time's ratio to it, and the bus load.
//   RealtimeFlash32k/{loop,fast}: a 32 KiB image on the `sim` backend in real time: wall
//     time, CPU seconds per wall second, and the ratio of the wall time to the wire time.
// Run: ./build/bench/flash_bench (the README's performance table comes from it).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "can/bit_rate.h"
#include "can/j1939.h"
#include "can/wire_time.h"
#include "flash/run_job.h"
#include "sim/bus/virtual_bus.h"
#include "sim/device/sim_device.h"
#include "sim/realtime/realtime_backend.h"
#include "tests/support/job_rig.h"

namespace {

std::string writeImage(size_t size) {
  const std::string path =
      "/tmp/tavrin-bench-" + std::to_string(getpid()) + "-" + std::to_string(size) + ".bin";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  for (size_t i = 0; i < size; ++i) std::fputc(static_cast<int>((i * 131 + 17) & 0xFF), f);
  std::fclose(f);
  return path;
}

LaunchOptions optionsFor(const std::string& path, bool fast) {
  LaunchOptions o{};
  o.targetAddress = 0x20;
  o.toolAddress = 0x80;
  o.bitRateCode = kBitRate250k;
  std::snprintf(o.imagePath, sizeof o.imagePath, "%s", path.c_str());
  o.settings.fast = fast;
  return o;
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double peakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

uint32_t commandOf(const CanFrame& f) { return (f.data[1] >> 1) & 7u; }

// The device's own delays on the exchange's path, from its options and the frames it saw:
// each request it answers waits its answer delay, the erase its erase time, and each block
// the answer delay before the CTS, after the last packet, and its programming time.
double deviceDelaySeconds(const SimDeviceOptions& o, const std::vector<BusTraceEntry>& trace) {
  uint64_t writes = 0;
  uint64_t opening = 0;
  for (const BusTraceEntry& e : trace) {
    if (!e.fromTool || identifierPduFormat(e.frame.id) != kPfMemoryAccessRequest) continue;
    const uint32_t command = commandOf(e.frame);
    writes += command == 2 ? 1 : 0;
    opening += command != 4 ? 1 : 0;  // Boot Load, Erase, Write: each has its Proceed
  }
  const uint64_t micros = opening * o.responseDelayMicros + o.eraseMicros +
                          2 * o.responseDelayMicros /* the two Boot Loads complete */ +
                          writes * (2 * o.responseDelayMicros + o.programMicros);
  return static_cast<double>(micros) / 1e6;
}

void VirtualFlash500k(benchmark::State& state) {
  const bool fast = state.range(0) != 0;
  const std::string path = writeImage(500000);
  for (auto _ : state) {
    JobRig rig;
    VirtualBus& bus = rig.bus;
    bus.wireTime = true;
    bus.tracing = true;
    rig.silenceConsole();
    SimDeviceOptions device;
    device.minPacketGapMicros = 0;
    SimDevice* sim = simDeviceAttach(bus, device);
    std::unique_ptr<FlashJob>& job = rig.job;
    const double cpuBefore = cpuSeconds();
    runJob(*job, optionsFor(path, fast));
    state.counters["sim_cpu_s"] = cpuSeconds() - cpuBefore;
    busFlushTool(bus);  // the final request may still wait for the bus

    uint64_t first = 0;
    uint64_t last = 0;
    for (const BusTraceEntry& e : bus.trace) {
      if (e.fromTool && identifierPduFormat(e.frame.id) == kPfMemoryAccessRequest) {
        if (first == 0) first = e.micros;
        last = e.micros;
      }
    }
    // Trace times are the ends of the frames: those from the first request's end on.
    uint64_t wireMicros = 0;
    for (const BusTraceEntry& e : bus.trace) {
      if (e.micros > first && e.micros <= last) wireMicros += frameMicrosOnWire(e.frame, 250000);
    }
    const double flash = static_cast<double>(last - first) / 1e6;
    const double wire = static_cast<double>(wireMicros) / 1e6;
    const double delays = deviceDelaySeconds(device, bus.trace);
    state.counters["flash_s"] = flash;
    state.counters["bus_s"] = wire;
    state.counters["device_delays_s"] = delays;
    state.counters["flash_over_bus_plus_delays"] = flash / (wire + delays);
    state.counters["succeeded"] = job->outcome == JobOutcome::Succeeded && simDeviceStarted(*sim);
    simDeviceDestroy(sim);
  }
  std::remove(path.c_str());
  state.counters["peak_rss_MiB"] = peakRssMiB();
}
BENCHMARK(VirtualFlash500k)
    ->ArgName("fast")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime();

// One device's flash time at each pace, for the ratios of the runs of several.
double oneDeviceFlashSeconds[2] = {0, 0};

void PlanDevices(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  const bool fast = state.range(1) != 0;
  const std::string path = writeImage(65536);
  for (auto _ : state) {
    JobRig rig;
    VirtualBus& bus = rig.bus;
    bus.wireTime = true;
    bus.tracing = true;
    rig.silenceConsole();
    std::vector<SimDevice*> sims;
    std::vector<std::unique_ptr<FlashJob>> jobs;
    std::vector<FlashJob*> run;
    std::vector<LaunchOptions> options;
    for (size_t i = 0; i < count; ++i) {
      SimDeviceOptions device;
      device.address = static_cast<uint8_t>(0x20 + i);
      device.name = simDeviceDefaultName() + i;
      device.minPacketGapMicros = 0;  // the wire moves packets by a frame or two
      sims.push_back(simDeviceAttach(bus, device));
      jobs.push_back(std::make_unique<FlashJob>(rig.node));
      run.push_back(jobs.back().get());
      options.push_back(optionsFor(path, fast));
      options.back().targetAddress = device.address;
    }
    runJobs(rig.node, run.data(), options.data(), count);
    busFlushTool(bus);
    uint64_t first = 0;
    uint64_t last = 0;
    for (const BusTraceEntry& e : bus.trace) {
      if (e.fromTool && identifierPduFormat(e.frame.id) == kPfMemoryAccessRequest) {
        if (first == 0) first = e.micros;
        last = e.micros;
      }
    }
    uint64_t wireMicros = 0;
    for (const BusTraceEntry& e : bus.trace) {
      if (e.micros > first && e.micros <= last) wireMicros += frameMicrosOnWire(e.frame, 250000);
    }
    const double flash = static_cast<double>(last - first) / 1e6;
    const double wire = static_cast<double>(wireMicros) / 1e6;
    if (count == 1) oneDeviceFlashSeconds[fast ? 1 : 0] = flash;
    const double one = oneDeviceFlashSeconds[fast ? 1 : 0];
    size_t succeeded = 0;
    size_t violations = 0;
    for (size_t i = 0; i < count; ++i) {
      succeeded +=
          jobs[i]->outcome == JobOutcome::Succeeded && simDeviceStarted(*sims[i]) ? 1u : 0u;
      violations += simDeviceViolations(*sims[i]).size();
      simDeviceDestroy(sims[i]);
    }
    state.counters["flash_s"] = flash;
    state.counters["ratio_to_one"] = one > 0 ? flash / one : 0;
    state.counters["bus_s"] = wire;
    state.counters["flash_over_bus"] = flash / wire;
    state.counters["bus_load"] = wire / flash;
    state.counters["succeeded"] = static_cast<double>(succeeded);
    state.counters["violations"] = static_cast<double>(violations);
  }
  std::remove(path.c_str());
}
BENCHMARK(PlanDevices)
    ->ArgNames({"devices", "fast"})
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Counts the loop's sleeps and the frames written around the host platform and the backend.
struct Counting {
  Platform host;
  Adapter inner;
  double wireSeconds = 0;
};

void RealtimeFlash32k(benchmark::State& state) {
  const bool fast = state.range(0) != 0;
  const std::string path = writeImage(32 * 1024);
  for (auto _ : state) {
    static Counting counting;
    counting = Counting{hostPlatform(), Adapter{}, 0};
    ToolNode node;
    node.platform = counting.host;
    node.platform.waitForKey = [](void*) {};
    node.platform.write = [](void*, const char*, size_t) {};
    node.platform.writeError = [](void*, const char*, size_t) {};
    RealtimeSim* sim = realtimeSimCreate(counting.host, "", fast);
    counting.inner = realtimeSimAdapter(sim);
    // Every frame the tool writes is on the wire for its own bits at 250 kbit/s; the
    // device's answers add little, the packets are the bulk.
    node.adapter = counting.inner;
    node.adapter.context = &counting;
    node.adapter.write = [](void* context, const CanFrame& frame) {
      auto& c = *static_cast<Counting*>(context);
      const AdapterStatus status = adapterWrite(c.inner, frame);
      if (status == kAdapterOk)
        c.wireSeconds += static_cast<double>(frameMicrosOnWire(frame, 250000)) / 1e6;
      return status;
    };
    node.adapter.initialize = [](void* context, uint32_t kbitPerSecond) {
      return adapterInitialize(static_cast<Counting*>(context)->inner, kbitPerSecond);
    };
    node.adapter.release = [](void* context) {
      return adapterRelease(static_cast<Counting*>(context)->inner);
    };
    node.adapter.read = [](void* context, CanFrame* frame, ReceiveTime* time) {
      return adapterRead(static_cast<Counting*>(context)->inner, frame, time);
    };
    node.adapter.errorText = [](void* context, AdapterStatus s, char* b) {
      return adapterErrorText(static_cast<Counting*>(context)->inner, s, b);
    };
    node.adapter.wait = [](void* context, uint32_t micros, bool forWrite) {
      adapterWait(static_cast<Counting*>(context)->inner, micros, forWrite);
    };
    node.adapter.transmitDone = [](void* context) {
      return adapterTransmitDone(static_cast<Counting*>(context)->inner);
    };
    auto job = std::make_unique<FlashJob>(node);
    const double cpuBefore = cpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    runJob(*job, optionsFor(path, fast));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double cpu = cpuSeconds() - cpuBefore;
    realtimeSimDestroy(sim);
    state.counters["wall_s"] = wall;
    state.counters["cpu_per_wall_s"] = cpu / wall;
    state.counters["tool_wire_s"] = counting.wireSeconds;
    state.counters["wall_over_wire"] = wall / counting.wireSeconds;
    state.counters["succeeded"] = job->outcome == JobOutcome::Succeeded ? 1 : 0;
  }
  std::remove(path.c_str());
}
BENCHMARK(RealtimeFlash32k)
    ->ArgName("fast")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
