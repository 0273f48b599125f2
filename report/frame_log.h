// The frame log line (to "boot_log.txt" or the console), the spinner that stands in for it
// on the console while it goes to the file, and the framed adapter-error text.
#pragma once
#include <cstddef>
#include <cstdint>

#include "can/adapter.h"
#include "can/can_frame.h"

struct FlashJob;
struct Runtime;

inline constexpr const char* kLogFileName = "boot_log.txt";
inline constexpr int32_t kSpinnerLinesPerStep = 25;
inline constexpr char kSpinnerChars[4] = {'/', '|', '\\', '-'};
inline constexpr size_t kLogLineMax = 128;

// Formats the line for one frame, "\n" included; returns its length.
size_t formatLogLine(const CanFrame& frame, uint64_t micros, char* out, size_t size);
void logFrame(FlashJob& job, const CanFrame& frame, uint64_t micros);
void advanceSpinner(Runtime& runtime);
// Fills buffer (kAdapterErrorTextSize bytes) with the adapter's text, or the fallback.
void describeAdapterStatus(Runtime& runtime, AdapterStatus status, char* buffer);
void showAdapterError(Runtime& runtime, AdapterStatus status);
