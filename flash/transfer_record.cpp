// Verdicts on a receiver's clear to send and acknowledgement, from the transfer record.
#include "flash/transfer_record.h"

ClearToSendVerdict judgeClearToSend(const TransferRecord& transfer, bool sending, int32_t count,
                                    int32_t next) {
  // The window is the tool's until its last packet is on the bus: paced, while its packets
  // are written one per iteration; fast, while the adapter still holds them.
  if (sending || transfer.windowLeaving) {
    return ClearToSendVerdict::AmidWindow;
  }
  if (count == 0) {
    return ClearToSendVerdict::Hold;
  }
  if (next < 1 || next > transfer.packetCount || count > transfer.packetCount - next + 1) {
    return ClearToSendVerdict::OutsideMessage;
  }
  // J1939-21 lets the receiver ask again for packets it lost, never for one it cannot have
  // asked for yet: the packets between would be counted written without ever going out.
  if (next > transfer.highestSent + 1) {
    return ClearToSendVerdict::SkipsAhead;
  }
  return ClearToSendVerdict::Window;
}

bool acknowledgementFits(const TransferRecord& transfer) {
  if (transfer.highestSent >= transfer.packetCount) {
    return true;
  }
  return transfer.highestSent == 0 && transfer.bytesToPacketise == 0;
}
