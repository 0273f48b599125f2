// Raw, Intel HEX and S-record text for the bytes read from a device.
#include "image/image_copy.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr uint32_t kRecordBytes = 16;
constexpr char kHexDigits[] = "0123456789ABCDEF";

void appendByte(std::string& text, uint8_t value) {
  text += kHexDigits[value >> 4];
  text += kHexDigits[value & 0x0F];
}

// A dot counts only after the last slash of either kind, so "out.d/dump" has no extension and
// comes back empty, as does a name that ends in its dot.
std::string extensionOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return "";
  }
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return extension;
}

// One Intel HEX record: count, 16-bit address, type, data, two's complement checksum.
void appendHexRecord(std::string& text, uint16_t address, uint8_t type, const uint8_t* data,
                     uint32_t length) {
  text += ':';
  // The checksum covers the count, both address bytes and the type as well as the data; only the
  // low byte of this sum matters in the end.
  uint32_t sum = length + (address >> 8) + (address & 0xFFu) + type;
  appendByte(text, static_cast<uint8_t>(length));
  appendByte(text, static_cast<uint8_t>(address >> 8));
  appendByte(text, static_cast<uint8_t>(address & 0xFFu));
  appendByte(text, type);
  for (uint32_t i = 0; i < length; ++i) {
    appendByte(text, data[i]);
    sum += data[i];
  }
  // Chosen so that all bytes of the record add up to 0 modulo 256, which readIntelHex checks. For
  // upper half 0x0800 the sum is 02+04+08 = 0x0E and the checksum 0xF2. The outer mask turns 0x100
  // into 00 when the sum's low byte is already 0.
  appendByte(text, static_cast<uint8_t>((0x100u - (sum & 0xFFu)) & 0xFFu));
  text += '\n';
}

std::string intelHex(const std::vector<ImageRange>& ranges, const std::vector<uint8_t>& bytes) {
  std::string text;
  size_t at = 0;
  bool upperSet = false;
  uint32_t upper = 0;
  for (const ImageRange& range : ranges) {
    uint32_t done = 0;
    while (done < range.length) {
      const uint32_t address = range.address + done;
      // upperSet forces an address record before the first data even when the upper half is 0.
      // Later ones appear only on a change, which can also fall in the middle of a range.
      if (!upperSet || address >> 16 != upper) {
        upper = address >> 16;
        upperSet = true;
        const uint8_t high[2] = {static_cast<uint8_t>(upper >> 8),
                                 static_cast<uint8_t>(upper & 0xFFu)};
        appendHexRecord(text, 0, 0x04, high, 2);
      }
      // A record never crosses a 64 KiB boundary: its address has 16 bits.
      const uint32_t toBoundary = 0x10000u - (address & 0xFFFFu);
      // With 40 bytes left at 0x1FFF8, toBoundary is 8, so 8 bytes go out; the next pass starts at
      // 0x20000 and writes a new address record first.
      const uint32_t length = std::min({kRecordBytes, range.length - done, toBoundary});
      appendHexRecord(text, static_cast<uint16_t>(address & 0xFFFFu), 0x00, &bytes[at], length);
      // Runs on across ranges, since bytes holds their data back to back without the gaps, while
      // done starts again with each range.
      at += length;
      done += length;
    }
  }
  appendHexRecord(text, 0, 0x01, nullptr, 0);
  return text;
}

// One S-record: type, count, address of `addressBytes` bytes, data, ones' complement checksum.
void appendSRecord(std::string& text, char type, uint32_t address, uint32_t addressBytes,
                   const uint8_t* data, uint32_t length) {
  text += 'S';
  text += type;
  // The count takes in the address, the data and the checksum byte itself: 4 + 16 + 1 = 21 for a
  // full S3 record.
  const uint32_t count = addressBytes + length + 1;
  uint32_t sum = count;
  appendByte(text, static_cast<uint8_t>(count));
  for (uint32_t i = addressBytes; i > 0; --i) {
    const auto byte = static_cast<uint8_t>((address >> ((i - 1) * 8)) & 0xFFu);
    appendByte(text, byte);
    sum += byte;
  }
  for (uint32_t i = 0; i < length; ++i) {
    appendByte(text, data[i]);
    sum += data[i];
  }
  appendByte(text, static_cast<uint8_t>(~sum & 0xFFu));
  text += '\n';
}

