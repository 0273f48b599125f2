// Wiring of a runtime to the virtual bus.
#include "tests/support/virtual_runtime.h"

void connectRuntime(Runtime& runtime, VirtualBus& bus, VirtualPlatform& platform) {
  platform.bus = &bus;
  runtime.adapter = virtualBusAdapter(bus);
  runtime.platform = virtualPlatform(platform);
}
