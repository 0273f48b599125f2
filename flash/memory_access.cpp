// DM14 encoding and DM15 decoding, bit for bit as the bootloader reads and writes them.
#include "flash/memory_access.h"

#include "build_config.h"
#include "flash/frame_out.h"
#include "flash/job.h"

namespace {
constexpr uint8_t kDm14ReservedBit = 0x01;
constexpr int kCommandShift = 1;
constexpr int kLengthHighShift = 5;
}  // namespace

const char* memStatusName(MemStatus status) {
  switch (status) {
    case MemStatus::Proceed: return "Proceed";
    case MemStatus::Busy: return "Busy";
    case MemStatus::OperationCompleted: return "OperationCompleted";
    case MemStatus::OperationFailed: return "OperationFailed";
  }
  return "unnamed status";
}

void encodeMemoryRequest(MemCommand command, uint32_t pointer, uint16_t key, uint16_t length,
                         uint8_t out[8]) {
  out[0] = static_cast<uint8_t>(length & 0xFF);
  out[1] = static_cast<uint8_t>((((length >> 8) & 0x07) << kLengthHighShift) |
                                ((static_cast<uint8_t>(command) & 0x07) << kCommandShift) |
                                kDm14ReservedBit);
  out[2] = static_cast<uint8_t>(pointer & 0xFF);
  out[3] = static_cast<uint8_t>((pointer >> 8) & 0xFF);
  out[4] = static_cast<uint8_t>((pointer >> 16) & 0xFF);
  out[5] = static_cast<uint8_t>((pointer >> 24) & 0xFF);
  out[6] = static_cast<uint8_t>(key & 0xFF);
  out[7] = static_cast<uint8_t>(key >> 8);
}

SendResult sendMemoryRequest(FlashJob& job, MemCommand command, uint32_t pointer, uint16_t key,
                             uint16_t length) {
  uint8_t data[8];
  encodeMemoryRequest(command, pointer, key, length, data);
  const SendResult sent = sendFrame(
      job, FrameSpec{kPriorityDefault, kPfMemoryAccessRequest, job.targetAddress, 8}, data);
  if (command != MemCommand::OperationCompleted) {
    job.account.request =
        RequestRecord{static_cast<uint8_t>(command), pointer, static_cast<uint16_t>(length & 0x7FF),
                      key != kBuildToolUserLevel};
  }
  return sent;
}

const char* memCommandName(MemCommand command) {
  switch (command) {
    case MemCommand::Erase: return "Erase";
    case MemCommand::Read: return "Read";
    case MemCommand::Write: return "Write";
    case MemCommand::OperationCompleted: return "Operation Completed";
    case MemCommand::BootLoad: return "Boot Load";
  }
  return "request";
}

uint32_t memoryResponseErrorIndicator(const CanFrame& frame) {
  return static_cast<uint32_t>(frame.data[2]) | (static_cast<uint32_t>(frame.data[3]) << 8) |
         (static_cast<uint32_t>(frame.data[4]) << 16);
}

MemResponse parseMemoryResponse(const CanFrame& frame) {
  MemResponse response{};
  response.allowedLength =
      static_cast<uint16_t>(frame.data[0] | (((frame.data[1] >> kLengthHighShift) & 0x07) << 8));
  response.status = static_cast<MemStatus>((frame.data[1] >> kCommandShift) & 0x07);
  response.seed = static_cast<uint16_t>(frame.data[6] | (frame.data[7] << 8));
  return response;
}
