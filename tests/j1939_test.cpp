// J1939 identifiers, the one send path (stamp, log, then write) and the receive drain with
// its filter: every frame from the target to the tool is logged, DM15 and TP.CM are
// handled, and the drain reads until the queue is empty.
#include "can/j1939.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash/address_claim.h"
#include "flash/frame_in.h"
#include "flash/frame_out.h"
#include "flash/memory_access.h"
#include "tests/support/frames.h"
#include "tests/support/test_rig.h"

namespace {

constexpr uint8_t kTarget = 0x20;
// DM15 byte 1 with the status in bits 1-3.
constexpr uint8_t kDm15Busy = 0x02;
constexpr uint8_t kDm15Failed = 0x0A;

// A job past set-up on an open virtual bus: target 0x20, tool 0x80, at 2 s bus time.
struct FrameFixture {
  TestRig rig;
  FlashJob& job = *rig.job;
  FrameFixture() {
    rig.openJobOnTheBus();
    rig.bus.nowMicros = 2000000;
    rig.node.now = rig.bus.nowMicros;  // the loop's time
  }
  void queue(const CanFrame& frame) { rig.bus.toolQueue.push_back(frame); }
  // The job waits for the answer to an Erase: a Busy DM15 moves it to the pending state.
  void awaitResponse() {
    job.state = ProgState::AwaitingResponse;
    job.pendingState = ProgState::EraseRequested;
  }
};

struct IdCase {
  uint32_t priority;
  uint8_t pduFormat;
  uint8_t destination;
  uint8_t source;
  uint32_t id;
};

TEST(J1939, IdentifierIsPriorityPduFormatDestinationSource) {
  const std::vector<IdCase> cases = {
      {6, 0xEE, 0xFF, 0x80, 0x18EEFF80},  // Address Claimed
      {6, 0xEA, 0xFF, 0x80, 0x18EAFF80},  // Request
      {6, 0xD9, 0x20, 0x80, 0x18D92080},  // DM14
      {7, 0xEC, 0x20, 0x80, 0x1CEC2080},  // TP.CM
      {7, 0xEB, 0x20, 0x80, 0x1CEB2080},  // TP.DT
      {0, 0x00, 0x00, 0x00, 0x00000000}, {7, 0xFF, 0xFF, 0xFF, 0x1CFFFFFF},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(composeIdentifier(c.priority, c.pduFormat, c.destination, c.source), c.id);
  }
}

// The PGN field as it stands in a TP.CM (bytes 5-7) and a Request (bytes 0-2): low byte first.
TEST(J1939, PgnFieldIsThreeBytesLittleEndian) {
  struct PgnCase {
    uint32_t pgn;
    uint8_t bytes[3];
  };
  const std::vector<PgnCase> cases = {
      {kPgnDm16, {0x00, 0xD7, 0x00}},
      {kPgnDm14, {0x00, 0xD9, 0x00}},
      {pgnOf(kPfAddressClaimed, kGlobalAddress), {0xFF, 0xEE, 0x00}},  // the tool's Request
      {0x01FECA, {0xCA, 0xFE, 0x01}},
  };
  for (const PgnCase& c : cases) {
    SCOPED_TRACE(c.pgn);
    uint8_t field[3] = {};
    writePgn(field, c.pgn);
    EXPECT_EQ(std::vector<uint8_t>(field, field + 3), std::vector<uint8_t>(c.bytes, c.bytes + 3));
    EXPECT_EQ(readPgn(c.bytes), c.pgn);
  }
  EXPECT_EQ(pgnPduFormat(kPgnAddressClaimed), kPfAddressClaimed);
  EXPECT_EQ(kTpMaxMessageSize, 1785u);
}

TEST(J1939, EverySenderPutsTheToolAddressInTheIdentifier) {
  FrameFixture f;
  EXPECT_TRUE(sendAddressClaim(f.job.node).taken());
  EXPECT_TRUE(sendMemoryRequest(f.job, MemCommand::BootLoad, kBootLoaderPointer, 1, 0).taken());
  const uint8_t packet[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(sendFrame(f.job, FrameSpec{kPriorityTransport, kPfTransportData, kTarget, 8}, packet)
                  .taken());
  const std::vector<CanFrame> sent = f.rig.toolFrames();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].id, 0x18EEFF80u);
  EXPECT_EQ(sent[1].id, 0x18D92080u);
  EXPECT_EQ(sent[2].id, 0x1CEB2080u);
  for (const CanFrame& frame : sent) {
    EXPECT_EQ(frame.msgType, kMsgTypeExtended);
    EXPECT_EQ(frame.len, 8);
  }
}

