// Backend selection, done once at start-up from one table of interface names; the rest of
// the program sees only the adapter table. Rows are compiled for the platform whose
// backends they make; the same table checks --interface's names and lists the interfaces.
#include "app/backend.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "sim/realtime/realtime_backend.h"
#if defined(_WIN32)
#include "can/pcan_adapter.h"
#include "can/pcan_channel.h"
#include "can/rp1210_adapter.h"
#include "can/rp1210_protocol.h"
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

// One kind of backend: the names it takes, how it is set up, how the run names the
// interface it reaches, what is wrong with a name --interface gives it (empty: nothing; a
// row that only the environment may reach refuses every name), and the lines that
// --list-interfaces prints for it. The name is never null here.
struct BackendRow {
  bool (*takes)(const char* name);
  Backend (*open)(const char* name, const BackendSetup& setup);
  std::string (*label)(const char* name);
  std::string (*refuses)(const char* name);
  std::string (*list)();
};

// Lines of --list-interfaces: the name, then what it is.
std::string listLine(const std::string& name, const std::string& what) {
  std::string line = name;
  line.resize(std::max<size_t>(line.size() + 2, 24), ' ');
  return line + what + "\n";
}

bool isSim(const char* name) { return std::strcmp(name, "sim") == 0; }
bool anyName(const char*) { return true; }
std::string asNamed(const char* name) { return name; }
std::string refusesNone(const char*) { return {}; }
std::string listSim() { return listLine("sim", "the simulated bootloader device, no hardware"); }

Backend openSim(const char*, const BackendSetup& setup) {
  RealtimeSim* sim = realtimeSimCreate(setup.host, setup.simOptions, setup.fastSender);
  return Backend{realtimeSimAdapter(sim), sim,
                 [](void* state) { realtimeSimDestroy(static_cast<RealtimeSim*>(state)); }};
}

#if defined(_WIN32)
constexpr const char* kDefaultInterface = kDefaultPcanChannelName;
constexpr const char* kExpectedNames =
    "expected a PCAN-USB channel, usb1 to usb16, rp1210:IMPLEMENTATION[:DEVICEID], or sim";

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

// Possible names: whether a channel has an adapter plugged in shows when it is opened.
std::string listPcan() {
  std::string lines;
  for (int channel = 1; channel <= 16; ++channel) {
    lines += listLine("usb" + std::to_string(channel),
                      "PCAN-USB channel " + std::to_string(channel) + " (PCANBasic.dll)");
  }
  return lines;
}

std::string refusesOther(const char*) { return kExpectedNames; }
std::string listsNone() { return {}; }

Backend openRp1210(const char* name, const BackendSetup& setup) {
  Rp1210Backend* rp1210 = rp1210Create(name, setup.host);
  return Backend{rp1210Adapter(rp1210), rp1210,
                 [](void* state) { rp1210Destroy(static_cast<Rp1210Backend*>(state)); }};
}

std::string rp1210Refuses(const char* name) {
  Rp1210Name parsed;
  std::string why;
  return rp1210ParseName(name, &parsed, &why) ? std::string{} : why;
}
#else
constexpr const char* kDefaultInterface = "can0";

Backend openSocketCan(const char* name, const BackendSetup&) {
  SocketCanBackend* socketCan = socketCanCreate(name);
  return Backend{socketCanAdapter(socketCan), socketCan,
                 [](void* state) { socketCanDestroy(static_cast<SocketCanBackend*>(state)); }};
}

std::string listSocketCan() {
  std::string lines;
  for (const std::string& name : socketCanInterfaceNames()) {
    lines += listLine(name, "SocketCAN interface");
  }
  return lines;
}
#endif

// The first row that takes a name is its backend; the last row takes every name.
// --list-interfaces prints the rows' lines in their order, but sim's last.
constexpr BackendRow kBackendRows[] = {
#if defined(_WIN32)
    {isPcanChannel, openPcan, pcanLabel, refusesNone, listPcan},  // usb1 to usb16, any case
    // rp1210:IMPLEMENTATION[:DEVICEID], the prefix in any case
    {rp1210IsName, openRp1210, asNamed, rp1210Refuses, rp1210InterfaceLines},
    {isSim, openSim, asNamed, refusesNone, listSim},
    // Any other name (from the environment) keeps the first PCAN-USB channel, as always.
    {anyName, openPcan, pcanLabel, refusesOther, listsNone},
#else
    {isSim, openSim, asNamed, refusesNone, listSim},
    // can0, vcan0, slcan0: any SocketCAN interface
    {anyName, openSocketCan, asNamed, refusesNone, listSocketCan},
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

std::string interfaceNameRefused(const char* name) { return rowFor(name).refuses(name); }

std::string interfaceListText() {
  std::string lines;
  std::string simLines;
  for (const BackendRow& row : kBackendRows) {
    (row.list == listSim ? simLines : lines) += row.list();
  }
  return lines + simLines;
}
