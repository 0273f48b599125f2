// The receiving side of the J1939-21 connection, driven directly: clear to send windows, the
// packets of a DM16 in and out of order, asking again, the acknowledgement, T1/T2 to the
// microsecond, and the aborts with their reasons.
#include "flash/block_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include "tests/support/frames.h"
#include "tests/support/test_rig.h"

namespace {

using Bytes = std::array<uint8_t, 8>;
constexpr uint32_t kFromDevice = 0x1CEC8020;      // TP.CM, device 0x20 to the tool 0x80
constexpr uint32_t kDataFromDevice = 0x1CEB8020;  // TP.DT

Bytes bytesOf(const CanFrame& f) {
  Bytes b{};
  for (size_t i = 0; i < 8; ++i) b[i] = f.data[i];
  return b;
}

// A job on the bus and the frames of one transfer as the device sends them.
struct ReceiverRig {
  TestRig rig;
  FlashJob& job = *rig.job;
  size_t seen = 0;
  ReceiveStep last;  // the latest step rts() or packet() took

  ReceiverRig() { rig.openJobOnTheBus(); }

  ReceiveResult rts(uint32_t size, uint32_t packets, uint8_t maxPerCts = 0xFF,
                    uint32_t pgn = 0x00D700, uint64_t now = 0) {
    last = receiveControl(
        job,
        extendedFrame(kFromDevice,
                      {0x10, static_cast<uint8_t>(size & 0xFF), static_cast<uint8_t>(size >> 8),
                       static_cast<uint8_t>(packets), maxPerCts, static_cast<uint8_t>(pgn & 0xFF),
                       static_cast<uint8_t>((pgn >> 8) & 0xFF), static_cast<uint8_t>(pgn >> 16)}),
        now);
    return last.result;
  }
  // Packet `label` carrying the message bytes of packet `slot` (the same unless relabelled).
  ReceiveResult packet(uint32_t label, uint64_t now = 0, uint32_t slot = 0) {
    if (slot == 0) slot = label;
    std::vector<uint8_t> data{static_cast<uint8_t>(label)};
    for (uint32_t i = 0; i < 7; ++i) data.push_back(messageByte((slot - 1) * 7 + i));
    last = receiveDataPacket(job, extendedFrame(kDataFromDevice, data), now);
    return last.result;
  }
  static uint8_t messageByte(uint32_t at) { return at == 0 ? 0xFF : static_cast<uint8_t>(at * 13); }

