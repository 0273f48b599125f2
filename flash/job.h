// A flashing job, one per target device: its record, its outcome and state codes, and the
// tool node it runs on (flash/tool_node.h: adapter, NAME and address, claims, logs, stop).
// Everything that operates on a job builds on this file: the frame roads, the protocol
// steps, the state machine and the main loop.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "can/adapter.h"
#include "can/device_profile.h"
#include "can/j1939_name.h"
#include "can/memory_access_codec.h"
#include "flash/identification.h"
#include "flash/key_program.h"
#include "flash/receive_transfer.h"
#include "flash/tool_node.h"
#include "flash/transfer_record.h"
#include "image/image_load.h"
#include "image/image_range.h"
#include "platform/platform.h"
#include "report/progress.h"

enum class JobOutcome : int32_t {
  Running = 64,
  Succeeded = 0,
  TimedOut = 1,
  NotDetected = 2,
  Interrupted = 3,  // the operator stopped the run (Ctrl-C)
  // Another node claimed the tool's own address before the exchange began.
  AddressTaken = 4,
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
  // Reading back what was written (--verify, --verify-only):
  ReadRequested = 17,  // asked for a Read; waits for a Proceed whose seed is 0xFFFF
  ReadGranted = 18,    // been granted the Read; waits for its DM16 (one frame, or the transport)
  ReadReceived = 19,   // had the DM16; waits for the Operation Completed that ends the Read
};
const char* progStateName(ProgState state);

// Where the run stands, as the main loop reads it: the claims of the tool's address, the
// search for the target, the programming exchange, and over once the outcome is known.
enum class RunPhase : uint8_t {
  Claiming,
  Detecting,
  Programming,
  Done,
};
const char* runPhaseName(RunPhase phase);

inline constexpr uint32_t kImageBufferSize = kMaxApplicationAreaLength;
// The image sizes of the built-in memory map (can/device_profile.h).
inline constexpr uint32_t kMinImageSize = kDefaultRawMinSize;
inline constexpr uint32_t kMaxImageSize = kDefaultApplicationLength;
inline constexpr uint32_t kDefaultWaitLimitSeconds = 60;

enum class VerifyMode : uint8_t {
  None,        // as always: the device's acknowledgements are taken as its word
  AfterWrite,  // --verify: after the last Write, read every range back and compare
  Only,        // --verify-only: no erase, no Write; read the ranges back and compare
};

// What the command line's options change about a run; the defaults are the run without
// options.
struct JobSettings {
  // Silence from the target that ends a wait other than the timed answer; 0: no end.
  uint32_t waitLimitSeconds = kDefaultWaitLimitSeconds;
  // Packets go out as fast as the adapter takes them, a whole granted window at a time, and
  // the loop wakes for a received frame at once instead of every 5 ms.
  bool fast = false;
  // How the image file is read: its format, cropping, one range from the area's start.
  ImageLoadSettings image{};
  // Files the user named; empty: none (the frame log: boot_log.txt when logging to a file).
  std::string logPath{};
  std::string candumpPath{};
  std::string recordPath{};
  // The CAN interface as the candump log and the record name it (the command line's
  // --interface until the program's top level has resolved it).
  std::string interfaceName{};
  // Read back what was written and compare it before the application is started.
  VerifyMode verify = VerifyMode::None;
  // The bootloader family: memory map, user level and key, the tool's NAME, pacing and the
  // response timer. The built-in one without --profile.
  DeviceProfile profile = builtInProfile();
  std::string profileArgument{};  // --profile's value as given: a file or a profile's name
  // Why --profile's file could not be used, for the run to refuse in its set-up; empty when
  // it could.
  std::string profileRefusal{};
  // --dry-run: the image read and its map shown, no adapter opened, nothing sent.
  bool dryRun = false;
  // --read=FILE: the device's flash copied into FILE (nothing written to the device), from
  // the ranges of --range in address order (none: the application area).
  std::string readPath{};
  std::vector<ImageRange> readRanges{};
  // The line's own labels for the record (--tag=KEY=VALUE), in the order given.
  std::vector<std::pair<std::string, std::string>> tags{};
  // The SHA-256 the image file must have (64 lowercase hex digits); empty: any file.
  std::string expectSha256{};
  // After the first Request for Address Claimed, how long to keep asking once a second for a
  // target that is still starting up (0: the one 100 ms collection).
  uint32_t waitForDeviceSeconds = 0;
  // --plan=FILE: the devices to flash and their images come from FILE (app/flash_plan.h),
  // one job each; empty: the one target of the command line.
  std::string planPath{};
  // --identify: ask the device which unit it is (as a record always does) and say so.
  bool identify = false;
  // --scan: no target of the run's own: every node that claims an address is listed, and no
  // device's memory is touched.
  bool scan = false;
};

