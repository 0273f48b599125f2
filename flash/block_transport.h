// J1939-21 connection-mode transport of one image block as a DM16 message: the request to
// send, the window of packets a clear to send grants (one TP.DT per main-loop iteration),
// and the connection abort, all kept in the transfer record (flash/transfer_record.h); and a
// block of fewer than 8 bytes as a DM16 in one frame, which needs no transport.
// Which clear to send is taken, and what the acknowledgement does, is the state machine's
// (flash/programming.cpp).
#pragma once
#include <cstdint>

#include "flash/frame_out.h"
#include "flash/transfer_record.h"

struct FlashJob;

// The most packets the tool lets one clear to send grant (byte 4 of its request to send):
// one whole block of the profile's longest Write, 147 for 1024 bytes.
inline constexpr uint8_t kMaxPacketsPerClearToSend = 0x93;
uint8_t maxPacketsPerClearToSend(uint32_t longestWrite);

// Packets for a block of allowedLength image bytes behind the DM16 count byte.
int32_t packetsForAllowedLength(int32_t allowedLength);
// The eight bytes of the request to send for a message of `packets` packets.
void encodeRequestToSend(int32_t packets, uint8_t out[8],
                         uint8_t maxPerClearToSend = kMaxPacketsPerClearToSend);
// Announces a message for allowedLength image bytes in a fresh transfer record, open once
// the adapter took the request (a device that never heard of it has nothing to abort).
// Nothing is sent once the run has ended.
SendResult sendRequestToSend(FlashJob& job, int32_t allowedLength);
// Sets the packet counters for a window of `count` packets (1 or more) from packet `first`
// of the announced message, and the state SendingPackets.
void openPacketWindow(FlashJob& job, int32_t first, int32_t count);
// Sends the next packet of the window while the state is SendingPackets; after the window's
// last packet the state becomes PacketsSent once every packet of the message has gone out,
// else AwaitingClearToSend (the receiver grants the rest with its next clear to send).
// Returns what the adapter did with the packet (taken when none was due); the counters move
// on all the same.
SendResult sendNextPacket(FlashJob& job);
// Sends one TP.DT.
SendResult sendDataPacket(FlashJob& job, uint8_t sequence, const uint8_t* data, int32_t count);
// The most image bytes a DM16 in one frame carries: the frame's 8 bytes less the count byte.
inline constexpr int32_t kMaxSingleFrameData = 7;
// Sends the block's `length` image bytes (1 to 7) as a DM16 in one frame: the count byte, the
// bytes, 0xFF to fill the frame. No transfer is open afterwards. Nothing is sent once the run
// has ended.
SendResult sendSingleFrameData(FlashJob& job, int32_t length);
// Gives up the open transfer with a connection abort for `reason` (a J1939-21 abort reason);
// does nothing when no transfer is open. The transfer is closed whatever the adapter did.
SendResult abortTransfer(FlashJob& job, uint8_t reason);
