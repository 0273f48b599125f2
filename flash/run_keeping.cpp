// The record file, the candump log, the image file's fingerprint and the run record's filling.
#include "flash/run_keeping.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "can/bit_rate.h"
#include "flash/job.h"
#include "flash/launch_options.h"
#include "flash/memory_access.h"
#include "image/image_copy.h"
#include "image/image_file.h"
#include "image/image_range.h"
#include "platform/file_identity.h"
#include "platform/sha256.h"
#include "report/console.h"
#include "report/frame_log.h"
#include "report/run_record.h"
#include "tool_version.h"

namespace {

// Beyond this a file is no image the tool could take; its hash is left out of the record.
constexpr uint64_t kMaxFingerprintBytes = 64u << 20;

std::string digestOf(const uint8_t* data, size_t size) {
  Sha256Digest digest{};
  return sha256(data, size, digest) ? sha256Hex(digest) : std::string();
}

// The image as it went to the device: each range's bytes in the order sent.
// Whether and how the device's flash was read back: null when no Read went out.
std::string describeVerification(const FlashJob& job) {
  const ReadBack& back = job.readBack;
  if (job.settings.verify == VerifyMode::None || back.startMicros == 0) {
    return "";
  }
  const char* how = job.settings.verify == VerifyMode::Only
                        ? "--verify-only: read back with DM14 Read, nothing written"
                        : "--verify: read back with DM14 Read after the last Write";
  if (back.verified) {
    return formatText("%s; %llu bytes equal the image", how,
                      static_cast<unsigned long long>(back.bytes));
  }
  if (back.mismatch) {
    return formatText("%s; differs at 0x%08X (device 0x%02X, image 0x%02X)", how,
                      static_cast<unsigned>(back.mismatchAddress),
                      static_cast<unsigned>(back.actual), static_cast<unsigned>(back.expected));
  }
  return formatText("%s; not completed, %llu bytes compared equal", how,
                    static_cast<unsigned long long>(back.bytes));
}

void describeSentImage(const FlashJob& job, RunRecordInput& in) {
  if (!job.keeping.imageAccepted) {
    return;
  }
  std::vector<ImageRange> ranges = job.plan.ranges;
  if (ranges.empty()) {  // the image from the area's start, as loaded
    ranges.push_back(ImageRange{job.settings.profile.applicationStart, job.loadedLength});
  }
  in.paddedSize = rangesLength(ranges);
  in.sentSha256 = sentImageSha256(job.image, job.settings.profile.applicationStart, ranges);
  in.sentWordBytes = kRangeWordBytes;
  in.sentPadByte = kImageFillByte;
  for (const ImageRange& range : ranges) {
    in.ranges.push_back(RecordRange{range.address, range.length});
  }
}

RecordOptions recordOptions(const JobSettings& settings) {
  RecordOptions options;
  if (settings.image.formatForced) {
    options.format = imageFormatWord(settings.image.format);
  }
  options.crop = settings.image.crop;
  options.fillGaps = settings.image.fillGaps;
  options.verify = settings.verify == VerifyMode::AfterWrite;
  options.verifyOnly = settings.verify == VerifyMode::Only;
  options.fast = settings.fast;
  options.waitLimitSeconds = settings.waitLimitSeconds;
  options.dryRun = settings.dryRun;
  options.read = settings.readPath;
  options.scan = settings.scan;
  return options;
}

// One file the run reads or writes, as the operator named it.
struct RunFile {
  const char* role;  // as the messages name it
  std::string path;
  FileIdentity identity;
};

// An output that is the image or an output opened before it.
struct OutputClash {
  bool found = false;
  bool refusedIsLog = false;    // the output refused is the frame log
  bool recordInvolved = false;  // the record file is one of the two
  std::string reason;           // one line
};

// Compares every output with the files the run reads (the image; in a plan's run the plan file
// and every device's image) and with the outputs opened before it (record, candump log, frame
// log: the order openKeeping and openJob open them), before any of them is opened: opening one
// for writing would empty the other.
OutputClash findOutputClash(const FlashJob& job) {
  const JobSettings& settings = job.settings;
  std::vector<RunFile> files;
  const auto add = [&files](const char* role, const std::string& path) {
    files.push_back(RunFile{role, path, fileIdentityOf(path.c_str())});
  };
  if (!settings.planPath.empty()) add("plan file", settings.planPath);
  for (const FlashJob* other : job.node.jobs) {
    if (other != &job && !other->keeping.imagePath.empty()) add("image", other->keeping.imagePath);
  }
  if (!job.keeping.imagePath.empty()) add("image", job.keeping.imagePath);
  const size_t inputs = files.size();
  const char* kRecordRole = "record file";
  const char* kLogRole = "log file";
  if (!settings.recordPath.empty()) add(kRecordRole, settings.recordPath);
  if (!settings.candumpPath.empty()) add("candump log", settings.candumpPath);
  if (job.node.logs.toFile)
    add(kLogRole, settings.logPath.empty() ? kLogFileName : settings.logPath);
  if (!settings.readPath.empty()) add("read file", settings.readPath);
  OutputClash clash;
  for (size_t output = std::max<size_t>(inputs, 1); output < files.size() && !clash.found;
       ++output) {
    // The run's own image last among the inputs: a clash with it is told as it always was.
    for (size_t earlier = output; earlier-- > 0;) {
      const RunFile& refused = files[output];
      const RunFile& other = files[earlier];
      if (!sameFile(refused.identity, other.identity)) continue;
      clash.found = true;
      clash.refusedIsLog = refused.role == kLogRole;
      clash.recordInvolved = refused.role == kRecordRole || other.role == kRecordRole;
      clash.reason = formatText("Cannot open %s %s: it is the same file as the %s %s.",
                                refused.role, refused.path.c_str(), other.role, other.path.c_str());
      break;
    }
  }
  return clash;
}

}  // namespace

