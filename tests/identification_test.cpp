// Which unit the device is: the identification groups' codec (one frame, over the transport,
// fields without their '*', empty and over-long ones), the Request and the negative
// Acknowledgement, the BAM receiver, and the exchange that asks for all three groups.
#include "flash/identification.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "can/identification_codec.h"
#include "flash/broadcast_receiver.h"
#include "tests/support/frames.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the text's characters alone, with no NUL at the end, so a message's size is the number of
// characters written in the test. A byte such as 0xE9 keeps its value even where char is signed.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
// Takes its first argument by value and appends to that copy, so constants can be passed and calls
// nested: count byte, then text, then the frame's filling.
Bytes joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Marks the field as sent, even with an empty text. The cases below rely on given("") and kAbsent
// being unequal: "****" means four empty fields, a message of filling alone means none.
IdentificationField given(const std::string& text) { return IdentificationField{true, text}; }
const IdentificationField kAbsent{};

// One decoder case: the message is what a transfer leaves after reassembly, without sequence
// numbers or control bytes, and all four fields are compared at once.
struct ComponentCase {
  const char* name;
  Bytes message;
  ComponentIdentification expected;
};

TEST(IdentificationCodec, ComponentIdentificationFieldsAsSentWithoutTheirEnd) {
  // 30 bytes over the limit of 200. The case that uses it puts "U" after the long field, so it
  // also shows that the cut drops the excess and still finds the next field at its proper '*'.
  const std::string longText(230, 'L');
  const ComponentCase cases[] = {
      {"one frame, filled with 0xFF",
       joined(bytesOf("A*B*C*"), Bytes{0xFF, 0xFF}),
       {given("A"), given("B"), given("C"), kAbsent}},
      {"over the transport, all four",
       bytesOf("TAVRN*SIM-BOOT*SN-000123*7*"),
       {given("TAVRN"), given("SIM-BOOT"), given("SN-000123"), given("7")}},
      {"the last '*' left out",
       bytesOf("MK*MD*SN42"),
       {given("MK"), given("MD"), given("SN42"), kAbsent}},
      {"the last '*' left out, then the frame's filling",
       joined(bytesOf("M*SN"), Bytes{0xFF, 0xFF, 0xFF, 0xFF}),
       {given("M"), given("SN"), kAbsent, kAbsent}},
      {"empty fields are given, empty",
       bytesOf("****"),
       {given(""), given(""), given(""), given("")}},
      {"nothing but filling", Bytes(8, 0xFF), {kAbsent, kAbsent, kAbsent, kAbsent}},
      {"nothing at all", Bytes{}, {kAbsent, kAbsent, kAbsent, kAbsent}},
      {"fields beyond the four are not taken",
       bytesOf("a*b*c*d*e*f*"),
       {given("a"), given("b"), given("c"), given("d")}},
      {"an over-long field is cut at 200 bytes",
       bytesOf("M*D*" + longText + "*U*"),
       {given("M"), given("D"), given(longText.substr(0, 200)), given("U")}},
      {"ISO 8859-1 bytes kept as they came",
       Bytes{'M', 0xE9, '*', 'x', '*'},
       {given("M\xE9"), given("x"), kAbsent, kAbsent}},
  };
  for (const ComponentCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole structure is compared, so a field that should be absent but was filled fails too.
    // For the empty message data() may be null, so the decoder has to go by the length before it
    // reads a byte.
    EXPECT_EQ(decodeComponentIdentification(c.message.data(), c.message.size()), c.expected);
  }
}

// The first byte of a message is the number of identifications; the fields follow, each normally
// ended by '*'.
struct SoftwareCase {
  const char* name;
  Bytes message;
  std::vector<std::string> expected;
};

