// The one flashing job of a process: its record, its outcome codes, the process-wide values
// that outlive it, and runJob with the main loop that schedules claiming, detection and
// programming. The protocol steps themselves live in can/ and the other flash/ files.
#pragma once
#include <cstdint>
#include <cstdio>

#include "can/adapter.h"
#include "can/address_claim.h"
#include "platform/platform.h"

enum class JobOutcome : int32_t {
  Running = 64,
  Succeeded = 0,
  TimedOut = 1,
  NotDetected = 2,
  Failed = -1,
};
const char* jobOutcomeName(JobOutcome outcome);

enum class ProgState : uint32_t {
  BootRequested = 0,
  BootGranted = 1,
  ImageSent = 2,
  BlockDone = 4,
  WriteDue = 5,
  SendingPackets = 6,
  AwaitingClearToSend = 7,
  WriteRequested = 9,
  StartRequested = 10,
  AwaitingResponse = 11,
  Finished = 12,
  EraseRequested = 13,
  EraseGranted = 14,
  PacketsSent = 15,
  StartGranted = 16,
};
const char* progStateName(ProgState state);

inline constexpr uint32_t kImageBufferSize = 0x80000;
inline constexpr uint32_t kMinImageSize = 1024;
inline constexpr uint32_t kMaxImageSize = 500000;
inline constexpr uint32_t kLoopSleepMillis = 5;
inline constexpr uint32_t kClaimWaitMillis = 100;
inline constexpr int32_t kClaimsToSend = 10;

// Values that live for the whole process and are never reset: main owns the one instance,
// so a test can run many jobs in one process with a fresh one each.
struct Runtime {
  Adapter adapter{};
  Platform platform{};
  int32_t claimsToSend = kClaimsToSend;
  bool claimRequestPending = true;
  ToolName toolName{};
  int32_t spinnerLineCount = 0;
  int32_t spinnerPosition = 0;
};

struct LaunchOptions {
  uint8_t targetAddress;
  uint8_t toolAddress;
  char imagePath[1000];
  uint32_t bitRateCode;
  bool logToFile;
};

struct FlashJob {
  Runtime* runtime;  // set by runJob; every operation on the job reaches the host through it
  uint16_t channel;
  uint8_t toolAddress;
  uint8_t targetAddress;
  int32_t packetCount;
  uint32_t blockLength;
  int32_t imageOffset;
  int32_t bytesPacketised;
  int32_t nextSequence;
  int32_t bytesToPacketise;
  int32_t imageLength;
  ProgState state;
  ProgState pendingState;
  uint32_t memoryAddress;
  int32_t allowedLength;
  const uint8_t* imageData;
  uint8_t image[kImageBufferSize];
  uint32_t loadedLength;
  JobOutcome outcome;
  uint64_t lastCheckMicros;
  uint64_t responseWaitMicros;
  bool logToFile;
  std::FILE* logFile;
  bool targetDetected;
};

// Monotonic microseconds from the platform counter, split so the product stays in 64 bits.
uint64_t nowMicros(const Platform& platform);
uint64_t microsFromCounter(int64_t counter, int64_t frequency);

// Performs one whole run: files, adapter, main loop, outcome message, pause.
void runJob(Runtime& runtime, FlashJob& job, const LaunchOptions& options);
// runJob's set-up: log file, image, adapter, job fields. False when the run ended there
// (its message printed and the pause done).
bool openJob(Runtime& runtime, FlashJob& job, const LaunchOptions& options);
// runJob's end: outcome message, log file closed, pause.
void finishJob(Runtime& runtime, FlashJob& job);
// Sets the programming state and the block counters to their starting values (state and
// pending state BootRequested, no image pointer, counters 0); the outcome is left alone.
void clearTransferFields(FlashJob& job);
// Prepares the job's programming fields for the main loop.
void resetJob(FlashJob& job);
// One iteration of the main loop (sleep, drain, then one step); runJob loops on it.
void runLoopIteration(FlashJob& job);
