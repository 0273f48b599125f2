// Strict readers of Intel HEX and Motorola S-record text: one line per record, every byte
// of it checked before its data is placed. The format by name or by content.
#include "image/image_file.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "image/placer.h"

namespace {

bool endsWith(const std::string& name, const char* suffix) {
  const std::string tail(suffix);
  if (name.size() < tail.size()) {
    return false;
  }
  for (size_t i = 0; i < tail.size(); ++i) {
    const char c = name[name.size() - tail.size() + i];
    if (std::tolower(static_cast<unsigned char>(c)) != tail[i]) {
      return false;
    }
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One line of the file without its line end, and its number (from 1).
struct Line {
  const char* text;
  size_t length;
  unsigned number;
};

// The UTF-8 byte-order mark an editor may put before the first line of a text file.
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr size_t kByteOrderMarkSize = sizeof kByteOrderMark - 1;

// Splits the text at "\n" (a "\r" before it belongs to the line end). A byte-order mark at
// the start is no part of the first line.
class Lines {
 public:
  Lines(const char* text, size_t size) : text_(text), size_(size) {
    if (size >= kByteOrderMarkSize && std::equal(text, text + kByteOrderMarkSize, kByteOrderMark)) {
      at_ = kByteOrderMarkSize;
    }
  }
  bool next(Line& line) {
    if (at_ >= size_) {
      return false;
    }
    size_t end = at_;
    while (end < size_ && text_[end] != '\n') ++end;
    size_t length = end - at_;
    if (length > 0 && text_[at_ + length - 1] == '\r') --length;
    line = Line{text_ + at_, length, ++number_};
    at_ = end + 1;
    return true;
  }

 private:
  const char* text_;
  size_t size_;
  size_t at_ = 0;
  unsigned number_ = 0;
};

// The bytes of a record line after its first `skip` characters, as hex pairs.
bool hexBytes(const Line& line, size_t skip, std::vector<uint8_t>& bytes, std::string& error) {
  bytes.clear();
  if ((line.length - skip) % 2 != 0) {
    error = "an odd number of hex digits";
    return false;
  }
  for (size_t i = skip; i < line.length; i += 2) {
    const int high = hexDigit(line.text[i]);
    const int low = hexDigit(line.text[i + 1]);
    if (high < 0 || low < 0) {
      error = imageText("'%c%c' is not a hex byte", line.text[i], line.text[i + 1]);
      return false;
    }
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return true;
}

bool blank(const Line& line) {
  for (size_t i = 0; i < line.length; ++i) {
    if (!std::isspace(static_cast<unsigned char>(line.text[i]))) return false;
  }
  return true;
}

ImageRead failAt(unsigned line, const std::string& what) {
  ImageRead read;
  read.error = imageText("line %u: ", line) + what;
  return read;
}

// Data the placer refused: the line, and whether the data lay outside the area.
ImageRead failPlacingAt(const Placer& placer, unsigned line, const std::string& what) {
  return placer.fail(imageText("line %u: ", line) + what);
}

// The format a line has the form of: a record's leading mark and hex digits only, whole bytes.
// ":LLAAAATTCC" is the shortest HEX record, "S" with its type and "LLAAAACC" the shortest
// S-record. Whether its count and checksum hold is the reader's to check. Raw for any other.
ImageFormat recordFormOf(const Line& line) {
  const auto hexFrom = [&line](size_t from) {
    for (size_t i = from; i < line.length; ++i) {
      if (hexDigit(line.text[i]) < 0) return false;
    }
    return true;
  };
  const char* text = line.text;
  if (line.length >= 11 && text[0] == ':' && (line.length - 1) % 2 == 0 && hexFrom(1)) {
    return ImageFormat::IntelHex;
  }
  if (line.length >= 10 && text[0] == 'S' && text[1] >= '0' && text[1] <= '9' &&
      line.length % 2 == 0 && hexFrom(2)) {
    return ImageFormat::SRecord;
  }
  return ImageFormat::Raw;
}

ImageRead failAtEnd(const std::string& what) {
  ImageRead read;
  read.error = what;
  return read;
}

// Intel HEX record types.
constexpr uint8_t kHexData = 0x00;
constexpr uint8_t kHexEndOfFile = 0x01;
constexpr uint8_t kHexSegmentAddress = 0x02;
constexpr uint8_t kHexStartSegment = 0x03;
constexpr uint8_t kHexLinearAddress = 0x04;
constexpr uint8_t kHexStartLinear = 0x05;

}  // namespace

const char* imageFormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::Raw: return "raw";
    case ImageFormat::IntelHex: return "Intel HEX";
    case ImageFormat::SRecord: return "S-records";
    case ImageFormat::Elf: return "ELF";
  }
  return "unknown";
}

namespace {

// The words of --format, and of the run record.
constexpr struct {
  const char* word;
  ImageFormat format;
} kFormatWords[] = {{"raw", ImageFormat::Raw},
                    {"hex", ImageFormat::IntelHex},
                    {"srec", ImageFormat::SRecord},
                    {"elf", ImageFormat::Elf}};

}  // namespace

const char* imageFormatWord(ImageFormat format) {
  for (const auto& entry : kFormatWords) {
    if (entry.format == format) {
      return entry.word;
    }
  }
  return "unknown";
}

bool parseImageFormat(const char* text, ImageFormat& format) {
  for (const auto& entry : kFormatWords) {
    if (std::string(text) == entry.word) {
      format = entry.format;
      return true;
    }
  }
  return false;
}

ImageFormat imageFormatOf(const char* path) {
  const std::string name(path);
  if (endsWith(name, ".hex") || endsWith(name, ".ihex")) {
    return ImageFormat::IntelHex;
  }
  for (const char* suffix : {".s19", ".s28", ".s37", ".srec", ".mot"}) {
    if (endsWith(name, suffix)) {
      return ImageFormat::SRecord;
    }
  }
  return ImageFormat::Raw;
}

ImageFormat imageFormatOfContent(const uint8_t* data, size_t size) {
  if (size >= 4 && data[0] == 0x7F && data[1] == 'E' && data[2] == 'L' && data[3] == 'F') {
    return ImageFormat::Elf;
  }
  // The first line that holds more than white space decides, after any byte-order mark.
  Lines lines(reinterpret_cast<const char*>(data), size);
  Line line{};
  while (lines.next(line)) {
    if (!blank(line)) {
      return recordFormOf(line);
    }
  }
  return ImageFormat::Raw;
}

bool imageHoldsItsFormat(const uint8_t* data, size_t size, ImageFormat format) {
  switch (format) {
    case ImageFormat::Raw: return true;
    case ImageFormat::Elf: return elfIdentificationReads(data, size);
    case ImageFormat::IntelHex:
    case ImageFormat::SRecord: break;
  }
  Lines lines(reinterpret_cast<const char*>(data), size);
  Line line{};
  while (lines.next(line)) {
    if (recordFormOf(line) == format) {
      return true;
    }
  }
  return false;
}

ImageRead readIntelHex(const char* text, size_t size, const ImageArea& area) {
  Placer placer(area);
  Lines lines(text, size);
  Line line{};
  std::vector<uint8_t> bytes;
  std::string error;
  uint64_t upper = 0;    // from the latest extended address record
  bool started = false;  // a line other than white space came
  bool ended = false;
  while (lines.next(line)) {
    if (ended) {
      if (!blank(line)) return failAt(line.number, "a record after the end-of-file record");
      continue;
    }
    if (!started && blank(line)) {
      continue;  // an editor's blank lines before the first record
    }
    started = true;
    if (line.length == 0 || line.text[0] != ':') {
      return failAt(line.number, "not a record (a record starts with ':')");
    }
    if (!hexBytes(line, 1, bytes, error)) return failAt(line.number, error);
    if (bytes.size() < 5 || bytes.size() != 5u + bytes[0]) {
      return failAt(line.number, "its length does not match its byte count");
    }
    uint8_t sum = 0;
    for (const uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
    if (sum != 0) {
      const uint8_t expected = static_cast<uint8_t>(bytes.back() - sum);
      return failAt(line.number,
                    imageText("checksum 0x%02X, expected 0x%02X", bytes.back(), expected));
    }
    const uint8_t count = bytes[0];
    const uint32_t offset = static_cast<uint32_t>(bytes[1] << 8 | bytes[2]);
    const uint8_t type = bytes[3];
    const uint8_t* data = bytes.data() + 4;
    switch (type) {
      case kHexData:
        if (offset + count > 0x10000) {
          return failAt(line.number, "data that runs past the end of its 64 KiB segment");
        }
        if (!placer.place(upper + offset, data, count, error)) {
          return failPlacingAt(placer, line.number, error);
        }
        break;
      case kHexEndOfFile:
        if (count != 0) return failAt(line.number, "an end-of-file record with data");
        ended = true;
        break;
      case kHexSegmentAddress:
      case kHexLinearAddress:
        if (count != 2 || offset != 0) {
          return failAt(line.number, "an extended address record that is not 2 bytes at 0000");
        }
        upper = static_cast<uint64_t>(data[0] << 8 | data[1])
                << (type == kHexLinearAddress ? 16 : 4);
        break;
      case kHexStartSegment:
      case kHexStartLinear:
        if (count != 4) return failAt(line.number, "a start address record that is not 4 bytes");
        break;  // where the program starts is the bootloader's affair, not ours
      default: return failAt(line.number, imageText("unknown record type %02X", type));
    }
  }
  if (!ended) {
    return failAtEnd("no end-of-file record");
  }
  return placer.finish();
}

ImageRead readSRecords(const char* text, size_t size, const ImageArea& area) {
  Placer placer(area);
  Lines lines(text, size);
  Line line{};
  std::vector<uint8_t> bytes;
  std::string error;
  uint32_t dataRecords = 0;
  bool anyRecord = false;
  bool ended = false;
  bool countedLast = false;  // the latest record was a matching record count
  while (lines.next(line)) {
    if (ended) {
      if (!blank(line)) return failAt(line.number, "a record after the termination record");
      continue;
    }
    if (!anyRecord && blank(line)) {
      continue;  // an editor's blank lines before the first record
    }
    if (line.length < 2 || line.text[0] != 'S' || line.text[1] < '0' || line.text[1] > '9') {
      return failAt(line.number, "not a record (a record starts with S and its type)");
    }
    const int type = line.text[1] - '0';
    if (!hexBytes(line, 2, bytes, error)) return failAt(line.number, error);
    if (bytes.size() < 2 || bytes.size() != 1u + bytes[0]) {
      return failAt(line.number, "its length does not match its byte count");
    }
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < bytes.size(); ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    const auto expected = static_cast<uint8_t>(~sum);
    if (bytes.back() != expected) {
      return failAt(line.number,
                    imageText("checksum 0x%02X, expected 0x%02X", bytes.back(), expected));
    }
    // Address width of each type; S4 is reserved.
    static constexpr int kAddressBytes[10] = {2, 2, 3, 4, -1, 2, 3, 4, 3, 2};
    const int width = kAddressBytes[type];
    if (width < 0) return failAt(line.number, "record type S4, which is reserved");
    if (bytes.size() < static_cast<size_t>(1 + width + 1)) {
      return failAt(line.number, "too short for its address");
    }
    uint64_t address = 0;
    for (int i = 0; i < width; ++i) address = address << 8 | bytes[1 + static_cast<size_t>(i)];
    const uint8_t* data = bytes.data() + 1 + width;
    const size_t count = bytes.size() - 2 - static_cast<size_t>(width);
    switch (type) {
      case 0:
        if (anyRecord) return failAt(line.number, "a header record that is not the first");
        break;
      case 1:
      case 2:
      case 3:
        if (!placer.place(address, data, count, error)) {
          return failPlacingAt(placer, line.number, error);
        }
        ++dataRecords;
        break;
      case 5:
      case 6:
        if (count != 0 || address != dataRecords) {
          return failAt(line.number, imageText("a record count of %llu, but %u data records came",
                                               static_cast<unsigned long long>(address),
                                               static_cast<unsigned>(dataRecords)));
        }
        break;
      default:  // 7, 8, 9: termination with the start address, which is not ours to use
        if (count != 0) return failAt(line.number, "a termination record with data");
        ended = true;
        break;
    }
    anyRecord = true;
    countedLast = type == 5 || type == 6;
  }
  // A file cut short at a line's end would look whole: it must end in a termination record
  // or in the count of its data records (which srec_cat writes instead when no start
  // address is given).
  if (!ended && !countedLast) {
    return failAtEnd("no termination record (S7, S8 or S9) or record count at its end");
  }
  return placer.finish();
}
