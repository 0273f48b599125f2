// The operator's account of how a run ended, on standard error after the outcome line:
// for a failure, which request it was, what the device answered or which answer did not
// come and for how long; for a success, the bytes written, the time and the mean rate.
#pragma once
#include <cstdint>
#include <string>

struct FlashJob;

// One line, "\n" included; empty for a run that ended before programming could start for a
// reason its own message already gave (files, adapter).
std::string describeEnd(const FlashJob& job, uint64_t nowMicros);
