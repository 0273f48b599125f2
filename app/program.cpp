// The program's top level: the launch options, the backend, the tool node and its one job's
// run (or a plan's jobs, or a scan), and the adapter's release.
#include "app/program.h"

#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/plan_check.h"
#include "app/profile_lookup.h"
#include "can/device_profile.h"
#include "flash/run_job.h"
#include "flash/scan_run.h"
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

// The run of a plan's jobs, one per device, side by side on one bus from one tool address
// (the node's): the backend opened once, every job on the one node.
int runPlanJobs(const Host& host, const char* interfaceName, ToolNode& node,
                std::vector<LaunchOptions>& jobs) {
  const bool fast = !jobs.empty() && jobs.front().settings.fast;
  Backend backend = host.openBackend(host.backendContext, interfaceName, node.platform, fast);
  node.adapter = backend.adapter;
  std::vector<std::unique_ptr<FlashJob>> owned;
  std::vector<FlashJob*> pointers;
  for (LaunchOptions& job : jobs) {
    job.settings.interfaceName = interfaceLabel(interfaceName);
    owned.push_back(std::make_unique<FlashJob>(node));
    pointers.push_back(owned.back().get());
  }
  const int status = runJobs(node, pointers.data(), jobs.data(), jobs.size());
  adapterRelease(node.adapter);
  closeBackend(backend);
  return status;
}

// --plan: the plan and every device's image checked before anything is opened; a dry run
// ends there, as a one-device one does.
int runPlan(LaunchOptions& line, const Host& host, const char* interfaceName, ToolNode& node) {
  const Platform& platform = node.platform;
  line.settings.interfaceName = interfaceLabel(interfaceName);
  PlanCheck check = checkPlan(line, platform, executablePath());
  if (check.status != kExitOk) {
    pauseForKey(platform);
    return check.status;
  }
  if (line.settings.dryRun) {
    consoleWriteError(platform, "Dry run: no adapter opened, nothing sent.\n");
    pauseForKey(platform);
    return kExitOk;
  }
  return runPlanJobs(host, interfaceName, node, check.jobs);
}

// One job on the node from the command line. A job holds the whole image buffer: too large
// for the stack.
int runOneJob(ToolNode& node, const LaunchOptions& options) {
  auto job = std::make_unique<FlashJob>(node);
  FlashJob* jobs[] = {job.get()};
  return runJobs(node, jobs, &options, 1);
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
  if (!options.settings.planPath.empty()) {
    return runPlan(options, host, interfaceName, node);
  }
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

  const int status = options.settings.scan ? runScan(node, options) : runOneJob(node, options);
  adapterRelease(node.adapter);
  closeBackend(backend);
  return status;
}
