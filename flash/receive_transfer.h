// The record of one J1939-21 transfer coming in to the tool (a Read's DM16, an identification
// group's answer) and the receiver's limits; the job holds one for its Reads. What is done with
// it is flash/block_receiver.cpp's.
#pragma once
#include <cstdint>

#include "can/j1939.h"

// Packets granted per clear to send. A read is at most 1785 bytes, 255 packets, so one
// window takes a whole read and a read costs one round trip: the packets of a window wait in
// the adapter's receive queue (a SocketCAN socket holds a few hundred frames, PCAN's driver
// thousands) and the main loop empties it every 5 ms, so even at 1000 kbit/s at most a few
// dozen are queued at once. A sender that takes fewer per window says so in its request to
// send, and is granted no more than that.
inline constexpr uint32_t kReceiveWindowPackets = 255;
// Times one packet that went missing is asked for again before the transfer is given up with
// reason 5 (retransmit limit reached). Counted per packet: losses in different places of one
// message are each a packet's own, and a long read may well have several.
inline constexpr uint8_t kMaxReRequests = 2;

// The one message coming in, from its request to send to its acknowledgement or abort.
struct ReceiveTransfer {
  bool open = false;         // a request to send was taken; no acknowledgement or abort ended it
  bool complete = false;     // every packet is in (or one DM16 frame came): `message` holds it
  uint32_t pgn = 0;          // the group of the message, as its request to send named it
  uint32_t size = 0;         // message bytes announced, the DM16 count byte included
  uint32_t packets = 0;      // packets announced
  uint32_t maxPerCts = 0;    // the most the sender takes per clear to send (from its request)
  uint32_t windowFirst = 0;  // first packet the latest clear to send granted
  uint32_t windowCount = 0;  // packets it granted
  uint32_t grantedEnd = 0;   // the highest packet any clear to send granted
  uint32_t next = 0;         // first packet not yet received: all before it are in
  uint32_t receivedMap[8] = {};            // bit (p - 1) set once packet p is in
  uint8_t reRequests[kTpMaxPackets] = {};  // per packet (p - 1): times it was asked for again
  uint64_t deadline = 0;                   // T2 after a clear to send, T1 after a packet
  uint8_t abortReason = 0;                 // why it ended without the message (J1939-21 reason)
  bool abortedByDevice = false;            // the device's abort, rather than the tool's
  uint8_t message[kTpMaxMessageSize + kTpBytesPerPacket] = {};
};