const char* toolVersion() { return kToolVersionText; }

bool openKeeping(FlashJob& job, int64_t wallMicros, uint64_t now) {
  ToolNode& node = job.node;
  const Platform& platform = node.platform;
  RunKeeping& keeping = job.keeping;
  keeping.startWallMicros = wallMicros;
  keeping.startMicros = now;
  if (job.settings.interfaceName.empty()) {
    job.settings.interfaceName = "can0";  // the backend's default, for a caller that left it
  }
  const JobSettings& settings = job.settings;
  const OutputClash clash = findOutputClash(job);
  // A record apart from the clash still keeps the refused run's line.
  if (!settings.recordPath.empty() && !clash.recordInvolved) {
    std::string why;
    keeping.recordFile = openRecordFile(settings.recordPath.c_str(), &why);
    if (keeping.recordFile < 0) {
      consoleWriteError(platform, formatText("Cannot open record file %s: %s.\n",
                                             settings.recordPath.c_str(), why.c_str())
                                      .c_str());
      return false;
    }
  }
  if (clash.found) {
    if (clash.refusedIsLog) {
      consoleWrite(platform, "Cannot open log file\n\n");
    }
    consoleWriteError(platform, (clash.reason + "\n").c_str());
    keeping.setupReason = clash.reason;
    return false;
  }
  // One candump log for the node, every job's frames in it. A dry run sends nothing: an
  // earlier run's candump log stays as it is.
  if (!settings.candumpPath.empty() && !settings.dryRun && node.logs.candump == nullptr) {
    node.logs.candump = std::fopen(settings.candumpPath.c_str(), "w");
    node.logs.interfaceName = settings.interfaceName;
    if (node.logs.candump == nullptr) {
      const std::string text = formatText("Cannot open candump log %s: %s.",
                                          settings.candumpPath.c_str(), std::strerror(errno));
      consoleWriteError(platform, (text + "\n").c_str());
      keeping.setupReason = text;
      return false;
    }
  }
  return true;
}

