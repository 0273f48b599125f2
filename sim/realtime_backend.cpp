// Real-time wrapper around the virtual bus: before every adapter call the bus catches up
// with the host clock, so the simulated device answers with its configured delays.
#include "sim/realtime_backend.h"

#include <cstdio>

#include "flash/job.h"
#include "sim/sim_device.h"
#include "sim/virtual_bus.h"

struct RealtimeSim {
  Platform host;
  VirtualBus bus;
  Adapter inner;
  SimDevice* device;
};

namespace {

void catchUp(RealtimeSim& sim) { busAdvanceTo(sim.bus, nowMicros(sim.host)); }

AdapterStatus rtInitialize(void* context, uint16_t channel, uint16_t bitRate, uint8_t hardwareType,
                           uint32_t ioPort, uint16_t interrupt) {
  auto& sim = *static_cast<RealtimeSim*>(context);
  catchUp(sim);
  return adapterInitialize(sim.inner, channel, bitRate, hardwareType, ioPort, interrupt);
}

AdapterStatus rtRelease(void* context, uint16_t channel) {
  auto& sim = *static_cast<RealtimeSim*>(context);
  return adapterRelease(sim.inner, channel);
}

AdapterStatus rtChannelCall(void* context, uint16_t channel) {
  auto& sim = *static_cast<RealtimeSim*>(context);
  return adapterChannelCall(sim.inner, channel);
}

AdapterStatus rtRead(void* context, uint16_t channel, CanFrame* frame, void* timestamp) {
  auto& sim = *static_cast<RealtimeSim*>(context);
  catchUp(sim);
  return adapterRead(sim.inner, channel, frame, timestamp);
}

AdapterStatus rtWrite(void* context, uint16_t channel, CanFrame* frame) {
  auto& sim = *static_cast<RealtimeSim*>(context);
  catchUp(sim);
  return adapterWrite(sim.inner, channel, frame);
}

AdapterStatus rtErrorText(void* context, AdapterStatus status, uint16_t language, char* buffer) {
  auto& sim = *static_cast<RealtimeSim*>(context);
  return adapterErrorText(sim.inner, status, language, buffer);
}

}  // namespace

RealtimeSim* realtimeSimCreate(const Platform& host, const char* deviceOptions,
                               std::string* error) {
  SimDeviceOptions options;
  std::string problem;
  if (!simDeviceParseOptions(options, deviceOptions, &problem)) {
    if (error != nullptr) {
      *error = problem;
    }
    return nullptr;
  }
  auto* sim = new RealtimeSim{};
  sim->host = host;
  sim->bus.nowMicros = nowMicros(host);
  sim->inner = virtualBusAdapter(sim->bus);
  sim->device = simDeviceAttach(sim->bus, options);
  return sim;
}

Adapter realtimeSimAdapter(RealtimeSim* sim) {
  return Adapter{sim, rtInitialize, rtRelease, rtChannelCall, rtRead, rtWrite, rtErrorText};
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
    simDeviceDestroy(sim->device);
  }
  delete sim;
}
