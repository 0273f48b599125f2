// Wiring of a tool node to the virtual bus.
#include "tests/support/virtual_node.h"

void connectNode(ToolNode& node, VirtualBus& bus, VirtualPlatform& platform) {
  platform.bus = &bus;
  node.adapter = virtualBusAdapter(bus);
  node.platform = virtualPlatform(platform);
}
