// A stand-in for the adapter vendor's PCANBasic.dll, so that the Windows build runs under
// wine without hardware: the six operations, exported by ordinal only, serve the simulated
// bootloader device in real time. TAVRIN_SIM_OPTIONS chooses the device's behaviour with the
// same options as the built-in simulated backend.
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
#include "platform/platform.h"
#include "sim/realtime_backend.h"

namespace {

// Statuses of the stand-in itself; the simulated bus returns its own for everything else.
constexpr DWORD kNotInitialized = 0x08000001u;  // an operation before ordinal 1 succeeded
constexpr DWORD kBadOptions = 0x08000002u;      // TAVRIN_SIM_OPTIONS was refused

// Exports by ordinal take no context, so the one simulated bus is the library's own,
// alive from ordinal 1 to ordinal 2.
struct StandIn {
  RealtimeSim* sim = nullptr;
  Adapter adapter{};
  std::string optionsError;  // why TAVRIN_SIM_OPTIONS was refused
};

StandIn& standIn() {
  static StandIn instance;
  return instance;
}

}  // namespace

extern "C" {

DWORD WINAPI standinInitialize(WORD channel, WORD btr0btr1, BYTE hardwareType, DWORD ioPort,
                               WORD interrupt) {
  StandIn& s = standIn();
  if (s.sim == nullptr) {
    s.optionsError.clear();
    s.sim = realtimeSimCreate(hostPlatform(), std::getenv(kSimOptionsVariable), &s.optionsError);
    if (s.sim == nullptr) {
      return kBadOptions;
    }
    s.adapter = realtimeSimAdapter(s.sim);
  }
  return adapterInitialize(s.adapter, channel, btr0btr1, hardwareType, ioPort, interrupt);
}

DWORD WINAPI standinUninitialize(WORD channel) {
  StandIn& s = standIn();
  if (s.sim == nullptr) {
    return kNotInitialized;
  }
  const DWORD status = adapterRelease(s.adapter, channel);
  realtimeSimDestroy(s.sim);
  s.sim = nullptr;
  s.adapter = Adapter{};
  return status;
}

DWORD WINAPI standinChannelCall(WORD channel) {
  StandIn& s = standIn();
  return s.sim == nullptr ? kNotInitialized : adapterChannelCall(s.adapter, channel);
}

DWORD WINAPI standinRead(WORD channel, CanFrame* frame, void* timestamp) {
  StandIn& s = standIn();
  return s.sim == nullptr ? kNotInitialized : adapterRead(s.adapter, channel, frame, timestamp);
}

DWORD WINAPI standinWrite(WORD channel, CanFrame* frame) {
  StandIn& s = standIn();
  return s.sim == nullptr ? kNotInitialized : adapterWrite(s.adapter, channel, frame);
}

DWORD WINAPI standinErrorText(DWORD status, WORD language, char* buffer) {
  StandIn& s = standIn();
  if (status == kBadOptions) {
    std::snprintf(buffer, kAdapterErrorTextSize, "Stand-in PCANBasic.dll: %s: %s",
                  kSimOptionsVariable, s.optionsError.c_str());
    return 0;
  }
  if (status == kNotInitialized) {
    std::snprintf(buffer, kAdapterErrorTextSize, "Stand-in PCANBasic.dll: channel not initialized");
    return 0;
  }
  return s.sim == nullptr ? kNotInitialized : adapterErrorText(s.adapter, status, language, buffer);
}

}  // extern "C"
