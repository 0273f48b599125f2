// The console line for an address claim seen while the tool looks for its target.
#pragma once
#include <cstddef>

#include "can/can_frame.h"

inline constexpr size_t kClaimLineMax = 160;

// Formats "Claim from address 0x..: function = ..." with "\n" for a claim frame, decoding
// all eight data bytes of the record whatever its length byte says; returns the length.
size_t formatClaimLine(const CanFrame& frame, char* out, size_t size);
