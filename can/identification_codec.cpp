// The Request, the Acknowledgement and the identification groups' fields, packed and read.
#include "can/identification_codec.h"

#include <algorithm>

namespace {

// Packs and reads the Request and the Acknowledgement, and turns identification messages into text
// fields and back. Each identification decoder cuts its bytes at '*' with
// splitIdentificationFields; the Component and ECU forms then assign the pieces by position, while
// the Software form keeps the list. No state is held between calls. The Request and
// Acknowledgement functions check no length, so their buffers must hold the full 3 and 8 bytes.
constexpr size_t kComponentFields = 4;
constexpr size_t kEcuFields = 6;
constexpr uint8_t kCountNotAvailable = 0xFF;

bool isFilling(uint8_t byte) { return byte == 0xFF || byte == 0x00; }

// Clips to 200 bytes; the caller still moves on to the '*', so the rest of a long field does not
// become a field of its own.
std::string fieldText(const uint8_t* first, const uint8_t* last) {
  const auto length = static_cast<size_t>(last - first);
  return std::string(reinterpret_cast<const char*>(first),
                     std::min(length, kMaxIdentificationText));
}

// Keeps a field sent empty (present, no text) apart from one the message never reached (not
// present).
IdentificationField fieldAt(const std::vector<std::string>& fields, size_t index) {
  if (index >= fields.size()) {
    return IdentificationField{};
  }
  return IdentificationField{true, fields[index]};
}

}  // namespace

// 0xFEEB goes out as EB FE 00.
void encodeRequest(uint32_t pgn, uint8_t out[kRequestLength]) {
  writePgn(out + kRequestPgnOffset, pgn);
}

uint32_t decodeRequest(const uint8_t data[kRequestLength]) {
  return readPgn(data + kRequestPgnOffset);
}

void encodeAcknowledgement(const Acknowledgement& ack, uint8_t out[8]) {
  out[0] = ack.control;
  out[1] = ack.groupFunction;
  out[2] = 0xFF;
  out[3] = 0xFF;
  out[kAcknowledgementAddressOffset] = ack.address;
  writePgn(out + kAcknowledgementPgnOffset, ack.pgn);
}

Acknowledgement decodeAcknowledgement(const uint8_t data[8]) {
  return Acknowledgement{data[0], data[1], data[kAcknowledgementAddressOffset],
                         readPgn(data + kAcknowledgementPgnOffset)};
}

bool refusesGroup(const Acknowledgement& ack, uint32_t pgn, uint8_t requester, bool toRequester) {
  const bool negative = ack.control == kAckNegative || ack.control == kAckAccessDenied ||
                        ack.control == kAckCannotRespond;
  return negative && ack.pgn == pgn && (toRequester || ack.address == requester);
}

std::vector<std::string> splitIdentificationFields(const uint8_t* data, size_t length,
                                                   size_t most) {
  std::vector<std::string> fields;
  const uint8_t* const end = data + length;
  const uint8_t* first = data;
  // "AB*C" followed by 0xFF gives "AB" and "C". Once most fields are taken, the remaining bytes
  // are not looked at.
  while (fields.size() < most) {
    const uint8_t* star = std::find(first, end, static_cast<uint8_t>(kFieldEnd));
    if (star == end) {
      // No '*' after this: the frame's filling, or a last field without its end.
      if (!std::all_of(first, end, isFilling)) {
        // Filling is trimmed from the end only, so such a byte inside the text stays. An empty
        // rest never gets here, as all_of holds for it, so a closing '*' adds no empty field.
        const uint8_t* last = end;
        while (last > first && isFilling(*(last - 1))) --last;
        fields.push_back(fieldText(first, last));
      }
      break;
    }
    fields.push_back(fieldText(first, star));
    first = star + 1;
  }
  return fields;
}

ComponentIdentification decodeComponentIdentification(const uint8_t* data, size_t length) {
  const std::vector<std::string> f = splitIdentificationFields(data, length, kComponentFields);
  return ComponentIdentification{fieldAt(f, 0), fieldAt(f, 1), fieldAt(f, 2), fieldAt(f, 3)};
}

EcuIdentification decodeEcuIdentification(const uint8_t* data, size_t length) {
  const std::vector<std::string> f = splitIdentificationFields(data, length, kEcuFields);
  return EcuIdentification{fieldAt(f, 0), fieldAt(f, 1), fieldAt(f, 2),
                           fieldAt(f, 3), fieldAt(f, 4), fieldAt(f, 5)};
}

SoftwareIdentification decodeSoftwareIdentification(const uint8_t* data, size_t length) {
  // Without this, data[0] would be read from an empty message and length - 1 would wrap.
  if (length == 0) {
    return SoftwareIdentification{};
  }
  const uint8_t count = data[0];
  // The length serves as "no limit": the length - 1 bytes after the count cannot hold more fields
  // than that.
  const size_t most = count == kCountNotAvailable ? length : count;
  return SoftwareIdentification{splitIdentificationFields(data + 1, length - 1, most)};
}

// A '*' inside a field is not escaped and would be read back as two fields.
std::vector<uint8_t> encodeIdentificationFields(const std::vector<std::string>& fields) {
  std::vector<uint8_t> message;
  for (const std::string& field : fields) {
    message.insert(message.end(), field.begin(), field.end());
    message.push_back(static_cast<uint8_t>(kFieldEnd));
  }
  return message;
}

std::vector<uint8_t> encodeSoftwareIdentification(const std::vector<std::string>& identifications) {
  // Stops at 254 because 255 means "not available". With 300 identifications all are written, but
  // a decoder going by the count takes the first 254.
  std::vector<uint8_t> message{
      static_cast<uint8_t>(std::min<size_t>(identifications.size(), kCountNotAvailable - 1))};
  const std::vector<uint8_t> fields = encodeIdentificationFields(identifications);
  message.insert(message.end(), fields.begin(), fields.end());
  return message;
}
