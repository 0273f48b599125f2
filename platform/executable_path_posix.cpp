// The executable's path on Linux: the kernel's /proc/self/exe link.
#include <unistd.h>

#include <climits>

#include "platform/executable_path.h"

std::string executablePath() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    return std::string();
  }
  return std::string(path, static_cast<size_t>(length));
}
