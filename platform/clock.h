// The tool's one microsecond clock, read from the platform's monotonic counter. Callers use
// differences, except the frame log, which prints the reading itself.
#pragma once
#include <cstdint>

#include "platform/platform.h"

// Whole microseconds of a counter reading at `frequency` counts per second. The split form
// (whole seconds, then the remainder) keeps every product within 64 bits.
uint64_t microsFromCounter(int64_t counter, int64_t frequency);
// Monotonic microseconds from the platform's counter.
uint64_t nowMicros(const Platform& platform);
