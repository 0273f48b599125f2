// Which unit a device is, on the wire, named once for the tool and the simulated device: the
// Request (PGN 59904) that asks for a parameter group, the identification groups that answer
// it (Component, Software and ECU Identification, their text fields each ended by '*'), and
// the Acknowledgement (PGN 59392) whose negative form says a group is not given. How the
// answers travel (one frame, RTS/CTS, BAM) and when they are asked for is the tool's business.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "can/j1939.h"

// The identification groups (PDU 2: sent to everyone, or over the transport to the asker).
inline constexpr uint32_t kPgnComponentIdentification = 0x00FEEB;           // 65259
inline constexpr uint32_t kPgnSoftwareIdentification = 0x00FEDA;            // 65242
inline constexpr uint32_t kPgnEcuIdentification = 0x00FDC5;                 // 64965
inline constexpr uint32_t kPgnAcknowledgement = pgnOf(kPfAcknowledgement);  // 59392, 0x00E800
// Their priority when sent in one frame.
inline constexpr uint32_t kPriorityIdentification = 6;
// One group's PDU format and PDU-specific byte (its group extension).
inline uint8_t pgnPduSpecific(uint32_t pgn) { return static_cast<uint8_t>(pgn & 0xFF); }

// The Request: the PGN asked for, three bytes.
inline constexpr int32_t kRequestLength = 3;
void encodeRequest(uint32_t pgn, uint8_t out[kRequestLength]);
uint32_t decodeRequest(const uint8_t data[kRequestLength]);

// The Acknowledgement's control byte (byte 0).
inline constexpr uint8_t kAckPositive = 0;
inline constexpr uint8_t kAckNegative = 1;
inline constexpr uint8_t kAckAccessDenied = 2;
inline constexpr uint8_t kAckCannotRespond = 3;
inline constexpr int kAcknowledgementAddressOffset = 4;  // byte 4: the address acknowledged

struct Acknowledgement {
  uint8_t control = kAckPositive;
  uint8_t groupFunction = 0xFF;
  uint8_t address = kGlobalAddress;  // the requester the acknowledgement answers
  uint32_t pgn = 0;                  // the group it is about
};
void encodeAcknowledgement(const Acknowledgement& ack, uint8_t out[8]);
Acknowledgement decodeAcknowledgement(const uint8_t data[8]);
// A refusal to give `pgn` to the node at `requester`: negative, access denied or cannot
// respond, about that group. One sent to global names the requester in its address byte;
// one sent to the requester itself (`toRequester`) needs no such word.
bool refusesGroup(const Acknowledgement& ack, uint32_t pgn, uint8_t requester, bool toRequester);

// The identification texts: each field ends with '*'. A field is kept as its bytes came
// (ISO 8859-1 on the wire), without its '*'; at most kMaxIdentificationText bytes of it (the
// standard's own bound), the rest dropped.
inline constexpr char kFieldEnd = '*';
inline constexpr size_t kMaxIdentificationText = 200;
// One field: absent when the message ended before it.
struct IdentificationField {
  bool present = false;
  std::string text;
  bool operator==(const IdentificationField&) const = default;
};

// Component Identification (65259): make, model, serial number, unit number.
struct ComponentIdentification {
  IdentificationField make;
  IdentificationField model;
  IdentificationField serialNumber;
  IdentificationField unitNumber;
  bool operator==(const ComponentIdentification&) const = default;
};
// ECU Identification (64965): part number, serial number, location, type, manufacturer name,
// hardware ID (older devices send the first four only).
struct EcuIdentification {
  IdentificationField partNumber;
  IdentificationField serialNumber;
  IdentificationField location;
  IdentificationField type;
  IdentificationField manufacturer;
  IdentificationField hardwareId;
  bool operator==(const EcuIdentification&) const = default;
};
// Software Identification (65242): a count byte, then that many identifications.
struct SoftwareIdentification {
  std::vector<std::string> identifications;
  bool operator==(const SoftwareIdentification&) const = default;
};

// The fields of a message, in order. After the last '*' the filling of a frame (0xFF, 0x00)
// is no field; any other bytes there are one last field whose '*' the sender left out. No
// more than `most` fields are taken.
std::vector<std::string> splitIdentificationFields(const uint8_t* data, size_t length, size_t most);
ComponentIdentification decodeComponentIdentification(const uint8_t* data, size_t length);
EcuIdentification decodeEcuIdentification(const uint8_t* data, size_t length);
// The count byte says how many identifications to take (0xFF: as many as there are).
SoftwareIdentification decodeSoftwareIdentification(const uint8_t* data, size_t length);

// A message of fields, each followed by '*'; for the Software Identification the count byte
// first. What the simulated device sends.
std::vector<uint8_t> encodeIdentificationFields(const std::vector<std::string>& fields);
std::vector<uint8_t> encodeSoftwareIdentification(const std::vector<std::string>& identifications);
