// The tool on the bus: one node that owns what belongs to the tool rather than to one target
// device: the adapter and the host tables, the tool's NAME and address, the claim of that
// address and every claim seen, the frame log and candump file (one for all jobs), the
// frames waiting for room in the adapter's queue, the operator's stop and the jobs that run
// on it. The jobs (flash/job.h) hold what belongs to one device's exchange. The roads in and
// out are flash/frame_in.cpp and flash/frame_out.cpp; the loop is flash/run_job.cpp's.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "can/adapter.h"
#include "can/can_frame.h"
#include "can/j1939_name.h"
#include "flash/key_program.h"
#include "platform/platform.h"
#include "report/progress.h"
#include "report/spinner.h"

struct FlashJob;

inline constexpr int32_t kClaimsToSend = 10;

// Where the node stands: claiming its address, looking for the targets (the Request for
// Address Claimed and the claims' collection), the jobs' exchanges, or over.
enum class NodePhase : uint8_t {
  Claiming,
  Detecting,
  Exchanging,
  Done,
};
const char* nodePhaseName(NodePhase phase);

// Every node's claim the tool has read, its NAME by source address.
struct ClaimsSeen {
  bool seen[256] = {};
  uint64_t name[256] = {};
  // The source addresses of the first claims read while the tool looked for its targets, in
  // order: for the account of a target never found.
  uint8_t sources[8] = {};
  uint8_t count = 0;
};

// Another node's claim of the tool's own address, read before the exchanges began: two nodes
// sending from one address corrupt each other's transport sessions, so the run stops.
struct AddressConflict {
  bool seen = false;
  uint64_t name = 0;  // the other node's NAME
};

// The search for the targets after the Request for Address Claimed. --wait-for-device: when
// the search gives up (0: no wait in progress), and when the Request goes out again.
struct NodeSearch {
  // The collection after the Request: every claim read is printed and looked through, every
  // other frame dropped. While --wait-for-device waits, claims are printed and looked through
  // until every target has claimed, and the other frames go their usual way.
  bool collecting = false;
  uint64_t waitUntilMicros = 0;
  uint64_t nextRequestMicros = 0;
};

// The files every frame of the run goes to: the frame log (the file or the console), and
// the candump log with wall-clock stamps.
struct NodeLogs {
  bool toFile = false;            // the frame log goes to a file
  std::FILE* frameLog = nullptr;  // that file while it is open
  SpinnerCounters spinner{};
  std::FILE* candump = nullptr;
  std::string interfaceName;  // as the candump lines name it
  // The one offset from the run's clock to the wall clock, taken as the run began.
  int64_t wallAtStartMicros = 0;
  uint64_t clockAtStartMicros = 0;
  int64_t lastCandumpMicros = 0;  // the candump file's stamps never step back
  // A plan's run: no spinner beside the frame log's file; one progress line for every device.
  bool spinnerShown = true;
  ProgressLine planProgress;
};

// A frame the adapter's transmit queue had no room for, already logged, and the job it is
// of (null: the node's own).
struct HeldFrame {
  CanFrame frame;
  FlashJob* job = nullptr;
};

struct ToolNode {
  Adapter adapter{};
  Platform platform{};
  ProgramHost programs = hostPrograms();  // a profile's key program runs through it
  J1939Name toolName{};                   // set by initToolName
  uint8_t toolAddress = 0;
  NodePhase phase = NodePhase::Claiming;
  int32_t claimsToSend = kClaimsToSend;
  bool claimRequestPending = true;
  ClaimsSeen claims;
  AddressConflict conflict;
  NodeSearch search;
  NodeLogs logs;
  // The loop's latest reading of the clock: what stamps a frame the road out sends.
  uint64_t now = 0;
  // Frames waiting for room in the adapter's queue, in order, and when the first of them
  // was refused: the loop writes them before anything else goes out.
  std::deque<HeldFrame> held;
  uint64_t heldSinceMicros = 0;
  // Fast: the jobs' packets written since the adapter's queue last ran empty (busGapDue).
  uint32_t packetsSinceBusGap = 0;
  bool watchingStop = false;  // the operator's stop is the run's to handle
  bool stopped = false;       // the operator asked to stop: every job stops
  // The jobs on the node, in the order the run was asked for.
  std::vector<FlashJob*> jobs;
};

// Starts the node afresh for a run: claims to send, the search, claims seen, phase.
void resetNodeClaims(ToolNode& node);
