// Request to send, TP.DT packetising of one block window by window, and the abort. Pacing is
// the main loop's: one packet per iteration, or with the fast setting a whole window.
#include "flash/block_transport.h"

#include <cstring>

#include "can/j1939.h"
#include "flash/frame_out.h"
#include "flash/job.h"

namespace {
// The packet size as the job's signed byte and packet counters use it.
constexpr int32_t kBytesPerPacket = static_cast<int32_t>(kTpBytesPerPacket);
}  // namespace

int32_t packetsForAllowedLength(int32_t allowedLength) {
  int32_t packets =
      allowedLength / kBytesPerPacket + (allowedLength % kBytesPerPacket != 0 ? 1 : 0);
  // The message is the DM16 count byte followed by the allowed bytes. When the allowed
  // length is a multiple of 7 the plain ceiling leaves no room for the block's last byte,
  // which the next block then skips; one more packet carries it.
  if (allowedLength > 0 && allowedLength % kBytesPerPacket == 0) {
    packets += 1;
  }
  return packets;
}

uint8_t maxPacketsPerClearToSend(uint32_t longestWrite) {
  const uint32_t packets = (longestWrite + 1 + kTpBytesPerPacket - 1) / kTpBytesPerPacket;
  return static_cast<uint8_t>(packets < kTpMaxPackets ? packets : kTpMaxPackets);
}

void encodeRequestToSend(int32_t packets, uint8_t out[8], uint8_t maxPerClearToSend) {
  const int32_t size = kBytesPerPacket * packets;
  out[0] = kTpCmRequestToSend;
  out[1] = static_cast<uint8_t>(size & 0xFF);
  out[2] = static_cast<uint8_t>((size >> 8) & 0xFF);
  out[3] = static_cast<uint8_t>(packets & 0xFF);
  out[4] = maxPerClearToSend;
  writePgn(out + kTpCmPgnOffset, kPgnDm16);
}

SendResult sendRequestToSend(FlashJob& job, int32_t allowedLength) {
  if (job.outcome != JobOutcome::Running) {
    return SendResult{};
  }
  TransferRecord& transfer = job.transfer;
  transfer = TransferRecord{};
  transfer.packetCount = packetsForAllowedLength(allowedLength);
  uint8_t data[8];
  encodeRequestToSend(transfer.packetCount, data,
                      maxPacketsPerClearToSend(job.settings.profile.maxWrite));
  const SendResult sent = sendFrame(
      job, FrameSpec{kPriorityTransport, kPfTransportControl, job.targetAddress, 8}, data);
  transfer.open = sent.taken();
  return sent;
}

void openPacketWindow(FlashJob& job, int32_t first, int32_t count) {
  TransferRecord& transfer = job.transfer;
  // Packet 1 carries the DM16 count byte and six image bytes, every later one seven.
  transfer.bytesPacketised = first == 1 ? 0 : kBytesPerPacket * (first - 1) - 1;
  transfer.bytesToPacketise = kBytesPerPacket * transfer.packetCount - 1 - transfer.bytesPacketised;
  transfer.nextSequence = first;
  transfer.windowFirst = first;
  transfer.windowCount = count;
  job.state = ProgState::SendingPackets;
}

SendResult sendNextPacket(FlashJob& job) {
  if (job.state != ProgState::SendingPackets) {
    return SendResult{};
  }
  TransferRecord& transfer = job.transfer;
  int32_t count =
      transfer.bytesToPacketise < kBytesPerPacket ? transfer.bytesToPacketise : kBytesPerPacket;
  if (transfer.nextSequence == 1) {
    count = kBytesPerPacket - 1;  // the first packet also carries the DM16 count byte
  }
  const SendResult sent =
      sendDataPacket(job, static_cast<uint8_t>(transfer.nextSequence & 0xFF),
                     job.image + job.imageOffset + transfer.bytesPacketised, count);
  if (transfer.nextSequence > transfer.highestSent) {
    transfer.highestSent = transfer.nextSequence;
  }
  transfer.bytesPacketised += count;
  transfer.bytesToPacketise -= count;
  transfer.nextSequence += 1;
  if (transfer.bytesToPacketise <= 0 ||
      transfer.nextSequence >= transfer.windowFirst + transfer.windowCount) {
    job.state = transfer.highestSent >= transfer.packetCount ? ProgState::PacketsSent
                                                             : ProgState::AwaitingClearToSend;
  }
  return sent;
}

SendResult sendDataPacket(FlashJob& job, uint8_t sequence, const uint8_t* data, int32_t count) {
  uint8_t bytes[8];
  std::memset(bytes, 0xFF, sizeof bytes);
  const int first = sequence == 1 ? 2 : 1;
  if (count > 0) {
    std::memcpy(bytes + first, data, static_cast<size_t>(count));
  }
  bytes[0] = sequence;
  return sendFrame(job, FrameSpec{kPriorityTransport, kPfTransportData, job.targetAddress, 8},
                   bytes);
}

SendResult sendSingleFrameData(FlashJob& job, int32_t length) {
  if (job.outcome != JobOutcome::Running) {
    return SendResult{};
  }
  job.transfer = TransferRecord{};  // nothing announced, nothing to abort
  uint8_t bytes[8];
  std::memset(bytes, 0xFF, sizeof bytes);
  bytes[0] = static_cast<uint8_t>(length);
  if (length > 0) {
    std::memcpy(bytes + 1, job.image + job.imageOffset, static_cast<size_t>(length));
  }
  // DM16's own priority is its transport's, 7.
  return sendFrame(job, FrameSpec{kPriorityTransport, kPfBinaryDataTransfer, job.targetAddress, 8},
                   bytes);
}

SendResult abortTransfer(FlashJob& job, uint8_t reason) {
  if (!job.transfer.open) {
    return SendResult{};
  }
  job.transfer.open = false;
  job.transfer.windowLeaving = false;
  uint8_t data[8] = {kTpCmAbort, reason, 0xFF, 0xFF, 0xFF};
  writePgn(data + kTpCmPgnOffset, kPgnDm16);
  return sendFrame(job, FrameSpec{kPriorityTransport, kPfTransportControl, job.targetAddress, 8},
                   data);
}
