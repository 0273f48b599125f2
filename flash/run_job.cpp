// runJob: set-up, the main loop and the outcome report of one flashing run.
#include "flash/run_job.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "can/bit_rate.h"
#include "flash/address_claim.h"
#include "flash/block_transport.h"
#include "flash/frame_in.h"
#include "flash/frame_out.h"
#include "flash/identify_run.h"
#include "flash/memory_access.h"
#include "flash/programming.h"
#include "flash/read_back.h"
#include "flash/read_copy.h"
#include "flash/run_account.h"
#include "flash/run_keeping.h"
#include "image/image_copy.h"
#include "image/image_load.h"
#include "platform/clock.h"
#include "report/adapter_error.h"
#include "report/console.h"
#include "report/frame_log.h"

namespace {

constexpr uint64_t kHoldReportMicros = 5000000;
constexpr uint64_t kDeviceRequestPeriodMicros = 1000000;  // --wait-for-device's asking

void sleepMillis(const Platform& platform, uint32_t milliseconds) {
  platform.sleepMillis(platform.context, milliseconds);
}

void announceAndStart(FlashJob& job) {
  const Platform& platform = job.runtime.platform;
  consolePrintf(platform, "\nDevice with address %u succesfully detected\n",
                static_cast<unsigned>(job.targetAddress));
  consoleWrite(platform, "Starting programming\n");
  if (beginIdentification(job, nowMicros(platform))) {
    return;  // programming starts once the device said which unit it is
  }
  startProgramming(job);
}

void endNotDetected(FlashJob& job) {
  job.search.waitUntilMicros = 0;
  job.outcome = JobOutcome::NotDetected;
  job.account.end.cause = EndCause::NotDetected;
}

void detectTarget(FlashJob& job) {
  const Platform& platform = job.runtime.platform;
  const uint64_t asked = nowMicros(platform);
  // A request the adapter did not take finds no claims: the search ends as not detected.
  static_cast<void>(requestAddressClaims(job));
  sleepMillis(platform, kClaimWaitMillis);
  collectClaims(job);
  if (platform.stopRequested(platform.context)) {
    stopByOperator(job);  // a stop while looking: nothing was sent to the device yet
    return;
  }
  if (job.targetDetected) {
    announceAndStart(job);
  } else if (job.settings.waitForDeviceSeconds > 0) {
    // A target still starting up: the loop goes on looking (waitForTarget).
    job.search.waitUntilMicros = asked + uint64_t{job.settings.waitForDeviceSeconds} * 1000000;
    job.search.nextRequestMicros = asked + kDeviceRequestPeriodMicros;
  } else {
    endNotDetected(job);
  }
}

// --wait-for-device, one step of the loop: the claims came through the drain; the Request
// goes out again each second until the target claims or the time is up.
void waitForTarget(FlashJob& job) {
  const uint64_t now = nowMicros(job.runtime.platform);
  if (job.targetDetected) {
    job.search.waitUntilMicros = 0;
    announceAndStart(job);
  } else if (now >= job.search.waitUntilMicros) {
    endNotDetected(job);
  } else if (now >= job.search.nextRequestMicros) {
    static_cast<void>(requestAddressClaims(job));
    job.search.nextRequestMicros += kDeviceRequestPeriodMicros;
  }
}

void printOutcome(const FlashJob& job) {
  const Platform& platform = job.runtime.platform;
  switch (job.outcome) {
    case JobOutcome::Succeeded:
      consoleWrite(platform, "\nPrograming succesfully finished\n\n");
      break;
    case JobOutcome::TimedOut:
      consoleWrite(platform, "\nPrograming failed: Communication timeout\n\n");
      break;
    case JobOutcome::NotDetected:
      consolePrintf(platform, "\nPrograming failed: Unit with address %u not detected\n\n",
                    static_cast<unsigned>(job.targetAddress));
      break;
    case JobOutcome::Interrupted:
      consoleWrite(platform, "\nPrograming failed: Interrupted\n\n");
      break;
    default: consoleWrite(platform, "\nPrograming failed: Invalid response received\n\n"); break;
  }
}

// What the progress counts: the image's bytes the device acknowledged, or once reading back
// has begun (--verify, --verify-only, --read) the bytes its Reads brought.
struct ProgressFigures {
  uint64_t done = 0;
  uint64_t total = 0;  // 0: nothing to count
  uint64_t startMicros = 0;
  const char* label = "";
};

ProgressFigures writeFigures(const FlashJob& job) {
  const auto toSend = static_cast<uint64_t>(job.imageLength > 0 ? job.imageLength : 0);
  return ProgressFigures{acknowledgedBytes(job), toSend, job.clocks.programmingStartMicros, ""};
}

bool readingBack(const FlashJob& job) { return job.readBack.startMicros != 0; }

ProgressFigures readFigures(const FlashJob& job) {
  const char* label = job.settings.readPath.empty() ? "verifying" : "reading";
  return ProgressFigures{job.readBack.readBytes, rangesLength(rangesToVerify(job)),
                         job.readBack.startMicros, label};
}

// The progress line, on a terminal only and once programming has begun.
void showProgress(FlashJob& job, bool force) {
  if (!job.progress.shown || job.clocks.programmingStartMicros == 0) {
    return;
  }
  const Runtime& runtime = job.runtime;
  const uint64_t now = nowMicros(runtime.platform);
  const RunTally& tally = job.tally;
  const std::string note = tally.hold != HoldKind::None && !force
                               ? formatHold(tally.hold, now - tally.holdSinceMicros)
                               : std::string();
  const ProgressFigures figures = readingBack(job) ? readFigures(job) : writeFigures(job);
  drawProgress(job.progress.line, runtime.spinner, runtime.platform, figures.done,
               std::max<uint64_t>(figures.total, 1), now - figures.startMicros, now, force, note,
               figures.label);
}

// Fast: the packets of the window back to back, the bus read between them and, where the
// adapter can tell, until the last of them has left it for the bus. A clear to send that
// comes meanwhile is one amid the window, as the paced loop sees it, and a packet the
// adapter does not take ends the run at once rather than leave a gap in the block.
void sendWindowFast(FlashJob& job) {
  if (job.state != ProgState::SendingPackets) {
    return;
  }
  while (job.state == ProgState::SendingPackets) {
    if (!judgeSendResult(job, sendNextPacket(job))) {
      return;
    }
    drainReceived(job);
  }
  Runtime& runtime = job.runtime;
  const uint64_t start = nowMicros(runtime.platform);
  job.transfer.windowLeaving = job.transfer.open;
  while (job.transfer.windowLeaving && !adapterTransmitDone(runtime.adapter) &&
         nowMicros(runtime.platform) - start < kQueueFullLimitMicros) {
    if (!adapterWait(runtime.adapter, kWindowLeavingWaitMicros, false)) {
      sleepMillis(runtime.platform, 1);
    }
    drainReceived(job);
  }
  job.transfer.windowLeaving = false;
}

// A frame the tool logged as sent reaches the bus before the adapter is released: a real
// adapter's release may drop what its queue still holds. Bounded, as a bus that never lets
// the tool's frames on cannot hold the operator.
void waitForTransmitQueue(FlashJob& job) {
  Runtime& runtime = job.runtime;
  const uint64_t start = nowMicros(runtime.platform);
  while (!adapterTransmitDone(runtime.adapter) &&
         nowMicros(runtime.platform) - start < kQueueFullLimitMicros) {
    sleepMillis(runtime.platform, 1);
  }
}

void closeLogFile(FlashJob& job) {
  if (job.logFile != nullptr) {
    std::fclose(job.logFile);
    job.logFile = nullptr;
  }
}

// What will be written, before anything is opened: each range, the total, the format and
// the fingerprint of the bytes as sent; and what --crop left out.
void showMemoryMap(const FlashJob& job, const char* path, const ImageLoad& load) {
  const Platform& platform = job.runtime.platform;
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
  consoleWriteError(job.runtime.platform, (*reason + "\n").c_str());
  return false;
}

// Reads the image into the job and sets its ranges; false after the failure's message, with
// the message's line in *reason for the run record.
bool loadJobImage(FlashJob& job, const LaunchOptions& options, std::string* reason) {
  const Platform& platform = job.runtime.platform;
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
  consoleWriteError(job.runtime.platform, map.c_str());
}

// What the record says the run was asked to do, whatever becomes of it.
void noteLaunch(FlashJob& job, const LaunchOptions& options) {
  RunKeeping& keeping = job.keeping;
  keeping.imagePath = options.imagePath;
  keeping.bitRateCode = options.bitRateCode;
  keeping.toolAddress = options.toolAddress;
  keeping.targetAddress = options.targetAddress;
}

// A run that ends in its set-up, its message already on the console: the log closed, the
// record kept, the pause. Always false, for openJob to return.
bool refuseRun(FlashJob& job, int status, const std::string& reason) {
  job.keeping.setupStatus = status;
  job.keeping.setupReason = reason;
  closeLogFile(job);
  finishReadCopy(job);  // nothing was read: the temporary goes
  keepRunRecord(job, status, exitStatusWord(status), reason);
  pauseForKey(job.runtime.platform);
  return false;
}

// --dry-run ends once the image is read and its map shown: the record kept, the pause, no
// adapter. Always false, for openJob to return.
bool endDryRun(FlashJob& job) {
  consoleWriteError(job.runtime.platform, "Dry run: no adapter opened, nothing sent.\n");
  keepRunRecord(job, kExitOk, exitStatusWord(kExitOk), "dry run: nothing sent");
  pauseForKey(job.runtime.platform);
  return false;
}

// One line each further tenth of `figures` (counted in *tenthsReported), and while the
// device holds the tool, one every kHoldReportMicros of the hold.
void logProgressLine(FlashJob& job, const ProgressFigures& figures, int32_t* tenthsReported,
                     bool ending) {
  if (figures.total == 0) {
    return;
  }
  const Platform& platform = job.runtime.platform;
  RunTally& tally = job.tally;
  const uint64_t now = nowMicros(platform);
  const auto tenths = static_cast<int32_t>(figures.done * 10 / figures.total);
  const bool held = tally.hold != HoldKind::None && !ending;
  const bool holdDue = held && now - tally.holdReportedMicros >= kHoldReportMicros;
  if (tenths <= *tenthsReported && !holdDue) {
    return;
  }
  *tenthsReported = tenths;
  if (holdDue) {
    tally.holdReportedMicros = now;
  }
  const std::string note = held ? formatHold(tally.hold, now - tally.holdSinceMicros) : "";
  consoleWriteError(platform, formatProgressLogLine(figures.done, figures.total,
                                                    now - figures.startMicros, note, figures.label)
                                  .c_str());
}

// For a log that is no terminal: the writing's progress, then the reading back's; a write
// that reached its end as the reading began still gets its last line.
void reportProgressToLog(FlashJob& job, bool ending) {
  const Platform& platform = job.runtime.platform;
  if (job.clocks.programmingStartMicros == 0 || platform.errorIsTerminal(platform.context)) {
    return;
  }
  const bool reading = readingBack(job);
  const bool writes = job.settings.verify != VerifyMode::Only && job.settings.readPath.empty();
  if (!reading || writes) {
    logProgressLine(job, writeFigures(job), &job.tally.tenthsReported, ending || reading);
  }
  if (reading) {
    logProgressLine(job, readFigures(job), &job.readBack.tenthsReported, ending);
  }
}

// One step of the exchange: the packets due, the next write, and the checks of the
// exchange's timers, then the progress shown.
void stepProgramming(FlashJob& job) {
  if (job.identification.stage == IdentStage::Before) {
    if (!stepIdentification(job, nowMicros(job.runtime.platform))) {
      startProgramming(job);
    }
    return;
  }
  if (job.settings.fast) {
    sendWindowFast(job);
  } else {
    // The checks below go on either way: each looks at its own state.
    judgeSendResult(job, sendNextPacket(job));
  }
  issueNextWrite(job);
  pollPendingKey(job, nowMicros(job.runtime.platform));
  checkResponseTimeout(job);
  checkWaitLimit(job);
  showProgress(job, false);
  reportProgressToLog(job, false);
}

// After a successful flash, when the run asks the device who it is: the loop goes on, its
// frames all the identification's, until the started application said its software (or the
// operator stops it). Whatever identification was still going is ended here.
void identifyAfterFlash(FlashJob& job) {
  const Platform& platform = job.runtime.platform;
  if (startAfterFlash(job, nowMicros(platform))) {
    while (!platform.stopRequested(platform.context) && stepAfterFlash(job, nowMicros(platform))) {
      sleepMillis(platform, kLoopSleepMillis);
      drainReceived(job);
    }
  }
  endIdentification(job);
}

// The phase that follows `from`, once its step is taken. The process-wide claim counters
// say only how much of claiming and detecting is left: a later run in the same process
// claims no more and looks no more, and goes straight to programming.
RunPhase phaseAfter(const FlashJob& job, RunPhase from) {
  const Runtime& runtime = job.runtime;
  if (job.outcome != JobOutcome::Running) {
    return RunPhase::Done;
  }
  switch (from) {
    case RunPhase::Claiming:
    case RunPhase::Detecting:
      if (job.search.waitUntilMicros != 0) {
        return RunPhase::Detecting;  // still waiting for a target that starts up
      }
      if (runtime.claimsToSend != 0) {
        return RunPhase::Claiming;
      }
      return runtime.claimRequestPending ? RunPhase::Detecting : RunPhase::Programming;
    case RunPhase::Programming:
    case RunPhase::Done: break;
  }
  return from;
}

}  // namespace

