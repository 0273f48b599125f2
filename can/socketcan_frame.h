// Frame conversions between the adapter's record and the kernel's can_frame, for the
// SocketCAN backend and the programs that read the socket themselves (tavrin-sim).
#pragma once
#include <linux/can.h>

#include "can/can_frame.h"

// The kernel's identifier carries the frame format in its flag bits; ours keeps the bare 11
// or 29 bits and says the format in msgType. False for a frame that cannot be sent as it
// stands (length above 8, identifier wider than its format).
bool socketCanFromFrame(const CanFrame& frame, can_frame* out);
// Bytes past the length read as zero.
CanFrame socketCanToFrame(const can_frame& frame);
