// The one road out: every frame the tool sends is composed from the job's tool address,
// stamped, logged and then written to the adapter here.
#pragma once
#include <cstdint>

#include "can/adapter.h"
#include "can/can_frame.h"
#include "can/j1939.h"

struct FlashJob;

// One frame as a sender describes it.
struct FrameSpec {
  uint32_t priority;  // 0..7
  uint8_t pduFormat;
  uint8_t destination;
  int32_t dataLength;  // 0..8
};

// What became of a frame the tool meant to send, for the caller to decide on at once: the
// adapter's status for it, kAdapterOk when it was taken (or when nothing was due to go).
struct [[nodiscard]] SendResult {
  AdapterStatus status = kAdapterOk;
  bool taken() const { return status == kAdapterOk; }
};

// Sends one frame from the tool's address; logs it first. A full transmit queue is waited
// out (the frame written again, not logged again) for up to kQueueFullLimitMicros; what the
// adapter said in the end is returned. What a refused frame means is the sender's caller's.
SendResult sendFrame(FlashJob& job, const FrameSpec& spec, const uint8_t* data);
// The log lines of one frame of either road: the frame log, and the candump log when one is
// open (its wall-clock stamp counted on from the run's start by `micros`).
void logJobFrame(FlashJob& job, const CanFrame& frame, uint64_t micros);

inline constexpr uint64_t kQueueFullLimitMicros = 1000000;
