// Frames as the tests write them.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "can/can_frame.h"

// A frame from its identifier, message type, length byte and leading data bytes; the bytes
// not given are zero.
inline CanFrame makeFrame(uint32_t id, uint8_t msgType, uint8_t len,
                          const std::vector<uint8_t>& data) {
  CanFrame frame{};
  frame.id = id;
  frame.msgType = msgType;
  frame.len = len;
  std::copy_n(data.begin(), std::min<size_t>(data.size(), 8), frame.data);
  return frame;
}

// A 29-bit data frame of length 8 (the frames of the exchange always carry eight bytes)
// unless told otherwise.
inline CanFrame extendedFrame(uint32_t id, const std::vector<uint8_t>& data, uint8_t len = 8) {
  return makeFrame(id, kMsgTypeExtended, len, data);
}
