// DM14 and DM15 packing with explicit shifts, bit for bit as bootloaders read and write them,
// and the J1939-73 error indicator table.
#include "can/memory_access_codec.h"

namespace {

constexpr uint8_t kDm14ReservedBit = 0x01;     // DM14 byte 1: reserved bit 0, set
constexpr uint8_t kDm14SpatialPointer = 0x10;  // DM14 byte 1 bit 4: clear for a direct pointer
constexpr uint8_t kDm15ReservedBits = 0x11;    // DM15 byte 1: bits 0 and 4 reserved, set
constexpr int kCommandShift = 1;               // the command or status: bits 1-3 of byte 1
constexpr int kLengthHighShift = 5;            // the length's bits 8-10: bits 5-7 of byte 1

uint8_t lengthLow(uint16_t length) { return static_cast<uint8_t>(length & 0xFF); }
// Builds byte 1, which both messages share. Length 0x250 with command Write (2) and reserved 0x01
// gives 0x40 | 0x04 | 0x01 = 0x45, beside a low byte of 0x50. Length bits above bit 10 are
// dropped, so 2048 would go out as 0.
uint8_t lengthHighAnd(uint16_t length, uint8_t code, uint8_t reserved) {
  return static_cast<uint8_t>((((length >> 8) & 0x07) << kLengthHighShift) |
                              ((code & 0x07) << kCommandShift) | reserved);
}
// Reverses the split over two bytes: 0x50 and 0x45 give 0x50 | (2 << 8) = 0x250.
uint16_t lengthOf(const uint8_t data[8]) {
  return static_cast<uint16_t>(data[0] | (((data[1] >> kLengthHighShift) & 0x07) << 8));
}
// The mask also removes bit 4, the pointer type or a reserved bit, which sits directly above the
// code after the shift.
uint8_t codeOf(const uint8_t data[8]) {
  return static_cast<uint8_t>((data[1] >> kCommandShift) & 0x07);
}

struct NamedError {
  uint32_t code;
  const char* meaning;
};

// The codes the table names one by one.
constexpr NamedError kNamedErrors[] = {
    {0x000000, "no error"},
    {0x000010, "busy with an erase"},
    {0x000011, "busy with a read"},
    {0x000012, "busy with a write"},
    {0x000013, "busy with a status request"},
    {0x000016, "busy with a boot load"},
    {0x000017, "busy generating the EDC parameter"},
    {0x00001F, "busy, unspecified"},
    {0x000020, "EDC parameter not correct"},
    {0x000021, "RAM verify on write failed"},
    {0x000022, "FLASH verify on write failed"},
    {0x000023, "PROM verify on write failed"},
    {0x000024, "internal failure"},
    {0x000100, "general address failure"},
    {0x000101, "address not on a proper boundary"},
    {0x000102, "invalid length"},
    {0x000103, "address out of range"},
    {0x000104, "data out of range"},
    {0x001000, "general security failure"},
    {0x001001, "invalid password"},
    {0x001002, "invalid user level"},
    {0x001003, "invalid key"},
    {0x001004, "not in diagnostic mode"},
    {0x001005, "not in development mode"},
    {0x001006, "engine running"},
    {0x001007, "vehicle not parked"},
    {0x010000, "aborted by an external process"},
};

}  // namespace

const char* memCommandName(MemCommand command) {
  switch (command) {
    case MemCommand::Erase: return "Erase";
    case MemCommand::Read: return "Read";
    case MemCommand::Write: return "Write";
    case MemCommand::StatusRequest: return "Status Request";
    case MemCommand::OperationCompleted: return "Operation Completed";
    case MemCommand::OperationFailed: return "Operation Failed";
    case MemCommand::BootLoad: return "Boot Load";
    case MemCommand::EdcpGeneration: return "EDCP Generation";
  }
  // Reached only by a value outside 0-7. A decoded request cannot hold one, because codeOf keeps
  // three bits and all eight values have names.
  return "request";
}

const char* memStatusName(MemStatus status) {
  switch (status) {
    case MemStatus::Proceed: return "Proceed";
    case MemStatus::Busy: return "Busy";
    case MemStatus::OperationCompleted: return "OperationCompleted";
    case MemStatus::OperationFailed: return "OperationFailed";
  }
  // Unlike the commands, the statuses leave gaps: a decoded 2, 3, 6 or 7 ends here.
  return "unnamed status";
}

void encodeMemoryRequest(const MemRequest& request, uint8_t out[8]) {
  out[0] = lengthLow(request.length);
  const uint8_t pointerType = request.spatialPointer ? kDm14SpatialPointer : 0;
  out[1] = lengthHighAnd(request.length, static_cast<uint8_t>(request.command),
                         static_cast<uint8_t>(kDm14ReservedBit | pointerType));
  // The pointer goes out least significant byte first, so 0x00012345 becomes 45 23 01 00; its top
  // byte, the extension, lands in byte 5.
  out[2] = static_cast<uint8_t>(request.pointer & 0xFF);
  out[3] = static_cast<uint8_t>((request.pointer >> 8) & 0xFF);
  out[4] = static_cast<uint8_t>((request.pointer >> 16) & 0xFF);
  out[5] = static_cast<uint8_t>((request.pointer >> 24) & 0xFF);
  out[6] = static_cast<uint8_t>(request.key & 0xFF);
  out[7] = static_cast<uint8_t>(request.key >> 8);
}

