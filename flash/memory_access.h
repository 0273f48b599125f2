// J1939-73 memory access: the DM14 request the tool sends and the DM15 response it reads.
// Which request goes out when is the state machine's (flash/programming.cpp).
#pragma once
#include <cstdint>

#include "can/can_frame.h"
#include "flash/frame_out.h"

struct FlashJob;

enum class MemCommand : uint8_t {
  Erase = 0,
  Read = 1,
  Write = 2,
  OperationCompleted = 4,
  BootLoad = 6,
};

enum class MemStatus : uint8_t {
  Proceed = 0,
  Busy = 1,
  OperationCompleted = 4,
  OperationFailed = 5,
};
const char* memStatusName(MemStatus status);

struct MemResponse {
  uint16_t allowedLength;  // 11 bits
  MemStatus status;        // 3 bits; values without a name are kept as they came
  uint16_t seed;
};

inline constexpr uint32_t kBootLoaderPointer = 0x08000000;
inline constexpr uint32_t kApplicationPointer = 0x08010000;

// The eight DM14 data bytes; command is cut to 3 bits and length to 11.
void encodeMemoryRequest(MemCommand command, uint32_t pointer, uint16_t key, uint16_t length,
                         uint8_t out[8]);
// Sends one DM14; a request that opens an operation (anything but Operation Completed) is
// kept as the job's current request, taken by the adapter or not: a refusal is told of as
// a frame of that request.
SendResult sendMemoryRequest(FlashJob& job, MemCommand command, uint32_t pointer, uint16_t key,
                             uint16_t length);
// What to call a command in a text for the operator ("Write", "Boot Load", ...).
const char* memCommandName(MemCommand command);
// Decodes all eight data bytes of the record, whatever its length byte says.
MemResponse parseMemoryResponse(const CanFrame& frame);
// The DM15's error indicator (bytes 2-4, least significant first); 0xFFFFFF when the device
// gives none.
uint32_t memoryResponseErrorIndicator(const CanFrame& frame);
