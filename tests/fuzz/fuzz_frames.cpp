// Encoding and decoding of the fuzzer's frame records.
#include "fuzz_frames.h"

// Turns fuzzer bytes into timed frames and back, using one field order in both directions.
// Decoding accepts any input: it takes whole records, cuts identifiers to their width and leaves a
// shorter tail to fuzzIdentifies.
std::vector<FuzzRecord> decodeFuzzRecords(const uint8_t* data, size_t size) {
  std::vector<FuzzRecord> records;
  for (size_t at = 0; at + kFuzzRecordSize <= size; at += kFuzzRecordSize) {
    const uint8_t* r = data + at;
    FuzzRecord record{};
    record.delayMicros = (uint64_t{r[0]} | (uint64_t{r[1]} << 8)) * kFuzzDelayUnitMicros;
    record.frame.msgType = static_cast<uint8_t>(r[2] & (kMsgTypeExtended | kMsgTypeRemote));
    const uint32_t id =
        uint32_t{r[3]} | (uint32_t{r[4]} << 8) | (uint32_t{r[5]} << 16) | (uint32_t{r[6]} << 24);
    record.frame.id = (record.frame.msgType & kMsgTypeExtended) != 0 ? id & 0x1FFFFFFF : id & 0x7FF;
    record.frame.len = r[7];
    for (size_t i = 0; i < 8; ++i) record.frame.data[i] = r[8 + i];
    records.push_back(record);
  }
  return records;
}

bool fuzzIdentifies(const uint8_t* data, size_t size) {
  // Rounds down to a whole record: with 33 bytes the tail starts at 32, and with 32 there is none,
  // so the answer is false.
  const size_t tail = size - size % kFuzzRecordSize;
  return tail < size && (data[tail] & 1) != 0;
}

void encodeFuzzRecord(const FuzzRecord& record, std::vector<uint8_t>& out) {
  const uint64_t units = record.delayMicros / kFuzzDelayUnitMicros;
  // Delays are rounded down to whole units and capped at 65535, about 6.55 s, instead of wrapping
  // to a short one.
  const uint16_t delay = units > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(units);
  out.push_back(static_cast<uint8_t>(delay & 0xFF));
  out.push_back(static_cast<uint8_t>(delay >> 8));
  out.push_back(record.frame.msgType);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(record.frame.id >> (8 * i)));
  out.push_back(record.frame.len);
  for (const uint8_t byte : record.frame.data) out.push_back(byte);
}
