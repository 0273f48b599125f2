// The loop of a tool node and its jobs: set-up, the iterations that schedule claiming, the
// search for the targets and the exchanges, and the end of the run. The clock is read, and
// the loop sleeps or waits on the adapter, here alone.
#include "flash/run_job.h"

#include <string>

#include "can/bit_rate.h"
#include "flash/address_claim.h"
#include "flash/block_transport.h"
#include "flash/frame_in.h"
#include "flash/frame_out.h"
#include "flash/identify_run.h"
#include "flash/job_report.h"
#include "flash/job_setup.h"
#include "flash/programming.h"
#include "flash/read_copy.h"
#include "flash/run_account.h"
#include "flash/run_keeping.h"
#include "platform/clock.h"
#include "report/adapter_error.h"
#include "report/console.h"

namespace {

constexpr uint64_t kDeviceRequestPeriodMicros = 1000000;  // --wait-for-device's asking
constexpr uint32_t kHeldWaitMicros = 1000;  // how long one wait for room in the queue lasts
// Fast: the most packets written before the adapter's queue is let run empty while a device
// has a transport frame of its own to send (busGapDue): about 9 ms of bus at 250 kbit/s.
constexpr uint32_t kPacketsBetweenBusGaps = 16;

void sleepMillis(const Platform& platform, uint32_t milliseconds) {
  platform.sleepMillis(platform.context, milliseconds);
}

// The loop's time: read once per turn, and again after whatever waited.
uint64_t tick(ToolNode& node) {
  node.now = nowMicros(node.platform);
  return node.now;
}

// The frames held for room in the adapter's queue, written once it has room: the loop waits
// on the adapter (its wait for writability, else a millisecond at a time) for at most
// kQueueFullLimitMicros per frame; a frame that cannot go in that time is given up and its
// job judges the refusal, as a refused write always was.
void writeHeld(ToolNode& node) {
  while (!nothingHeld(node)) {
    if (node.now - node.heldSinceMicros >= kQueueFullLimitMicros) {
      if (FlashJob* job = dropHeldFrame(node)) {
        static_cast<void>(judgeSendResult(*job, SendResult{kAdapterQueueFull}));
      }
      continue;  // a claim of the node's own the adapter did not take is one of ten
    }
    if (!adapterWait(node.adapter, kHeldWaitMicros, true)) {
      sleepMillis(node.platform, 1);
    }
    tick(node);
    HeldWrite written = writeHeldFrames(node);
    while (written.status != kAdapterOk) {
      if (written.refused != nullptr) {
        static_cast<void>(judgeSendResult(*written.refused, SendResult{written.status}));
      }
      written = writeHeldFrames(node);
    }
  }
}

// The profile's least time between two packets to the job's device: the pace of its steps.
uint64_t gapMicros(const FlashJob& job) {
  return uint64_t{job.settings.profile.packetGapMillis} * 1000;
}

void announceAndStart(FlashJob& job, uint64_t now) {
  const Platform& platform = job.node.platform;
  if (inPlan(job)) {
    // Standard output is the plan's lines, one for each device as it ends.
    consoleWriteError(platform, deviceLines(job, "detected, programming starts\n").c_str());
  } else {
    consolePrintf(platform, "\nDevice with address %u succesfully detected\n",
                  static_cast<unsigned>(job.targetAddress));
    consoleWrite(platform, "Starting programming\n");
  }
  job.started = true;
  job.clocks.stepDueMicros = now + gapMicros(job);  // its first step a gap after the search
  if (beginIdentification(job, now)) {
    return;  // programming starts once the device said which unit it is
  }
  startProgramming(job, now);
}

void endNotDetected(FlashJob& job) {
  job.outcome = JobOutcome::NotDetected;
  job.account.end.cause = EndCause::NotDetected;
}

// Another node claimed the tool's address before any exchange began: every job ends before
// its first request, with nothing sent to its device.
void endAddressTaken(ToolNode& node) {
  for (FlashJob* job : node.jobs) {
    if (job->outcome == JobOutcome::Running && !job->started) {
      job->account.end = EndReport{};
      job->account.end.cause = EndCause::AddressTaken;
      job->outcome = JobOutcome::AddressTaken;
    }
  }
  node.search.waitUntilMicros = 0;
}

bool everyTargetFound(const ToolNode& node) {
  for (const FlashJob* job : node.jobs) {
    if (job->outcome == JobOutcome::Running && !job->targetDetected) {
      return false;
    }
  }
  return true;
}

// The jobs whose targets have claimed start their exchanges; the others wait on
// (--wait-for-device), or end as not detected when the search is over.
void startFoundJobs(ToolNode& node, bool searchOver, uint64_t now) {
  for (FlashJob* job : node.jobs) {
    if (job->outcome != JobOutcome::Running || job->started) {
      continue;
    }
    if (job->targetDetected) {
      announceAndStart(*job, now);
    } else if (searchOver) {
      endNotDetected(*job);
    }
  }
  if (searchOver || everyTargetFound(node)) {
    node.search.waitUntilMicros = 0;
  }
}

void stopEveryJob(ToolNode& node) {
  for (FlashJob* job : node.jobs) {
    stopByOperator(*job);
  }
}

// The Request for Address Claimed, the 100 ms the answers take, and their collection.
void detectTargets(ToolNode& node) {
  const uint64_t asked = node.now;
  // A request the adapter did not take finds no claims: the search ends as not detected.
  static_cast<void>(requestAddressClaims(node));
  sleepMillis(node.platform, kClaimWaitMillis);
  tick(node);
  writeHeld(node);
  collectClaims(node);
  if (node.platform.stopRequested(node.platform.context)) {
    stopEveryJob(node);  // a stop while looking: nothing was sent to the devices yet
    return;
  }
  if (node.conflict.seen) {
    endAddressTaken(node);
    return;
  }
  const uint32_t waitSeconds = node.jobs.empty() ? 0 : node.jobs[0]->settings.waitForDeviceSeconds;
  if (waitSeconds > 0 && !everyTargetFound(node)) {
    // Targets still starting up: the loop goes on looking (waitForTargets).
    node.search.waitUntilMicros = asked + uint64_t{waitSeconds} * 1000000;
    node.search.nextRequestMicros = asked + kDeviceRequestPeriodMicros;
  }
  startFoundJobs(node, waitSeconds == 0, tick(node));
}

// --wait-for-device, one step of the loop: the claims came through the drain; the Request
// goes out again each second until every target claims or the time is up.
void waitForTargets(ToolNode& node) {
  const uint64_t now = node.now;
  const bool over = now >= node.search.waitUntilMicros;
  if (everyTargetFound(node) || over) {
    startFoundJobs(node, over, now);
  } else if (now >= node.search.nextRequestMicros) {
    static_cast<void>(requestAddressClaims(node));
    node.search.nextRequestMicros += kDeviceRequestPeriodMicros;
  }
}

// Fast: one packet of the job's window each turn of the loop, so that every job with a window
// open has one packet in turn and the adapter's queue is shared fairly; a packet the adapter
// does not take ends the run at once rather than leave a gap in the block. Once the window is
// written its last packets may still wait in the adapter: until they have left (windowLeaving,
// settled by the loop), a clear to send is one amid the window, as the paced loop sees it.
void sendFastPacket(FlashJob& job) {
  if (job.state != ProgState::SendingPackets) {
    return;
  }
  job.node.packetsSinceBusGap += 1;
  if (!judgeSendResult(job, sendNextPacket(job))) {
    return;
  }
  if (job.state != ProgState::SendingPackets && job.transfer.open) {
    job.transfer.windowLeaving = true;
    job.clocks.windowWrittenMicros = job.node.now;
  }
}

// Fast: a window whose packets have all been written is the tool's no longer once the
// adapter has sent every frame, or after kQueueFullLimitMicros (a bus that never takes them
// cannot hold the run). With another job's packets in the same queue the adapter cannot tell
// when this job's last one left: its window is taken as gone.
void settleLeavingWindows(ToolNode& node) {
  size_t writing = 0;
  for (const FlashJob* job : node.jobs) {
    const bool sending = job->state == ProgState::SendingPackets || job->transfer.windowLeaving;
    writing += job->outcome == JobOutcome::Running && sending ? 1u : 0u;
  }
  bool sent = false;
  bool asked = false;
  for (FlashJob* job : node.jobs) {
    if (!job->transfer.windowLeaving) {
      continue;
    }
    if (!asked) {
      sent = adapterTransmitDone(node.adapter);
      asked = true;
    }
    if (sent || writing > 1 ||
        node.now - job->clocks.windowWrittenMicros >= kQueueFullLimitMicros) {
      job->transfer.windowLeaving = false;
    }
  }
}

// True while a job waits for a transport frame of its device's: a clear to send, the
// end-of-message acknowledgement, or the packets of a Read.
bool waitsForDeviceTransport(const FlashJob& job) {
  return job.outcome == JobOutcome::Running &&
         (job.state == ProgState::AwaitingClearToSend || job.state == ProgState::ReadGranted ||
          (job.state == ProgState::PacketsSent && job.transfer.open));
}

// Fast, several jobs: the tool's packets (TP.DT, PF 0xEB, to a low address) win arbitration
// over a device's clear to send and acknowledgement (TP.CM, PF 0xEC) and over its own packets
// to the tool, so a queue kept full by the other jobs' windows would shut a waiting device out
// until its timers give the transfer up. Once kPacketsBetweenBusGaps packets have been written
// while a device waits, no packet is written until the adapter's queue has run empty, and the
// device's frame has the free bus.
bool busGapDue(ToolNode& node) {
  if (node.packetsSinceBusGap < kPacketsBetweenBusGaps) {
    return false;
  }
  bool deviceWaits = false;
  for (const FlashJob* job : node.jobs) {
    deviceWaits = deviceWaits || waitsForDeviceTransport(*job);
  }
  if (!deviceWaits || adapterTransmitDone(node.adapter)) {
    node.packetsSinceBusGap = deviceWaits ? 0 : node.packetsSinceBusGap;
    return false;
  }
  return true;
}

// One step of a job's exchange: the packet due (fast: unless the bus is left to a device for
// a moment), the next write, and the checks of the exchange's timers, then the progress shown.
void stepProgramming(FlashJob& job, bool packets) {
  ToolNode& node = job.node;
  if (job.identification.stage == IdentStage::Before) {
    if (stepIdentification(job, node.now)) {
      return;
    }
    if (job.settings.scan) {
      job.outcome = JobOutcome::Succeeded;  // a scan only asks who the node is
    } else {
      startProgramming(job, node.now);
    }
    return;
  }
  if (job.settings.fast) {
    if (packets) {
      sendFastPacket(job);
    }
  } else {
    // The checks below go on either way: each looks at its own state.
    judgeSendResult(job, sendNextPacket(job));
  }
  const uint64_t now = node.now;
  issueNextWrite(job, now);
  pollPendingKey(job, now);
  checkResponseTimeout(job, now);
  checkWaitLimit(job, now);
  showProgress(job, false, now);
  reportProgressToLog(job, false, now);
}

// The jobs that were exchanging when this turn began and have a step due take it: fast, every
// turn; paced, each at its own pace, a gap after its last step.
void stepDueJobs(ToolNode& node) {
  const bool packets = !busGapDue(node);
  for (FlashJob* job : node.jobs) {
    if (job->phase != RunPhase::Programming || job->outcome != JobOutcome::Running) {
      continue;
    }
    if (!job->settings.fast && node.now < job->clocks.stepDueMicros) {
      continue;
    }
    stepProgramming(*job, packets);
    job->clocks.stepDueMicros = node.now + gapMicros(*job);
  }
}

// Where the node and each job stand once a step is taken.
void updatePhases(ToolNode& node) {
  bool anyRunning = false;
  for (const FlashJob* job : node.jobs) {
    anyRunning = anyRunning || job->outcome == JobOutcome::Running;
  }
  if (!anyRunning) {
    node.phase = NodePhase::Done;
  } else if (node.phase == NodePhase::Claiming && node.claimsToSend == 0) {
    node.phase = NodePhase::Detecting;
  } else if (node.phase == NodePhase::Detecting && !node.claimRequestPending &&
             node.search.waitUntilMicros == 0) {
    node.phase = NodePhase::Exchanging;
  }
  for (FlashJob* job : node.jobs) {
    if (job->outcome != JobOutcome::Running) {
      job->phase = RunPhase::Done;
    } else if (job->started) {
      job->phase = RunPhase::Programming;
    } else {
      job->phase = node.phase == NodePhase::Claiming ? RunPhase::Claiming : RunPhase::Detecting;
    }
    tellPlanDeviceEnd(*job, node.now);  // a plan's device that has just ended
  }
}

// What the loop waits for before its turn: room in the adapter's queue for held frames (in
// writeHeld), nothing while a fast job has packets to write, a frame from a device (fast), or
// the pacing: the first exchanging job's step due, else the 5 ms turn of claiming.
void waitForTurn(ToolNode& node) {
  bool exchanging = false;
  bool fast = false;
  bool writing = false;
  bool leaving = false;
  uint64_t due = UINT64_MAX;
  for (const FlashJob* job : node.jobs) {
    if (job->phase != RunPhase::Programming) {
      continue;
    }
    exchanging = true;
    fast = fast || job->settings.fast;
    writing = writing || (job->settings.fast && job->state == ProgState::SendingPackets);
    leaving = leaving || job->transfer.windowLeaving;
    due = job->clocks.stepDueMicros < due ? job->clocks.stepDueMicros : due;
  }
  if (exchanging && fast) {
    const bool gap = writing && busGapDue(node);
    if (writing && !gap) {
      return;  // the queue's room is waited for as the packets are held
    }
    leaving = leaving || gap;
    // Wake for the device's next frame at once; where the adapter has no receive event,
    // look every millisecond.
    if (!adapterWait(node.adapter, leaving ? kWindowLeavingWaitMicros : kFastWaitMicros, false)) {
      sleepMillis(node.platform, 1);
    }
  } else if (exchanging) {
    if (due > node.now) {
      sleepMillis(node.platform, static_cast<uint32_t>((due - node.now + 999) / 1000));
    }
  } else {
    sleepMillis(node.platform, kLoopSleepMillis);
  }
}

// A frame the tool logged as sent reaches the bus before the adapter is released: a real
// adapter's release may drop what its queue still holds. Bounded, as a bus that never lets
// the tool's frames on cannot hold the operator.
void waitForTransmitQueue(ToolNode& node) {
  writeHeld(node);
  const uint64_t start = tick(node);
  while (!adapterTransmitDone(node.adapter) && tick(node) - start < kQueueFullLimitMicros) {
    sleepMillis(node.platform, 1);
  }
}

// A job that flashed its device while other jobs still run asks who it is now, as its started
// application claims: not once the slowest device is done, which may be minutes on.
void identifyEndedJobs(ToolNode& node) {
  if (!nodeRunning(node)) {
    return;  // the loop is over: identifyAfterFlash asks
  }
  for (FlashJob* job : node.jobs) {
    if (job->outcome != JobOutcome::Running && !startAfterFlash(*job, node.now)) {
      stepAfterFlash(*job, node.now);
    }
  }
}

// After the exchanges, for each job that flashed its device and asks who it is (or began to
// while others ran): the loop goes on, the devices' frames the identification's, until each
// started application said its software (or the operator stops it). Whatever identification
// was still going is ended here.
void identifyAfterFlash(ToolNode& node) {
  bool asking = false;
  for (FlashJob* job : node.jobs) {
    asking = startAfterFlash(*job, tick(node)) || asking ||
             job->identification.stage == IdentStage::After;
  }
  while (asking && !node.platform.stopRequested(node.platform.context)) {
    sleepMillis(node.platform, kLoopSleepMillis);
    tick(node);
    writeHeld(node);
    drainReceived(node);
    asking = false;
    for (FlashJob* job : node.jobs) {
      asking = stepAfterFlash(*job, node.now) || asking;
    }
  }
  for (FlashJob* job : node.jobs) {
    endIdentification(*job);
  }
}

void closeLogs(ToolNode& node) {
  if (node.logs.frameLog != nullptr) {
    std::fclose(node.logs.frameLog);
    node.logs.frameLog = nullptr;
  }
  if (node.logs.candump != nullptr) {
    std::fclose(node.logs.candump);
    node.logs.candump = nullptr;
  }
}

// A job whose run ends in its set-up, its message already on the console: the record kept.
void refuseJob(FlashJob& job, int status, const std::string& reason, uint64_t now) {
  job.keeping.setupStatus = status;
  job.keeping.setupReason = reason;
  finishReadCopy(job);  // nothing was read: the temporary goes
  keepRunRecord(job, status, exitStatusWord(status), reason, now);
}

// A run that ends in its set-up: every job refused with the status and reason of the one that
// could not be set up (nothing is sent to any device), the logs closed, the pause. Always
// false, for openJobs to return.
bool refuseRun(ToolNode& node, int status, const std::string& reason) {
  const uint64_t now = tick(node);
  for (FlashJob* job : node.jobs) {
    refuseJob(*job, status, reason, now);
  }
  closeLogs(node);
  pauseForKey(node.platform);
  return false;
}

// --dry-run ends once the images are read and their maps shown: the records kept, the pause,
// no adapter. Always false, for openJobs to return.
bool endDryRun(ToolNode& node) {
  consoleWriteError(node.platform, "Dry run: no adapter opened, nothing sent.\n");
  const uint64_t now = tick(node);
  for (FlashJob* job : node.jobs) {
    keepRunRecord(*job, kExitOk, exitStatusWord(kExitOk), "dry run: nothing sent", now);
  }
  closeLogs(node);
  pauseForKey(node.platform);
  return false;
}

// Opens the adapter at the run's bit rate; false (the run refused) when it cannot be.
bool openAdapter(ToolNode& node, const LaunchOptions& options) {
  const Platform& platform = node.platform;
  // Only the code's low 16 bits ever counted; a code outside the table is no bit rate.
  const BitRate* rate = bitRateForCode(static_cast<uint16_t>(options.bitRateCode & 0xFFFF));
  const AdapterStatus status =
      adapterInitialize(node.adapter, rate != nullptr ? static_cast<uint32_t>(rate->kbits) : 0);
  if (status == kAdapterOk) {
    return true;
  }
  consoleWrite(platform, "Can not initialize CAN adapter. Please check the defines in the code.\n");
  showAdapterError(platform, node.adapter, status);
  consoleWrite(platform, "\n");
  consoleWrite(platform, "Closing...\n\n");
  char text[kAdapterErrorTextSize] = {};
  describeAdapterStatus(node.adapter, status, text);
  text[kAdapterErrorTextSize - 1] = '\0';
  return refuseRun(node, kExitCannotOpen, std::string("Can not initialize CAN adapter: ") + text);
}

// A job's report at the end of the run; `stoppedAtTheEnd`: the operator's stop came as the
// run ended.
void finishJob(FlashJob& job, bool stoppedAtTheEnd, uint64_t now) {
  const Platform& platform = job.node.platform;
  // A search for the target that the stop cut short is its end; an outcome the exchange
  // already had stands, without the key to wait for.
  stopKeyProgram(job.node.programs, job.pendingKey.run);  // a run that ended without it
  if (stoppedAtTheEnd && job.outcome == JobOutcome::NotDetected) {
    job.account.end = EndReport{};
    job.account.end.cause = EndCause::Interrupted;
    job.outcome = JobOutcome::Interrupted;
  }
  showProgress(job, true, now);  // where it ended: 100% after a success
  reportProgressToLog(job, true, now);
  if (inPlan(job)) {
    tellPlanDeviceEnd(job, now);
  } else {
    printOutcome(job);
  }
  std::string account = describeEnd(job, now);
  consoleWriteError(platform, deviceLines(job, account).c_str());
  finishReadCopy(job);
  if (!account.empty() && account.back() == '\n') {
    account.pop_back();
  }
  const int status = exitStatusOf(job);
  keepRunRecord(job, status, exitStatusWord(status), account, now);
}

}  // namespace

