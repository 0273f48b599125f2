// Texts of the account: the request, what was awaited, and each cause in the operator's words.
#include "flash/run_account.h"

#include <cstdio>

#include "can/j1939.h"
#include "flash/job.h"
#include "flash/memory_access.h"
#include "flash/programming.h"
#include "report/console.h"

namespace {

// After a refusal in the security group: whose fault it is, for the line's staff.
constexpr const char* kStationFaultText =
    " The device refused the key, the user level or the profile: a station fault, not the "
    "unit's.";

// "the Write of 1024 bytes at 0x08010800", "the Boot Load at 0x08000000 with its key".
std::string requestText(const RequestRecord& request) {
  if (request.command == RequestRecord::kNoRequest) {
    return "the first request";
  }
  const auto command = static_cast<MemCommand>(request.command);
  std::string text = std::string("the ") + memCommandName(command);
  if (command == MemCommand::Write || command == MemCommand::Read) {
    text += formatText(" of %u bytes", static_cast<unsigned>(request.length));
  }
  text += formatText(" at 0x%08X", static_cast<unsigned>(request.pointer));
  if (request.keyed) {
    text += " with its key";
  }
  return text;
}

// What the tool was waiting for in `state`.
std::string awaitedText(ProgState state, const RequestRecord& request) {
  const std::string req = requestText(request);
  switch (state) {
    case ProgState::BootGranted:
    case ProgState::StartGranted: return "for " + req + " to complete";
    case ProgState::EraseGranted: return "for the erase to complete";
    case ProgState::WriteRequested: return "for the Proceed after the device's Busy to " + req;
    case ProgState::AwaitingClearToSend: return "for a clear to send for the data of " + req;
    case ProgState::PacketsSent: return "for the acknowledgement of the data of " + req;
    case ProgState::ReadGranted: return "for the data of " + req;
    case ProgState::ReadReceived: return "for the Operation Completed of " + req;
    case ProgState::BlockDone:
    case ProgState::ImageSent: return "for the Operation Completed of " + req;
    default: return "for the answer to " + req;
  }
}

std::string seconds(uint64_t micros) {
  return formatText("%.1f s", static_cast<double>(micros) / 1e6);
}

// A refused Write that jumped: it opened a range of data that does not follow the data before
// it (or, the first one, the area's start), which a device that takes Writes only in order
// refuses.
bool writeJumped(const FlashJob& job, const RequestRecord& request) {
  if (request.command != static_cast<uint8_t>(MemCommand::Write)) {
    return false;
  }
  for (size_t i = 0; i < job.plan.ranges.size(); ++i) {
    if (job.plan.ranges[i].address == request.pointer) {
      return i > 0 || request.pointer != job.settings.profile.applicationStart;
    }
  }
  return false;
}

// What the operator can do about a device that does not read back.
std::string withoutReadBack(const FlashJob& job) {
  if (job.settings.verify == VerifyMode::Only) {
    return "Its image cannot be checked with --verify-only.";
  }
  return "The image was written but not verified, and the application was not started; flash "
         "without --verify for such a device.";
}

// Causes in the memory-access exchange: the device's answers to the requests.
std::string exchangeFailureText(const FlashJob& job) {
  const EndReport& end = job.account.end;
  const std::string req = requestText(end.request);
  switch (end.cause) {
    case EndCause::DeviceFailed: {
      std::string text = "The device reported Operation Failed for " + req;
      if (end.state == ProgState::BlockDone || end.state == ProgState::ImageSent) {
        text += ", after taking its data";
      } else if (end.state == ProgState::EraseGranted) {
        text += ", while erasing";
      } else if (end.state == ProgState::Finished) {
        text += ", after it had completed";
      }
      if (end.deviceError.present) {
        text += " (" + deviceErrorText(end.deviceError) + ")";
      } else if (end.errorIndicator != kNoErrorIndicator) {
        text += formatText(" (error indicator 0x%06X)", static_cast<unsigned>(end.errorIndicator));
      }
      text += ".";
      if (refusedOnSecurity(job)) {
        text += kStationFaultText;
      }
      if (end.state == ProgState::WriteRequested && writeJumped(job, end.request)) {
        text += formatText(
            " That Write skipped the erased bytes before 0x%08X, which hold no data; a device "
            "that takes Writes only in order needs --fill-gaps, which writes the image as one "
            "run from 0x%08X.",
            static_cast<unsigned>(end.request.pointer),
            static_cast<unsigned>(job.settings.profile.applicationStart));
      }
      return text;
    }
    case EndCause::UnusableAllowedLength:
      return formatText("The device allowed %u bytes for %s, which leaves nothing to send.",
                        static_cast<unsigned>(end.allowed), req.c_str());
    case EndCause::ResponseTimeout:
      return formatText("No answer to %s came within %s.", req.c_str(),
                        seconds(end.waitedMicros).c_str()) +
             (end.request.command == static_cast<uint8_t>(MemCommand::Read)
                  ? std::string(" The device may not allow its flash to be read back. ") +
                        withoutReadBack(job)
                  : std::string());
    case EndCause::ReadRefused:
      if (refusedOnSecurity(job)) {
        return "The device refused " + req + " (Operation Failed, " +
               deviceErrorText(end.deviceError) + ")." + kStationFaultText;
      }
      return "The device refused " + req + " (Operation Failed" +
             (end.deviceError.present ? ", " + deviceErrorText(end.deviceError) : std::string()) +
             "): it does not allow its flash to be read back. " + withoutReadBack(job);
    case EndCause::ReadLengthWrong:
      return formatText("The device answered %s with %u bytes instead of the %u granted.",
                        req.c_str(), static_cast<unsigned>(end.received),
                        static_cast<unsigned>(end.allowed));
    case EndCause::VerifyMismatch:
      return formatText(
          "Verify failed: the device's flash at 0x%08X holds 0x%02X where the image has 0x%02X "
          "(the first difference); %s.",
          static_cast<unsigned>(job.readBack.mismatchAddress),
          static_cast<unsigned>(job.readBack.actual), static_cast<unsigned>(job.readBack.expected),
          job.readBack.leftAsFound
              ? "nothing was written, and the final Boot Load left the device as it was found"
              : "the application was not started");
    default: break;  // the other groups' causes
  }
  return std::string();
}

// Causes in the transfer of a data block, either way.
std::string transportFailureText(const FlashJob& job) {
  const EndReport& end = job.account.end;
  const std::string req = requestText(end.request);
  switch (end.cause) {
    case EndCause::TransportAborted:
      return formatText("The device aborted the transfer of the data of %s: reason %u, %s.",
                        req.c_str(), static_cast<unsigned>(end.abortReason),
                        transportAbortReasonText(end.abortReason));
    case EndCause::UnexpectedTransport:
      return formatText(
          "The device sent a transport control frame (control byte 0x%02X) that fits no "
          "transfer in progress, while the tool waited %s.",
          static_cast<unsigned>(end.control), awaitedText(end.state, end.request).c_str());
    case EndCause::BadClearToSend:
      return formatText(
          "The device's clear to send asked for %u packets from packet %u, outside the %d "
          "packets announced for the data of %s.",
          static_cast<unsigned>(end.count), static_cast<unsigned>(end.next),
          static_cast<int>(job.transfer.packetCount), req.c_str());
    case EndCause::ClearToSendAmidWindow:
      return "The device sent a clear to send while the packets of its previous one were "
             "still going out, for the data of " +
             req + "; the tool aborted the transfer.";
    case EndCause::EarlyAcknowledgement:
      return "The device acknowledged the data of " + req + " before all of it was sent.";
    case EndCause::ReadTransportFailed:
      return formatText(
          "The tool aborted the transfer of the data of %s after %u of its %u packets: reason "
          "%u, %s.",
          req.c_str(), static_cast<unsigned>(end.count), static_cast<unsigned>(end.received),
          static_cast<unsigned>(end.abortReason), transportAbortReasonText(end.abortReason));
    default: break;  // the other groups' causes
  }
  return std::string();
}

// Causes of the run around the exchange: the bus, the adapter, the operator, the search.
std::string runFailureText(const FlashJob& job) {
  const EndReport& end = job.account.end;
  const std::string req = requestText(end.request);
  switch (end.cause) {
    case EndCause::Silence:
      return formatText("The device sent nothing for %s while the tool waited %s.",
                        seconds(end.waitedMicros).c_str(),
                        awaitedText(end.state, end.request).c_str());
    case EndCause::WriteFailed:
      return formatText("The CAN adapter did not take a frame of %s (status %Xh).", req.c_str(),
                        static_cast<unsigned>(end.adapterStatus));
    case EndCause::Interrupted:
      if (end.request.command == RequestRecord::kNoRequest) {
        return "Stopped by the operator before programming began; nothing was sent to the "
               "device.";
      }
      return "Stopped by the operator " +
             (end.state == ProgState::SendingPackets
                  ? "while the tool sent the data of " + requestText(end.request)
                  : "while the tool waited " + awaitedText(end.state, end.request)) +
             "; the device was told to close the operation.";
    case EndCause::AddressTaken: {
      const unsigned address = job.node.toolAddress;
      return formatText(
          "Another node (NAME %016llX) claimed the tool's address %u (0x%02X) before programming "
          "began: two nodes sending from one address corrupt each other's transfers. Nothing was "
          "sent to the device; choose another tool address.",
          static_cast<unsigned long long>(job.node.conflict.name), address, address);
    }
    case EndCause::NotDetected: {
      const unsigned waited = job.settings.waitForDeviceSeconds;
      std::string text =
          waited == 0 ? formatText(
                            "No address claim from address %u (0x%02X) came within 100 ms of the "
                            "Request for Address Claimed",
                            static_cast<unsigned>(job.targetAddress),
                            static_cast<unsigned>(job.targetAddress))
                      : formatText(
                            "No address claim from address %u (0x%02X) came within %u s of the "
                            "first Request for Address Claimed (--wait-for-device, asked once a "
                            "second)",
                            static_cast<unsigned>(job.targetAddress),
                            static_cast<unsigned>(job.targetAddress), waited);
      if (job.node.claims.count == 0) {
        return text + "; no node claimed an address.";
      }
      text += "; claims came from";
      for (uint8_t i = 0; i < job.node.claims.count; ++i) {
        text += formatText("%s 0x%02X", i == 0 ? "" : ",",
                           static_cast<unsigned>(job.node.claims.sources[i]));
      }
      return text + ".";
    }
    default: break;  // the other groups' causes
  }
  return std::string();
}

// The operator's words for why the run failed, from the group its cause belongs to.
std::string causeText(const FlashJob& job) {
  switch (job.account.end.cause) {
    case EndCause::DeviceFailed:
    case EndCause::UnusableAllowedLength:
    case EndCause::ResponseTimeout:
    case EndCause::ReadRefused:
    case EndCause::ReadLengthWrong:
    case EndCause::VerifyMismatch: return exchangeFailureText(job);
    case EndCause::TransportAborted:
    case EndCause::UnexpectedTransport:
    case EndCause::BadClearToSend:
    case EndCause::ClearToSendAmidWindow:
    case EndCause::EarlyAcknowledgement:
    case EndCause::ReadTransportFailed: return transportFailureText(job);
    case EndCause::Silence:
    case EndCause::WriteFailed:
    case EndCause::Interrupted:
    case EndCause::AddressTaken:
    case EndCause::NotDetected: return runFailureText(job);
    case EndCause::KeyUnavailable: return job.account.keyFailure;
    case EndCause::None: break;
  }
  return "The run ended without a recorded cause.";
}

// The cause, and for a --verify-only whose read-back failed that the device was left as it
// was found (said within a difference's own sentence).
std::string failureText(const FlashJob& job) {
  std::string text = causeText(job);
  const EndReport& end = job.account.end;
  if (end.deviceError.present && end.cause != EndCause::DeviceFailed &&
      end.cause != EndCause::ReadRefused) {
    text += " The device's latest Busy gave " + deviceErrorText(end.deviceError) + ".";
  }
  if (job.readBack.leftAsFound && job.account.end.cause != EndCause::VerifyMismatch) {
    return text + " The final Boot Load left the device as it was found.";
  }
  return text;
}

}  // namespace

