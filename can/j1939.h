// J1939 identifiers and the tool's only roads to and from the bus: sendFrame stamps, logs
// and writes every outgoing frame; drainReceived reads, filters and logs incoming frames
// and hands those of the programming exchange to the state machine.
#pragma once
#include <cstdint>

#include "can/can_frame.h"

struct FlashJob;

// PDU formats the tool sends or acts on.
inline constexpr uint8_t kPfMemoryAccessResponse = 0xD8;  // DM15
inline constexpr uint8_t kPfMemoryAccessRequest = 0xD9;   // DM14
inline constexpr uint8_t kPfRequest = 0xEA;
inline constexpr uint8_t kPfTransportData = 0xEB;     // TP.DT
inline constexpr uint8_t kPfTransportControl = 0xEC;  // TP.CM
inline constexpr uint8_t kPfAddressClaimed = 0xEE;
inline constexpr uint8_t kGlobalAddress = 0xFF;

inline constexpr uint32_t kPriorityDefault = 6;
inline constexpr uint32_t kPriorityTransport = 7;

struct FrameSpec {
  uint32_t priority;  // 0..7
  uint8_t pduFormat;
  uint8_t destination;
  int32_t dataLength;  // 0..8
};

uint32_t composeIdentifier(uint32_t priority, uint8_t pduFormat, uint8_t destination,
                           uint8_t source);
inline uint8_t identifierSource(uint32_t id) { return static_cast<uint8_t>(id & 0xFF); }
inline uint8_t identifierDestination(uint32_t id) { return static_cast<uint8_t>((id >> 8) & 0xFF); }
inline uint8_t identifierPduFormat(uint32_t id) { return static_cast<uint8_t>((id >> 16) & 0xFF); }

// Sends one frame from the tool's address; logs it first. True when the adapter took it.
bool sendFrame(FlashJob& job, const FrameSpec& spec, const uint8_t* data);
// Empties the receive queue up to the first frame of another kind from the target.
void drainReceived(FlashJob& job);
