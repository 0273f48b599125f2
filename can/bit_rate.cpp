// Lookups in the bit-rate table.
#include "can/bit_rate.h"

// Both lookups scan kBitRates for an exact match and return a pointer into that table, or null if
// none.
const BitRate* bitRateForKbits(int64_t kbits) {
  for (const BitRate& rate : kBitRates) {
    if (rate.kbits == kbits) {
      return &rate;
    }
  }
  return nullptr;
}

const BitRate* bitRateForCode(uint16_t code) {
  for (const BitRate& rate : kBitRates) {
    if (rate.code == code) {
      return &rate;
    }
  }
  return nullptr;
}
