// Placeholder until the SocketCAN backend lands: every open fails with a clear text.
#include "can/socketcan_adapter.h"

#include <cstdio>
#include <string>

struct SocketCanBackend {
  std::string interfaceName;
};

namespace {
constexpr AdapterStatus kNotAvailable = 0x10000;

AdapterStatus scInitialize(void*, uint16_t, uint16_t, uint8_t, uint32_t, uint16_t) {
  return kNotAvailable;
}
AdapterStatus scRelease(void*, uint16_t) { return kAdapterOk; }
AdapterStatus scChannelCall(void*, uint16_t) { return kAdapterOk; }
AdapterStatus scRead(void*, uint16_t, CanFrame*, void*) { return kNotAvailable; }
AdapterStatus scWrite(void*, uint16_t, CanFrame*) { return kNotAvailable; }
AdapterStatus scErrorText(void* context, AdapterStatus, uint16_t, char* buffer) {
  auto& backend = *static_cast<SocketCanBackend*>(context);
  std::snprintf(buffer, kAdapterErrorTextSize,
                "SocketCAN support is not built in; cannot open %s (use TAVRIN_CAN_INTERFACE=sim)",
                backend.interfaceName.c_str());
  return kAdapterOk;
}
}  // namespace

SocketCanBackend* socketCanCreate(const char* interfaceName) {
  return new SocketCanBackend{interfaceName};
}

Adapter socketCanAdapter(SocketCanBackend* backend) {
  return Adapter{backend, scInitialize, scRelease, scChannelCall, scRead, scWrite, scErrorText};
}

void socketCanDestroy(SocketCanBackend* backend) { delete backend; }
