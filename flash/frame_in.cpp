// The receive road: candump line, the node's claims, filter, frame log line, the job's
// handler.
#include "flash/frame_in.h"

#include "can/j1939.h"
#include "flash/address_claim.h"
#include "flash/frame_out.h"
#include "flash/identify_run.h"
#include "flash/job.h"
#include "flash/programming.h"

namespace {

// Claims are printed and looked through during the collection after the Request, and while
// --wait-for-device waits for a target that has not claimed yet.
bool lookingForTargets(const ToolNode& node) {
  if (node.search.collecting) {
    return true;
  }
  if (node.search.waitUntilMicros == 0) {
    return false;
  }
  for (const FlashJob* job : node.jobs) {
    if (job->outcome == JobOutcome::Running && !job->targetDetected) {
      return true;
    }
  }
  return false;
}

bool beforeExchanges(const ToolNode& node) {
  return node.phase == NodePhase::Claiming || node.phase == NodePhase::Detecting;
}

// A claim read: its NAME kept by address; another node's claim of the tool's own address
// before the exchanges began is a conflict the loop ends the run for (the tool's own frames
// never come back to it). While the tool looks for its targets, the claim is printed and
// looked through. True when the claim is done with here.
bool takeClaim(ToolNode& node, const CanFrame& frame) {
  const uint8_t source = identifierSource(frame.id);
  node.claims.seen[source] = true;
  node.claims.name[source] = nameFromBytes(frame.data);
  if (source == node.toolAddress && beforeExchanges(node) && !node.conflict.seen) {
    node.conflict.seen = true;
    node.conflict.name = node.claims.name[source];
  }
  if (lookingForTargets(node)) {
    onAddressClaim(node, frame);
    return true;
  }
  return false;
}

void hand(FlashJob& job, const CanFrame& frame, uint64_t now) {
  switch (identifierPduFormat(frame.id)) {
    case kPfMemoryAccessResponse:
      job.clocks.lastHeardMicros = now;
      onMemoryResponse(job, frame, now);
      break;
    case kPfTransportControl:
      job.clocks.lastHeardMicros = now;
      onTransportControl(job, frame, now);
      break;
    case kPfTransportData:
      job.clocks.lastHeardMicros = now;
      onTransportData(job, frame, now);
      break;
    case kPfBinaryDataTransfer:
      job.clocks.lastHeardMicros = now;
      onDataTransfer(job, frame);
      break;
    default:
      // Anything else the target sends the tool (an acknowledgement, say) has its line and
      // is dropped; the drain goes on, so no backlog builds up behind it.
      break;
  }
}

}  // namespace

bool readFrame(ToolNode& node, ReceivedFrame* received) {
  *received = ReceivedFrame{};
  return adapterRead(node.adapter, &received->frame, &received->time) == kAdapterOk;
}

int64_t receiveWallMicros(const ToolNode& node, const ReceiveTime& time, uint64_t now) {
  switch (time.clock) {
    case ReceiveClock::Wall: return static_cast<int64_t>(time.micros);
    case ReceiveClock::Platform: return wallMicrosOf(node, time.micros);
    case ReceiveClock::None: break;
  }
  return wallMicrosOf(node, now);
}

FlashJob* jobOfFrame(const ToolNode& node, const CanFrame& frame) {
  if ((frame.msgType & kMsgTypeExtended) == 0 ||
      identifierDestination(frame.id) != node.toolAddress) {
    return nullptr;  // an 11-bit identifier names no J1939 source
  }
  const uint8_t source = identifierSource(frame.id);
  for (FlashJob* job : node.jobs) {
    if (job->targetAddress == source) {
      return job;
    }
  }
  return nullptr;
}

void takeFrame(ToolNode& node, const ReceivedFrame& received, uint64_t now) {
  const CanFrame& frame = received.frame;
  logCandumpLine(node, frame, receiveWallMicros(node, received.time, now));
  if (identifierPduFormat(frame.id) == kPfAddressClaimed && takeClaim(node, frame)) {
    return;
  }
  if (node.search.collecting) {
    return;  // the collection after the Request reads claims only: the rest is dropped
  }
  for (FlashJob* asking : node.jobs) {
    if (takeIdentificationFrame(*asking, frame, now)) {
      return;  // identification: its answers come to global too
    }
  }
  FlashJob* job = jobOfFrame(node, frame);
  if (job == nullptr || job->phase == RunPhase::Done || job->settings.scan) {
    return;  // a job whose run is over hears no more; a scan's hears its identification alone
  }
  logFrameLine(node, frame, now);
  hand(*job, frame, now);
}
