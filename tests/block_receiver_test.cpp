// The receiving side of the J1939-21 connection, driven directly: clear to send windows, the
// packets of a DM16 in and out of order, asking again, the acknowledgement, T1/T2 to the
// microsecond, and the aborts with their reasons.
#include "flash/block_receiver.h"

#include <gtest/gtest.h>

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
  static Bytes abort(uint8_t reason) { return {0xFF, reason, 0xFF, 0xFF, 0xFF, 0x00, 0xD7, 0x00}; }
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

TEST_F(BlockReceiver, AskingAgainEndsAtTheThirdTimeWithReasonFive) {
  rts(70, 10);
  sent();
  for (uint32_t p : {1u, 2u, 3u, 5u, 7u, 9u, 10u}) packet(p);
  EXPECT_EQ(sent(), (std::vector<Bytes>{cts(1, 4)}));
  packet(4);
  EXPECT_EQ(sent(), (std::vector<Bytes>{cts(1, 6)}));
  EXPECT_EQ(packet(6), ReceiveResult::Failed);  // 8 would be the third
  EXPECT_EQ(sent(), (std::vector<Bytes>{abort(kTpAbortMaxRetransmit)}));
  EXPECT_EQ(job.receive.abortReason, kTpAbortMaxRetransmit);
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
      {"another PGN", [](ReceiverRig& t) { return t.rts(20, 3, 0xFF, 0x00EF00); },
       kTpAbortNoResources},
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
  EXPECT_EQ(checkReceiveTimers(job, 1000 + kReceiveT2Micros - 1).result, ReceiveResult::Pending);
  packet(1, 1000 + kReceiveT2Micros - 1);
  const uint64_t t1 = 1000 + kReceiveT2Micros - 1 + kReceiveT1Micros;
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

TEST_F(BlockReceiver, TheDevicesAbortEndsItAndIsNotAnswered) {
  rts(20, 3);
  sent();
  EXPECT_EQ(
      receiveControl(job, extendedFrame(kFromDevice, {0xFF, 3, 0xFF, 0xFF, 0xFF, 0, 0xD7, 0}), 0)
          .result,
      ReceiveResult::Failed);
  EXPECT_TRUE(job.receive.abortedByDevice);
  EXPECT_EQ(job.receive.abortReason, 3);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(packet(1), ReceiveResult::Pending);  // no session: ignored
  EXPECT_TRUE(sent().empty());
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
