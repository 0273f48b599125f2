// runJob: set-up, the main loop and the outcome report of one flashing run.
#include "flash/run_job.h"

#include <cstring>
#include <vector>

#include "flash/address_claim.h"
#include "flash/block_transport.h"
#include "flash/frame_in.h"
#include "flash/image_file.h"
#include "flash/memory_access.h"
#include "flash/programming.h"
#include "flash/run_account.h"
#include "platform/clock.h"
#include "report/adapter_error.h"
#include "report/console.h"
#include "report/frame_log.h"

namespace {

// Text of a HEX or S-record file for 500000 bytes is under 1.5 MB; far beyond that is no image.
constexpr size_t kMaxImageFileBytes = 16u << 20;

void sleepMillis(const Platform& platform, uint32_t milliseconds) {
  platform.sleepMillis(platform.context, milliseconds);
}

void detectTarget(FlashJob& job) {
  const Platform& console = job.runtime.platform;
  requestAddressClaims(job);
  sleepMillis(console, kClaimWaitMillis);
  collectClaims(job);
  if (job.targetDetected) {
    consolePrintf(console, "\nDevice with address %u succesfully detected\n",
                  static_cast<unsigned>(job.targetAddress));
    consoleWrite(console, "Starting programming\n");
    startProgramming(job);
  } else {
    job.outcome = JobOutcome::NotDetected;
    job.end.cause = EndCause::NotDetected;
  }
}

void printOutcome(const FlashJob& job) {
  const Platform& console = job.runtime.platform;
  switch (job.outcome) {
    case JobOutcome::Succeeded:
      consoleWrite(console, "\nPrograming succesfully finished\n\n");
      break;
    case JobOutcome::TimedOut:
      consoleWrite(console, "\nPrograming failed: Communication timeout\n\n");
      break;
    case JobOutcome::NotDetected:
      consolePrintf(console, "\nPrograming failed: Unit with address %u not detected\n\n",
                    static_cast<unsigned>(job.targetAddress));
      break;
    case JobOutcome::Interrupted:
      consoleWrite(console, "\nPrograming failed: Interrupted\n\n");
      break;
    default: consoleWrite(console, "\nPrograming failed: Invalid response received\n\n"); break;
  }
}

// The progress line, on a terminal only and once programming has begun.
void showProgress(FlashJob& job, bool force) {
  if (!job.showProgress || job.programmingStartMicros == 0) {
    return;
  }
  const Runtime& runtime = job.runtime;
  const uint64_t now = nowMicros(runtime.platform);
  drawProgress(job.progress, runtime.spinner, runtime.platform,
               static_cast<uint64_t>(job.imageOffset), static_cast<uint64_t>(job.imageLength),
               now - job.programmingStartMicros, now, force);
}

// A file that says where its bytes belong: its data placed into the application area.
ImageRead readPlacedImage(std::FILE* file, ImageFormat format, uint8_t* image) {
  std::vector<char> text;
  char chunk[65536];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    text.insert(text.end(), chunk, chunk + n);
    if (text.size() > kMaxImageFileBytes) {
      ImageRead tooLarge;
      tooLarge.error = "larger than any image for the application area could be";
      return tooLarge;
    }
  }
  const ImageArea area{kApplicationPointer, kMaxImageSize, image};
  return format == ImageFormat::IntelHex ? readIntelHex(text.data(), text.size(), area)
                                         : readSRecords(text.data(), text.size(), area);
}

void closeLogFile(FlashJob& job) {
  if (job.logFile != nullptr) {
    std::fclose(job.logFile);
    job.logFile = nullptr;
  }
}

}  // namespace