TEST(IdentificationCodec, SoftwareIdentificationTakesAsManyAsItsCountSays) {
  // The result is bounded by both the count and the fields present: count 1 with "A*B*" gives only
  // "A", count 3 with "A*B*" gives "A" and "B". 0xFF sets no bound, while 0 gives an empty list
  // although a field follows.
  const SoftwareCase cases[] = {
      {"one frame", joined(Bytes{1}, joined(bytesOf("1.2*"), Bytes{0xFF, 0xFF, 0xFF})), {"1.2"}},
      {"two over the transport",
       joined(Bytes{2}, bytesOf("APP-2.0.1*BOOT-1.4*")),
       {"APP-2.0.1", "BOOT-1.4"}},
      {"the count below the fields", joined(Bytes{1}, bytesOf("A*B*")), {"A"}},
      {"the count above the fields", joined(Bytes{3}, bytesOf("A*B*")), {"A", "B"}},
      {"count not available: all", joined(Bytes{0xFF}, bytesOf("A*B*C*")), {"A", "B", "C"}},
      {"count 0", joined(Bytes{0}, bytesOf("A*")), {}},
      {"the last '*' left out", joined(Bytes{1}, bytesOf("V1")), {"V1"}},
      {"an empty identification", joined(Bytes{2}, bytesOf("*B*")), {"", "B"}},
      {"nothing after the count", Bytes{1}, {}},
      {"nothing at all", Bytes{}, {}},
  };
  for (const SoftwareCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeSoftwareIdentification(c.message.data(), c.message.size()).identifications,
              c.expected);
  }
}

TEST(IdentificationCodec, EcuIdentificationOfFourOrSixFields) {
  // Four fields fill the first four members in order, and the last two must stay absent rather
  // than become empty texts.
  const Bytes older = bytesOf("PN-1*SN-2*cab*engine*");
  const EcuIdentification four = decodeEcuIdentification(older.data(), older.size());
  EXPECT_EQ(four, (EcuIdentification{given("PN-1"), given("SN-2"), given("cab"), given("engine"),
                                     kAbsent, kAbsent}));
  // Seven fields: the fifth and sixth go to the manufacturer and the hardware entry, and "extra"
  // is dropped without disturbing the six before it.
  const Bytes newer = bytesOf("PN-1*SN-2*cab*engine*ACME*HW3*extra*");
  const EcuIdentification six = decodeEcuIdentification(newer.data(), newer.size());
  EXPECT_EQ(six, (EcuIdentification{given("PN-1"), given("SN-2"), given("cab"), given("engine"),
                                    given("ACME"), given("HW3")}));
}

TEST(IdentificationCodec, WhatTheDeviceSendsReadsBackAsItWasSaid) {
  // The empty middle field has to keep its place: it becomes two '*' in a row, so a reader still
  // finds "SN 1" as the third field.
  const std::vector<std::string> fields{"TAVRN", "", "SN 1"};
  EXPECT_EQ(encodeIdentificationFields(fields), bytesOf("TAVRN**SN 1*"));
  // The count byte comes from the length of the list, 2 here, and the message is exactly 9 bytes
  // long: no 0xFF filling is added at this level.
  const Bytes software = encodeSoftwareIdentification({"A-1", "B-2"});
  EXPECT_EQ(software, joined(Bytes{2}, bytesOf("A-1*B-2*")));
  EXPECT_EQ(decodeSoftwareIdentification(software.data(), software.size()).identifications,
            (std::vector<std::string>{"A-1", "B-2"}));
}

TEST(IdentificationCodec, TheRequestCarriesTheGroupLeastSignificantByteFirst) {
  struct Case {
    uint32_t pgn;
    Bytes bytes;
  };
  // A group is a 24-bit number sent low byte first: 0x00FEEB goes out as EB FE 00. In the reverse
  // order the device would read a different group.
  const Case cases[] = {
      {kPgnComponentIdentification, {0xEB, 0xFE, 0x00}},
      {kPgnSoftwareIdentification, {0xDA, 0xFE, 0x00}},
      {kPgnEcuIdentification, {0xC5, 0xFD, 0x00}},
  };
  for (const Case& c : cases) {
    uint8_t out[kRequestLength] = {};
    encodeRequest(c.pgn, out);
    EXPECT_EQ(Bytes(out, out + kRequestLength), c.bytes);
    // Reading the bytes back checks the decoder against the same table, so the two directions
    // cannot drift apart in byte order.
    EXPECT_EQ(decodeRequest(out), c.pgn);
  }
}

