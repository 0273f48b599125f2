// The receive road: adapter read, filter, log line, handler.
#include "flash/frame_in.h"

#include "can/j1939.h"
#include "flash/address_claim.h"
#include "flash/frame_out.h"
#include "flash/identify_run.h"
#include "flash/job.h"
#include "flash/programming.h"
#include "platform/clock.h"

void drainReceived(FlashJob& job) {
  Runtime& runtime = job.runtime;
  for (;;) {
    CanFrame frame{};
    if (adapterRead(runtime.adapter, &frame, nullptr) != kAdapterOk) {
      return;
    }
    if (job.search.waitUntilMicros != 0 && !job.targetDetected && onAddressClaim(job, frame)) {
      continue;  // --wait-for-device: the claims while the tool waits for the target
    }
    if (takeIdentificationFrame(job, frame, nowMicros(runtime.platform))) {
      continue;  // identification: its answers come to global too
    }
    if (identifierSource(frame.id) != job.targetAddress ||
        identifierDestination(frame.id) != job.toolAddress) {
      continue;
    }
    const uint64_t stamp = nowMicros(runtime.platform);
    logJobFrame(job, frame, stamp);
    const uint8_t format = identifierPduFormat(frame.id);
    if (format == kPfMemoryAccessResponse) {
      job.clocks.lastHeardMicros = stamp;
      onMemoryResponse(job, frame);
    } else if (format == kPfTransportControl) {
      job.clocks.lastHeardMicros = stamp;
      onTransportControl(job, frame);
    } else if (format == kPfTransportData) {
      job.clocks.lastHeardMicros = stamp;
      onTransportData(job, frame);
    } else if (format == kPfBinaryDataTransfer) {
      job.clocks.lastHeardMicros = stamp;
      onDataTransfer(job, frame);
    }
    // Anything else the target sends the tool (an acknowledgement, say) has its line and
    // is dropped; the drain goes on, so no backlog builds up behind it.
  }
}
