// A CAN bus inside the process: the tool on one side through an Adapter table, simulated
// nodes on the other. Time is the bus's own: the virtual platform's sleep moves it forward
// and lets every node act on what is due, so a test runs a whole flash in virtual time.
// The real-time simulated backend moves the same bus along with the host clock instead.
//
// By default a frame reaches the others the moment it is sent. With wire time on, the bus
// carries one frame at a time for as long as its bits take at the bus's bit rate; frames
// that wait for the bus queue at their sender, the lowest identifier going first as CAN
// arbitration decides, and the tool's adapter refuses a write while its queue is full.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "can/adapter.h"
#include "can/can_frame.h"
#include "platform/platform.h"

inline constexpr uint64_t kNeverMicros = UINT64_MAX;

// A simulated node. receive() is called for every frame another party puts on the bus (the
// tool sends with a null sender context, so a node's context must not be null);
// run() lets it act on everything due at or before nowMicros; nextDueMicros() says when it
// next wants to run (kNeverMicros when idle). A node transmits with busTransmit().
struct BusNode {
  void* context;
  void (*receive)(void* context, const CanFrame& frame, uint64_t nowMicros);
  void (*run)(void* context, uint64_t nowMicros);
  uint64_t (*nextDueMicros)(void* context);
};

struct BusTraceEntry {
  uint64_t micros;  // when the frame reached the others (with wire time: its end)
  bool fromTool;
  CanFrame frame;
  // Where the frame stands among the tool's own acts, counted from 1: for a frame of the
  // tool's, its write; for one the tool read, the read (0: never read). What the tool knew
  // when it sent a frame is exactly what it had read before it.
  uint64_t toolOrder = 0;
};

// A frame waiting for the bus at its sender.
struct BusWaiting {
  const void* sender;  // null: the tool
  CanFrame frame;
  uint64_t toolOrder = 0;
};

// A frame waiting for the tool's read, and when it reached the tool's adapter (bus time,
// which is the run's platform clock in every wiring). A frame a test queues by hand has no
// such time.
struct ToolQueued {
  CanFrame frame;
  ReceiveTime time;
  ToolQueued(const CanFrame& queued, ReceiveTime at = {}) : frame(queued), time(at) {}
};

struct VirtualBus {
  uint64_t nowMicros = 1000000;  // an arbitrary non-zero start, like a real counter
  std::vector<BusNode> nodes;
  std::deque<ToolQueued> toolQueue;   // frames waiting for the tool's adapterRead
  std::vector<BusTraceEntry> trace;   // every frame on the bus, when tracing
  std::deque<size_t> toolQueueTrace;  // when tracing: the trace entry of each queued frame
  uint64_t toolActs = 0;              // the tool's reads and writes so far
  uint64_t lastEmptyReadMicros = 0;   // when a read of the tool's last found nothing
  bool tracing = false;
  // Wire time (see above). The bit rate comes from adapterInitialize; 250 kbit/s until then.
  bool wireTime = false;
  uint32_t bitsPerSecond = 250000;
  size_t toolTransmitCapacity = 16;  // frames the tool's adapter holds before it is full
  // Adapter behaviour the tests can set.
  bool open = false;
  AdapterStatus initializeStatus = kAdapterOk;  // what adapterInitialize returns
  bool rejectWrites = false;                    // adapterWrite refuses every frame
  uint32_t failWriteNumber = 0;  // > 0: that write (1-based) fails as a broken adapter would
  // Counters the tests read.
  uint32_t initializeCalls = 0;
  uint32_t releaseCalls = 0;
  uint32_t reads = 0;
  uint32_t writes = 0;           // adapterWrite calls, refused ones included
  uint32_t queueFullWrites = 0;  // of them, refused because the queue was full
  // Writes refused outright (rejectWrites, failWriteNumber): the write's number and frame.
  std::vector<std::pair<uint32_t, CanFrame>> refusedWrites;
  uint32_t lastKbitPerSecond = 0;  // as the last adapterInitialize asked
  uint64_t busyMicros = 0;         // with wire time: how long the bus has carried frames
  // With wire time: the frame on the wire, when it ends, and the frames waiting.
  bool carrying = false;
  BusWaiting onWire{};
  uint64_t wireEndMicros = 0;
  std::deque<BusWaiting> toolWaiting;
  std::vector<std::pair<const void*, std::deque<CanFrame>>> nodeWaiting;
};

void busAttach(VirtualBus& bus, BusNode node);
// Puts a node's frame on the bus: queued for the tool and seen by every other node (with
// wire time: once the bus has carried it).
void busTransmit(VirtualBus& bus, const void* senderContext, const CanFrame& frame);
// Moves bus time to `micros` (never backwards), running each node at every due time and
// finishing every frame on the wire on the way, in time order.
void busAdvanceTo(VirtualBus& bus, uint64_t micros);
// True when every frame the tool wrote has reached the bus (none waits, none is on the wire).
bool busToolFramesSent(const VirtualBus& bus);
// With wire time: moves bus time on until every frame the tool wrote has gone out (as a
// real adapter's queue empties after the program is done with it).
void busFlushTool(VirtualBus& bus);
// When the bus next has something to do (a node due, a frame ending); kNeverMicros if idle.
uint64_t busNextEventMicros(const VirtualBus& bus);
// The tool's adapter on this bus. Reads and writes act at the bus's current time; its wait
// moves bus time on until a frame is there to read, or the tool's queue has room.
Adapter virtualBusAdapter(VirtualBus& bus);

// A platform whose clock is the bus time: counter at 10 MHz, sleep advances the bus.
// Standard output is collected in `console`, standard error in `errors`; each key-press
// wait is counted.
// The operator's stop comes once bus time reaches stopAtMicros (while a run watches for it);
// `terminal` says whether standard output is a terminal.
struct VirtualPlatform {
  VirtualBus* bus = nullptr;
  std::string console;
  std::string errors;
  uint32_t pauses = 0;
  uint64_t stopAtMicros = kNeverMicros;
  bool watchingStop = false;
  bool stopReported = false;
  bool terminal = false;
  // Standard error is a terminal unless a test says otherwise: the progress lines for a
  // station's log then stay out of the texts the scenarios compare.
  bool errorTerminal = true;
  // Wall-clock reading at bus time 0 (2023-11-14 22:13:20 UTC).
  int64_t wallClockAtZeroMicros = INT64_C(1700000000000000);
};
Platform virtualPlatform(VirtualPlatform& platform);
