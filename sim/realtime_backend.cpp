// Real-time wrapper around the virtual bus: before every adapter call the bus catches up
// with the host clock, so the simulated device answers with its configured delays.
#include "sim/realtime_backend.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "sim/sim_device.h"
#include "sim/virtual_bus.h"

// Serves a simulated bus and its one device as an adapter that runs on the host clock. Creation
// parses the options and attaches the device. The adapter functions then get this struct back
// through their context pointer and forward to the inner adapter; initialize, read and write first
// advance the bus to the present. An options error is kept here and surfaces only when the adapter
// is initialized. Destruction reports the violations and writes the flash out, so the adapter must
// not be used after it.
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

// Bus time moves only through this call, so whatever fell due since the last one is handled in one
// go.
void catchUp(RealtimeSim& sim) { busAdvanceTo(sim.bus, nowMicros(sim.host)); }

AdapterStatus rtInitialize(void* context, uint16_t channel, uint16_t bitRate, uint8_t hardwareType,
                           uint32_t ioPort, uint16_t interrupt) {
  auto& sim = *static_cast<RealtimeSim*>(context);
  if (!sim.optionsError.empty()) {
    return kBadDeviceOptions;
  }
  catchUp(sim);
  return adapterInitialize(sim.inner, channel, bitRate, hardwareType, ioPort, interrupt);
}

// Passes straight through without advancing the bus, as does the channel call below.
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
  if (status == kBadDeviceOptions && !sim.optionsError.empty()) {
    std::snprintf(buffer, kAdapterErrorTextSize, "%s (TAVRIN_SIM_OPTIONS)",
                  sim.optionsError.c_str());
    // The status describes the text lookup, which succeeded, not the options error being looked
    // up.
    return kAdapterOk;
  }
  return adapterErrorText(sim.inner, status, language, buffer);
}

}  // namespace

RealtimeSim* realtimeSimCreate(const Platform& host, const char* deviceOptions) {
  auto* sim = new RealtimeSim{};
  sim->host = host;
  // Starting at the host's present time keeps the first catch-up from spanning the whole host
  // clock reading.
  sim->bus.nowMicros = nowMicros(host);
  sim->inner = virtualBusAdapter(sim->bus);
  SimDeviceOptions options;
  if (simDeviceParseOptions(options, deviceOptions, &sim->optionsError)) {
    // Any text left here would make rtInitialize refuse to open.
    sim->optionsError.clear();
    sim->flashOutPath = options.flashOutPath;
    sim->device = simDeviceAttach(sim->bus, options);
  } else if (sim->optionsError.empty()) {
    // A failed parse must leave some text, or rtInitialize would go ahead with no device attached.
    sim->optionsError = "simulated device: bad options";
  }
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
    if (!sim->flashOutPath.empty() && !simDeviceWriteFlash(*sim->device, sim->flashOutPath)) {
      std::fprintf(stderr, "simulated device: cannot write %s: %s\n", sim->flashOutPath.c_str(),
                   std::strerror(errno));
    }
    simDeviceDestroy(sim->device);
  }
  delete sim;
}
