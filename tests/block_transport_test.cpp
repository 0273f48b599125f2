// Request to send and TP.DT packetising of one block, driven directly on a job whose
// adapter is the virtual bus.
#include "flash/block_transport.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "can/j1939.h"
#include "can/pcan_channel_call.h"
#include "flash/programming.h"
#include "tests/support/test_rig.h"

namespace {

using Bytes = std::array<uint8_t, 8>;

Bytes bytesOf(const CanFrame& f) {
  Bytes b{};
  for (size_t i = 0; i < 8; ++i) b[i] = f.data[i];
  return b;
}

// Where the PCAN backend makes the library's channel call among the frames the tool wrote:
// the index of each frame the call comes just before.
std::vector<size_t> pcanChannelCallsBefore(const std::vector<CanFrame>& written) {
  PcanBlockWatch watch;
  std::vector<size_t> before;
  for (size_t i = 0; i < written.size(); ++i) {
    if (pcanChannelCallDue(watch, written[i])) before.push_back(i);
    pcanNoteWrite(watch, written[i], false);
  }
  return before;
}

class BlockTransport : public ::testing::Test {
 protected:
  TestRig rig;
  FlashJob& job = *rig.job;

  void SetUp() override {
    rig.openJobOnTheBus();
    for (size_t i = 0; i < kImageBufferSize; ++i) job.image[i] = static_cast<uint8_t>(i * 7 + 3);
    job.imageLength = 4096;
  }

  // Announces a block and lets the device clear all of it, as the state machine does.
  void announceAndClear(int32_t allowed) {
    job.allowedLength = allowed;
    ASSERT_TRUE(sendRequestToSend(job, allowed).taken());
    job.state = ProgState::AwaitingClearToSend;
    CanFrame cts{};
    cts.id = composeIdentifier(7, kPfTransportControl, 0x80, 0x20);
    cts.msgType = kMsgTypeExtended;
    cts.len = 8;
    const Bytes data{
        0x11, static_cast<uint8_t>(job.transfer.packetCount), 0x01, 0xFF, 0xFF, 0x00, 0xD7, 0x00};
    for (size_t i = 0; i < 8; ++i) cts.data[i] = data[i];
    onTransportControl(job, cts, loopNow(job));
    ASSERT_EQ(job.state, ProgState::SendingPackets);
  }

