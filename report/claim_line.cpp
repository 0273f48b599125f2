// The claim line: source address and the NAME fields the operator recognises a node by.
#include "report/claim_line.h"

#include <cstdio>

#include "can/j1939.h"
#include "can/j1939_name.h"

size_t formatClaimLine(const CanFrame& frame, char* out, size_t size) {
  const J1939Name name = decodeName(nameFromBytes(frame.data));
  const int n = std::snprintf(
      out, size,
      "Claim from address 0x%02X: function = %d, function_instance = "
      "%02d, idenity = 0x%06X, manufacturer = %d\n",
      static_cast<unsigned>(identifierSource(frame.id)), static_cast<int>(name.function),
      static_cast<int>(name.functionInstance), static_cast<unsigned>(name.identityNumber),
      static_cast<int>(name.manufacturerCode));
  return n < 0 ? 0 : static_cast<size_t>(n);
}
