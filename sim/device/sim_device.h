// The simulated bootloader device: a J1939 ECU that claims its address (J1939-81), serves
// DM14 memory-access requests with DM15 responses (J1939-73), receives DM16 data through the
// connection-mode transport (J1939-21), keeps a model of its application flash, can be told
// to misbehave, and lists every departure from the standard exchange it sees from the tool.
// It is modelled from the device's side of those standards; it shares only can/ with the
// tool (the frame record, the J1939 names and timeouts, the J1939-73 codec, the built-in
// memory map, the seed-to-key function). Time is whatever the caller says it is.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "can/can_frame.h"
#include "can/device_profile.h"
#include "can/memory_access_codec.h"
#include "sim/bus/virtual_bus.h"

// The application flash starts where the built-in profile's application area does and holds
// the longest area a profile may describe.
inline constexpr uint32_t kSimFlashBase = kDefaultApplicationStart;
inline constexpr uint32_t kSimFlashSize = kMaxApplicationAreaLength;

// The operations of the exchange the faults can be tied to, as the device sees them arrive.
enum class SimEvent : uint8_t {
  None,
  Request,   // Request for Address Claimed
  Boot,      // DM14 Boot Load at the bootloader (0x08000000)
  Erase,     // DM14 Erase
  Write,     // DM14 Write
  Rts,       // TP.CM request to send
  Data,      // first TP.DT packet of a block, or its DM16 in one frame
  Complete,  // DM14 Operation Completed from the tool
  Start,     // DM14 Boot Load at the application (0x08010000)
  Read,      // DM14 Read
};

// A point of the exchange: the `count`-th (1-based) arrival of `event`.
struct SimPoint {
  SimEvent event = SimEvent::None;
  uint32_t count = 1;
};

// How the device answers a Request for an identification group whose message does not fit in
// one frame (one that fits always goes in one frame, to everyone as a PDU 2 group does).
enum class SimIdentAnswer : uint8_t {
  Direct,     // over the connection-mode transport to the asker (RTS/CTS)
  Broadcast,  // broadcast to everyone (BAM)
  Refuse,     // a negative acknowledgement to global, naming the asker, for every group
  Silent,     // no answer at all
};

// The DM15 status the device may send unprompted while the tool is still claiming.
enum class SimEarlyResponse : uint8_t { None, Proceed, Seed, Busy, Completed, Failed };

