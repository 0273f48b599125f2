// The executable's path on Windows: the module file name of the process's own image.
#include <windows.h>

#include <vector>

#include "platform/executable_path.h"

// Asks for the path with a buffer that doubles from MAX_PATH until it fits, then returns it as
// UTF-8.
std::string executablePath() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      return std::string();
    }
    // A length equal to the buffer's size means the path was cut; one that fits is counted without
    // its terminator.
    if (length < path.size()) {
      const int size = WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(length),
                                           nullptr, 0, nullptr, nullptr);
      std::string out(static_cast<size_t>(size), '\0');
      WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(length), out.data(), size,
                          nullptr, nullptr);
      return out;
    }
    path.resize(path.size() * 2);
  }
}
