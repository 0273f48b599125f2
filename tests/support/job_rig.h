// The tool node and its job wired to the virtual bus and clock, with no test framework in it: the
// suites' TestRig builds on it, and the soak, the fuzz targets and the benchmarks use it as
// it stands. The working directory is the caller's.
#pragma once
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "can/bit_rate.h"
#include "flash/job.h"
#include "flash/run_job.h"
#include "platform/clock.h"
#include "sim/bus/virtual_bus.h"
#include "tests/support/virtual_node.h"

// The loop's time for a test that drives the steps itself: the clock read into the node, as
// the loop reads it before it hands a step control.
inline uint64_t loopNow(FlashJob& job) {
  job.node.now = nowMicros(job.node.platform);
  return job.node.now;
}

struct JobRig {
  VirtualBus bus;
  VirtualPlatform vp;
  ToolNode node;
  // The job keeps a reference to the node, which the constructor wires to the bus.
  std::unique_ptr<FlashJob> job = std::make_unique<FlashJob>(node);

  JobRig() { connectNode(node, bus, vp); }
  JobRig(const JobRig&) = delete;
  JobRig& operator=(const JobRig&) = delete;

  // An image of `size` bytes with a recognisable, non-repeating pattern.
  static std::vector<uint8_t> makeImage(size_t size) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = 0x12345678u ^ static_cast<uint32_t>(size);
    for (auto& b : bytes) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
  }

  // What the command line gives a run: the image, target 0x20 and tool 0x80 unless told,
  // 250 kbit/s.
  static LaunchOptions options(const std::string& imagePath, uint8_t target = 0x20,
                               uint8_t tool = 0x80, bool logToFile = false) {
    LaunchOptions o{};
    o.targetAddress = target;
    o.toolAddress = tool;
    std::snprintf(o.imagePath, sizeof o.imagePath, "%s", imagePath.c_str());
    o.bitRateCode = kBitRate250k;
    o.logToFile = logToFile;
    return o;
  }

  void run(const LaunchOptions& o) { runJob(*job, o); }

  // The console's standard output and standard error dropped (fuzzing, benchmarks).
  void silenceConsole() {
    node.platform.write = [](void*, const char*, size_t) {};
    node.platform.writeError = [](void*, const char*, size_t) {};
  }

  // A job as runJob leaves it before the main loop (tool 0x80, target 0x20), the only job of
  // its node, the node past claiming and searching and the job's exchange begun (the loop
  // steps it once its phase is Programming), the bus open and traced, for tests that drive
  // the protocol steps directly. The node's time is the bus's.
  void openJobOnTheBus() {
    bus.open = true;
    bus.tracing = true;
    node.toolAddress = 0x80;
    node.jobs = {job.get()};
    node.now = bus.nowMicros;
    node.phase = NodePhase::Exchanging;
    node.claimsToSend = 0;
    node.claimRequestPending = false;
    job->targetAddress = 0x20;
    job->started = true;
    resetJob(*job);
  }

  // Frames the tool put on the bus, in order (needs bus.tracing before the run).
  std::vector<CanFrame> toolFrames() const {
    std::vector<CanFrame> frames;
    for (const auto& e : bus.trace) {
      if (e.fromTool) {
        frames.push_back(e.frame);
      }
    }
    return frames;
  }
};
