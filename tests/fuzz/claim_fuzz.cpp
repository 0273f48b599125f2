// libFuzzer target: address claims as they come off the bus. The claim line decodes the
// NAME fields of any eight bytes; the NAME layout encodes what it decodes. Checked: the line
// has its fixed shape and fits its buffer, and decoding then encoding gives the NAME back
// (the reserved bit aside).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "can/j1939_name.h"
#include "report/claim_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  CanFrame frame{};
  std::memcpy(&frame.id, data, 4);
  frame.msgType = kMsgTypeExtended;
  frame.len = static_cast<uint8_t>(data[4] % 16);
  std::memcpy(frame.data, data + 4, 8);
  char line[kClaimLineMax];
  const size_t length = formatClaimLine(frame, line, sizeof line);
  if (length == 0 || length >= sizeof line || line[length - 1] != '\n' ||
      std::strncmp(line, "Claim from address 0x", 21) != 0) {
    std::fprintf(stderr, "a claim line out of shape: %s\n", line);
    std::abort();
  }
  const uint64_t name = nameFromBytes(frame.data);
  constexpr uint64_t kReservedBit = uint64_t{1} << 48;
  if (encodeName(decodeName(name)) != (name & ~kReservedBit)) {
    std::fprintf(stderr, "the NAME does not survive decoding\n");
    std::abort();
  }
  return 0;
}
