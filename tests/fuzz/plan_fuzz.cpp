// libFuzzer target: the plan file's reader on any text. Checked besides what the sanitizers
// catch: a refusal names the file and a line; an accepted plan holds 1 to 32 devices at
// distinct node addresses other than the tool's, each with an image path the run can take,
// a SHA-256 of 64 lower-case hex digits or none, and tag keys as --tag takes them; and a
// device's settings can be laid over the line's.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/flash_plan.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "plan_fuzz: %s\n", what);
  std::abort();
}

constexpr uint8_t kTool = 128;

void checkDevice(const FlashPlan& plan, const PlanDevice& device, size_t index) {
  if (device.address < 1 || device.address > 253 || device.address == kTool) fail("address");
  for (size_t i = 0; i < index; ++i) {
    if (plan.devices[i].address == device.address) fail("an address twice");
  }
  if (device.image.empty() || device.imagePath.size() >= 1000) fail("image path");
  if (device.imagePath.find('\0') != std::string::npos) fail("a NUL in the image path");
  if (!device.sha256.empty() && device.sha256.size() != 64) fail("sha256 length");
  for (char c : device.sha256) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0 || std::isupper(c) != 0) fail("sha256");
  }
  for (const auto& [key, value] : device.tags) {
    if (key.empty()) fail("an empty tag key");
    for (char c : key) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_' && c != '.' && c != '-') {
        fail("a tag key --tag would refuse");
      }
    }
    if (value.find('\0') != std::string::npos) fail("a NUL in a tag");
  }
  JobSettings line;
  line.tags = {{"station", "1"}};
  const JobSettings settings = planDeviceSettings(line, plan, device);
  if (settings.tags.size() < 1 || settings.tags.size() > device.tags.size() + 1) fail("tags");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FlashPlan plan;
  std::string reason;
  if (!parseFlashPlan(text, "fuzz/plan.toml", kTool, plan, reason)) {
    if (reason.rfind("fuzz/plan.toml: line ", 0) != 0) fail("a refusal without file and line");
    return 0;
  }
  if (plan.devices.empty() || plan.devices.size() > kMaxPlanDevices) fail("device count");
  if (plan.folder != "fuzz/") fail("folder");
  for (size_t i = 0; i < plan.devices.size(); ++i) {
    checkDevice(plan, plan.devices[i], i);
  }
  return 0;
}
