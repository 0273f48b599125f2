// The identification exchange: Requests out, answers in by one frame, RTS/CTS or BAM, the
// negative acknowledgement, the exchange's end at T3.
#include "flash/identification.h"

#include <algorithm>

#include "flash/transfer_receiver.h"

namespace {

// The group of a frame in one frame: PDU format and PDU-specific byte (PDU 2).
uint32_t groupOf(const CanFrame& frame) {
  return pgnOf(identifierPduFormat(frame.id), identifierDestination(frame.id));
}

// The position found here is shared by groups and answers, so it names both a group and the state
// of its answer. It is -1 for a group not asked for, and callers check that before they index.
int32_t indexOf(const IdentificationExchange& ex, uint32_t pgn) {
  for (uint32_t i = 0; i < ex.groupCount; ++i) {
    if (ex.groups[i] == pgn) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

bool awaited(const IdentificationExchange& ex, uint32_t pgn) {
  const int32_t index = indexOf(ex, pgn);
  return index >= 0 && ex.answers[index] == IdentAnswer::Awaited;
}

// The span ends at groupCount, so the zeros in unused slots never pass for groups asked for. It
// points into the exchange itself and copies nothing.
std::span<const uint32_t> asked(const IdentificationExchange& ex) {
  return std::span<const uint32_t>(ex.groups, ex.groupCount);
}

IdentFrame toTarget(const IdentificationExchange& ex, const ReceiverReply& reply) {
  IdentFrame frame{kPriorityTransport, kPfTransportControl, ex.target, 8, {}};
  std::copy(reply.data, reply.data + 8, frame.data);
  return frame;
}

// A receiver step hands back a reply whether or not there is one to send; only one marked due goes
// out.
void addReply(std::vector<IdentFrame>& out, const IdentificationExchange& ex,
              const ReceiverReply& reply) {
  if (reply.due) {
    out.push_back(toTarget(ex, reply));
  }
}

// The answer of `pgn`, its message whole: the first one stands.
void takeAnswer(IdentificationExchange& ex, uint32_t pgn, const uint8_t* message, size_t size) {
  const int32_t index = indexOf(ex, pgn);
  // An answer already Given or NotGiven stays as it is, so a second copy, or data that follows a
  // refusal, changes neither the state nor the decoded fields.
  if (index < 0 || ex.answers[index] != IdentAnswer::Awaited) {
    return;
  }
  ex.answers[index] = IdentAnswer::Given;
  if (pgn == kPgnComponentIdentification) {
    ex.component = decodeComponentIdentification(message, size);
  } else if (pgn == kPgnEcuIdentification) {
    ex.ecu = decodeEcuIdentification(message, size);
  } else if (pgn == kPgnSoftwareIdentification) {
    ex.software = decodeSoftwareIdentification(message, size);
  }
}

// Every group answered one way or the other: the exchange is over, a transfer still open
// (another copy of an answer) given up.
void endWhenAnswered(IdentificationExchange& ex, std::vector<IdentFrame>& out) {
  for (uint32_t i = 0; i < ex.groupCount; ++i) {
    if (ex.answers[i] == IdentAnswer::Awaited) {
      return;
    }
  }
  // One group can still be in transfer when its answer arrives whole another way, say in a single
  // frame. The sender is then told to stop. A broadcast has no such reply and is just closed.
  addReply(out, ex, receiverAbort(ex.direct, kTpAbortOther));
  ex.broadcast.open = false;
  ex.active = false;
}

void onTransportControl(IdentificationExchange& ex, const CanFrame& frame, uint64_t now,
                        std::vector<IdentFrame>& out) {
  if (identifierDestination(frame.id) == kGlobalAddress) {
    if (frame.data[0] == kTpCmBroadcast) {
      broadcastAnnounced(ex.broadcast, frame.data, now);
    }
    return;
  }
  // identificationTakes lets every TP.CM to the tool through without looking at its group, so the
  // groups asked for go along for the receiver to judge by.
  const ReceiverStep step = receiverControl(ex.direct, asked(ex), frame.data, now);
  addReply(out, ex, step.reply);
}

void onTransportData(IdentificationExchange& ex, const CanFrame& frame, uint64_t now,
                     std::vector<IdentFrame>& out) {
  if (identifierDestination(frame.id) == kGlobalAddress) {
    if (broadcastPacket(ex.broadcast, frame.data, now) == BroadcastResult::Complete) {
      takeAnswer(ex, ex.broadcast.pgn, ex.broadcast.message, ex.broadcast.size);
    }
    return;
  }
  const ReceiverStep step = receiverPacket(ex.direct, frame.data, now);
  // The reply is queued before the answer is taken: frames are sent in the order of this list, and
  // endWhenAnswered may still add an abort behind it.
  addReply(out, ex, step.reply);
  if (step.result == ReceiveResult::Complete) {
    takeAnswer(ex, ex.direct.pgn, ex.direct.message, ex.direct.size);
  }
}

// What was not answered has none; an open transfer is given up.
void close(IdentificationExchange& ex, std::vector<IdentFrame>& out) {
  addReply(out, ex, receiverAbort(ex.direct, kTpAbortTimeout));
  ex.broadcast.open = false;
  // Only open questions change. With three groups asked, one Given, one NotGiven and one Awaited,
  // the states end as Given, NotGiven and None.
  for (uint32_t i = 0; i < ex.groupCount; ++i) {
    if (ex.answers[i] == IdentAnswer::Awaited) {
      ex.answers[i] = IdentAnswer::None;
    }
  }
  ex.active = false;
}

}  // namespace

std::vector<IdentFrame> identificationStart(IdentificationExchange& exchange, uint8_t tool,
                                            uint8_t target, std::span<const uint32_t> groups,
                                            uint64_t nowMicros) {
  // Everything from an earlier round is wiped here, decoded fields included, so a caller that
  // needs them copies them before asking again.
  exchange = IdentificationExchange{};
  exchange.active = true;
  exchange.tool = tool;
  exchange.target = target;
  exchange.endMicros = nowMicros + kIdentificationMicros;
  std::vector<IdentFrame> out;
  for (const uint32_t pgn : groups) {
    // Groups past the array's end get neither a slot nor a Request, and identificationAnswer
    // reports them as NotAsked.
    if (exchange.groupCount == kMaxIdentificationGroups) {
      break;
    }
    // The groups must differ: indexOf finds only the first slot of a repeated one, and the second
    // would stay Awaited until the time is up.
    exchange.groups[exchange.groupCount] = pgn;
    exchange.answers[exchange.groupCount] = IdentAnswer::Awaited;
    exchange.groupCount += 1;
    IdentFrame request{kPriorityDefault, kPfRequest, target, kRequestLength, {}};
    encodeRequest(pgn, request.data);
    out.push_back(request);
  }
  return out;
}

bool identificationTakes(const IdentificationExchange& exchange, const CanFrame& frame) {
  // The data page must be zero because groupOf builds the group from the PDU format and the low
  // byte alone; the same two bytes on another page name a different group.
  if (!exchange.active || frame.msgType != kMsgTypeExtended ||
      identifierSource(frame.id) != exchange.target || identifierDataPages(frame.id) != 0) {
    return false;
  }
  const uint8_t destination = identifierDestination(frame.id);
  const bool toTool = destination == exchange.tool;
  const bool toAll = destination == kGlobalAddress;
  switch (identifierPduFormat(frame.id)) {
    case kPfTransportControl:
      return toTool || (toAll && frame.data[0] == kTpCmBroadcast &&
                        indexOf(exchange, readPgn(frame.data + kTpCmPgnOffset)) >= 0);
    // A data packet carries no group number, so a broadcast one is recognized only by the
    // announcement that opened the transfer.
    case kPfTransportData: return toTool || (toAll && exchange.broadcast.open);
    case kPfAcknowledgement:
      return (toTool || toAll) &&
             indexOf(exchange, readPgn(frame.data + kAcknowledgementPgnOffset)) >= 0;
    default: return indexOf(exchange, groupOf(frame)) >= 0;
  }
}

std::vector<IdentFrame> identificationOnFrame(IdentificationExchange& exchange,
                                              const CanFrame& frame, uint64_t nowMicros) {
  std::vector<IdentFrame> out;
  // A frame that is not the exchange's leaves it untouched. takeIdentificationFrame relies on this
  // when it passes on an address claim while no exchange is active.
  if (!identificationTakes(exchange, frame)) {
    return out;
  }
  const uint8_t destination = identifierDestination(frame.id);
  switch (identifierPduFormat(frame.id)) {
    case kPfTransportControl: onTransportControl(exchange, frame, nowMicros, out); break;
    case kPfTransportData: onTransportData(exchange, frame, nowMicros, out); break;
    case kPfAcknowledgement: {
      const Acknowledgement ack = decodeAcknowledgement(frame.data);
      // The awaited check also guarantees that the index used below is not -1.
      if (awaited(exchange, ack.pgn) &&
          refusesGroup(ack, ack.pgn, exchange.tool, destination == exchange.tool)) {
        exchange.answers[indexOf(exchange, ack.pgn)] = IdentAnswer::NotGiven;
      }
      break;
    }
    default:
      // One frame: what the length byte says came, no more than the frame holds.
      takeAnswer(exchange, groupOf(frame), frame.data, std::min<size_t>(frame.len, 8));
      break;
  }
  // Checked after each frame taken, so the last answer or refusal ends the exchange at once
  // instead of at endMicros.
  endWhenAnswered(exchange, out);
  return out;
}

std::vector<IdentFrame> identificationPoll(IdentificationExchange& exchange, uint64_t nowMicros) {
  std::vector<IdentFrame> out;
  if (!exchange.active) {
    return out;
  }
  // Only the reply is used: a transfer that times out leaves its group Awaited, and the target may
  // still answer until endMicros.
  addReply(out, exchange, receiverTimers(exchange.direct, nowMicros).reply);
  broadcastCheckTimer(exchange.broadcast, nowMicros);
  if (nowMicros >= exchange.endMicros) {
    close(exchange, out);
  }
  return out;
}

std::vector<IdentFrame> identificationCancel(IdentificationExchange& exchange) {
  std::vector<IdentFrame> out;
  if (exchange.active) {
    close(exchange, out);
  }
  return out;
}

IdentAnswer identificationAnswer(const IdentificationExchange& exchange, uint32_t pgn) {
  const int32_t index = indexOf(exchange, pgn);
  return index < 0 ? IdentAnswer::NotAsked : exchange.answers[index];
}
