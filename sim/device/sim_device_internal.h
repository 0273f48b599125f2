// The simulated bootloader ECU's inner parts, shared by the files that model its sides:
// sim_device_core.cpp (frames out, timers, the other nodes and the public calls),
// sim_claim.cpp (J1939-81), sim_memory_access.cpp (the J1939-73 server) and
// sim_transport.cpp (the J1939-21 receiver and the flash model), sim_read.cpp (Reads: the
// DM16 out through the device's own J1939-21 sender) and sim_identification.cpp (which unit it
// is). Only they include this.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "can/j1939.h"
#include "can/j1939_name.h"
#include "can/memory_access_codec.h"
#include "sim/device/sim_device.h"

namespace simdev {

// Parameter groups beyond the common ones of can/j1939.h.
inline constexpr uint8_t kPfDm1 = 0xFE;  // a broadcast (PDU 2) group: DM1 is 0xFECA
inline constexpr uint8_t kGeDm1 = 0xCA;

// Default NAME: identity 0x0B007, manufacturer 0x123, function 0x81 (an ECU of our own).
inline const uint64_t kDefaultName =
    encodeName(J1939Name{0x0B007, 0x123, 0, 0, 0x81, 0, 0, 0, false});
inline constexpr uint8_t kOtherNodeAddress = 0x37;
inline constexpr uint8_t kBystanderAddress = 0x55;
inline const uint64_t kOtherNodeName =
    encodeName(J1939Name{0x0C0DE, 0x2A5, 0, 0, 0x20, 0, 0, 0, false});
inline constexpr uint64_t kOtherTrafficPeriodMicros = 20000;
inline constexpr size_t kMaxViolations = 500;

enum class OpKind : uint8_t { None, Boot, Erase, Write, Start, Read };
// Where the current DM14 operation stands, from the device's side.
enum class OpStage : uint8_t {
  Idle,         // nothing open
  AwaitingKey,  // a seed went out; the same request with the key must follow
  Working,      // granted; its result is still to come
  Done,         // Operation Completed went out; the tool may close it or open the next
  Failed,       // Operation Failed went out
};

// What happens, besides the frame going out, when a scheduled frame is due: the operation
// is done or failed, or (a clear to send) the sender may now send the packets it grants.
// A Read's packet goes out only while the transfer it was queued for is still open.
enum class Effect : uint8_t { None, Done, Failed, GrantWindow, ReadPacket };

struct Scheduled {
  uint64_t due;
  CanFrame frame;
  Effect effect;
  uint32_t opSerial;  // the effect applies only to the operation it was scheduled for
  uint32_t block;     // and a grant only to the transfer it was scheduled for
};

struct Operation {
  OpKind kind = OpKind::None;
  OpStage stage = OpStage::Idle;
  MemCommand command = MemCommand::Erase;
  uint32_t pointer = 0;
  uint16_t length = 0;
  uint16_t seed = kNoSeed;
  uint16_t allowed = 0;
  uint32_t serial = 0;
  bool expectRts = false;  // a granted Write whose data has not started
};

// One DM16 message coming in over a connection.
struct Transfer {
  bool open = false;
  uint8_t source = 0;
  uint32_t size = 0;
  uint32_t packets = 0;
  uint32_t maxPerCts = 0;
  uint32_t next = 1;       // sequence number expected next
  uint32_t windowEnd = 0;  // last sequence number granted by a CTS that has gone out
  uint32_t grantEnd = 0;   // what the CTS on its way grants, once it has gone out
  uint32_t block = 0;      // 1-based number of the transfer
  bool properCts = true;   // false when a fault made the device's own CTS wrong
  bool anyPacket = false;
  bool wrongCtsSent = false;
  bool resent = false;   // the resend fault asked for packets again in this transfer
  bool holding = false;  // the hold fault keeps the sender waiting until holdEnd
  uint64_t holdEnd = 0;
  uint64_t lastPacketMicros = 0;
  uint8_t message[kTpMaxMessageSize + kTpBytesPerPacket];
};

// One DM16 message going out for a Read, the device being the J1939-21 sender.
struct Outgoing {
  bool open = false;    // the RTS went out; no acknowledgement or abort ended it
  uint32_t serial = 0;  // numbers the transfers; queued packets carry it
  uint32_t size = 0;    // message bytes, the count byte included
  uint32_t packets = 0;
  uint64_t sendingUntil = 0;  // when the last packet of the window in progress goes out
  uint32_t dropped[8] = {};   // bit (p - 1): the drop fault has lost packet p in this transfer
  bool stopped = false;       // the stop fault: nothing more goes out for this transfer
  bool otherPending = false;  // the other group's request to send awaits the tool's abort
  uint8_t message[kTpMaxMessageSize + kTpBytesPerPacket];
};

inline constexpr uint64_t kReadPacketGapMicros = 600;  // the sender's packets, back to back
// Between two packets of a broadcast: J1939-21 asks for 50 to 200 ms.
inline constexpr uint64_t kBroadcastPacketGapMicros = 50000;

// An identification answer over the connection-mode transport, sent once the one before it
// is done (one session per pair of nodes).
struct IdentMessage {
  uint32_t pgn = 0;
  uint8_t requester = 0;
  std::vector<uint8_t> bytes;
};
struct IdentSession {
  bool open = false;  // its RTS went out; no acknowledgement or abort ended it
  IdentMessage message;
  uint32_t packets = 0;
};
// The other parameter group of the read-other-rts fault: proprietary A, a message to one node.
inline constexpr uint32_t kPgnOtherGroup = 0x00EF00;

}  // namespace simdev

