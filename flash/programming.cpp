// Transitions of the programming exchange, driven by DM15 and TP.CM frames from the target
// and by the main loop's per-iteration calls.
#include "flash/programming.h"

#include "can/j1939.h"
#include "can/seed_key.h"
#include "flash/block_receiver.h"
#include "flash/block_transport.h"
#include "flash/job.h"
#include "flash/key_program.h"
#include "flash/memory_access.h"
#include "flash/read_back.h"
#include "report/console.h"

namespace {

constexpr uint64_t kMicrosPerSecond = 1000000;

// The run's profile: where the application area starts, the user level of every opening
// request.
uint32_t areaStart(const FlashJob& job) { return job.settings.profile.applicationStart; }
uint16_t userLevel(const FlashJob& job) { return job.settings.profile.userLevel; }

// Starts the account of why the run ends; the first cause stands, except that a failure
// reported behind a success replaces it.
EndReport* reportEnd(FlashJob& job, EndCause cause) {
  if (job.outcome != JobOutcome::Running && job.outcome != JobOutcome::Succeeded) {
    return nullptr;
  }
  job.account.end = EndReport{};
  job.account.end.cause = cause;
  job.account.end.request = job.account.request;
  job.account.end.state = job.state;
  job.account.end.deviceError = job.account.busyError;  // the hold it ended in, if any
  return &job.account.end;
}

// The request just sent is answered next: its own wait starts now. Time spent before it, in
// a step that took a whole block between two looks at the timer, is no silence of the device.
void awaitResponse(FlashJob& job, ProgState pending, uint64_t now) {
  job.pendingState = pending;
  job.state = ProgState::AwaitingResponse;
  job.responseWaitMicros = 0;
  job.lastCheckMicros = now;
}

// The exchange cannot go on: give up a transfer that is still open (with `abortReason`),
// tell the device we are done and end the run as failed. The cause is reported already.
// The run ends whatever the adapter does with these frames: a refused abort still leaves the
// closing request to go, and after that nothing is left to tell the device.
void failExchange(FlashJob& job, uint8_t abortReason = kTpAbortOther) {
  static_cast<void>(abortTransfer(job, abortReason));
  static_cast<void>(abortReceive(job, abortReason));
  static_cast<void>(sendMemoryRequest(job, MemCommand::OperationCompleted, 0, kNoKey, 0));
  job.state = ProgState::Finished;
  job.outcome = JobOutcome::Failed;
}

void failExchange(FlashJob& job, EndCause cause, uint8_t abortReason = kTpAbortOther) {
  reportEnd(job, cause);
  failExchange(job, abortReason);
}

// Sends a DM14 of the exchange, its refusal decided at once (judgeSendResult); true when the
// run goes on, false when it ended here.
bool request(FlashJob& job, MemCommand command, uint32_t pointer, uint16_t key, uint16_t length) {
  return judgeSendResult(job, sendMemoryRequest(job, command, pointer, key, length));
}

// Marks the device holding the tool (Busy, a clear to send of no packets), or letting it go
// on (None); a hold of the same kind keeps its start.
void noteHold(FlashJob& job, HoldKind hold, uint64_t now) {
  RunTally& tally = job.tally;
  if (tally.hold != hold) {
    tally.hold = hold;
    tally.holdSinceMicros = now;
    tally.holdReportedMicros = tally.holdSinceMicros;
  }
}

// A clear to send for `count` packets from packet `next`, judged against the transfer record
// and the job's state: SendingPackets is the paced loop writing the granted window.
ClearToSendVerdict judgeClearToSend(const FlashJob& job, int32_t count, int32_t next) {
  return judgeClearToSend(job.transfer, job.state == ProgState::SendingPackets, count, next);
}

// A clear to send grants `count` packets from packet `next`. J1939-21 lets the receiver
// grant fewer than announced (a small buffer), hold the transfer with a count of 0, and ask
// again for packets already sent; anything else ends the run, a clear to send amid a window
// with J1939-21's own abort reason.
void takeClearToSend(FlashJob& job, int32_t count, int32_t next, uint64_t now) {
  const ClearToSendVerdict verdict = judgeClearToSend(job, count, next);
  noteHold(job, verdict == ClearToSendVerdict::Hold ? HoldKind::Window : HoldKind::None, now);
  switch (verdict) {
    case ClearToSendVerdict::Window: openPacketWindow(job, next, count); return;
    case ClearToSendVerdict::Hold: return;  // the rest comes with a later clear to send
    case ClearToSendVerdict::AmidWindow:
      failExchange(job, EndCause::ClearToSendAmidWindow, kTpAbortCtsWhileSending);
      return;
    case ClearToSendVerdict::OutsideMessage:
    case ClearToSendVerdict::SkipsAhead: break;
  }
  if (EndReport* end = reportEnd(job, EndCause::BadClearToSend)) {
    end->count = static_cast<uint8_t>(count);
    end->next = static_cast<uint8_t>(next);
  }
  failExchange(job);
}

// Offset in `image` where the range of the current block ends. A job without ranges writes
// its image from the area's start, `imageLength` bytes.
int32_t currentRangeEnd(const FlashJob& job) {
  if (job.plan.rangeIndex >= job.plan.ranges.size()) {
    return job.imageLength;
  }
  const ImageRange& range = job.plan.ranges[job.plan.rangeIndex];
  return static_cast<int32_t>(range.address - areaStart(job) + range.length);
}

// The image bytes a block carries: what its Write asked, or the fewer the device allowed.
// J1939-73 lets a device allow less than asked, never more; more is taken as the asked length,
// so the device gets the same message as for a grant of exactly that, and the next Write starts
// where the asked bytes end. From 8 bytes on, the block also never leaves 1 to 7 bytes of the
// range: then it is fewer, so that 8 or more are left, and exactly what whole packets hold
// (7 x packets - 1 with the DM16 count byte), so the device, taking what the message carries,
// writes no byte that the next block writes again. An allowance too small for that is taken
// as it is.
int32_t usableLength(const FlashJob& job, int32_t allowed) {
  const auto asked = static_cast<int32_t>(job.blockLength);
  const int32_t granted = allowed < asked ? allowed : asked;
  const int32_t left = currentRangeEnd(job) - job.imageOffset - granted;
  if (left <= 0 || left >= static_cast<int32_t>(kMinLastBlockLength)) {
    return granted;
  }
  const int32_t most = granted - (static_cast<int32_t>(kMinLastBlockLength) - left);
  constexpr auto kPacketBytes = static_cast<int32_t>(kTpBytesPerPacket);
  const int32_t packets = (most + 1) / kPacketBytes;
  return packets >= 2 ? kPacketBytes * packets - 1 : granted;
}

// The device took the data of a block: on to the next block of the range, the start of the
// next range, or the end of the image.
void moveOnAfterBlock(FlashJob& job) {
  job.imageOffset += job.allowedLength;
  if (job.imageOffset < currentRangeEnd(job)) {
    job.state = ProgState::BlockDone;
  } else if (job.plan.rangeIndex + 1 < job.plan.ranges.size()) {
    job.plan.rangeIndex += 1;
    job.imageOffset =
        static_cast<int32_t>(job.plan.ranges[job.plan.rangeIndex].address - areaStart(job));
    job.state = ProgState::BlockDone;
  } else {
    job.state = ProgState::ImageSent;
  }
}

// The device has the bytes of a block: they count as acknowledged.
void countBlockAcknowledged(FlashJob& job, int32_t bytes) {
  job.tally.blocks += 1;
  job.plan.bytesAcknowledged += bytes;
}

// A block of fewer than 8 bytes goes as a DM16 in one frame: J1939-21 carries a message of 8
// bytes or fewer without the transport, so no acknowledgement comes; the device's Operation
// Completed that follows says the bytes are written.
void sendBlockInOneFrame(FlashJob& job) {
  if (!judgeSendResult(job, sendSingleFrameData(job, job.allowedLength))) {
    return;
  }
  job.plan.bytesAwaitingCompletion = job.allowedLength;
  moveOnAfterBlock(job);
}

// A granted Write leads to the transport, or for fewer than 8 bytes to one frame, unless
// nothing is allowed at all.
void startBlockTransport(FlashJob& job, uint16_t allowed) {
  job.plan.lastAllowed = allowed;
  job.allowedLength = usableLength(job, allowed);
  if (job.allowedLength <= 0) {
    if (EndReport* end = reportEnd(job, EndCause::UnusableAllowedLength)) {
      end->allowed = allowed;
    }
    failExchange(job);
    return;
  }
  if (job.allowedLength <= kMaxSingleFrameData) {
    sendBlockInOneFrame(job);
    return;
  }
  if (!judgeSendResult(job, sendRequestToSend(job, job.allowedLength))) {
    return;
  }
  job.state = ProgState::AwaitingClearToSend;
}

// A seed that gets no key ends the run: the device must not be left waiting for one.
void failForKey(FlashJob& job, const std::string& why) {
  reportEnd(job, EndCause::KeyUnavailable);
  job.account.keyFailure = why;
  failExchange(job);
}

// A seed is answered with the same request and its key: the profile's CRC at once, or, from
// its key program, once the loop finds the program's answer (pollPendingKey). A profile
// without a key, or a program that cannot be started, ends the run.
void answerSeed(FlashJob& job, MemCommand command, uint32_t pointer, uint16_t seed, uint16_t length,
                uint64_t now) {
  const DeviceProfile& profile = job.settings.profile;
  switch (profile.key) {
    case KeyMethod::Crc16:
      request(job, command, pointer,
              keyFromSeedWith(seed, profile.keyInitialValue, profile.keyPolynomial), length);
      return;
    case KeyMethod::None:
      failForKey(job, formatText("The device asked for a key (seed %04X), but the profile %s "
                                 "has none (key = \"none\").",
                                 static_cast<unsigned>(seed), profile.name.c_str()));
      return;
    case KeyMethod::Command: break;
  }
  PendingKey& pending = job.pendingKey;
  std::string why;
  if (!startKeyProgram(job.node.programs, profile, seed, now, pending.run, why)) {
    failForKey(job, "No key for the seed " + formatText("%04X", static_cast<unsigned>(seed)) +
                        ": " + why + ".");
    return;
  }
  pending.active = true;
  pending.command = command;
  pending.pointer = pointer;
  pending.length = length;
}

// A Proceed for an operation that may carry a seed: 0xFFFF grants it, anything else is
// answered with the same request and the key, and the state stays.
void grantOrAnswerSeed(FlashJob& job, const MemResponse& response, MemCommand command,
                       uint16_t length, ProgState granted, uint64_t now) {
  if (response.seed == kNoKey) {
    job.state = granted;
    return;
  }
  job.tally.keyedRepeats += 1;
  answerSeed(job, command, job.memoryAddress, response.seed, length, now);
}

// ---- Reading back what was written (--verify, --verify-only) ----

void startApplication(FlashJob& job) {
  job.memoryAddress = areaStart(job);
  if (!request(job, MemCommand::BootLoad, areaStart(job), userLevel(job), 0)) {
    return;
  }
  job.state = ProgState::StartRequested;
}

// A read-back that cannot go on, its cause reported. After --verify the run ends here, the
// application not started. --verify-only wrote nothing, so it first leaves the device as it
// found it: the Read given up and closed (at `pointer` for `length` bytes when it completed),
// the final Boot Load, and the failure once that is done.
void failReadBack(FlashJob& job, uint32_t pointer = 0, uint16_t length = 0) {
  if (!leavesFlashAlone(job)) {
    failExchange(job);
    return;
  }
  static_cast<void>(abortReceive(job, kTpAbortOther));
  job.readBack.failed = true;
  if (!request(job, MemCommand::OperationCompleted, pointer, kNoKey, length)) {
    return;
  }
  startApplication(job);
}

// The next Read, timed like a Write; once every range has read back equal to the image, the
// application is started.
void requestNextRead(FlashJob& job, uint64_t now) {
  uint32_t pointer = 0;
  uint16_t length = 0;
  if (!nextRead(job, &pointer, &length)) {
    job.readBack.verified = true;
    job.readBack.endMicros = now;
    startApplication(job);
    return;
  }
  job.readBack.pointer = pointer;
  job.readBack.length = length;
  clearReceive(job.receive);
  if (!request(job, MemCommand::Read, pointer, userLevel(job), length)) {
    return;
  }
  awaitResponse(job, ProgState::ReadRequested, now);
}

void startReadBack(FlashJob& job, uint64_t now) {
  job.memoryAddress = areaStart(job);
  job.readBack = ReadBack{};
  job.readBack.startMicros = now;
  requestNextRead(job, now);
}

// A Proceed for the Read: a seed is answered as for the other operations; a grant of fewer
// bytes than asked shortens this Read (the next one starts behind it). A device that leaves
// the count at 0, or grants more than asked, is read for what was asked.
void takeReadProceed(FlashJob& job, const MemResponse& response, uint64_t now) {
  if (response.seed != kNoKey) {
    answerSeed(job, MemCommand::Read, job.readBack.pointer, response.seed, job.readBack.length,
               now);
    return;
  }
  if (response.allowedLength != 0 && response.allowedLength < job.readBack.length) {
    job.readBack.length = response.allowedLength;
  }
  clearReceive(job.receive);
  job.state = ProgState::ReadGranted;
}

// The Read's DM16 is in: its data must be what was granted, and is compared with the image.
void takeReadMessage(FlashJob& job) {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  const bool whole = receivedData(job.receive, &data, &length);
  if (!whole || length != job.readBack.length) {
    if (EndReport* end = reportEnd(job, EndCause::ReadLengthWrong)) {
      end->received = whole ? length : 0;
      end->allowed = job.readBack.length;
    }
    failReadBack(job);
    return;
  }
  compareReadBack(job, job.readBack.pointer, data, length);
  job.state = ProgState::ReadReceived;
}

// What a step of the Read's transfer came to, then what became of the clear to send or
// acknowledgement it sent: a message that is in is judged first, as it was complete before
// the acknowledgement went out.
void takeReceiveStep(FlashJob& job, ReceiveStep step) {
  const ReceiveResult result = step.result;
  if (result == ReceiveResult::Complete) {
    takeReadMessage(job);
  } else if (result == ReceiveResult::Failed) {
    const bool byDevice = job.receive.abortedByDevice;
    if (EndReport* end =
            reportEnd(job, byDevice ? EndCause::TransportAborted : EndCause::ReadTransportFailed)) {
      end->abortReason = job.receive.abortReason;
      // Packets in before the first missing one; none when no request to send came.
      end->count = static_cast<uint8_t>(job.receive.next > 0 ? job.receive.next - 1 : 0);
      end->received = job.receive.packets;
    }
    failReadBack(job);
    return;
  }
  judgeSendResult(job, step.sent);
}

// The difference itself stays in job.readBack, where the comparison put it.
void reportMismatch(FlashJob& job) { reportEnd(job, EndCause::VerifyMismatch); }

// The Read is completed: a difference ends the read-back (failReadBack); otherwise the Read
// is closed and the next one asked for.
void completeRead(FlashJob& job, uint64_t now) {
  if (job.readBack.mismatch) {
    reportMismatch(job);
    failReadBack(job, job.readBack.pointer, job.readBack.length);
    return;
  }
  if (!request(job, MemCommand::OperationCompleted, job.readBack.pointer, kNoKey,
               job.readBack.length)) {
    return;
  }
  requestNextRead(job, now);
}

// A TP.CM while the Read's data is due: the device's request to send or abort; anything else
// fits no transfer of this direction.
void onReadTransportControl(FlashJob& job, const CanFrame& frame, uint64_t now) {
  const uint8_t control = frame.data[0];
  if (control != kTpCmRequestToSend && control != kTpCmAbort) {
    if (EndReport* end = reportEnd(job, EndCause::UnexpectedTransport)) {
      end->control = control;
    }
    failReadBack(job);
    return;
  }
  takeReceiveStep(job, receiveControl(job, frame, now));
}

// A Proceed: what it grants depends on the request it answers.
void takeProceed(FlashJob& job, const MemResponse& response, uint64_t now) {
  switch (job.state) {
    case ProgState::BootRequested:
      job.memoryAddress = job.settings.profile.bootloader;
      grantOrAnswerSeed(job, response, MemCommand::BootLoad, 0, ProgState::BootGranted, now);
      break;
    case ProgState::WriteRequested: startBlockTransport(job, response.allowedLength); break;
    case ProgState::EraseRequested:
      grantOrAnswerSeed(job, response, MemCommand::Erase, 1, ProgState::EraseGranted, now);
      break;
    case ProgState::StartRequested:
      grantOrAnswerSeed(job, response, MemCommand::BootLoad, 0, ProgState::StartGranted, now);
      break;
    case ProgState::ReadRequested: takeReadProceed(job, response, now); break;
    default: break;
  }
}

// The device is in its bootloader: the Boot Load is closed, then the application area erased,
// or with --verify-only read back as it stands (no erase, no Write).
void closeBootLoadThenErase(FlashJob& job, uint64_t now) {
  if (!request(job, MemCommand::OperationCompleted, job.memoryAddress, kNoKey, 0)) {
    return;
  }
  if (leavesFlashAlone(job)) {
    startReadBack(job, now);
    return;
  }
  job.memoryAddress = areaStart(job);
  if (!request(job, MemCommand::Erase, areaStart(job), userLevel(job), 1)) {
    return;
  }
  job.state = ProgState::EraseRequested;
}

// The last block is written: its Write is closed, then the image read back (--verify) or
// the application started.
void closeLastWriteThenFinish(FlashJob& job, uint64_t now) {
  if (!request(job, MemCommand::OperationCompleted,
               job.memoryAddress + static_cast<uint32_t>(job.imageOffset), kNoKey,
               static_cast<uint16_t>(job.blockLength))) {
    return;
  }
  if (job.settings.verify != VerifyMode::None) {
    startReadBack(job, now);
    return;
  }
  startApplication(job);
}

// The Operation Completed of a block sent in one frame is the device's word that it has the
// bytes; a block that came over the transport was counted at its acknowledgement.
void countSingleFrameBlock(FlashJob& job) {
  if (job.plan.bytesAwaitingCompletion > 0) {
    countBlockAcknowledged(job, job.plan.bytesAwaitingCompletion);
    job.plan.bytesAwaitingCompletion = 0;
  }
}

// An Operation Completed: the step it ends decides the next one.
void takeOperationCompleted(FlashJob& job, uint64_t now) {
  switch (job.state) {
    case ProgState::BootGranted: closeBootLoadThenErase(job, now); break;
    case ProgState::EraseGranted: job.state = ProgState::WriteDue; break;
    case ProgState::BlockDone:
      countSingleFrameBlock(job);
      job.state = ProgState::WriteDue;
      break;
    case ProgState::ImageSent:
      countSingleFrameBlock(job);
      closeLastWriteThenFinish(job, now);
      break;
    case ProgState::StartGranted:
      // Decided like every frame of the exchange: the device starts the application only
      // once it has this closing request.
      if (!request(job, MemCommand::OperationCompleted, job.memoryAddress, kNoKey, 0)) {
        break;
      }
      // --verify-only whose read-back failed: the device is as it was found, the run failed.
      job.readBack.leftAsFound = job.readBack.failed;
      job.outcome = job.readBack.failed ? JobOutcome::Failed : JobOutcome::Succeeded;
      job.state = ProgState::Finished;
      break;
    case ProgState::ReadReceived: completeRead(job, now); break;
    case ProgState::ReadGranted:
      // Completed without its data.
      if (EndReport* end = reportEnd(job, EndCause::ReadLengthWrong)) {
        end->allowed = job.readBack.length;
      }
      failReadBack(job);
      break;
    default: break;
  }
}

// An Operation Failed ends the run, for a Read as the device's refusal to be read back.
void takeOperationFailed(FlashJob& job, const CanFrame& frame) {
  const bool reading = job.state == ProgState::ReadRequested || job.state == ProgState::ReadGranted;
  if (EndReport* end = reportEnd(job, reading ? EndCause::ReadRefused : EndCause::DeviceFailed)) {
    end->status = static_cast<uint8_t>(MemStatus::OperationFailed);
    end->errorIndicator = memoryResponseErrorIndicator(frame);
    end->deviceError = deviceErrorOf(parseMemoryResponse(frame));
  }
  if (reading || job.state == ProgState::ReadReceived) {
    failReadBack(job);
    return;
  }
  failExchange(job);
}

}  // namespace

