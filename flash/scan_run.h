// --scan: a look at the bus. The tool node claims its address and asks every node for its
// Address Claimed, as before a flash, but with no device of its own to flash: the run's one
// job (the lead) holds the run's files and record and looks for the global address, from which
// no node ever claims, so the search lasts its whole window (the 100 ms collection, or
// --wait-for-device's seconds with the Request once a second). Then each node heard is asked
// which unit it is, by a job of its own that does nothing else (the identification Requests,
// flash/identify_run.h), and the nodes are printed as a table on standard output and recorded
// one line each. The loop is flash/run_job.cpp's.
#pragma once
#include "flash/launch_options.h"
#include "flash/tool_node.h"

// The whole scan on `node`, its adapter set: set-up, claim, search, the table, the records,
// the pause. Returns kExitOk when some node claimed an address, kExitNotDetected when none
// did, else the status of what ended the run (its set-up, another node on the tool's address,
// the operator's stop).
int runScan(ToolNode& node, const LaunchOptions& options);
