// The progress line a person watching the terminal sees while the frame log goes to the
// file: the spinner's character, then the share of the image acknowledged, the bytes, the
// rate and the time left. Redrawn in place, at most a few times a second; scripts reading
// standard output never see it (the run only draws it on a terminal).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "report/spinner.h"

inline constexpr uint64_t kProgressRedrawMicros = 250000;

// The device holding the tool: answering Busy, or granting a clear to send of no packets.
enum class HoldKind : uint8_t { None, Busy, Window };

struct ProgressLine {
  uint64_t lastDrawMicros = 0;
  size_t lastLength = 0;  // what the previous drawing left on the line
  bool drawn = false;
};

// "42% 210000/500000 bytes 11.3 kB/s 0:25 left" for `done` of `total` bytes in `elapsed`.
std::string formatProgress(uint64_t done, uint64_t total, uint64_t elapsedMicros);
// ", device busy 2.5 s" or ", device holds the transfer 2.5 s"; empty when not held.
std::string formatHold(HoldKind hold, uint64_t heldMicros);
// Draws the line unless the previous drawing is younger than kProgressRedrawMicros (`force`
// draws anyway), `label` ("verifying") before the figures and `note` after them; the cursor
// is left at the start of the line.
void drawProgress(ProgressLine& line, const SpinnerCounters& spinner, const Platform& console,
                  uint64_t done, uint64_t total, uint64_t elapsedMicros, uint64_t nowMicros,
                  bool force, const std::string& note = std::string(),
                  const std::string& label = std::string());
// Draws `text` in place of what the line holds, unless the previous drawing is younger than
// kProgressRedrawMicros (`force` draws anyway); the cursor is left at the start of the line.
void drawProgressText(ProgressLine& line, const Platform& console, std::string text,
                      uint64_t nowMicros, bool force);
// Blanks what the line holds, the cursor left at its start, for a whole line to take its place.
void clearProgressLine(ProgressLine& line, const Platform& console);
// The same figures as one whole line for a log that is no terminal: "Progress: 40% ...\n",
// or with a label "Progress: verifying 40% ...\n".
std::string formatProgressLogLine(uint64_t done, uint64_t total, uint64_t elapsedMicros,
                                  const std::string& note,
                                  const std::string& label = std::string());
