// Checking a plan before anything is opened: each device's profile and image as its job will
// read them, listed on standard error, and one job's launch options per device.
#include "app/plan_check.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "app/flash_plan.h"
#include "app/profile_lookup.h"
#include "flash/programming.h"
#include "image/image_load.h"
#include "platform/sha256.h"
#include "report/console.h"

namespace {

// As the job's fingerprint of the image file: beyond this no image file is hashed.
constexpr size_t kMaxHashedFileBytes = 64u << 20;

// SHA-256 of the file's bytes, or "" when it cannot be read whole.
std::string fileSha256(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return "";
  }
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> chunk(65536);
  size_t n = 0;
  bool whole = true;
  while (whole && (n = std::fread(chunk.data(), 1, chunk.size(), file)) > 0) {
    whole = bytes.size() + n <= kMaxHashedFileBytes;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
  whole = whole && std::ferror(file) == 0;
  std::fclose(file);
  Sha256Digest digest{};
  if (!whole || !sha256(bytes.data(), bytes.size(), digest)) {
    return "";
  }
  return sha256Hex(digest);
}

// Why the loaded image cannot be flashed, in the words of a run that reads it; "" when it can.
std::string imageRefusal(const std::string& path, const ImageLoad& load) {
  switch (load.failure) {
    case ImageLoadFailure::CannotOpen:
      return "Cannot open input file: " + load.reason;  // the reason names the file
    case ImageLoadFailure::Invalid:
      return formatText("Invalid image file %s, %s; read as %s.", path.c_str(), load.error.c_str(),
                        imageFormatName(load.format));
    case ImageLoadFailure::Size:
      return formatText("Invalid binary image size (%u) of %s: %s", load.size, path.c_str(),
                        load.reason.c_str());
    case ImageLoadFailure::None: break;
  }
  return "";
}

// The image of one device's job, read as the job will read it: its line on standard error,
// or why it cannot be flashed (with the status that says so).
int checkImage(const LaunchOptions& job, const PlanDevice& device, uint8_t* buffer,
               std::string* line) {
  const JobSettings& settings = job.settings;
  const DeviceProfile& profile = settings.profile;
  const ImageRules rules{profile.applicationStart, profile.applicationLength(), kImageBufferSize,
                         profile.rawMinSize,       profile.applicationLength(), profile.maxWrite,
                         kMinLastBlockLength};
  const ImageLoad load = loadImage(job.imagePath, settings.image, rules, buffer);
  const std::string refusal = imageRefusal(job.imagePath, load);
  if (!refusal.empty()) {
    *line = refusal;
    return kExitImage;
  }
  if (!settings.expectSha256.empty()) {
    const std::string actual = fileSha256(job.imagePath);
    if (actual != settings.expectSha256) {
      *line = formatText(
          "Image file %s refused: its SHA-256 is %s, not the %s that %s pins.", job.imagePath,
          actual.empty() ? "unknown (the file could not be read whole)" : actual.c_str(),
          settings.expectSha256.c_str(),
          device.sha256.empty() ? "--expect-sha256" : "the plan's sha256");
      return kExitImage;
    }
  }
  const std::vector<ImageRange>& ranges = load.writeRanges;
  *line = formatText("%s (%s): %u bytes to send in %u range%s, SHA-256 %s", job.imagePath,
                     imageFormatName(load.format), static_cast<unsigned>(rangesLength(ranges)),
                     static_cast<unsigned>(ranges.size()), ranges.size() == 1 ? "" : "s",
                     sentImageSha256(buffer, profile.applicationStart, ranges).c_str());
  if (!settings.profileArgument.empty()) {
    *line += ", profile " + profile.name;
  }
  if (settings.verify != VerifyMode::None) {
    *line += settings.verify == VerifyMode::Only ? ", verify only" : ", verify";
  }
  return kExitOk;
}

// One device's job: the line's launch options with the device as the target and its settings.
LaunchOptions deviceJob(const LaunchOptions& line, const FlashPlan& plan, const PlanDevice& device,
                        const std::string& executable) {
  LaunchOptions job = line;
  job.targetAddress = device.address;
  std::snprintf(job.imagePath, sizeof job.imagePath, "%s", device.imagePath.c_str());
  job.settings = planDeviceSettings(line.settings, plan, device);
  if (device.hasProfile) {
    readSettingsProfile(job.settings, executable);
  }
  return job;
}

}  // namespace

PlanCheck checkPlan(const LaunchOptions& line, const Platform& platform,
                    const std::string& executable) {
  PlanCheck check;
  FlashPlan plan;
  std::string reason;
  if (!readFlashPlan(line.settings.planPath, line.toolAddress, plan, reason)) {
    consoleWriteError(platform, ("Plan refused: " + reason + "\n").c_str());
    check.status = kExitBadPlan;
    return check;
  }
  const size_t count = plan.devices.size();
  std::string text = formatText("Plan %s: %u device%s\n", plan.path.c_str(),
                                static_cast<unsigned>(count), count == 1 ? "" : "s");
  // The job's whole image buffer: too large for the stack.
  auto buffer = std::make_unique<uint8_t[]>(kImageBufferSize);
  size_t refused = 0;
  for (const PlanDevice& device : plan.devices) {
    const LaunchOptions job = deviceJob(line, plan, device, executable);
    std::string what;
    int status = kExitOk;
    if (!job.settings.profileRefusal.empty()) {
      what = "Device profile refused: " + job.settings.profileRefusal;
      status = kExitBadProfile;
    } else {
      status = checkImage(job, device, buffer.get(), &what);
    }
    text += formatText("  %3u  %s\n", static_cast<unsigned>(device.address), what.c_str());
    if (status != kExitOk && check.status == kExitOk) {
      check.status = status;
    }
    refused += status == kExitOk ? 0 : 1;
    check.jobs.push_back(job);
  }
  if (refused > 0) {
    text += formatText("Plan refused: %u of its %u devices cannot be flashed as it stands.\n",
                       static_cast<unsigned>(refused), static_cast<unsigned>(count));
    check.jobs.clear();
  }
  consoleWriteError(platform, text.c_str());
  return check;
}
