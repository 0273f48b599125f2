// Telling files apart by what they are, not by how they are named: two paths name one file
// when the system gives them one identity (device and inode; on Windows the volume and file
// index), or, for paths that name no file yet, when their absolute normal forms are equal.
#pragma once
#include <cstdint>
#include <filesystem>

struct FileIdentity {
  bool exists = false;   // the path names a file the system could tell us about
  bool regular = false;  // a regular file: not a device, pipe, socket or directory
  uint64_t volume = 0;   // with `file`, the system's identity of an existing file
  uint64_t file = 0;
  std::filesystem::path path;  // absolute and normal, links resolved as far as they exist
};

// What the system says of `path` now. Opens nothing for writing and creates nothing.
FileIdentity fileIdentityOf(const char* path);
// Whether writing one would write the other: one existing regular file, or one path to be
// made. Devices and pipes (/dev/null, NUL) may serve more than one output and never match.
bool sameFile(const FileIdentity& a, const FileIdentity& b);

// The absolute normal form of `path`: symbolic links resolved for the part that exists, "."
// and ".." taken out. The path made absolute as it stands when the system cannot resolve it.
std::filesystem::path normalPathOf(const char* path);
