// A tool job wired to the virtual bus and clock, in a fresh temporary working directory
// (the job writes "boot_log.txt" to the working directory). Shared by the suites.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "can/bit_rate.h"
#include "flash/run_job.h"
#include "sim/virtual_bus.h"
#include "tests/support/virtual_runtime.h"

// A fresh temporary working directory for the life of the object, and the file helpers
// the suites use in it.
struct TempWorkDir {
  std::filesystem::path previousDir;
  std::filesystem::path dir;

  TempWorkDir() {
    previousDir = std::filesystem::current_path();
    char pattern[] = "/tmp/tavrin-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    dir = made;
    std::filesystem::current_path(dir);
  }
  ~TempWorkDir() {
    std::filesystem::current_path(previousDir);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  TempWorkDir(const TempWorkDir&) = delete;
  TempWorkDir& operator=(const TempWorkDir&) = delete;

  static void writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) {
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
  }
  static std::string readFile(const std::string& name) {
    std::string text;
    std::FILE* f = std::fopen(name.c_str(), "rb");
    if (f == nullptr) {
      return text;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
      text.append(buffer, n);
    }
    std::fclose(f);
    return text;
  }
};

struct TestRig : TempWorkDir {
  VirtualBus bus;
  VirtualPlatform vp;
  Runtime runtime;
  std::unique_ptr<FlashJob> job = std::make_unique<FlashJob>(runtime);

  TestRig() { connectRuntime(runtime, bus, vp); }

  // Writes an image of `size` bytes with a recognisable, non-repeating pattern.
  static std::vector<uint8_t> makeImage(size_t size) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = 0x12345678u ^ static_cast<uint32_t>(size);
    for (auto& b : bytes) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
  }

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

  // A job as runJob leaves it before the main loop (tool 0x80, target 0x20), the bus open
  // and traced, for tests that drive the protocol steps directly.
  void openJobOnTheBus() {
    bus.open = true;
    bus.tracing = true;
    job->channel = kAdapterChannel;
    job->toolAddress = 0x80;
    job->targetAddress = 0x20;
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