void runLoopIteration(FlashJob& job) {
  Runtime& runtime = job.runtime;
  if (job.settings.fast && job.phase == RunPhase::Programming) {
    // Wake for the device's next frame at once; where the adapter has no receive event,
    // look every millisecond.
    if (!adapterWait(runtime.adapter, kFastWaitMicros, false)) {
      sleepMillis(runtime.platform, 1);
    }
  } else {
    // The profile's gap between packets paces the exchange; claiming keeps the 5 ms turn.
    sleepMillis(runtime.platform, job.phase == RunPhase::Programming
                                      ? job.settings.profile.packetGapMillis
                                      : kLoopSleepMillis);
  }
  drainReceived(job);
  if (runtime.platform.stopRequested(runtime.platform.context)) {
    stopByOperator(job);  // after the drain: what the device said is logged, nothing left
    job.phase = phaseAfter(job, job.phase);
    return;
  }
  switch (job.phase) {
    case RunPhase::Claiming:
      runtime.claimsToSend -= 1;
      // The tool only announces its address: a claim the adapter did not take is one of ten.
      static_cast<void>(sendAddressClaim(job));
      break;
    case RunPhase::Detecting:
      if (job.search.waitUntilMicros != 0) {
        waitForTarget(job);
        break;
      }
      runtime.claimRequestPending = false;
      detectTarget(job);
      break;
    case RunPhase::Programming: stepProgramming(job); break;
    case RunPhase::Done: break;
  }
  job.phase = phaseAfter(job, job.phase);
}

