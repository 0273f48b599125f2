// Frames between the adapter's record and the kernel's can_frame.
#include "can/socketcan_frame.h"

#include <cstring>

bool socketCanFromFrame(const CanFrame& frame, can_frame* out) {
  const bool extended = (frame.msgType & kMsgTypeExtended) != 0;
  if (frame.len > CAN_MAX_DLEN || frame.id > (extended ? CAN_EFF_MASK : CAN_SFF_MASK)) {
    return false;
  }
  *out = can_frame{};
  out->can_id = frame.id;
  if (extended) {
    out->can_id |= CAN_EFF_FLAG;
  }
  if ((frame.msgType & kMsgTypeRemote) != 0) {
    out->can_id |= CAN_RTR_FLAG;
  }
  out->len = frame.len;
  std::memcpy(out->data, frame.data, sizeof out->data);
  return true;
}

CanFrame socketCanToFrame(const can_frame& frame) {
  CanFrame out{};
  const bool extended = (frame.can_id & CAN_EFF_FLAG) != 0;
  out.id = frame.can_id & (extended ? CAN_EFF_MASK : CAN_SFF_MASK);
  out.msgType = static_cast<uint8_t>((extended ? kMsgTypeExtended : kMsgTypeStandard) |
                                     ((frame.can_id & CAN_RTR_FLAG) != 0 ? kMsgTypeRemote : 0));
  out.len = frame.len > CAN_MAX_DLEN ? static_cast<uint8_t>(CAN_MAX_DLEN) : frame.len;
  // Bytes past the length read as zero: the frame log shows all eight.
  std::memcpy(out.data, frame.data, out.len);
  return out;
}