// The reserved bit 0 of byte 1 is neither checked nor kept, so encoding the result again sets it
// whatever arrived.
MemRequest decodeMemoryRequest(const uint8_t data[8]) {
  MemRequest request{};
  request.length = lengthOf(data);
  request.command = static_cast<MemCommand>(codeOf(data));
  // Each byte is widened to unsigned before its shift; a promoted int would push a byte of 0x80 or
  // more into the sign bit at the shift by 24.
  request.pointer = static_cast<uint32_t>(data[2]) | static_cast<uint32_t>(data[3]) << 8 |
                    static_cast<uint32_t>(data[4]) << 16 | static_cast<uint32_t>(data[5]) << 24;
  request.key = static_cast<uint16_t>(data[6] | data[7] << 8);
  request.spatialPointer = (data[1] & kDm14SpatialPointer) != 0;
  return request;
}

void encodeMemoryResponse(const MemResponse& response, uint8_t out[8]) {
  out[0] = lengthLow(response.allowedLength);
  out[1] = lengthHighAnd(response.allowedLength, static_cast<uint8_t>(response.status),
                         kDm15ReservedBits);
  // Three bytes carry the indicator, so bits 24 and up are dropped. kNoErrorIndicator fills all
  // three with 0xFF.
  out[2] = static_cast<uint8_t>(response.errorIndicator & 0xFF);
  out[3] = static_cast<uint8_t>((response.errorIndicator >> 8) & 0xFF);
  out[4] = static_cast<uint8_t>((response.errorIndicator >> 16) & 0xFF);
  out[5] = response.extension;
  out[6] = static_cast<uint8_t>(response.seed & 0xFF);
  out[7] = static_cast<uint8_t>(response.seed >> 8);
}

MemResponse decodeMemoryResponse(const uint8_t data[8]) {
  MemResponse response{};
  response.allowedLength = lengthOf(data);
  // The enum has a fixed underlying type, so a code without an enumerator is still a valid value
  // and is kept; callers that switch on the status must expect it.
  response.status = static_cast<MemStatus>(codeOf(data));
  // Filled in whatever the extension byte says. Check carriesErrorIndicator before reading it as
  // an error.
  response.errorIndicator = static_cast<uint32_t>(data[2]) | static_cast<uint32_t>(data[3]) << 8 |
                            static_cast<uint32_t>(data[4]) << 16;
  response.extension = data[5];
  response.seed = static_cast<uint16_t>(data[6] | data[7] << 8);
  return response;
}

// Goes by the extension alone, not by the status or the indicator's value: with kEdcpExtensionNone
// the answer is false even if bytes 2-4 hold a listed code.
bool carriesErrorIndicator(const MemResponse& response) {
  return response.extension == kEdcpExtensionError ||
         response.extension == kEdcpExtensionErrorWithTime;
}

// The first three tests have no lower bound and rely on their ascending order: 0x12 fails the
// first and is Busy by the second. The gaps between ranges, such as 0x30-0xFF and 0x200-0xFFF,
// fall through to Other, as does kNoErrorIndicator.
MemErrorGroup memErrorGroup(uint32_t code) {
  if (code <= 0x00000F) return MemErrorGroup::General;
  if (code <= 0x00001F) return MemErrorGroup::Busy;
  if (code <= 0x00002F) return MemErrorGroup::Edc;
  if (code >= 0x000100 && code <= 0x0001FF) return MemErrorGroup::Addressing;
  if (code >= 0x001000 && code <= 0x0010FF) return MemErrorGroup::Security;
  if (code >= 0x010000 && code <= 0x0100FF) return MemErrorGroup::Abort;
  return MemErrorGroup::Other;
}

// These words are also put into the sentence memErrorMeaning builds, so they must read well
// between "an unnamed" and "error".
const char* memErrorGroupName(MemErrorGroup group) {
  switch (group) {
    case MemErrorGroup::General: return "general";
    case MemErrorGroup::Busy: return "busy";
    case MemErrorGroup::Edc: return "error detection";
    case MemErrorGroup::Addressing: return "addressing";
    case MemErrorGroup::Security: return "security";
    case MemErrorGroup::Abort: return "abort";
    case MemErrorGroup::Other: return "unassigned";
  }
  return "unassigned";
}

// An exact entry wins over the group: 0x10 gives "busy with an erase", while 0x14, in the same
// range but not listed, gives "an unnamed busy error".
std::string memErrorMeaning(uint32_t code) {
  for (const NamedError& named : kNamedErrors) {
    if (named.code == code) {
      return named.meaning;
    }
  }
  const MemErrorGroup group = memErrorGroup(code);
  // Other is answered separately because it has no range to name: 0x30 gives this text instead of
  // "an unnamed unassigned error".
  if (group == MemErrorGroup::Other) {
    return "a code outside the table";
  }
  // The first operand has to be a std::string, as two C strings cannot be joined with +.
  return std::string("an unnamed ") + memErrorGroupName(group) + " error";
}