void fingerprintImageFile(FlashJob& job, const char* imagePath) {
  RunKeeping& keeping = job.keeping;
  if (keeping.recordFile < 0 && job.settings.expectSha256.empty()) {
    return;
  }
  std::FILE* file = std::fopen(imagePath, "rb");
  if (file == nullptr) {
    return;
  }
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  size_t n = 0;
  bool whole = true;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    if (bytes.size() + n > kMaxFingerprintBytes) {
      whole = false;
      break;
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  std::fclose(file);
  keeping.fileRead = whole;
  keeping.fileSize = bytes.size();
  if (whole) {
    keeping.fileSha256 = digestOf(bytes.data(), bytes.size());
  }
}

namespace {

// The record's fields for the job's run, ended with `exitStatus` for `reason` at `now`.
RunRecordInput recordInputOf(const FlashJob& job, int exitStatus, const char* outcome,
                             const std::string& reason, uint64_t now) {
  const RunKeeping& keeping = job.keeping;
  RunRecordInput in;
  in.version = toolVersion();
  in.mode = runModeWord(job.settings);
  in.profileName = job.settings.profile.name;
  in.profilePath = job.settings.profile.path;
  in.profileSha256 = job.settings.profile.sha256;
  in.startWallMicros = keeping.startWallMicros;
  in.durationMicros = now - keeping.startMicros;
  in.interfaceName = job.settings.interfaceName;
  const BitRate* rate = bitRateForCode(static_cast<uint16_t>(keeping.bitRateCode & 0xFFFF));
  in.bitRateKbit = rate != nullptr ? static_cast<uint32_t>(rate->kbits) : 0;
  in.toolAddress = keeping.toolAddress;
  in.targetAddress = keeping.targetAddress;
  in.targetAddressKnown = !job.settings.scan;  // a scan's target: the node each line names
  in.targetNameSeen = keeping.targetNameSeen;
  in.targetName = keeping.targetName;
  in.identity = job.identification.identity;
  in.imagePath = keeping.imagePath;
  in.imageAbsolutePath = normalPathOf(keeping.imagePath.c_str()).string();
  in.imageFormat = keeping.imageFormat;
  in.fileRead = keeping.fileRead;
  in.fileSize = keeping.fileSize;
  in.fileSha256 = keeping.fileSha256;
  in.pinnedSha256 = job.settings.expectSha256;
  in.tags = job.settings.tags;
  in.loadedSize = keeping.imageDataBytes;
  describeSentImage(job, in);
  in.verification = describeVerification(job);
  if (!job.settings.readPath.empty()) {
    in.readFile = job.settings.readPath;
    in.readFormat = copyFormatWord(copyFormatForPath(in.readFile));
    for (const ImageRange& range : job.settings.readRanges) {
      in.readRanges.push_back(RecordRange{range.address, range.length});
    }
    in.readBytes = job.readCopy.bytes.size();
    in.readSha256 = job.readCopy.sha256;
  }
  in.outcome = outcome;
  in.exitStatus = exitStatus;
  in.reason = reason;
  const DeviceError& deviceError = job.account.end.deviceError;
  if (job.outcome != JobOutcome::Succeeded && deviceError.present) {
    in.deviceError = RecordDeviceError{true, deviceError.code, deviceError.extension,
                                       memErrorGroupName(memErrorGroup(deviceError.code)),
                                       memErrorMeaning(deviceError.code)};
  }
  in.bytesAcknowledged = static_cast<uint64_t>(job.plan.bytesAcknowledged);
  in.blocks = job.tally.blocks;
  in.busyAnswers = job.tally.busyAnswers;
  in.keyedRepeats = job.tally.keyedRepeats;
  in.queueFullWaits = job.tally.queueFullWaits;
  in.options = recordOptions(job.settings);
  if (job.node.logs.toFile) {
    in.frameLog = job.settings.logPath.empty() ? kLogFileName : job.settings.logPath;
  }
  in.candumpLog = job.settings.candumpPath;
  return in;
}

// Appends one line to the job's record file; false (said on standard error, marked in the
// job) when it cannot be written.
bool appendRunRecord(FlashJob& job, const RunRecordInput& in) {
  std::string why;
  if (appendRecord(job.keeping.recordFile, formatRunRecord(in), &why)) {
    return true;
  }
  job.keeping.recordFailed = true;
  consoleWriteError(job.node.platform, formatText("Cannot write the run record to %s: %s.\n",
                                                  job.settings.recordPath.c_str(), why.c_str())
                                           .c_str());
  return false;
}

void closeJobRecord(FlashJob& job) {
  closeRecordFile(job.keeping.recordFile);
  job.keeping.recordFile = -1;
}

}  // namespace

void keepRunRecord(FlashJob& job, int exitStatus, const char* outcome, const std::string& reason,
                   uint64_t now) {
  if (job.keeping.recordFile < 0) {
    return;
  }
  appendRunRecord(job, recordInputOf(job, exitStatus, outcome, reason, now));
  closeJobRecord(job);
}

void keepScanRecords(FlashJob& job, const std::vector<ScanNode>& nodes, int exitStatus,
                     const std::string& reason, uint64_t now) {
  if (job.keeping.recordFile < 0) {
    return;
  }
  RunRecordInput in = recordInputOf(job, exitStatus, exitStatusWord(exitStatus), reason, now);
  if (nodes.empty()) {
    appendRunRecord(job, in);
  }
  for (const ScanNode& node : nodes) {
    in.targetAddressKnown = true;
    in.targetAddress = node.address;
    in.targetNameSeen = true;
    in.targetName = node.name;
    in.identity = node.identity;
    if (!appendRunRecord(job, in)) {
      break;  // said once: the file takes no more
    }
  }
  closeJobRecord(job);
}
