// runJob: set-up, the main loop and the outcome report of one flashing run.
#include "flash/job.h"

#include <cstring>

#include "can/address_claim.h"
#include "can/j1939.h"
#include "flash/block_transport.h"
#include "flash/programming.h"
#include "report/console.h"
#include "report/frame_log.h"

const char* jobOutcomeName(JobOutcome outcome) {
  switch (outcome) {
    case JobOutcome::Running: return "Running";
    case JobOutcome::Succeeded: return "Succeeded";
    case JobOutcome::TimedOut: return "TimedOut";
    case JobOutcome::NotDetected: return "NotDetected";
    case JobOutcome::Failed: return "Failed";
  }
  return "unknown outcome";
}

const char* progStateName(ProgState state) {
  switch (state) {
    case ProgState::BootRequested: return "BootRequested";
    case ProgState::BootGranted: return "BootGranted";
    case ProgState::ImageSent: return "ImageSent";
    case ProgState::BlockDone: return "BlockDone";
    case ProgState::WriteDue: return "WriteDue";
    case ProgState::SendingPackets: return "SendingPackets";
    case ProgState::AwaitingClearToSend: return "AwaitingClearToSend";
    case ProgState::WriteRequested: return "WriteRequested";
    case ProgState::StartRequested: return "StartRequested";
    case ProgState::AwaitingResponse: return "AwaitingResponse";
    case ProgState::Finished: return "Finished";
    case ProgState::EraseRequested: return "EraseRequested";
    case ProgState::EraseGranted: return "EraseGranted";
    case ProgState::PacketsSent: return "PacketsSent";
    case ProgState::StartGranted: return "StartGranted";
  }
  return "unknown state";
}

uint64_t microsFromCounter(int64_t counter, int64_t frequency) {
  constexpr int64_t kNanosPerSecond = 1000000000;
  const int64_t nanos = (counter / frequency) * kNanosPerSecond +
                        ((counter % frequency) * kNanosPerSecond) / frequency;
  return static_cast<uint64_t>(nanos / 1000);
}

uint64_t nowMicros(const Platform& platform) {
  return microsFromCounter(platform.counter(platform.context),
                           platform.frequency(platform.context));
}

void clearTransferFields(FlashJob& job) {
  job.state = ProgState::BootRequested;
  job.pendingState = ProgState::BootRequested;
  job.imageData = nullptr;
  job.packetCount = 0;
  job.blockLength = 0;
  job.imageOffset = 0;
  job.bytesPacketised = 0;
  job.nextSequence = 0;
  job.bytesToPacketise = 0;
  job.imageLength = 0;
}

void resetJob(FlashJob& job) {
  job.outcome = JobOutcome::Running;
  clearTransferFields(job);
}

namespace {

void sleepMillis(Runtime& runtime, uint32_t milliseconds) {
  runtime.platform.sleepMillis(runtime.platform.context, milliseconds);
}

void detectTarget(Runtime& runtime, FlashJob& job) {
  requestAddressClaims(job);
  sleepMillis(runtime, kClaimWaitMillis);
  collectClaims(job);
  if (job.targetDetected) {
    consolePrintf(runtime, "\nDevice with address %u succesfully detected\n",
                  static_cast<unsigned>(job.targetAddress));
    consoleWrite(runtime, "Starting programming\n");
    startProgramming(job);
  } else {
    job.outcome = JobOutcome::NotDetected;
  }
}

void printOutcome(Runtime& runtime, const FlashJob& job) {
  switch (job.outcome) {
    case JobOutcome::Succeeded:
      consoleWrite(runtime, "\nPrograming succesfully finished\n\n");
      break;
    case JobOutcome::TimedOut:
      consoleWrite(runtime, "\nPrograming failed: Communication timeout\n\n");
      break;
    case JobOutcome::NotDetected:
      consolePrintf(runtime, "\nPrograming failed: Unit with address %u not detected\n\n",
                    static_cast<unsigned>(job.targetAddress));
      break;
    default: consoleWrite(runtime, "\nPrograming failed: Invalid response received\n\n"); break;
  }
}

void closeLogFile(FlashJob& job) {
  if (job.logFile != nullptr) {
    std::fclose(job.logFile);
    job.logFile = nullptr;
  }
}

}  // namespace

void runLoopIteration(FlashJob& job) {
  Runtime& runtime = *job.runtime;
  sleepMillis(runtime, kLoopSleepMillis);
  drainReceived(job);
  if (runtime.claimsToSend != 0) {
    runtime.claimsToSend -= 1;
    sendAddressClaim(job);
  } else if (runtime.claimRequestPending) {
    runtime.claimRequestPending = false;
    detectTarget(runtime, job);
  } else {
    sendNextPacket(job);
    issueNextWrite(job);
    checkResponseTimeout(job);
  }
}

bool openJob(Runtime& runtime, FlashJob& job, const LaunchOptions& options) {
  job.runtime = &runtime;
  job.channel = kAdapterChannel;
  job.logToFile = options.logToFile;
  job.logFile = nullptr;
  job.targetDetected = false;

  if (job.logToFile) {
    job.logFile = std::fopen(kLogFileName, "w+");
    if (job.logFile == nullptr) {
      consoleWrite(runtime, "Cannot open log file\n\n");
      pauseForKey(runtime);
      return false;
    }
  }

  std::FILE* imageFile = std::fopen(options.imagePath, "rb");
  if (imageFile == nullptr) {
    consolePrintf(runtime, "Cannot open input file %s.\n\n", options.imagePath);
    closeLogFile(job);
    pauseForKey(runtime);
    return false;
  }
  std::memset(job.image, 0xFF, sizeof job.image);
  job.loadedLength = static_cast<uint32_t>(std::fread(job.image, 1, sizeof job.image, imageFile));
  std::fclose(imageFile);

  if (job.loadedLength < kMinImageSize || job.loadedLength > kMaxImageSize) {
    consolePrintf(runtime, "invalid binary image size (%u).\n\n", job.loadedLength);
    closeLogFile(job);
    pauseForKey(runtime);
    return false;
  }
  job.loadedLength = (job.loadedLength | 3u) + 1u;

  const AdapterStatus status = adapterInitialize(
      runtime.adapter, job.channel, static_cast<uint16_t>(options.bitRateCode & 0xFFFF), 0, 0, 0);
  if (status != kAdapterOk) {
    consoleWrite(runtime,
                 "Can not initialize CAN adapter. Please check the defines in the code.\n");
    showAdapterError(runtime, status);
    consoleWrite(runtime, "\n");
    consoleWrite(runtime, "Closing...\n\n");
    closeLogFile(job);
    pauseForKey(runtime);
    return false;
  }

  job.toolAddress = options.toolAddress;
  job.targetAddress = options.targetAddress;
  consoleWrite(runtime, "CAN adapter successfully initialized.\n");
  resetJob(job);
  initToolName(job);
  return true;
}

void finishJob(Runtime& runtime, FlashJob& job) {
  printOutcome(runtime, job);
  closeLogFile(job);
  pauseForKey(runtime);
}

void runJob(Runtime& runtime, FlashJob& job, const LaunchOptions& options) {
  if (!openJob(runtime, job, options)) {
    return;
  }
  while (job.outcome == JobOutcome::Running) {
    runLoopIteration(job);
  }
  finishJob(runtime, job);
}