void runLoopIteration(FlashJob& job) {
  Runtime& runtime = job.runtime;
  const bool programming = runtime.claimsToSend == 0 && !runtime.claimRequestPending;
  if (job.settings.fast && programming) {
    // Wake for the device's next frame at once; where the adapter has no receive event,
    // look every millisecond.
    if (!adapterWait(runtime.adapter, job.channel, kFastWaitMicros, false)) {
      sleepMillis(runtime.platform, 1);
    }
  } else {
    sleepMillis(runtime.platform, kLoopSleepMillis);
  }
  drainReceived(job);
  if (runtime.platform.stopRequested(runtime.platform.context)) {
    stopByOperator(job);  // after the drain: what the device said is logged, nothing left
    return;
  }
  if (runtime.claimsToSend != 0) {
    runtime.claimsToSend -= 1;
    sendAddressClaim(job);
  } else if (runtime.claimRequestPending) {
    runtime.claimRequestPending = false;
    detectTarget(job);
  } else {
    sendGrantedPackets(job);
    issueNextWrite(job);
    checkSendFailure(job);
    checkResponseTimeout(job);
    checkWaitLimit(job);
    showProgress(job, false);
  }
}

bool openJob(FlashJob& job, const LaunchOptions& options) {
  const Runtime& runtime = job.runtime;
  const Platform& console = runtime.platform;
  job.channel = kAdapterChannel;
  job.logToFile = options.logToFile;
  job.logFile = nullptr;
  job.targetDetected = false;

  if (job.logToFile) {
    job.logFile = std::fopen(kLogFileName, "w+");
    if (job.logFile == nullptr) {
      consoleWrite(console, "Cannot open log file\n\n");
      pauseForKey(console);
      return false;
    }
  }

  std::FILE* imageFile = std::fopen(options.imagePath, "rb");
  if (imageFile == nullptr) {
    consolePrintf(console, "Cannot open input file %s.\n\n", options.imagePath);
    closeLogFile(job);
    pauseForKey(console);
    return false;
  }
  std::memset(job.image, 0xFF, sizeof job.image);
  const ImageFormat format = imageFormatOf(options.imagePath);
  if (format == ImageFormat::Raw) {
    job.loadedLength = static_cast<uint32_t>(std::fread(job.image, 1, sizeof job.image, imageFile));
    std::fclose(imageFile);
  } else {
    const ImageRead read = readPlacedImage(imageFile, format, job.image);
    std::fclose(imageFile);
    if (!read.ok) {
      consolePrintf(console, "Invalid image file %s, %s.\n\n", options.imagePath,
                    read.error.c_str());
      closeLogFile(job);
      pauseForKey(console);
      return false;
    }
    job.loadedLength = read.length;
  }

  if (job.loadedLength < kMinImageSize || job.loadedLength > kMaxImageSize) {
    consolePrintf(console, "invalid binary image size (%u).\n\n", job.loadedLength);
    closeLogFile(job);
    pauseForKey(console);
    return false;
  }
  // Whole 32-bit words: round up only what is not already a multiple of four.
  job.loadedLength = (job.loadedLength + 3u) & ~3u;

  const AdapterStatus status = adapterInitialize(
      runtime.adapter, job.channel, static_cast<uint16_t>(options.bitRateCode & 0xFFFF), 0, 0, 0);
  if (status != kAdapterOk) {
    consoleWrite(console,
                 "Can not initialize CAN adapter. Please check the defines in the code.\n");
    showAdapterError(console, runtime.adapter, status);
    consoleWrite(console, "\n");
    consoleWrite(console, "Closing...\n\n");
    closeLogFile(job);
    pauseForKey(console);
    return false;
  }

  job.toolAddress = options.toolAddress;
  job.targetAddress = options.targetAddress;
  job.settings = options.settings;
  job.showProgress = job.logFile != nullptr && console.outputIsTerminal(console.context);
  // From here on a stop from the operator is the run's to handle: the device may need to
  // hear of it.
  console.watchStop(console.context, true);
  consoleWrite(console, "CAN adapter successfully initialized.\n");
  resetJob(job);
  initToolName(job);
  return true;
}

void finishJob(FlashJob& job) {
  const Platform& platform = job.runtime.platform;
  platform.watchStop(platform.context, false);
  showProgress(job, true);  // where it ended: 100% after a success
  printOutcome(job);
  consoleWriteError(platform, describeEnd(job, nowMicros(platform)).c_str());
  closeLogFile(job);
  if (job.outcome != JobOutcome::Interrupted) {  // the operator is gone: no key to wait for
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
