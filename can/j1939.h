// SAE J1939 on the wire: the 29-bit identifier's fields, the parameter groups and addresses
// the tool and the simulated device use, and the J1939-21 transport's control bytes and
// abort reasons. Constants and pure functions only: no job, no log.
#pragma once
#include <cstdint>

// PDU formats (PDU 1: the PDU-specific byte is the destination).
inline constexpr uint8_t kPfBinaryDataTransfer = 0xD7;    // DM16
inline constexpr uint8_t kPfMemoryAccessResponse = 0xD8;  // DM15
inline constexpr uint8_t kPfMemoryAccessRequest = 0xD9;   // DM14
inline constexpr uint8_t kPfAcknowledgement = 0xE8;
inline constexpr uint8_t kPfRequest = 0xEA;
inline constexpr uint8_t kPfTransportData = 0xEB;     // TP.DT
inline constexpr uint8_t kPfTransportControl = 0xEC;  // TP.CM
inline constexpr uint8_t kPfAddressClaimed = 0xEE;

inline constexpr uint8_t kGlobalAddress = 0xFF;
inline constexpr uint8_t kNullAddress = 0xFE;  // no node's address: Cannot Claim Address

inline constexpr uint32_t kPriorityDefault = 6;
inline constexpr uint32_t kPriorityTransport = 7;

// J1939-21 connection management (byte 0 of a TP.CM).
inline constexpr uint8_t kTpCmRequestToSend = 0x10;
inline constexpr uint8_t kTpCmClearToSend = 0x11;
inline constexpr uint8_t kTpCmEndOfMessageAck = 0x13;
inline constexpr uint8_t kTpCmBroadcast = 0x20;
inline constexpr uint8_t kTpCmAbort = 0xFF;
inline constexpr uint32_t kTpBytesPerPacket = 7;
inline constexpr uint32_t kTpMinMessageSize = 9;  // shorter messages travel in one frame
inline constexpr uint32_t kTpMaxMessageSize = 1785;

// J1939-21 connection abort reasons (byte 1 of an abort).
inline constexpr uint8_t kTpAbortBusy = 1;  // already in one or more sessions
inline constexpr uint8_t kTpAbortNoResources = 2;
inline constexpr uint8_t kTpAbortTimeout = 3;
inline constexpr uint8_t kTpAbortCtsWhileSending = 4;
inline constexpr uint8_t kTpAbortMaxRetransmit = 5;
inline constexpr uint8_t kTpAbortUnexpectedData = 6;
inline constexpr uint8_t kTpAbortBadSequence = 7;
inline constexpr uint8_t kTpAbortDuplicateSequence = 8;
inline constexpr uint8_t kTpAbortTooLarge = 9;
inline constexpr uint8_t kTpAbortOther = 250;  // any reason the table does not name
// The abort reason in words, for the operator; "reason N" texts for the unnamed ones.
const char* transportAbortReasonText(uint8_t reason);

uint32_t composeIdentifier(uint32_t priority, uint8_t pduFormat, uint8_t destination,
                           uint8_t source);
inline uint8_t identifierSource(uint32_t id) { return static_cast<uint8_t>(id & 0xFF); }
inline uint8_t identifierDestination(uint32_t id) { return static_cast<uint8_t>((id >> 8) & 0xFF); }
inline uint8_t identifierPduFormat(uint32_t id) { return static_cast<uint8_t>((id >> 16) & 0xFF); }
// Extended data page and data page (identifier bits 25 and 24).
inline uint8_t identifierDataPages(uint32_t id) { return static_cast<uint8_t>((id >> 24) & 0x3); }