// What a run does, as the record names it: "flash", "verify-only", "read", "scan" or
// "dry-run".
const char* runModeWord(const JobSettings& settings);

// The request the device was last asked to open an operation with (Boot Load, Erase, Write),
// for the account of how a run ended.
struct RequestRecord {
  uint8_t command = kNoRequest;  // the DM14 command
  uint32_t pointer = 0;
  uint16_t length = 0;
  bool keyed = false;  // sent again with the key that answers a seed
  static constexpr uint8_t kNoRequest = 0xFF;
};

// Why a run ended other than by succeeding: what the operator is told on standard error.
enum class EndCause : uint8_t {
  None,
  DeviceFailed,           // a DM15 Operation Failed
  TransportAborted,       // the device's connection abort
  UnexpectedTransport,    // a TP.CM that fits no transfer in progress
  BadClearToSend,         // packet numbers outside the announced message
  ClearToSendAmidWindow,  // a clear to send while the granted packets were going out
  EarlyAcknowledgement,   // the data acknowledged before all of it was sent
  UnusableAllowedLength,  // a Write granted 0 bytes
  ReadRefused,            // a DM15 Operation Failed for a Read: no reading back
  ReadTransportFailed,    // the DM16 of a Read could not be received (the tool aborted it)
  ReadLengthWrong,        // a Read answered with another number of bytes than granted
  VerifyMismatch,         // the flash read back differs from the image
  ResponseTimeout,        // no answer to the timed request within 10 s
  Silence,                // nothing from the device for the wait limit
  WriteFailed,            // the adapter did not take a frame (fast)
  Interrupted,            // the operator
  NotDetected,            // no claim from the target
  KeyUnavailable,         // a seed got no key: the profile has none, or its program failed
  AddressTaken,           // another node claimed the tool's address before programming began
};

// The error indicator a DM15 carried by its extension byte (0x06, 0x07): the device's own
// reason for a refusal or a Busy.
struct DeviceError {
  bool present = false;
  uint32_t code = kNoErrorIndicator;  // 24 bits
  uint8_t extension = kEdcpExtensionNone;
};

struct EndReport {
  EndCause cause = EndCause::None;
  RequestRecord request;                        // outstanding when it happened
  ProgState state = ProgState::BootRequested;   // what the tool was in when it happened
  uint8_t status = 0;                           // the DM15's status
  uint32_t errorIndicator = kNoErrorIndicator;  // the DM15's bytes 2-4
  // The refusal's error indicator, or else the latest Busy's while the device still held.
  DeviceError deviceError;
  uint8_t control = 0;  // the TP.CM's control byte
  uint8_t abortReason = 0;
  uint8_t count = 0;  // a clear to send's packets
  uint8_t next = 0;   // and its next packet number
  uint32_t allowed = 0;
  uint64_t waitedMicros = 0;
  uint32_t received = 0;  // bytes a Read brought (the difference a read-back found: ReadBack)
  AdapterStatus adapterStatus = kAdapterOk;
};

