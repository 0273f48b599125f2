// The in-process bus, its wire time and arbitration, and the virtual clock that drives its
// nodes.
#include "sim/bus/virtual_bus.h"

#include <algorithm>

#include "can/bit_rate.h"
#include "can/wire_time.h"

namespace {

constexpr int64_t kVirtualCounterHz = 10000000;
constexpr AdapterStatus kVirtualNotOpen = 0x1;       // read or write before initialize
constexpr AdapterStatus kVirtualQueueEmpty = 0x20;   // nothing to read
constexpr AdapterStatus kVirtualWriteRefused = 0x4;  // the test refuses writes
constexpr uint64_t kFlushLimitMicros = 5000000;

void deliver(VirtualBus& bus, const void* senderContext, const CanFrame& frame, bool fromTool,
             uint64_t toolOrder = 0) {
  if (bus.tracing) {
    bus.trace.push_back(BusTraceEntry{bus.nowMicros, fromTool, frame, toolOrder});
  }
  if (!fromTool && bus.open) {  // a closed adapter receives nothing
    if (bus.tracing && bus.toolQueueTrace.size() == bus.toolQueue.size()) {
      bus.toolQueueTrace.push_back(bus.trace.size() - 1);
    }
    bus.toolQueue.push_back(ToolQueued{frame, ReceiveTime{bus.nowMicros, ReceiveClock::Platform}});
  }
  // Copy: a node's receive may attach nothing, but may transmit, which re-enters here.
  const std::vector<BusNode> nodes = bus.nodes;
  for (const BusNode& node : nodes) {
    if (node.context != senderContext) {
      node.receive(node.context, frame, bus.nowMicros);
    }
  }
}

// CAN arbitration: the identifier bits from the first on, dominant (0) winning. A standard
// frame beats an extended one with the same first 11 bits, and a data frame a remote one.
uint64_t arbitrationKey(const CanFrame& frame) {
  const bool remote = (frame.msgType & kMsgTypeRemote) != 0;
  if ((frame.msgType & kMsgTypeExtended) == 0) {
    return (uint64_t{frame.id & 0x7FF} << 21) | (remote ? 1u : 0u);
  }
  return (uint64_t{frame.id >> 18} << 21) | (uint64_t{1} << 20) |
         (uint64_t{frame.id & 0x3FFFF} << 1) | (remote ? 1u : 0u);
}

// With the bus free, the waiting frame that wins arbitration goes on the wire.
void startNextFrame(VirtualBus& bus) {
  if (bus.carrying) {
    return;
  }
  std::deque<CanFrame>* winnerQueue = nullptr;
  const void* winnerSender = nullptr;
  uint64_t best = UINT64_MAX;
  if (!bus.toolWaiting.empty()) {
    best = arbitrationKey(bus.toolWaiting.front().frame);
  }
  for (auto& [sender, waiting] : bus.nodeWaiting) {
    if (!waiting.empty() && arbitrationKey(waiting.front()) < best) {
      best = arbitrationKey(waiting.front());
      winnerQueue = &waiting;
      winnerSender = sender;
    }
  }
  if (winnerQueue != nullptr) {
    bus.onWire = BusWaiting{winnerSender, winnerQueue->front(), 0};
    winnerQueue->pop_front();
  } else if (!bus.toolWaiting.empty()) {
    bus.onWire = bus.toolWaiting.front();
    bus.toolWaiting.pop_front();
  } else {
    return;
  }
  const uint64_t micros = frameMicrosOnWire(bus.onWire.frame, bus.bitsPerSecond);
  bus.carrying = true;
  bus.wireEndMicros = bus.nowMicros + micros;
  bus.busyMicros += micros;
}

// The frame on the wire has ended: it reaches the others, and the next may start.
void finishFrame(VirtualBus& bus) {
  const BusWaiting done = bus.onWire;
  bus.carrying = false;
  deliver(bus, done.sender, done.frame, done.sender == nullptr, done.toolOrder);
  startNextFrame(bus);
}

std::deque<CanFrame>& waitingOf(VirtualBus& bus, const void* sender) {
  for (auto& [owner, waiting] : bus.nodeWaiting) {
    if (owner == sender) {
      return waiting;
    }
  }
  bus.nodeWaiting.emplace_back(sender, std::deque<CanFrame>{});
  return bus.nodeWaiting.back().second;
}

AdapterStatus busInitialize(void* context, uint32_t kbitPerSecond) {
  auto& bus = *static_cast<VirtualBus*>(context);
  bus.initializeCalls += 1;
  bus.lastKbitPerSecond = kbitPerSecond;
  if (const BitRate* rate = bitRateForKbits(kbitPerSecond)) {
    bus.bitsPerSecond = rate->bitsPerSecond;
  }
  if (bus.initializeStatus == kAdapterOk) {
    bus.open = true;
  }
  return bus.initializeStatus;
}

AdapterStatus busRelease(void* context) {
  auto& bus = *static_cast<VirtualBus*>(context);
  bus.releaseCalls += 1;
  bus.open = false;
  return kAdapterOk;
}

AdapterStatus busRead(void* context, CanFrame* frame, ReceiveTime* time) {
  auto& bus = *static_cast<VirtualBus*>(context);
  bus.reads += 1;
  if (!bus.open) {
    return kVirtualNotOpen;
  }
  if (bus.toolQueue.empty()) {
    bus.lastEmptyReadMicros = bus.nowMicros;
    return kVirtualQueueEmpty;
  }
  *frame = bus.toolQueue.front().frame;
  *time = bus.toolQueue.front().time;
  if (bus.toolQueueTrace.size() == bus.toolQueue.size()) {  // frames a test queued have none
    if (bus.toolQueueTrace.front() < bus.trace.size()) {
      bus.trace[bus.toolQueueTrace.front()].toolOrder = ++bus.toolActs;
    }
    bus.toolQueueTrace.pop_front();
  }
  bus.toolQueue.pop_front();
  return kAdapterOk;
}

AdapterStatus busWrite(void* context, const CanFrame& frame) {
  auto& bus = *static_cast<VirtualBus*>(context);
  if (!bus.open) {
    return kVirtualNotOpen;
  }
  bus.writes += 1;
  if (bus.rejectWrites || bus.writes == bus.failWriteNumber) {
    bus.refusedWrites.emplace_back(bus.writes, frame);
    return kVirtualWriteRefused;
  }
  CanFrame onWire = frame;
  // Only `len` bytes travel; what a receiver sees beyond them is not the sender's.
  for (int i = onWire.len; i < 8; ++i) {
    onWire.data[i] = 0;
  }
  if (!bus.wireTime) {
    deliver(bus, nullptr, onWire, true, ++bus.toolActs);
    return kAdapterOk;
  }
  if (bus.toolWaiting.size() >= bus.toolTransmitCapacity) {
    bus.queueFullWrites += 1;
    return kAdapterQueueFull;
  }
  bus.toolWaiting.push_back(BusWaiting{nullptr, onWire, ++bus.toolActs});
  startNextFrame(bus);
  return kAdapterOk;
}

AdapterStatus busErrorText(void*, AdapterStatus, char*) {
  return 0x1;  // no texts: the tool shows its fallback
}

bool busTransmitDone(void* context) {
  return busToolFramesSent(*static_cast<const VirtualBus*>(context));
}

bool canGoOn(const VirtualBus& bus, bool forWrite) {
  return forWrite ? bus.toolWaiting.size() < bus.toolTransmitCapacity : !bus.toolQueue.empty();
}

// Bus time moves on event by event until the tool can go on or the time is up.
void busWait(void* context, uint32_t timeoutMicros, bool forWrite) {
  auto& bus = *static_cast<VirtualBus*>(context);
  const uint64_t deadline = bus.nowMicros + timeoutMicros;
  while (!canGoOn(bus, forWrite) && bus.nowMicros < deadline) {
    busAdvanceTo(bus, std::min(busNextEventMicros(bus), deadline));
  }
}

int64_t virtualCounter(void* context) {
  auto& platform = *static_cast<VirtualPlatform*>(context);
  return static_cast<int64_t>(platform.bus->nowMicros) * (kVirtualCounterHz / 1000000);
}

int64_t virtualFrequency(void*) { return kVirtualCounterHz; }

void virtualSleep(void* context, uint32_t milliseconds) {
  auto& platform = *static_cast<VirtualPlatform*>(context);
  busAdvanceTo(*platform.bus, platform.bus->nowMicros + uint64_t{milliseconds} * 1000);
}

void virtualWaitForKey(void* context) { static_cast<VirtualPlatform*>(context)->pauses += 1; }

void virtualWrite(void* context, const char* text, size_t length) {
  static_cast<VirtualPlatform*>(context)->console.append(text, length);
}

void virtualWriteError(void* context, const char* text, size_t length) {
  static_cast<VirtualPlatform*>(context)->errors.append(text, length);
}

void virtualWatchStop(void* context, bool on) {
  static_cast<VirtualPlatform*>(context)->watchingStop = on;
}

bool virtualStopRequested(void* context) {
  auto& platform = *static_cast<VirtualPlatform*>(context);
  if (!platform.watchingStop || platform.stopReported ||
      platform.bus->nowMicros < platform.stopAtMicros) {
    return false;
  }
  platform.stopReported = true;
  return true;
}

bool virtualOutputIsTerminal(void* context) {
  return static_cast<VirtualPlatform*>(context)->terminal;
}

bool virtualErrorIsTerminal(void* context) {
  return static_cast<VirtualPlatform*>(context)->errorTerminal;
}

int64_t virtualWallClock(void* context) {
  const auto& platform = *static_cast<VirtualPlatform*>(context);
  return platform.wallClockAtZeroMicros + static_cast<int64_t>(platform.bus->nowMicros);
}

}  // namespace

