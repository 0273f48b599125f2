// A job's set-up before the adapter is opened: what the record is told of the launch, the
// record and candump files, the device profile's refusal, the frame log (the node's, opened
// with its first job), the image read into the job (or --read's file) and their maps on
// standard error.
#pragma once
#include <cstdint>
#include <string>

#include "flash/launch_options.h"

// What became of a job's set-up: kExitOk, or the exit status of the run that ended there with
// its message already out and its reason (one line) for the record.
struct SetupResult {
  int status = kExitOk;
  std::string reason;
};

// Opens the job's files and reads its image, at the wall clock's `wallMicros` and the loop's
// `now`: the order the messages and the record rely on (record, candump log, profile, frame
// log, image).
SetupResult openJobFiles(FlashJob& job, const LaunchOptions& options, int64_t wallMicros,
                         uint64_t now);
