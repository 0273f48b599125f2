// The send road: identifier, time stamp, log line, adapter write.
#include "flash/frame_out.h"

#include <cstring>

#include "flash/job.h"
#include "platform/clock.h"
#include "report/frame_log.h"

namespace {
constexpr uint32_t kQueueFullWaitMicros = 1000;
}  // namespace

bool sendFrame(FlashJob& job, const FrameSpec& spec, const uint8_t* data) {
  Runtime& runtime = job.runtime;
  CanFrame frame{};  // bytes past the length stay zero, and the log shows them so
  frame.id = composeIdentifier(spec.priority, spec.pduFormat, spec.destination, job.toolAddress);
  frame.msgType = kMsgTypeExtended;
  frame.len = static_cast<uint8_t>(spec.dataLength);
  if (spec.dataLength > 0) {
    std::memcpy(frame.data, data, static_cast<size_t>(spec.dataLength));
  }
  const uint64_t stamp = nowMicros(runtime.platform);
  logFrame(job.logFile, runtime.spinner, runtime.platform, frame, stamp);
  AdapterStatus status = adapterWrite(runtime.adapter, job.channel, &frame);
  // A full queue is normal at the speed of the bus, and can happen in a burst of requests
  // on a busy bus: wait for room and write the same frame again rather than lose it. A
  // queue that stays full (nobody acknowledges) is a failure like any other.
  while (status == kAdapterQueueFull &&
         nowMicros(runtime.platform) - stamp < kQueueFullLimitMicros) {
    job.queueFullWaits += 1;
    if (!adapterWait(runtime.adapter, job.channel, kQueueFullWaitMicros, true)) {
      runtime.platform.sleepMillis(runtime.platform.context, 1);
    }
    status = adapterWrite(runtime.adapter, job.channel, &frame);
  }
  // Paced sends leave a refused frame to the response timer, as they always have; the fast
  // sender would leave a gap in the block, so it gives the run up instead.
  if (status != kAdapterOk && job.settings.fast) {
    job.sendFailed = true;
    job.sendFailStatus = status;
  }
  return status == kAdapterOk;
}