  // Sends every packet; returns them.
  std::vector<CanFrame> sendAll() {
    std::vector<CanFrame> packets;
    const size_t start = rig.bus.trace.size();
    while (job.state == ProgState::SendingPackets) {
      EXPECT_TRUE(sendNextPacket(job).taken());
    }
    for (size_t i = start; i < rig.bus.trace.size(); ++i) packets.push_back(rig.bus.trace[i].frame);
    return packets;
  }
};

TEST(PacketCount, CarriesTheCountByteAndEveryAllowedByte) {
  struct {
    int32_t allowed, packets;
  } const cases[] = {{0, 0},      {1, 1},      {6, 1},      {7, 2},      {13, 2},
                     {14, 3},     {512, 74},   {1022, 147}, {1024, 147}, {1029, 148},
                     {1784, 255}, {1785, 256}, {2047, 293}};
  for (const auto& c : cases) {
    EXPECT_EQ(packetsForAllowedLength(c.allowed), c.packets) << c.allowed;
    // Room for the count byte and all allowed bytes, and never a whole packet to spare.
    if (c.allowed > 0) {
      EXPECT_GE(7 * c.packets - 1, c.allowed) << c.allowed;
      EXPECT_LT(7 * (c.packets - 1) - 1, c.allowed) << c.allowed;
    }
  }
}

TEST_F(BlockTransport, RequestToSendBytes) {
  struct {
    int32_t allowed;
    Bytes expected;
  } const cases[] = {
      {1024, {0x10, 0x05, 0x04, 0x93, 0x93, 0x00, 0xD7, 0x00}},
      {13, {0x10, 0x0E, 0x00, 0x02, 0x93, 0x00, 0xD7, 0x00}},
      {4, {0x10, 0x07, 0x00, 0x01, 0x93, 0x00, 0xD7, 0x00}},
      {0, {0x10, 0x00, 0x00, 0x00, 0x93, 0x00, 0xD7, 0x00}},
      {14, {0x10, 0x15, 0x00, 0x03, 0x93, 0x00, 0xD7, 0x00}},
  };
  for (const auto& c : cases) {
    rig.bus.trace.clear();
    EXPECT_TRUE(sendRequestToSend(job, c.allowed).taken());
    ASSERT_EQ(rig.bus.trace.size(), 1u);
    const CanFrame& f = rig.bus.trace[0].frame;
    EXPECT_EQ(f.id, 0x1CEC2080u);
    EXPECT_EQ(f.len, 8);
    EXPECT_EQ(bytesOf(f), c.expected) << c.allowed;
  }
}

TEST_F(BlockTransport, FullBlockOf1024Bytes) {
  job.imageOffset = 1024;  // a second block reads from its own offset
  announceAndClear(1024);
  EXPECT_EQ(job.transfer.packetCount, 147);
  const auto packets = sendAll();
  ASSERT_EQ(packets.size(), 147u);
  const uint8_t* block = job.image + 1024;
  EXPECT_EQ(packets[0].id, 0x1CEB2080u);
  EXPECT_EQ(bytesOf(packets[0]),
            (Bytes{0x01, 0xFF, block[0], block[1], block[2], block[3], block[4], block[5]}));
  EXPECT_EQ(bytesOf(packets[1]),
            (Bytes{0x02, block[6], block[7], block[8], block[9], block[10], block[11], block[12]}));
  EXPECT_EQ(bytesOf(packets[146]), (Bytes{0x93, block[1021], block[1022], block[1023], block[1024],
                                          block[1025], block[1026], block[1027]}));
  // The PCAN library's channel call comes once, between packets 146 and 147 (the request to
  // send is the first frame written).
  EXPECT_EQ(pcanChannelCallsBefore(rig.toolFrames()), std::vector<size_t>{147});
  EXPECT_EQ(job.state, ProgState::PacketsSent);
  EXPECT_EQ(job.transfer.bytesToPacketise, 0);
}

TEST_F(BlockTransport, ShortBlocks) {
  announceAndClear(13);
  auto packets = sendAll();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(bytesOf(packets[1])[0], 2);
  EXPECT_EQ(bytesOf(packets[1])[7], job.image[12]);

  // One packet: the channel call comes before it, as before the second of two.
  announceAndClear(5);
  packets = sendAll();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(pcanChannelCallsBefore(rig.toolFrames()), (std::vector<size_t>{2, 4}));
  EXPECT_EQ(bytesOf(packets[0]), (Bytes{0x01, 0xFF, job.image[0], job.image[1], job.image[2],
                                        job.image[3], job.image[4], job.image[5]}));
}

TEST_F(BlockTransport, MultipleOfSevenCarriesTheLastAllowedByte) {
  announceAndClear(14);
  const auto packets = sendAll();
  ASSERT_EQ(packets.size(), 3u);
  // Reassemble the DM16 message as the device does: image byte 13 is in it.
  std::vector<uint8_t> message;
  for (const auto& p : packets) message.insert(message.end(), p.data + 1, p.data + 8);
  ASSERT_EQ(message.size(), 21u);
  EXPECT_EQ(message[0], 0xFF);
  for (size_t i = 0; i < 14; ++i) EXPECT_EQ(message[i + 1], job.image[i]) << i;
}

TEST_F(BlockTransport, NothingHappensOutsideItsState) {
  const JobOutcome ended[] = {JobOutcome::TimedOut, JobOutcome::Failed, JobOutcome::Succeeded,
                              JobOutcome::NotDetected};
  for (const JobOutcome outcome : ended) {
    job.outcome = outcome;
    job.transfer.packetCount = 42;
    EXPECT_TRUE(sendRequestToSend(job, 1024).taken());  // nothing was due: nothing refused
    EXPECT_EQ(job.transfer.packetCount, 42);
  }
  job.outcome = JobOutcome::Running;
  const ProgState others[] = {ProgState::AwaitingClearToSend, ProgState::PacketsSent,
                              ProgState::WriteDue, ProgState::AwaitingResponse};
  for (const ProgState state : others) {
    job.state = state;
    job.transfer.bytesToPacketise = 100;
    EXPECT_TRUE(sendNextPacket(job).taken());
    EXPECT_EQ(job.transfer.bytesToPacketise, 100);
    EXPECT_EQ(job.state, state);
  }
  EXPECT_TRUE(rig.bus.trace.empty());
}

}  // namespace

