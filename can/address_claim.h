// The tool's side of J1939 address claiming: its NAME, the ten Address Claimed frames,
// the Request for Address Claimed and the collection that finds the target. The tool only
// announces its address; it does not defend it.
#pragma once
#include <cstdint>

#include "can/can_frame.h"

struct FlashJob;

struct ToolName {
  uint32_t identityNumber;        // 21 bits
  uint16_t manufacturerCode;      // 11 bits
  uint8_t ecuInstance;            // 3 bits
  uint8_t functionInstance;       // 5 bits
  uint8_t function;               // 8 bits
  uint8_t vehicleSystem;          // 7 bits
  uint8_t vehicleSystemInstance;  // 4 bits
  uint8_t industryGroup;          // 3 bits
  bool arbitraryAddressCapable;
};

inline constexpr uint32_t kToolIdentityNumber = 0x145678;
inline constexpr uint8_t kToolFunction = 145;
inline constexpr uint32_t kClaimCollectMicros = 1000000;

// The eight data bytes of Address Claimed, least significant byte first.
void encodeName(const ToolName& name, uint8_t out[8]);
void initToolName(FlashJob& job);
void sendAddressClaim(FlashJob& job);
void requestAddressClaims(FlashJob& job);
// Reads claims until an empty read or one second; true when it stopped on the time limit.
bool collectClaims(FlashJob& job);
bool onAddressClaim(FlashJob& job, const CanFrame& frame);
void printClaim(FlashJob& job, const CanFrame& frame);
