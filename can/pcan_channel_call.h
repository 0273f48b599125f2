// Where the PCAN backend makes the library's channel call (ordinal 3): once, just before the
// last data packet of each block the tool sends, where the tool has always made it. The
// adapter seam does not carry the call, so the backend tells that packet from the frames it
// writes: a TP.DT whose sequence number is the packet count of the latest request to send
// between the same two addresses. Kept apart from the library code so that it is built and
// tested on every platform.
#pragma once
#include <cstdint>
#include <vector>

#include "can/can_frame.h"

struct PcanBlockWatch {
  struct Announced {
    uint8_t source;
    uint8_t destination;
    uint8_t packets;  // byte 3 of the request to send
  };
  std::vector<Announced> transfers;  // one per pair of addresses, the latest
  // A last packet whose write found the queue full: the same frame written again is its
  // retry, and the call made for it stands.
  bool retryDue = false;
  CanFrame refused{};
};

// Before `frame` is written: true when the library's channel call must come first.
bool pcanChannelCallDue(PcanBlockWatch& watch, const CanFrame& frame);
// After it was written: queueFull when the write was refused for a full queue, so that the
// same frame will come again.
void pcanNoteWrite(PcanBlockWatch& watch, const CanFrame& frame, bool queueFull);
