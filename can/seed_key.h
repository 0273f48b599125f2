// The key that answers a bootloader's seed: a 16-bit CRC, most significant bit first, over
// the seed's two bytes, with the result's bytes exchanged. The constants are build settings.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr uint16_t kNoKey = 0xFFFF;  // as a seed: no key needed; as a key: none sent

uint16_t crc16Msb(const uint8_t* bytes, uint16_t count, uint16_t initialValue, uint16_t polynomial);
// The key for a seed with the build's constants.
uint16_t keyFromSeed(uint16_t seed);
// The same computation with other constants (a bootloader with another secret).
uint16_t keyFromSeedWith(uint16_t seed, uint16_t initialValue, uint16_t polynomial);
