// What one job tells the operator of its own run, apart from every other job's: the progress
// line on a terminal, the progress lines for a station's log (standard error), and the
// outcome message on standard output.
#pragma once
#include <cstdint>

#include "flash/job.h"

// The outcome message of the job's run on standard output.
void printOutcome(const FlashJob& job);
// The progress line, on a terminal only and once programming has begun; `force` draws it
// whatever the time since the last drawing (the end of the run).
void showProgress(FlashJob& job, bool force, uint64_t now);
// For a log that is no terminal: a line each further tenth of the writing's progress, then
// the reading back's, and one every few seconds while the device holds the tool.
void reportProgressToLog(FlashJob& job, bool ending, uint64_t now);
