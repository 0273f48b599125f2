// Frames between the adapter's record and the kernel's can_frame, and the receive with the
// kernel's time stamp.
#include "can/socketcan_frame.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>

namespace {
constexpr uint64_t kMicrosPerSecond = 1000000;
}  // namespace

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

bool socketCanStampReceived(int fd) {
  const int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) == 0;
}

ssize_t socketCanReceive(int fd, can_frame* frame, ReceiveTime* time) {
  iovec part{frame, sizeof *frame};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  *time = ReceiveTime{};
  const ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT);
  if (n < 0) {
    return n;
  }
  for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr;
       item = CMSG_NXTHDR(&message, item)) {
    if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_TIMESTAMP &&
        item->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
      timeval stamp{};
      std::memcpy(&stamp, CMSG_DATA(item), sizeof stamp);
      time->micros = static_cast<uint64_t>(stamp.tv_sec) * kMicrosPerSecond +
                     static_cast<uint64_t>(stamp.tv_usec);
      time->clock = ReceiveClock::Wall;
    }
  }
  return n;
}
