// Identifier composition, the send path and the receive filter. The frame log and the
// handlers belong to report/ and flash/.
#include "can/j1939.h"

#include <cstring>

#include "flash/job.h"
#include "flash/programming.h"
#include "report/frame_log.h"

uint32_t composeIdentifier(uint32_t priority, uint8_t pduFormat, uint8_t destination,
                           uint8_t source) {
  return (priority << 26) | (static_cast<uint32_t>(pduFormat) << 16) |
         (static_cast<uint32_t>(destination) << 8) | source;
}

bool sendFrame(FlashJob& job, const FrameSpec& spec, const uint8_t* data) {
  CanFrame frame{};  // bytes past the length stay zero, and the log shows them so
  frame.id = composeIdentifier(spec.priority, spec.pduFormat, spec.destination, job.toolAddress);
  frame.msgType = kMsgTypeExtended;
  frame.len = static_cast<uint8_t>(spec.dataLength);
  if (spec.dataLength > 0) {
    std::memcpy(frame.data, data, static_cast<size_t>(spec.dataLength));
  }
  const uint64_t stamp = nowMicros(job.runtime->platform);
  logFrame(job, frame, stamp);
  return adapterWrite(job.runtime->adapter, job.channel, &frame) == kAdapterOk;
}

void drainReceived(FlashJob& job) {
  for (;;) {
    CanFrame frame{};
    if (adapterRead(job.runtime->adapter, job.channel, &frame, nullptr) != kAdapterOk) {
      return;
    }
    if (identifierSource(frame.id) != job.targetAddress ||
        identifierDestination(frame.id) != job.toolAddress) {
      continue;
    }
    const uint8_t format = identifierPduFormat(frame.id);
    if (format == kPfMemoryAccessResponse) {
      logFrame(job, frame, nowMicros(job.runtime->platform));
      onMemoryResponse(job, frame);
    } else if (format == kPfTransportControl) {
      logFrame(job, frame, nowMicros(job.runtime->platform));
      onTransportControl(job, frame);
    } else {
      // Anything else from the target ends this drain; the frame is dropped and the
      // rest of the queue waits for the next iteration.
      return;
    }
  }
}