namespace {

// Windows of a 1024-byte block: each clear to send's packets go out one per call, in order,
// then the tool waits for the next; the concatenated packets are the whole message.
TEST_F(BlockTransport, WindowsOfAClearToSendCarryTheMessageInPieces) {
  for (const int32_t window : {1, 16, 100, 147}) {
    SCOPED_TRACE(window);
    rig.bus.trace.clear();
    job.allowedLength = 1024;
    ASSERT_TRUE(sendRequestToSend(job, 1024).taken());
    std::vector<CanFrame> packets;
    for (int32_t next = 1; next <= job.transfer.packetCount; next += window) {
      openPacketWindow(job, next, std::min(window, job.transfer.packetCount - next + 1));
      const std::vector<CanFrame> sent = sendAll();
      ASSERT_EQ(static_cast<int32_t>(sent.size()),
                std::min(window, job.transfer.packetCount - next + 1));
      packets.insert(packets.end(), sent.begin(), sent.end());
      EXPECT_EQ(job.state, next + window > job.transfer.packetCount
                               ? ProgState::PacketsSent
                               : ProgState::AwaitingClearToSend);
    }
    ASSERT_EQ(packets.size(), 147u);
    std::vector<uint8_t> message;
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].data[0], i + 1);
      message.insert(message.end(), packets[i].data + 1, packets[i].data + 8);
    }
    EXPECT_EQ(message[0], 0xFF);
    EXPECT_TRUE(std::equal(message.begin() + 1, message.end(), job.image));
    EXPECT_EQ(job.transfer.bytesToPacketise, 0);
  }
}

// A clear to send that asks again from packet k sends packet k and the ones after it again.
TEST_F(BlockTransport, AskedAgainFromAPacketResendsFromIt) {
  announceAndClear(1024);
  const std::vector<CanFrame> first = sendAll();
  openPacketWindow(job, 100, 48);
  const std::vector<CanFrame> again = sendAll();
  ASSERT_EQ(again.size(), 48u);
  for (size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(bytesOf(again[i]), bytesOf(first[99 + i])) << i;
  }
  EXPECT_EQ(job.state, ProgState::PacketsSent);
}

TEST_F(BlockTransport, AbortGoesOutOnceAndOnlyForAnOpenTransfer) {
  EXPECT_TRUE(abortTransfer(job, 3).taken());
  EXPECT_TRUE(rig.bus.trace.empty());
  ASSERT_TRUE(sendRequestToSend(job, 1024).taken());
  EXPECT_TRUE(job.transfer.open);
  EXPECT_TRUE(abortTransfer(job, 3).taken());
  EXPECT_TRUE(abortTransfer(job, 3).taken());
  ASSERT_EQ(rig.bus.trace.size(), 2u);
  EXPECT_EQ(rig.bus.trace[1].frame.id, 0x1CEC2080u);
  EXPECT_EQ(bytesOf(rig.bus.trace[1].frame), (Bytes{0xFF, 3, 0xFF, 0xFF, 0xFF, 0x00, 0xD7, 0x00}));
  EXPECT_FALSE(job.transfer.open);
}

}  // namespace
