// The tool node's side of J1939 address claiming: its NAME, the ten Address Claimed frames,
// the Request for Address Claimed, and the claims read while the tool looks for its targets.
// The tool only announces its address; it does not defend it. The loop schedules these steps
// and collects the answers (flash/run_job.cpp); every claim comes in by the one road in.
#pragma once
#include <cstdint>

#include "can/can_frame.h"
#include "can/device_profile.h"
#include "flash/frame_out.h"

struct ToolNode;

inline constexpr uint32_t kClaimCollectMicros = 1000000;

// Sets the node's NAME from a profile (the built-in one: identity 0x145678, the build's
// manufacturer code, function 145).
void initToolName(ToolNode& node, const DeviceProfile& profile);
// The two frames of claiming and searching; what the adapter did with each is returned.
SendResult sendAddressClaim(ToolNode& node);
SendResult requestAddressClaims(ToolNode& node);
// A claim read while the tool looks for its targets: true when the frame was an Address
// Claimed. Printed, its source kept for the account, and a job's target marked detected.
bool onAddressClaim(ToolNode& node, const CanFrame& frame);
// One console line with the claim's source and NAME fields.
void printClaim(const ToolNode& node, const CanFrame& frame);