void drainReceived(ToolNode& node) {
  ReceivedFrame received;
  while (readFrame(node, &received)) {
    takeFrame(node, received, tick(node));
  }
}

bool collectClaims(ToolNode& node) {
  const uint64_t start = tick(node);
  node.search.collecting = true;
  ReceivedFrame received;
  bool timeUp = false;
  while (!timeUp && readFrame(node, &received)) {
    takeFrame(node, received, tick(node));
    timeUp = (tick(node) - start) / kClaimCollectMicros != 0;
  }
  node.search.collecting = false;
  return timeUp;
}

void runLoopIteration(ToolNode& node) {
  if (nothingHeld(node)) {
    waitForTurn(node);
  }
  tick(node);
  writeHeld(node);
  settleLeavingWindows(node);
  drainReceived(node);
  if (node.platform.stopRequested(node.platform.context)) {
    node.stopped = true;
    stopEveryJob(node);  // after the drain: what the devices said is logged, nothing left
    updatePhases(node);
    return;
  }
  // Another node on the tool's address: no further claim or Request, and no request to any
  // device whose exchange has not begun.
  const bool conflict = node.conflict.seen && node.phase != NodePhase::Exchanging;
  if (conflict) {
    endAddressTaken(node);
  }
  switch (conflict ? NodePhase::Done : node.phase) {
    case NodePhase::Claiming:
      node.claimsToSend -= 1;
      // The tool only announces its address: a claim the adapter did not take is one of ten.
      static_cast<void>(sendAddressClaim(node));
      break;
    case NodePhase::Detecting:
      if (node.search.waitUntilMicros != 0) {
        waitForTargets(node);
        break;
      }
      node.claimRequestPending = false;
      detectTargets(node);
      break;
    case NodePhase::Exchanging:
    case NodePhase::Done: break;
  }
  stepDueJobs(node);
  updatePhases(node);
  identifyEndedJobs(node);
}

