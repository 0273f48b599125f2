// J1939-21 connection-mode transport to the tool: the receiving side on its own. It answers
// the request to send with clear to send windows, takes the TP.DT packets, asks again for
// packets that went missing, acknowledges the end of the message, keeps the receiver's timers
// T1 and T2 and aborts with J1939-21's reasons. Pure, for any parameter groups: a transfer
// record, the frame's bytes and the time in; the TP.CM to answer with out. Its users are the
// Read's side (flash/block_receiver.cpp, the DM16) and the identification exchange
// (flash/identification.cpp).
#pragma once
#include <cstdint>
#include <span>

#include "flash/receive_transfer.h"

enum class ReceiveResult : uint8_t { Pending, Complete, Failed };

// The TP.CM the receiving side answers its sender with (a clear to send, the end-of-message
// acknowledgement or an abort); `due` false: none.
struct ReceiverReply {
  bool due = false;
  uint8_t data[8] = {};
};

// What one step of the receiving side came to, and the TP.CM to send for it.
struct ReceiverStep {
  ReceiveResult result = ReceiveResult::Pending;
  ReceiverReply reply;
};

// Forgets any transfer.
void clearReceive(ReceiveTransfer& transfer);
// A TP.CM from the sender: a request to send for one of `groups` opens the transfer with the
// first clear to send (or is refused with an abort, and Failed: over 1785 bytes, sizes that
// disagree, or a second one on an open transfer). A request to send for any other parameter
// group is refused with an abort naming that group, and the transfer goes on (Pending). The
// sender's abort, amid the transfer or before its request to send, is Failed. Other control
// bytes: Pending.
ReceiverStep receiverControl(ReceiveTransfer& transfer, std::span<const uint32_t> groups,
                             const uint8_t data[8], uint64_t nowMicros);
// A TP.DT from the sender; Complete with the end-of-message acknowledgement to send.
ReceiverStep receiverPacket(ReceiveTransfer& transfer, const uint8_t data[8], uint64_t nowMicros);
// T1/T2: an open transfer whose deadline passed is aborted (reason 3) and Failed.
ReceiverStep receiverTimers(ReceiveTransfer& transfer, uint64_t nowMicros);
// Gives up an open transfer with a connection abort for `reason`; none when none is open.
// The transfer is closed.
ReceiverReply receiverAbort(ReceiveTransfer& transfer, uint8_t reason);