void startProgramming(FlashJob& job, uint64_t now) {
  job.lastCheckMicros = now;
  job.responseWaitMicros = 0;
  job.clocks.lastHeardMicros = now;
  job.clocks.programmingStartMicros = now;
  clearTransferFields(job);
  job.memoryAddress = 0;
  job.allowedLength = 0;
  if (job.plan.ranges.empty()) {
    job.imageLength = static_cast<int32_t>(job.loadedLength);
  } else {
    job.imageLength = static_cast<int32_t>(rangesLength(job.plan.ranges));
    job.imageOffset = static_cast<int32_t>(job.plan.ranges.front().address - areaStart(job));
  }
  if (!request(job, MemCommand::BootLoad, job.settings.profile.bootloader, userLevel(job), 0)) {
    return;
  }
  awaitResponse(job, ProgState::BootRequested, now);
}

void onMemoryResponse(FlashJob& job, const CanFrame& frame, uint64_t now) {
  const MemResponse response = parseMemoryResponse(frame);
  if (job.state == ProgState::AwaitingResponse) {
    job.state = job.pendingState;
  }
  if (response.status == MemStatus::Busy) {
    job.tally.busyAnswers += 1;
  }
  job.account.busyError =
      response.status == MemStatus::Busy ? deviceErrorOf(response) : DeviceError{};
  noteHold(job, response.status == MemStatus::Busy ? HoldKind::Busy : HoldKind::None, now);
  switch (response.status) {
    case MemStatus::Proceed: takeProceed(job, response, now); break;
    case MemStatus::OperationCompleted: takeOperationCompleted(job, now); break;
    case MemStatus::OperationFailed: takeOperationFailed(job, frame); break;
    default:
      // Busy and the unnamed statuses: nothing beyond the pending step above.
      break;
  }
}

