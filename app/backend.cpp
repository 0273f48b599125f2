// Backend selection, done once at start-up; the rest of the program sees only the table.
#include "app/backend.h"

#include <cstring>

#include "sim/realtime/realtime_backend.h"
#if defined(_WIN32)
#include "can/pcan_adapter.h"
#include "can/pcan_channel.h"
#else
#include "can/socketcan_adapter.h"
#endif

Backend openBackend(const char* interfaceName, const char* simOptions, const Platform& host,
                    bool fastSender) {
  if (interfaceName != nullptr && std::strcmp(interfaceName, "sim") == 0) {
    RealtimeSim* sim = realtimeSimCreate(host, simOptions, fastSender);
    return Backend{realtimeSimAdapter(sim), sim,
                   [](void* state) { realtimeSimDestroy(static_cast<RealtimeSim*>(state)); }};
  }
#if defined(_WIN32)
  // A name that is no PCAN-USB channel (from the environment) keeps the first, as always.
  PcanBackend* pcan = pcanCreate(interfaceName);
  return Backend{pcanAdapter(pcan), pcan,
                 [](void* state) { pcanDestroy(static_cast<PcanBackend*>(state)); }};
#else
  const char* name =
      interfaceName != nullptr && interfaceName[0] != '\0' ? interfaceName : kDefaultInterface;
  SocketCanBackend* socketCan = socketCanCreate(name);
  return Backend{socketCanAdapter(socketCan), socketCan,
                 [](void* state) { socketCanDestroy(static_cast<SocketCanBackend*>(state)); }};
#endif
}

std::string interfaceLabel(const char* interfaceName) {
  if (interfaceName != nullptr && std::strcmp(interfaceName, "sim") == 0) {
    return "sim";
  }
#if defined(_WIN32)
  const uint16_t channel = pcanChannelForName(interfaceName);
  if (channel == 0) {
    return kDefaultPcanChannelName;
  }
  std::string label = interfaceName;
  for (char& c : label) {
    c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return label;
#else
  return interfaceName != nullptr && interfaceName[0] != '\0' ? interfaceName : kDefaultInterface;
#endif
}

void closeBackend(Backend& backend) {
  if (backend.destroy != nullptr) {
    backend.destroy(backend.state);
  }
  backend = Backend{};
}
