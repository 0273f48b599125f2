// Benchmarks of whole flashing runs against the simulated device.
//   VirtualFlash500k: a 500000-byte image in virtual time; real CPU time and peak memory.
//   RealtimeFlash32k: a 32 KiB image on the `sim` backend in real time; wall time divided by
//   the loop's floor (iterations x 5 ms) and CPU time per wall second.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "can/bit_rate.h"
#include "flash/run_job.h"
#include "sim/realtime_backend.h"
#include "sim/sim_device.h"
#include "sim/virtual_bus.h"
#include "tests/support/virtual_runtime.h"

namespace {

std::string writeImage(size_t size) {
  const std::string path =
      "/tmp/tavrin-bench-" + std::to_string(getpid()) + "-" + std::to_string(size) + ".bin";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  for (size_t i = 0; i < size; ++i) std::fputc(static_cast<int>((i * 131 + 17) & 0xFF), f);
  std::fclose(f);
  return path;
}

LaunchOptions optionsFor(const std::string& path) {
  LaunchOptions o{};
  o.targetAddress = 0x20;
  o.toolAddress = 0x80;
  o.bitRateCode = kBitRate250k;
  std::snprintf(o.imagePath, sizeof o.imagePath, "%s", path.c_str());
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

void VirtualFlash500k(benchmark::State& state) {
  const std::string path = writeImage(500000);
  JobOutcome outcome = JobOutcome::Running;
  for (auto _ : state) {
    VirtualBus bus;
    VirtualPlatform vp;
    Runtime runtime;
    connectRuntime(runtime, bus, vp);
    runtime.platform.write = [](void*, const char*, size_t) {};
    SimDevice* device = simDeviceAttach(bus, SimDeviceOptions{});
    auto job = std::make_unique<FlashJob>(runtime);
    runJob(*job, optionsFor(path));
    outcome = job->outcome;
    simDeviceDestroy(device);
  }
  std::remove(path.c_str());
  state.counters["peak_rss_MiB"] = peakRssMiB();
  state.counters["succeeded"] = outcome == JobOutcome::Succeeded ? 1 : 0;
}
BENCHMARK(VirtualFlash500k)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime();

// Counts the loop's 5 ms sleeps around the host platform.
struct CountingPlatform {
  Platform host;
  uint64_t loopSleeps = 0;
};

void RealtimeFlash32k(benchmark::State& state) {
  const std::string path = writeImage(32 * 1024);
  for (auto _ : state) {
    CountingPlatform counting{hostPlatform()};
    Runtime runtime;
    runtime.platform = counting.host;
    runtime.platform.context = &counting;
    runtime.platform.counter = [](void* c) {
      auto& p = *static_cast<CountingPlatform*>(c);
      return p.host.counter(p.host.context);
    };
    runtime.platform.frequency = [](void* c) {
      auto& p = *static_cast<CountingPlatform*>(c);
      return p.host.frequency(p.host.context);
    };
    runtime.platform.sleepMillis = [](void* c, uint32_t ms) {
      auto& p = *static_cast<CountingPlatform*>(c);
      if (ms == kLoopSleepMillis) p.loopSleeps += 1;
      p.host.sleepMillis(p.host.context, ms);
    };
    runtime.platform.waitForKey = [](void*) {};
    runtime.platform.write = [](void*, const char*, size_t) {};
    RealtimeSim* sim = realtimeSimCreate(counting.host, "");
    runtime.adapter = realtimeSimAdapter(sim);
    auto job = std::make_unique<FlashJob>(runtime);
    const double cpuBefore = cpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    runJob(*job, optionsFor(path));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double cpu = cpuSeconds() - cpuBefore;
    realtimeSimDestroy(sim);
    const double floorSeconds = static_cast<double>(counting.loopSleeps) * 0.005;
    state.counters["iterations"] = static_cast<double>(counting.loopSleeps);
    state.counters["wall_over_floor"] = wall / floorSeconds;
    state.counters["cpu_per_wall_s"] = cpu / wall;
    state.counters["succeeded"] = job->outcome == JobOutcome::Succeeded ? 1 : 0;
  }
  std::remove(path.c_str());
}
BENCHMARK(RealtimeFlash32k)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
