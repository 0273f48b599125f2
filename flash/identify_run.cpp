// The job's side of identification: when to ask, the frames sent and taken, the answers kept
// for the record and shown on standard error.
#include "flash/identify_run.h"

#include "can/j1939.h"
#include "flash/frame_out.h"
#include "flash/identification.h"
#include "flash/job.h"
#include "flash/job_report.h"
#include "flash/tool_node.h"
#include "report/console.h"

namespace {

constexpr uint32_t kSoftwareOnly[] = {kPgnSoftwareIdentification};

// The exchange's frames go out the one road; a frame the adapter did not take is left to the
// exchange's own end.
void sendAll(FlashJob& job, const std::vector<IdentFrame>& frames) {
  for (const IdentFrame& frame : frames) {
    static_cast<void>(sendFrame(
        job, FrameSpec{frame.priority, frame.pduFormat, frame.destination, frame.dataLength},
        frame.data));
  }
}

// The answers before the flash, kept and shown.
void keepBefore(FlashJob& job) {
  JobIdentification& id = job.identification;
  const IdentificationExchange& ex = id.exchange;
  DeviceIdentity& identity = id.identity;
  identity.component = identificationAnswer(ex, kPgnComponentIdentification);
  identity.ecu = identificationAnswer(ex, kPgnEcuIdentification);
  identity.softwareBefore = identificationAnswer(ex, kPgnSoftwareIdentification);
  identity.componentFields = ex.component;
  identity.ecuFields = ex.ecu;
  identity.softwareBeforeFields = ex.software;
  const Platform& platform = job.node.platform;
  // In a plan's run each line names its device.
  consoleWriteError(platform, deviceLines(job, deviceLine(identity)).c_str());
  consoleWriteError(platform, deviceLines(job, softwareLine("Software before",
                                                            identity.softwareBefore, ex.software))
                                  .c_str());
  id.stage = IdentStage::Flashing;
  id.claimedAgain = false;
}

// The answer after the flash (not asked: the run was stopped before the Request), kept and
// shown.
void keepAfter(FlashJob& job) {
  JobIdentification& id = job.identification;
  DeviceIdentity& identity = id.identity;
  identity.softwareAfter = identificationAnswer(id.exchange, kPgnSoftwareIdentification);
  identity.softwareAfterFields = id.exchange.software;
  consoleWriteError(
      job.node.platform,
      deviceLines(job, softwareLine("Software after", identity.softwareAfter, id.exchange.software))
          .c_str());
  id.stage = IdentStage::Over;
}

// Whether the run wrote the device's flash (not a copy or a comparison only).
bool flashed(const FlashJob& job) {
  return job.settings.readPath.empty() && job.settings.verify != VerifyMode::Only;
}

// After the flash, before the Request: the target's claim of its address says its
// application runs.
bool isTargetClaim(const FlashJob& job, const CanFrame& frame) {
  return frame.msgType == kMsgTypeExtended && identifierSource(frame.id) == job.targetAddress &&
         identifierPduFormat(frame.id) == kPfAddressClaimed;
}

}  // namespace

bool identificationWanted(const FlashJob& job) {
  return job.settings.identify || !job.settings.recordPath.empty();
}

bool beginIdentification(FlashJob& job, uint64_t nowMicros) {
  JobIdentification& id = job.identification;
  if (!identificationWanted(job) || id.stage != IdentStage::Off) {
    return false;
  }
  id.stage = IdentStage::Before;
  id.identity.asked = true;
  sendAll(job, identificationStart(id.exchange, job.node.toolAddress, job.targetAddress,
                                   kIdentificationGroups, nowMicros));
  return true;
}

bool stepIdentification(FlashJob& job, uint64_t nowMicros) {
  JobIdentification& id = job.identification;
  if (id.stage != IdentStage::Before) {
    return false;
  }
  sendAll(job, identificationPoll(id.exchange, nowMicros));
  if (id.exchange.active) {
    return true;
  }
  keepBefore(job);
  return false;
}

bool takeIdentificationFrame(FlashJob& job, const CanFrame& frame, uint64_t nowMicros) {
  JobIdentification& id = job.identification;
  if (id.stage == IdentStage::Flashing && job.outcome == JobOutcome::Succeeded &&
      isTargetClaim(job, frame)) {
    // The started application claims while the run's last frames are still being read.
    logFrameLine(job.node, frame, nowMicros);
    id.claimedAgain = true;
    return true;
  }
  if (id.stage != IdentStage::Before && id.stage != IdentStage::After) {
    return false;
  }
  const bool claim = id.stage == IdentStage::After && !id.exchange.active && !id.claimedAgain &&
                     isTargetClaim(job, frame);
  if (claim || identificationTakes(id.exchange, frame)) {
    logFrameLine(job.node, frame, nowMicros);
    id.claimedAgain = id.claimedAgain || claim;
    sendAll(job, identificationOnFrame(id.exchange, frame, nowMicros));
    return true;
  }
  // After the flash nothing else listens to the device (the other jobs' devices go on).
  return id.stage == IdentStage::After && identifierSource(frame.id) == job.targetAddress;
}

bool startAfterFlash(FlashJob& job, uint64_t nowMicros) {
  JobIdentification& id = job.identification;
  if (id.stage != IdentStage::Flashing || job.outcome != JobOutcome::Succeeded || !flashed(job)) {
    return false;
  }
  id.stage = IdentStage::After;
  id.afterStartMicros = nowMicros;
  id.afterEndMicros = nowMicros;
  id.exchange = IdentificationExchange{};
  id.identity.softwareAfter = IdentAnswer::Awaited;
  // The final exchange: the closing request that let the application start.
  const uint64_t lastSent = job.clocks.lastSentMicros != 0 ? job.clocks.lastSentMicros : nowMicros;
  id.askByMicros = lastSent + kAskAgainMicros;
  return true;
}

bool stepAfterFlash(FlashJob& job, uint64_t nowMicros) {
  JobIdentification& id = job.identification;
  if (id.stage != IdentStage::After) {
    return false;
  }
  id.afterEndMicros = nowMicros;
  if (id.exchange.groupCount == 0) {
    if (id.claimedAgain || nowMicros >= id.askByMicros) {
      sendAll(job, identificationStart(id.exchange, job.node.toolAddress, job.targetAddress,
                                       kSoftwareOnly, nowMicros));
    }
    return true;
  }
  sendAll(job, identificationPoll(id.exchange, nowMicros));
  if (id.exchange.active) {
    return true;
  }
  keepAfter(job);
  return false;
}

void endIdentification(FlashJob& job) {
  JobIdentification& id = job.identification;
  switch (id.stage) {
    case IdentStage::Before:
      sendAll(job, identificationCancel(id.exchange));
      keepBefore(job);
      break;
    case IdentStage::After:
      sendAll(job, identificationCancel(id.exchange));
      keepAfter(job);
      break;
    case IdentStage::Flashing: id.stage = IdentStage::Over; break;
    case IdentStage::Off:
    case IdentStage::Over: break;
  }
}
