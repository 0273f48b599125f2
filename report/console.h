// Console output of the tool: every user-facing text goes through here to the platform's
// standard output, and so does the key-press pause with its prompt.
#pragma once
#include <cstddef>

struct Runtime;

#if defined(__GNUC__) || defined(__clang__)
#define TAVRIN_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define TAVRIN_PRINTF(fmt, args)
#endif

inline constexpr const char* kPausePrompt = "Press any key to continue . . .";

void consoleWrite(Runtime& runtime, const char* text);
void consoleWrite(Runtime& runtime, const char* text, size_t length);
void consolePrintf(Runtime& runtime, const char* format, ...) TAVRIN_PRINTF(2, 3);
// The command processor's PAUSE: prompt, one key, line break.
void pauseForKey(Runtime& runtime);
