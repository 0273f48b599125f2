// The part of telling files apart that every system shares: a path's absolute normal form.
#include "platform/file_identity.h"

#include <system_error>

std::filesystem::path normalPathOf(const char* path) {
  std::error_code error;
  // Absolute first: a relative path none of whose parts exists would stay relative.
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) {
    return std::filesystem::path(path);
  }
  std::filesystem::path normal = std::filesystem::weakly_canonical(absolute, error);
  return error ? absolute.lexically_normal() : normal;
}