void busAttach(VirtualBus& bus, BusNode node) { bus.nodes.push_back(node); }

void busTransmit(VirtualBus& bus, const void* senderContext, const CanFrame& frame) {
  if (!bus.wireTime) {
    deliver(bus, senderContext, frame, false);
    return;
  }
  waitingOf(bus, senderContext).push_back(frame);
  startNextFrame(bus);
}

bool busToolFramesSent(const VirtualBus& bus) {
  return bus.toolWaiting.empty() && !(bus.carrying && bus.onWire.sender == nullptr);
}

void busFlushTool(VirtualBus& bus) {
  // Frames of higher priority can keep the tool's off the bus for good (a node that floods
  // it): a few seconds of bus time is as long as any adapter would try.
  const uint64_t giveUp = bus.nowMicros + kFlushLimitMicros;
  while (!busToolFramesSent(bus) && bus.nowMicros < giveUp) {
    busAdvanceTo(bus, std::min(busNextEventMicros(bus), giveUp));
  }
}

uint64_t busNextEventMicros(const VirtualBus& bus) {
  uint64_t next = bus.carrying ? bus.wireEndMicros : kNeverMicros;
  for (const BusNode& node : bus.nodes) {
    next = std::min(next, node.nextDueMicros(node.context));
  }
  return next;
}

