/*
 * Runs one whole flashing job against a virtual bus with no simulated device attached, then checks
 * both the job's outcome and its console text.
 */
#include <gtest/gtest.h>

#include <memory>

#include "flash/job.h"
#include "sim/virtual_bus.h"

// Adapter and platform are built on the same bus, and nothing is attached there to answer for
// address 32.
TEST(Smoke, NobodyOnTheBusMeansNotDetected) {
  VirtualBus bus;
  VirtualPlatform vp;
  vp.bus = &bus;
  Runtime runtime;
  runtime.adapter = virtualBusAdapter(bus);
  runtime.platform = virtualPlatform(vp);
  auto job = std::make_unique<FlashJob>();
  LaunchOptions options{};
  options.targetAddress = 32;
  options.toolAddress = 128;
  options.bitRateCode = kBitRate250k;
  std::FILE* f = std::fopen("smoke.bin", "wb");
  for (int i = 0; i < 2000; ++i) std::fputc(i & 0xFF, f);
  std::fclose(f);
  std::snprintf(options.imagePath, sizeof options.imagePath, "smoke.bin");
  runJob(runtime, *job, options);
  EXPECT_EQ(job->outcome, JobOutcome::NotDetected);
  EXPECT_NE(vp.console.find("not detected"), std::string::npos);
}
