// The one flashing job of a process: its record, its outcome and state codes, and the
// process-wide values that outlive it. Everything that operates on the job builds on this
// file: the frame roads, the protocol steps, the state machine and the main loop.
#pragma once
#include <cstdint>
#include <cstdio>

#include "can/adapter.h"
#include "can/j1939_name.h"
#include "platform/platform.h"
#include "report/spinner.h"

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
inline constexpr int32_t kClaimsToSend = 10;
inline constexpr uint32_t kDefaultWaitLimitSeconds = 60;

// What the command line's options change about a run; the defaults are the run without
// options.
struct JobSettings {
  // Silence from the target that ends a wait other than the timed answer; 0: no end.
  uint32_t waitLimitSeconds = kDefaultWaitLimitSeconds;
  // Packets go out as fast as the adapter takes them, a whole granted window at a time, and
  // the loop wakes for a received frame at once instead of every 5 ms.
  bool fast = false;
};

// Values that live for the whole process and are never reset: main owns the one instance,
// so a test can run many jobs in one process with a fresh one each.
struct Runtime {
  Adapter adapter{};
  Platform platform{};
  int32_t claimsToSend = kClaimsToSend;
  bool claimRequestPending = true;
  J1939Name toolName{};  // the tool's NAME, set by initToolName
  SpinnerCounters spinner{};
};

// Every field starts at zero, the image buffer included; the host tables come with the
// runtime the job is made with, so no operation can reach a job without them.
struct FlashJob {
  explicit FlashJob(Runtime& owner) : runtime(owner) {}
  FlashJob(const FlashJob&) = delete;
  FlashJob& operator=(const FlashJob&) = delete;

  Runtime& runtime;
  uint16_t channel = 0;
  uint8_t toolAddress = 0;
  uint8_t targetAddress = 0;
  int32_t packetCount = 0;
  uint32_t blockLength = 0;
  int32_t imageOffset = 0;
  int32_t bytesPacketised = 0;
  int32_t nextSequence = 0;
  int32_t bytesToPacketise = 0;
  int32_t imageLength = 0;
  ProgState state = ProgState::BootRequested;
  ProgState pendingState = ProgState::BootRequested;
  uint32_t memoryAddress = 0;
  int32_t allowedLength = 0;
  const uint8_t* imageData = nullptr;
  uint8_t image[kImageBufferSize] = {};
  uint32_t loadedLength = 0;
  JobOutcome outcome = JobOutcome::Succeeded;  // 0, as in the zero-filled record
  uint64_t lastCheckMicros = 0;
  uint64_t responseWaitMicros = 0;
  bool logToFile = false;
  std::FILE* logFile = nullptr;
  bool targetDetected = false;

  // Beyond the fields above, which every step of the exchange shares:
  JobSettings settings{};
  int32_t windowEnd = 0;            // last packet number the latest clear to send granted
  bool transferOpen = false;        // a request to send is out; no ack or abort ended it
  uint64_t lastExchangeMicros = 0;  // when the target last sent the tool a DM15 or TP.CM
  bool sendFailed = false;          // fast: a frame of the exchange could not be written
  uint32_t queueFullWaits = 0;      // fast: times a write waited for room in the queue
};

// Sets the programming state and the block counters to their starting values (state and
// pending state BootRequested, no image pointer, counters 0); the outcome is left alone.
void clearTransferFields(FlashJob& job);
// Prepares the job's programming fields for the main loop.
void resetJob(FlashJob& job);
