// The fuzzer's input format: a sequence of 16-byte records, each one frame put on the bus
// and the delay before it. Shared by the fuzz target and the seed recorder.
//   0-1   delay before the frame in units of 100 us, little-endian
//   2     bit 0: 29-bit identifier; bit 1: remote request
//   3-6   identifier, little-endian (cut to 29 or 11 bits)
//   7     length byte, as received (not limited to 8)
//   8-15  data bytes
// Bytes after the last whole record: bit 0 of the first asks the run to identify the device
// (--identify), so the frames of that exchange are fuzzed too.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "can/can_frame.h"

inline constexpr size_t kFuzzRecordSize = 16;
inline constexpr uint64_t kFuzzDelayUnitMicros = 100;

struct FuzzRecord {
  uint64_t delayMicros;
  CanFrame frame;
};

std::vector<FuzzRecord> decodeFuzzRecords(const uint8_t* data, size_t size);
// Whether the input asks for --identify (its bytes after the last whole record).
bool fuzzIdentifies(const uint8_t* data, size_t size);
void encodeFuzzRecord(const FuzzRecord& record, std::vector<uint8_t>& out);
