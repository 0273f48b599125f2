// A CAN bus inside the process: the tool on one side through an Adapter table, simulated
// nodes on the other. Time is the bus's own: the virtual platform's sleep moves it forward
// and lets every node act on what is due, so a test runs a whole flash in virtual time.
// The real-time simulated backend moves the same bus along with the host clock instead.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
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
  uint64_t micros;
  bool fromTool;
  CanFrame frame;
};

struct VirtualBus {
  uint64_t nowMicros = 1000000;  // an arbitrary non-zero start, like a real counter
  std::vector<BusNode> nodes;
  std::deque<CanFrame> toolQueue;    // frames waiting for the tool's adapterRead
  std::vector<BusTraceEntry> trace;  // every frame on the bus, when tracing
  bool tracing = false;
  // Adapter behaviour the tests can set.
  bool open = false;
  AdapterStatus initializeStatus = kAdapterOk;  // what adapterInitialize returns
  bool rejectWrites = false;                    // adapterWrite refuses every frame
  // Counters the tests read.
  uint32_t initializeCalls = 0;
  uint32_t releaseCalls = 0;
  uint32_t channelCalls = 0;
  uint32_t reads = 0;
  uint16_t lastBitRate = 0;
  std::vector<uint16_t> releasedChannels;
};

void busAttach(VirtualBus& bus, BusNode node);
// Puts a node's frame on the bus: queued for the tool and seen by every other node.
void busTransmit(VirtualBus& bus, const void* senderContext, const CanFrame& frame);
// Moves bus time to `micros` (never backwards), running each node at every due time on
// the way, in time order.
void busAdvanceTo(VirtualBus& bus, uint64_t micros);
// The tool's adapter on this bus. Reads and writes act at the bus's current time.
Adapter virtualBusAdapter(VirtualBus& bus);

// A platform whose clock is the bus time: counter at 10 MHz, sleep advances the bus.
// Standard output is collected in `console`, standard error in `errors`; each key-press
// wait is counted.
struct VirtualPlatform {
  VirtualBus* bus = nullptr;
  std::string console;
  std::string errors;
  uint32_t pauses = 0;
};
Platform virtualPlatform(VirtualPlatform& platform);
