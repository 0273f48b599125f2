// The read file's temporary, its writing in the file's format and the rename that completes it.
#include "flash/read_copy.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "image/image_copy.h"
#include "platform/sha256.h"
#include "report/console.h"

namespace {

// Closes before removing, since Windows refuses to delete an open file. A handle writeCopy has
// already closed is null here, so after a failed write only the removal is left.
void dropTemporary(ReadCopy& copy) {
  if (copy.file != nullptr) {
    std::fclose(copy.file);
    copy.file = nullptr;
  }
  if (!copy.temporaryPath.empty()) {
    std::remove(copy.temporaryPath.c_str());
  }
}

// Writes and closes the temporary, then renames it over the file; false with *why.
bool writeCopy(FlashJob& job, const std::string& text, std::string* why) {
  ReadCopy& copy = job.readCopy;
  // The flush pushes buffered bytes out now, so that a full disk shows up here, before the rename
  // can replace the file.
  const bool whole = std::fwrite(text.data(), 1, text.size(), copy.file) == text.size() &&
                     std::fflush(copy.file) == 0;
  *why = std::strerror(errno);
  const bool closed = std::fclose(copy.file) == 0;
  // Cleared whether or not the close succeeded: dropTemporary must not close the same handle
  // twice.
  copy.file = nullptr;
  if (!whole || !closed) {
    return false;
  }
  std::error_code error;
  // Takes the error_code form so that a failed rename returns false instead of throwing; the
  // temporary then stays for the caller to drop.
  std::filesystem::rename(copy.temporaryPath, job.settings.readPath, error);
  if (error) {
    *why = error.message();
    return false;
  }
  return true;
}

}  // namespace

bool openReadCopy(FlashJob& job) {
  ReadCopy& copy = job.readCopy;
  // "dump.bin" gives "dump.bin.part": in the same directory, the later rename stays within one
  // file system.
  copy.temporaryPath = job.settings.readPath + ".part";
  copy.file = std::fopen(copy.temporaryPath.c_str(), "wb");
  if (copy.file != nullptr) {
    return true;
  }
  const std::string text =
      formatText("Cannot open read file %s: %s.", copy.temporaryPath.c_str(), std::strerror(errno));
  consoleWriteError(job.node.platform, (text + "\n").c_str());
  job.keeping.setupReason = text;
  // Only after the message has used the path; nothing was opened, so none is kept for removal.
  copy.temporaryPath.clear();
  return false;
}

void finishReadCopy(FlashJob& job) {
  ReadCopy& copy = job.readCopy;
  // Null when no temporary was opened or an earlier call has finished with it, so calling again
  // does nothing.
  if (copy.file == nullptr) {
    return;
  }
  const Platform& platform = job.node.platform;
  if (job.outcome != JobOutcome::Succeeded || !job.readBack.verified) {
    dropTemporary(copy);
    return;
  }
  const std::string& path = job.settings.readPath;
  // Chosen from the final path, as the temporary's name ends in ".part".
  const CopyFormat format = copyFormatForPath(path);
  std::string why;
  if (!writeCopy(job, formatCopy(format, job.settings.readRanges, copy.bytes), &why)) {
    copy.failed = true;
    dropTemporary(copy);
    consoleWriteError(
        platform,
        formatText("Cannot write read file %s: %s.\n", path.c_str(), why.c_str()).c_str());
    return;
  }
  Sha256Digest digest{};
  // Taken over the bytes read, not the formatted text, so the digest does not depend on the file's
  // format. If hashing fails it is left empty and the copy still counts as written.
  copy.sha256 = sha256(copy.bytes.data(), copy.bytes.size(), digest) ? sha256Hex(digest) : "";
  copy.written = true;
  consoleWriteError(platform, formatText("Read %llu bytes into %s (%s), SHA-256 %s\n",
                                         static_cast<unsigned long long>(copy.bytes.size()),
                                         path.c_str(), copyFormatWord(format), copy.sha256.c_str())
                                  .c_str());
}