// The device's whole state; the files of the device operate on it through simdev.
struct SimDevice {
  using Operation = simdev::Operation;
  using Transfer = simdev::Transfer;
  using Scheduled = simdev::Scheduled;

  SimDeviceOptions options;
  SimTransmit transmit = nullptr;
  void* transmitContext = nullptr;
  VirtualBus* bus = nullptr;  // set by simDeviceAttach

  uint64_t name = 0;                     // the NAME it claims with, set when it is made
  uint8_t toolAddress = kGlobalAddress;  // learnt from the Request and the DM14s
  std::vector<uint8_t> flash;
  std::vector<uint8_t> written;  // a mark for each flash byte a DM16 wrote since the erase
  uint32_t bytesWritten = 0;     // those inside their Writes' asked lengths
  std::vector<std::string> violations;

  bool poweredUp = false;
  bool silent = false;
  bool lostAddress = false;
  bool inBootloader = false;
  bool erased = false;
  bool started = false;
  bool earlySent = false;
  bool otherNodeDefended = false;  // other-node=ADDR has answered a claim of its address
  bool strayDataReported = false;
  uint16_t nextSeed = 0x1234;
  uint32_t arrivals[10] = {};         // per SimEvent
  SimEvent arrived = SimEvent::None;  // the arrival the frame in hand counted, if any
  uint32_t writes = 0;
  uint32_t inOrderNext = 0;  // in-order writes: where the next Write must start
  uint32_t opSerial = 0;
  uint64_t answerDue = 0;  // when the latest answer to the frame being handled goes out

  Operation op;
  // A DM16 that carried fewer bytes than its Write was allowed: J1939-73 lets a sender take
  // less, so it is a departure only when the next Write does not start right behind it.
  struct ShortData {
    bool pending = false;
    uint32_t pointer = 0;
    uint32_t carried = 0;
    uint16_t allowed = 0;
  } shortData;
  Transfer transfer;
  uint64_t transferDeadline = kNeverMicros;
  uint64_t nextHoldMicros = kNeverMicros;  // the next clear to send of 0, or the hold's end
  uint64_t nextAckMicros = kNeverMicros;   // the next acknowledgement of the chatty fault
  uint64_t nextOtherMicros = kNeverMicros;
  uint32_t otherStep = 0;
  std::deque<Scheduled> pending;             // in due order; equal times keep their order
  simdev::Outgoing outgoing;                 // a Read's DM16 on its way out
  uint64_t outgoingDeadline = kNeverMicros;  // T3/T4 of the device as a sender
  bool readChanged = false;                  // the change fault has changed its byte
  bool readSkipped = false;                  // the skip fault has been played
  bool readStopped = false;                  // the stop fault has been played
  bool readOtherRtsSent = false;             // the other group's request has been sent
  bool readAborted = false;                  // the abort fault has been played
  // Identification (sim_identification.cpp).
  bool applicationWritten = false;  // a Write's data went into the flash: the new software
  std::deque<simdev::IdentMessage> identQueue;  // answers waiting for the session before them
  simdev::IdentSession identSession;
  uint64_t identDeadline = kNeverMicros;  // T3/T4 of the device as the answers' sender
  uint64_t broadcastFreeAt = 0;           // when the device's next broadcast may start
};

