// Names of the job's codes, the resets of its programming fields and the count of bytes
// acknowledged that progress and the summary show.
#include "flash/job.h"

// Like the two lookups after it, the switch has no default: a value outside the enumerators, such
// as one cast from an integer, drops through to the fallback text, so the caller gets a printable
// string and never null. The strings are literals, so nobody frees them.
const char* jobOutcomeName(JobOutcome outcome) {
  switch (outcome) {
    case JobOutcome::Running: return "Running";
    case JobOutcome::Succeeded: return "Succeeded";
    case JobOutcome::TimedOut: return "TimedOut";
    case JobOutcome::NotDetected: return "NotDetected";
    case JobOutcome::Interrupted: return "Interrupted";
    case JobOutcome::AddressTaken: return "AddressTaken";
    case JobOutcome::Failed: return "Failed";
  }
  return "unknown outcome";
}

const char* runPhaseName(RunPhase phase) {
  switch (phase) {
    case RunPhase::Claiming: return "Claiming";
    case RunPhase::Detecting: return "Detecting";
    case RunPhase::Programming: return "Programming";
    case RunPhase::Done: return "Done";
  }
  return "unknown phase";
}

// The enum's values have gaps: 3 and 8 name no state and come out as "unknown state".
const char* progStateName(ProgState state) {
  switch (state) {
    case ProgState::BootRequested: return "BootRequested";
    case ProgState::BootGranted: return "BootGranted";
    case ProgState::ImageSent: return "ImageSent";
    case ProgState::BlockDone: return "BlockDone";
    case ProgState::WriteDue: return "WriteDue";
    case ProgState::SendingPackets: return "SendingPackets";
    case ProgState::AwaitingClearToSend: return "AwaitingClearToSend";
    case ProgState::WriteRequested: return "WriteRequested";
    case ProgState::StartRequested: return "StartRequested";
    case ProgState::AwaitingResponse: return "AwaitingResponse";
    case ProgState::Finished: return "Finished";
    case ProgState::EraseRequested: return "EraseRequested";
    case ProgState::EraseGranted: return "EraseGranted";
    case ProgState::PacketsSent: return "PacketsSent";
    case ProgState::StartGranted: return "StartGranted";
    case ProgState::ReadRequested: return "ReadRequested";
    case ProgState::ReadGranted: return "ReadGranted";
    case ProgState::ReadReceived: return "ReadReceived";
  }
  return "unknown state";
}

void clearTransferFields(FlashJob& job) {
  job.state = ProgState::BootRequested;
  job.pendingState = ProgState::BootRequested;
  job.transfer = TransferRecord{};
  job.blockLength = 0;
  job.imageOffset = 0;
  job.imageLength = 0;
  // The plan is cleared field by field because its ranges and dataRuns must survive; assigning a
  // fresh WritePlan would drop them.
  job.plan.rangeIndex = 0;
  job.plan.bytesAcknowledged = 0;
  job.plan.bytesAwaitingCompletion = 0;
  job.plan.lastAllowed = 0;
}

// A new job's outcome starts as Succeeded, so until this runs it reads as already finished well.
void resetJob(FlashJob& job) {
  job.outcome = JobOutcome::Running;
  clearTransferFields(job);
}

// Both counts are signed, so negatives become 0 before the cast, which would otherwise turn them
// into huge values. With imageLength 1000, an acknowledged count of 1004 gives 1000 and one of -4
// gives 0.
uint64_t acknowledgedBytes(const FlashJob& job) {
  const int64_t total = job.imageLength > 0 ? job.imageLength : 0;
  const int64_t acknowledged = job.plan.bytesAcknowledged > 0 ? job.plan.bytesAcknowledged : 0;
  return static_cast<uint64_t>(acknowledged < total ? acknowledged : total);
}

// The order of the tests decides when several options are set: a dry run with a readPath is
// "dry-run". VerifyMode::AfterWrite still counts as "flash", since it writes first.
const char* runModeWord(const JobSettings& settings) {
  if (settings.dryRun) {
    return "dry-run";
  }
  if (!settings.readPath.empty()) {
    return "read";
  }
  if (settings.scan) {
    return "scan";
  }
  return settings.verify == VerifyMode::Only ? "verify-only" : "flash";
}