bool openJob(FlashJob& job, const LaunchOptions& options) {
  const Runtime& runtime = job.runtime;
  const Platform& platform = runtime.platform;
  job.logToFile = options.logToFile;
  job.logFile = nullptr;
  job.targetDetected = false;
  job.settings = options.settings;
  job.identification = JobIdentification{};
  noteLaunch(job, options);
  if (!openKeeping(job)) {
    return refuseRun(job, kExitCannotOpen, job.keeping.setupReason);
  }
  if (!job.settings.profileRefusal.empty()) {
    const std::string reason = "Device profile refused: " + job.settings.profileRefusal;
    consoleWriteError(platform, (reason + "\n").c_str());
    return refuseRun(job, kExitBadProfile, reason);
  }

  // A dry run sends nothing: an earlier run's frame log stays as it is.
  if (job.logToFile && !job.settings.dryRun) {
    const char* logPath =
        job.settings.logPath.empty() ? kLogFileName : job.settings.logPath.c_str();
    job.logFile = std::fopen(logPath, "w+");
    if (job.logFile == nullptr) {
      consoleWrite(platform, "Cannot open log file\n\n");
      return refuseRun(job, kExitCannotOpen, std::string("Cannot open log file ") + logPath);
    }
  }

  std::string reason;
  if (!job.settings.readPath.empty()) {
    if (!openReadCopy(job)) {
      return refuseRun(job, kExitCannotOpen, job.keeping.setupReason);
    }
    showReadMap(job);
  } else if (!loadJobImage(job, options, &reason)) {
    return refuseRun(job, kExitImage, reason);
  }
  if (job.settings.dryRun) {
    return endDryRun(job);
  }

  // Only the code's low 16 bits ever counted; a code outside the table is no bit rate.
  const BitRate* rate = bitRateForCode(static_cast<uint16_t>(options.bitRateCode & 0xFFFF));
  const AdapterStatus status =
      adapterInitialize(runtime.adapter, rate != nullptr ? static_cast<uint32_t>(rate->kbits) : 0);
  if (status != kAdapterOk) {
    consoleWrite(platform,
                 "Can not initialize CAN adapter. Please check the defines in the code.\n");
    showAdapterError(platform, runtime.adapter, status);
    consoleWrite(platform, "\n");
    consoleWrite(platform, "Closing...\n\n");
    char text[kAdapterErrorTextSize] = {};
    describeAdapterStatus(runtime.adapter, status, text);
    text[kAdapterErrorTextSize - 1] = '\0';
    return refuseRun(job, kExitCannotOpen, std::string("Can not initialize CAN adapter: ") + text);
  }

  job.toolAddress = options.toolAddress;
  job.targetAddress = options.targetAddress;
  job.progress.shown = job.logFile != nullptr && platform.outputIsTerminal(platform.context);
  // From here on a stop from the operator is the run's to handle: the device may need to
  // hear of it.
  platform.watchStop(platform.context, true);
  consoleWrite(platform, "CAN adapter successfully initialized.\n");
  resetJob(job);
  initToolName(job);
  job.phase = phaseAfter(job, RunPhase::Claiming);
  return true;
}