struct SimDeviceOptions {
  uint8_t address = 0x20;
  uint64_t name = 0;  // 0: the device's own default NAME (see simDeviceDefaultName)
  // Timing, in microseconds.
  uint64_t claimDelayMicros = 3000;     // Request for Address Claimed to the claim
  uint64_t responseDelayMicros = 1000;  // request to DM15, RTS to CTS, last TP.DT to EOM ack
  uint64_t busyMicros = 20000;          // Busy to the Proceed that follows it
  uint64_t eraseMicros = 50000;         // erase Proceed to its Operation Completed
  uint64_t programMicros = 2000;        // end-of-message ack to the block's Operation Completed
  bool transportTimeouts = true;        // J1939-21 T1/T2: abort a stalled transfer
  // Least time between two TP.DT of a block that is not reported (0: no check). The tool
  // leaves at least its 5 ms loop sleep; a host that stamps frames late may need less here.
  uint64_t minPacketGapMicros = 5000;
  // Address claim.
  bool claim = true;          // false: never claims
  bool claimAtStart = false;  // also claims unprompted when it powers up
  // Seed and key: a challenge on the Proceed of these operations.
  bool seedOnBoot = false;
  bool seedOnErase = false;
  bool seedOnStart = false;
  bool seedOnRead = false;
  uint16_t seed = 0x1234;  // first seed sent; each challenge uses the next (never 0xFFFF)
  // Busy (status 1) before the Proceed of these operations.
  bool busyOnBoot = false;
  bool busyOnErase = false;
  bool busyOnWrite = false;
  bool busyOnStart = false;
  // Allowed length of a Write: at most `allowedMax` (the asked length when smaller), or,
  // when allowedExact >= 0, exactly that whatever was asked.
  int32_t allowedMax = 2047;
  int32_t allowedExact = -1;
  // Writes no more than its Write asked, whatever it allowed (as J1939-73 has it); otherwise
  // what the DM16 carries, up to what it allowed.
  bool writeAsked = false;
  uint32_t failWrite = 0;  // answer the K-th Write with Operation Failed (0: never)
  // Writes only in order: one that does not start where the data so far ends (the area's
  // start after the erase) gets Operation Failed, as some bootloaders do.
  bool inOrderWrites = false;
  uint32_t failBlock = 0;  // end the K-th block with Operation Failed instead of Completed
  bool failErase = false;  // end the erase with Operation Failed
  // Every Operation Failed carries this error indicator (extension 0x06); 0xFFFFFF: none.
  uint32_t failCode = kNoErrorIndicator;
  SimPoint silentAfter;   // from this arrival on the device sends nothing at all
  uint32_t abortRts = 0;  // answer the K-th RTS with a connection abort instead of a CTS
  int32_t ctsCount = -1;  // >= 0: every CTS grants this many packets whatever is due
  // >= 0: the first CTS of each block announces this many packets, and the proper CTS
  // follows right after it.
  int32_t firstCtsCount = -1;
  bool failAfterStart = false;  // an Operation Failed right behind the final Completed
  // The key constants of the device's bootloader; the tool's build constants by default.
  uint16_t keyInitialValue;
  uint16_t keyPolynomial;
  // The device's memory map: the Boot Load that enters its bootloader, where its application
  // flash (kSimFlashSize bytes) starts; from a profile, or as the built-in one has them.
  uint32_t bootLoaderPointer = kDefaultBootLoader;
  uint32_t flashBase = kSimFlashBase;
  // From a profile: every request that opens an operation must carry its user level; a
  // request with another is reported and gets Operation Failed.
  bool checkUserLevel = false;
  uint16_t userLevel = 0x0001;
  std::string profileName;  // the profile followed, for the device's findings
  SimDeviceOptions();
  SimPoint strayCts;  // an extra CTS right after the device's answer to this arrival
  SimPoint strayEom;  // an extra end-of-message ack likewise
  SimEarlyResponse earlyResponse = SimEarlyResponse::None;  // a DM15 during the claim phase
  bool otherNodes = false;      // another node claims and keeps sending frames to the tool
  // One more node on the bus that claims `otherNodeAddress` with its own NAME: it answers the
  // Request for Address Claimed and defends its address once against another's claim.
  bool otherNode = false;
  uint8_t otherNodeAddress = 0;
  bool targetToOthers = false;  // each DM15 / TP.CM also goes to global and another node
  // J1939-21 to the letter: a message under 9 bytes is refused (abort reason 5, as the
  // Linux kernel's receiver does) and a request to send on an open session aborts it.
  bool strict = false;
  uint32_t ctsWindow = 0;      // > 0: each clear to send grants at most this many packets
  uint64_t ctsHoldMicros = 0;  // > 0: each transfer starts with a hold this long
  uint32_t resendFrom = 0;     // > 0: once per transfer, ask again from this packet
  bool busyForever = false;    // a Write gets a Busy and nothing after it
  bool eraseNeverCompletes = false;
  bool ignoreKey = false;        // the request repeated with the key gets no answer
  uint32_t noCompleteBlock = 0;  // the K-th block's data is acknowledged but never completed
  uint64_t ackEveryMicros = 0;   // > 0: an Acknowledgement to the tool this often
  // Not the device's behaviour but its report: where the real-time backend writes the
  // application bytes received when it closes (empty: nowhere).
  std::string flashOutPath;
  // Reading back (DM14 Read, the DM16 sent through the device's own transport sender).
  bool readRefused = false;        // every Read gets Operation Failed
  uint32_t readChangeAddress = 0;  // > 0: the flash byte there reads back changed
  std::vector<uint32_t> readDrop;  // these packets of each Read's data are lost once each
  uint32_t readSkip = 0;           // > 0: once, the sequence numbers jump over K
  uint32_t readStop = 0;           // > 0: once, a Read's data stops after packet K
  // The first Read's data is preceded by a request to send for another parameter group,
  // which the tool is to refuse with an abort naming that group; the data follows.
  bool readOtherRts = false;
  bool readAbort = false;   // the first Read's data is given up with an abort before its RTS
  std::string flashInPath;  // where the backends load the flash from at start
  // Which unit it is: its serial number (Component and ECU Identification) and its software
  // identifications, several separated by '*', before and once a Write was taken; empty: its
  // own (simDeviceIdentification). And how it answers.
  std::string serial;
  std::string software;
  std::string softwareAfter;
  SimIdentAnswer identAnswer = SimIdentAnswer::Direct;
  // Claims its address again when its application starts, as a device that resets into it.
  bool reclaimAfterStart = false;
};

