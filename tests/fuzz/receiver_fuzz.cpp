// libFuzzer target: a Read's DM16 coming in, the tool as the J1939-21 receiver. Each 9 bytes
// of input are one event: a kind byte (a TP.CM, a TP.DT, a DM16 in one frame, a DM15, or time
// passing) and eight data bytes. Checked besides what the sanitizers catch: the transfer's
// counters stay inside the announced message, every clear to send grants packets inside it,
// a complete message is what was announced, and the tool sends only its own kinds of frames,
// all to the target.
#include <cstdint>

#include "flash/block_receiver.h"
#include "flash/memory_access.h"
#include "flash/programming.h"
#include "fuzz_job.h"
#include "tests/support/frames.h"

namespace {

void checkTransfer(const ReceiveTransfer& t) {
  if (!t.open) return;
  if (t.packets == 0 || t.packets > kTpMaxPackets || t.size > kTpMaxMessageSize) {
    fuzzFail("an open transfer the receiver should have refused");
  }
  if (t.next < 1 || t.next > t.packets + 1) fuzzFail("the next packet outside the message");
  if (t.windowCount > 0 && t.windowFirst + t.windowCount - 1 > t.packets) {
    fuzzFail("a window past the announced message");
  }
}

// Every clear to send grants 1 to 255 packets from packet 1 on; every frame goes to the target.
void checkSent(const FuzzJob& f) {
  for (const BusTraceEntry& e : f.bus.trace) {
    const CanFrame& frame = e.frame;
    if (!e.fromTool) continue;
    if (identifierSource(frame.id) != 0x80 || identifierDestination(frame.id) != 0x20) {
      fuzzFail("a frame to or from another address");
    }
    const uint8_t format = identifierPduFormat(frame.id);
    if (format == kPfMemoryAccessRequest) continue;
    if (format != kPfTransportControl) fuzzFail("a frame of a kind the receiver never sends");
    const uint8_t control = frame.data[0];
    if (control == kTpCmClearToSend && (frame.data[1] == 0 || frame.data[2] == 0)) {
      fuzzFail("a clear to send for nothing");
    }
    if (control != kTpCmClearToSend && control != kTpCmEndOfMessageAck && control != kTpCmAbort) {
      fuzzFail("a TP.CM the receiver never sends");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzJob& f = FuzzJob::fresh();
  FlashJob& job = *f.job;
  job.settings.verify = VerifyMode::AfterWrite;
  job.loadedLength = 4096;
  job.readBack = ReadBack{};
  job.readBack.pointer = 0x08010000;
  job.readBack.length = size > 1 ? static_cast<uint16_t>((data[0] | data[1] << 8) % 1785 + 1) : 7;
  clearReceive(job.receive);
  job.state = ProgState::ReadGranted;
  for (size_t at = 2; at + 9 <= size && job.outcome == JobOutcome::Running; at += 9) {
    const uint8_t* b = data + at + 1;
    const std::vector<uint8_t> bytes(b, b + 8);
    switch (data[at] % 5) {
      case 0: onTransportControl(job, extendedFrame(0x1CEC8020, bytes), loopNow(job)); break;
      case 1: onTransportData(job, extendedFrame(0x1CEB8020, bytes), loopNow(job)); break;
      case 2:
        onDataTransfer(job, extendedFrame(0x1CD78020, bytes, static_cast<uint8_t>(b[0] % 9)));
        break;
      case 3: onMemoryResponse(job, extendedFrame(0x18D88020, bytes), loopNow(job)); break;
      default:
        f.bus.nowMicros += uint64_t{b[0]} * 10000;  // up to 2.5 s: T1 and T2 come due
        checkResponseTimeout(job, loopNow(job));
        break;
    }
    checkTransfer(job.receive);
    if (job.receive.complete) {
      const uint8_t* message = nullptr;
      uint32_t length = 0;
      if (receivedData(job.receive, &message, &length) && length + 1 > job.receive.size) {
        fuzzFail("more data than the message carried");
      }
    }
  }
  checkSent(f);
  return 0;
}
