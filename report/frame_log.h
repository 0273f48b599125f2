// The frame log line, one per frame sent or acted on: to "boot_log.txt" when it is open,
// with the spinner on the console, or to the console otherwise. Which frames get a line is
// decided by the tool node's send and receive roads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "can/can_frame.h"
#include "platform/platform.h"
#include "report/spinner.h"

inline constexpr const char* kLogFileName = "boot_log.txt";
inline constexpr size_t kLogLineMax = 128;

// Formats the line for one frame, "\n" included; returns its length.
size_t formatLogLine(const CanFrame& frame, uint64_t micros, char* out, size_t size);
// Writes the line to logFile (flushed at once, then a spinner step) or, when logFile is
// null, to the console.
void logFrame(std::FILE* logFile, SpinnerCounters& spinner, const Platform& console,
              const CanFrame& frame, uint64_t micros);
