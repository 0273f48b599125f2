// Identifier composition and the transport's abort reasons in words.
#include "can/j1939.h"

// Builds 29-bit identifiers from their fields and puts transport abort codes into words, with no
// state and no range checks.
uint32_t composeIdentifier(uint32_t priority, uint8_t pduFormat, uint8_t destination,
                           uint8_t source) {
  // Priority 6, format 0xEA, destination 0xFF and source 0xF9 give 0x18EAFFF9. The data page bits
  // stay 0; a priority above 7 would spill past bit 28.
  return (priority << 26) | (static_cast<uint32_t>(pduFormat) << 16) |
         (static_cast<uint32_t>(destination) << 8) | source;
}

const char* transportAbortReasonText(uint8_t reason) {
  switch (reason) {
    case kTpAbortBusy: return "already in a transfer";
    case kTpAbortNoResources: return "no resources for the transfer";
    case kTpAbortTimeout: return "timeout";
    case kTpAbortCtsWhileSending: return "clear to send while sending data";
    case kTpAbortMaxRetransmit: return "retransmit limit reached";
    case kTpAbortUnexpectedData: return "unexpected data packet";
    case kTpAbortBadSequence: return "bad sequence number";
    case kTpAbortDuplicateSequence: return "duplicate sequence number";
    case kTpAbortTooLarge: return "message too large";
    case kTpAbortOther: return "other reason";
    default: return "unspecified reason";
  }
}
