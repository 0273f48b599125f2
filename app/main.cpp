// Program entry: wires the host platform and the chosen adapter backend into the one
// Runtime and FlashJob of the process, then runs the command line.
#include <cstdlib>
#include <memory>

#include "app/backend.h"
#include "app/command_line.h"

int main(int argc, char** argv) {
  Runtime runtime;
  runtime.platform = hostPlatform();

  Backend backend = openBackend(std::getenv(kInterfaceVariable), std::getenv(kSimOptionsVariable),
                                runtime.platform);
  runtime.adapter = backend.adapter;

  // The job holds the whole image buffer: too large for the stack.
  auto job = std::make_unique<FlashJob>(runtime);
  const int status = runProgram(*job, argc, argv);
  closeBackend(backend);
  return status;
}
