// Frame conversions between the adapter's record and the kernel's can_frame, and the
// receive of one frame with the kernel's time stamp, for the SocketCAN backend and the
// programs that read the socket themselves (tavrin-sim).
#pragma once
#include <linux/can.h>
#include <sys/types.h>

#include "can/adapter.h"
#include "can/can_frame.h"

// The kernel's identifier carries the frame format in its flag bits; ours keeps the bare 11
// or 29 bits and says the format in msgType. False for a frame that cannot be sent as it
// stands (length above 8, identifier wider than its format).
bool socketCanFromFrame(const CanFrame& frame, can_frame* out);
// Bytes past the length read as zero.
CanFrame socketCanToFrame(const can_frame& frame);

// Asks the kernel to stamp every frame the socket receives (SO_TIMESTAMP). False where it
// will not; the frames then come without a receive time.
bool socketCanStampReceived(int fd);
// Reads one datagram from fd into *frame without waiting, and its receive time: the
// kernel's stamp (ReceiveClock::Wall) where the socket has them on, else none. Returns what
// recvmsg returns: the bytes read, or -1 with errno set.
ssize_t socketCanReceive(int fd, can_frame* frame, ReceiveTime* time);
