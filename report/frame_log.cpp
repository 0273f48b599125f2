// Formatting and writing of the frame log line.
#include "report/frame_log.h"

#include <cinttypes>

#include "report/console.h"

// Turns one CAN frame and its time into a text line and hands that line to a single destination.
// The formatter appends piece by piece to the caller's buffer, with n as both the running length
// and the next write position. logFrame gives it a stack buffer, then sends the finished line
// either to the log file, followed by a spinner step, or to the console.
size_t formatLogLine(const CanFrame& frame, uint64_t micros, char* out, size_t size) {
  const uint32_t millis = static_cast<uint32_t>(micros / 1000);  // wraps after 2^32 ms
  // Seconds, milliseconds and microseconds, split by dots: 12345678 gives millis 12345 and prints
  // "12.345.678 ".
  int n = std::snprintf(out, size, "%u.%03u.%03u ", millis / 1000, millis % 1000,
                        static_cast<unsigned>(micros % 1000));
  if ((frame.msgType & kMsgTypeExtended) != 0) {
    n += std::snprintf(out + n, size - static_cast<size_t>(n), "%08Xh ", frame.id);
  } else {
    n += std::snprintf(out + n, size - static_cast<size_t>(n), "%03Xh ", frame.id);
  }
  n += std::snprintf(out + n, size - static_cast<size_t>(n), "%d ", frame.len);
  if ((frame.msgType & kMsgTypeRemote) != 0) {
    n += std::snprintf(out + n, size - static_cast<size_t>(n), "Remote Request");
  } else {
    // Runs over the whole data array whatever len says; the length printed before it tells how
    // many of the bytes count.
    for (const uint8_t byte : frame.data) {
      n += std::snprintf(out + n, size - static_cast<size_t>(n), "%02X ", byte);
    }
  }
  n += std::snprintf(out + n, size - static_cast<size_t>(n), "\n");
  return static_cast<size_t>(n);
}

void logFrame(std::FILE* logFile, SpinnerCounters& spinner, const Platform& console,
              const CanFrame& frame, uint64_t micros) {
  char line[kLogLineMax];
  const size_t length = formatLogLine(frame, micros, line, sizeof line);
  if (logFile != nullptr) {
    // Written through at once: a run stopped from outside keeps every line so far.
    std::fwrite(line, 1, length, logFile);
    std::fflush(logFile);
    advanceSpinner(spinner, console);
  } else {
    consoleWrite(console, line, length);
  }
}
