// Program entry: the machine's platform, the environment's interface and the machine's
// adapter backends, handed to the one top level.
#include <cstdlib>

#include "app/backend.h"
#include "app/program.h"

namespace {

Backend openMachineBackend(void*, const char* interfaceName, const Platform& platform,
                           bool fastSender) {
  return openBackend(interfaceName, std::getenv(kSimOptionsVariable), platform, fastSender);
}

}  // namespace

int main(int argc, char** argv) {
  const Host host{hostPlatform(), std::getenv(kInterfaceVariable), nullptr, openMachineBackend};
  return tavrinMain(argc, argv, host);
}
