// Real-time wrapper around the virtual bus: before every adapter call the bus catches up
// with the host clock, so the simulated device answers with its configured delays.
#include "sim/realtime/realtime_backend.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "sim/bus/virtual_bus.h"
#include "sim/device/sim_device.h"

struct RealtimeSim {
  Platform host;
  VirtualBus bus;
  Adapter inner;
  SimDevice* device;
  std::string optionsError;  // set when TAVRIN_SIM_OPTIONS could not be read
  std::string flashOutPath;  // where the device's flash goes when the backend closes
};

namespace {

constexpr AdapterStatus kBadDeviceOptions = 0x40000001;

void catchUp(RealtimeSim& sim) { busAdvanceTo(sim.bus, nowMicros(sim.host)); }

AdapterStatus rtInitialize(void* context, uint32_t kbitPerSecond) {
  auto& sim = *static_cast<RealtimeSim*>(context);
  if (!sim.optionsError.empty()) {
    return kBadDeviceOptions;
  }
  catchUp(sim);
  return adapterInitialize(sim.inner, kbitPerSecond);
}

AdapterStatus rtRelease(void* context) {
  auto& sim = *static_cast<RealtimeSim*>(context);
  return adapterRelease(sim.inner);
}

// The bus's receive times are host-clock times here: its time follows nowMicros.
AdapterStatus rtRead(void* context, CanFrame* frame, ReceiveTime* time) {
  auto& sim = *static_cast<RealtimeSim*>(context);
  catchUp(sim);
  return adapterRead(sim.inner, frame, time);
}

AdapterStatus rtWrite(void* context, const CanFrame& frame) {
  auto& sim = *static_cast<RealtimeSim*>(context);
  catchUp(sim);
  return adapterWrite(sim.inner, frame);
}

// Sleeps on the host clock until the bus's next event or the deadline, and catches up,
// until the tool can read (or, for a write, the transmit queue has room).
void rtWait(void* context, uint32_t timeoutMicros, bool forWrite) {
  auto& sim = *static_cast<RealtimeSim*>(context);
  catchUp(sim);
  const uint64_t deadline = sim.bus.nowMicros + timeoutMicros;
  for (;;) {
    const bool ready = forWrite ? sim.bus.toolWaiting.size() < sim.bus.toolTransmitCapacity
                                : !sim.bus.toolQueue.empty();
    const uint64_t now = nowMicros(sim.host);
    if (ready || now >= deadline) {
      return;
    }
    const uint64_t until = std::min(busNextEventMicros(sim.bus), deadline);
    if (until > now) {
      std::this_thread::sleep_for(std::chrono::microseconds(until - now));
    }
    catchUp(sim);
  }
}

bool rtTransmitDone(void* context) {
  auto& sim = *static_cast<RealtimeSim*>(context);
  catchUp(sim);
  return busToolFramesSent(sim.bus);
}

AdapterStatus rtErrorText(void* context, AdapterStatus status, char* buffer) {
  auto& sim = *static_cast<RealtimeSim*>(context);
  if (status == kBadDeviceOptions && !sim.optionsError.empty()) {
    std::snprintf(buffer, kAdapterErrorTextSize, "%s (TAVRIN_SIM_OPTIONS)",
                  sim.optionsError.c_str());
    return kAdapterOk;
  }
  return adapterErrorText(sim.inner, status, buffer);
}

}  // namespace

RealtimeSim* realtimeSimCreate(const Platform& host, const char* deviceOptions, bool fastSender) {
  auto* sim = new RealtimeSim{};
  sim->host = host;
  sim->bus.nowMicros = nowMicros(host);
  sim->bus.wireTime = true;  // frames take their real time, so a fast sender meets a real bus
  sim->inner = virtualBusAdapter(sim->bus);
  SimDeviceOptions options;
  if (fastSender) {
    options.minPacketGapMicros = 0;
  }
  if (simDeviceParseOptions(options, deviceOptions, &sim->optionsError)) {
    sim->optionsError.clear();
    sim->flashOutPath = options.flashOutPath;
    sim->device = simDeviceAttach(sim->bus, options);
    if (!options.flashInPath.empty() &&
        !simDeviceLoadFlashFile(*sim->device, options.flashInPath, &sim->optionsError)) {
      sim->optionsError = "simulated device: " + sim->optionsError;
    }
  } else if (sim->optionsError.empty()) {
    sim->optionsError = "simulated device: bad options";
  }
  return sim;
}

Adapter realtimeSimAdapter(RealtimeSim* sim) {
  return Adapter{sim,     rtInitialize, rtRelease, rtRead,
                 rtWrite, rtErrorText,  rtWait,    rtTransmitDone};
}

void realtimeSimDestroy(RealtimeSim* sim) {
  if (sim == nullptr) {
    return;
  }
  // The device's findings go to standard error: standard output is the tool's alone.
  if (sim->device != nullptr) {
    for (const std::string& violation : simDeviceViolations(*sim->device)) {
      std::fprintf(stderr, "simulated device: %s\n", violation.c_str());
    }
    if (!sim->flashOutPath.empty() && !simDeviceWriteFlash(*sim->device, sim->flashOutPath)) {
      std::fprintf(stderr, "simulated device: cannot write %s: %s\n", sim->flashOutPath.c_str(),
                   std::strerror(errno));
    }
    simDeviceDestroy(sim->device);
  }
  delete sim;
}