void onTransportControl(FlashJob& job, const CanFrame& frame, uint64_t now) {
  if (job.state == ProgState::ReadGranted) {
    onReadTransportControl(job, frame, now);  // the tool is the receiver here
    return;
  }
  const uint8_t control = frame.data[0];
  if (control == kTpCmEndOfMessageAck || control == kTpCmAbort) {
    job.transfer.open = false;  // the receiver has closed its side either way
    job.transfer.windowLeaving = false;
  }
  if (job.state != ProgState::AwaitingClearToSend && job.state != ProgState::PacketsSent) {
    // Nothing here can take it. A clear to send amid a window is J1939-21's own abort case.
    const bool amidWindow =
        control == kTpCmClearToSend &&
        judgeClearToSend(job, frame.data[1], frame.data[2]) == ClearToSendVerdict::AmidWindow;
    if (EndReport* end = reportEnd(job, amidWindow              ? EndCause::ClearToSendAmidWindow
                                        : control == kTpCmAbort ? EndCause::TransportAborted
                                                                : EndCause::UnexpectedTransport)) {
      end->control = frame.data[0];
      end->abortReason = frame.data[1];
    }
    failExchange(job, amidWindow ? kTpAbortCtsWhileSending : kTpAbortOther);
    return;
  }
  switch (control) {
    case kTpCmClearToSend: takeClearToSend(job, frame.data[1], frame.data[2], now); break;
    case kTpCmEndOfMessageAck:
      if (!acknowledgementFits(job.transfer)) {
        failExchange(job, EndCause::EarlyAcknowledgement);
        break;
      }
      countBlockAcknowledged(job, job.allowedLength);
      moveOnAfterBlock(job);
      break;
    case kTpCmAbort:
      noteHold(job, HoldKind::None, now);
      if (EndReport* end = reportEnd(job, EndCause::TransportAborted)) {
        end->abortReason = frame.data[1];
      }
      failExchange(job);
      break;
    default: break;
  }
}