namespace simdev {

const char* opName(OpKind kind);

// ---- Frames out (sim_device_core.cpp) ----
#if defined(__GNUC__) && !defined(__MINGW32__)
void addViolation(SimDevice& device, const char* format, ...) __attribute__((format(printf, 2, 3)));
#else
void addViolation(SimDevice& device, const char* format, ...);
#endif
CanFrame makeFrame(uint32_t priority, uint8_t pduFormat, uint8_t pduSpecific, uint8_t source,
                   const uint8_t data[8]);
void schedule(SimDevice& device, uint64_t due, const CanFrame& frame, Effect effect = Effect::None,
              bool fromOtherNode = false);
void scheduleToTool(SimDevice& device, uint64_t due, uint32_t priority, uint8_t pduFormat,
                    const uint8_t data[8], Effect effect = Effect::None);
void scheduleDm15(SimDevice& device, uint64_t due, MemStatus status, uint16_t allowed,
                  uint16_t seed, Effect effect = Effect::None);
void scheduleTpCm(SimDevice& device, uint64_t due, uint8_t control, uint8_t b1, uint8_t b2,
                  uint8_t b3, uint8_t b4, Effect effect = Effect::None);
void scheduleAbort(SimDevice& device, uint64_t due, uint8_t reason);
void scheduleClaim(SimDevice& device, uint64_t due, uint8_t source, uint64_t name,
                   bool fromOtherNode = false);
uint64_t answerTime(const SimDevice& device, uint64_t now);
void goSilent(SimDevice& device);
// Counts an arrival; true when the device is (now) silent and must not answer it. The
// stray frames tied to the arrival follow once the frame's handler is done with it.
bool arrive(SimDevice& device, SimEvent event);

// ---- J1939-81 (sim_claim.cpp) ----
void onRequest(SimDevice& device, const CanFrame& frame, uint8_t source, uint8_t destination,
               uint64_t now);
void onAddressClaimed(SimDevice& device, const CanFrame& frame, uint8_t source, uint64_t now);

// ---- J1939-73 (sim_memory_access.cpp) ----
uint16_t takeSeed(SimDevice& device);
void failOperation(SimDevice& device, uint64_t due);
void onDm14(SimDevice& device, const CanFrame& frame, uint8_t source, uint64_t now);
// What a scheduled DM15 does to the operation when it goes out (done, failed; erase).
void applyEffect(SimDevice& device, const Scheduled& item);

// ---- J1939-21 and the flash (sim_transport.cpp) ----
// The marks of the written map: a byte inside its Write's asked length, and one a device that
// allowed more than asked took beyond it.
inline constexpr uint8_t kWrittenAsked = 1;
inline constexpr uint8_t kWrittenBeyondAsked = 2;
void closeTransfer(SimDevice& device);
// A new operation opens: a short DM16 before it is a departure unless this is a Write at the
// byte right behind its data (`writePointer`; 0 for any other operation).
void settleShortData(SimDevice& device, uint32_t writePointer);
void onTpCm(SimDevice& device, const CanFrame& frame, uint8_t source, uint64_t now);
void onTpDt(SimDevice& device, const CanFrame& frame, uint8_t source, uint64_t now);
// A DM16 of 8 bytes or fewer in one frame: the count byte, the data, 0xFF to fill the frame.
void onDm16(SimDevice& device, const CanFrame& frame, uint8_t source, uint64_t now);
void transferTimedOut(SimDevice& device, uint64_t now);
// A hold tick: another clear to send of 0, or at the hold's end the clear to send itself.
void holdTick(SimDevice& device, uint64_t now);
// A clear to send has gone out: the packets it grants may come now, not before.
void grantWindow(SimDevice& device, const Scheduled& item);

// ---- Identification (sim_identification.cpp) ----
// A Request for `pgn` from `source` to `destination` (the device or global); false for a
// group other than the identification groups.
bool onIdentificationRequest(SimDevice& device, uint32_t pgn, uint8_t source, uint8_t destination,
                             uint64_t now);
// The asker's clear to send, acknowledgement or abort for an identification answer; false
// when the TP.CM is for none.
bool onIdentificationTpCm(SimDevice& device, const CanFrame& frame, uint8_t source, uint64_t now);
void identificationTimedOut(SimDevice& device, uint64_t now);

// ---- Reads: the DM16 out (sim_read.cpp) ----
// The Read is granted (its Proceed due at `due`): the data goes out after it.
void sendReadData(SimDevice& device, uint64_t due);
// The tool's clear to send, end-of-message acknowledgement or abort for a Read's data.
void onReadCts(SimDevice& device, const CanFrame& frame, uint64_t now);
void onReadEom(SimDevice& device, const CanFrame& frame, uint64_t now);
// The tool's abort as the receiver of a Read's data (or of the other group's request), naming
// parameter group `pgn`.
void onReadAbort(SimDevice& device, uint32_t pgn, uint64_t now);
void closeOutgoing(SimDevice& device);
void outgoingTimedOut(SimDevice& device, uint64_t now);
// False for a queued packet of a transfer that has ended since.
bool stillWanted(const SimDevice& device, const Scheduled& item);

}  // namespace simdev