void busAdvanceTo(VirtualBus& bus, uint64_t micros) {
  for (;;) {
    const uint64_t next = busNextEventMicros(bus);
    if (next > micros) {
      break;
    }
    bus.nowMicros = std::max(bus.nowMicros, next);
    // A frame that ends now reaches the nodes before they act at now.
    if (bus.carrying && bus.wireEndMicros <= bus.nowMicros) {
      finishFrame(bus);
      continue;
    }
    const std::vector<BusNode> nodes = bus.nodes;
    for (const BusNode& node : nodes) {
      if (node.nextDueMicros(node.context) <= bus.nowMicros) {
        node.run(node.context, bus.nowMicros);
      }
    }
  }
  bus.nowMicros = std::max(bus.nowMicros, micros);
}

Adapter virtualBusAdapter(VirtualBus& bus) {
  return Adapter{&bus,     busInitialize, busRelease, busRead,
                 busWrite, busErrorText,  busWait,    busTransmitDone};
}

Platform virtualPlatform(VirtualPlatform& platform) {
  return Platform{&platform,
                  virtualCounter,
                  virtualFrequency,
                  virtualSleep,
                  virtualWaitForKey,
                  virtualWrite,
                  virtualWriteError,
                  virtualWatchStop,
                  virtualStopRequested,
                  virtualOutputIsTerminal,
                  virtualErrorIsTerminal,
                  virtualWallClock};
}
