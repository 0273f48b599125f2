// The tool node wired to the virtual bus, for tests, fuzzing and benchmarks: its adapter on
// the bus, its platform on the bus's clock.
#pragma once
#include "flash/job.h"
#include "sim/bus/virtual_bus.h"

void connectNode(ToolNode& node, VirtualBus& bus, VirtualPlatform& platform);
