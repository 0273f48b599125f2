// The one-character spinner that stands in on the console for the frame log lines while
// they go to the file: one step per 25 lines written.
#pragma once
#include <cstdint>

#include "platform/platform.h"

inline constexpr int32_t kSpinnerLinesPerStep = 25;
inline constexpr char kSpinnerChars[4] = {'/', '|', '\\', '-'};

// The tool node's, never reset: the next run on the same node goes on from here.
struct SpinnerCounters {
  int32_t spinnerLineCount = 0;  // lines written to the log file since the last step
  int32_t spinnerPosition = 0;   // index of the next character of kSpinnerChars
  bool stepped = false;          // a character is on the console (for the progress line)
};

// Counts one line written to the log file; every 25th shows the next character and "\r".
void advanceSpinner(SpinnerCounters& spinner, const Platform& console);
