// J1939-73 memory access from the tool's side: the DM14 request it sends and the DM15 response
// it reads, over the codec of can/memory_access_codec.h. Which request goes out when is the
// state machine's (flash/programming.cpp).
#pragma once
#include <cstdint>
#include <string>

#include "can/can_frame.h"
#include "can/device_profile.h"
#include "can/memory_access_codec.h"
#include "flash/frame_out.h"

struct FlashJob;
struct DeviceError;

// The built-in memory map's pointers (can/device_profile.h).
inline constexpr uint32_t kBootLoaderPointer = kDefaultBootLoader;
inline constexpr uint32_t kApplicationPointer = kDefaultApplicationStart;

// The eight DM14 data bytes; command is cut to 3 bits and length to 11.
void encodeMemoryRequest(MemCommand command, uint32_t pointer, uint16_t key, uint16_t length,
                         uint8_t out[8]);
// Sends one DM14; a request that opens an operation (anything but Operation Completed) is
// kept as the job's current request, taken by the adapter or not: a refusal is told of as
// a frame of that request.
SendResult sendMemoryRequest(FlashJob& job, MemCommand command, uint32_t pointer, uint16_t key,
                             uint16_t length);
// Decodes all eight data bytes of the record, whatever its length byte says.
MemResponse parseMemoryResponse(const CanFrame& frame);
// The DM15's error indicator (bytes 2-4, least significant first); 0xFFFFFF when the device
// gives none.
uint32_t memoryResponseErrorIndicator(const CanFrame& frame);
// The response's error indicator where its extension byte says it holds one; else none.
DeviceError deviceErrorOf(const MemResponse& response);
// True for a refusal (Operation Failed) whose error indicator is in the security group: the
// key, the user level or the profile does not suit the device, a station fault.
bool refusedOnSecurity(const FlashJob& job);
// "error indicator 0x001003 (extension 0x06): security, invalid key".
std::string deviceErrorText(const DeviceError& error);
