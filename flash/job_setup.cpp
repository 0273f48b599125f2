// A job's set-up: launch noted, files opened, the image read and its memory map shown.
#include "flash/job_setup.h"

#include <vector>

#include "flash/programming.h"
#include "flash/read_copy.h"
#include "flash/run_keeping.h"
#include "image/image_copy.h"
#include "image/image_load.h"
#include "report/console.h"
#include "report/frame_log.h"

namespace {

// What will be written, before anything is opened: each range, the total, the format and
// the fingerprint of the bytes as sent; and what --crop left out.
void showMemoryMap(const FlashJob& job, const char* path, const ImageLoad& load) {
  const Platform& platform = job.node.platform;
  uint64_t droppedBytes = 0;
  for (const DroppedData& dropped : load.dropped) {
    const uint64_t bytes = dropped.last - dropped.first + 1;
    droppedBytes += bytes;
    consoleWriteError(platform,
                      formatText("--crop dropped 0x%08llX to 0x%08llX (%llu bytes), outside the "
                                 "application area 0x%08X to 0x%08X.\n",
                                 static_cast<unsigned long long>(dropped.first),
                                 static_cast<unsigned long long>(dropped.last),
                                 static_cast<unsigned long long>(bytes),
                                 static_cast<unsigned>(job.settings.profile.applicationStart),
                                 static_cast<unsigned>(job.settings.profile.applicationEnd))
                          .c_str());
  }
  if (load.dropped.size() > 1) {
    consoleWriteError(platform, formatText("--crop dropped %llu bytes in all.\n",
                                           static_cast<unsigned long long>(droppedBytes))
                                    .c_str());
  }
  const std::vector<ImageRange>& ranges = job.plan.ranges;
  std::string map =
      formatText("Image %s (%s): %u bytes to send in %u range%s, SHA-256 %s\n", path,
                 imageFormatName(load.format), static_cast<unsigned>(rangesLength(ranges)),
                 static_cast<unsigned>(ranges.size()), ranges.size() == 1 ? "" : "s",
                 sentImageSha256(job.image, job.settings.profile.applicationStart, ranges).c_str());
  for (const ImageRange& range : ranges) {
    map += formatText("  0x%08X to 0x%08X  %u bytes\n", static_cast<unsigned>(range.address),
                      static_cast<unsigned>(range.address + range.length - 1),
                      static_cast<unsigned>(range.length));
  }
  consoleWriteError(platform, map.c_str());
}

// After a refused HEX, S-record or ELF file: the format it was read as, and the option that
// would take it where one fits: --crop for data outside the area, --format=raw only for a file
// with nothing of the format in it (a raw image that its name made look like records).
void showImageRemedy(const Platform& platform, const ImageLoadSettings& settings,
                     const ImageLoad& load) {
  const char* format = imageFormatName(load.format);
  std::string text;
  if (load.outsideArea) {
    text = formatText(
        "It was read as %s; --crop flashes only its data that lies in the "
        "application area.\n",
        format);
  } else if (settings.formatForced) {
    return;  // the operator chose the format
  } else if (load.noneOfItsFormat) {
    text = formatText("It was read as %s; --format=raw flashes the file as it stands.\n", format);
  } else {
    text = formatText("It was read as %s.\n", format);
  }
  consoleWriteError(platform, text.c_str());
}

// --expect-sha256: the image file is the one the line approved. False, with the reason on
// standard error and in *reason, for another file (or one that could not be hashed).
bool imageFileIsPinned(const FlashJob& job, const char* path, std::string* reason) {
  const std::string& expected = job.settings.expectSha256;
  const std::string& actual = job.keeping.fileSha256;
  if (expected.empty() || actual == expected) {
    return true;
  }
  *reason = formatText(
      "Image file %s refused: its SHA-256 is %s, not the %s that --expect-sha256 pins.", path,
      actual.empty() ? "unknown (the file could not be read whole)" : actual.c_str(),
      expected.c_str());
  consoleWriteError(job.node.platform, (*reason + "\n").c_str());
  return false;
}

// Reads the image into the job and sets its ranges; false after the failure's message, with
// the message's line in *reason for the run record.
bool loadJobImage(FlashJob& job, const LaunchOptions& options, std::string* reason) {
  const Platform& platform = job.node.platform;
  const DeviceProfile& profile = options.settings.profile;
  const ImageRules rules{profile.applicationStart, profile.applicationLength(), kImageBufferSize,
                         profile.rawMinSize,       profile.applicationLength(), profile.maxWrite,
                         kMinLastBlockLength};
  const ImageLoad load = loadImage(options.imagePath, options.settings.image, rules, job.image);
  job.loadedLength = load.loadedLength;
  RunKeeping& keeping = job.keeping;
  keeping.imageFormat = load.formatKnown ? imageFormatWord(load.format) : "";
  keeping.imageDataBytes = load.size;
  fingerprintImageFile(job, options.imagePath);
  switch (load.failure) {
    case ImageLoadFailure::CannotOpen:
      consolePrintf(platform, "Cannot open input file %s.\n\n", options.imagePath);
      consoleWriteError(platform, (load.reason + "\n").c_str());
      *reason = formatText("Cannot open input file %s: %s", options.imagePath, load.reason.c_str());
      return false;
    case ImageLoadFailure::Invalid:
      consolePrintf(platform, "Invalid image file %s, %s.\n\n", options.imagePath,
                    load.error.c_str());
      *reason = formatText("Invalid image file %s, %s.", options.imagePath, load.error.c_str());
      showImageRemedy(platform, options.settings.image, load);
      return false;
    case ImageLoadFailure::Size:
      consolePrintf(platform, "invalid binary image size (%u).\n\n", load.size);
      consoleWriteError(platform, (load.reason + "\n").c_str());
      *reason = formatText("invalid binary image size (%u): %s", load.size, load.reason.c_str());
      return false;
    case ImageLoadFailure::None: break;
  }
  if (!imageFileIsPinned(job, options.imagePath, reason)) {
    return false;
  }
  // Whole 32-bit words: round up only what is not already a multiple of four.
  job.loadedLength = (job.loadedLength + 3u) & ~3u;
  job.plan.ranges = load.writeRanges;
  job.plan.dataRuns = load.dataRuns;
  keeping.imageAccepted = true;
  showMemoryMap(job, options.imagePath, load);
  return true;
}

// --read: what will be read, into which file, before anything is opened.
void showReadMap(const FlashJob& job) {
  const std::vector<ImageRange>& ranges = job.settings.readRanges;
  std::string map = formatText(
      "Reading %u bytes in %u range%s into %s (%s)\n", static_cast<unsigned>(rangesLength(ranges)),
      static_cast<unsigned>(ranges.size()), ranges.size() == 1 ? "" : "s",
      job.settings.readPath.c_str(), copyFormatWord(copyFormatForPath(job.settings.readPath)));
  for (const ImageRange& range : ranges) {
    map += formatText("  0x%08X to 0x%08X  %u bytes\n", static_cast<unsigned>(range.address),
                      static_cast<unsigned>(range.address + range.length - 1),
                      static_cast<unsigned>(range.length));
  }
  consoleWriteError(job.node.platform, map.c_str());
}

// What the record says the run was asked to do, whatever becomes of it.
void noteLaunch(FlashJob& job, const LaunchOptions& options) {
  RunKeeping& keeping = job.keeping;
  keeping.imagePath = options.imagePath;
  keeping.bitRateCode = options.bitRateCode;
  keeping.toolAddress = options.toolAddress;
  keeping.targetAddress = options.targetAddress;
}

// The frame log, the node's: opened once, with the first job that asks for it. A dry run
// sends nothing: an earlier run's frame log stays as it is.
SetupResult openFrameLog(FlashJob& job) {
  ToolNode& node = job.node;
  if (!node.logs.toFile || job.settings.dryRun || node.logs.frameLog != nullptr) {
    return SetupResult{};
  }
  const char* logPath = job.settings.logPath.empty() ? kLogFileName : job.settings.logPath.c_str();
  node.logs.frameLog = std::fopen(logPath, "w+");
  if (node.logs.frameLog == nullptr) {
    consoleWrite(node.platform, "Cannot open log file\n\n");
    return SetupResult{kExitCannotOpen, std::string("Cannot open log file ") + logPath};
  }
  return SetupResult{};
}

}  // namespace

