// Backend selection, done once at start-up; the rest of the program sees only the table.
#include "app/backend.h"

#include <cstring>

#include "sim/realtime_backend.h"
#if defined(_WIN32)
#include "can/pcan_adapter.h"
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
  (void)interfaceName;
  PcanBackend* pcan = pcanCreate();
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

void closeBackend(Backend& backend) {
  if (backend.destroy != nullptr) {
    backend.destroy(backend.state);
  }
  backend = Backend{};
}
