// libFuzzer target: DM15 responses into the state machine. Each 10-byte record picks the
// state the job is in, its pending state, and the eight bytes of a DM15 from the target.
// Checked besides what the sanitizers catch: the outcome and state stay defined codes, the
// allowed length stays in 11 bits, and the tool sends only frames of its own kinds.
#include <cstdint>

#include "can/j1939.h"
#include "flash/block_transport.h"
#include "flash/programming.h"
#include "fuzz_job.h"
#include "tests/support/frames.h"

namespace {

constexpr ProgState kStates[] = {
    ProgState::BootRequested,       ProgState::BootGranted,    ProgState::ImageSent,
    ProgState::BlockDone,           ProgState::WriteDue,       ProgState::SendingPackets,
    ProgState::AwaitingClearToSend, ProgState::WriteRequested, ProgState::StartRequested,
    ProgState::AwaitingResponse,    ProgState::Finished,       ProgState::EraseRequested,
    ProgState::EraseGranted,        ProgState::PacketsSent,    ProgState::StartGranted,
};

bool defined(ProgState state) {
  for (const ProgState s : kStates) {
    if (s == state) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzJob& f = FuzzJob::fresh();
  FlashJob& job = *f.job;
  job.imageLength = 4096;
  job.memoryAddress = 0x08010000;
  for (size_t at = 0; at + 10 <= size; at += 10) {
    job.outcome = JobOutcome::Running;
    job.state = kStates[data[at] % std::size(kStates)];
    job.pendingState = data[at + 1] % 2 == 0 ? ProgState::BootRequested : ProgState::WriteRequested;
    onMemoryResponse(job, extendedFrame(0x18D88020, {data + at + 2, data + at + 10}), loopNow(job));
    if (!defined(job.state)) fuzzFail("an undefined state");
    if (job.allowedLength < 0 || job.allowedLength > 2047)
      fuzzFail("an allowed length past 11 bits");
    switch (job.outcome) {
      case JobOutcome::Running:
      case JobOutcome::Succeeded:
      case JobOutcome::Failed: break;
      default: fuzzFail("an outcome a DM15 cannot give");
    }
    if (job.state == ProgState::AwaitingClearToSend &&
        job.transfer.packetCount > static_cast<int32_t>(kTpMaxPackets)) {
      fuzzFail("a transfer announced that no count can carry");
    }
  }
  f.checkSent();
  return 0;
}
