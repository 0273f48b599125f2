// The one road in: every frame the adapter gives the tool comes through here, the claims
// read while the tool looks for its targets included. Each goes to the candump file at its
// receive time; a claim is the node's (its NAME kept by address, printed while the tool looks
// for its targets); a frame a job's target sent the tool gets its frame log line and goes to
// that job's handlers. The loop (flash/run_job.cpp) reads the clock and drains the adapter.
#pragma once
#include <cstdint>

#include "can/adapter.h"
#include "can/can_frame.h"

struct FlashJob;
struct ToolNode;

// A frame as the adapter gave it, with its receive time.
struct ReceivedFrame {
  CanFrame frame{};
  ReceiveTime time{};
};

// Reads one frame from the node's adapter; false when there is none (or the read failed).
bool readFrame(ToolNode& node, ReceivedFrame* received);
// Takes one frame read when the loop's clock said `now`.
void takeFrame(ToolNode& node, const ReceivedFrame& received, uint64_t now);
// The job whose target sent `frame` to the tool; null for a frame of any other node, or one
// to another address.
FlashJob* jobOfFrame(const ToolNode& node, const CanFrame& frame);
// The wall-clock time the candump file gives a frame: the adapter's own receive time where
// it has one (on the wall clock, or on the run's clock mapped by the offset taken at the
// start), the loop's `now` otherwise.
int64_t receiveWallMicros(const ToolNode& node, const ReceiveTime& time, uint64_t now);
