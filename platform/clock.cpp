// Counter readings to microseconds, the same computation on every platform.
#include "platform/clock.h"

// Counter readings become nanoseconds first and then whole microseconds, the rest cut off:
// 25000001 counts at 10000000 per second give 2500000100 ns, so 2500000 microseconds.
uint64_t microsFromCounter(int64_t counter, int64_t frequency) {
  constexpr int64_t kNanosPerSecond = 1000000000;
  const int64_t nanos = (counter / frequency) * kNanosPerSecond +
                        ((counter % frequency) * kNanosPerSecond) / frequency;
  return static_cast<uint64_t>(nanos / 1000);
}

uint64_t nowMicros(const Platform& platform) {
  return microsFromCounter(platform.counter(platform.context),
                           platform.frequency(platform.context));
}