void issueNextWrite(FlashJob& job, uint64_t now) {
  if (job.state != ProgState::WriteDue) {
    return;
  }
  const auto remaining = static_cast<uint32_t>(currentRangeEnd(job) - job.imageOffset);
  const uint32_t longest = job.settings.profile.maxWrite;
  job.blockLength = remaining < longest ? remaining : longest;
  // A DM16 under 9 bytes does not travel over the transport protocol (it goes in one frame,
  // to a device that allows no more), so a range never ends in a block of 1 to 7 bytes: this
  // one leaves the last one 8. What it leaves is counted from what the device will likely
  // allow, the length it allowed last time when less.
  const uint32_t expected = job.plan.lastAllowed > 0 && job.plan.lastAllowed < job.blockLength
                                ? job.plan.lastAllowed
                                : job.blockLength;
  const uint32_t left = remaining - expected;
  if (left > 0 && left < kMinLastBlockLength && expected >= 2 * kMinLastBlockLength - left) {
    job.blockLength = expected - (kMinLastBlockLength - left);
  }
  if (!request(job, MemCommand::Write, job.memoryAddress + static_cast<uint32_t>(job.imageOffset),
               userLevel(job), static_cast<uint16_t>(job.blockLength))) {
    return;
  }
  awaitResponse(job, ProgState::WriteRequested, now);
}

