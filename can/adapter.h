// The CAN adapter as the rest of the tool sees it: a context pointer and the operations on
// it in the tool's own words (open at a bit rate, read, write, close, status text, and the
// optional wait and transmit-done), filled once at start-up by a backend (PCANBasic.dll,
// SocketCAN, the simulated bus). Each backend maps them to its own dialect inside itself;
// nothing outside the backends can tell which one it has.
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
inline constexpr size_t kAdapterErrorTextSize = 260;

// The clock a frame's receive time counts on.
enum class ReceiveClock : uint8_t {
  None,      // the adapter gives no receive time: the reader stamps the frame itself
  Platform,  // the run's own clock, the microseconds nowMicros reads (the simulated bus)
  Wall,      // the system's wall clock, microseconds since 1970-01-01 UTC (SocketCAN)
};

// When a frame was received, as the adapter tells it.
struct ReceiveTime {
  uint64_t micros = 0;  // 0 when `clock` is None
  ReceiveClock clock = ReceiveClock::None;
};

struct Adapter {
  void* context;
  // Opens the bus at kbitPerSecond (the tool speaks 125, 250, 500 and 1000; a backend
  // refuses any other with a status of its own).
  AdapterStatus (*initialize)(void* context, uint32_t kbitPerSecond);
  // Closes whatever is open; called once after every run, opened or not.
  AdapterStatus (*release)(void* context);
  // Never blocks: 0, one frame in *frame and when it was received in *time; or non-zero and
  // nothing read.
  AdapterStatus (*read)(void* context, CanFrame* frame, ReceiveTime* time);
  // 0 when the frame was accepted for sending; len data bytes go on the bus.
  AdapterStatus (*write)(void* context, const CanFrame& frame);
  // 0 when buffer (kAdapterErrorTextSize bytes) now holds a NUL-terminated English text
  // for status.
  AdapterStatus (*errorText)(void* context, AdapterStatus status, char* buffer);
  // Optional (null where the backend has no such event): waits at most timeoutMicros until
  // a frame can be read, or with forWrite until the transmit queue has room, returning at
  // once when it already can. Callers without it sleep a millisecond instead.
  void (*wait)(void* context, uint32_t timeoutMicros, bool forWrite);
  // Optional (null where the backend cannot tell): true once every frame written has left
  // the adapter for the bus.
  bool (*transmitDone)(void* context);
};

AdapterStatus adapterInitialize(const Adapter& adapter, uint32_t kbitPerSecond);
AdapterStatus adapterRelease(const Adapter& adapter);
// `time` may be null where the caller keeps no receive time.
AdapterStatus adapterRead(const Adapter& adapter, CanFrame* frame, ReceiveTime* time);
AdapterStatus adapterWrite(const Adapter& adapter, const CanFrame& frame);
AdapterStatus adapterErrorText(const Adapter& adapter, AdapterStatus status, char* buffer);
// True when every frame written has gone on the bus, or the adapter cannot tell.
bool adapterTransmitDone(const Adapter& adapter);
// False when the adapter has no wait (the caller then sleeps on its own).
bool adapterWait(const Adapter& adapter, uint32_t timeoutMicros, bool forWrite);
