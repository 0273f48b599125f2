// The one road out: every frame the tool sends is composed from the node's tool address,
// stamped with the loop's time, logged (frame log, candump file) and then written to the
// adapter here; a frame the adapter's queue has no room for is held, in order, for the loop
// to write once there is room.
#pragma once
#include <cstdint>

#include "can/adapter.h"
#include "can/can_frame.h"
#include "can/j1939.h"

struct FlashJob;
struct ToolNode;

// One frame as a sender describes it.
struct FrameSpec {
  uint32_t priority;  // 0..7
  uint8_t pduFormat;
  uint8_t destination;
  int32_t dataLength;  // 0..8
};

// What became of a frame the tool meant to send, for the caller to decide on at once: the
// adapter's status for it, kAdapterOk when it was taken, held for the loop to write once the
// queue has room, or when nothing was due to go.
struct [[nodiscard]] SendResult {
  AdapterStatus status = kAdapterOk;
  bool taken() const { return status == kAdapterOk; }
};

// Sends one frame of `job`'s exchange from the tool's address; logs it first. A full transmit
// queue holds it for the loop (writeHeldFrames); any other refusal is returned at once. What
// a refused frame means is the sender's caller's.
SendResult sendFrame(FlashJob& job, const FrameSpec& spec, const uint8_t* data);
// The same for the node's own frames (its claims, the Request for Address Claimed).
SendResult sendNodeFrame(ToolNode& node, const FrameSpec& spec, const uint8_t* data);
// The frame log line of a frame of either road, stamped `micros` (the loop's clock).
void logFrameLine(ToolNode& node, const CanFrame& frame, uint64_t micros);
// The candump line of a frame of either road at `wallMicros`, never before the file's
// latest line; nothing when no candump file is open.
void logCandumpLine(ToolNode& node, const CanFrame& frame, int64_t wallMicros);
// The wall-clock time of a reading of the loop's clock, by the offset taken at the start.
int64_t wallMicrosOf(const ToolNode& node, uint64_t micros);

// True when no frame is held.
bool nothingHeld(const ToolNode& node);
// What became of the held frames the loop wrote.
struct HeldWrite {
  bool done = true;                   // none is held any more
  FlashJob* refused = nullptr;        // the job of a frame the adapter refused for good, if any
  AdapterStatus status = kAdapterOk;  // and the adapter's status for it
};
// Writes the held frames, in order, while the adapter takes them; stops at a frame it
// refuses for good (removed, its job returned for the caller to judge) or at a full queue.
HeldWrite writeHeldFrames(ToolNode& node);
// The frame at the head of the held ones given up (its queue stayed full for
// kQueueFullLimitMicros): removed, and its job (null for the node's own) returned for the
// caller to judge.
FlashJob* dropHeldFrame(ToolNode& node);

inline constexpr uint64_t kQueueFullLimitMicros = 1000000;