  // The frames the tool sent since the last look.
  std::vector<Bytes> sent() {
    std::vector<Bytes> out;
    const auto frames = rig.toolFrames();
    for (; seen < frames.size(); ++seen) out.push_back(bytesOf(frames[seen]));
    return out;
  }
  static Bytes cts(uint8_t count, uint8_t next) {
    return {0x11, count, next, 0xFF, 0xFF, 0x00, 0xD7, 0x00};
  }
  // A connection abort; it names the parameter group of the message it gives up.
  static Bytes abort(uint8_t reason, uint32_t pgn = 0x00D700) {
    return {0xFF,
            reason,
            0xFF,
            0xFF,
            0xFF,
            static_cast<uint8_t>(pgn & 0xFF),
            static_cast<uint8_t>((pgn >> 8) & 0xFF),
            static_cast<uint8_t>(pgn >> 16)};
  }
  static Bytes ack(uint32_t size, uint8_t packets) {
    return {0x13,
            static_cast<uint8_t>(size & 0xFF),
            static_cast<uint8_t>(size >> 8),
            packets,
            0xFF,
            0x00,
            0xD7,
            0x00};
  }
};

class BlockReceiver : public ::testing::Test, public ReceiverRig {};

TEST_F(BlockReceiver, AWholeReadInOneWindowIsAcknowledgedAndKept) {
  // 1785 bytes: the most a DM16 carries, 255 packets, one clear to send for all of them.
  EXPECT_EQ(rts(1785, 255), ReceiveResult::Pending);
  EXPECT_EQ(sent(), (std::vector<Bytes>{cts(255, 1)}));
  for (uint32_t p = 1; p < 255; ++p) ASSERT_EQ(packet(p), ReceiveResult::Pending);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(packet(255), ReceiveResult::Complete);
  EXPECT_EQ(sent(), (std::vector<Bytes>{{0x13, 0xF9, 0x06, 0xFF, 0xFF, 0x00, 0xD7, 0x00}}));
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  ASSERT_TRUE(receivedData(job.receive, &data, &length));
  ASSERT_EQ(length, 1784u);
  for (uint32_t i = 0; i < length; ++i) ASSERT_EQ(data[i], messageByte(i + 1)) << i;
  EXPECT_FALSE(job.receive.open);
}

TEST_F(BlockReceiver, TheSendersOwnLimitSetsTheWindowAndTheNextOneFollows) {
  rts(30, 5, 2);
  EXPECT_EQ(sent(), (std::vector<Bytes>{cts(2, 1)}));
  packet(1);
  packet(2);
  EXPECT_EQ(sent(), (std::vector<Bytes>{cts(2, 3)}));
  packet(3);
  packet(4);
  EXPECT_EQ(sent(), (std::vector<Bytes>{cts(1, 5)}));
  EXPECT_EQ(packet(5), ReceiveResult::Complete);
  EXPECT_EQ(sent(), (std::vector<Bytes>{{0x13, 30, 0, 5, 0xFF, 0x00, 0xD7, 0x00}}));
}

TEST_F(BlockReceiver, ALostPacketIsAskedForAgainAloneAndTheMessageCompletes) {
  rts(70, 10);
  sent();
  for (uint32_t p : {1u, 2u, 3u, 5u, 6u, 7u, 8u, 9u, 10u})
    ASSERT_EQ(packet(p), ReceiveResult::Pending);
  EXPECT_EQ(sent(), (std::vector<Bytes>{cts(1, 4)}));  // only what went missing
  EXPECT_EQ(packet(4), ReceiveResult::Complete);
  EXPECT_EQ(sent(), (std::vector<Bytes>{{0x13, 70, 0, 10, 0xFF, 0x00, 0xD7, 0x00}}));
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  ASSERT_TRUE(receivedData(job.receive, &data, &length));
  for (uint32_t i = 0; i < length; ++i) ASSERT_EQ(data[i], messageByte(i + 1));
}

// Each packet that went missing is asked for again twice at most: losses in different places
// of one message are each a packet's own, and only a packet that would be asked for a third
// time ends the transfer with reason 5 (retransmit limit reached).
TEST(BlockReceiverAsksAgain, EachMissingPacketTwiceAtMost) {
  struct Case {
    const char* name;
    uint32_t packets;
    std::vector<std::vector<uint32_t>> lost;  // per window, the packets that never come
    std::vector<Bytes> answers;               // the tool's answers to the windows' last packets
  };
  using R = ReceiverRig;
  const Case cases[] = {
      {"three packets lost once each in a 255-packet read",
       255,
       {{10, 100, 200}},
       {R::cts(1, 10), R::cts(1, 100), R::cts(1, 200), R::ack(1785, 255)}},
      {"three packets lost once each in ten",
       10,
       {{4, 6, 8}},
       {R::cts(1, 4), R::cts(1, 6), R::cts(1, 8), R::ack(70, 10)}},
      {"a run lost, then twice its first packet again",
       10,
       {{4, 5, 6}, {4, 5}},
       {R::cts(3, 4), R::cts(2, 4), R::ack(70, 10)}},
      {"a run lost, then three times its first packet again",
       10,
       {{4, 5, 6}, {4, 5}, {4}},
       {R::cts(3, 4), R::cts(2, 4), R::abort(kTpAbortMaxRetransmit)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverRig t;
    ASSERT_EQ(t.rts(c.packets * 7, c.packets), ReceiveResult::Pending);
    ASSERT_EQ(t.sent(), (std::vector<Bytes>{R::cts(static_cast<uint8_t>(c.packets), 1)}));
    // Each window goes out in order less what is lost in it; the receiver answers its last
    // packet with the next window, the acknowledgement or the abort.
    std::vector<Bytes> answers;
    uint32_t first = 1;
    uint32_t count = c.packets;
    for (size_t round = 0; round < 4 && t.last.result == ReceiveResult::Pending; ++round) {
      const std::vector<uint32_t> lost =
          round < c.lost.size() ? c.lost[round] : std::vector<uint32_t>{};
      for (uint32_t p = first; p < first + count; ++p) {
        if (std::find(lost.begin(), lost.end(), p) == lost.end()) t.packet(p);
      }
      for (const Bytes& answer : t.sent()) answers.push_back(answer);
      ASSERT_FALSE(answers.empty());
      count = answers.back()[1];
      first = answers.back()[2];
    }
    EXPECT_EQ(answers, c.answers);
    const bool complete = c.answers.back()[0] == 0x13;
    EXPECT_EQ(t.last.result, complete ? ReceiveResult::Complete : ReceiveResult::Failed);
    EXPECT_EQ(t.job.receive.abortReason, complete ? 0 : kTpAbortMaxRetransmit);
    EXPECT_FALSE(t.job.receive.open);
  }
}

TEST_F(BlockReceiver, ALateCopyOfAPacketAlreadyInIsIgnored) {
  rts(70, 10, 5);
  sent();
  for (uint32_t p = 1; p <= 5; ++p) packet(p);
  EXPECT_EQ(sent(), (std::vector<Bytes>{cts(5, 6)}));
  EXPECT_EQ(packet(3), ReceiveResult::Pending);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(job.receive.open);
}

// Refused requests and packets that fit no window, each with J1939-21's reason.
TEST_F(BlockReceiver, WhatDoesNotFitIsAbortedWithTheStandardsReason) {
  struct Case {
    const char* name;
    std::function<ReceiveResult(ReceiverRig&)> act;
    uint8_t reason;
  };
  const Case cases[] = {
      {"over 1785 bytes", [](ReceiverRig& t) { return t.rts(1786, 0); }, kTpAbortTooLarge},
      {"size and packets disagree", [](ReceiverRig& t) { return t.rts(20, 4); }, kTpAbortOther},
      {"a second request to send",
       [](ReceiverRig& t) {
         t.rts(20, 3);
         t.sent();
         return t.rts(20, 3);
       },
       kTpAbortBusy},
      {"a sequence number past the message",
       [](ReceiverRig& t) {
         t.rts(20, 3);
         t.sent();
         return t.packet(4);
       },
       kTpAbortBadSequence},
      {"sequence number 0",
       [](ReceiverRig& t) {
         t.rts(20, 3);
         t.sent();
         return t.packet(0);
       },
       kTpAbortBadSequence},
      {"a packet beyond the window granted",
       [](ReceiverRig& t) {
         t.rts(70, 10, 3);
         t.sent();
         return t.packet(5);
       },
       kTpAbortBadSequence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverRig t;
    EXPECT_EQ(c.act(t), ReceiveResult::Failed);
    EXPECT_EQ(t.sent(), (std::vector<Bytes>{abort(c.reason)}));
    EXPECT_EQ(t.job.receive.abortReason, c.reason);
    EXPECT_FALSE(t.job.receive.open);
  }
}

TEST_F(BlockReceiver, T2RunsFromTheClearToSendAndT1FromEachPacket) {
  rts(70, 10, 0xFF, 0x00D700, 1000);
  sent();
  EXPECT_EQ(checkReceiveTimers(job, 1000 + kTpT2Micros - 1).result, ReceiveResult::Pending);
  packet(1, 1000 + kTpT2Micros - 1);
  const uint64_t t1 = 1000 + kTpT2Micros - 1 + kTpT1Micros;
  EXPECT_EQ(checkReceiveTimers(job, t1 - 1).result, ReceiveResult::Pending);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(checkReceiveTimers(job, t1).result, ReceiveResult::Failed);
  EXPECT_EQ(sent(), (std::vector<Bytes>{abort(kTpAbortTimeout)}));
  EXPECT_EQ(checkReceiveTimers(job, t1 + 1).result, ReceiveResult::Pending);  // once
  EXPECT_TRUE(sent().empty());
}

// The acknowledgement the adapter refused ended nothing for the device: the transfer stays
// open, so giving the run up aborts it.
TEST_F(BlockReceiver, AnAcknowledgementNotTakenLeavesTheTransferToAbort) {
  rts(14, 2);
  sent();
  packet(1);
  rig.bus.failWriteNumber = rig.bus.writes + 1;
  EXPECT_EQ(packet(2), ReceiveResult::Complete);
  EXPECT_FALSE(last.sent.taken());  // the refusal goes back to the caller, which decides
  EXPECT_TRUE(job.receive.open);
  EXPECT_TRUE(abortReceive(job, kTpAbortOther).taken());
  const auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);  // the bus never carried the refused acknowledgement
  EXPECT_EQ(frames[0], abort(kTpAbortOther));
  EXPECT_FALSE(job.receive.open);
}

// The device gives up the Read's data: amid the transfer, or before its request to send.
// Either ends the Read at once, and an abort is never answered.
TEST(BlockReceiverDeviceAbort, EndsTheReadAndIsNotAnswered) {
  struct Case {
    const char* name;
    std::function<void(ReceiverRig&)> before;
  };
  const Case cases[] = {
      {"amid the transfer",
       [](ReceiverRig& t) {
         t.rts(20, 3);
         t.sent();
       }},
      {"before its request to send", [](ReceiverRig&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverRig t;
    c.before(t);
    EXPECT_EQ(receiveControl(t.job,
                             extendedFrame(kFromDevice, {0xFF, 3, 0xFF, 0xFF, 0xFF, 0, 0xD7, 0}), 0)
                  .result,
              ReceiveResult::Failed);
    EXPECT_TRUE(t.job.receive.abortedByDevice);
    EXPECT_EQ(t.job.receive.abortReason, 3);
    EXPECT_TRUE(t.sent().empty());
    EXPECT_EQ(t.packet(1), ReceiveResult::Pending);  // no session: ignored
    EXPECT_TRUE(t.sent().empty());
  }
}

// A request to send for another parameter group is no part of the Read: it is refused with an
// abort that names its group (a J1939-21 sender, the Linux kernel's among them, ignores an
// abort for a group other than its session's), and the Read's own transfer goes on.
TEST(BlockReceiverRefuses, AnotherGroupByItsOwnNumberAndTheReadGoesOn) {
  struct Case {
    const char* name;
    uint32_t before;  // packets of the Read's own message in before the other request
    uint8_t reason;
  };
  const Case cases[] = {
      {"before the Read's own request", 0, kTpAbortNoResources},
      {"amid the Read's own transfer", 1, kTpAbortBusy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverRig t;
    if (c.before > 0) {
      t.rts(20, 3);
      EXPECT_EQ(t.sent(), (std::vector<Bytes>{ReceiverRig::cts(3, 1)}));
      for (uint32_t p = 1; p <= c.before; ++p) t.packet(p);
    }
    EXPECT_EQ(t.rts(20, 3, 0xFF, 0x00EF00), ReceiveResult::Pending);
    EXPECT_EQ(t.sent(), (std::vector<Bytes>{ReceiverRig::abort(c.reason, 0x00EF00)}));
    EXPECT_EQ(t.job.receive.open, c.before > 0);
    if (c.before == 0) {
      EXPECT_EQ(t.rts(20, 3), ReceiveResult::Pending);
      EXPECT_EQ(t.sent(), (std::vector<Bytes>{ReceiverRig::cts(3, 1)}));
    }
    for (uint32_t p = c.before + 1; p < 3; ++p) EXPECT_EQ(t.packet(p), ReceiveResult::Pending);
    EXPECT_EQ(t.packet(3), ReceiveResult::Complete);
    EXPECT_EQ(t.sent(), (std::vector<Bytes>{ReceiverRig::ack(20, 3)}));
  }
}

// The count byte is the number of data bytes or 0xFF; a single frame carries 7 or fewer.
TEST(ReceivedData, TheCountByteOrTheSizeGivesTheLength) {
  struct Case {
    std::vector<uint8_t> frame;
    uint8_t len;
    bool ok;
    uint32_t length;
  };
  const Case cases[] = {
      {{4, 1, 2, 3, 4, 0xFF, 0xFF, 0xFF}, 8, true, 4},
      {{0xFF, 1, 2, 3, 4, 5, 6, 7}, 8, true, 7},
      {{7, 1, 2, 3, 4, 5, 6, 7}, 8, true, 7},
      {{3, 1, 2, 3}, 4, true, 3},   // a frame no longer than its data
      {{5, 1, 2, 3}, 4, false, 0},  // claims more than came
  };
  for (const Case& c : cases) {
    ReceiveTransfer t;
    ASSERT_TRUE(receiveSingleFrame(t, extendedFrame(0x1CD78020, c.frame, c.len)));
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(receivedData(t, &data, &length), c.ok);
    if (c.ok) {
      EXPECT_EQ(length, c.length);
      EXPECT_EQ(data[0], 1);
    }
  }
}

}  // namespace
