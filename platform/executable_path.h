// Where the running executable lies: the folder that installed data (device profiles) is
// found from, whatever the working directory.
#pragma once
#include <string>

// The executable's own path, symbolic links resolved; empty when the host cannot tell.
std::string executablePath();
