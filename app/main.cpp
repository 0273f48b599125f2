// Program entry: wires the host platform and the chosen adapter backend into the one
// Runtime and FlashJob of the process, then runs the command line.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/backend.h"
#include "app/command_line.h"

int main(int argc, char** argv) {
  Runtime runtime;
  runtime.platform = hostPlatform();

  Backend backend{};
  std::string error;
  if (!openBackend(std::getenv(kInterfaceVariable), std::getenv(kSimOptionsVariable),
                   runtime.platform, backend, &error)) {
    std::fprintf(stderr, "tavrin: %s\n", error.c_str());
    return 1;
  }
  runtime.adapter = backend.adapter;

  // The job holds the whole image buffer: too large for the stack.
  auto job = std::make_unique<FlashJob>();
  const int status = runProgram(runtime, *job, argc, argv);
  closeBackend(backend);
  return status;
}
