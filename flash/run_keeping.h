// The record and candump files the user named, held open for the run, and what the run keeps
// for the production line beyond its console text: the image file's own fingerprint and the
// run record written from the job at the end of every run that got past the command line.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "report/scan_table.h"

struct FlashJob;

// The tool's version: the project's, with the commit when it was built from a checkout.
const char* toolVersion();

// Marks the run's start (the wall clock's `wallMicros` at the loop's `now`), then opens the
// record file (first: a run that cannot keep its record flashes nothing) and the candump log
// named in the job's settings, the node's one for all its jobs. False when one cannot be
// opened, with its message on standard error; so also, before any file is opened for writing,
// when an output (record, candump log, frame log) is a file the run reads (the image; in a
// plan's run the plan file and every device's image) or another output, whatever path names
// it.
bool openKeeping(FlashJob& job, int64_t wallMicros, uint64_t now);
// With a record asked for: reads the image file whole once more for its size and SHA-256.
void fingerprintImageFile(FlashJob& job, const char* imagePath);

// Writes the record (when one was asked for) of a run that ended with `exitStatus` for
// `reason` (one line) at the loop's `now`, and closes the record file. A record that cannot
// be written is said on standard error and marked in the job.
void keepRunRecord(FlashJob& job, int exitStatus, const char* outcome, const std::string& reason,
                   uint64_t now);
// --scan: the record's line for each node the scan heard, in the order given (the node as the
// run's target: its address and NAME), each with the run's `exitStatus` and `reason`; with no
// node, the one line of the run, its target address null (as in a scan's record written by
// keepRunRecord). Then the record file is closed.
void keepScanRecords(FlashJob& job, const std::vector<ScanNode>& nodes, int exitStatus,
                     const std::string& reason, uint64_t now);
