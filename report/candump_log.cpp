// Formatting and writing of the candump -l line.
#include "report/candump_log.h"

#include <algorithm>

// The caller's buffer has to hold the whole line, because n adds up the lengths snprintf reports
// and is subtracted from size at each step. With ten-digit seconds and a 32-character name, 53
// characters come before the identifier.
size_t formatCandumpLine(const CanFrame& frame, int64_t wallMicros, const char* interfaceName,
                         char* out, size_t size) {
  // 1700000000000005 splits into 1700000000 and 5, printed as "(1700000000.000005)"; the zero
  // padding keeps the fraction right.
  const int64_t seconds = wallMicros / 1000000;
  const int64_t micros = wallMicros % 1000000;
  int n = std::snprintf(out, size, "(%010lld.%06lld) %.32s ", static_cast<long long>(seconds),
                        static_cast<long long>(micros), interfaceName);
  // The flag picks the width, not the value: identifier 0x123 gives "00000123#" when extended and
  // "123#" when standard.
  if ((frame.msgType & kMsgTypeExtended) != 0) {
    n += std::snprintf(out + n, size - static_cast<size_t>(n), "%08X#",
                       static_cast<unsigned>(frame.id & 0x1FFFFFFFu));
  } else {
    n += std::snprintf(out + n, size - static_cast<size_t>(n), "%03X#",
                       static_cast<unsigned>(frame.id & 0x7FFu));
  }
  // Capped so that a larger len cannot read past the data array.
  const size_t length = std::min<size_t>(frame.len, sizeof frame.data);
  if ((frame.msgType & kMsgTypeRemote) != 0) {
    n += std::snprintf(out + n, size - static_cast<size_t>(n), "R");
  } else {
    for (size_t i = 0; i < length; ++i) {
      n += std::snprintf(out + n, size - static_cast<size_t>(n), "%02X",
                         static_cast<unsigned>(frame.data[i]));
    }
  }
  n += std::snprintf(out + n, size - static_cast<size_t>(n), "\n");
  return static_cast<size_t>(n);
}

void writeCandumpLine(std::FILE* file, const CanFrame& frame, int64_t wallMicros,
                      const char* interfaceName) {
  char line[kCandumpLineMax];
  const size_t length = formatCandumpLine(frame, wallMicros, interfaceName, line, sizeof line);
  std::fwrite(line, 1, length, file);
  std::fflush(file);
}
