// Progress text and its drawing over the spinner's line.
#include "report/progress.h"

#include <cstdio>

#include "report/console.h"

// Builds the progress and hold texts and keeps one terminal line up to date. drawProgress joins
// spinner character, label, figures and note and passes them to drawProgressText, which writes to
// the console and notes in ProgressLine how long the text was and when it went out. Those notes
// drive both the redraw limit and the blanking of leftovers. formatProgressLogLine uses the same
// figures but touches no line state.
std::string formatProgress(uint64_t done, uint64_t total, uint64_t elapsedMicros) {
  // Rounds down, so 999 of 1000 bytes shows 99% and 100% waits for the last byte; a total of 0
  // shows 0% instead of dividing by zero.
  const unsigned percent = total == 0 ? 0 : static_cast<unsigned>(done * 100 / total);
  const double seconds = static_cast<double>(elapsedMicros) / 1e6;
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
  char text[128];
  int n = std::snprintf(text, sizeof text, "%3u%% %llu/%llu bytes %.1f kB/s", percent,
                        static_cast<unsigned long long>(done),
                        static_cast<unsigned long long>(total), rate / 1000.0);
  if (rate > 0 && done < total) {
    // 290000 bytes left at 11600 bytes/s is 25 s, printed as "0:25".
    const auto left = static_cast<unsigned long long>(static_cast<double>(total - done) / rate);
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), " %llu:%02llu left",
                       left / 60, left % 60);
  }
  return text;
}

std::string formatHold(HoldKind hold, uint64_t heldMicros) {
  const double seconds = static_cast<double>(heldMicros) / 1e6;
  switch (hold) {
    case HoldKind::Busy: {
      char text[64];
      std::snprintf(text, sizeof text, ", device busy %.1f s", seconds);
      return text;
    }
    case HoldKind::Window: {
      char text[64];
      std::snprintf(text, sizeof text, ", device holds the transfer %.1f s", seconds);
      return text;
    }
    case HoldKind::None: break;
  }
  return std::string();
}

std::string formatProgressLogLine(uint64_t done, uint64_t total, uint64_t elapsedMicros,
                                  const std::string& note, const std::string& label) {
  std::string figures = formatProgress(done, total, elapsedMicros);
  // The percentage is padded to three places for the redrawn line; here the padding would leave
  // stray blanks after "Progress:" or the label.
  figures.erase(0, figures.find_first_not_of(' '));
  return "Progress: " + (label.empty() ? std::string() : label + " ") + figures + note + "\n";
}

void drawProgress(ProgressLine& line, const SpinnerCounters& spinner, const Platform& console,
                  uint64_t done, uint64_t total, uint64_t elapsedMicros, uint64_t nowMicros,
                  bool force, const std::string& note, const std::string& label) {
  if (!force && line.drawn && nowMicros - line.lastDrawMicros < kProgressRedrawMicros) {
    return;
  }
  // The spinner's last character stays in the first column, where it writes its next one.
  const char shown = spinner.stepped ? kSpinnerChars[(spinner.spinnerPosition + 3) % 4] : ' ';
  // The age check has already been made above, so the drawing is forced.
  drawProgressText(line, console,
                   std::string(1, shown) + " " + (label.empty() ? "" : label + " ") +
                       formatProgress(done, total, elapsedMicros) + note,
                   nowMicros, true);
}

void drawProgressText(ProgressLine& line, const Platform& console, std::string text,
                      uint64_t nowMicros, bool force) {
  if (!force && line.drawn && nowMicros - line.lastDrawMicros < kProgressRedrawMicros) {
    return;
  }
  const size_t length = text.size();
  if (length < line.lastLength) {
    text.append(line.lastLength - length, ' ');  // clear what a longer line left behind
  }
  text += '\r';
  consoleWrite(console, text.c_str(), text.size());
  // The length without the padding: when "abc" follows "abcdef", three blanks go out once and the
  // next drawing has only three characters to cover.
  line.lastLength = length;
  line.lastDrawMicros = nowMicros;
  line.drawn = true;
}

void clearProgressLine(ProgressLine& line, const Platform& console) {
  if (line.lastLength == 0) {
    return;
  }
  const std::string blank = std::string(line.lastLength, ' ') + "\r";
  consoleWrite(console, blank.c_str(), blank.size());
  // lastDrawMicros and drawn stay as they are, so an unforced drawing soon after a clear still
  // waits out the redraw interval.
  line.lastLength = 0;
}
