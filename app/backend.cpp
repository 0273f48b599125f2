// Backend selection, done once at start-up from one table of interface names; the rest of
// the program sees only the adapter table. Rows are compiled for the platform whose
// backends they make; another backend (RP1210 on Windows, "rp1210:...") is another row.
#include "app/backend.h"

#include <cstring>
#include <iterator>

#include "sim/realtime/realtime_backend.h"
#if defined(_WIN32)
#include "can/pcan_adapter.h"
#include "can/pcan_channel.h"
#else
#include "can/socketcan_adapter.h"
#endif

namespace {

// What a backend is made from besides the interface's name.
struct BackendSetup {
  const char* simOptions;
  const Platform& host;
  bool fastSender;
};

// One kind of backend: the names it takes, how it is set up, and how the run names the
// interface it reaches. The name is never null here.
struct BackendRow {
  bool (*takes)(const char* name);
  Backend (*open)(const char* name, const BackendSetup& setup);
  std::string (*label)(const char* name);
};

bool isSim(const char* name) { return std::strcmp(name, "sim") == 0; }
bool anyName(const char*) { return true; }
std::string asNamed(const char* name) { return name; }

Backend openSim(const char*, const BackendSetup& setup) {
  RealtimeSim* sim = realtimeSimCreate(setup.host, setup.simOptions, setup.fastSender);
  return Backend{realtimeSimAdapter(sim), sim,
                 [](void* state) { realtimeSimDestroy(static_cast<RealtimeSim*>(state)); }};
}

#if defined(_WIN32)
constexpr const char* kDefaultInterface = kDefaultPcanChannelName;

bool isPcanChannel(const char* name) { return pcanChannelForName(name) != 0; }

Backend openPcan(const char* name, const BackendSetup&) {
  PcanBackend* pcan = pcanCreate(name);
  return Backend{pcanAdapter(pcan), pcan,
                 [](void* state) { pcanDestroy(static_cast<PcanBackend*>(state)); }};
}

// The channel in lower case; a name that is no PCAN-USB channel stands for the first.
std::string pcanLabel(const char* name) {
  if (!isPcanChannel(name)) {
    return kDefaultPcanChannelName;
  }
  std::string label = name;
  for (char& c : label) {
    c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return label;
}
#else
constexpr const char* kDefaultInterface = "can0";

Backend openSocketCan(const char* name, const BackendSetup&) {
  SocketCanBackend* socketCan = socketCanCreate(name);
  return Backend{socketCanAdapter(socketCan), socketCan,
                 [](void* state) { socketCanDestroy(static_cast<SocketCanBackend*>(state)); }};
}
#endif

// The first row that takes a name is its backend; the last row takes every name.
constexpr BackendRow kBackendRows[] = {
    {isSim, openSim, asNamed},
#if defined(_WIN32)
    {isPcanChannel, openPcan, pcanLabel},  // usb1 to usb16, any case
    // Any other name (from the environment) keeps the first PCAN-USB channel, as always.
    {anyName, openPcan, pcanLabel},
#else
    {anyName, openSocketCan, asNamed},  // can0, vcan0, slcan0: any SocketCAN interface
#endif
};

const char* nameOrDefault(const char* interfaceName) {
  return interfaceName != nullptr && interfaceName[0] != '\0' ? interfaceName : kDefaultInterface;
}

const BackendRow& rowFor(const char* name) {
  for (const BackendRow& row : kBackendRows) {
    if (row.takes(name)) {
      return row;
    }
  }
  return kBackendRows[std::size(kBackendRows) - 1];
}

}  // namespace

Backend openBackend(const char* interfaceName, const char* simOptions, const Platform& host,
                    bool fastSender) {
  const char* name = nameOrDefault(interfaceName);
  return rowFor(name).open(name, BackendSetup{simOptions, host, fastSender});
}

std::string interfaceLabel(const char* interfaceName) {
  const char* name = nameOrDefault(interfaceName);
  return rowFor(name).label(name);
}

void closeBackend(Backend& backend) {
  if (backend.destroy != nullptr) {
    backend.destroy(backend.state);
  }
  backend = Backend{};
}
