// The program's one top level, from the command line to the exit status. main passes it the
// machine it runs on; tests pass the virtual bus, so both walk the same road.
#pragma once
#include "app/backend.h"
#include "platform/platform.h"

// What the program runs on: the platform, the environment's choice of interface, and the
// backends it can open.
struct Host {
  Platform platform;
  // TAVRIN_CAN_INTERFACE as the environment holds it (null when unset): the interface when
  // --interface names none.
  const char* interfaceVariable;
  void* backendContext;
  // Sets up the backend for the interface (null: the default), as openBackend does: nothing
  // is opened yet, the run opens the adapter.
  Backend (*openBackend)(void* context, const char* interfaceName, const Platform& platform,
                         bool fastSender);
};

// Reads the command line into the launch options, sets up the backend of the interface it
// names, makes the tool node and its one job, runs them, releases the adapter and closes
// the backend (with --plan: checks the plan and every device's image before anything is
// opened, app/plan_check.h). Returns the process's exit status.
int tavrinMain(int argc, const char* const* argv, const Host& host);