void finishJob(FlashJob& job) {
  const Platform& platform = job.runtime.platform;
  identifyAfterFlash(job);
  waitForTransmitQueue(job);
  // A stop that came as the run ended is taken before the watch is given up, or the signal
  // would end the process with no word. A search for the target it cut short is its end;
  // an outcome the exchange already had stands, without the key to wait for.
  const bool stoppedAtTheEnd = platform.stopRequested(platform.context);
  stopKeyProgram(job.runtime.programs, job.pendingKey.run);  // a run that ended without it
  if (stoppedAtTheEnd && job.outcome == JobOutcome::NotDetected) {
    job.account.end = EndReport{};
    job.account.end.cause = EndCause::Interrupted;
    job.outcome = JobOutcome::Interrupted;
  }
  platform.watchStop(platform.context, false);
  showProgress(job, true);  // where it ended: 100% after a success
  reportProgressToLog(job, true);
  printOutcome(job);
  std::string account = describeEnd(job, nowMicros(platform));
  consoleWriteError(platform, account.c_str());
  closeLogFile(job);
  finishReadCopy(job);
  if (!account.empty() && account.back() == '\n') {
    account.pop_back();
  }
  const int status = exitStatusOf(job);
  keepRunRecord(job, status, exitStatusWord(status), account);
  // The operator is gone: no key to wait for.
  if (job.outcome != JobOutcome::Interrupted && !stoppedAtTheEnd) {
    pauseForKey(platform);
  }
}

