// Real-time wrapper around the virtual bus: before every adapter call the bus catches up
// with the host clock, so the simulated devices answer with their configured delays.
#include "sim/realtime/realtime_backend.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "sim/bus/virtual_bus.h"
#include "sim/device/sim_device.h"
#include "sim/device/sim_device_set.h"

// One device on the bus, and what the backend does with it when it closes.
struct RealtimeDevice {
  SimDevice* device = nullptr;
  std::string label;         // how its findings begin: "simulated device" (at address N)
  std::string flashOutPath;  // where its flash goes when the backend closes (%a expanded)
};

struct RealtimeSim {
  Platform host;
  VirtualBus bus;
  Adapter inner;
  std::vector<RealtimeDevice> devices;
  std::string optionsError;  // set when TAVRIN_SIM_OPTIONS could not be read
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

namespace {

// Puts the devices of the options on the bus, each with its flash loaded where asked; false,
// with the reason in sim.optionsError, when a flash-in file cannot be loaded.
bool attachDevices(RealtimeSim& sim, const SimDeviceSet& set) {
  for (const SimDeviceOptions& options : set.devices) {
    RealtimeDevice attached;
    attached.device = simDeviceAttach(sim.bus, options);
    attached.label = set.listed ? "simulated device at address " + std::to_string(options.address)
                                : std::string("simulated device");
    // Read when the options were: the pattern expands.
    if (!options.flashOutPath.empty()) {
      simExpandDevicePath(options.flashOutPath, options.address, &attached.flashOutPath, nullptr);
    }
    sim.devices.push_back(attached);
    std::string error;
    if (!options.flashInPath.empty() &&
        !simDeviceLoadFlashFile(*attached.device, options.flashInPath, &error)) {
      sim.optionsError = attached.label + ": " + error;
      return false;
    }
  }
  return true;
}

}  // namespace

RealtimeSim* realtimeSimCreate(const Platform& host, const char* deviceOptions, bool fastSender) {
  auto* sim = new RealtimeSim{};
  sim->host = host;
  sim->bus.nowMicros = nowMicros(host);
  sim->bus.wireTime = true;  // frames take their real time, so a fast sender meets a real bus
  sim->inner = virtualBusAdapter(sim->bus);
  SimDeviceOptions base;
  if (fastSender) {
    base.minPacketGapMicros = 0;
  }
  SimDeviceSet set;
  if (simDeviceParseSet(deviceOptions, base, &set, &sim->optionsError)) {
    sim->optionsError.clear();
    attachDevices(*sim, set);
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
  // The devices' findings go to standard error: standard output is the tool's alone.
  for (const RealtimeDevice& attached : sim->devices) {
    const char* label = attached.label.c_str();
    for (const std::string& violation : simDeviceViolations(*attached.device)) {
      std::fprintf(stderr, "%s: %s\n", label, violation.c_str());
    }
    if (!attached.flashOutPath.empty() &&
        !simDeviceWriteFlash(*attached.device, attached.flashOutPath)) {
      std::fprintf(stderr, "%s: cannot write %s: %s\n", label, attached.flashOutPath.c_str(),
                   std::strerror(errno));
    }
    simDeviceDestroy(attached.device);
  }
  delete sim;
}
