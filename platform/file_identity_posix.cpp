// File identity on POSIX systems: the device and inode stat gives, following links.
#include <sys/stat.h>

#include "platform/file_identity.h"

FileIdentity fileIdentityOf(const char* path) {
  FileIdentity identity;
  identity.path = normalPathOf(path);
  struct stat status {};
  if (stat(path, &status) == 0) {
    identity.exists = true;
    identity.regular = S_ISREG(status.st_mode);
    identity.volume = static_cast<uint64_t>(status.st_dev);
    identity.file = static_cast<uint64_t>(status.st_ino);
  }
  return identity;
}

bool sameFile(const FileIdentity& a, const FileIdentity& b) {
  if (a.exists && b.exists) {
    return a.regular && b.regular && a.volume == b.volume && a.file == b.file;
  }
  return a.path == b.path;
}
