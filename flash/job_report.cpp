// What one job tells the operator of its own run: the progress line on a terminal, the
// progress lines for a station's log, and the outcome message. Time comes in as `now`.
#include "flash/job_report.h"

#include <algorithm>
#include <string>

#include "flash/launch_options.h"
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
  consoleWriteError(platform, deviceLines(job, formatProgressLogLine(figures.done, figures.total,
                                                                     now - figures.startMicros,
                                                                     note, figures.label))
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
  if (inPlan(job)) {
    showPlanProgress(job.node, force, now);
    return;
  }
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

bool inPlan(const FlashJob& job) { return !job.settings.planPath.empty(); }

std::string deviceLines(const FlashJob& job, const std::string& text) {
  if (!inPlan(job)) {
    return text;
  }
  const std::string prefix = formatText("%u: ", static_cast<unsigned>(job.targetAddress));
  std::string lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    lines += prefix + text.substr(start, next - start);
    start = next;
  }
  return lines;
}

namespace {

// What the plan's progress line says of one device: its share while it runs, else its word.
std::string devicePart(const FlashJob& job) {
  const auto address = static_cast<unsigned>(job.targetAddress);
  if (job.outcome != JobOutcome::Running) {
    const int status = exitStatusOf(job);
    return formatText("%u %s", address, status == kExitOk ? "done" : exitStatusWord(status));
  }
  if (job.clocks.programmingStartMicros == 0) {
    return formatText("%u -", address);
  }
  const ProgressFigures figures = readingBack(job) ? readFigures(job) : writeFigures(job);
  const auto percent =
      static_cast<unsigned>(figures.total == 0 ? 0 : figures.done * 100 / figures.total);
  return formatText("%u %s%u%%", address, readingBack(job) ? "v" : "", percent);
}

}  // namespace

void tellPlanDeviceEnd(FlashJob& job, uint64_t now) {
  if (!inPlan(job) || job.outcome == JobOutcome::Running || job.progress.finishTold) {
    return;
  }
  ToolNode& node = job.node;
  job.progress.finishTold = true;
  if (job.progress.finishedMicros == 0) {
    job.progress.finishedMicros = now;
  }
  const uint64_t start = job.clocks.programmingStartMicros;
  const double seconds =
      start == 0 ? 0.0 : static_cast<double>(job.progress.finishedMicros - start) / 1e6;
  // A job that never began its exchange has its image loaded all the same.
  const auto total = static_cast<unsigned long long>(
      job.imageLength > 0 ? static_cast<uint32_t>(job.imageLength) : job.loadedLength);
  const std::string line =
      formatText("%5u  %-13s %llu/%llu bytes  %.1f s\n", static_cast<unsigned>(job.targetAddress),
                 exitStatusWord(exitStatusOf(job)),
                 static_cast<unsigned long long>(acknowledgedBytes(job)), total, seconds);
  // The line takes the progress line's place, which is drawn again below it.
  clearProgressLine(node.logs.planProgress, node.platform);
  consoleWrite(node.platform, line.c_str());
  showPlanProgress(node, true, now);
}

void printPlanSummary(const ToolNode& node, uint64_t now) {
  size_t succeeded = 0;
  std::string others;
  for (const FlashJob* job : node.jobs) {
    const int status = exitStatusOf(*job);
    if (status == kExitOk) {
      succeeded += 1;
    } else {
      others += formatText("%s%u %s", others.empty() ? "" : ", ",
                           static_cast<unsigned>(job->targetAddress), exitStatusWord(status));
    }
  }
  const double seconds = static_cast<double>(now - node.logs.clockAtStartMicros) / 1e6;
  std::string line =
      formatText("Plan: %u of %u devices succeeded in %.1f s", static_cast<unsigned>(succeeded),
                 static_cast<unsigned>(node.jobs.size()), seconds);
  line += others.empty() ? ".\n" : " (" + others + ").\n";
  consoleWrite(node.platform, line.c_str());
}

void showPlanProgress(ToolNode& node, bool force, uint64_t now) {
  if (node.jobs.empty() || !node.jobs[0]->progress.shown) {
    return;
  }
  bool begun = false;
  std::string text;
  for (const FlashJob* job : node.jobs) {
    begun = begun || job->clocks.programmingStartMicros != 0;
    text += (text.empty() ? "" : "  ") + devicePart(*job);
  }
  if (begun) {
    drawProgressText(node.logs.planProgress, node.platform, text, now, force);
  }
}
