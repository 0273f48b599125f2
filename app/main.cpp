// Program entry: reads the command line, wires the host platform and the adapter backend it
// names into the one Runtime and FlashJob of the process, runs the job and releases the
// adapter.
#include <cstdlib>
#include <memory>

#include "app/backend.h"
#include "app/command_line.h"

int main(int argc, char** argv) {
  Runtime runtime;
  runtime.platform = hostPlatform();

  CommandLine line;
  const CommandLineResult read = readCommandLine(runtime.platform, argc, argv, line);
  if (!read.run) {
    return read.status;
  }
  // Nothing is opened yet: the adapter is, inside the run.
  const char* interfaceName = line.options.interfaceName.empty()
                                  ? std::getenv(kInterfaceVariable)
                                  : line.options.interfaceName.c_str();
  Backend backend = openBackend(interfaceName, std::getenv(kSimOptionsVariable), runtime.platform,
                                line.options.settings.fast);
  runtime.adapter = backend.adapter;
  line.launch.settings.interfaceName = interfaceLabel(interfaceName);

  // The job holds the whole image buffer: too large for the stack.
  auto job = std::make_unique<FlashJob>(runtime);
  runJob(*job, line.launch);
  adapterRelease(runtime.adapter, 0);
  closeBackend(backend);
  return exitStatusOf(*job);
}