bool nodeRunning(const ToolNode& node) {
  for (const FlashJob* job : node.jobs) {
    if (job->outcome == JobOutcome::Running) {
      return true;
    }
  }
  return false;
}

bool openJobs(ToolNode& node, FlashJob* const* jobs, const LaunchOptions* options, size_t count) {
  const Platform& platform = node.platform;
  node.jobs.assign(jobs, jobs + count);
  resetNodeClaims(node);
  node.logs.toFile = count > 0 && options[0].logToFile;
  node.logs.wallAtStartMicros = platform.wallClockMicros(platform.context);
  node.logs.clockAtStartMicros = tick(node);
  node.logs.lastCandumpMicros = 0;
  node.logs.spinnerShown = count == 0 || options[0].settings.planPath.empty();
  for (size_t i = 0; i < count; ++i) {
    // Every job's image is known before any job opens an output: none may be one of them.
    jobs[i]->keeping.imagePath = options[i].imagePath;
  }
  bool dryRun = false;
  for (size_t i = 0; i < count; ++i) {
    const SetupResult setup =
        openJobFiles(*jobs[i], options[i], node.logs.wallAtStartMicros, node.now);
    if (setup.status != kExitOk) {
      return refuseRun(node, setup.status, setup.reason);
    }
    dryRun = dryRun || jobs[i]->settings.dryRun;
  }
  if (count == 0 || dryRun) {
    return endDryRun(node);
  }
  if (!openAdapter(node, options[0])) {
    return false;
  }
  node.toolAddress = options[0].toolAddress;
  for (size_t i = 0; i < count; ++i) {
    FlashJob& job = *jobs[i];
    job.targetAddress = options[i].targetAddress;
    job.progress.shown =
        node.logs.frameLog != nullptr && platform.outputIsTerminal(platform.context);
    job.started = false;
  }
  // From here on a stop from the operator is the run's to handle: the devices may need to
  // hear of it.
  platform.watchStop(platform.context, true);
  node.watchingStop = true;
  node.stopped = false;
  consoleWrite(platform, "CAN adapter successfully initialized.\n");
  for (size_t i = 0; i < count; ++i) {
    resetJob(*jobs[i]);
  }
  initToolName(node, jobs[0]->settings.profile);
  updatePhases(node);
  return true;
}

