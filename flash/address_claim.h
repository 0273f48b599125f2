// The tool's side of J1939 address claiming: its NAME, the ten Address Claimed frames, the
// Request for Address Claimed and the collection that finds the target. The tool only
// announces its address; it does not defend it. The main loop schedules these steps.
#pragma once
#include <cstdint>

#include "can/can_frame.h"
#include "flash/frame_out.h"

struct FlashJob;

inline constexpr uint32_t kClaimCollectMicros = 1000000;

// Sets the runtime's tool NAME from the run's profile (the built-in one: identity 0x145678,
// the build's manufacturer code, function 145).
void initToolName(FlashJob& job);
// The two frames of claiming and searching; what the adapter did with each is returned.
SendResult sendAddressClaim(FlashJob& job);
SendResult requestAddressClaims(FlashJob& job);
// Reads claims until an empty read or one second; true when it stopped on the time limit.
bool collectClaims(FlashJob& job);
// True when the frame was an Address Claimed; the target's own marks it detected.
bool onAddressClaim(FlashJob& job, const CanFrame& frame);
// One console line with the claim's source and NAME fields.
void printClaim(FlashJob& job, const CanFrame& frame);
