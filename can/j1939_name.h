// The J1939-81 NAME: its ten fields, their places in the 64-bit value, and the eight data
// bytes of Address Claimed that carry it (least significant byte first). The only place
// that knows the bit layout.
#pragma once
#include <cstdint>

struct J1939Name {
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

// Fields wider than their place are cut to it.
uint64_t encodeName(const J1939Name& name);
J1939Name decodeName(uint64_t value);
void nameToBytes(uint64_t value, uint8_t out[8]);
// All eight bytes, whatever length the frame that carried them had.
uint64_t nameFromBytes(const uint8_t bytes[8]);