SetupResult openJobFiles(FlashJob& job, const LaunchOptions& options, int64_t wallMicros,
                         uint64_t now) {
  const Platform& platform = job.node.platform;
  job.targetDetected = false;
  job.settings = options.settings;
  job.identification = JobIdentification{};
  noteLaunch(job, options);
  if (!openKeeping(job, wallMicros, now)) {
    return SetupResult{kExitCannotOpen, job.keeping.setupReason};
  }
  if (!job.settings.profileRefusal.empty()) {
    const std::string reason = "Device profile refused: " + job.settings.profileRefusal;
    consoleWriteError(platform, (reason + "\n").c_str());
    return SetupResult{kExitBadProfile, reason};
  }
  const SetupResult log = openFrameLog(job);
  if (log.status != kExitOk) {
    return log;
  }
  if (job.settings.scan) {
    return SetupResult{};  // a scan reads no image and fills no file: the bus is its subject
  }
  std::string reason;
  if (!job.settings.readPath.empty()) {
    if (!openReadCopy(job)) {
      return SetupResult{kExitCannotOpen, job.keeping.setupReason};
    }
    showReadMap(job);
  } else if (!loadJobImage(job, options, &reason)) {
    return SetupResult{kExitImage, reason};
  }
  return SetupResult{};
}
