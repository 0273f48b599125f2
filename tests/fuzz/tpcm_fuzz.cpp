// libFuzzer target: TP.CM frames from the target into a block transfer in progress. The
// first bytes set up the block (allowed length, the state, what is already sent); each
// further 8 bytes are one TP.CM, after which the granted packets go out (fast, so a whole
// window). Checked besides what the sanitizers catch: the packet counters never leave the
// announced message, no packet reads past the image buffer, and the tool sends only frames
// of its own kinds.
#include <cstdint>

#include "flash/block_transport.h"
#include "flash/programming.h"
#include "fuzz_job.h"
#include "tests/support/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  FuzzJob& f = FuzzJob::fresh();
  FlashJob& job = *f.job;
  job.settings.fast = data[3] % 2 == 0;
  const uint16_t allowed = static_cast<uint16_t>((data[0] | data[1] << 8) % 1786);
  job.imageLength = static_cast<int32_t>(kMaxImageSize);
  job.imageOffset = static_cast<int32_t>(kMaxImageSize) - 1024;
  job.allowedLength = allowed;
  if (allowed == 0) return 0;
  if (!sendRequestToSend(job, allowed).taken()) fuzzFail("the bus refused the request to send");
  job.state = data[2] % 2 == 0 ? ProgState::AwaitingClearToSend : ProgState::PacketsSent;
  for (size_t at = 4; at + 8 <= size && job.outcome == JobOutcome::Running; at += 8) {
    onTransportControl(job, extendedFrame(0x1CEC8020, {data + at, data + at + 8}), loopNow(job));
    if (job.state == ProgState::SendingPackets) {
      const int32_t windowEnd = job.transfer.windowFirst + job.transfer.windowCount - 1;
      if (job.transfer.nextSequence < 1 || windowEnd > job.transfer.packetCount ||
          job.transfer.nextSequence > windowEnd ||
          job.transfer.windowFirst > job.transfer.highestSent + 1) {
        fuzzFail("a window outside the announced message");
      }
      if (job.transfer.bytesPacketised + job.transfer.bytesToPacketise !=
          7 * job.transfer.packetCount - 1) {
        fuzzFail("packet counters that do not add up to the message");
      }
    }
    while (job.state == ProgState::SendingPackets) {
      const int64_t from = int64_t{job.imageOffset} + job.transfer.bytesPacketised;
      if (from < 0 || from + 7 > static_cast<int64_t>(kImageBufferSize)) {
        fuzzFail("a packet outside the image buffer");
      }
      if (!sendNextPacket(job).taken()) fuzzFail("the bus refused a packet");
    }
  }
  f.checkSent();
  return 0;
}
