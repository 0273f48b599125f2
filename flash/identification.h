// Asking a device which unit it is: the Requests for the identification groups, sent to the
// target back to back, and their answers, whichever way they come: one frame (a PDU 2 group
// names no destination), the connection-mode transport with the tool as the receiver (the
// receiving side of flash/transfer_receiver.h), a broadcast (flash/broadcast_receiver.h), or a
// negative acknowledgement that says a group is not given. The whole exchange lasts at most
// J1939-21's T3 (1.25 s) from the Requests. Pure: frames and the time in, the frames to send
// out; the job's side (when to ask, what becomes of the answers) is flash/identify_run.cpp.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "can/can_frame.h"
#include "can/identification_codec.h"
#include "flash/broadcast_receiver.h"
#include "flash/receive_transfer.h"
#include "report/device_identity.h"

// The groups the tool asks for before a flash, in the order asked.
inline constexpr uint32_t kIdentificationGroups[] = {
    kPgnComponentIdentification, kPgnSoftwareIdentification, kPgnEcuIdentification};
inline constexpr uint32_t kMaxIdentificationGroups = 3;
// The whole exchange, from the Requests on.
inline constexpr uint64_t kIdentificationMicros = kTpT3Micros;

// One frame for the exchange to send, from the tool's address: what sendFrame's FrameSpec
// takes, and the data.
struct IdentFrame {
  uint32_t priority;
  uint8_t pduFormat;
  uint8_t destination;
  int32_t dataLength;
  uint8_t data[8];
};

// One round of asking.
struct IdentificationExchange {
  bool active = false;  // asked, and neither every answer in nor the time up
  uint8_t tool = 0;
  uint8_t target = 0;
  uint64_t endMicros = 0;  // when the exchange is over whatever came
  uint32_t groups[kMaxIdentificationGroups] = {};
  IdentAnswer answers[kMaxIdentificationGroups] = {};
  uint32_t groupCount = 0;
  ComponentIdentification component;
  EcuIdentification ecu;
  SoftwareIdentification software;
  ReceiveTransfer direct;       // an answer over RTS/CTS, the tool its receiver
  BroadcastTransfer broadcast;  // an answer broadcast to everyone
};

// Starts asking `target` for `groups` (the first kMaxIdentificationGroups of them): one
// Request each, to the target. The exchange is over at `nowMicros` + kIdentificationMicros.
std::vector<IdentFrame> identificationStart(IdentificationExchange& exchange, uint8_t tool,
                                            uint8_t target, std::span<const uint32_t> groups,
                                            uint64_t nowMicros);
// Whether a received frame is the exchange's: while it is active, from the target, an answer
// of a group asked for in one frame, a TP.CM or TP.DT to the tool, a broadcast of a group asked
// for (its announcement, and its packets while one is coming), or an acknowledgement of one.
bool identificationTakes(const IdentificationExchange& exchange, const CanFrame& frame);
// Takes a frame of the exchange (identificationTakes); the frames to send for it: a clear to
// send, the end-of-message acknowledgement, an abort. The first answer of a group stands.
std::vector<IdentFrame> identificationOnFrame(IdentificationExchange& exchange,
                                              const CanFrame& frame, uint64_t nowMicros);
// The exchange's timers at `nowMicros`: the transport's T1/T2 and the end of the exchange,
// when a transfer still open is aborted and every group not yet answered has none. Returns
// what to send.
std::vector<IdentFrame> identificationPoll(IdentificationExchange& exchange, uint64_t nowMicros);
// Ends the exchange at once (the run is over): an open transfer aborted, what was not
// answered has no answer.
std::vector<IdentFrame> identificationCancel(IdentificationExchange& exchange);
// How the asking for `pgn` stands; NotAsked for a group not asked for.
IdentAnswer identificationAnswer(const IdentificationExchange& exchange, uint32_t pgn);

// Where a job's identification stands.
enum class IdentStage : uint8_t {
  Off,       // the run does not ask
  Before,    // asking before the first Boot Load; programming waits
  Flashing,  // asked before; the exchange with the bootloader goes on
  After,     // after a successful flash: waiting for the started application, then asking again
  Over,
};

// A job's identification: the exchange in hand and what the device said.
struct JobIdentification {
  IdentStage stage = IdentStage::Off;
  IdentificationExchange exchange;
  DeviceIdentity identity;
  bool claimedAgain = false;  // after the flash: the target has claimed its address again
  uint64_t askByMicros = 0;   // after the flash: the Software Identification asked for by then
  // The time asking again took after the flash, which is no part of the writing's time.
  uint64_t afterStartMicros = 0;
  uint64_t afterEndMicros = 0;
};
