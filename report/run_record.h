// The run record a production line keeps per device: one JSON object per run, on one line,
// appended whole to the file the user names (JSON Lines). Built from plain inputs that the
// job's side fills; this file knows the record's fields, not the job.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "report/device_identity.h"

// One stretch of the image as sent: its address in the device and its length.
struct RecordRange {
  uint32_t address = 0;
  uint32_t length = 0;
};

// The options that shaped what the run wrote or compared, as the command line gave them.
struct RecordOptions {
  std::string format;  // --format's word; empty when the file's content decided
  bool crop = false;
  bool fillGaps = false;
  bool verify = false;
  bool verifyOnly = false;
  bool fast = false;
  uint32_t waitLimitSeconds = 0;
  bool dryRun = false;
  std::string read;  // --read's file; empty without
  bool scan = false;
};

// The device's own error indicator for how the run ended (a DM15 that carried one).
struct RecordDeviceError {
  bool present = false;
  uint32_t code = 0;  // 24 bits
  uint8_t extension = 0;
  std::string group;  // "security", ...
  std::string meaning;
};

struct RunRecordInput {
  std::string version;
  std::string mode;  // flash, verify-only, read, scan or dry-run
  // The device profile the run followed: its name, and for a file its path and SHA-256 (an
  // empty path: the built-in profile).
  std::string profileName;
  std::string profilePath;
  std::string profileSha256;
  int64_t startWallMicros = 0;  // microseconds since 1970 UTC
  uint64_t durationMicros = 0;
  std::string interfaceName;
  uint32_t bitRateKbit = 0;
  uint8_t toolAddress = 0;
  uint8_t targetAddress = 0;
  bool targetAddressKnown = true;  // false: a scan that heard no node (target_address null)
  bool targetNameSeen = false;     // the target claimed; targetName is its NAME
  uint64_t targetName = 0;
  DeviceIdentity identity;  // which unit the device said it is (asked with --record)

  std::string imagePath;          // as typed
  std::string imageAbsolutePath;  // the same file's absolute path
  std::string imageFormat;        // raw, hex, srec or elf as --format says it; empty: unread
  bool fileRead = false;          // the file was opened and read whole: its size and hash below
  uint64_t fileSize = 0;
  std::string fileSha256;    // empty when the file could not be read
  std::string pinnedSha256;  // what --expect-sha256 asked the file's to be; empty: not pinned
  uint32_t loadedSize = 0;   // bytes the image holds, 0 when it was refused
  uint32_t paddedSize = 0;   // bytes sent: whole 32-bit words
  std::string sentSha256;    // of the bytes sent, in the order sent; empty without an image
  // What sentSha256 covers: the bytes of `ranges` in order, each range whole words of
  // sentWordBytes, sentPadByte wherever the image gives no data.
  uint32_t sentWordBytes = 0;
  uint8_t sentPadByte = 0;
  std::vector<RecordRange> ranges;
  std::string verification;  // how the device's flash was checked; empty: it was not
  // --read: the file the copy went to (empty: no read), its format, the ranges read and the
  // SHA-256 of their bytes in turn (empty while the copy is not written).
  std::string readFile;
  std::string readFormat;
  std::vector<RecordRange> readRanges;
  uint64_t readBytes = 0;
  std::string readSha256;

  std::string outcome;  // the word for the exit status
  int exitStatus = 0;
  std::string reason;  // the operator's account of the end, one line
  RecordDeviceError deviceError;
  uint64_t bytesAcknowledged = 0;
  uint32_t blocks = 0;
  uint32_t busyAnswers = 0;
  uint32_t keyedRepeats = 0;
  uint32_t queueFullWaits = 0;
  RecordOptions options;
  std::vector<std::pair<std::string, std::string>> tags;  // --tag, in the order given
  std::string frameLog;  // path of the frame log, empty when the frames went to the console
  std::string candumpLog;
};

// "2026-12-15T13:22:18.123456Z".
std::string formatUtcTime(int64_t unixMicros);
// The record as one line of JSON, "\n" included. Text that is not UTF-8 (a path, say) is
// kept with the offending bytes replaced, never refused.
std::string formatRunRecord(const RunRecordInput& input);

// The record file stays open for the run: a line that cannot keep its record learns it
// before anything is flashed. Returns a descriptor, or -1 with the reason in *error.
int openRecordFile(const char* path, std::string* error);
// Appends the line in one write to a file opened for appending, so the records of runs
// side by side never interleave. False with the reason in *error.
bool appendRecord(int descriptor, const std::string& line, std::string* error);
void closeRecordFile(int descriptor);
