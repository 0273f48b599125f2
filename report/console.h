// Console output of the tool: every user-facing text goes through the platform's standard
// output, and so does the key-press pause with its prompt.
#pragma once
#include <cstddef>
#include <string>

#include "platform/platform.h"

#if defined(__GNUC__) || defined(__clang__)
#define TAVRIN_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define TAVRIN_PRINTF(fmt, args)
#endif

inline constexpr const char* kPausePrompt = "Press any key to continue . . .";

void consoleWrite(const Platform& platform, const char* text);
void consoleWrite(const Platform& platform, const char* text, size_t length);
void consolePrintf(const Platform& platform, const char* format, ...) TAVRIN_PRINTF(2, 3);
// printf into a string, for texts put together before they are written.
std::string formatText(const char* format, ...) TAVRIN_PRINTF(1, 2);
// Standard error: what the operator should know beyond the text scripts read.
void consoleWriteError(const Platform& platform, const char* text);
// The command processor's PAUSE: prompt, one key, line break.
void pauseForKey(const Platform& platform);
