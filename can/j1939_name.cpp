// NAME fields to bits and back.
#include "can/j1939_name.h"

namespace {

// Each field's lowest bit and width in the 64-bit NAME.
struct Field {
  int shift;
  int bits;
};
constexpr Field kIdentity{0, 21};
constexpr Field kManufacturer{21, 11};
constexpr Field kEcuInstance{32, 3};
constexpr Field kFunctionInstance{35, 5};
constexpr Field kFunction{40, 8};
constexpr Field kVehicleSystem{49, 7};  // bit 48 is reserved
constexpr Field kVehicleSystemInstance{56, 4};
constexpr Field kIndustryGroup{60, 3};
constexpr Field kArbitraryAddress{63, 1};

// The value is masked before it is shifted, so an oversized one loses its high bits instead of
// spilling into the neighbouring field: an ecuInstance of 9 (binary 1001) is cut to 1 and lands at
// bit 32.
uint64_t place(Field field, uint64_t value) {
  return (value & ((uint64_t{1} << field.bits) - 1)) << field.shift;
}

// Shifting down first lets one mask of the field's width drop everything above it: for
// kVehicleSystem, 15 bits remain after the shift by 49 and the mask 0x7F keeps the lower 7.
uint64_t take(Field field, uint64_t name) {
  return (name >> field.shift) & ((uint64_t{1} << field.bits) - 1);
}

}  // namespace

// The fields don't overlap, so OR joins them without carries. None covers bit 48, which therefore
// comes out 0.
uint64_t encodeName(const J1939Name& name) {
  return place(kIdentity, name.identityNumber) | place(kManufacturer, name.manufacturerCode) |
         place(kEcuInstance, name.ecuInstance) | place(kFunctionInstance, name.functionInstance) |
         place(kFunction, name.function) | place(kVehicleSystem, name.vehicleSystem) |
         place(kVehicleSystemInstance, name.vehicleSystemInstance) |
         place(kIndustryGroup, name.industryGroup) |
         place(kArbitraryAddress, name.arbitraryAddressCapable ? 1 : 0);
}

// The narrowing casts lose nothing, because take() returns no more bits than each field's width. A
// set bit 48 is ignored, so such a value does not survive decoding and encoding again unchanged.
J1939Name decodeName(uint64_t value) {
  J1939Name name{};
  name.identityNumber = static_cast<uint32_t>(take(kIdentity, value));
  name.manufacturerCode = static_cast<uint16_t>(take(kManufacturer, value));
  name.ecuInstance = static_cast<uint8_t>(take(kEcuInstance, value));
  name.functionInstance = static_cast<uint8_t>(take(kFunctionInstance, value));
  name.function = static_cast<uint8_t>(take(kFunction, value));
  name.vehicleSystem = static_cast<uint8_t>(take(kVehicleSystem, value));
  name.vehicleSystemInstance = static_cast<uint8_t>(take(kVehicleSystemInstance, value));
  name.industryGroup = static_cast<uint8_t>(take(kIndustryGroup, value));
  name.arbitraryAddressCapable = take(kArbitraryAddress, value) != 0;
  return name;
}

void nameToBytes(uint64_t value, uint8_t out[8]) {
  for (int i = 0; i < 8; ++i) {
    // Shifts make the byte order independent of the host's: out[0] gets bits 0-7, out[7] bits
    // 56-63.
    out[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

uint64_t nameFromBytes(const uint8_t bytes[8]) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    // The byte is widened before the shift, since a promoted int is too narrow for shifts of 32
    // and more.
    value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  }
  return value;
}
