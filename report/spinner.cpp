// Spinner steps on the console.
#include "report/spinner.h"

#include "report/console.h"

// Works on the caller's counters, so steps carry on between calls; the position moves past the
// character just drawn, wrapping from 3 to 0, and "\r" lets the next character overwrite it.
void advanceSpinner(SpinnerCounters& spinner, const Platform& console) {
  spinner.spinnerLineCount += 1;
  if (spinner.spinnerLineCount >= kSpinnerLinesPerStep) {
    spinner.spinnerLineCount = 0;
    const char step[2] = {kSpinnerChars[spinner.spinnerPosition], '\r'};
    consoleWrite(console, step, 2);
    spinner.stepped = true;
    spinner.spinnerPosition += 1;
    if (spinner.spinnerPosition > 3) {
      spinner.spinnerPosition = 0;
    }
  }
}
