// The tool's DM14 out and DM15 in, through the shared codec.
#include "flash/memory_access.h"

#include "flash/frame_out.h"
#include "flash/job.h"
#include "report/console.h"

// Builds and sends the tool's memory requests and draws error details from the device's responses.
// sendMemoryRequest encodes and sends a frame, then records the operation in job.account.request,
// which end reports copy. deviceErrorOf extracts the error that refusedOnSecurity later judges
// from the end report and deviceErrorText puts into words.
void encodeMemoryRequest(MemCommand command, uint32_t pointer, uint16_t key, uint16_t length,
                         uint8_t out[8]) {
  encodeMemoryRequest(MemRequest{command, length, pointer, key}, out);
}

SendResult sendMemoryRequest(FlashJob& job, MemCommand command, uint32_t pointer, uint16_t key,
                             uint16_t length) {
  uint8_t data[8];
  encodeMemoryRequest(command, pointer, key, length, data);
  const SendResult sent = sendFrame(
      job, FrameSpec{kPriorityDefault, kPfMemoryAccessRequest, job.targetAddress, 8}, data);
  // A closing request is not recorded, so a failure reported after it still names the operation it
  // belongs to.
  if (command != MemCommand::OperationCompleted) {
    // The length is kept as its low 11 bits; the last field is true when the key differs from the
    // user level, as when a seed is answered.
    job.account.request =
        RequestRecord{static_cast<uint8_t>(command), pointer, static_cast<uint16_t>(length & 0x7FF),
                      key != job.settings.profile.userLevel};
  }
  return sent;
}

uint32_t memoryResponseErrorIndicator(const CanFrame& frame) {
  return decodeMemoryResponse(frame.data).errorIndicator;
}

MemResponse parseMemoryResponse(const CanFrame& frame) { return decodeMemoryResponse(frame.data); }

DeviceError deviceErrorOf(const MemResponse& response) {
  if (!carriesErrorIndicator(response)) {
    return DeviceError{};
  }
  return DeviceError{true, response.errorIndicator, response.extension};
}

bool refusedOnSecurity(const FlashJob& job) {
  const EndReport& end = job.account.end;
  // The cause is checked because an end report may also hold the error of a Busy answer, which is
  // no refusal.
  const bool refused = end.cause == EndCause::DeviceFailed || end.cause == EndCause::ReadRefused;
  return job.outcome == JobOutcome::Failed && refused && end.deviceError.present &&
         memErrorGroup(end.deviceError.code) == MemErrorGroup::Security;
}

std::string deviceErrorText(const DeviceError& error) {
  return formatText("error indicator 0x%06X (extension 0x%02X): %s, %s",
                    static_cast<unsigned>(error.code), static_cast<unsigned>(error.extension),
                    memErrorGroupName(memErrorGroup(error.code)),
                    memErrorMeaning(error.code).c_str());
}
