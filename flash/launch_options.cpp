// Exit statuses: their words, the --help lines, and the status of a job's run.
#include "flash/launch_options.h"

#include "flash/memory_access.h"
#include "report/console.h"

const char* exitStatusWord(int status) {
  switch (status) {
    case kExitOk: return "succeeded";
    case kExitProgrammingFailed: return "failed";
    case kExitTimeout: return "timeout";
    case kExitNotDetected: return "not-detected";
    case kExitImage: return "image-refused";
    case kExitCannotOpen: return "cannot-open";
    case kExitBadProfile: return "bad-profile";
    case kExitSecurity: return "security";
    case kExitBadPlan: return "bad-plan";
    case kExitInterrupted: return "interrupted";
    case kExitUsage: return "usage";
    case kExitTargetAddress: return "bad-target-address";
    case kExitToolAddress: return "bad-tool-address";
    case kExitPathTooLong: return "path-too-long";
    default: break;
  }
  return "unknown";
}

std::string exitStatusLines() {
  struct Meaning {
    int status;
    const char* text;
  };
  static constexpr Meaning kMeanings[] = {
      {kExitOk, "Programing succesfully finished"},
      {kExitProgrammingFailed,
       "programming failed: the device refused, aborted or answered out of turn"},
      {kExitTimeout, "communication timeout (no answer in time, or --wait-limit)"},
      {kExitNotDetected, "the target unit was not detected (--scan: no node claimed an address)"},
      {kExitImage, "the image file could not be read, or was refused"},
      {kExitCannotOpen,
       "the adapter, the log, the candump log or the record could not be opened, or another "
       "node claimed the tool's address"},
      {kExitBadProfile, "the device profile could not be read, or was refused"},
      {kExitSecurity,
       "no key for the device's seed, or the device refused the key or the user level (a "
       "station fault)"},
      {kExitBadPlan, "the plan (--plan) could not be read, or was refused"},
      {kExitInterrupted, "stopped by the operator (Ctrl-C, SIGTERM)"},
      {kExitUsage, "wrong argument count, bit rate or option (255 in a POSIX shell)"},
      {kExitTargetAddress, "bad target address (254)"},
      {kExitToolAddress, "bad tool address (253)"},
      {kExitPathTooLong, "image path of 1000 bytes or more (252)"},
  };
  std::string lines;
  for (const Meaning& meaning : kMeanings) {
    lines +=
        formatText("  %4d %-20s%s\n", meaning.status, exitStatusWord(meaning.status), meaning.text);
  }
  return lines;
}

int exitStatusOf(const FlashJob& job) {
  if (job.keeping.setupStatus != kExitOk) {
    return job.keeping.setupStatus;
  }
  int status = kExitOk;
  switch (job.outcome) {
    case JobOutcome::Succeeded: status = kExitOk; break;
    case JobOutcome::TimedOut: status = kExitTimeout; break;
    case JobOutcome::NotDetected: status = kExitNotDetected; break;
    case JobOutcome::Interrupted: status = kExitInterrupted; break;
    case JobOutcome::AddressTaken: status = kExitCannotOpen; break;  // a station fault
    case JobOutcome::Running:
    case JobOutcome::Failed:
      // No key for the device, or the device refused key or user level: the station's
      // profile or key, the same for every unit.
      status = job.account.end.cause == EndCause::KeyUnavailable || refusedOnSecurity(job)
                   ? kExitSecurity
                   : kExitProgrammingFailed;
      break;
  }
  // A device flashed without the record the line keeps of it is no pass for the line, nor a
  // read whose file could not be written.
  const bool lost = job.keeping.recordFailed || job.readCopy.failed;
  return status == kExitOk && lost ? kExitCannotOpen : status;
}
