// The send road: identifier, time stamp, log lines, adapter write, and the frames held for
// room in the adapter's queue.
#include "flash/frame_out.h"

#include <cstring>

#include "flash/job.h"
#include "flash/tool_node.h"
#include "report/candump_log.h"
#include "report/frame_log.h"

namespace {

// Logs the frame and writes it, or holds it behind frames already held: the adapter sees
// the frames in the order they were logged.
SendResult logAndWrite(ToolNode& node, FlashJob* job, const CanFrame& frame) {
  logFrameLine(node, frame, node.now);
  logCandumpLine(node, frame, wallMicrosOf(node, node.now));
  if (!node.held.empty()) {
    node.held.push_back(HeldFrame{frame, job});
    return SendResult{};
  }
  const AdapterStatus status = adapterWrite(node.adapter, frame);
  // A full queue is normal at the speed of the bus, and can happen in a burst of requests
  // on a busy bus: the loop waits for room and writes the same frame again rather than lose
  // it. A queue that stays full (nobody acknowledges) is a failure like any other.
  if (status == kAdapterQueueFull) {
    node.held.push_back(HeldFrame{frame, job});
    node.heldSinceMicros = node.now;
    if (job != nullptr) {
      job->tally.queueFullWaits += 1;
    }
    return SendResult{};
  }
  return SendResult{status};
}

CanFrame compose(const ToolNode& node, const FrameSpec& spec, const uint8_t* data) {
  CanFrame frame{};  // bytes past the length stay zero, and the log shows them so
  frame.id = composeIdentifier(spec.priority, spec.pduFormat, spec.destination, node.toolAddress);
  frame.msgType = kMsgTypeExtended;
  frame.len = static_cast<uint8_t>(spec.dataLength);
  if (spec.dataLength > 0) {
    std::memcpy(frame.data, data, static_cast<size_t>(spec.dataLength));
  }
  return frame;
}

}  // namespace

void logFrameLine(ToolNode& node, const CanFrame& frame, uint64_t micros) {
  if (!node.logs.spinnerShown && node.logs.frameLog != nullptr) {
    // A plan's run: the file alone; its devices' progress line stands for the spinner.
    SpinnerCounters unseen{};
    Platform quiet = node.platform;
    quiet.write = [](void*, const char*, size_t) {};
    logFrame(node.logs.frameLog, unseen, quiet, frame, micros);
    return;
  }
  logFrame(node.logs.frameLog, node.logs.spinner, node.platform, frame, micros);
}

int64_t wallMicrosOf(const ToolNode& node, uint64_t micros) {
  // One clock for both logs: the wall-clock stamp cannot step back or jump with the host's
  // time setting in the middle of a run.
  return node.logs.wallAtStartMicros + static_cast<int64_t>(micros - node.logs.clockAtStartMicros);
}

void logCandumpLine(ToolNode& node, const CanFrame& frame, int64_t wallMicros) {
  NodeLogs& logs = node.logs;
  if (logs.candump == nullptr) {
    return;
  }
  if (wallMicros < logs.lastCandumpMicros) {
    wallMicros = logs.lastCandumpMicros;
  }
  logs.lastCandumpMicros = wallMicros;
  writeCandumpLine(logs.candump, frame, wallMicros, logs.interfaceName.c_str());
}

SendResult sendFrame(FlashJob& job, const FrameSpec& spec, const uint8_t* data) {
  ToolNode& node = job.node;
  job.clocks.lastSentMicros = node.now;
  return logAndWrite(node, &job, compose(node, spec, data));
}

SendResult sendNodeFrame(ToolNode& node, const FrameSpec& spec, const uint8_t* data) {
  return logAndWrite(node, nullptr, compose(node, spec, data));
}

bool nothingHeld(const ToolNode& node) { return node.held.empty(); }

HeldWrite writeHeldFrames(ToolNode& node) {
  HeldWrite result;
  while (!node.held.empty()) {
    const HeldFrame head = node.held.front();
    const AdapterStatus status = adapterWrite(node.adapter, head.frame);
    if (status == kAdapterQueueFull) {
      if (head.job != nullptr) {
        head.job->tally.queueFullWaits += 1;
      }
      result.done = false;
      return result;
    }
    node.held.pop_front();
    node.heldSinceMicros = node.now;
    if (status != kAdapterOk) {
      result.done = node.held.empty();
      result.refused = head.job;
      result.status = status;
      return result;
    }
  }
  return result;
}

FlashJob* dropHeldFrame(ToolNode& node) {
  if (node.held.empty()) {
    return nullptr;
  }
  FlashJob* job = node.held.front().job;
  node.held.pop_front();
  node.heldSinceMicros = node.now;
  return job;
}
