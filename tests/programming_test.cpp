// The programming state machine, one transition at a time: a job in a given state, one
// frame from the target, and what the tool then sends and becomes.
#include "flash/programming.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>

#include "build_config.h"
#include "can/j1939.h"
#include "can/seed_key.h"
#include "flash/block_transport.h"
#include "flash/memory_access.h"
#include "flash/run_job.h"
#include "tests/support/frames.h"
#include "tests/support/test_rig.h"

namespace {

using Bytes = std::array<uint8_t, 8>;

// The target's address byte and the tool's, 0x80 and 0x20, and the priority 6 are fixed here, so
// two frames from this helper differ in PDU format and data alone. A test that needs another
// sender has to build its own identifier.
CanFrame fromTarget(uint8_t pduFormat, const Bytes& data) {
  return extendedFrame(composeIdentifier(6, pduFormat, 0x80, 0x20),
                       std::vector<uint8_t>(data.begin(), data.end()));
}

// The 11-bit allowed length is split: its low 8 bits fill byte 0 and bits 8 to 10 the top of byte
// 1, above the 3-bit status and a set lowest bit. For a Proceed of 1024 (0x400), byte 0 is 0x00
// and byte 1 is (4 << 5) | 0 | 1 = 0x81. A length over 2047 loses its upper bits in the cast. The
// seed goes low byte first into bytes 6 and 7, and its default 0xFFFF is the value the tool takes
// as no seed to answer.
CanFrame dm15(uint8_t status, uint16_t allowed = 0, uint16_t seed = 0xFFFF) {
  return fromTarget(
      kPfMemoryAccessResponse,
      Bytes{static_cast<uint8_t>(allowed & 0xFF),
            static_cast<uint8_t>(((allowed >> 8) << 5) | (status << 1) | 1), 0xFF, 0xFF, 0xFF, 0xFF,
            static_cast<uint8_t>(seed & 0xFF), static_cast<uint8_t>(seed >> 8)});
}

// Bytes 5 to 7 carry 0x00D700, the parameter group of DM16, low byte first. The meaning of count
// and next depends on the control byte: packets granted and first packet for a clear to send
// (0x11), the reason in count for an abort (0xFF). For an acknowledgement (0x13) the rows leave
// both at their defaults, so they do not describe a real message size.
CanFrame tpcm(uint8_t control, uint8_t count = 0, uint8_t next = 1) {
  return fromTarget(kPfTransportControl, Bytes{control, count, next, 0xFF, 0xFF, 0x00, 0xD7, 0x00});
}

// The DM15 status values the tables name; the rows for statuses 2 and 7 pass the bare number to
// show that the job keeps running on them.
constexpr uint8_t kProceed = 0, kBusy = 1, kCompleted = 4, kFailed = 5;

// Built with the tool's own encoder, so an expected request checks which command, pointer, key and
// length went out, and not how the encoder lays them out in the 8 bytes.
Bytes dm14(MemCommand command, uint32_t pointer, uint16_t key, uint16_t length) {
  Bytes b{};
  encodeMemoryRequest(command, pointer, key, length, b.data());
  return b;
}

// Takes packets, not bytes. The DM16 message starts with a count byte, so n data bytes need (n +
// 1) / 7 packets, rounded up: 1024 gives 1025 / 7 = 147, 512 gives 74, 100 gives 15 and 8 gives 2.
Bytes rts(int32_t packets) {
  Bytes b{};
  encodeRequestToSend(packets, b.data());
  return b;
}

// The closing request of a run that fails. Its pointer is 0 whatever memoryAddress holds, unlike
// the closing requests after a completed operation, which name the pointer worked on.
const Bytes kClosing = dm14(MemCommand::OperationCompleted, 0, 0xFFFF, 0);

// The tool's connection abort of a DM16 transfer.
Bytes abortFor(uint8_t reason) { return Bytes{0xFF, reason, 0xFF, 0xFF, 0xFF, 0x00, 0xD7, 0x00}; }

// A transfer of 147 packets whose request to send went out.
void transferOpen(FlashJob& j) { j.transfer.open = true; }

// One step of the table: the loop sets the job to state and pending, runs setup last so that it
// can override those defaults, hands over the frame, then compares. The pending state matters in
// AwaitingResponse, since it names the request that the answer belongs to. Frames sent by setup
// count in expectedSent too, because the trace is cleared before it runs.
struct Row {
  const char* name;
  ProgState state;
  ProgState pending;
  CanFrame frame;
  ProgState expectedState;
  JobOutcome expectedOutcome;
  std::vector<Bytes> expectedSent;
  std::function<void(FlashJob&)> setup = nullptr;
  std::function<void(const FlashJob&)> check = nullptr;
};

// The table tests reuse one fixture for all their rows, so whatever a row changes stays in the job
// unless the loop sets it back. A new row that touches another field has to check that the loop or
// SetUp restores it.
class Programming : public ::testing::Test {
 protected:
  // Must stay declared before job: members are initialised in declaration order, and the reference
  // is bound through rig.job.
  TestRig rig;
  FlashJob& job = *rig.job;

  // Also called by hand at the start of each row in two of the table tests. An image of 4100 bytes
  // is four blocks of 1024 and 4 bytes over, which gives the tests both a full block and a
  // remainder too short for the transport.
  void SetUp() override {
    rig.openJobOnTheBus();
    job.loadedLength = 4100;
    job.imageLength = 4100;
    job.blockLength = 1024;  // what the Write a Proceed answers asked for
  }

