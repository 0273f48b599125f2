// A plan's run before anything is opened: the plan read and checked, and for each device its
// profile read, its image read, placed and hashed (and held against its pinned SHA-256) as
// its job will read it, the devices listed on standard error. What comes out is one job's
// launch options per device, for the run of the plan.
#pragma once
#include <string>
#include <vector>

#include "flash/run_job.h"
#include "platform/platform.h"

struct PlanCheck {
  int status = kExitOk;  // kExitOk: every device can be flashed as the plan says
  // One per device, in the plan's order: the target, its image and its settings (the line's,
  // with the device's keys over them), the bit rate, tool address and log of the line.
  std::vector<LaunchOptions> jobs;
};

// Reads the plan of line.settings.planPath for the tool at line.toolAddress and checks every
// device; `executable` is where a profile's name is looked up from. Standard error gets the
// plan's devices, one line each (address, image, format, bytes to send, SHA-256 of the bytes
// as sent), or what is wrong with each. The status is kExitBadPlan for a plan that cannot be
// read or is refused, else that of the first device refused (kExitBadProfile for its profile,
// kExitImage for its image or its SHA-256), with every device's fault listed.
PlanCheck checkPlan(const LaunchOptions& line, const Platform& platform,
                    const std::string& executable);
