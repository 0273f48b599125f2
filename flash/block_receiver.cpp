// The Read's receiving side: the DM16 its only group, the answers sent to the target; a DM16
// in one frame, and the data of a complete message.
#include "flash/block_receiver.h"

#include <algorithm>
#include <cstring>

#include "flash/frame_out.h"
#include "flash/job.h"

namespace {

constexpr uint32_t kDm16Only[] = {kPgnDm16};

// Sends the Read's answer to the target. What became of a clear to send or acknowledgement
// goes back to the caller; an abort is the receiver's own business (the transfer is over, or
// another group's session is left to its sender's timer). An acknowledgement the adapter did
// not take ends nothing for the sender: the transfer stays open, so giving up the run still
// aborts it.
ReceiveStep sendToTarget(FlashJob& job, const ReceiverStep& step) {
  ReceiveStep out{step.result, SendResult{}};
  if (!step.reply.due) {
    return out;
  }
  const SendResult sent =
      sendFrame(job, FrameSpec{kPriorityTransport, kPfTransportControl, job.targetAddress, 8},
                step.reply.data);
  if (step.reply.data[0] == kTpCmAbort) {
    return out;
  }
  out.sent = sent;
  if (step.result == ReceiveResult::Complete && !sent.taken()) {
    job.receive.open = true;
  }
  return out;
}

}  // namespace

ReceiveStep receiveControl(FlashJob& job, const CanFrame& frame, uint64_t nowMicros) {
  return sendToTarget(job, receiverControl(job.receive, kDm16Only, frame.data, nowMicros));
}

ReceiveStep receiveDataPacket(FlashJob& job, const CanFrame& frame, uint64_t nowMicros) {
  return sendToTarget(job, receiverPacket(job.receive, frame.data, nowMicros));
}

ReceiveStep checkReceiveTimers(FlashJob& job, uint64_t nowMicros) {
  return sendToTarget(job, receiverTimers(job.receive, nowMicros));
}

bool receiveSingleFrame(ReceiveTransfer& transfer, const CanFrame& frame) {
  if (transfer.open || frame.len < 1) {
    return false;
  }
  clearReceive(transfer);
  const uint32_t length = std::min<uint32_t>(frame.len, 8);
  std::memcpy(transfer.message, frame.data, length);
  transfer.size = length;
  transfer.complete = true;
  return true;
}

bool receivedData(const ReceiveTransfer& transfer, const uint8_t** data, uint32_t* length) {
  if (!transfer.complete || transfer.size < 1) {
    return false;
  }
  const uint32_t carried = transfer.size - 1;
  const uint8_t count = transfer.message[0];
  if (count != 0xFF && count > carried) {
    return false;
  }
  *data = transfer.message + 1;
  *length = count == 0xFF ? carried : count;
  return true;
}

SendResult abortReceive(FlashJob& job, uint8_t reason) {
  const ReceiverReply reply = receiverAbort(job.receive, reason);
  if (!reply.due) {
    return SendResult{};
  }
  return sendFrame(job, FrameSpec{kPriorityTransport, kPfTransportControl, job.targetAddress, 8},
                   reply.data);
}
