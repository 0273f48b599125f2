// J1939-21 broadcast transport from the device to everyone (BAM): the announcement (a TP.CM
// of control byte 0x20 to global) and its TP.DT packets to global, taken in order and kept
// whole. A receiver of a broadcast sends nothing: a message that goes wrong (a packet out of
// order, T1 between two packets) is dropped. Pure: the caller hands in the frames and the time.
#pragma once
#include <cstdint>

#include "can/j1939.h"

// One broadcast message coming in, from its announcement to its last packet.
struct BroadcastTransfer {
  bool open = false;      // announced and not yet whole or dropped
  bool complete = false;  // every packet is in: `message` holds `size` bytes of it
  uint32_t pgn = 0;       // the group announced
  uint32_t size = 0;
  uint32_t packets = 0;
  uint32_t next = 0;      // the packet expected next
  uint64_t deadline = 0;  // T1 from the announcement and from each packet
  uint8_t message[kTpMaxMessageSize + kTpBytesPerPacket] = {};
};

enum class BroadcastResult : uint8_t {
  Pending,   // nothing to do with it yet (or it was no part of the message)
  Complete,  // the message is whole
  Dropped,   // the message was given up
};

// A BAM announcement: opens the message, starting over when one from the same sender is still
// coming (J1939-21: the newer one wins). An announcement whose size and packet count cannot be
// one message is dropped, and drops the one in progress with it.
BroadcastResult broadcastAnnounced(BroadcastTransfer& transfer, const uint8_t data[8],
                                   uint64_t nowMicros);
// A TP.DT to global from the same sender. The next packet in order is taken; any other drops
// the message. No message open: Pending, nothing taken.
BroadcastResult broadcastPacket(BroadcastTransfer& transfer, const uint8_t data[8],
                                uint64_t nowMicros);
// T1: a message whose next packet is overdue is dropped.
BroadcastResult broadcastCheckTimer(BroadcastTransfer& transfer, uint64_t nowMicros);