// A negative acknowledgement says the group is not given: sent to global, it names the
// requester in its byte 4; sent to the requester, it needs not.
TEST(IdentificationCodec, ANegativeAcknowledgementRefusesItsGroupToItsRequester) {
  // toRequester stands for the frame's destination, which the eight bytes do not hold. Byte 0 is
  // the kind of acknowledgement, byte 4 the address it is meant for, and bytes 5 to 7 the group,
  // low byte first: DA FE 00 is 0xFEDA.
  struct Case {
    const char* name;
    Bytes bytes;
    bool toRequester;
    bool refuses;
  };
  const Case cases[] = {
      {"negative, to global, naming the tool",
       {1, 0xFF, 0xFF, 0xFF, 0x80, 0xDA, 0xFE, 0},
       false,
       true},
      {"access denied", {2, 0xFF, 0xFF, 0xFF, 0x80, 0xDA, 0xFE, 0}, false, true},
      {"cannot respond", {3, 0xFF, 0xFF, 0xFF, 0x80, 0xDA, 0xFE, 0}, false, true},
      {"positive", {0, 0xFF, 0xFF, 0xFF, 0x80, 0xDA, 0xFE, 0}, false, false},
      {"negative for another node", {1, 0xFF, 0xFF, 0xFF, 0x81, 0xDA, 0xFE, 0}, false, false},
      {"negative for another group", {1, 0xFF, 0xFF, 0xFF, 0x80, 0xEB, 0xFE, 0}, false, false},
      {"negative, to the tool itself", {1, 0xFF, 0xFF, 0xFF, 0xFF, 0xDA, 0xFE, 0}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Acknowledgement ack = decodeAcknowledgement(c.bytes.data());
    // Three things must agree for a refusal: a kind other than positive, the group asked about,
    // and the requester, known from byte 4 or from the frame's destination. The last case has 0xFF
    // in byte 4 and still refuses, because the frame itself went to the tool.
    EXPECT_EQ(refusesGroup(ack, kPgnSoftwareIdentification, 0x80, c.toRequester), c.refuses);
    // Encoding the decoded value must give the same eight bytes, for the frames that refuse
    // nothing as well. This shows that decoding loses neither the kind, the address nor the group.
    uint8_t again[8] = {};
    encodeAcknowledgement(ack, again);
    EXPECT_EQ(Bytes(again, again + 8), c.bytes);
  }
}

// ---- The broadcast (BAM) receiver ----

Bytes announcement(uint32_t size, uint32_t packets, uint32_t pgn) {
  // Size and group go low byte first: a size of 1786 (0x06FA) becomes FA 06. Size and packet count
  // are not checked against each other, which lets a test announce a message that contradicts
  // itself.
  return {kTpCmBroadcast,
          static_cast<uint8_t>(size & 0xFF),
          static_cast<uint8_t>(size >> 8),
          static_cast<uint8_t>(packets),
          0xFF,
          static_cast<uint8_t>(pgn & 0xFF),
          static_cast<uint8_t>((pgn >> 8) & 0xFF),
          static_cast<uint8_t>(pgn >> 16)};
}

// Packet `sequence` of `message`, its unused bytes 0xFF.
Bytes packetOf(const Bytes& message, uint32_t sequence) {
  // Starting from 0xFF means only the bytes the message really has need to be copied.
  Bytes packet(8, 0xFF);
  packet[0] = static_cast<uint8_t>(sequence);
  for (size_t i = 0; i < 7; ++i) {
    // Sequence numbers start at 1 and each packet carries 7 bytes. Packet 4 of a 22-byte message
    // starts at offset 21, so it holds one real byte and six of filling.
    const size_t at = (sequence - 1) * 7 + i;
    if (at < message.size()) packet[1 + i] = message[at];
  }
  return packet;
}

TEST(BroadcastReceiver, PacketsInOrderMakeTheMessageWhole) {
  const Bytes message = bytesOf("TAVRN*SIM-BOOT*SN-7*1*");  // 22 bytes, 4 packets
  BroadcastTransfer t;
  EXPECT_EQ(broadcastAnnounced(t, announcement(22, 4, 0xFEEB).data(), 0), BroadcastResult::Pending);
  EXPECT_EQ(t.pgn, 0xFEEBu);
  // Packets 1 to 3 come 50 ms apart. None of them may complete the message, since the last byte is
  // in packet 4.
  for (uint32_t p = 1; p < 4; ++p) {
    EXPECT_EQ(broadcastPacket(t, packetOf(message, p).data(), p * 50000), BroadcastResult::Pending);
  }
  EXPECT_EQ(broadcastPacket(t, packetOf(message, 4).data(), 200000), BroadcastResult::Complete);
  // The four packets carry 28 bytes but the message is the 22 announced; the filling of the last
  // packet must not become part of it.
  EXPECT_EQ(Bytes(t.message, t.message + t.size), message);
  EXPECT_FALSE(t.open);
}

TEST(BroadcastReceiver, WhatGoesWrongDropsTheMessage) {
  // 20 bytes need three packets, so after packet 1 the receiver expects packet 2 and is not yet
  // near the end.
  const Bytes message(20, 0x41);
  // `second` is either a packet or another announcement, and `at` is the time it arrives. Packet 1
  // always comes at 1000, so T1 is counted from there.
  struct Case {
    const char* name;
    Bytes second;  // after the announcement and packet 1
    uint64_t at;
    BroadcastResult result;
  };
  // The bad announcements fail on arithmetic: 2 packets carry 14 bytes, not 20, and 255 packets
  // carry 1785, one short of 1786. The last case, 9 bytes in 2 packets, is consistent and so
  // replaces the open transfer.
  const Case cases[] = {
      {"packet 3 before 2", packetOf(message, 3), 1000, BroadcastResult::Dropped},
      {"packet 1 again", packetOf(message, 1), 1000, BroadcastResult::Dropped},
      {"packet 2 just within T1", packetOf(message, 2), 1000 + kTpT1Micros - 1,
       BroadcastResult::Pending},
      {"an announcement that is no message", announcement(20, 2, 0xFEEB), 1000,
       BroadcastResult::Dropped},
      {"an announcement over 1785 bytes", announcement(1786, 255, 0xFEEB), 1000,
       BroadcastResult::Dropped},
      {"a new announcement starts over", announcement(9, 2, 0xFEDA), 1000,
       BroadcastResult::Pending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BroadcastTransfer t;
    broadcastAnnounced(t, announcement(20, 3, 0xFEEB).data(), 0);
    ASSERT_EQ(broadcastPacket(t, packetOf(message, 1).data(), 1000), BroadcastResult::Pending);
    // The first byte tells the two kinds apart. That works because the packets in the table have
    // sequence numbers 1 to 3, none of which equals the broadcast control byte.
    const BroadcastResult result = c.second[0] == kTpCmBroadcast
                                       ? broadcastAnnounced(t, c.second.data(), c.at)
                                       : broadcastPacket(t, c.second.data(), c.at);
    EXPECT_EQ(result, c.result);
    // A drop has to close the transfer, also when a bad announcement caused it; otherwise later
    // packets would be added to a message already given up.
    EXPECT_EQ(t.open, c.result == BroadcastResult::Pending);
  }
}

TEST(BroadcastReceiver, T1FromEachPacketToTheMicrosecond) {
  BroadcastTransfer t;
  broadcastAnnounced(t, announcement(20, 3, 0xFEEB).data(), 1000);
  // T1 runs from the announcement until the first packet comes. One microsecond before the limit
  // the transfer still stands.
  EXPECT_EQ(broadcastCheckTimer(t, 1000 + kTpT1Micros - 1), BroadcastResult::Pending);
  broadcastPacket(t, packetOf(Bytes(20, 1), 1).data(), 1000 + kTpT1Micros - 1);
  // Packet 1 arrived at 1000 + T1 - 1 and restarted the timer, so the limit is that time plus T1.
  // Reaching it exactly already counts as expired.
  const uint64_t t1 = 1000 + 2 * kTpT1Micros - 1;
  EXPECT_EQ(broadcastCheckTimer(t, t1 - 1), BroadcastResult::Pending);
  EXPECT_EQ(broadcastCheckTimer(t, t1), BroadcastResult::Dropped);
  // With no transfer open a late packet is ignored and gives Pending, not a second Dropped, and it
  // must not complete anything.
  EXPECT_EQ(broadcastPacket(t, packetOf(Bytes(20, 1), 2).data(), t1), BroadcastResult::Pending);
  EXPECT_FALSE(t.complete);
}

// ---- The exchange: three Requests, the answers however they come ----

constexpr uint8_t kTool = 0x80;
constexpr uint8_t kTarget = 0x20;
const Bytes kComponent = bytesOf("TAVRN*SIM-BOOT*SN-000123*1*");  // 27 bytes
const Bytes kSoftware = joined(Bytes{1}, bytesOf("APP-1.0.0*"));  // 11 bytes
// 37 bytes, so 6 packets. Its six fields reach the manufacturer, which a test below reads.
const Bytes kEcu = bytesOf("PN-9*SN-000123*bench*boot*TAVRIN*HW1*");

// The source is fixed to the target. `specific` is the destination for transport, DM15 and
// acknowledgement frames, but for format 0xFE it is the low byte of the group: 0xFE with 0xDA is
// group 0xFEDA and names no receiver.
CanFrame fromTarget(uint32_t priority, uint8_t format, uint8_t specific, const Bytes& data,
                    uint8_t len = 8) {
  return extendedFrame(composeIdentifier(priority, format, specific, kTarget), data, len);
}

// A request to send has the announcement's layout apart from the control byte. Byte 4, 0xFF here,
// then means that the sender sets no limit on packets per clear to send.
Bytes rtsFor(uint32_t size, uint32_t packets, uint32_t pgn) {
  Bytes rts = announcement(size, packets, pgn);
  rts[0] = kTpCmRequestToSend;
  return rts;
}

// All eight bytes, which suits the transport's control frames. A Request has only three, so its
// test compares those alone.
Bytes sentBytes(const IdentFrame& frame) { return Bytes(frame.data, frame.data + 8); }

// Drives one exchange from the device's side. It starts at 1000, from which T3 is counted, and
// frames arrive at 2000 unless a test says otherwise.
struct Exchange {
  IdentificationExchange ex;
  std::vector<IdentFrame> requests;
  Exchange() { requests = identificationStart(ex, kTool, kTarget, kIdentificationGroups, 1000); }
  // Asks first whether the frame belongs to the exchange, then hands it over. The check does not
  // stop the test, so the frame is processed even after a mismatch.
  std::vector<IdentFrame> take(const CanFrame& frame, uint64_t now = 2000) {
    EXPECT_TRUE(identificationTakes(ex, frame));
    return identificationOnFrame(ex, frame, now);
  }
  // A message over RTS/CTS to the tool; the frames the exchange sent for it.
  std::vector<Bytes> direct(const Bytes& message, uint32_t pgn, uint64_t now = 2000) {
    // Rounds up to whole packets: 27 bytes give 33 / 7 = 4, and 11 bytes give 17 / 7 = 2.
    const auto packets = static_cast<uint32_t>((message.size() + 6) / 7);
    std::vector<Bytes> sent;
    for (const IdentFrame& f :
         take(fromTarget(7, kPfTransportControl, kTool,
                         rtsFor(static_cast<uint32_t>(message.size()), packets, pgn)),
              now)) {
      sent.push_back(sentBytes(f));
    }
    // Sends every packet without looking at the clear to send, so it depends on the exchange
    // granting the whole message in one window. The returned frames keep their order: the clear to
    // send, then the acknowledgement.
    for (uint32_t p = 1; p <= packets; ++p) {
      for (const IdentFrame& f :
           take(fromTarget(7, kPfTransportData, kTool, packetOf(message, p)), now)) {
        sent.push_back(sentBytes(f));
      }
    }
    return sent;
  }
  // A message broadcast to everyone; nothing goes back.
  void broadcast(const Bytes& message, uint32_t pgn, uint64_t now = 2000) {
    const auto packets = static_cast<uint32_t>((message.size() + 6) / 7);
    EXPECT_TRUE(take(fromTarget(7, kPfTransportControl, kGlobalAddress,
                                announcement(static_cast<uint32_t>(message.size()), packets, pgn)),
                     now)
                    .empty());
    for (uint32_t p = 1; p <= packets; ++p) {
      EXPECT_TRUE(
          take(fromTarget(7, kPfTransportData, kGlobalAddress, packetOf(message, p)), now).empty());
    }
  }
};

TEST(Identification, ThreeRequestsToTheTargetBackToBack) {
  Exchange e;
  // Stops the test on a wrong count, because the loop below indexes three requests.
  ASSERT_EQ(e.requests.size(), 3u);
  const Bytes expected[] = {{0xEB, 0xFE, 0x00}, {0xDA, 0xFE, 0x00}, {0xC5, 0xFD, 0x00}};
  for (size_t i = 0; i < 3; ++i) {
    const IdentFrame& r = e.requests[i];
    EXPECT_EQ(r.priority, 6u);
    EXPECT_EQ(r.pduFormat, kPfRequest);
    EXPECT_EQ(r.destination, kTarget);
    // A Request is a frame of three data bytes, not one filled to eight.
    EXPECT_EQ(r.dataLength, 3);
    EXPECT_EQ(Bytes(r.data, r.data + 3), expected[i]);
  }
  EXPECT_TRUE(e.ex.active);
}

// Each way an answer comes: one frame (which carries no destination), the transport with the
// tool as receiver (its clear to send and acknowledgement), a broadcast, or a refusal.
TEST(Identification, AnswersInOneFrameOverTheTransportByBroadcastOrRefused) {
  Exchange e;
  // Software in one frame, 0xFF after its '*'.
  EXPECT_TRUE(e.take(fromTarget(6, 0xFE, 0xDA, {1, '2', '.', '0', '*', 0xFF, 0xFF, 0xFF})).empty());
  // A one-frame answer settles its group at once; its group is known from the identifier, not from
  // the data.
  EXPECT_EQ(identificationAnswer(e.ex, kPgnSoftwareIdentification), IdentAnswer::Given);
  EXPECT_EQ(e.ex.software.identifications, std::vector<std::string>{"2.0"});
  // Component over RTS/CTS: one clear to send for its 4 packets, the acknowledgement.
  EXPECT_EQ(e.direct(kComponent, kPgnComponentIdentification),
            (std::vector<Bytes>{{0x11, 4, 1, 0xFF, 0xFF, 0xEB, 0xFE, 0x00},
                                {0x13, 27, 0, 4, 0xFF, 0xEB, 0xFE, 0x00}}));
  EXPECT_EQ(e.ex.component.serialNumber, given("SN-000123"));
  // Two of three groups are settled. The exchange has to stay open for the ECU group, or the
  // refusal that follows would not be taken.
  EXPECT_TRUE(e.ex.active);
  // ECU refused: a negative acknowledgement to global that names the tool.
  EXPECT_TRUE(e.take(fromTarget(6, kPfAcknowledgement, kGlobalAddress,
                                {1, 0xFF, 0xFF, 0xFF, kTool, 0xC5, 0xFD, 0x00}))
                  .empty());
  EXPECT_EQ(identificationAnswer(e.ex, kPgnEcuIdentification), IdentAnswer::NotGiven);
  EXPECT_FALSE(e.ex.active);  // every group answered: over before its time
  // Once over, the exchange refuses even a well-formed answer to a group it had asked for, so such
  // a frame is left to the rest of the run.
  EXPECT_FALSE(identificationTakes(e.ex, fromTarget(6, 0xFE, 0xDA, {1, 'x', '*'})));
}

TEST(Identification, ABroadcastAndATransferToTheToolAtOnce) {
  Exchange e;
  const auto components = static_cast<uint32_t>((kComponent.size() + 6) / 7);
  // The device broadcasts Component Identification while it sends ECU Identification to the
  // tool: J1939-21 allows it one of each.
  e.take(fromTarget(7, kPfTransportControl, kGlobalAddress,
                    announcement(static_cast<uint32_t>(kComponent.size()), components,
                                 kPgnComponentIdentification)));
  e.take(fromTarget(7, kPfTransportData, kGlobalAddress, packetOf(kComponent, 1)));
  // The whole direct transfer runs between broadcast packets 1 and 2. Both come from the same
  // source, so only the destination separates them; with one shared state, ECU packet 1 would look
  // like a repeat of broadcast packet 1 and drop the message.
  const std::vector<Bytes> sent = e.direct(kEcu, kPgnEcuIdentification);
  // Only the direct transfer produces frames: one clear to send and the acknowledgement.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1][0], kTpCmEndOfMessageAck);
  for (uint32_t p = 2; p <= components; ++p) {
    e.take(fromTarget(7, kPfTransportData, kGlobalAddress, packetOf(kComponent, p)));
  }
  EXPECT_EQ(e.ex.component.make, given("TAVRN"));
  EXPECT_EQ(e.ex.ecu.manufacturer, given("TAVRIN"));
  EXPECT_EQ(identificationAnswer(e.ex, kPgnSoftwareIdentification), IdentAnswer::Awaited);
  // A second broadcast after the first has finished shows that the receiver can be used again. It
  // also brings the last awaited answer, which ends the exchange.
  e.broadcast(kSoftware, kPgnSoftwareIdentification);
  EXPECT_EQ(e.ex.software.identifications, std::vector<std::string>{"APP-1.0.0"});
  EXPECT_FALSE(e.ex.active);
}

// A device that answers nothing costs the exchange's T3 and fails nothing: every group has no
// answer, and nothing is sent.
TEST(Identification, NoneAnsweringEndsAtT3ToTheMicrosecond) {
  Exchange e;
  // The limit is counted from the start at 1000: at T3 - 1 microseconds the exchange is still
  // open, at T3 exactly it is over.
  EXPECT_TRUE(identificationPoll(e.ex, 1000 + kTpT3Micros - 1).empty());
  EXPECT_TRUE(e.ex.active);
  EXPECT_TRUE(identificationPoll(e.ex, 1000 + kTpT3Micros).empty());
  EXPECT_FALSE(e.ex.active);
  for (const uint32_t pgn : kIdentificationGroups) {
    // The end of the exchange turns each group still awaited into None, which is kept apart from
    // NotGiven, a refusal the device really sent.
    EXPECT_EQ(identificationAnswer(e.ex, pgn), IdentAnswer::None);
  }
}

// A transfer still open when the time is up is given up with an abort (timeout) naming its
// group; the answers already in stand.
TEST(Identification, AtT3AnOpenTransferIsAbortedAndWhatCameStands) {
  Exchange e;
  e.take(fromTarget(6, 0xFE, 0xDA, {1, 'V', '*', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  const auto cts = e.take(fromTarget(7, kPfTransportControl, kTool, rtsFor(27, 4, 0xFEEB)));
  // The clear to send proves that the transfer is open, without which there would be nothing to
  // abort below.
  ASSERT_EQ(cts.size(), 1u);
  e.take(fromTarget(7, kPfTransportData, kTool, packetOf(kComponent, 1)));
  // The time still counts from the start at 1000. The packet that came at 2000 does not postpone
  // the end.
  const auto sent = identificationPoll(e.ex, 1000 + kTpT3Micros);
  ASSERT_EQ(sent.size(), 1u);
  // Byte 0 is the abort's control byte, byte 1 the reason, and the last three name the group, low
  // byte first.
  EXPECT_EQ(sentBytes(sent[0]), (Bytes{0xFF, kTpAbortTimeout, 0xFF, 0xFF, 0xFF, 0xEB, 0xFE, 0}));
  EXPECT_EQ(sent[0].destination, kTarget);
  EXPECT_EQ(sent[0].pduFormat, kPfTransportControl);
  EXPECT_EQ(identificationAnswer(e.ex, kPgnSoftwareIdentification), IdentAnswer::Given);
  // One packet of four arrived. Its 7 bytes are not decoded into a partial answer.
  EXPECT_EQ(identificationAnswer(e.ex, kPgnComponentIdentification), IdentAnswer::None);
}

// Frames that are none of the exchange's go on to the rest of the run.
TEST(Identification, TakesOnlyItsOwnFrames) {
  // All cases share one exchange on purpose: a frame that wrongly changed its state would show in
  // the later cases or in the final loop.
  Exchange e;
  struct Case {
    const char* name;
    CanFrame frame;
  };
  // The order matters in one place: the packet to global follows the broadcast of another group,
  // so it also shows that this announcement opened no transfer.
  const Case cases[] = {
      {"another node's answer", extendedFrame(composeIdentifier(6, 0xFE, 0xEB, 0x21), {'A', '*'})},
      {"a group not asked for", fromTarget(6, 0xFE, 0xCA, Bytes(8, 0))},
      {"a DM15 to the tool", fromTarget(6, kPfMemoryAccessResponse, kTool, Bytes(8, 0))},
      {"a TP.CM to another node", fromTarget(7, kPfTransportControl, 0x81, rtsFor(27, 4, 0xFEEB))},
      {"a broadcast of another group",
       fromTarget(7, kPfTransportControl, kGlobalAddress, announcement(20, 3, 0xFECA))},
      {"packets to global with no broadcast announced",
       fromTarget(7, kPfTransportData, kGlobalAddress, packetOf(kComponent, 1))},
      {"an acknowledgement of another group",
       fromTarget(6, kPfAcknowledgement, kGlobalAddress, {1, 0xFF, 0xFF, 0xFF, kTool, 0, 0xD9, 0})},
      {"a claim", fromTarget(6, kPfAddressClaimed, kGlobalAddress, Bytes(8, 0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(identificationTakes(e.ex, c.frame));
    // Even when a frame is handed over despite the refusal, the exchange sends nothing for it.
    EXPECT_TRUE(identificationOnFrame(e.ex, c.frame, 2000).empty());
  }
  // No group may have been settled by the foreign frames; each must still be open to its real
  // answer.
  for (const uint32_t pgn : kIdentificationGroups) {
    EXPECT_EQ(identificationAnswer(e.ex, pgn), IdentAnswer::Awaited);
  }
}

// ---- What standard error shows ----

// The device's texts quoted, whatever bytes they hold: a terminal's escape sequence, a quote or
// a byte outside ASCII cannot reach the terminal as such.
TEST(IdentificationLines, OneLineEachFieldsQuotedAndEscaped) {
  DeviceIdentity identity;
  identity.asked = true;
  identity.component = IdentAnswer::Given;
  // The fourth field is absent, so the expected line has no label for it. The third holds an
  // escape byte and a byte above ASCII.
  identity.componentFields = {given("ACME \"1\""), given("a\\b"), given("\x1B[2J\xE9"), kAbsent};
  identity.ecu = IdentAnswer::NotGiven;
  // A quote and a backslash each get a backslash before them, while 0x1B and 0xE9 become the
  // visible text \x1B and \xE9, so the terminal receives only printable ASCII.
  EXPECT_EQ(deviceLine(identity),
            "Device: make \"ACME \\\"1\\\"\", model \"a\\\\b\", serial number "
            "\"\\x1B[2J\\xE9\"; ECU identification not given\n");
  // The component fields are still filled from above, yet the line must say "no answer": the
  // answer's state decides what is shown, not leftover fields.
  identity.component = IdentAnswer::None;
  identity.ecu = IdentAnswer::Given;
  identity.ecuFields = {given("PN"), kAbsent, kAbsent, kAbsent, kAbsent, kAbsent};
  EXPECT_EQ(deviceLine(identity),
            "Device: component identification no answer; ECU part number \"PN\"\n");
  // The group was answered but carried nothing, which has its own wording so that it is not
  // mistaken for a refusal or silence.
  identity.ecuFields = EcuIdentification{};
  EXPECT_EQ(deviceLine(identity),
            "Device: component identification no answer; ECU identification without fields\n");

  // An empty identification inside the list is shown as "" and so remains visible, unlike an empty
  // list.
  const SoftwareIdentification two{{"APP-1.0", ""}};
  EXPECT_EQ(softwareLine("Software before", IdentAnswer::Given, two),
            "Software before: \"APP-1.0\", \"\"\n");
  EXPECT_EQ(softwareLine("Software after", IdentAnswer::Given, SoftwareIdentification{}),
            "Software after: no identification listed\n");
  // The list is passed with two entries, but with any state other than Given they must not appear.
  EXPECT_EQ(softwareLine("Software after", IdentAnswer::NotGiven, two),
            "Software after: not given\n");
  EXPECT_EQ(softwareLine("Software after", IdentAnswer::NotAsked, two),
            "Software after: not asked\n");
  // 0xE9 becomes two bytes: 0xC0 + 3 = 0xC3 from its upper two bits and 0x80 + 0x29 = 0xA9 from
  // its lower six. The expected literal is split because "\xA9A" would be read as one longer hex
  // escape.
  EXPECT_EQ(latin1ToUtf8("SN-\xE9\x41"),
            "SN-\xC3\xA9"
            "A");
}

}  // namespace