void checkWaitLimit(FlashJob& job, uint64_t now) {
  if (job.outcome != JobOutcome::Running || job.settings.waitLimitSeconds == 0) {
    return;
  }
  switch (job.state) {
    case ProgState::AwaitingResponse:  // the response timer's
    case ProgState::SendingPackets:    // the tool's own turn
    case ProgState::WriteDue:
    case ProgState::Finished: return;
    default: break;
  }
  // The tool waits from its own last frame of the exchange, or the device's, whichever
  // came later: the time the tool spends sending is no silence of the device's.
  const uint64_t since = job.clocks.lastSentMicros > job.clocks.lastHeardMicros
                             ? job.clocks.lastSentMicros
                             : job.clocks.lastHeardMicros;
  if (now - since >= uint64_t{job.settings.waitLimitSeconds} * kMicrosPerSecond) {
    if (EndReport* end = reportEnd(job, EndCause::Silence)) {
      end->waitedMicros = now - since;
    }
    // The run ends as timed out whatever the adapter does with the aborts.
    static_cast<void>(abortTransfer(job, kTpAbortTimeout));
    static_cast<void>(abortReceive(job, kTpAbortTimeout));
    job.outcome = JobOutcome::TimedOut;
  }
}

void stopByOperator(FlashJob& job) {
  if (job.outcome != JobOutcome::Running) {
    return;
  }
  reportEnd(job, EndCause::Interrupted);
  if (job.account.request.command != RequestRecord::kNoRequest &&
      job.state != ProgState::Finished) {
    // The run ends as the operator asked, whatever the adapter does with these frames.
    static_cast<void>(abortTransfer(job, kTpAbortOther));
    static_cast<void>(abortReceive(job, kTpAbortOther));
    static_cast<void>(sendMemoryRequest(job, MemCommand::OperationCompleted, 0, kNoKey, 0));
  }
  job.state = ProgState::Finished;
  job.outcome = JobOutcome::Interrupted;
}

