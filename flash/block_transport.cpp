// Request to send, TP.DT packetising of one block window by window, and the abort. Pacing is
// the main loop's: one packet per iteration, or with the fast setting a whole window.
#include "flash/block_transport.h"

#include <cstring>

#include "can/adapter.h"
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

void encodeRequestToSend(int32_t packets, uint8_t out[8]) {
  const int32_t size = kBytesPerPacket * packets;
  out[0] = kTpCmRequestToSend;
  out[1] = static_cast<uint8_t>(size & 0xFF);
  out[2] = static_cast<uint8_t>((size >> 8) & 0xFF);
  out[3] = static_cast<uint8_t>(packets & 0xFF);
  out[4] = kMaxPacketsPerClearToSend;
  writePgn(out + kTpCmPgnOffset, kPgnDm16);
}

bool sendRequestToSend(FlashJob& job, int32_t allowedLength) {
  if (job.outcome < JobOutcome::Running) {
    return false;
  }
  job.packetCount = packetsForAllowedLength(allowedLength);
  uint8_t data[8];
  encodeRequestToSend(job.packetCount, data);
  sendFrame(job, FrameSpec{kPriorityTransport, kPfTransportControl, job.targetAddress, 8}, data);
  job.transferOpen = true;
  return true;
}

void openPacketWindow(FlashJob& job, int32_t first, int32_t count) {
  // Packet 1 carries the DM16 count byte and six image bytes, every later one seven.
  job.bytesPacketised = first == 1 ? 0 : kBytesPerPacket * (first - 1) - 1;
  job.bytesToPacketise = kBytesPerPacket * job.packetCount - 1 - job.bytesPacketised;
  job.nextSequence = first;
  job.windowEnd = first + count - 1;
  job.state = ProgState::SendingPackets;
}

void sendNextPacket(FlashJob& job) {
  if (job.state != ProgState::SendingPackets) {
    return;
  }
  int32_t count = job.bytesToPacketise < kBytesPerPacket ? job.bytesToPacketise : kBytesPerPacket;
  if (job.nextSequence == 1) {
    count = kBytesPerPacket - 1;  // the first packet also carries the DM16 count byte
  }
  if (job.bytesToPacketise - count <= 0) {
    adapterChannelCall(job.runtime.adapter, job.channel);
  }
  sendDataPacket(job, static_cast<uint8_t>(job.nextSequence & 0xFF),
                 job.imageData + job.imageOffset + job.bytesPacketised, count);
  job.bytesPacketised += count;
  job.bytesToPacketise -= count;
  job.nextSequence += 1;
  if (job.bytesToPacketise <= 0) {
    job.state = ProgState::PacketsSent;
  } else if (job.nextSequence > job.windowEnd) {
    job.state = ProgState::AwaitingClearToSend;
  }
}

void sendGrantedPackets(FlashJob& job) {
  if (!job.settings.fast) {
    sendNextPacket(job);
    return;
  }
  while (job.state == ProgState::SendingPackets && !job.sendFailed) {
    sendNextPacket(job);
  }
}

bool sendDataPacket(FlashJob& job, uint8_t sequence, const uint8_t* data, int32_t count) {
  uint8_t bytes[8];
  std::memset(bytes, 0xFF, sizeof bytes);
  const int first = sequence == 1 ? 2 : 1;
  if (count > 0) {
    std::memcpy(bytes + first, data, static_cast<size_t>(count));
  }
  bytes[0] = sequence;
  sendFrame(job, FrameSpec{kPriorityTransport, kPfTransportData, job.targetAddress, 8}, bytes);
  return true;
}

void abortTransfer(FlashJob& job, uint8_t reason) {
  if (!job.transferOpen) {
    return;
  }
  job.transferOpen = false;
  uint8_t data[8] = {kTpCmAbort, reason, 0xFF, 0xFF, 0xFF};
  writePgn(data + kTpCmPgnOffset, kPgnDm16);
  sendFrame(job, FrameSpec{kPriorityTransport, kPfTransportControl, job.targetAddress, 8}, data);
}
