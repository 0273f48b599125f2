// The simulated bus served in real time: the adapter behind TAVRIN_CAN_INTERFACE=sim, for
// running the tool without hardware. Bus time follows the host clock; the simulated devices
// act whenever the tool reads or writes.
#pragma once
#include "can/adapter.h"
#include "platform/platform.h"

struct RealtimeSim;

// Creates the bus and the devices on it: one, or with devices= one at each address it lists
// (sim/device/sim_device_set.h). deviceOptions is a blank-separated list of device options
// (may be null or empty). Bad options do not stop the program here: the adapter then
// fails to open and its error text names the option, like any other adapter problem. With
// fastSender the device does not report packets closer than 5 ms (unless packet-gap says so).
RealtimeSim* realtimeSimCreate(const Platform& host, const char* deviceOptions, bool fastSender);
Adapter realtimeSimAdapter(RealtimeSim* sim);
void realtimeSimDestroy(RealtimeSim* sim);
