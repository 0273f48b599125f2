// J1939-73 memory access on the wire, named once for the tool and the simulated device: DM14
// commands and DM15 statuses, the packing of both messages, and the DM15 error indicator
// with its meaning. Which request goes out when is the tool's state machine's; what a device
// answers is the device's.
#pragma once
#include <cstdint>
#include <string>

enum class MemCommand : uint8_t {
  Erase = 0,
  Read = 1,
  Write = 2,
  StatusRequest = 3,
  OperationCompleted = 4,
  OperationFailed = 5,
  BootLoad = 6,
  EdcpGeneration = 7,
};
// What to call a command in a text for the operator ("Write", "Boot Load", ...).
const char* memCommandName(MemCommand command);

enum class MemStatus : uint8_t {
  Proceed = 0,
  Busy = 1,
  OperationCompleted = 4,
  OperationFailed = 5,
};
const char* memStatusName(MemStatus status);

// The seed of a DM15 that asks for no key; as a key, none sent.
inline constexpr uint16_t kNoSeed = 0xFFFF;
// A DM15 without an error indicator carries this in bytes 2-4.
inline constexpr uint32_t kNoErrorIndicator = 0xFFFFFF;
// The EDCP extension (byte 5) that says bytes 2-4 hold an error indicator; the second also
// says the seed field holds the time to completion.
inline constexpr uint8_t kEdcpExtensionError = 0x06;
inline constexpr uint8_t kEdcpExtensionErrorWithTime = 0x07;
inline constexpr uint8_t kEdcpExtensionNone = 0xFF;

// One DM14 as its eight bytes carry it: the command cut to 3 bits, the length to 11, the
// pointer's 24 bits and its extension byte as one 32-bit value, the key (user level), and the
// pointer type (byte 1 bit 4): the tool sends direct pointers, a device refuses spatial ones.
struct MemRequest {
  MemCommand command;
  uint16_t length;
  uint32_t pointer;
  uint16_t key;
  bool spatialPointer = false;
};
void encodeMemoryRequest(const MemRequest& request, uint8_t out[8]);
MemRequest decodeMemoryRequest(const uint8_t data[8]);

// One DM15: the allowed length (11 bits), the status (3 bits; values without a name are kept
// as they came), the error indicator and its extension, the seed.
struct MemResponse {
  uint16_t allowedLength;
  MemStatus status;
  uint16_t seed;
  uint32_t errorIndicator = kNoErrorIndicator;
  uint8_t extension = kEdcpExtensionNone;
};
void encodeMemoryResponse(const MemResponse& response, uint8_t out[8]);
// Decodes all eight bytes, whatever length the frame that carried them had.
MemResponse decodeMemoryResponse(const uint8_t data[8]);
// True when the response's bytes 2-4 are an error indicator by its extension byte.
bool carriesErrorIndicator(const MemResponse& response);

// The groups of the error indicator's table.
enum class MemErrorGroup : uint8_t {
  General,     // 0x00000x
  Busy,        // 0x00001x: the device is still at an earlier request
  Edc,         // 0x00002x: error detection and correction, verification
  Addressing,  // 0x0001xx: address, length or data out of what the device accepts
  Security,    // 0x0010xx: key, password or user level
  Abort,       // 0x0100xx: an external process ended the operation
  Other,       // anything the table does not name
};
MemErrorGroup memErrorGroup(uint32_t code);
const char* memErrorGroupName(MemErrorGroup group);
// The meaning of one code, from the table where it names it, else its group's.
std::string memErrorMeaning(uint32_t code);
