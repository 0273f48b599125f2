// The programming state machine: enters the bootloader, erases, writes the image block by
// block and starts the application, deciding every DM14 the tool sends. Each step takes the
// loop's time as `now` and sends by the node's road out; it never reads a clock or waits.
// Message bytes are flash/memory_access.cpp's, packets flash/block_transport.cpp's.
#pragma once
#include <cstdint>

#include "can/can_frame.h"
#include "can/device_profile.h"
#include "flash/frame_out.h"

struct FlashJob;

inline constexpr uint32_t kMaxBlockLength = kDefaultMaxWrite;  // can/device_profile.h
// The shortest block the tool leaves for the end of the image: its DM16 fills two packets.
inline constexpr uint32_t kMinLastBlockLength = 8;
inline constexpr uint64_t kResponseTimeoutSeconds = 10;

void startProgramming(FlashJob& job, uint64_t now);
void onMemoryResponse(FlashJob& job, const CanFrame& frame, uint64_t now);
void onTransportControl(FlashJob& job, const CanFrame& frame, uint64_t now);
// A TP.DT from the target: a packet of a Read's DM16 while one is due; ignored otherwise.
void onTransportData(FlashJob& job, const CanFrame& frame, uint64_t now);
// A DM16 from the target in one frame: a Read's data of 7 bytes or fewer.
void onDataTransfer(FlashJob& job, const CanFrame& frame);
void issueNextWrite(FlashJob& job, uint64_t now);
// A seed waiting for the profile's key program: at `now`, its key sent with the request it
// answers, its failure ending the run, or nothing yet.
void pollPendingKey(FlashJob& job, uint64_t now);
void checkResponseTimeout(FlashJob& job, uint64_t now);
// Ends the run as timed out when the target has sent no DM15 or TP.CM for the job's wait
// limit while the tool waits for it (the timed answer aside), giving up an open transfer
// first with a connection abort.
void checkWaitLimit(FlashJob& job, uint64_t now);
// The operator stopped the run: an open transfer gets its connection abort and an open
// operation the closing request (once programming has begun; before, nothing is sent).
void stopByOperator(FlashJob& job);
// The one judgement of a frame of the exchange the adapter did not take (after the wait for
// room in its queue): with the fast setting the run ends at once as failed (the adapter's
// status reported, an open transfer given up, the device told to close); paced, the run goes
// on and the timers judge. True when the run goes on.
bool judgeSendResult(FlashJob& job, SendResult sent);