// Applies one option "name" or "name=value"; on a bad option returns false and fills *error.
bool simDeviceSetOption(SimDeviceOptions& options, const std::string& option, std::string* error);
// Applies a space-separated list of options; null or empty changes nothing.
bool simDeviceParseOptions(SimDeviceOptions& options, const char* text, std::string* error);
// One line per option: its syntax and meaning.
std::string simDeviceOptionsHelp();
// A whole number up to max, in decimal or 0x-hexadecimal and nothing else ("010" is ten):
// the one reading of numbers for the device's options and tavrin-sim's command line.
bool simParseNumber(const std::string& text, uint64_t max, uint64_t* value);
// The NAME the device claims with unless told otherwise.
uint64_t simDeviceDefaultName();
// True for the addresses the device's faults speak from or to besides its own: the other
// node's, and the bystanders' its frames may also go to. A tool there hears what it should not.
bool simDeviceFaultAddress(uint8_t address);

struct SimDevice;
using SimTransmit = void (*)(void* context, const CanFrame& frame);

SimDevice* simDeviceCreate(const SimDeviceOptions& options, SimTransmit transmit,
                           void* transmitContext);
void simDeviceDestroy(SimDevice* device);
// Every frame another node put on the bus, at the bus time it was sent.
void simDeviceReceive(SimDevice& device, const CanFrame& frame, uint64_t nowMicros);
// Acts on everything due at or before nowMicros (including what that action makes due).
void simDeviceRun(SimDevice& device, uint64_t nowMicros);
// When the device next wants to run; kNeverMicros when idle.
uint64_t simDeviceNextDueMicros(const SimDevice& device);
// The application flash, kSimFlashSize bytes, the byte at kSimFlashBase first.
const uint8_t* simDeviceFlash(const SimDevice& device);
// Departures from the standard exchange, in the order seen; empty after a clean run.
const std::vector<std::string>& simDeviceViolations(const SimDevice& device);
// The identification group's message (Component 0xFEEB, Software 0xFEDA, ECU 0xFDC5) the
// device sends now, its fields each ended by '*'; empty for another group. Its own texts where
// the options give none: serial number "SIM-" and its address in four hex digits, software
// "SIM-APP-1.0", after a Write the same unless software-after says otherwise.
std::vector<uint8_t> simDeviceIdentification(const SimDevice& device, uint32_t pgn);
// True once the final Boot Load completed and the tool closed it.
bool simDeviceStarted(const SimDevice& device);
// Bytes written into the flash by DM16 messages since the last erase, inside the lengths
// their Writes asked for (a device that allowed more may have written a few beyond).
uint32_t simDeviceBytesWritten(const SimDevice& device);
// kSimFlashSize marks, one for each flash byte since the last erase: 0 not written by a DM16,
// 1 written inside its Write's asked length, 2 written beyond it by a device that allowed
// more than was asked.
const uint8_t* simDeviceWrittenMap(const SimDevice& device);
// Puts `length` bytes at the start of the application area, the rest erased (0xFF), as a
// device flashed with them holds them; false when they do not fit.
bool simDeviceLoadFlash(SimDevice& device, const uint8_t* bytes, size_t length);
// The same from a raw binary file; false with *error telling why.
bool simDeviceLoadFlashFile(SimDevice& device, const std::string& path, std::string* error);
// Writes the application area from its start to the highest byte received (gaps at 0xFF) to
// the file at `path`; false, with errno telling why, when the file cannot be written.
bool simDeviceWriteFlash(const SimDevice& device, const std::string& path);

// Creates a device and attaches it to the virtual bus (transmit = busTransmit); the caller
// destroys it after the bus is no longer advanced.
SimDevice* simDeviceAttach(VirtualBus& bus, const SimDeviceOptions& options);
