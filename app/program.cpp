// The program's top level: the launch options, the backend, the job's run and its release.
#include "app/program.h"

#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/plan_check.h"
#include "app/profile_lookup.h"
#include "can/device_profile.h"
#include "flash/run_job.h"
#include "platform/executable_path.h"
#include "report/console.h"

namespace {

// --profile's file read into the settings; why it cannot be used is left for the run to
// refuse in its set-up, where the other files' failures are told and recorded.
void resolveProfile(JobSettings& settings) {
  readSettingsProfile(settings, executablePath());
  // --read without --range copies the profile's whole application area.
  if (!settings.readPath.empty() && settings.readRanges.empty()) {
    settings.readRanges.push_back(
        ImageRange{settings.profile.applicationStart, settings.profile.applicationLength()});
  }
}

// The run of a plan's jobs, one per device, side by side on one bus from one tool address:
// the one place a plan's run goes on from once it is checked. This build has no such run
// yet, and says so.
int runPlanJobs(const Host& host, const char* interfaceName, Runtime& runtime,
                const std::vector<LaunchOptions>& jobs) {
  static_cast<void>(host);
  static_cast<void>(interfaceName);
  static_cast<void>(jobs);
  consoleWriteError(runtime.platform,
                    "Flashing the devices of a plan is not supported by this build; "
                    "--plan with --dry-run checks the plan.\n");
  return kExitUsage;
}

// --plan: the plan and every device's image checked before anything is opened; a dry run
// ends there, as a one-device one does.
int runPlan(LaunchOptions& line, const Host& host, const char* interfaceName, Runtime& runtime) {
  const Platform& platform = runtime.platform;
  line.settings.interfaceName = interfaceLabel(interfaceName);
  const PlanCheck check = checkPlan(line, platform, executablePath());
  if (check.status != kExitOk) {
    pauseForKey(platform);
    return check.status;
  }
  if (line.settings.dryRun) {
    consoleWriteError(platform, "Dry run: no adapter opened, nothing sent.\n");
    pauseForKey(platform);
    return kExitOk;
  }
  return runPlanJobs(host, interfaceName, runtime, check.jobs);
}

}  // namespace

int tavrinMain(int argc, const char* const* argv, const Host& host) {
  Runtime runtime;
  runtime.platform = host.platform;

  LaunchOptions options{};
  const CommandLineResult read = readCommandLine(runtime.platform, argc, argv, options);
  if (!read.run) {
    return read.status;
  }
  resolveProfile(options.settings);
  // The option wins over the environment. Nothing is opened yet: the adapter is, inside the
  // run.
  const std::string asked = options.settings.interfaceName;
  const char* interfaceName = asked.empty() ? host.interfaceVariable : asked.c_str();
  if (!options.settings.planPath.empty()) {
    return runPlan(options, host, interfaceName, runtime);
  }
  if (options.settings.dryRun) {
    // Nothing is sent: no backend is set up, let alone an adapter opened.
    options.settings.interfaceName = interfaceLabel(interfaceName);
    auto job = std::make_unique<FlashJob>(runtime);
    runJob(*job, options);
    return exitStatusOf(*job);
  }
  Backend backend =
      host.openBackend(host.backendContext, interfaceName, runtime.platform, options.settings.fast);
  runtime.adapter = backend.adapter;
  options.settings.interfaceName = interfaceLabel(interfaceName);

  // The job holds the whole image buffer: too large for the stack.
  auto job = std::make_unique<FlashJob>(runtime);
  runJob(*job, options);
  adapterRelease(runtime.adapter);
  closeBackend(backend);
  return exitStatusOf(*job);
}
