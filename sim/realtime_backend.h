// The simulated bus served in real time: the adapter behind TAVRIN_CAN_INTERFACE=sim, for
// running the tool without hardware. Bus time follows the host clock; the simulated device
// acts whenever the tool reads or writes.
#pragma once
#include <string>

#include "can/adapter.h"
#include "platform/platform.h"

struct RealtimeSim;

// Creates the bus and the device on it. deviceOptions is a space-separated list of device
// options (may be null or empty); on a bad option returns null and fills *error.
RealtimeSim* realtimeSimCreate(const Platform& host, const char* deviceOptions, std::string* error);
Adapter realtimeSimAdapter(RealtimeSim* sim);
void realtimeSimDestroy(RealtimeSim* sim);
