// The adapter error box.
#include "report/adapter_error.h"

#include <cstdio>

#include "report/console.h"

void describeAdapterStatus(const Adapter& adapter, AdapterStatus status, char* buffer) {
  // On any result but kAdapterOk the fallback overwrites the buffer from its start, so whatever
  // the adapter left there is dropped; status 0x1C reads as "1Ch".
  if (adapterErrorText(adapter, status, buffer) != kAdapterOk) {
    std::snprintf(buffer, kAdapterErrorTextSize,
                  "An error occurred. Error-code's text (%Xh) couldn't be retrieved", status);
  }
}

void showAdapterError(const Platform& console, const Adapter& adapter, AdapterStatus status) {
  static constexpr char kRule[] =
      "=========================================================================================\n";
  // sizeof counts the terminating null too: 89 signs, the line break and the null make 91.
  static_assert(sizeof kRule == 89 + 2, "89 '=' and a line break");
  char text[kAdapterErrorTextSize] = {};
  consoleWrite(console, kRule);
  describeAdapterStatus(adapter, status, text);
  text[kAdapterErrorTextSize - 1] = '\0';  // a backend's text is never trusted to end
  consoleWrite(console, text);
  consoleWrite(console, "\n");
  consoleWrite(console, kRule);
}
