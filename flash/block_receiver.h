// J1939-21 connection-mode transport from the device to the tool, for the DM16 that answers a
// Read: the receiving side of flash/transfer_receiver.h with the DM16 its only group, each
// clear to send, acknowledgement and abort sent to the target. What the message means is the
// state machine's (flash/programming.cpp); the sending side is flash/block_transport.cpp.
#pragma once
#include <cstdint>

#include "can/can_frame.h"
#include "flash/frame_out.h"
#include "flash/receive_transfer.h"
#include "flash/transfer_receiver.h"

struct FlashJob;

// What one step of the receiving side came to, and what the adapter did with the clear to
// send or acknowledgement the step sent (taken when it sent none). A Failed step's abort is
// the receiver's own business: the transfer is over whatever became of it.
struct ReceiveStep {
  ReceiveResult result = ReceiveResult::Pending;
  SendResult sent{};
};

// A TP.CM from the device: a request to send opens the transfer with the first clear to send
// (or is refused with an abort, and the Read Failed: over 1785 bytes, sizes that disagree, or
// a second one on an open transfer). A request to send for another parameter group is refused
// with an abort naming that group, and the Read goes on (Pending). The device's abort, amid
// the transfer or before its request to send, ends the Read. Other control bytes: Pending.
ReceiveStep receiveControl(FlashJob& job, const CanFrame& frame, uint64_t nowMicros);
// A TP.DT from the device; Complete once the end-of-message acknowledgement went out.
ReceiveStep receiveDataPacket(FlashJob& job, const CanFrame& frame, uint64_t nowMicros);
// T1/T2: an open transfer whose deadline passed is aborted (reason 3) and Failed.
ReceiveStep checkReceiveTimers(FlashJob& job, uint64_t nowMicros);
// Takes a DM16 that came as one frame (7 data bytes or fewer); false while a transfer is open.
bool receiveSingleFrame(ReceiveTransfer& transfer, const CanFrame& frame);
// The data of a complete message: its length is the size less the count byte, which the
// device sets to the count or to 0xFF; false when the count byte claims more than came.
bool receivedData(const ReceiveTransfer& transfer, const uint8_t** data, uint32_t* length);
// Gives up an open transfer with a connection abort for `reason`; nothing when none is open.
// The transfer is closed whatever the adapter did with the abort.
SendResult abortReceive(FlashJob& job, uint8_t reason);
