// A stand-in for the adapter vendor's PCANBasic.dll, so that the Windows build runs under
// wine without hardware: the six operations, exported by ordinal only, serve the simulated
// bootloader device on a virtual bus that follows the host clock. TAVRIN_SIM_OPTIONS
// chooses the device's behaviour with the same options as the built-in simulated backend.
// When TAVRIN_STANDIN_REPORT names a file, closing the channel writes there what the device
// saw (departures from the exchange, whether it started the application, bytes written)
// and the written flash bytes to the same name with ".flash" appended, for the test to
// compare with the image.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/backend.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "sim/bus/virtual_bus.h"
#include "sim/device/sim_device.h"

namespace {

constexpr const char* kReportVariable = "TAVRIN_STANDIN_REPORT";
// When set to N, every N-th write finds the transmit queue full (and sends nothing), as a
// real adapter's does now and then when the tool sends faster than the bus carries.
constexpr const char* kQueueFullVariable = "TAVRIN_STANDIN_QUEUE_FULL_EVERY";

// Statuses of the stand-in itself; the virtual bus returns its own for everything else.
constexpr DWORD kNotInitialized = 0x08000001u;  // an operation before ordinal 1 succeeded
constexpr DWORD kBadOptions = 0x08000002u;      // TAVRIN_SIM_OPTIONS was refused

// Exports by ordinal take no context, so the one bus is the library's own, alive from
// ordinal 1 to ordinal 2.
struct StandIn {
  Platform host{};
  VirtualBus* bus = nullptr;
  SimDevice* device = nullptr;
  Adapter adapter{};
  std::string optionsError;  // why TAVRIN_SIM_OPTIONS was refused
  unsigned long queueFullEvery = 0;
  unsigned long writes = 0;
};

StandIn& standIn() {
  static StandIn instance;
  return instance;
}

// The device acts on everything that fell due since the tool's previous call.
void catchUp(StandIn& s) { busAdvanceTo(*s.bus, nowMicros(s.host)); }

bool openBus(StandIn& s) {
  SimDeviceOptions options;
  s.optionsError.clear();
  if (!simDeviceParseOptions(options, std::getenv(kSimOptionsVariable), &s.optionsError)) {
    return false;
  }
  s.host = hostPlatform();
  s.bus = new VirtualBus{};
  s.bus->nowMicros = nowMicros(s.host);
  s.bus->wireTime = true;  // frames take their real time on the bus, as on a real adapter
  const char* every = std::getenv(kQueueFullVariable);
  s.queueFullEvery = every != nullptr ? std::strtoul(every, nullptr, 10) : 0;
  s.writes = 0;
  s.device = simDeviceAttach(*s.bus, options);
  s.adapter = virtualBusAdapter(*s.bus);
  return true;
}

void writeReport(const StandIn& s, const char* path) {
  if (std::FILE* report = std::fopen(path, "wb")) {
    for (const std::string& violation : simDeviceViolations(*s.device)) {
      std::fprintf(report, "violation: %s\n", violation.c_str());
    }
    std::fprintf(report, "started: %s\n", simDeviceStarted(*s.device) ? "yes" : "no");
    std::fprintf(report, "bytes written: %u\n", simDeviceBytesWritten(*s.device));
    std::fprintf(report, "queue full: %lu\n",
                 s.queueFullEvery != 0 ? s.writes / s.queueFullEvery : 0UL);
    std::fclose(report);
  }
  const std::string flashPath = std::string(path) + ".flash";
  if (std::FILE* flash = std::fopen(flashPath.c_str(), "wb")) {
    std::fwrite(simDeviceFlash(*s.device), 1, simDeviceBytesWritten(*s.device), flash);
    std::fclose(flash);
  }
}

void closeBus(StandIn& s) {
  simDeviceDestroy(s.device);
  delete s.bus;
  s = StandIn{};
}

}  // namespace

extern "C" {

DWORD WINAPI standinInitialize(WORD channel, WORD btr0btr1, BYTE hardwareType, DWORD ioPort,
                               WORD interrupt) {
  StandIn& s = standIn();
  if (s.bus == nullptr && !openBus(s)) {
    return kBadOptions;
  }
  catchUp(s);
  return adapterInitialize(s.adapter, channel, btr0btr1, hardwareType, ioPort, interrupt);
}

DWORD WINAPI standinUninitialize(WORD channel) {
  StandIn& s = standIn();
  if (s.bus == nullptr) {
    return kNotInitialized;
  }
  catchUp(s);
  busFlushTool(*s.bus);  // what the tool wrote last still goes out, as from real hardware
  const DWORD status = adapterRelease(s.adapter, channel);
  if (const char* path = std::getenv(kReportVariable); path != nullptr && path[0] != '\0') {
    writeReport(s, path);
  }
  closeBus(s);
  return status;
}

DWORD WINAPI standinChannelCall(WORD channel) {
  StandIn& s = standIn();
  return s.bus == nullptr ? kNotInitialized : adapterChannelCall(s.adapter, channel);
}

DWORD WINAPI standinRead(WORD channel, CanFrame* frame, void* timestamp) {
  StandIn& s = standIn();
  if (s.bus == nullptr) {
    return kNotInitialized;
  }
  catchUp(s);
  return adapterRead(s.adapter, channel, frame, timestamp);
}

DWORD WINAPI standinWrite(WORD channel, CanFrame* frame) {
  StandIn& s = standIn();
  if (s.bus == nullptr) {
    return kNotInitialized;
  }
  catchUp(s);
  s.writes += 1;
  if (s.queueFullEvery != 0 && s.writes % s.queueFullEvery == 0) {
    return kAdapterQueueFull;  // the library's own status for a full transmit queue
  }
  return adapterWrite(s.adapter, channel, frame);
}

DWORD WINAPI standinErrorText(DWORD status, WORD language, char* buffer) {
  StandIn& s = standIn();
  if (status == kBadOptions) {
    std::snprintf(buffer, kAdapterErrorTextSize, "Stand-in PCANBasic.dll: %s refused: %s",
                  kSimOptionsVariable, s.optionsError.c_str());
    return 0;
  }
  if (status == kNotInitialized) {
    std::snprintf(buffer, kAdapterErrorTextSize, "Stand-in PCANBasic.dll: channel not open");
    return 0;
  }
  return s.bus == nullptr ? kNotInitialized : adapterErrorText(s.adapter, status, language, buffer);
}

}  // extern "C"
