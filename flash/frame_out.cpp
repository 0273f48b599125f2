// The send road: identifier, time stamp, log line, adapter write.
#include "flash/frame_out.h"

#include <cstring>

#include "flash/job.h"
#include "platform/clock.h"
#include "report/candump_log.h"
#include "report/frame_log.h"

namespace {
constexpr uint32_t kQueueFullWaitMicros = 1000;
}  // namespace

void logJobFrame(FlashJob& job, const CanFrame& frame, uint64_t micros) {
  Runtime& runtime = job.runtime;
  logFrame(job.logFile, runtime.spinner, runtime.platform, frame, micros);
  const RunKeeping& keeping = job.keeping;
  if (keeping.candumpFile != nullptr) {
    // One clock for both logs: the wall-clock stamp cannot step back or jump with the
    // host's time setting in the middle of a run.
    const int64_t wall =
        keeping.startWallMicros + static_cast<int64_t>(micros - keeping.startMicros);
    writeCandumpLine(keeping.candumpFile, frame, wall, job.settings.interfaceName.c_str());
  }
}

SendResult sendFrame(FlashJob& job, const FrameSpec& spec, const uint8_t* data) {
  Runtime& runtime = job.runtime;
  CanFrame frame{};  // bytes past the length stay zero, and the log shows them so
  frame.id = composeIdentifier(spec.priority, spec.pduFormat, spec.destination, job.toolAddress);
  frame.msgType = kMsgTypeExtended;
  frame.len = static_cast<uint8_t>(spec.dataLength);
  if (spec.dataLength > 0) {
    std::memcpy(frame.data, data, static_cast<size_t>(spec.dataLength));
  }
  const uint64_t stamp = nowMicros(runtime.platform);
  job.clocks.lastSentMicros = stamp;
  logJobFrame(job, frame, stamp);
  AdapterStatus status = adapterWrite(runtime.adapter, frame);
  // A full queue is normal at the speed of the bus, and can happen in a burst of requests
  // on a busy bus: wait for room and write the same frame again rather than lose it. A
  // queue that stays full (nobody acknowledges) is a failure like any other.
  while (status == kAdapterQueueFull &&
         nowMicros(runtime.platform) - stamp < kQueueFullLimitMicros) {
    job.tally.queueFullWaits += 1;
    if (!adapterWait(runtime.adapter, kQueueFullWaitMicros, true)) {
      runtime.platform.sleepMillis(runtime.platform.context, 1);
    }
    status = adapterWrite(runtime.adapter, frame);
  }
  return SendResult{status};
}
