// The PCAN backend's channel call before the last packet of a block, told from the frames
// written: the requests to send announce each block's packet count, an abort ends a block.
#include "can/pcan_channel_call.h"

#include <algorithm>
#include <cstring>

#include "can/j1939.h"

namespace {

// Where a TP.DT carries its sequence number, and a request to send its packet count.
constexpr int kTpDtSequenceByte = 0;
constexpr int kTpCmPacketsByte = 3;

// A J1939 frame of the transport that carries the byte at `index`.
bool isTransport(const CanFrame& frame, uint8_t pduFormat, int index) {
  return (frame.msgType & kMsgTypeExtended) != 0 && (frame.msgType & kMsgTypeRemote) == 0 &&
         identifierPduFormat(frame.id) == pduFormat && frame.len > index;
}

auto transferOf(PcanBlockWatch& watch, const CanFrame& frame) {
  const uint8_t source = identifierSource(frame.id);
  const uint8_t destination = identifierDestination(frame.id);
  return std::find_if(watch.transfers.begin(), watch.transfers.end(),
                      [&](const PcanBlockWatch::Announced& announced) {
                        return announced.source == source && announced.destination == destination;
                      });
}

// A request to send opens a block of its pair, an abort ends it.
void noteControl(PcanBlockWatch& watch, const CanFrame& frame) {
  const auto transfer = transferOf(watch, frame);
  if (frame.data[0] == kTpCmRequestToSend) {
    const uint8_t packets = frame.data[kTpCmPacketsByte];
    if (transfer != watch.transfers.end()) {
      transfer->packets = packets;
    } else {
      watch.transfers.push_back(PcanBlockWatch::Announced{
          identifierSource(frame.id), identifierDestination(frame.id), packets});
    }
  } else if (frame.data[0] == kTpCmAbort && transfer != watch.transfers.end()) {
    watch.transfers.erase(transfer);
  }
}

bool isLastPacket(PcanBlockWatch& watch, const CanFrame& frame) {
  if (!isTransport(frame, kPfTransportData, kTpDtSequenceByte)) {
    return false;
  }
  const auto transfer = transferOf(watch, frame);
  return transfer != watch.transfers.end() && frame.data[kTpDtSequenceByte] == transfer->packets;
}

bool sameFrame(const CanFrame& a, const CanFrame& b) {
  return a.id == b.id && a.msgType == b.msgType && a.len == b.len &&
         std::memcmp(a.data, b.data, sizeof a.data) == 0;
}

}  // namespace

bool pcanChannelCallDue(PcanBlockWatch& watch, const CanFrame& frame) {
  if (isTransport(frame, kPfTransportControl, kTpCmPacketsByte)) {
    noteControl(watch, frame);
  }
  if (!isLastPacket(watch, frame)) {
    return false;
  }
  return !(watch.retryDue && sameFrame(watch.refused, frame));
}

void pcanNoteWrite(PcanBlockWatch& watch, const CanFrame& frame, bool queueFull) {
  watch.retryDue = queueFull && isLastPacket(watch, frame);
  watch.refused = frame;
}
