// The run of a tool node and its jobs: set-up (the jobs' files and images, then the node's
// adapter), the main loop that schedules the node's claiming and search and every job's
// exchange, and the end (each job's report, the node's files closed, one pause). This is the
// one file of flash/ that reads the clock, sleeps or waits on the adapter: every step it
// calls takes the loop's time as `now`.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "flash/job.h"
#include "flash/launch_options.h"
#include "flash/tool_node.h"

inline constexpr uint32_t kLoopSleepMillis = 5;
inline constexpr uint32_t kClaimWaitMillis = 100;
inline constexpr uint32_t kFastWaitMicros = 5000;  // fast: the longest wait for a frame
// Fast: how often the bus is read while a window's last packets leave the adapter.
inline constexpr uint32_t kWindowLeavingWaitMicros = 200;

// One whole run of `count` jobs on `node`, each with its own options (the node's own, the
// tool address and the logs, come from the first): set-up, the loop until every job has its
// outcome, each job's report, one pause. Returns the run's exit status: the first job's, in
// the order given, that is not kExitOk (kExitOk when all succeeded).
int runJobs(ToolNode& node, FlashJob* const* jobs, const LaunchOptions* options, size_t count);
// runJobs for the one job of a run from the command line, on its own node.
void runJob(FlashJob& job, const LaunchOptions& options);

// runJobs' set-up: every job's files and image, then the node's adapter. False when the run
// ended there (its message printed, the records kept and the pause done).
bool openJobs(ToolNode& node, FlashJob* const* jobs, const LaunchOptions* options, size_t count);
// openJobs for one job on its node.
bool openJob(FlashJob& job, const LaunchOptions& options);
// One iteration of the main loop: the wait (the pacing, a frame, or room in the adapter's
// queue), the frames held for room written, the drain, then the node's step (a claim, the
// search) and every exchanging job's.
void runLoopIteration(ToolNode& node);
// True while a job of the node has no outcome.
bool nodeRunning(const ToolNode& node);
// runJobs' end: each job's outcome message, account and record, the node's logs closed, the
// pause.
void finishJobs(ToolNode& node);
// The run's exit status (see runJobs).
int nodeExitStatus(const ToolNode& node);

// The one road in, driven: every frame the adapter holds is read and taken, each at the
// clock's reading after its read.
void drainReceived(ToolNode& node);
// After the Request for Address Claimed: reads until an empty read, or the first frame taken
// once one second has passed; true when it stopped on the time limit.
bool collectClaims(ToolNode& node);

// For a run that ends its own way (a scan): what finishJobs does for the node rather than
// for a job. The frames logged as sent are let reach the bus (bounded), the loop's time then
// in node.now.
void waitForNodeQueue(ToolNode& node);
// The frame log and the candump log closed.
void closeNodeLogs(ToolNode& node);
