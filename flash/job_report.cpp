// What one job tells the operator of its own run: the progress line on a terminal, the
// progress lines for a station's log, and the outcome message. Time comes in as `now`.
#include "flash/job_report.h"

#include <algorithm>
#include <string>

#include "flash/read_back.h"
#include "report/console.h"
#include "report/progress.h"

namespace {

constexpr uint64_t kHoldReportMicros = 5000000;

// What the progress counts: the image's bytes the device acknowledged, or once reading back
// has begun (--verify, --verify-only, --read) the bytes its Reads brought.
struct ProgressFigures {
  uint64_t done = 0;
  uint64_t total = 0;  // 0: nothing to count
  uint64_t startMicros = 0;
  const char* label = "";
};

ProgressFigures writeFigures(const FlashJob& job) {
  const auto toSend = static_cast<uint64_t>(job.imageLength > 0 ? job.imageLength : 0);
  return ProgressFigures{acknowledgedBytes(job), toSend, job.clocks.programmingStartMicros, ""};
}

bool readingBack(const FlashJob& job) { return job.readBack.startMicros != 0; }

ProgressFigures readFigures(const FlashJob& job) {
  const char* label = job.settings.readPath.empty() ? "verifying" : "reading";
  return ProgressFigures{job.readBack.readBytes, rangesLength(rangesToVerify(job)),
                         job.readBack.startMicros, label};
}

// One line each further tenth of `figures` (counted in *tenthsReported), and while the
// device holds the tool, one every kHoldReportMicros of the hold.
void logProgressLine(FlashJob& job, const ProgressFigures& figures, int32_t* tenthsReported,
                     bool ending, uint64_t now) {
  if (figures.total == 0) {
    return;
  }
  const Platform& platform = job.node.platform;
  RunTally& tally = job.tally;
  const auto tenths = static_cast<int32_t>(figures.done * 10 / figures.total);
  const bool held = tally.hold != HoldKind::None && !ending;
  const bool holdDue = held && now - tally.holdReportedMicros >= kHoldReportMicros;
  if (tenths <= *tenthsReported && !holdDue) {
    return;
  }
  *tenthsReported = tenths;
  if (holdDue) {
    tally.holdReportedMicros = now;
  }
  const std::string note = held ? formatHold(tally.hold, now - tally.holdSinceMicros) : "";
  consoleWriteError(platform, formatProgressLogLine(figures.done, figures.total,
                                                    now - figures.startMicros, note, figures.label)
                                  .c_str());
}

}  // namespace

void printOutcome(const FlashJob& job) {
  const Platform& platform = job.node.platform;
  switch (job.outcome) {
    case JobOutcome::Succeeded:
      consoleWrite(platform, "\nPrograming succesfully finished\n\n");
      break;
    case JobOutcome::TimedOut:
      consoleWrite(platform, "\nPrograming failed: Communication timeout\n\n");
      break;
    case JobOutcome::NotDetected:
      consolePrintf(platform, "\nPrograming failed: Unit with address %u not detected\n\n",
                    static_cast<unsigned>(job.targetAddress));
      break;
    case JobOutcome::Interrupted:
      consoleWrite(platform, "\nPrograming failed: Interrupted\n\n");
      break;
    case JobOutcome::AddressTaken:
      consolePrintf(platform, "\nPrograming failed: Tool address %u claimed by another node\n\n",
                    static_cast<unsigned>(job.node.toolAddress));
      break;
    default: consoleWrite(platform, "\nPrograming failed: Invalid response received\n\n"); break;
  }
}

// The progress line, on a terminal only and once programming has begun.
void showProgress(FlashJob& job, bool force, uint64_t now) {
  if (!job.progress.shown || job.clocks.programmingStartMicros == 0) {
    return;
  }
  const ToolNode& node = job.node;
  const RunTally& tally = job.tally;
  const std::string note = tally.hold != HoldKind::None && !force
                               ? formatHold(tally.hold, now - tally.holdSinceMicros)
                               : std::string();
  const ProgressFigures figures = readingBack(job) ? readFigures(job) : writeFigures(job);
  drawProgress(job.progress.line, node.logs.spinner, node.platform, figures.done,
               std::max<uint64_t>(figures.total, 1), now - figures.startMicros, now, force, note,
               figures.label);
}

// For a log that is no terminal: the writing's progress, then the reading back's; a write
// that reached its end as the reading began still gets its last line.
void reportProgressToLog(FlashJob& job, bool ending, uint64_t now) {
  const Platform& platform = job.node.platform;
  if (job.clocks.programmingStartMicros == 0 || platform.errorIsTerminal(platform.context)) {
    return;
  }
  const bool reading = readingBack(job);
  const bool writes = job.settings.verify != VerifyMode::Only && job.settings.readPath.empty();
  if (!reading || writes) {
    logProgressLine(job, writeFigures(job), &job.tally.tenthsReported, ending || reading, now);
  }
  if (reading) {
    logProgressLine(job, readFigures(job), &job.readBack.tenthsReported, ending, now);
  }
}