// Only the given length is copied; the record's other bytes are zero, and the log shows
// them so. The Request goes out with its three bytes.
TEST(J1939, SendFrameCopiesOnlyTheDataLengthAndLogsZerosPastIt) {
  FrameFixture f;
  const uint8_t data[8] = {0x01, 0x02, 0x03, 0x99, 0x99, 0x99, 0x99, 0x99};
  EXPECT_TRUE(sendFrame(f.job, FrameSpec{6, 0xD9, kTarget, 3}, data).taken());
  EXPECT_TRUE(requestAddressClaims(f.job.node).taken());
  EXPECT_EQ(f.rig.vp.console,
            "2.000.000 18D92080h 3 01 02 03 00 00 00 00 00 \n"
            "2.000.000 18EAFF80h 3 FF EE 00 00 00 00 00 00 \n");
  const std::vector<CanFrame> sent = f.rig.toolFrames();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].len, 3);
  EXPECT_EQ(sent[1].data[0], 0xFF);
  EXPECT_EQ(sent[1].data[1], 0xEE);
  EXPECT_EQ(sent[1].data[2], 0x00);
}

// The line is written before the adapter gets the frame, and also for a refused frame.
struct WriteOrderProbe {
  VirtualPlatform* vp = nullptr;
  std::vector<std::string> consoleAtReceive;
};

TEST(J1939, FrameIsLoggedBeforeItIsWrittenAndEvenWhenRefused) {
  FrameFixture f;
  static WriteOrderProbe probe;
  probe = WriteOrderProbe{&f.rig.vp, {}};
  busAttach(f.rig.bus, BusNode{&probe,
                               [](void*, const CanFrame&, uint64_t) {
                                 probe.consoleAtReceive.push_back(probe.vp->console);
                               },
                               [](void*, uint64_t) {}, [](void*) { return kNeverMicros; }});
  const uint8_t data[8] = {};
  EXPECT_TRUE(sendFrame(f.job, FrameSpec{6, 0xD9, kTarget, 8}, data).taken());
  const std::string line = "2.000.000 18D92080h 8 00 00 00 00 00 00 00 00 \n";
  EXPECT_EQ(probe.consoleAtReceive, std::vector<std::string>{line});

  f.rig.bus.rejectWrites = true;
  const SendResult refused = sendFrame(f.job, FrameSpec{6, 0xD9, kTarget, 8}, data);
  EXPECT_FALSE(refused.taken());
  EXPECT_NE(refused.status, kAdapterOk);
  EXPECT_EQ(f.rig.vp.console, line + line);
  EXPECT_EQ(f.rig.toolFrames().size(), 1u);
}

TEST(J1939, EmptyQueueCostsOneRead) {
  FrameFixture f;
  drainReceived(f.job.node);
  EXPECT_EQ(f.rig.bus.reads, 1u);
  EXPECT_EQ(f.rig.vp.console, "");
}

// Frames from others, or from the target to anyone but the tool, are skipped silently and
// the drain goes on behind them in the same iteration.
TEST(J1939, DrainSkipsFramesNotFromTheTargetToTheTool) {
  FrameFixture f;
  f.awaitResponse();
  f.queue(extendedFrame(0x18D88021, {0x00, kDm15Failed}));  // other source
  f.queue(extendedFrame(0x18D88120, {0x00, kDm15Failed}));  // target to another node
  f.queue(extendedFrame(0x18D8FF20, {0x00, kDm15Failed}));  // target to global
  f.queue(extendedFrame(0x1CEC8021, {0x13}));               // TP.CM from another node
  f.queue(extendedFrame(0x18EEFF20, {}));                   // target's claim to global
  f.queue(extendedFrame(0x18EA8021, {0x00, 0xEE, 0x00}));   // another node's Request to the tool
  f.queue(extendedFrame(0x18D88020, {0x00, kDm15Busy}));    // the one for us
  drainReceived(f.job.node);
  EXPECT_EQ(f.rig.bus.reads, 8u);
  EXPECT_TRUE(f.rig.bus.toolQueue.empty());
  EXPECT_EQ(f.rig.vp.console, "2.000.000 18D88020h 8 00 02 00 00 00 00 00 00 \n");
  EXPECT_EQ(f.job.state, ProgState::EraseRequested);  // the Busy DM15 was handled
  EXPECT_EQ(f.job.outcome, JobOutcome::Running);      // none of the Failed ones was
  EXPECT_TRUE(f.rig.toolFrames().empty());
}

// The received frame's line comes before the lines of what its handler sends.
TEST(J1939, ReceivedFrameIsLoggedBeforeItsHandlerSends) {
  FrameFixture f;
  f.awaitResponse();
  f.queue(extendedFrame(0x18D88020, {0x00, kDm15Failed}));
  drainReceived(f.job.node);
  EXPECT_EQ(f.job.outcome, JobOutcome::Failed);
  ASSERT_EQ(f.rig.toolFrames().size(), 1u);
  const std::string console = f.rig.vp.console;
  EXPECT_EQ(console.rfind("2.000.000 18D88020h 8 00 0A 00 00 00 00 00 00 \n", 0), 0u) << console;
  EXPECT_NE(console.find("\n2.000.000 18D92080h 8 "), std::string::npos) << console;
}

