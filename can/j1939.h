// SAE J1939 on the wire, named once for the tool and the simulated device: the 29-bit
// identifier's fields, the parameter groups and addresses they use, the J1939-21 transport's
// control bytes, sizes, timeouts and abort reasons, and the 3-byte PGN field. Constants and pure
// functions only: no job, no log.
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

// A parameter group number on data page 0: its PDU format, and the PDU-specific byte (0 for
// the PDU 1 groups named here; the Request for Address Claimed puts 0xFF there).
constexpr uint32_t pgnOf(uint8_t pduFormat, uint8_t pduSpecific = 0) {
  return static_cast<uint32_t>(pduFormat) << 8 | pduSpecific;
}
inline constexpr uint32_t kPgnDm14 = pgnOf(kPfMemoryAccessRequest);  // 0x00D900
inline constexpr uint32_t kPgnDm15 = pgnOf(kPfMemoryAccessResponse);
inline constexpr uint32_t kPgnDm16 = pgnOf(kPfBinaryDataTransfer);
inline constexpr uint32_t kPgnRequest = pgnOf(kPfRequest);
inline constexpr uint32_t kPgnTransportData = pgnOf(kPfTransportData);
inline constexpr uint32_t kPgnTransportControl = pgnOf(kPfTransportControl);
inline constexpr uint32_t kPgnAddressClaimed = pgnOf(kPfAddressClaimed);

// The PGN field, three bytes little-endian: bytes 5-7 of a TP.CM and of an Acknowledgement,
// bytes 0-2 of a Request.
inline void writePgn(uint8_t* field, uint32_t pgn) {
  field[0] = static_cast<uint8_t>(pgn & 0xFF);
  field[1] = static_cast<uint8_t>((pgn >> 8) & 0xFF);
  field[2] = static_cast<uint8_t>((pgn >> 16) & 0xFF);
}
inline uint32_t readPgn(const uint8_t* field) {
  return static_cast<uint32_t>(field[0]) | static_cast<uint32_t>(field[1]) << 8 |
         static_cast<uint32_t>(field[2]) << 16;
}
inline uint8_t pgnPduFormat(uint32_t pgn) { return static_cast<uint8_t>((pgn >> 8) & 0xFF); }
inline constexpr int kTpCmPgnOffset = 5;             // where the PGN field stands in a TP.CM
inline constexpr int kAcknowledgementPgnOffset = 5;  // in an Acknowledgement
inline constexpr int kRequestPgnOffset = 0;          // and in a Request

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
inline constexpr uint32_t kTpBytesPerPacket = 7;  // after the sequence number of a TP.DT
inline constexpr uint32_t kTpMaxPackets = 255;    // the count travels in one byte
inline constexpr uint32_t kTpMinMessageSize = 9;  // shorter messages travel in one frame
inline constexpr uint32_t kTpMaxMessageSize = kTpBytesPerPacket * kTpMaxPackets;  // 1785

// J1939-21 connection timeouts, in microseconds.
inline constexpr uint64_t kTpT1Micros = 750000;   // receiver: from a packet to the next one
inline constexpr uint64_t kTpT2Micros = 1250000;  // receiver: from its clear to send to a packet
inline constexpr uint64_t kTpT3Micros = 1250000;  // sender: from its last packet to the answer
inline constexpr uint64_t kTpT4Micros = 1050000;  // sender: from a clear to send of 0 to the next
inline constexpr uint64_t kTpThMicros = 500000;   // receiver: between clears to send of 0 (hold)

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
