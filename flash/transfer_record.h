// The block transport's record of the transfer in progress, what was announced, granted and
// sent, and the judgement of a receiver's clear to send and acknowledgement against it. The
// record is written by flash/block_transport.cpp only; the job holds it.
#pragma once
#include <cstdint>

// The sending side of the transfer in progress: the counters the whole exchange knows by name
// (packetCount, nextSequence, bytesPacketised, bytesToPacketise), read as job.transfer's, and
// the transport's own marks.
struct TransferRecord {
  int32_t packetCount = 0;   // packets the latest request to send announced
  int32_t highestSent = 0;   // highest packet number written to the adapter (0: none yet)
  int32_t windowFirst = 0;   // first packet the latest clear to send granted
  int32_t windowCount = 0;   // packets it granted (0: none granted yet)
  int32_t nextSequence = 0;  // number of the next packet to send
  int32_t bytesPacketised =
      0;  // message bytes in the packets before nextSequence, count byte aside
  int32_t bytesToPacketise = 0;  // message bytes from nextSequence to the end of the message
  bool windowLeaving = false;    // fast: the window is written, its last packets not yet on the bus
  bool open = false;             // a request to send is out; no acknowledgement or abort ended it
};

// What a clear to send for `count` packets from packet `next` is, against the record and
// whether the packets of the granted window are still being written (`sending`).
enum class ClearToSendVerdict : uint8_t {
  Window,          // a window to send: the next packets, or packets sent before again
  Hold,            // 0 packets: the receiver holds the transfer open
  AmidWindow,      // the packets of the previous window are still going out (abort reason 4)
  OutsideMessage,  // packet numbers outside the announced message
  SkipsAhead,      // starts beyond the highest packet sent + 1: packets would never go out
};
ClearToSendVerdict judgeClearToSend(const TransferRecord& transfer, bool sending, int32_t count,
                                    int32_t next);
// True when an end-of-message acknowledgement can be true: every packet of the message went
// out at least once, or none was ever asked for and none is left to send.
bool acknowledgementFits(const TransferRecord& transfer);
