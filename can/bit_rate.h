// The four bit rates the tool speaks, in one table: the command line's kbit/s, which the
// adapter is opened at, the PCAN library's bit-rate code (BTR0/BTR1 of an SJA1000 at
// 16 MHz), which the launch options keep and the PCAN backend hands to the library, and the
// timing behind it. Every other place that knows a bit rate asks here.
#pragma once
#include <cstdint>

inline constexpr uint16_t kBitRate125k = 0x031C;
inline constexpr uint16_t kBitRate250k = 0x011C;
inline constexpr uint16_t kBitRate500k = 0x001C;
inline constexpr uint16_t kBitRate1M = 0x0014;

struct BitRate {
  int32_t kbits;                 // as typed on the command line
  uint16_t code;                 // the PCAN library's bit-rate code
  uint32_t bitsPerSecond;        // the rate on the wire
  uint32_t samplePointPermille;  // where the SJA1000 code samples each bit
};

inline constexpr BitRate kBitRates[] = {
    {125, kBitRate125k, 125000, 875},
    {250, kBitRate250k, 250000, 875},
    {500, kBitRate500k, 500000, 875},
    {1000, kBitRate1M, 1000000, 750},
};

// The entry for a rate in kbit/s, or null when the tool does not speak it.
const BitRate* bitRateForKbits(int64_t kbits);
// The entry for a PCAN bit-rate code, or null for any other code.
const BitRate* bitRateForCode(uint16_t code);