// Counts and marks for the line's record and for the progress a station's log reads.
struct RunTally {
  uint32_t blocks = 0;        // blocks whose data the device acknowledged
  uint32_t busyAnswers = 0;   // DM15 Busy answers
  uint32_t keyedRepeats = 0;  // requests sent again with the key that answers a seed
  HoldKind hold = HoldKind::None;
  uint64_t holdSinceMicros = 0;
  int32_t tenthsReported = 0;       // progress lines given to a log, in tenths of the image
  uint64_t holdReportedMicros = 0;  // when a log last heard of the hold
  uint32_t queueFullWaits = 0;      // times a write waited for room in the adapter's queue
};

// What the run keeps beyond the exchange: the files the user named and what the record says.
struct RunKeeping {
  std::string imagePath;  // the run as asked for on the command line
  uint32_t bitRateCode = 0;
  uint8_t toolAddress = 0;
  uint8_t targetAddress = 0;
  int recordFile = -1;
  int64_t startWallMicros = 0;  // wall clock when the run began
  uint64_t startMicros = 0;     // the loop's clock at the same moment
  int setupStatus = 0;          // exit status of a run that ended in its set-up, else 0
  std::string setupReason;      // and its message, one line
  bool recordFailed = false;    // the record could not be written at the end
  bool targetNameSeen = false;  // the target's claim was read: its NAME
  uint64_t targetName = 0;
  std::string imageFormat;  // as the file was read
  // Bytes of data the file gave the image, for the record (addressed files: gaps aside); the
  // span to program, from the area's start in whole words, is the job's `loadedLength`.
  uint32_t imageDataBytes = 0;
  bool imageAccepted = false;  // the image was loaded and its size taken: it is what is sent
  bool fileRead = false;       // the image file, as read: its size and SHA-256 (for the record)
  uint64_t fileSize = 0;
  std::string fileSha256;
};

// Where reading back stands.
struct ReadBack {
  uint32_t range = 0;          // index of the range being read
  uint32_t done = 0;           // bytes of that range read and compared
  uint32_t pointer = 0;        // the latest Read's address
  uint16_t length = 0;         // the bytes it asked for, then the bytes the device granted
  uint64_t bytes = 0;          // bytes compared and found equal to the image, in all
  uint64_t readBytes = 0;      // bytes the device's Reads brought, in all: the progress
  int32_t tenthsReported = 0;  // progress lines given to a log, in tenths of the bytes to read
  uint64_t startMicros = 0;
  uint64_t endMicros = 0;
  bool mismatch = false;         // a byte differed; the read-back ends when the Read is completed
  uint32_t mismatchAddress = 0;  // the first flash address that differs from the image
  uint8_t expected = 0;          // the image's byte there
  uint8_t actual = 0;            // and the device's
  bool verified = false;         // every range read back equals the image
  // --verify-only: the read-back failed, and the run fails once the final Boot Load that
  // leaves the device as it was found is done (`leftAsFound`).
  bool failed = false;
  bool leftAsFound = false;
};

// --read: the bytes the device's Reads brought, the ranges' bytes in turn, and the file they
// go to: a temporary beside it, opened at the start and renamed over it once whole.
struct ReadCopy {
  std::vector<uint8_t> bytes;
  std::string temporaryPath;
  std::FILE* file = nullptr;
  std::string sha256;    // of `bytes`, once the file is written
  bool written = false;  // the file holds the copy
  bool failed = false;   // the file could not be written: the run fails
};

// What the tool writes and how far the device has taken it.
struct WritePlan {
  // The ranges the tool writes, in order, each padded as sent; their bytes sit in the job's
  // `image` at address - kApplicationPointer. None: the image from the area's start,
  // `loadedLength` long.
  std::vector<ImageRange> ranges;
  // The image's own data within them, by address: what --verify-only compares. None: every
  // byte of the ranges.
  std::vector<ImageRange> dataRuns;
  size_t rangeIndex = 0;          // the range the current block belongs to
  uint32_t lastAllowed = 0;       // what the device's latest Proceed to a Write allowed
  int32_t bytesAcknowledged = 0;  // image bytes the device has taken, over all ranges
  // A block sent as a DM16 in one frame: its bytes, acknowledged once the device's Operation
  // Completed says it has them (0: none waits).
  int32_t bytesAwaitingCompletion = 0;
};

