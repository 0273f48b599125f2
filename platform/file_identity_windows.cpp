// File identity on Windows: the volume serial number and file index that
// GetFileInformationByHandle gives for a handle opened only to ask (no access, every share
// mode), following links as opening does. Names compare without case, as NTFS does.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cwchar>

#include "platform/file_identity.h"

FileIdentity fileIdentityOf(const char* path) {
  FileIdentity identity;
  identity.path = normalPathOf(path);
  // FILE_FLAG_BACKUP_SEMANTICS lets a directory open too, so that it is known as one.
  const HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return identity;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileInformationByHandle(handle, &information) != 0) {
    identity.exists = true;
    identity.regular = GetFileType(handle) == FILE_TYPE_DISK &&
                       (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    identity.volume = information.dwVolumeSerialNumber;
    identity.file =
        static_cast<uint64_t>(information.nFileIndexHigh) << 32 | information.nFileIndexLow;
  }
  CloseHandle(handle);
  return identity;
}

bool sameFile(const FileIdentity& a, const FileIdentity& b) {
  if (a.exists && b.exists) {
    return a.regular && b.regular && a.volume == b.volume && a.file == b.file;
  }
  return _wcsicmp(a.path.c_str(), b.path.c_str()) == 0;
}