TEST(J1939, TransportControlFromTheTargetGoesToTheTransportHandler) {
  FrameFixture f;
  f.job.state = ProgState::AwaitingClearToSend;
  f.job.transfer.packetCount = 3;
  f.queue(extendedFrame(0x1CEC8020, {0x11, 0x03, 0x01, 0xFF, 0xFF, 0x00, 0xD7, 0x00}));
  drainReceived(f.job.node);
  EXPECT_EQ(f.job.state, ProgState::SendingPackets);
  EXPECT_EQ(f.rig.vp.console, "2.000.000 1CEC8020h 8 11 03 01 FF FF 00 D7 00 \n");
  EXPECT_EQ(f.rig.bus.reads, 2u);
}

// Any other frame from the target to the tool gets its log line, is dropped, and the drain
// goes on: a DM15 queued behind it is handled in the same drain.
TEST(J1939, OtherFramesFromTheTargetAreLoggedAndTheDrainGoesOn) {
  const std::vector<uint32_t> others = {0x18EE8020, 0x18EA8020, 0x1CEB8020,
                                        0x18D98020, 0x18E88020, 0x18008020};
  for (const uint32_t other : others) {
    SCOPED_TRACE(other);
    FrameFixture f;
    f.awaitResponse();
    f.queue(extendedFrame(other, {0x00, kDm15Busy}));
    f.queue(extendedFrame(0x18D88020, {0x00, kDm15Busy}));
    drainReceived(f.job.node);
    EXPECT_EQ(f.rig.bus.reads, 3u);
    EXPECT_TRUE(f.rig.bus.toolQueue.empty());
    char line[64];
    std::snprintf(line, sizeof line, "2.000.000 %08Xh 8 00 02 00 00 00 00 00 00 \n", other);
    EXPECT_EQ(f.rig.vp.console,
              std::string(line) + "2.000.000 18D88020h 8 00 02 00 00 00 00 00 00 \n");
    EXPECT_EQ(f.job.state, ProgState::EraseRequested);
  }
}

// A target that keeps sending the tool other frames cannot build up a backlog: one drain
// empties the queue however many there are.
TEST(J1939, ABurstOfOtherFramesIsReadInOneDrain) {
  FrameFixture f;
  f.awaitResponse();
  for (int i = 0; i < 50; ++i) {
    f.queue(extendedFrame(0x18E88020, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xD8, 0x00}));
  }
  f.queue(extendedFrame(0x18D88020, {0x00, kDm15Busy}));
  drainReceived(f.job.node);
  EXPECT_TRUE(f.rig.bus.toolQueue.empty());
  EXPECT_EQ(f.job.state, ProgState::EraseRequested);
}

// Priority, the data-page bits, the message type and the length play no part.
TEST(J1939, DataPageBitAndPriorityDoNotChangeWhatIsHandled) {
  const std::vector<uint32_t> ids = {0x19D88020, 0x1BD88020, 0x0CD88020, 0x00D88020};
  for (const uint32_t id : ids) {
    SCOPED_TRACE(id);
    FrameFixture f;
    f.awaitResponse();
    CanFrame frame = extendedFrame(id, {0x00, kDm15Busy});
    frame.len = 2;
    f.queue(frame);
    drainReceived(f.job.node);
    EXPECT_EQ(f.job.state, ProgState::EraseRequested);
    char line[64];
    std::snprintf(line, sizeof line, "2.000.000 %08Xh 2 00 02 00 00 00 00 00 00 \n", id);
    EXPECT_EQ(f.rig.vp.console, line);
  }
}

}  // namespace

// Every frame read goes to the candump log, whoever it is from, at its receive time: the
// adapter's own on the wall clock as it stands, on the run's clock mapped by the offset taken
// at the start, or, where the adapter gives none, the loop's time. A stamp that would step
// back behind the file's latest line takes that line's.
TEST(J1939, EveryFrameReadGoesToTheCandumpLogAtItsReceiveTime) {
  struct Case {
    const char* name;
    ReceiveTime time;
    const char* stamp;
  };
  const Case cases[] = {
      {"the run's clock", {1500000, ReceiveClock::Platform}, "(1700000000.500000)"},
      {"the wall clock", {1700000000700000, ReceiveClock::Wall}, "(1700000000.700000)"},
      {"none: the loop's time", {0, ReceiveClock::None}, "(1700000001.000000)"},
      {"stepping back", {1200000, ReceiveClock::Platform}, "(1700000001.000000)"},
  };
  FrameFixture f;
  NodeLogs& logs = f.rig.node.logs;
  logs.wallAtStartMicros = INT64_C(1700000000000000);
  logs.clockAtStartMicros = 1000000;
  logs.interfaceName = "vsim0";
  logs.candump = std::fopen("c.log", "w");
  ASSERT_NE(logs.candump, nullptr);
  std::string expected;
  for (const Case& c : cases) {
    f.rig.bus.toolQueue.push_back(ToolQueued{extendedFrame(0x18FECA21, {0x01, 0x02}, 2), c.time});
    expected += std::string(c.stamp) + " vsim0 18FECA21#0102\n";
  }
  drainReceived(f.job.node);
  std::fclose(logs.candump);
  logs.candump = nullptr;
  EXPECT_EQ(f.rig.readFile("c.log"), expected);
  EXPECT_EQ(f.rig.vp.console, "");  // none of them is the frame log's
}
