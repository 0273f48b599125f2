// The program's top level: the launch options, the backend, the tool node and its one job's
// run, and the adapter's release.
#include "app/program.h"

#include <memory>
#include <string>

#include "app/command_line.h"
#include "app/profile_lookup.h"
#include "can/device_profile.h"
#include "flash/run_job.h"
#include "platform/executable_path.h"

namespace {

// --profile's file read into the settings; why it cannot be used is left for the run to
// refuse in its set-up, where the other files' failures are told and recorded.
void resolveProfile(JobSettings& settings) {
  std::string path;
  std::string reason;
  if (!settings.profileArgument.empty() &&
      (!findProfileFile(settings.profileArgument, executablePath(), path, reason) ||
       !readDeviceProfile(path, settings.profile, reason))) {
    settings.profileRefusal = reason;
  }
  // --read without --range copies the profile's whole application area.
  if (!settings.readPath.empty() && settings.readRanges.empty()) {
    settings.readRanges.push_back(
        ImageRange{settings.profile.applicationStart, settings.profile.applicationLength()});
  }
}

}  // namespace

int tavrinMain(int argc, const char* const* argv, const Host& host) {
  ToolNode node;
  node.platform = host.platform;

  LaunchOptions options{};
  const CommandLineResult read = readCommandLine(node.platform, argc, argv, options);
  if (!read.run) {
    return read.status;
  }
  resolveProfile(options.settings);
  // The option wins over the environment. Nothing is opened yet: the adapter is, inside the
  // run.
  const std::string asked = options.settings.interfaceName;
  const char* interfaceName = asked.empty() ? host.interfaceVariable : asked.c_str();
  if (options.settings.dryRun) {
    // Nothing is sent: no backend is set up, let alone an adapter opened.
    options.settings.interfaceName = interfaceLabel(interfaceName);
    auto job = std::make_unique<FlashJob>(node);
    FlashJob* jobs[] = {job.get()};
    return runJobs(node, jobs, &options, 1);
  }
  Backend backend =
      host.openBackend(host.backendContext, interfaceName, node.platform, options.settings.fast);
  node.adapter = backend.adapter;
  options.settings.interfaceName = interfaceLabel(interfaceName);

  // One job on the node from the command line. A job holds the whole image buffer: too large
  // for the stack.
  auto job = std::make_unique<FlashJob>(node);
  FlashJob* jobs[] = {job.get()};
  const int status = runJobs(node, jobs, &options, 1);
  adapterRelease(node.adapter);
  closeBackend(backend);
  return status;
}
