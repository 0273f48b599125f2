// The simulated bootloader device (first cut: the interface only; behaviour follows).
#include "sim/sim_device.h"

struct SimDevice {
  SimDeviceOptions options;
  SimTransmit transmit;
  void* transmitContext;
  std::vector<uint8_t> flash;
  std::vector<std::string> violations;
  bool started = false;
  VirtualBus* bus = nullptr;
};

bool simDeviceSetOption(SimDeviceOptions&, const std::string&, std::string*) { return true; }
bool simDeviceParseOptions(SimDeviceOptions&, const char*, std::string*) { return true; }
std::string simDeviceOptionsHelp() { return {}; }
uint64_t simDeviceDefaultName() { return 0; }
SimDevice* simDeviceCreate(const SimDeviceOptions& options, SimTransmit transmit,
                           void* transmitContext) {
  auto* device = new SimDevice{options, transmit, transmitContext, {}, {}, false, nullptr};
  device->flash.assign(kSimFlashSize, 0xFF);
  return device;
}
void simDeviceDestroy(SimDevice* device) { delete device; }
void simDeviceReceive(SimDevice&, const CanFrame&, uint64_t) {}
void simDeviceRun(SimDevice&, uint64_t) {}
uint64_t simDeviceNextDueMicros(const SimDevice&) { return kNeverMicros; }
const uint8_t* simDeviceFlash(const SimDevice& device) { return device.flash.data(); }
const std::vector<std::string>& simDeviceViolations(const SimDevice& device) {
  return device.violations;
}
bool simDeviceStarted(const SimDevice& device) { return device.started; }
uint32_t simDeviceBytesWritten(const SimDevice&) { return 0; }
SimDevice* simDeviceAttach(VirtualBus& bus, const SimDeviceOptions& options) {
  SimDevice* device = simDeviceCreate(
      options,
      [](void* context, const CanFrame& frame) {
        auto* self = static_cast<SimDevice*>(context);
        busTransmit(*self->bus, self, frame);
      },
      nullptr);
  device->transmitContext = device;
  device->bus = &bus;
  busAttach(bus,
            BusNode{device,
                    [](void* c, const CanFrame& f, uint64_t now) {
                      simDeviceReceive(*static_cast<SimDevice*>(c), f, now);
                    },
                    [](void* c, uint64_t now) { simDeviceRun(*static_cast<SimDevice*>(c), now); },
                    [](void* c) { return simDeviceNextDueMicros(*static_cast<SimDevice*>(c)); }});
  return device;
}
