// The frame log in can-utils' candump -l format, "(seconds.microseconds) INTERFACE ID#DATA",
// which canplayer, python-can and Wireshark read: wall-clock stamps, the frame's true data
// length, 29-bit identifiers as 8 hexadecimal digits. Which frames get a line is decided by
// the tool node's send and receive roads: every frame sent or read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "can/can_frame.h"

inline constexpr size_t kCandumpLineMax = 96;
inline constexpr size_t kCandumpInterfaceMax = 32;  // longer names are cut

// Formats the line for one frame, "\n" included; returns its length.
size_t formatCandumpLine(const CanFrame& frame, int64_t wallMicros, const char* interfaceName,
                         char* out, size_t size);
// Writes the line to `file`, flushed at once like the frame log.
void writeCandumpLine(std::FILE* file, const CanFrame& frame, int64_t wallMicros,
                      const char* interfaceName);