// The exchange's clocks, in nowMicros: the silence that ends a wait is measured from them, and
// the account's and the progress's times.
struct ExchangeClocks {
  uint64_t lastHeardMicros = 0;         // when the target last sent the tool a DM15 or TP.CM
  uint64_t lastSentMicros = 0;          // when the tool last wrote a frame
  uint64_t programmingStartMicros = 0;  // when the programming exchange began; 0: not yet
  // The loop's schedule of the job: paced, when its next step (and packet) falls due, the
  // profile's gap after its last; fast, when the last packet of its window was written.
  uint64_t stepDueMicros = 0;
  uint64_t windowWrittenMicros = 0;
};

// What the operator is told of how the run ended.
struct RunAccount {
  RequestRecord request;   // the latest request that opened an operation
  EndReport end;           // why the run ended, when it did not succeed
  DeviceError busyError;   // the latest DM15's, when it was a Busy with an error indicator
  std::string keyFailure;  // for KeyUnavailable: what became of the key
};

// A seed waiting for its key from the profile's key program, and the request to send again
// with it once it comes.
struct PendingKey {
  bool active = false;
  MemCommand command = MemCommand::BootLoad;
  uint32_t pointer = 0;
  uint16_t length = 0;
  KeyProgramRun run;
};

// The progress line drawn on the terminal while the frame log goes to its file.
struct ProgressShown {
  bool shown = false;  // the log goes to the file and a person watches the terminal
  ProgressLine line;   // what the latest drawing left
  // A plan's run: the device's line on standard output is out, and when the job ended.
  bool finishTold = false;
  uint64_t finishedMicros = 0;
};

// Every field starts at zero, the image buffer included; the host tables come with the node
// the job is made on, so no operation can reach a job without them.
struct FlashJob {
  explicit FlashJob(ToolNode& owner) : node(owner) {}
  FlashJob(const FlashJob&) = delete;
  FlashJob& operator=(const FlashJob&) = delete;

  ToolNode& node;
  // The transport's record of the transfer in progress (flash/transfer_record.h): the packets
  // announced, the bytes put into packets and still to go, the next sequence number.
  TransferRecord transfer{};
  uint8_t targetAddress = 0;
  uint32_t blockLength = 0;
  int32_t imageOffset = 0;
  int32_t imageLength = 0;
  ProgState state = ProgState::BootRequested;
  ProgState pendingState = ProgState::BootRequested;
  uint32_t memoryAddress = 0;
  int32_t allowedLength = 0;
  uint8_t image[kImageBufferSize] = {};
  uint32_t loadedLength = 0;
  JobOutcome outcome = JobOutcome::Succeeded;  // 0, as in the zero-filled record
  uint64_t lastCheckMicros = 0;
  uint64_t responseWaitMicros = 0;
  bool targetDetected = false;
  bool started = false;                 // the target was found and its exchange begun
  RunPhase phase = RunPhase::Claiming;  // written by the main loop alone, after each step

  // Beyond the fields above, which every step of the exchange shares:
  JobSettings settings{};
  WritePlan plan;
  ExchangeClocks clocks;
  RunAccount account;
  ProgressShown progress;
  RunTally tally;
  RunKeeping keeping;
  ReceiveTransfer receive;  // the DM16 coming in for the latest Read
  ReadBack readBack;
  PendingKey pendingKey;
  ReadCopy readCopy;
  JobIdentification identification;  // which unit the device is (flash/identify_run.h)
};

// Sets the programming state and the block counters to their starting values (state and
// pending state BootRequested, counters 0); the outcome is left alone.
void clearTransferFields(FlashJob& job);
// Prepares the job's programming fields for the main loop.
void resetJob(FlashJob& job);
// The bytes the device has acknowledged, never more than the bytes to send: what progress
// and the summary count.
uint64_t acknowledgedBytes(const FlashJob& job);