  // Copies the data of each frame in the bus trace, in order, and drops the identifiers, so a
  // comparison with this list proves the payload and the order but not the PDU format. It reads 8
  // bytes from each frame without looking at the length.
  std::vector<Bytes> sent() const {
    std::vector<Bytes> out;
    for (const auto& e : rig.bus.trace) {
      Bytes b{};
      for (size_t i = 0; i < 8; ++i) b[i] = e.frame.data[i];
      out.push_back(b);
    }
    return out;
  }
};

TEST_F(Programming, MemoryResponseTransitions) {
  // The first Erase or Boot Load request carries this user level in its key field. When the target
  // answers with a seed, the same request is repeated with keyFromSeed in that field, which the
  // seed rows expect.
  const uint16_t level = kBuildToolUserLevel;
  const std::vector<Row> rows = {
      {"boot granted",
       ProgState::AwaitingResponse,
       ProgState::BootRequested,
       dm15(kProceed),
       ProgState::BootGranted,
       JobOutcome::Running,
       {},
       nullptr,
       [](const FlashJob& j) { EXPECT_EQ(j.memoryAddress, kBootLoaderPointer); }},
      {"boot seed answered",
       ProgState::AwaitingResponse,
       ProgState::BootRequested,
       dm15(kProceed, 0, 0x1234),
       ProgState::BootRequested,
       JobOutcome::Running,
       {dm14(MemCommand::BootLoad, kBootLoaderPointer, keyFromSeed(0x1234), 0)}},
      {"seed again in boot",
       ProgState::BootRequested,
       ProgState::BootRequested,
       dm15(kProceed, 0, 0x0042),
       ProgState::BootRequested,
       JobOutcome::Running,
       {dm14(MemCommand::BootLoad, kBootLoaderPointer, keyFromSeed(0x0042), 0)}},
      {"busy stops the boot timer",
       ProgState::AwaitingResponse,
       ProgState::BootRequested,
       dm15(kBusy),
       ProgState::BootRequested,
       JobOutcome::Running,
       {}},
      {"busy answers a write",
       ProgState::AwaitingResponse,
       ProgState::WriteRequested,
       dm15(kBusy),
       ProgState::WriteRequested,
       JobOutcome::Running,
       {}},
      {"write granted",
       ProgState::AwaitingResponse,
       ProgState::WriteRequested,
       dm15(kProceed, 1024, 0x1234),
       ProgState::AwaitingClearToSend,
       JobOutcome::Running,
       {rts(147)},
       nullptr,
       [](const FlashJob& j) {
         // The grant equals the block asked for, so all 1024 bytes go, and with the count byte
         // they make 1025 bytes in 147 packets. The seed 0x1234 in this frame draws no key,
         // because the Proceed also grants a length.
         EXPECT_EQ(j.allowedLength, 1024);
         EXPECT_EQ(j.transfer.packetCount, 147);
       }},
      {"smaller allowed length",
       ProgState::WriteRequested,
       ProgState::WriteRequested,
       dm15(kProceed, 512),
       ProgState::AwaitingClearToSend,
       JobOutcome::Running,
       {rts(74)}},
      {"completed answers a write",
       ProgState::WriteRequested,
       ProgState::WriteRequested,
       dm15(kCompleted),
       ProgState::WriteRequested,
       JobOutcome::Running,
       {}},
      {"allowed length 0",
       ProgState::WriteRequested,
       ProgState::WriteRequested,
       dm15(kProceed, 0),
       ProgState::Finished,
       JobOutcome::Failed,
       {kClosing}},
      // More than the Write asked is taken as what it asked: the same request to send as for
      // a grant of exactly that, and the next Write starts where the asked bytes end.
      {"allowed length 1785 for a Write of 1024",
       ProgState::WriteRequested,
       ProgState::WriteRequested,
       dm15(kProceed, 1785),
       ProgState::AwaitingClearToSend,
       JobOutcome::Running,
       {rts(147)},
       nullptr,
       [](const FlashJob& j) {
         // Two values are kept: the length the tool will use, cut to the 1024 asked for, and the
         // raw figure the device gave. Using 1785 for the transfer would move the image offset
         // past bytes the Write never named.
         EXPECT_EQ(j.allowedLength, 1024);
         EXPECT_EQ(j.plan.lastAllowed, 1785u);
       }},
      {"allowed length 2000 for a Write of 1024",
       ProgState::WriteRequested,
       ProgState::WriteRequested,
       dm15(kProceed, 2000),
       ProgState::AwaitingClearToSend,
       JobOutcome::Running,
       {rts(147)}},
      {"allowed length 1784 for a Write of 1024",
       ProgState::WriteRequested,
       ProgState::WriteRequested,
       dm15(kProceed, 1784),
       ProgState::AwaitingClearToSend,
       JobOutcome::Running,
       {rts(147)}},
      {"allowed length 1784 for a Write of 100",
       ProgState::WriteRequested,
       ProgState::WriteRequested,
       dm15(kProceed, 1784),
       ProgState::AwaitingClearToSend,
       JobOutcome::Running,
       {rts(15)},
       [](FlashJob& j) { j.blockLength = 100; },
       [](const FlashJob& j) { EXPECT_EQ(j.allowedLength, 100); }},
      {"allowed length 517 for the last Write of 8",
       ProgState::WriteRequested,
       ProgState::WriteRequested,
       dm15(kProceed, 517),
       ProgState::AwaitingClearToSend,
       JobOutcome::Running,
       {rts(2)},
       [](FlashJob& j) {
         // The last 8 bytes start at 4092. The grant of 517 is cut to 8, and 8 + 1 bytes need 2
         // packets, so this is the shortest block that still goes over the transport.
         j.imageOffset = 4100 - 8;
         j.blockLength = 8;
       },
       [](const FlashJob& j) { EXPECT_EQ(j.allowedLength, 8); }},
      // Under 8 bytes, the data goes as one DM16 frame: the count, the bytes, 0xFF; no
      // transport, so the device's Operation Completed is what comes next.
      {"allowed length 2 goes in one frame",
       ProgState::WriteRequested,
       ProgState::WriteRequested,
       dm15(kProceed, 2),
       ProgState::BlockDone,
       JobOutcome::Running,
       {Bytes{0x02, 0xA1, 0xB2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
       [](FlashJob& j) {
         // Three known bytes are placed at the offset but the grant covers two. The 0xC3 must not
         // show up in the frame, where 0xFF fills the space after 0xB2; that proves the cut is
         // made at the allowed length and not at the block length.
         j.imageOffset = 1024;
         j.image[1024] = 0xA1;
         j.image[1025] = 0xB2;
         j.image[1026] = 0xC3;
       },
       [](const FlashJob& j) {
         // The offset moves on as soon as the frame is sent, 1024 + 2 = 1026, so the next Write
         // starts at the first byte not sent. The acknowledged count stays behind until the device
         // reports Operation Completed.
         EXPECT_EQ(j.imageOffset, 1026);
         EXPECT_EQ(j.allowedLength, 2);
         EXPECT_FALSE(j.transfer.open);
         EXPECT_EQ(j.plan.bytesAcknowledged, 0);  // not before the device says so
       }},
      {"the last 4 bytes, more allowed, in one frame",
       ProgState::WriteRequested,
       ProgState::WriteRequested,
       dm15(kProceed, 517),
       ProgState::ImageSent,
       JobOutcome::Running,
       {Bytes{0x04, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF}},
       [](FlashJob& j) {
         // 4096 + 4 reaches the image length of 4100, so the job goes to ImageSent instead of
         // BlockDone. The grant of 517 is cut to the block length of 4, which also selects the
         // single frame.
         j.imageOffset = 4096;
         j.blockLength = 4;
         for (uint8_t i = 0; i < 4; ++i) j.image[4096 + i] = static_cast<uint8_t>(i + 1);
       },
       [](const FlashJob& j) { EXPECT_EQ(j.imageOffset, 4100); }},
      {"allowed length 7 in one frame",
       ProgState::WriteRequested,
       ProgState::WriteRequested,
       dm15(kProceed, 7),
       ProgState::BlockDone,
       JobOutcome::Running,
       {Bytes{0x07, 0, 0, 0, 0, 0, 0, 0}}},
      {"allowed length 8 over the transport",
       ProgState::WriteRequested,
       ProgState::WriteRequested,
       dm15(kProceed, 8),
       ProgState::AwaitingClearToSend,
       JobOutcome::Running,
       {rts(2)}},
      {"a block sent in one frame completed: its bytes acknowledged",
       ProgState::BlockDone,
       ProgState::WriteRequested,
       dm15(kCompleted),
       ProgState::WriteDue,
       JobOutcome::Running,
       {Bytes{0x03, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},  // the setup's frame
       [](FlashJob& j) {
         // Sends a real 3-byte block through the handler rather than setting fields, so the job
         // holds what a one-frame Write leaves behind when the row's own Completed arrives.
         j.outcome = JobOutcome::Running;
         j.state = ProgState::WriteRequested;
         onMemoryResponse(j, dm15(kProceed, 3), loopNow(j));
         // Set after the send, as if a block of 1024 had been acknowledged earlier. The row's
         // Completed then has to add the 3 bytes, giving 1027, and not replace the count.
         j.plan.bytesAcknowledged = 1024;
       },
       [](const FlashJob& j) {
         EXPECT_EQ(j.plan.bytesAcknowledged, 1027);
         EXPECT_EQ(j.tally.blocks, 1u);
       }},
      {"boot done, erase",
       ProgState::BootGranted,
       ProgState::BootRequested,
       dm15(kCompleted),
       ProgState::EraseRequested,
       JobOutcome::Running,
       {dm14(MemCommand::OperationCompleted, kBootLoaderPointer, 0xFFFF, 0),
        dm14(MemCommand::Erase, kApplicationPointer, level, 1)},
       [](FlashJob& j) { j.memoryAddress = kBootLoaderPointer; },
       [](const FlashJob& j) { EXPECT_EQ(j.memoryAddress, kApplicationPointer); }},
      {"erase seed answered",
       ProgState::EraseRequested,
       ProgState::BootRequested,
       dm15(kProceed, 0, 0xABCD),
       ProgState::EraseRequested,
       JobOutcome::Running,
       {dm14(MemCommand::Erase, kApplicationPointer, keyFromSeed(0xABCD), 1)},
       [](FlashJob& j) { j.memoryAddress = kApplicationPointer; }},
      {"erase granted",
       ProgState::EraseRequested,
       ProgState::BootRequested,
       dm15(kProceed),
       ProgState::EraseGranted,
       JobOutcome::Running,
       {}},
      {"erase done",
       ProgState::EraseGranted,
       ProgState::BootRequested,
       dm15(kCompleted),
       ProgState::WriteDue,
       JobOutcome::Running,
       {}},
      {"block done",
       ProgState::BlockDone,
       ProgState::WriteRequested,
       dm15(kCompleted),
       ProgState::WriteDue,
       JobOutcome::Running,
       {}},
      {"image sent, start",
       ProgState::ImageSent,
       ProgState::WriteRequested,
       dm15(kCompleted),
       ProgState::StartRequested,
       JobOutcome::Running,
       {dm14(MemCommand::OperationCompleted, kApplicationPointer + 4100, 0xFFFF, 4),
        dm14(MemCommand::BootLoad, kApplicationPointer, level, 0)},
       [](FlashJob& j) {
         // The offset has already moved past the last block when the image is sent. The closing
         // request is built from it, so it names the application pointer + 4100 together with the
         // last block's length of 4, and the Boot Load that starts the application follows it.
         j.memoryAddress = kApplicationPointer;
         j.imageOffset = 4100;
         j.blockLength = 4;
       }},
      {"start seed answered",
       ProgState::StartRequested,
       ProgState::WriteRequested,
       dm15(kProceed, 0, 0x0001),
       ProgState::StartRequested,
       JobOutcome::Running,
       {dm14(MemCommand::BootLoad, kApplicationPointer, keyFromSeed(0x0001), 0)},
       [](FlashJob& j) { j.memoryAddress = kApplicationPointer; }},
      {"start granted",
       ProgState::StartRequested,
       ProgState::WriteRequested,
       dm15(kProceed),
       ProgState::StartGranted,
       JobOutcome::Running,
       {}},
      {"started",
       ProgState::StartGranted,
       ProgState::WriteRequested,
       dm15(kCompleted),
       ProgState::Finished,
       JobOutcome::Succeeded,
       {dm14(MemCommand::OperationCompleted, kApplicationPointer, 0xFFFF, 0)},
       [](FlashJob& j) { j.memoryAddress = kApplicationPointer; }},
      {"failed after success",
       ProgState::Finished,
       ProgState::WriteRequested,
       dm15(kFailed),
       ProgState::Finished,
       JobOutcome::Failed,
       {kClosing},
       [](FlashJob& j) { j.outcome = JobOutcome::Succeeded; }},
      {"failed while sending",
       ProgState::SendingPackets,
       ProgState::WriteRequested,
       dm15(kFailed),
       ProgState::Finished,
       JobOutcome::Failed,
       {kClosing}},
      {"proceed out of turn",
       ProgState::PacketsSent,
       ProgState::WriteRequested,
       dm15(kProceed),
       ProgState::PacketsSent,
       JobOutcome::Running,
       {}},
      {"unnamed status",
       ProgState::BootGranted,
       ProgState::BootRequested,
       dm15(7),
       ProgState::BootGranted,
       JobOutcome::Running,
       {}},
      {"status 2 answers a timed request",
       ProgState::AwaitingResponse,
       ProgState::WriteRequested,
       dm15(2),
       ProgState::WriteRequested,
       JobOutcome::Running,
       {}},
  };
  // The handler is called once and no loop iteration runs, so each row shows the effect of a
  // single frame. That is why a finished block rests in WriteDue here: the next Write is issued by
  // another call.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Puts back what an earlier row's setup changed, such as a block length of 100, 8 or 4, which
    // would otherwise cut the grants of later rows.
    SetUp();
    // Comes before the row's setup, so a frame that the setup sends is part of the comparison
    // below.
    rig.bus.trace.clear();
    job.outcome = JobOutcome::Running;
    job.state = row.state;
    job.pendingState = row.pending;
    // Runs after the defaults are in place, so a row may replace the outcome or state, as the row
    // for a failure after success does.
    if (row.setup) row.setup(job);
    onMemoryResponse(job, row.frame, loopNow(job));
    EXPECT_EQ(job.state, row.expectedState) << progStateName(job.state);
    EXPECT_EQ(job.outcome, row.expectedOutcome) << jobOutcomeName(job.outcome);
    // The whole list is compared, so an extra, missing or reordered frame fails the row. An empty
    // list means that the tool must stay silent.
    EXPECT_EQ(sent(), row.expectedSent);
    if (row.check) row.check(job);
  }
}

// A DM15 with bytes 2-4 and the extension in byte 5 as given.
CanFrame dm15WithIndicator(uint8_t status, uint32_t code, uint8_t extension) {
  // Starts from a plain DM15, whose bytes 2 to 5 are 0xFF, and writes the 24-bit code low byte
  // first: 0x001003 becomes 03 10 00. Byte 5 decides whether the tool reads those three bytes at
  // all.
  CanFrame frame = dm15(status);
  frame.data[2] = static_cast<uint8_t>(code & 0xFF);
  frame.data[3] = static_cast<uint8_t>((code >> 8) & 0xFF);
  frame.data[4] = static_cast<uint8_t>((code >> 16) & 0xFF);
  frame.data[5] = extension;
  return frame;
}

// The device's own reason: only an extension of 0x06 or 0x07 makes bytes 2-4 an error
// indicator; a refusal in the security group is the station's fault (status 7); a Busy's
// indicator stays with the run until another answer comes, for an end while it held.
TEST_F(Programming, TheDevicesErrorIndicatorAndItsExitStatus) {
  // A row either fails on its frames or, with failed false, is held by a Busy and ended by the
  // wait limit. The code is compared just for rows where an indicator is present.
  const struct {
    const char* name;
    std::vector<CanFrame> frames;
    bool failed;
    bool present;
    uint32_t code;
    int status;
  } rows[] = {
      {"failed, invalid key",
       {dm15WithIndicator(kFailed, 0x001003, 0x06)},
       true,
       true,
       0x001003,
       kExitSecurity},
      {"failed, invalid user level with time to completion",
       {dm15WithIndicator(kFailed, 0x001002, 0x07)},
       true,
       true,
       0x001002,
       kExitSecurity},
      {"failed, address out of range",
       {dm15WithIndicator(kFailed, 0x000103, 0x06)},
       true,
       true,
       0x000103,
       kExitProgrammingFailed},
      {"failed, bytes 2-4 without the extension",
       {dm15WithIndicator(kFailed, 0x001003, 0xFF)},
       true,
       false,
       0,
       kExitProgrammingFailed},
      {"busy with an erase, still held",
       {dm15WithIndicator(kBusy, 0x000010, 0x07)},
       false,
       true,
       0x000010,
       kExitTimeout},
      {"busy, then another busy without one",
       {dm15WithIndicator(kBusy, 0x000010, 0x06), dm15(kBusy)},
       false,
       false,
       0,
       kExitTimeout},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    job.outcome = JobOutcome::Running;
    // A Busy moves the job from here to its pending state, so the response timer no longer ends
    // the run and the wait limit has to.
    job.state = ProgState::AwaitingResponse;
    job.pendingState = ProgState::WriteRequested;
    // Fed in order to the same job, so that a second Busy without an indicator can wipe the one
    // the first Busy left.
    for (const CanFrame& frame : row.frames) onMemoryResponse(job, frame, loopNow(job));
    if (!row.failed) {
      // The run ends while the device holds it: the account keeps the Busy's indicator.
      ASSERT_EQ(job.state, ProgState::WriteRequested);
      // With both clock marks at 0 and the bus clock moved on by 2 s, the silence is at least 2 s
      // against a limit of 1 s, so a single check ends the run. The indicator must then have been
      // carried from the Busy into the account.
      job.settings.waitLimitSeconds = 1;
      job.clocks.lastHeardMicros = job.clocks.lastSentMicros = 0;
      rig.bus.nowMicros += 2000000;
      checkWaitLimit(job, loopNow(job));
    }
    EXPECT_EQ(job.outcome, row.failed ? JobOutcome::Failed : JobOutcome::TimedOut);
    EXPECT_EQ(job.account.end.deviceError.present, row.present);
    if (row.present) {
      EXPECT_EQ(job.account.end.deviceError.code, row.code);
    }
    EXPECT_EQ(exitStatusOf(job), row.status);
  }
}

// These rows put the job in the middle of a DM16 transfer of 147 packets. A clear to send is
// accepted while the tool waits for one or has sent its packets; one that arrives during sending,
// or names packets outside the message, ends the run. The abort goes out just where the row has an
// open transfer.
TEST_F(Programming, TransportControlTransitions) {
  const std::vector<Row> rows = {
      {"clear to send",
       ProgState::AwaitingClearToSend,
       ProgState::WriteRequested,
       tpcm(0x11, 147),
       ProgState::SendingPackets,
       JobOutcome::Running,
       {},
       nullptr,
       [](const FlashJob& j) {
         // The first packet holds the count byte and 6 data bytes, and the other 146 hold 7 each:
         // 6 + 146 x 7 = 1028. That is 1024 image bytes and 4 bytes of padding in the last packet.
         EXPECT_EQ(j.transfer.bytesToPacketise, 1028);
         EXPECT_EQ(j.transfer.nextSequence, 1);
         EXPECT_EQ(j.transfer.bytesPacketised, 0);
       }},
      {"a window of fewer packets than announced",
       ProgState::AwaitingClearToSend,
       ProgState::WriteRequested,
       tpcm(0x11, 16),
       ProgState::SendingPackets,
       JobOutcome::Running,
       {},
       nullptr,
       [](const FlashJob& j) {
         // The last packet of a window is first + count - 1, here 1 + 16 - 1 = 16. The bytes left
         // still cover the whole message, so the end of a window is not taken for the end of the
         // transfer.
         EXPECT_EQ(j.transfer.windowFirst + j.transfer.windowCount - 1, 16);
         EXPECT_EQ(j.transfer.nextSequence, 1);
         EXPECT_EQ(j.transfer.bytesToPacketise, 1028);
       }},
      {"the next window, from its packet number",
       ProgState::AwaitingClearToSend,
       ProgState::WriteRequested,
       tpcm(0x11, 16, 17),
       ProgState::SendingPackets,
       JobOutcome::Running,
       {},
       [](FlashJob& j) {
         // The job as a first window of 16 packets leaves it: 6 + 15 x 7 = 111 bytes gone. The
         // highest packet sent has to be 16, because a clear to send may start no later than one
         // past it, here at 17.
         j.transfer.bytesToPacketise = 1028 - 111;
         j.transfer.highestSent = 16;  // the first window's
       },
       [](const FlashJob& j) {
         // The second window runs from 17 to 17 + 16 - 1 = 32.
         EXPECT_EQ(j.transfer.windowFirst + j.transfer.windowCount - 1, 32);
         EXPECT_EQ(j.transfer.nextSequence, 17);
         EXPECT_EQ(j.transfer.bytesPacketised, 111);  // 6 + 15 x 7
         EXPECT_EQ(j.transfer.bytesToPacketise, 1028 - 111);
       }},
      {"a hold: clear to send for 0 packets",
       ProgState::AwaitingClearToSend,
       ProgState::WriteRequested,
       tpcm(0x11, 0, 0xFF),
       ProgState::AwaitingClearToSend,
       JobOutcome::Running,
       {}},
      {"resend from packet 100 after the last",
       ProgState::PacketsSent,
       ProgState::WriteRequested,
       tpcm(0x11, 48, 100),
       ProgState::SendingPackets,
       JobOutcome::Running,
       {},
       nullptr,
       [](const FlashJob& j) {
         // The byte position is worked out from the packet number: 99 packets come before packet
         // 100, so 6 + 98 x 7 = 692 bytes are behind it and 1028 - 692 = 336 are left, which is 48
         // packets of 7. A resend therefore takes its data from the right place in the block.
         EXPECT_EQ(j.transfer.nextSequence, 100);
         EXPECT_EQ(j.transfer.bytesPacketised, 692);
         EXPECT_EQ(j.transfer.bytesToPacketise, 336);
         EXPECT_EQ(j.transfer.windowFirst + j.transfer.windowCount - 1, 147);
       }},
      {"next packet 0",
       ProgState::AwaitingClearToSend,
       ProgState::WriteRequested,
       tpcm(0x11, 1, 0),
       ProgState::Finished,
       JobOutcome::Failed,
       {abortFor(250), kClosing},
       transferOpen},
      {"next packet past the end",
       ProgState::AwaitingClearToSend,
       ProgState::WriteRequested,
       tpcm(0x11, 1, 148),
       ProgState::Finished,
       JobOutcome::Failed,
       {abortFor(250), kClosing},
       transferOpen},
      {"more packets than are left",
       ProgState::AwaitingClearToSend,
       ProgState::WriteRequested,
       tpcm(0x11, 2, 147),
       ProgState::Finished,
       JobOutcome::Failed,
       {abortFor(250), kClosing},
       transferOpen},
      {"clear to send again resends",
       ProgState::PacketsSent,
       ProgState::WriteRequested,
       tpcm(0x11, 147),
       ProgState::SendingPackets,
       JobOutcome::Running,
       {}},
      {"acknowledged",
       ProgState::PacketsSent,
       ProgState::WriteRequested,
       tpcm(0x13),
       ProgState::BlockDone,
       JobOutcome::Running,
       {},
       nullptr,
       [](const FlashJob& j) { EXPECT_EQ(j.imageOffset, 2048); }},
      {"acknowledged before any packet",
       ProgState::AwaitingClearToSend,
       ProgState::WriteRequested,
       tpcm(0x13),
       ProgState::BlockDone,
       JobOutcome::Running,
       {}},
      {"last block acknowledged",
       ProgState::PacketsSent,
       ProgState::WriteRequested,
       tpcm(0x13),
       ProgState::ImageSent,
       JobOutcome::Running,
       {},
       [](FlashJob& j) { j.imageOffset = 4100 - 1024; }},
      {"one byte short of the end",
       ProgState::PacketsSent,
       ProgState::WriteRequested,
       tpcm(0x13),
       ProgState::BlockDone,
       JobOutcome::Running,
       {},
       [](FlashJob& j) { j.imageOffset = 4100 - 1025; }},
      {"acknowledged with bytes left",
       ProgState::PacketsSent,
       ProgState::WriteRequested,
       tpcm(0x13),
       ProgState::Finished,
       JobOutcome::Failed,
       {kClosing},
       [](FlashJob& j) {
         // One packet short: 146 of 147 went out and its 7 bytes are still due. An acknowledgement
         // now cannot cover the whole block, so the run fails instead of counting the block as
         // written.
         j.transfer.bytesToPacketise = 7;
         j.transfer.highestSent = 146;
       }},
      {"abort",
       ProgState::AwaitingClearToSend,
       ProgState::WriteRequested,
       tpcm(0xFF),
       ProgState::Finished,
       JobOutcome::Failed,
       {kClosing},
       transferOpen},
      {"unknown control byte",
       ProgState::AwaitingClearToSend,
       ProgState::WriteRequested,
       tpcm(0x20),
       ProgState::AwaitingClearToSend,
       JobOutcome::Running,
       {}},
      {"clear to send while sending",
       ProgState::SendingPackets,
       ProgState::WriteRequested,
       tpcm(0x11, 147),
       ProgState::Finished,
       JobOutcome::Failed,
       {abortFor(4), kClosing},
       transferOpen},
      {"abort while sending: the device closed its side",
       ProgState::SendingPackets,
       ProgState::WriteRequested,
       tpcm(0xFF, 3),
       ProgState::Finished,
       JobOutcome::Failed,
       {kClosing},
       transferOpen},
      {"transport before programming",
       ProgState::BootRequested,
       ProgState::BootRequested,
       tpcm(0x13),
       ProgState::Finished,
       JobOutcome::Failed,
       {kClosing}},
  };
  // SetUp is not repeated here, so the transfer fields that the rows alter are set back one by one
  // below. A row that changes some other field would carry it into the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rig.bus.trace.clear();
    job.outcome = JobOutcome::Running;
    job.state = row.state;
    job.pendingState = row.pending;
    job.transfer.packetCount = 147;
    job.allowedLength = 1024;
    // An acknowledgement adds the allowed length to this offset: 1024 + 1024 = 2048, a block in
    // the middle. The row starting at 4100 - 1024 lands on 4100 and ends the image, while the one
    // starting a byte earlier lands on 4099 and does not.
    job.imageOffset = 1024;
    // Nothing left to send is what lets an acknowledgement complete the block, even in the row
    // where no packet is marked as sent. Rows that need bytes outstanding set them in their setup.
    job.transfer.bytesToPacketise = 0;
    // Closed by default, so a failing row expects just the closing request. Rows that expect an
    // abort in front of it open the transfer in their setup.
    job.transfer.open = false;
    // In PacketsSent every packet of the message went out; before it, none yet.
    job.transfer.highestSent = row.state == ProgState::PacketsSent ? 147 : 0;
    if (row.setup) row.setup(job);
    onTransportControl(job, row.frame, loopNow(job));
    EXPECT_EQ(job.state, row.expectedState) << progStateName(job.state);
    EXPECT_EQ(job.outcome, row.expectedOutcome) << jobOutcomeName(job.outcome);
    EXPECT_EQ(sent(), row.expectedSent);
    if (row.check) row.check(job);
  }
}

// No image ends in a block of 1 to 7 bytes: its DM16 could not travel over the transport.
TEST_F(Programming, TheLastBlockIsNeverUnderEightBytes) {
  // A full block is shortened when it would leave 1 to 7 bytes, so that 8 are left: 1028 - 1024 =
  // 4 is too few, hence 1028 - 8 = 1020. With 1032 remaining, 8 are left over and the block stays
  // 1024. When no more than 1024 bytes remain, all of them are asked for, even just 4.
  struct {
    int32_t remaining;
    uint32_t block;
  } const cases[] = {{1028, 1020}, {1032, 1024}, {1025, 1017}, {1031, 1023}, {2048, 1024},
                     {1024, 1024}, {8, 8},       {1000, 1000}, {4, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remaining);
    job.memoryAddress = kApplicationPointer;
    job.imageOffset = 4096;
    job.imageLength = 4096 + c.remaining;
    // Has to be set again for each case, because issuing a Write moves the job to AwaitingResponse
    // and a call in another state does nothing.
    job.state = ProgState::WriteDue;
    issueNextWrite(job, loopNow(job));
    EXPECT_EQ(job.blockLength, c.block);
    EXPECT_EQ(job.state, ProgState::AwaitingResponse);
  }
}

// Covers the size of a Write at both ends of the image. From offset 0, 4100 bytes remain and 1024
// are asked for; from 4096, the 4 remaining bytes are. The trace is compared once at the end, so
// the third call is proved silent by the list having two entries.
TEST_F(Programming, WriteAsksForAtMostOneBlock) {
  job.memoryAddress = kApplicationPointer;
  job.state = ProgState::WriteDue;
  issueNextWrite(job, loopNow(job));
  // Undoes the move to AwaitingResponse made by the first call, since no device answers here.
  job.state = ProgState::WriteDue;
  job.imageOffset = 4096;
  issueNextWrite(job, loopNow(job));
  job.state = ProgState::BlockDone;  // not due: nothing
  issueNextWrite(job, loopNow(job));
  EXPECT_EQ(sent(), (std::vector<Bytes>{
                        dm14(MemCommand::Write, kApplicationPointer, kBuildToolUserLevel, 1024),
                        dm14(MemCommand::Write, kApplicationPointer + 4096, kBuildToolUserLevel, 4),
                    }));
}

// Each request starts its own wait. With a device and a bus that answer at once, a whole
// block (the Proceed, the request to send, the clear to send, the window, the ack, the
// Operation Completed) can pass between two checks of the timer, which then sees the job
// awaiting a response each time; the time of those blocks is no silence of the device's.
TEST_F(Programming, EachRequestStartsItsOwnResponseWait) {
  job.memoryAddress = kApplicationPointer;
  // 150 rounds of 101 ms make about 15 s, past the 10 s response limit. If the wait ran on from
  // one request to the next, the run would time out at about the hundredth block.
  for (int block = 0; block < 150; ++block) {
    SCOPED_TRACE(block);
    rig.bus.nowMicros += 100000;  // one block's exchange, inside one step of the loop
    job.state = ProgState::WriteDue;
    issueNextWrite(job, loopNow(job));
    ASSERT_EQ(job.state, ProgState::AwaitingResponse);
    // The device has been silent for 1 ms since this request, and that alone may be counted, not
    // the 100 ms before it.
    rig.bus.nowMicros += 1000;
    checkResponseTimeout(job, loopNow(job));
    ASSERT_EQ(job.outcome, JobOutcome::Running);
    EXPECT_EQ(job.responseWaitMicros, 1000u);
  }
}

// The limit is 10 s, met exactly: a wait of 9999999 microseconds still runs and 10000000 ends the
// run. Checking every 5 ms on the way shows that many small steps add up to the same wait as one
// long one.
TEST_F(Programming, ResponseTimerCountsOnlyTimeAwaitingResponse) {
  startProgramming(job, loopNow(job));
  ASSERT_EQ(job.state, ProgState::AwaitingResponse);
  const uint64_t start = rig.bus.nowMicros;
  // Checks every 5 ms up to one microsecond before the deadline: still running.
  for (uint64_t t = 5000; t < 10000000; t += 5000) {
    rig.bus.nowMicros = start + t;
    checkResponseTimeout(job, loopNow(job));
  }
  rig.bus.nowMicros = start + 9999999;
  checkResponseTimeout(job, loopNow(job));
  EXPECT_EQ(job.outcome, JobOutcome::Running);
  // The deadline itself counts as a timeout.
  rig.bus.nowMicros = start + 10000000;
  checkResponseTimeout(job, loopNow(job));
  EXPECT_EQ(job.outcome, JobOutcome::TimedOut);
  // The timeout sets the outcome and leaves the state alone, so the state still tells what the job
  // was waiting for.
  EXPECT_EQ(job.state, ProgState::AwaitingResponse);

  // Any check in another state starts the timer from zero.
  job.outcome = JobOutcome::Running;
  job.state = ProgState::BootGranted;
  checkResponseTimeout(job, loopNow(job));
  EXPECT_EQ(job.responseWaitMicros, 0u);
  job.state = ProgState::AwaitingResponse;
  // Nearly 20 s after the first request, but less than 10 s after the check that cleared the
  // timer, so the run goes on.
  rig.bus.nowMicros += 9999999;
  checkResponseTimeout(job, loopNow(job));
  EXPECT_EQ(job.outcome, JobOutcome::Running);
}

// A job left in the middle of an earlier run must start from the beginning. The image length
// survives, since the loaded image is still the one to write, while the offset, allowed length and
// address go back to 0.
TEST_F(Programming, StartClearsWhatEarlierFramesChanged) {
  job.state = ProgState::BootGranted;
  job.memoryAddress = kBootLoaderPointer;
  job.allowedLength = 77;
  job.imageOffset = 99;
  startProgramming(job, loopNow(job));
  // The Boot Load request names the boot loader pointer, but memoryAddress takes that value when
  // the target grants the request, not when it is sent.
  EXPECT_EQ(job.memoryAddress, 0u);
  EXPECT_EQ(job.allowedLength, 0);
  EXPECT_EQ(job.imageOffset, 0);
  EXPECT_EQ(job.imageLength, 4100);
  EXPECT_EQ(job.pendingState, ProgState::BootRequested);
  EXPECT_EQ(
      sent(),
      (std::vector<Bytes>{dm14(MemCommand::BootLoad, kBootLoaderPointer, kBuildToolUserLevel, 0)}));
}

}  // namespace

namespace {

// A block of 1024 bytes announced (147 packets), its request to send out.
void announceBlock(FlashJob& job) {
  // Starts from the second block, at 1024, so a completed block is seen as a move to 2048. It is
  // also used to start over within one test, so the outcome is set back to Running each time.
  job.outcome = JobOutcome::Running;
  job.allowedLength = 1024;
  job.imageOffset = 1024;
  // Takes the number of data bytes, 1024, and works out the 147 packets itself. The send is a real
  // one, so the transfer is open afterwards and a failure has something to abort.
  ASSERT_TRUE(sendRequestToSend(job, 1024).taken());
  job.state = ProgState::AwaitingClearToSend;
}

// Sends every packet the window granted, one per iteration as the loop does.
void sendWindow(FlashJob& job) {
  while (job.state == ProgState::SendingPackets) ASSERT_TRUE(sendNextPacket(job).taken());
}

}  // namespace

// A clear to send may ask again for packets already sent, but never for one beyond the
// highest sent + 1: the packets between would never go out, yet the acknowledgement would
// count the block written. The transfer is aborted and the device told.
TEST_F(Programming, AClearToSendThatSkipsAheadEndsTheRun) {
  announceBlock(job);
  // Grants packets 1 to 5 of 147. Sending stops at the end of this window and the job waits for
  // the next clear to send.
  onTransportControl(job, tpcm(0x11, 5, 1), loopNow(job));
  sendWindow(job);
  ASSERT_EQ(job.state, ProgState::AwaitingClearToSend);
  rig.bus.trace.clear();
  // Packets 100 to 147 lie inside the message, so its bounds are not what fails here. The highest
  // packet sent is 5, so the latest allowed start is 6; taking 100 would leave out packets 6 to
  // 99.
  onTransportControl(job, tpcm(0x11, 48, 100), loopNow(job));
  EXPECT_EQ(job.outcome, JobOutcome::Failed);
  EXPECT_EQ(job.state, ProgState::Finished);
  EXPECT_EQ(sent(), (std::vector<Bytes>{abortFor(250), kClosing}));
  EXPECT_EQ(job.account.end.cause, EndCause::BadClearToSend);
}

// Every packet went out at least once, then the device asked again for packets 10 to 14:
// its acknowledgement after them completes the block.
TEST_F(Programming, AnAcknowledgementAfterASelectiveResendCompletesTheBlock) {
  announceBlock(job);
  onTransportControl(job, tpcm(0x11, 147, 1), loopNow(job));
  sendWindow(job);
  ASSERT_EQ(job.state, ProgState::PacketsSent);
  // Moves the sending position back to packet 10 although all 147 packets have gone out. The
  // resend must not make the tool forget that, or the acknowledgement below would be refused as
  // early.
  onTransportControl(job, tpcm(0x11, 5, 10), loopNow(job));
  sendWindow(job);
  rig.bus.trace.clear();
  onTransportControl(job, tpcm(0x13), loopNow(job));
  EXPECT_EQ(job.outcome, JobOutcome::Running);
  EXPECT_EQ(job.state, ProgState::BlockDone);
  EXPECT_EQ(job.imageOffset, 2048);
  EXPECT_TRUE(sent().empty());
  // But not while packets of the message never went out.
  announceBlock(job);
  // Stops after packet 100: 6 + 99 x 7 = 699 bytes are sent and 329 are left, so the
  // acknowledgement that follows comes too early and fails the run.
  onTransportControl(job, tpcm(0x11, 100, 1), loopNow(job));
  sendWindow(job);
  onTransportControl(job, tpcm(0x13), loopNow(job));
  EXPECT_EQ(job.outcome, JobOutcome::Failed);
  EXPECT_EQ(job.account.end.cause, EndCause::EarlyAcknowledgement);
}

namespace {

// The status the virtual bus gives a write it refuses outright.
constexpr AdapterStatus kBusRefused = 0x4;

// A frame of the exchange that the adapter refuses, met where it is sent.
struct RefusedSend {
  const char* name;
  bool fast;
  std::function<void(FlashJob&)> setup;  // the job where the frame falls due
  std::vector<CanFrame> fromDevice;      // read in the iteration's drain
  // Counted from the writes already made when setup returns, so the request to send that
  // windowGranted sends is not included: 3 there means the third data packet.
  uint32_t refusedWrite;                 // which of the iteration's writes is refused (from 1)
  uint8_t refusedFormat;                 // the PDU format of the refused frame
  // Fast: what the tool sends after the refused frame in the same iteration. Paced: what it
  // sends after it until the run ends; nullopt where that is not the point.
  std::optional<std::vector<Bytes>> after;
  EndCause paced = EndCause::None;  // paced: how the run ends in the end
};

// The target's request to send for the DM16 of a Read of 13 bytes (14 with the count byte).
const CanFrame kReadRequestToSend =
    fromTarget(kPfTransportControl, Bytes{0x10, 14, 0, 2, 0xFF, 0x00, 0xD7, 0x00});

// The Write is due but not sent, so the loop itself issues it and meets the refusal.
void dueWrite(FlashJob& j) {
  j.state = ProgState::WriteDue;
  j.memoryAddress = kApplicationPointer;
}
// A Completed in this state makes the tool send two frames, the closing request and the Erase.
// Refusing the first shows that a fast run does not go on to the second.
void bootGranted(FlashJob& j) {
  j.state = ProgState::BootGranted;
  j.memoryAddress = kBootLoaderPointer;
}
// Sets the job as if the Write had gone out, without putting it on the bus, so that the first
// write after the device's Proceed is the frame under test.
void writeAsked(FlashJob& j) {
  j.memoryAddress = kApplicationPointer;
  j.blockLength = 1024;
  j.state = ProgState::AwaitingResponse;
  j.pendingState = ProgState::WriteRequested;
}
// The request to send really goes out here, which opens the transfer. That is why the fast row for
// a refused packet expects an abort before the closing request, while the row for a refused
// request to send does not.
void windowGranted(FlashJob& j) {
  j.memoryAddress = kApplicationPointer;
  j.allowedLength = 1024;
  ASSERT_TRUE(sendRequestToSend(j, 1024).taken());
  openPacketWindow(j, 1, 147);
}
// A read-back of 13 bytes, matching the target's request to send: 13 + 1 count byte = 14 bytes in
// 2 packets. The tool is the receiver in this transfer, so the frame refused is its clear to send.
void readGranted(FlashJob& j) {
  j.settings.verify = VerifyMode::AfterWrite;
  j.readBack.pointer = kApplicationPointer;
  j.readBack.length = 13;
  j.state = ProgState::ReadGranted;
}

}  // namespace

// Under --fast a frame of the exchange that the adapter does not take ends the run in the
// iteration that sent it, with the adapter's status; after it only an open transfer's abort
// and the closing request go out. Paced, the run goes on and the timers end it.
TEST(ProgrammingRefusedSend, EndsTheRunWhereItHappensWhenFastAndIsLeftToTheTimersWhenPaced) {
  const std::vector<RefusedSend> rows = {
      {"fast: the Write", true, dueWrite, {}, 1, kPfMemoryAccessRequest, {{kClosing}}},
      {"fast: the Boot Load's closing request, the Erase still due",
       true,
       bootGranted,
       {dm15(kCompleted)},
       1,
       kPfMemoryAccessRequest,
       {{kClosing}}},
      {"fast: the request to send, which opens no transfer to abort",
       true,
       writeAsked,
       {dm15(kProceed, 1024)},
       1,
       kPfTransportControl,
       {{kClosing}}},
      {"fast: a DM16 in one frame, which opens no transfer to abort",
       true,
       writeAsked,
       {dm15(kProceed, 5)},
       1,
       kPfBinaryDataTransfer,
       {{kClosing}}},
      {"fast: a packet of the window",
       true,
       windowGranted,
       {},
       3,
       kPfTransportData,
       {{abortFor(kTpAbortOther), kClosing}}},
      {"fast: the clear to send of a Read",
       true,
       readGranted,
       {kReadRequestToSend},
       1,
       kPfTransportControl,
       {{abortFor(kTpAbortOther), kClosing}}},
      {"paced: the Write",
       false,
       dueWrite,
       {},
       1,
       kPfMemoryAccessRequest,
       {{}},
       EndCause::ResponseTimeout},
      {"paced: the request to send",
       false,
       writeAsked,
       {dm15(kProceed, 1024)},
       1,
       kPfTransportControl,
       {{}},
       EndCause::Silence},
      {"paced: a DM16 in one frame",
       false,
       writeAsked,
       {dm15(kProceed, 5)},
       1,
       kPfBinaryDataTransfer,
       {{}},
       EndCause::Silence},
      {"paced: a packet",
       false,
       windowGranted,
       {},
       1,
       kPfTransportData,
       std::nullopt,
       EndCause::Silence},
  };
  for (const RefusedSend& row : rows) {
    SCOPED_TRACE(row.name);
    // A new rig for each row, because the refused write, the clock and the end of the run would
    // otherwise carry over.
    TestRig rig;
    rig.openJobOnTheBus();
    FlashJob& job = *rig.job;
    job.loadedLength = 4100;
    job.imageLength = 4100;
    job.settings.fast = row.fast;
    job.phase = RunPhase::Programming;
    // The time marks start at the present, so that no silence has built up before the row begins
    // and the run cannot end on a timer first.
    job.lastCheckMicros = rig.bus.nowMicros;
    job.clocks.lastHeardMicros = rig.bus.nowMicros;
    row.setup(job);
    // Taken after setup, so frames that setup sent are left out of the comparison at the end.
    const size_t sentBefore = rig.toolFrames().size();
    for (const CanFrame& frame : row.fromDevice) rig.bus.toolQueue.push_back(frame);
    // The bus counts writes from its start, so the row's relative number is added to those already
    // made. This has to follow setup, which may write a frame itself.
    rig.bus.failWriteNumber = rig.bus.writes + row.refusedWrite;

    // Fast, a turn of the loop writes one packet of each open window: the refused packet goes
    // out in a later turn, which ends the run.
    for (int turn = 0; turn < 10 && rig.bus.refusedWrites.empty(); ++turn) {
      runLoopIteration(job.node);
    }

    // Exactly one refusal: the loop above stops in the turn where it happens, and no second frame
    // was refused in that turn.
    ASSERT_EQ(rig.bus.refusedWrites.size(), 1u);
    EXPECT_EQ(identifierPduFormat(rig.bus.refusedWrites[0].second.id), row.refusedFormat);
    if (row.fast) {
      EXPECT_EQ(job.outcome, JobOutcome::Failed);
      EXPECT_EQ(job.state, ProgState::Finished);
      EXPECT_EQ(job.account.end.cause, EndCause::WriteFailed);
      EXPECT_EQ(job.account.end.adapterStatus, kBusRefused);
    } else {
      EXPECT_EQ(job.outcome, JobOutcome::Running);
      // Runs the loop until a timer ends the job; the bound of 20000 turns keeps a run that never
      // ends from hanging the test.
      for (int i = 0; i < 20000 && job.outcome == JobOutcome::Running; ++i)
        runLoopIteration(job.node);
      EXPECT_EQ(job.outcome, JobOutcome::TimedOut);
      // The cause depends on where the job stands after the refusal. Behind a refused Write it is
      // in AwaitingResponse and the response timer ends it; behind a refused request to send,
      // single frame or packet it is not, and the general silence limit does.
      EXPECT_EQ(job.account.end.cause, row.paced);
    }
    // Rows holding nullopt skip this: after a refused packet a paced run still sends the rest of
    // its window, and that is not compared.
    if (row.after) {
      const std::vector<CanFrame> frames = rig.toolFrames();
      std::vector<Bytes> after;
      // The refused frame is not in the list of tool frames, so the ones before it number
      // refusedWrite - 1. With the third packet refused, the two accepted ones are skipped and the
      // comparison starts at the abort.
      for (size_t i = sentBefore + row.refusedWrite - 1; i < frames.size(); ++i) {
        Bytes b{};
        for (size_t k = 0; k < 8; ++k) b[k] = frames[i].data[k];
        after.push_back(b);
      }
      EXPECT_EQ(after, *row.after);
    }
  }
}
