// The CAN adapter as the rest of the tool sees it: six operations and a context pointer,
// filled once at start-up by a backend (vendor DLL, SocketCAN, simulated bus). Nothing
// outside the backends can tell which one it has.
#pragma once
#include <cstddef>
#include <cstdint>

#include "can/can_frame.h"

using AdapterStatus = uint32_t;

inline constexpr AdapterStatus kAdapterOk = 0;
// What every backend's write returns when its transmit queue is full: nothing was sent, the
// same frame may be written again once the queue has room. (The value is the vendor
// library's own for a full transmit queue, so that backend passes it through.)
inline constexpr AdapterStatus kAdapterQueueFull = 0x00080;
inline constexpr uint16_t kAdapterChannel = 0x51;
inline constexpr uint16_t kLanguageEnglish = 9;
inline constexpr size_t kAdapterErrorTextSize = 260;

struct Adapter {
  void* context;
  // Opens the channel at the bit rate; the last three arguments are always 0.
  AdapterStatus (*initialize)(void* context, uint16_t channel, uint16_t bitRate,
                              uint8_t hardwareType, uint32_t ioPort, uint16_t interrupt);
  // Closes whatever is open; called with 0 once after every run, opened or not.
  AdapterStatus (*release)(void* context, uint16_t channel);
  // Made before the last data packet of each block; nothing depends on its effect.
  AdapterStatus (*channelCall)(void* context, uint16_t channel);
  // Never blocks: 0 and one frame in *frame, or non-zero and nothing read.
  AdapterStatus (*read)(void* context, uint16_t channel, CanFrame* frame, void* timestamp);
  // 0 when the frame was accepted for sending; len data bytes go on the bus.
  AdapterStatus (*write)(void* context, uint16_t channel, CanFrame* frame);
  // 0 when buffer (kAdapterErrorTextSize bytes) now holds a NUL-terminated text for status.
  AdapterStatus (*errorText)(void* context, AdapterStatus status, uint16_t language, char* buffer);
  // Optional (null where the backend has no such event): waits at most timeoutMicros until
  // a frame can be read, or with forWrite until the transmit queue has room, returning at
  // once when it already can. Callers without it sleep a millisecond instead.
  void (*wait)(void* context, uint16_t channel, uint32_t timeoutMicros, bool forWrite);
  // Optional (null where the backend cannot tell): true once every frame written has left
  // the adapter for the bus.
  bool (*transmitDone)(void* context, uint16_t channel);
};

AdapterStatus adapterInitialize(const Adapter& adapter, uint16_t channel, uint16_t bitRate,
                                uint8_t hardwareType, uint32_t ioPort, uint16_t interrupt);
AdapterStatus adapterRelease(const Adapter& adapter, uint16_t channel);
AdapterStatus adapterChannelCall(const Adapter& adapter, uint16_t channel);
AdapterStatus adapterRead(const Adapter& adapter, uint16_t channel, CanFrame* frame,
                          void* timestamp);
AdapterStatus adapterWrite(const Adapter& adapter, uint16_t channel, CanFrame* frame);
AdapterStatus adapterErrorText(const Adapter& adapter, AdapterStatus status, uint16_t language,
                               char* buffer);
// True when every frame written has gone on the bus, or the adapter cannot tell.
bool adapterTransmitDone(const Adapter& adapter, uint16_t channel);
// False when the adapter has no wait (the caller then sleeps on its own).
bool adapterWait(const Adapter& adapter, uint16_t channel, uint32_t timeoutMicros, bool forWrite);
