// The receive road: adapter read, filter, log line, handler.
#include "flash/frame_in.h"

#include "can/j1939.h"
#include "flash/job.h"
#include "flash/programming.h"
#include "platform/clock.h"
#include "report/frame_log.h"

void drainReceived(FlashJob& job) {
  Runtime& runtime = job.runtime;
  for (;;) {
    CanFrame frame{};
    if (adapterRead(runtime.adapter, job.channel, &frame, nullptr) != kAdapterOk) {
      return;
    }
    if (identifierSource(frame.id) != job.targetAddress ||
        identifierDestination(frame.id) != job.toolAddress) {
      continue;
    }
    const uint8_t format = identifierPduFormat(frame.id);
    if (format == kPfMemoryAccessResponse) {
      logFrame(job.logFile, runtime.spinner, runtime.platform, frame, nowMicros(runtime.platform));
      onMemoryResponse(job, frame);
    } else if (format == kPfTransportControl) {
      logFrame(job.logFile, runtime.spinner, runtime.platform, frame, nowMicros(runtime.platform));
      onTransportControl(job, frame);
    } else {
      // Anything else from the target ends this drain; the frame is dropped and the
      // rest of the queue waits for the next iteration.
      return;
    }
  }
}
