// What one job tells the operator of its own run, apart from every other job's: the progress
// line on a terminal, the progress lines for a station's log (standard error), and the
// outcome message on standard output. A plan's run tells of its devices side by side: a line
// for each device as it ends, the summary, and one progress line for them all.
#pragma once
#include <cstdint>
#include <string>

#include "flash/job.h"

// The outcome message of the job's run on standard output.
void printOutcome(const FlashJob& job);
// The progress line, on a terminal only and once programming has begun; `force` draws it
// whatever the time since the last drawing (the end of the run).
void showProgress(FlashJob& job, bool force, uint64_t now);
// For a log that is no terminal: a line each further tenth of the writing's progress, then
// the reading back's, and one every few seconds while the device holds the tool.
void reportProgressToLog(FlashJob& job, bool ending, uint64_t now);

// True for a job of a plan's run (--plan): its reports name its device's address.
bool inPlan(const FlashJob& job);
// Every line of `text` after "ADDRESS: " for a job of a plan; `text` as it stands otherwise.
std::string deviceLines(const FlashJob& job, const std::string& text);
// A plan's run: the line on standard output of a job whose run has ended, once; `now` ends
// its time when it had none yet.
void tellPlanDeviceEnd(FlashJob& job, uint64_t now);
// A plan's run: the summary on standard output once every job has ended.
void printPlanSummary(const ToolNode& node, uint64_t now);
// A plan's run, on a terminal: one line with every device's progress, redrawn in place.
void showPlanProgress(ToolNode& node, bool force, uint64_t now);