bool judgeSendResult(FlashJob& job, SendResult sent) {
  // Paced, a frame the adapter did not take is left to the response timer, the device's own
  // timers and the wait limit, as it always was. The fast sender would leave a gap in the
  // block, so it gives the run up at once instead, as an abort from the device does.
  if (sent.taken() || !job.settings.fast) {
    return true;
  }
  if (job.outcome == JobOutcome::Running) {
    if (EndReport* end = reportEnd(job, EndCause::WriteFailed)) {
      end->adapterStatus = sent.status;
    }
    failExchange(job);
  }
  return false;
}

void onTransportData(FlashJob& job, const CanFrame& frame, uint64_t now) {
  if (job.state == ProgState::ReadGranted) {
    takeReceiveStep(job, receiveDataPacket(job, frame, now));
  }
}

void onDataTransfer(FlashJob& job, const CanFrame& frame) {
  if (job.state == ProgState::ReadGranted && receiveSingleFrame(job.receive, frame)) {
    takeReadMessage(job);
  }
}

void checkResponseTimeout(FlashJob& job, uint64_t now) {
  if (job.state == ProgState::ReadGranted) {
    takeReceiveStep(job, checkReceiveTimers(job, now));  // T1 and T2 of the Read's data
  }
  if (job.state == ProgState::AwaitingResponse) {
    job.responseWaitMicros += now - job.lastCheckMicros;
    if (job.responseWaitMicros / kMicrosPerSecond >= job.settings.profile.responseTimeoutSeconds) {
      if (EndReport* end = reportEnd(job, EndCause::ResponseTimeout)) {
        end->state = job.pendingState;
        end->waitedMicros = job.responseWaitMicros;
      }
      job.outcome = JobOutcome::TimedOut;
    }
  } else {
    job.responseWaitMicros = 0;
  }
  job.lastCheckMicros = now;
}

void pollPendingKey(FlashJob& job, uint64_t now) {
  PendingKey& pending = job.pendingKey;
  if (!pending.active) {
    return;
  }
  const KeyAnswer answer = pollKeyProgram(job.node.programs, pending.run, now);
  if (answer.verdict == KeyVerdict::Pending) {
    return;
  }
  pending.active = false;
  if (answer.verdict == KeyVerdict::Failed) {
    failForKey(job, "No key for the device's seed: " + answer.reason + ".");
    return;
  }
  request(job, pending.command, pending.pointer, answer.key, pending.length);
}