std::string sRecords(const std::vector<ImageRange>& ranges, const std::vector<uint8_t>& bytes) {
  uint64_t highest = 0;
  for (const ImageRange& range : ranges) {
    // The last byte decides, not the start: 0x20 bytes at 0xFFF0 end at 0x1000F, so every data
    // record becomes S2.
    highest = std::max<uint64_t>(highest, uint64_t{range.address} + range.length - 1);
  }
  // The record type by the addresses' width: S1 for 16 bits, S2 for 24, S3 for 32.
  const uint32_t addressBytes = highest > 0xFFFFFF ? 4 : highest > 0xFFFF ? 3 : 2;
  // Widths 2, 3 and 4 give data types 1, 2 and 3, and below them the matching end types 9, 8 and
  // 7.
  const char dataType = static_cast<char>('0' + addressBytes - 1);
  const char endType = static_cast<char>('0' + 11 - addressBytes);
  static constexpr uint8_t kHeader[] = {'t', 'a', 'v', 'r', 'i', 'n'};
  std::string text;
  // S0 has a 2-byte address whatever width the data records use.
  appendSRecord(text, '0', 0, 2, kHeader, sizeof kHeader);
  size_t at = 0;
  for (const ImageRange& range : ranges) {
    for (uint32_t done = 0; done < range.length;) {
      const uint32_t length = std::min(kRecordBytes, range.length - done);
      appendSRecord(text, dataType, range.address + done, addressBytes, &bytes[at], length);
      at += length;
      done += length;
    }
  }
  appendSRecord(text, endType, 0, addressBytes, nullptr, 0);
  return text;
}

std::string rawBytes(const std::vector<ImageRange>& ranges, const std::vector<uint8_t>& bytes) {
  // front() and back() below need at least one range.
  if (ranges.empty()) {
    return "";
  }
  const uint32_t first = ranges.front().address;
  const ImageRange& last = ranges.back();
  // At most 64 MiB: --range refuses a raw copy that would span more.
  std::string text(static_cast<size_t>(uint64_t{last.address} + last.length - first),
                   static_cast<char>(0xFF));
  size_t at = 0;
  for (const ImageRange& range : ranges) {
    // Ranges of 4 bytes at 0x100 and 0x108 make 12 bytes of text: the second lands at offset 8,
    // and offsets 4 to 7 keep their 0xFF.
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), range.length,
                text.begin() + static_cast<std::ptrdiff_t>(range.address - first));
    at += range.length;
  }
  return text;
}

}  // namespace

CopyFormat copyFormatForPath(const std::string& path) {
  const std::string extension = extensionOf(path);
  if (extension == "hex" || extension == "ihx") {
    return CopyFormat::IntelHex;
  }
  for (const char* srec : {"srec", "s19", "s28", "s37", "mot"}) {
    if (extension == srec) {
      return CopyFormat::SRecord;
    }
  }
  return CopyFormat::Raw;
}

const char* copyFormatWord(CopyFormat format) {
  switch (format) {
    case CopyFormat::IntelHex: return "hex";
    case CopyFormat::SRecord: return "srec";
    case CopyFormat::Raw: break;
  }
  return "raw";
}

// The caller must pass as many bytes as the range lengths add up to; the writers index by those
// lengths without checking.
std::string formatCopy(CopyFormat format, const std::vector<ImageRange>& ranges,
                       const std::vector<uint8_t>& bytes) {
  switch (format) {
    case CopyFormat::IntelHex: return intelHex(ranges, bytes);
    case CopyFormat::SRecord: return sRecords(ranges, bytes);
    case CopyFormat::Raw: break;
  }
  return rawBytes(ranges, bytes);
}
