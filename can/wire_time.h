// How long a frame occupies the bus: the bits of a classic CAN data or remote frame as they
// go on the wire, stuff bits included, and the interframe space after it. The virtual bus
// and the benchmarks reckon bus time with it.
#pragma once
#include <cstdint>

#include "can/can_frame.h"

inline constexpr uint32_t kInterframeSpaceBits = 3;

// Bits from the start of frame to the end of the interframe space: the frame's own fields,
// the stuff bits its bit pattern needs (computed from the identifier, length, data and
// CRC), the delimiters, the acknowledgement slot, the end of frame and the interframe space.
uint32_t frameBitsOnWire(const CanFrame& frame);
// The same in whole microseconds at `bitsPerSecond` (rounded up).
uint64_t frameMicrosOnWire(const CanFrame& frame, uint32_t bitsPerSecond);
