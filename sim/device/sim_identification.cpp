// The simulated device's identification: it answers a Request for Component, Software or ECU
// Identification with its texts, in one frame when they fit, otherwise over the
// connection-mode transport to the asker (its own J1939-21 sender: RTS out; the asker's clears
// to send, acknowledgement and abort in; T3/T4) or broadcast to everyone (BAM), or refuses them
// with a negative acknowledgement, or stays silent, as its options say.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "can/identification_codec.h"
#include "sim/device/sim_device_internal.h"

namespace {

std::string orDefault(const std::string& text, const std::string& fallback) {
  return text.empty() ? fallback : text;
}

// Several identifications separated by '*' (a trailing '*' ends the last one).
std::vector<std::string> splitSoftware(const std::string& text) {
  // The text after the last '*' is listed only when there is some: "A*B*" and "A*B" both give A
  // and B, and an empty text gives an empty list. An empty item between two '*' is kept.
  std::vector<std::string> list;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, kFieldEnd);) list.push_back(item);
  return list;
}

}  // namespace

// Builds the text from the device's state at the moment of the call, so the software answer can
// change once applicationWritten is set. A group other than the three gives an empty vector.
std::vector<uint8_t> simDeviceIdentification(const SimDevice& device, uint32_t pgn) {
  const SimDeviceOptions& o = device.options;
  char address[16];
  // Without a serial option the address makes one, which keeps devices at different addresses
  // apart: address 33 gives "SIM-0021".
  std::snprintf(address, sizeof address, "SIM-%04X", static_cast<unsigned>(o.address));
  const std::string serial = orDefault(o.serial, address);
  if (pgn == kPgnComponentIdentification) {
    return encodeIdentificationFields({"TAVRN", "SIM-BOOT", serial, "1"});
  }
  if (pgn == kPgnEcuIdentification) {
    return encodeIdentificationFields(
        {"SIM-BL-1", serial, "bench", "bootloader", "Tavrin", "SIM-HW-1"});
  }
  if (pgn == kPgnSoftwareIdentification) {
    const std::string before = orDefault(o.software, "SIM-APP-1.0");
    // Without softwareAfter the device goes on reporting the same software after a write as before
    // it.
    const std::string now = device.applicationWritten ? orDefault(o.softwareAfter, before) : before;
    return encodeSoftwareIdentification(splitSoftware(now));
  }
  return {};
}