bool openJob(FlashJob& job, const LaunchOptions& options) {
  FlashJob* one = &job;
  return openJobs(job.node, &one, &options, 1);
}

void finishJobs(ToolNode& node) {
  const Platform& platform = node.platform;
  identifyAfterFlash(node);
  waitForTransmitQueue(node);
  // A stop that came as the run ended is taken before the watch is given up, or the signal
  // would end the process with no word.
  const bool stoppedAtTheEnd = platform.stopRequested(platform.context);
  platform.watchStop(platform.context, false);
  node.watchingStop = false;
  const uint64_t now = tick(node);
  bool interrupted = stoppedAtTheEnd;
  for (FlashJob* job : node.jobs) {
    finishJob(*job, stoppedAtTheEnd, now);
    interrupted = interrupted || job->outcome == JobOutcome::Interrupted;
  }
  if (!node.jobs.empty() && inPlan(*node.jobs[0])) {
    clearProgressLine(node.logs.planProgress, platform);
    printPlanSummary(node, now);
  }
  closeLogs(node);
  // The operator is gone: no key to wait for.
  if (!interrupted) {
    pauseForKey(platform);
  }
}

int nodeExitStatus(const ToolNode& node) {
  for (const FlashJob* job : node.jobs) {
    const int status = exitStatusOf(*job);
    if (status != kExitOk) {
      return status;
    }
  }
  return kExitOk;
}

int runJobs(ToolNode& node, FlashJob* const* jobs, const LaunchOptions* options, size_t count) {
  if (openJobs(node, jobs, options, count)) {
    while (nodeRunning(node)) {
      runLoopIteration(node);
    }
    finishJobs(node);
  }
  return nodeExitStatus(node);
}

void runJob(FlashJob& job, const LaunchOptions& options) {
  FlashJob* one = &job;
  runJobs(job.node, &one, &options, 1);
}

// For a run that ends its own way (a scan, flash/scan_run.cpp): the pieces of finishJobs
// that are the node's rather than a job's.
void waitForNodeQueue(ToolNode& node) { waitForTransmitQueue(node); }

void closeNodeLogs(ToolNode& node) { closeLogs(node); }
