// Console output and the key-press pause, both through the platform table.
#include "report/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

void consoleWrite(const Platform& platform, const char* text, size_t length) {
  platform.write(platform.context, text, length);
}

void consoleWrite(const Platform& platform, const char* text) {
  consoleWrite(platform, text, std::strlen(text));
}

// Formats on the stack first; the length vsnprintf returns, which leaves out the null, tells
// whether the text fitted.
void consolePrintf(const Platform& platform, const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  const int needed = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (needed < 0) {
    return;
  }
  // Strictly less, to leave room for the null: 511 characters fit here, 512 take a heap buffer of
  // 513.
  if (static_cast<size_t>(needed) < sizeof small) {
    consoleWrite(platform, small, static_cast<size_t>(needed));
    return;
  }
  // Long texts (a path of up to 999 bytes in a message) take a heap buffer.
  std::vector<char> large(static_cast<size_t>(needed) + 1);
  // The first pass used up the argument list, so it has to be started again.
  va_start(args, format);
  std::vsnprintf(large.data(), large.size(), format, args);
  va_end(args);
  consoleWrite(platform, large.data(), static_cast<size_t>(needed));
}

std::string formatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // With no buffer and size 0 this pass only measures.
  const int needed = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (needed <= 0) {
    return std::string();
  }
  std::string text(static_cast<size_t>(needed), '\0');
  va_start(args, format);
  // The extra one lets vsnprintf put its null where the string already keeps its own.
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return text;
}

void consoleWriteError(const Platform& platform, const char* text) {
  platform.writeError(platform.context, text, std::strlen(text));
}

// The line break comes after the wait so that later output does not continue on the prompt's line.
void pauseForKey(const Platform& platform) {
  consoleWrite(platform, kPausePrompt);
  platform.waitForKey(platform.context);
  consoleWrite(platform, "\n");
}