void runJob(FlashJob& job, const LaunchOptions& options) {
  if (!openJob(job, options)) {
    return;
  }
  while (job.outcome == JobOutcome::Running) {
    runLoopIteration(job);
  }
  finishJob(job);
}

const char* exitStatusWord(int status) {
  switch (status) {
    case kExitOk: return "succeeded";
    case kExitProgrammingFailed: return "failed";
    case kExitTimeout: return "timeout";
    case kExitNotDetected: return "not-detected";
    case kExitImage: return "image-refused";
    case kExitCannotOpen: return "cannot-open";
    case kExitBadProfile: return "bad-profile";
    case kExitSecurity: return "security";
    case kExitInterrupted: return "interrupted";
    case kExitUsage: return "usage";
    case kExitTargetAddress: return "bad-target-address";
    case kExitToolAddress: return "bad-tool-address";
    case kExitPathTooLong: return "path-too-long";
    default: break;
  }
  return "unknown";
}

std::string exitStatusLines() {
  struct Meaning {
    int status;
    const char* text;
  };
  static constexpr Meaning kMeanings[] = {
      {kExitOk, "Programing succesfully finished"},
      {kExitProgrammingFailed,
       "programming failed: the device refused, aborted or answered out of turn"},
      {kExitTimeout, "communication timeout (no answer in time, or --wait-limit)"},
      {kExitNotDetected, "the target unit was not detected"},
      {kExitImage, "the image file could not be read, or was refused"},
      {kExitCannotOpen, "the adapter, the log, the candump log or the record could not be opened"},
      {kExitBadProfile, "the device profile could not be read, or was refused"},
      {kExitSecurity,
       "no key for the device's seed, or the device refused the key or the user level (a "
       "station fault)"},
      {kExitInterrupted, "stopped by the operator (Ctrl-C, SIGTERM)"},
      {kExitUsage, "wrong argument count, bit rate or option (255 in a POSIX shell)"},
      {kExitTargetAddress, "bad target address (254)"},
      {kExitToolAddress, "bad tool address (253)"},
      {kExitPathTooLong, "image path of 1000 bytes or more (252)"},
  };
  std::string lines;
  for (const Meaning& meaning : kMeanings) {
    lines +=
        formatText("  %4d %-20s%s\n", meaning.status, exitStatusWord(meaning.status), meaning.text);
  }
  return lines;
}

int exitStatusOf(const FlashJob& job) {
  if (job.keeping.setupStatus != kExitOk) {
    return job.keeping.setupStatus;
  }
  int status = kExitOk;
  switch (job.outcome) {
    case JobOutcome::Succeeded: status = kExitOk; break;
    case JobOutcome::TimedOut: status = kExitTimeout; break;
    case JobOutcome::NotDetected: status = kExitNotDetected; break;
    case JobOutcome::Interrupted: status = kExitInterrupted; break;
    case JobOutcome::Running:
    case JobOutcome::Failed:
      // No key for the device, or the device refused key or user level: the station's
      // profile or key, the same for every unit.
      status = job.account.end.cause == EndCause::KeyUnavailable || refusedOnSecurity(job)
                   ? kExitSecurity
                   : kExitProgrammingFailed;
      break;
  }
  // A device flashed without the record the line keeps of it is no pass for the line, nor a
  // read whose file could not be written.
  const bool lost = job.keeping.recordFailed || job.readCopy.failed;
  return status == kExitOk && lost ? kExitCannotOpen : status;
}
