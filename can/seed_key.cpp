// Seed-to-key computation; shared by the tool and the simulated device that checks it.
#include "can/seed_key.h"

#include "build_config.h"

uint16_t crc16Msb(const uint8_t* bytes, uint16_t count, uint16_t initialValue,
                  uint16_t polynomial) {
  uint16_t reg = initialValue;
  for (uint16_t i = 0; i < count; ++i) {
    reg = static_cast<uint16_t>(reg ^ (static_cast<uint16_t>(bytes[i]) << 8));
    for (int bit = 0; bit < 8; ++bit) {
      if ((reg & 0x8000) != 0) {
        reg = static_cast<uint16_t>((reg << 1) ^ polynomial);
      } else {
        reg = static_cast<uint16_t>(reg << 1);
      }
    }
  }
  return reg;
}

uint16_t keyFromSeedWith(uint16_t seed, uint16_t initialValue, uint16_t polynomial) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(seed & 0xFF), static_cast<uint8_t>(seed >> 8)};
  const uint16_t reg = crc16Msb(bytes, 2, initialValue, polynomial);
  return static_cast<uint16_t>((reg >> 8) | (reg << 8));
}

uint16_t keyFromSeed(uint16_t seed) {
  return keyFromSeedWith(seed, kBuildKeyInitialValue, kBuildKeyPolynomial);
}
