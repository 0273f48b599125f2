// Transitions of the programming exchange, driven by DM15 and TP.CM frames from the target
// and by the main loop's per-iteration calls.
#include "flash/programming.h"

#include "build_config.h"
#include "flash/block_transport.h"
#include "flash/job.h"
#include "flash/memory_access.h"
#include "flash/seed_key.h"
#include "platform/clock.h"

namespace {

constexpr uint64_t kMicrosPerSecond = 1000000;

// The exchange cannot go on: tell the device we are done and end the run as failed.
void closeAsFailed(FlashJob& job) {
  sendMemoryRequest(job, MemCommand::OperationCompleted, 0, kNoKey, 0);
  job.state = ProgState::Finished;
  job.outcome = JobOutcome::Failed;
}

// A granted Write leads to the transport, unless its allowed length cannot be carried:
// nothing to send (0), or more packets than the one-byte count can announce.
void startBlockTransport(FlashJob& job, uint16_t allowed) {
  job.allowedLength = allowed;
  const int32_t packets = packetsForAllowedLength(job.allowedLength);
  if (job.allowedLength == 0 || packets > kMaxPackets) {
    closeAsFailed(job);
    return;
  }
  sendRequestToSend(job, job.allowedLength);
  job.state = ProgState::AwaitingClearToSend;
}

// A Proceed for an operation that may carry a seed: 0xFFFF grants it, anything else is
// answered with the same request and the key, and the state stays.
void grantOrAnswerSeed(FlashJob& job, const MemResponse& response, MemCommand command,
                       uint16_t length, ProgState granted) {
  if (response.seed == kNoKey) {
    job.state = granted;
    return;
  }
  sendMemoryRequest(job, command, job.memoryAddress, keyFromSeed(response.seed), length);
}

}  // namespace

void startProgramming(FlashJob& job) {
  const uint64_t now = nowMicros(job.runtime.platform);
  job.lastCheckMicros = now;
  job.responseWaitMicros = 0;
  clearTransferFields(job);
  job.memoryAddress = 0;
  job.allowedLength = 0;
  job.imageData = job.image;
  job.imageLength = static_cast<int32_t>(job.loadedLength);
  sendMemoryRequest(job, MemCommand::BootLoad, kBootLoaderPointer, kBuildToolUserLevel, 0);
  job.pendingState = ProgState::BootRequested;
  job.state = ProgState::AwaitingResponse;
}

void onMemoryResponse(FlashJob& job, const CanFrame& frame) {
  const MemResponse response = parseMemoryResponse(frame);
  if (job.state == ProgState::AwaitingResponse) {
    job.state = job.pendingState;
  }

  switch (response.status) {
    case MemStatus::Proceed:
      switch (job.state) {
        case ProgState::BootRequested:
          job.memoryAddress = kBootLoaderPointer;
          grantOrAnswerSeed(job, response, MemCommand::BootLoad, 0, ProgState::BootGranted);
          break;
        case ProgState::WriteRequested: startBlockTransport(job, response.allowedLength); break;
        case ProgState::EraseRequested:
          grantOrAnswerSeed(job, response, MemCommand::Erase, 1, ProgState::EraseGranted);
          break;
        case ProgState::StartRequested:
          grantOrAnswerSeed(job, response, MemCommand::BootLoad, 0, ProgState::StartGranted);
          break;
        default: break;
      }
      break;

    case MemStatus::OperationCompleted:
      switch (job.state) {
        case ProgState::BootGranted:
          sendMemoryRequest(job, MemCommand::OperationCompleted, job.memoryAddress, kNoKey, 0);
          job.memoryAddress = kApplicationPointer;
          sendMemoryRequest(job, MemCommand::Erase, kApplicationPointer, kBuildToolUserLevel, 1);
          job.state = ProgState::EraseRequested;
          break;
        case ProgState::EraseGranted:
        case ProgState::BlockDone: job.state = ProgState::WriteDue; break;
        case ProgState::ImageSent:
          sendMemoryRequest(job, MemCommand::OperationCompleted,
                            job.memoryAddress + static_cast<uint32_t>(job.imageOffset), kNoKey,
                            static_cast<uint16_t>(job.blockLength));
          job.memoryAddress = kApplicationPointer;
          sendMemoryRequest(job, MemCommand::BootLoad, kApplicationPointer, kBuildToolUserLevel, 0);
          job.state = ProgState::StartRequested;
          break;
        case ProgState::StartGranted:
          sendMemoryRequest(job, MemCommand::OperationCompleted, job.memoryAddress, kNoKey, 0);
          job.outcome = JobOutcome::Succeeded;
          job.state = ProgState::Finished;
          break;
        default: break;
      }
      break;

    case MemStatus::OperationFailed: closeAsFailed(job); break;

    default:
      // Busy and the unnamed statuses: nothing beyond the pending step above.
      break;
  }
}

void onTransportControl(FlashJob& job, const CanFrame& frame) {
  if (job.state != ProgState::AwaitingClearToSend && job.state != ProgState::PacketsSent) {
    closeAsFailed(job);
    return;
  }
  switch (static_cast<TransportControl>(frame.data[0])) {
    case TransportControl::ClearToSend:
      if (frame.data[1] == job.packetCount) {
        job.bytesToPacketise = kBytesPerPacket * job.packetCount - 1;
        job.nextSequence = 1;
        job.bytesPacketised = 0;
        job.state = ProgState::SendingPackets;
      }
      break;
    case TransportControl::EndOfMessageAck:
      if (job.bytesToPacketise != 0) {
        closeAsFailed(job);
        break;
      }
      job.imageOffset += job.allowedLength;
      job.state = job.imageOffset < job.imageLength ? ProgState::BlockDone : ProgState::ImageSent;
      break;
    case TransportControl::Abort: closeAsFailed(job); break;
    default: break;
  }
}

void issueNextWrite(FlashJob& job) {
  if (job.state != ProgState::WriteDue) {
    return;
  }
  const int32_t remaining = job.imageLength - job.imageOffset;
  job.blockLength = static_cast<uint32_t>(remaining) < kMaxBlockLength
                        ? static_cast<uint32_t>(remaining)
                        : kMaxBlockLength;
  sendMemoryRequest(job, MemCommand::Write,
                    job.memoryAddress + static_cast<uint32_t>(job.imageOffset), kBuildToolUserLevel,
                    static_cast<uint16_t>(job.blockLength));
  job.pendingState = ProgState::WriteRequested;
  job.state = ProgState::AwaitingResponse;
}

void checkResponseTimeout(FlashJob& job) {
  const uint64_t now = nowMicros(job.runtime.platform);
  if (job.state == ProgState::AwaitingResponse) {
    job.responseWaitMicros += now - job.lastCheckMicros;
    if (job.responseWaitMicros / kMicrosPerSecond >= kResponseTimeoutSeconds) {
      job.outcome = JobOutcome::TimedOut;
    }
  } else {
    job.responseWaitMicros = 0;
  }
  job.lastCheckMicros = now;
}
