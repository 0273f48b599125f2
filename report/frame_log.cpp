// One text line per logged frame, the spinner and the error box. Which frames get a line
// is decided by the send and receive paths in can/j1939.cpp.
#include "report/frame_log.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "flash/job.h"
#include "report/console.h"

size_t formatLogLine(const CanFrame& frame, uint64_t micros, char* out, size_t size) {
  const uint32_t millis = static_cast<uint32_t>(micros / 1000);  // wraps after 2^32 ms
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
    for (const uint8_t byte : frame.data) {
      n += std::snprintf(out + n, size - static_cast<size_t>(n), "%02X ", byte);
    }
  }
  n += std::snprintf(out + n, size - static_cast<size_t>(n), "\n");
  return static_cast<size_t>(n);
}

void logFrame(FlashJob& job, const CanFrame& frame, uint64_t micros) {
  char line[kLogLineMax];
  const size_t length = formatLogLine(frame, micros, line, sizeof line);
  if (job.logFile != nullptr) {
    // Written through at once: a run stopped from outside keeps every line so far.
    std::fwrite(line, 1, length, job.logFile);
    std::fflush(job.logFile);
    advanceSpinner(*job.runtime);
  } else {
    consoleWrite(*job.runtime, line, length);
  }
}

void advanceSpinner(Runtime& runtime) {
  runtime.spinnerLineCount += 1;
  if (runtime.spinnerLineCount >= kSpinnerLinesPerStep) {
    runtime.spinnerLineCount = 0;
    const char step[3] = {kSpinnerChars[runtime.spinnerPosition], '\r', '\0'};
    consoleWrite(runtime, step, 2);
    runtime.spinnerPosition += 1;
    if (runtime.spinnerPosition > 3) {
      runtime.spinnerPosition = 0;
    }
  }
}

void describeAdapterStatus(Runtime& runtime, AdapterStatus status, char* buffer) {
  if (adapterErrorText(runtime.adapter, status, kLanguageEnglish, buffer) != kAdapterOk) {
    std::snprintf(buffer, kAdapterErrorTextSize,
                  "An error occurred. Error-code's text (%Xh) couldn't be retrieved", status);
  }
}

void showAdapterError(Runtime& runtime, AdapterStatus status) {
  static constexpr char kRule[] =
      "=========================================================================================\n";
  static_assert(sizeof kRule == 89 + 2, "89 '=' and a line break");
  char text[kAdapterErrorTextSize] = {};
  consoleWrite(runtime, kRule);
  describeAdapterStatus(runtime, status, text);
  text[kAdapterErrorTextSize - 1] = '\0';  // a backend's text is never trusted to end
  consoleWrite(runtime, text);
  consoleWrite(runtime, "\n");
  consoleWrite(runtime, kRule);
}