namespace simdev {

namespace {

// `head` is the control byte and its four parameters; the group the session is about fills the
// rest of the frame.
void scheduleIdentTpCm(SimDevice& device, uint64_t due, uint8_t destination, uint32_t pgn,
                       const uint8_t head[5]) {
  uint8_t data[8];
  std::memcpy(data, head, 5);
  writePgn(data + kTpCmPgnOffset, pgn);
  schedule(device, due,
           makeFrame(kPriorityTransport, kPfTransportControl, destination, device.options.address,
                     data));
}

// Packets `first` to `last` of `message` to `destination`, `gap` apart from `due`; returns
// when the last one goes.
uint64_t schedulePackets(SimDevice& device, const std::vector<uint8_t>& message, uint32_t first,
                         uint32_t last, uint8_t destination, uint64_t due, uint64_t gap) {
  uint64_t at = due;
  for (uint32_t p = first; p <= last; ++p, at += gap) {
    uint8_t data[8];
    // A short last packet keeps 0xFF in the bytes the message does not reach.
    std::memset(data, 0xFF, sizeof data);
    data[0] = static_cast<uint8_t>(p);
    // Packets count from 1 and carry 7 bytes each: for a 20-byte message packet 3 starts at byte
    // 14 and takes the remaining 6. A packet number past the message would make the subtraction
    // below wrap, so callers keep `last` within packetsOf.
    const size_t from = (p - 1) * size_t{kTpBytesPerPacket};
    const size_t count = std::min<size_t>(kTpBytesPerPacket, message.size() - from);
    std::memcpy(data + 1, message.data() + from, count);
    schedule(
        device, at,
        makeFrame(kPriorityTransport, kPfTransportData, destination, device.options.address, data));
  }
  // The loop has already stepped one gap past the last packet.
  return at - gap;
}

// Rounds up, so a partly filled packet counts: 21 bytes take 3 packets, 22 take 4.
uint32_t packetsOf(const std::vector<uint8_t>& message) {
  return static_cast<uint32_t>((message.size() + kTpBytesPerPacket - 1) / kTpBytesPerPacket);
}

// The announcement and the packets, to everyone, after any broadcast still going out.
void broadcast(SimDevice& device, uint32_t pgn, const std::vector<uint8_t>& message, uint64_t due) {
  // Data packets do not name their group, so two broadcasts from one address must not overlap: a
  // receiver could not tell their packets apart.
  const uint64_t start = std::max(due, device.broadcastFreeAt);
  const auto size = static_cast<uint32_t>(message.size());
  const uint32_t packets = packetsOf(message);
  const uint8_t head[5] = {kTpCmBroadcast, static_cast<uint8_t>(size & 0xFF),
                           static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(packets), 0xFF};
  scheduleIdentTpCm(device, start, kGlobalAddress, pgn, head);
  const uint64_t last =
      schedulePackets(device, message, 1, packets, kGlobalAddress,
                      start + kBroadcastPacketGapMicros, kBroadcastPacketGapMicros);
  // Leaves a gap after the last packet too, before the next announcement may go.
  device.broadcastFreeAt = last + kBroadcastPacketGapMicros;
}

// The next answer waiting for the transport, announced with its request to send.
void startNextSession(SimDevice& device, uint64_t due) {
  // One session at a time: while one is open this does nothing and the answer stays queued, so it
  // may be called after every push. endSession calls it again to take the next.
  IdentSession& session = device.identSession;
  if (session.open || device.identQueue.empty()) {
    return;
  }
  session.open = true;
  session.message = device.identQueue.front();
  device.identQueue.pop_front();
  session.packets = packetsOf(session.message.bytes);
  const auto size = static_cast<uint32_t>(session.message.bytes.size());
  const uint8_t head[5] = {kTpCmRequestToSend, static_cast<uint8_t>(size & 0xFF),
                           static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(session.packets),
                           0xFF};
  scheduleIdentTpCm(device, due, session.message.requester, session.message.pgn, head);
  // Counted from when the request to send goes out, not from when it is queued.
  device.identDeadline = due + kTpT3Micros;
}

// The session must be marked closed first, or startNextSession would return at once and the queue
// would stall. The deadline is cleared before that call because the call may set a new one.
void endSession(SimDevice& device, uint64_t due) {
  device.identSession.open = false;
  device.identDeadline = kNeverMicros;
  startNextSession(device, due);
}

void refuse(SimDevice& device, uint32_t pgn, uint8_t requester, uint64_t due) {
  uint8_t data[8];
  // The refusal goes to the global address, so the requester's address travels in the data to show
  // whom it concerns.
  encodeAcknowledgement(Acknowledgement{kAckNegative, 0xFF, requester, pgn}, data);
  schedule(device, due,
           makeFrame(kPriorityDefault, kPfAcknowledgement, kGlobalAddress, device.options.address,
                     data));
}

bool isIdentificationGroup(uint32_t pgn) {
  return pgn == kPgnComponentIdentification || pgn == kPgnSoftwareIdentification ||
         pgn == kPgnEcuIdentification;
}

}  // namespace

// True means the request was for an identification group and is dealt with, even when nothing is
// sent; false leaves it to the caller.
bool onIdentificationRequest(SimDevice& device, uint32_t pgn, uint8_t source, uint8_t destination,
                             uint64_t now) {
  if (!isIdentificationGroup(pgn)) {
    return false;
  }
  const bool toAll = destination == kGlobalAddress;
  if (source >= kNullAddress || device.lostAddress) {
    return true;  // nobody to answer, or no address to answer from
  }
  const uint64_t due = answerTime(device, now);
  // Built when the request arrives: an answer that waits in the queue keeps the text of that
  // moment, even if the application is written meanwhile.
  const std::vector<uint8_t> message = simDeviceIdentification(device, pgn);
  switch (device.options.identAnswer) {
    case SimIdentAnswer::Silent: return true;
    case SimIdentAnswer::Refuse:
      if (!toAll) {
        refuse(device, pgn, source, due);  // J1939-21: a global request gets no refusal
      }
      return true;
    case SimIdentAnswer::Direct:
    case SimIdentAnswer::Broadcast: break;
  }
  // Up to 8 bytes need no transport, whether the option says Direct or Broadcast. These groups
  // have no destination field, so the low byte of the PGN stands in its place and the frame is for
  // everyone.
  if (message.size() <= 8) {
    uint8_t data[8];
    std::memset(data, 0xFF, sizeof data);
    std::memcpy(data, message.data(), message.size());
    schedule(device, due,
             makeFrame(kPriorityIdentification, pgnPduFormat(pgn), pgnPduSpecific(pgn),
                       device.options.address, data));
  } else if (toAll || device.options.identAnswer == SimIdentAnswer::Broadcast) {
    broadcast(device, pgn, message, due);
  } else {
    device.identQueue.push_back(IdentMessage{pgn, source, message});
    startNextSession(device, due);
  }
  return true;
}

// Takes only frames from the open session's requester about its group; false leaves the frame to
// the caller. A request to send is never a reply to this sender, so it is passed on as well.
bool onIdentificationTpCm(SimDevice& device, const CanFrame& frame, uint8_t source, uint64_t now) {
  IdentSession& session = device.identSession;
  const uint8_t* d = frame.data;
  if (!session.open || source != session.message.requester ||
      readPgn(d + kTpCmPgnOffset) != session.message.pgn || d[0] == kTpCmRequestToSend) {
    return false;
  }
  const uint64_t due = answerTime(device, now);
  if (d[0] == kTpCmClearToSend) {
    const uint32_t count = d[1];
    const uint32_t next = d[2];
    // With 3 packets, a clear to send for 2 from packet 2 is accepted and one for 3 from packet 2
    // is refused. `next` is checked against the packet count before the subtraction, which could
    // otherwise wrap.
    if (count == 0) {
      device.identDeadline = now + kTpT4Micros;  // held: the next clear to send follows
    } else if (next < 1 || next > session.packets || count > session.packets - next + 1) {
      addViolation(device,
                   "CTS for %" PRIu32 " packets from %" PRIu32 " of the %" PRIu32
                   "-packet identification answer",
                   count, next, session.packets);
      const uint8_t head[5] = {kTpCmAbort, kTpAbortOther, 0xFF, 0xFF, 0xFF};
      // The abort has to be scheduled before endSession, which may replace session.message with
      // the next queued answer.
      scheduleIdentTpCm(device, due, source, session.message.pgn, head);
      endSession(device, due);
    } else {
      // The whole message stays in the session until it ends, so the asker may ask again for
      // packets already sent.
      const uint64_t last = schedulePackets(device, session.message.bytes, next, next + count - 1,
                                            source, due, kReadPacketGapMicros);
      device.identDeadline = last + kTpT3Micros;
    }
  } else if (d[0] == kTpCmEndOfMessageAck || d[0] == kTpCmAbort) {
    endSession(device, due);
  } else {
    // The session and its deadline stay as they were, so a proper reply can still follow or the
    // timeout ends it.
    addViolation(device, "TP.CM control byte 0x%02X for the identification answer", d[0]);
  }
  return true;
}

// Aborts the session that got no reply in time, then lets the next queued answer start at once.
void identificationTimedOut(SimDevice& device, uint64_t now) {
  IdentSession& session = device.identSession;
  device.identDeadline = kNeverMicros;
  if (!session.open) {
    return;
  }
  addViolation(device,
               "no clear to send or acknowledgement for the identification answer "
               "(PGN 0x%06" PRIX32 "): aborted",
               session.message.pgn);
  const uint8_t head[5] = {kTpCmAbort, kTpAbortTimeout, 0xFF, 0xFF, 0xFF};
  scheduleIdentTpCm(device, now, session.message.requester, session.message.pgn, head);
  endSession(device, now);
}

}  // namespace simdev
