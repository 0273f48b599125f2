// The host platform on Windows: the performance counter, a 5 ms sleep that really lasts
// about 5 ms, the one-key pause through the console, and standard output written as raw
// bytes. The CAN adapter is can/pcan_adapter.cpp's business.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: mmsystem.h builds on its types.
#include <mmsystem.h>

#include <atomic>
#include <cstdlib>

#include "platform/platform.h"

// Not yet in every SDK's headers; the value is fixed by the system (Windows 10 1803 on).
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace {

// The system timer ticks every 15.6 ms by default, so Sleep(5) would last a whole tick and
// every paced step of the flash three times longer than designed. One millisecond is the
// finest period the multimedia timer offers.
constexpr UINT kTimerPeriodMillis = 1;

// Waitable timers count in 100 ns units; a negative due time is relative to now.
constexpr LONGLONG kTimerUnitsPerMilli = 10000;

// Largest piece handed to one WriteFile call (its length is a DWORD).
constexpr size_t kMaxWriteChunk = 1u << 30;

int64_t performanceCounter(void*) {
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  return counter.QuadPart;
}

int64_t performanceFrequency(void*) {
  LARGE_INTEGER frequency{};
  QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}

// The context is the high-resolution waitable timer, or null where the system has none.
// That timer keeps its precision whatever the system's tick; Sleep with the raised timer
// resolution is the fallback for older systems.
void sleepMillis(void* context, uint32_t milliseconds) {
  const HANDLE timer = static_cast<HANDLE>(context);
  if (timer != nullptr) {
    LARGE_INTEGER due{};
    due.QuadPart = -static_cast<LONGLONG>(milliseconds) * kTimerUnitsPerMilli;
    if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != 0 &&
        WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0) {
      return;
    }
  }
  Sleep(milliseconds);
}

void restoreTimerPeriod() { timeEndPeriod(kTimerPeriodMillis); }

// Keys that change the next key rather than being one themselves; the command processor's
// pause does not end on them either.
bool isModifierKey(WORD virtualKey) {
  switch (virtualKey) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_LSHIFT:
    case VK_RSHIFT:
    case VK_LCONTROL:
    case VK_RCONTROL:
    case VK_LMENU:
    case VK_RMENU:
    case VK_LWIN:
    case VK_RWIN:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL: return true;
    default: return false;
  }
}

// Reads console events until one key goes down. Key releases are skipped, so the release
// of the Enter that started the program does not end the pause.
void waitForConsoleKey(HANDLE input) {
  for (;;) {
    INPUT_RECORD record{};
    DWORD count = 0;
    if (ReadConsoleInputA(input, &record, 1, &count) == 0) {
      return;  // the console went away: nothing left to wait for
    }
    if (count == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown != 0 &&
        !isModifierKey(record.Event.KeyEvent.wVirtualKeyCode)) {
      return;
    }
  }
}

// One key from the console; from a pipe or file (a script, CI) at most one byte, so the end
// of the input never hangs the tool.
void waitForKey(void*) {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) {
    return;
  }
  DWORD mode = 0;
  if (GetConsoleMode(input, &mode) != 0) {
    waitForConsoleKey(input);
    return;
  }
  char byte = 0;
  DWORD read = 0;
  ReadFile(input, &byte, 1, &read, nullptr);
}

// WriteFile rather than the C library's stdout: no text-mode translation, so the bytes
// (a lone "\n", the usage line's "\r\n") are exactly those the Linux build writes, and no
// buffering, so a prompt shows before the wait.
void writeAll(DWORD stream, const char* text, size_t length) {
  const HANDLE output = GetStdHandle(stream);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) {
    return;
  }
  while (length > 0) {
    const DWORD chunk = static_cast<DWORD>(length < kMaxWriteChunk ? length : kMaxWriteChunk);
    DWORD written = 0;
    if (WriteFile(output, text, chunk, &written, nullptr) == 0 || written == 0) {
      return;  // nowhere to report a broken console
    }
    text += written;
    length -= written;
  }
}

void writeOut(void*, const char* text, size_t length) { writeAll(STD_OUTPUT_HANDLE, text, length); }

void writeError(void*, const char* text, size_t length) {
  writeAll(STD_ERROR_HANDLE, text, length);
}

// The console calls its control handler on a thread of its own and with no context, so the
// request it leaves for the run can only live here: 0 none, 1 pending, 2 reported.
std::atomic<int> stopState{0};

BOOL WINAPI onConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      // The first stop is the run's to act on; the next ends the process at once.
      return stopState.exchange(1) == 0 ? TRUE : FALSE;
    default: return FALSE;
  }
}

void watchStop(void*, bool on) {
  if (on) {
    stopState = 0;
  }
  SetConsoleCtrlHandler(onConsoleControl, on ? TRUE : FALSE);
}

bool stopRequested(void*) {
  int pending = 1;
  return stopState.compare_exchange_strong(pending, 2);
}

bool outputIsTerminal(void*) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool errorIsTerminal(void*) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

// FILETIME counts 100 ns steps from 1601-01-01; 11644473600 s lie between that and 1970.
int64_t wallClockMicros(void*) {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10) - INT64_C(11644473600) * 1000000;
}

}  // namespace

Platform hostPlatform() {
  // Raised for the life of the process and put back when it exits.
  if (timeBeginPeriod(kTimerPeriodMillis) == TIMERR_NOERROR) {
    std::atexit(restoreTimerPeriod);
  }
  // Lives as long as the process; the system closes it at exit.
  const HANDLE timer = CreateWaitableTimerExW(
      nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_MODIFY_STATE | SYNCHRONIZE);
  return Platform{timer,         performanceCounter, performanceFrequency, sleepMillis,
                  waitForKey,    writeOut,           writeError,           watchStop,
                  stopRequested, outputIsTerminal,   errorIsTerminal,      wallClockMicros};
}
