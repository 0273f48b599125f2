// The Windows backend over an RP1210 driver (TMC's adapter API of the heavy-duty world),
// named "rp1210:IMPLEMENTATION[:DEVICEID]". It finds the implementation in RP121032.INI and
// its own INI in the Windows folder, loads its DLL by full path from the system folder, and
// connects with the raw CAN protocol, so the tool keeps its own address claim and transport.
#pragma once
#include <string>

#include "can/adapter.h"
#include "platform/platform.h"

struct Rp1210Backend;

// Creates the backend without reading an INI or loading a DLL: a run that fails before
// opening the adapter touches neither. `host` gives the clock the frames' times count on.
Rp1210Backend* rp1210Create(const char* interfaceName, const Platform& host);
Adapter rp1210Adapter(Rp1210Backend* backend);
// Disconnects a client still connected and unloads the DLL.
void rp1210Destroy(Rp1210Backend* backend);

// One line per device of every implementation RP121032.INI lists, "\n" after each: the
// interface name that chooses it, the vendor and device, and whether it lists CAN; or a line
// saying that no RP1210 driver is registered.
std::string rp1210InterfaceLines();