// "Verified: ..." for a run whose ranges all read back equal to the image.
std::string verifiedText(const FlashJob& job) {
  const ReadBack& back = job.readBack;
  return formatText("Verified: the %llu bytes read back from the device equal the image (%s).",
                    static_cast<unsigned long long>(back.bytes),
                    seconds(back.endMicros - back.startMicros).c_str());
}

std::string describeEnd(const FlashJob& job, uint64_t nowMicros) {
  if (job.outcome == JobOutcome::Succeeded && !job.settings.readPath.empty()) {
    const ReadBack& back = job.readBack;
    return formatText("Read %llu bytes from the device (%s). Nothing was written.\n",
                      static_cast<unsigned long long>(back.readBytes),
                      seconds(back.endMicros - back.startMicros).c_str());
  }
  if (job.outcome == JobOutcome::Succeeded && job.settings.verify == VerifyMode::Only) {
    return verifiedText(job) + " Nothing was written.\n";
  }
  if (job.outcome == JobOutcome::Succeeded) {
    // The writing's own time: the read-back's is on the line of its own below, and asking the
    // started application for its software is no writing.
    uint64_t micros = nowMicros - job.clocks.programmingStartMicros;
    if (job.readBack.verified) {
      micros -= job.readBack.endMicros - job.readBack.startMicros;
    }
    micros -= job.identification.afterEndMicros - job.identification.afterStartMicros;
    // The bytes the device acknowledged: every byte of the ranges sent, the memory map's
    // total, with the padding to whole words and the gaps --fill-gaps fills.
    const uint64_t written = acknowledgedBytes(job);
    const double rate =
        micros == 0 ? 0.0
                    : static_cast<double>(written) / (static_cast<double>(micros) / 1e6) / 1000.0;
    // How often the transmit queue was full is in the run record: at the bus's speed it is
    // normal, and on this line it read like an error.
    std::string text =
        formatText("Wrote %llu bytes in %s, %.1f kB/s.\n", static_cast<unsigned long long>(written),
                   seconds(micros).c_str(), rate);
    if (job.readBack.verified) {
      text += verifiedText(job) + "\n";
    }
    return text;
  }
  if (job.outcome == JobOutcome::Running) {
    return "";
  }
  return failureText(job) + "\n";
}
