// The frame record exchanged with every adapter backend. Its byte layout is the one the
// vendor's adapter library uses, so a backend can hand it across a DLL boundary unchanged.
#pragma once
#include <cstddef>
#include <cstdint>

struct CanFrame {
  uint32_t id;      // 11- or 29-bit identifier, right-aligned
  uint8_t msgType;  // kMsgTypeExtended | kMsgTypeRemote
  uint8_t len;      // 0..8
  uint8_t data[8];
};

inline constexpr uint8_t kMsgTypeStandard = 0x00;
inline constexpr uint8_t kMsgTypeRemote = 0x01;
inline constexpr uint8_t kMsgTypeExtended = 0x02;

static_assert(offsetof(CanFrame, id) == 0, "identifier at offset 0");
static_assert(offsetof(CanFrame, msgType) == 4, "message type at offset 4");
static_assert(offsetof(CanFrame, len) == 5, "length at offset 5");
static_assert(offsetof(CanFrame, data) == 6, "data at offset 6");
static_assert(sizeof(CanFrame) == 16, "16 bytes with the trailing padding");
