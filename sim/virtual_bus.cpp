// The in-process bus and the virtual clock that drives its nodes.
#include "sim/virtual_bus.h"

#include <algorithm>

namespace {

constexpr int64_t kVirtualCounterHz = 10000000;
constexpr AdapterStatus kVirtualNotOpen = 0x1;       // read or write before initialize
constexpr AdapterStatus kVirtualQueueEmpty = 0x20;   // nothing to read
constexpr AdapterStatus kVirtualWriteRefused = 0x4;  // the test refuses writes

// The sender is skipped by comparing context pointers. The tool passes null, so its frames reach
// every node. The trace entry is added before delivery, so a reply sent from inside receive() is
// recorded after the frame that caused it.
void deliver(VirtualBus& bus, const void* senderContext, const CanFrame& frame, bool fromTool) {
  if (bus.tracing) {
    bus.trace.push_back(BusTraceEntry{bus.nowMicros, fromTool, frame});
  }
  // Copy: a node's receive may attach nothing, but may transmit, which re-enters here.
  const std::vector<BusNode> nodes = bus.nodes;
  for (const BusNode& node : nodes) {
    if (node.context != senderContext) {
      node.receive(node.context, frame, bus.nowMicros);
    }
  }
}

AdapterStatus busInitialize(void* context, uint16_t, uint16_t bitRate, uint8_t, uint32_t,
                            uint16_t) {
  auto& bus = *static_cast<VirtualBus*>(context);
  bus.initializeCalls += 1;
  bus.lastBitRate = bitRate;
  // A failing status leaves `open` as it was, while the call and its bit rate are still recorded.
  if (bus.initializeStatus == kAdapterOk) {
    bus.open = true;
  }
  return bus.initializeStatus;
}

AdapterStatus busRelease(void* context, uint16_t channel) {
  auto& bus = *static_cast<VirtualBus*>(context);
  bus.releaseCalls += 1;
  bus.releasedChannels.push_back(channel);
  // Frames still in toolQueue are kept and can be read once the bus is opened again.
  bus.open = false;
  return kAdapterOk;
}

AdapterStatus busChannelCall(void* context, uint16_t) {
  static_cast<VirtualBus*>(context)->channelCalls += 1;
  return kAdapterOk;
}

AdapterStatus busRead(void* context, uint16_t, CanFrame* frame, void*) {
  auto& bus = *static_cast<VirtualBus*>(context);
  // Counted before the checks, so refused and empty reads count too: draining three frames until
  // the queue is empty adds four.
  bus.reads += 1;
  if (!bus.open) {
    return kVirtualNotOpen;
  }
  if (bus.toolQueue.empty()) {
    return kVirtualQueueEmpty;
  }
  *frame = bus.toolQueue.front();
  bus.toolQueue.pop_front();
  return kAdapterOk;
}

AdapterStatus busWrite(void* context, uint16_t, CanFrame* frame) {
  auto& bus = *static_cast<VirtualBus*>(context);
  if (!bus.open) {
    return kVirtualNotOpen;
  }
  if (bus.rejectWrites) {
    return kVirtualWriteRefused;
  }
  // Work on a copy so that the caller's frame keeps its bytes. With len 3, bytes 3 to 7 go out as
  // zero.
  CanFrame onWire = *frame;
  // Only `len` bytes travel; what a receiver sees beyond them is not the sender's.
  for (int i = onWire.len; i < 8; ++i) {
    onWire.data[i] = 0;
  }
  // Delivery is synchronous: a node that answers from receive() has its reply in toolQueue before
  // this write returns.
  deliver(bus, nullptr, onWire, true);
  return kAdapterOk;
}

AdapterStatus busErrorText(void*, AdapterStatus, uint16_t, char*) {
  return 0x1;  // no texts: the tool shows its fallback
}

int64_t virtualCounter(void* context) {
  auto& platform = *static_cast<VirtualPlatform*>(context);
  // Ten ticks per microsecond, so the starting time of 1000000 us reads as 10000000.
  return static_cast<int64_t>(platform.bus->nowMicros) * (kVirtualCounterHz / 1000000);
}

int64_t virtualFrequency(void*) { return kVirtualCounterHz; }

void virtualSleep(void* context, uint32_t milliseconds) {
  auto& platform = *static_cast<VirtualPlatform*>(context);
  // Widened before multiplying, since a 32-bit product would wrap above 4294967 ms.
  busAdvanceTo(*platform.bus, platform.bus->nowMicros + uint64_t{milliseconds} * 1000);
}

void virtualWaitForKey(void* context) { static_cast<VirtualPlatform*>(context)->pauses += 1; }

void virtualWrite(void* context, const char* text, size_t length) {
  static_cast<VirtualPlatform*>(context)->console.append(text, length);
}

void virtualWriteError(void* context, const char* text, size_t length) {
  static_cast<VirtualPlatform*>(context)->errors.append(text, length);
}

}  // namespace

void busAttach(VirtualBus& bus, BusNode node) { bus.nodes.push_back(node); }

// Queued for the tool before the nodes see it, so a reply sent from another node's receive() lands
// behind this frame.
void busTransmit(VirtualBus& bus, const void* senderContext, const CanFrame& frame) {
  if (bus.open) {  // a closed adapter receives nothing
    bus.toolQueue.push_back(frame);
  }
  deliver(bus, senderContext, frame, false);
}

void busAdvanceTo(VirtualBus& bus, uint64_t micros) {
  for (;;) {
    // Searched afresh each round, because running a node can change its own due time and those of
    // others.
    uint64_t next = kNeverMicros;
    for (const BusNode& node : bus.nodes) {
      next = std::min(next, node.nextDueMicros(node.context));
    }
    if (next > micros) {
      break;
    }
    // An overdue node runs at the current time; the clock is not set back to its due time.
    bus.nowMicros = std::max(bus.nowMicros, next);
    const std::vector<BusNode> nodes = bus.nodes;
    for (const BusNode& node : nodes) {
      if (node.nextDueMicros(node.context) <= bus.nowMicros) {
        // run() must move the node's due time past nowMicros or go idle, otherwise this loop never
        // ends.
        node.run(node.context, bus.nowMicros);
      }
    }
  }
  // Covers the stretch after the last due time: advancing from 1000000 to 1005000 with one event
  // at 1002000 runs it there, then ends at 1005000.
  bus.nowMicros = std::max(bus.nowMicros, micros);
}

Adapter virtualBusAdapter(VirtualBus& bus) {
  return Adapter{&bus, busInitialize, busRelease, busChannelCall, busRead, busWrite, busErrorText};
}

// The table points at `platform`, which must outlive it and have `bus` set before the counter or
// sleep is used.
Platform virtualPlatform(VirtualPlatform& platform) {
  return Platform{&platform,         virtualCounter, virtualFrequency, virtualSleep,
                  virtualWaitForKey, virtualWrite,   virtualWriteError};
}
