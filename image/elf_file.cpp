// Strict reader of ELF files, 32- and 64-bit, either byte order: the file bytes of each
// loadable segment at its physical address (where the loader puts it in flash; the rest of
// its memory size is zeroed RAM at run time, not flash). Every offset, size and count is
// checked against the file before a byte is read.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "image/image_file.h"
#include "image/placer.h"

namespace {

constexpr uint8_t kElfClass32 = 1;
constexpr uint8_t kElfClass64 = 2;
constexpr uint8_t kElfLittleEndian = 1;
constexpr uint8_t kElfBigEndian = 2;
constexpr uint8_t kElfCurrentVersion = 1;
constexpr uint32_t kSegmentLoad = 1;         // PT_LOAD
constexpr uint16_t kExtendedCount = 0xFFFF;  // PN_XNUM: the count lives in section 0

constexpr size_t kIdentSize = 16;
constexpr size_t kClassAt = 4;
constexpr size_t kDataAt = 5;
constexpr size_t kVersionAt = 6;

// Where the fields of the file header and of one program header sit, by class.
struct Layout {
  size_t headerSize;
  size_t phoffAt, phentsizeAt, phnumAt;
  size_t entrySize;  // smallest program header
  size_t typeAt, offsetAt, paddrAt, fileszAt, memszAt;
  size_t wordSize;  // of offsets, addresses and sizes
};
constexpr Layout kLayout32{52, 28, 42, 44, 32, 0, 4, 12, 16, 20, 4};
constexpr Layout kLayout64{64, 32, 54, 56, 56, 0, 8, 24, 32, 40, 8};

struct Reader {
  const uint8_t* data;
  size_t size;
  bool big;
  uint64_t read(size_t at, size_t width) const {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
      const uint8_t byte = data[at + (big ? i : width - 1 - i)];
      value = value << 8 | byte;
    }
    return value;
  }
};

ImageRead refuse(const std::string& what) {
  ImageRead read;
  read.error = what;
  return read;
}

}  // namespace

bool elfIdentificationReads(const uint8_t* data, size_t size) {
  static constexpr uint8_t kMagic[] = {0x7F, 'E', 'L', 'F'};
  return size >= kIdentSize && std::equal(std::begin(kMagic), std::end(kMagic), data) &&
         (data[kClassAt] == kElfClass32 || data[kClassAt] == kElfClass64) &&
         (data[kDataAt] == kElfLittleEndian || data[kDataAt] == kElfBigEndian);
}

ImageRead readElf(const uint8_t* data, size_t size, const ImageArea& area) {
  if (size < kIdentSize || std::memcmp(data,
                                       "\x7F"
                                       "ELF",
                                       4) != 0) {
    return refuse("not an ELF file (no 7F 45 4C 46 at its start)");
  }
  const uint8_t elfClass = data[kClassAt];
  const uint8_t order = data[kDataAt];
  if (elfClass != kElfClass32 && elfClass != kElfClass64) {
    return refuse(imageText("ELF class %u, neither 32- nor 64-bit", elfClass));
  }
  if (order != kElfLittleEndian && order != kElfBigEndian) {
    return refuse(imageText("ELF byte order %u, neither little- nor big-endian", order));
  }
  if (data[kVersionAt] != kElfCurrentVersion) {
    return refuse(imageText("ELF version %u", data[kVersionAt]));
  }
  const Layout& layout = elfClass == kElfClass32 ? kLayout32 : kLayout64;
  if (size < layout.headerSize) {
    return refuse("shorter than its ELF header");
  }
  const Reader in{data, size, order == kElfBigEndian};
  const uint64_t phoff = in.read(layout.phoffAt, layout.wordSize);
  const uint64_t entrySize = in.read(layout.phentsizeAt, 2);
  const uint64_t count = in.read(layout.phnumAt, 2);
  if (count == kExtendedCount) {
    return refuse("more program headers than the ELF header can count");
  }
  if (count != 0 && entrySize < layout.entrySize) {
    return refuse(imageText("program headers of %u bytes, under the %u of its class",
                            static_cast<unsigned>(entrySize),
                            static_cast<unsigned>(layout.entrySize)));
  }
  // count and entrySize are 16-bit, so their product cannot wrap; phoff is checked first.
  if (phoff > size || count * entrySize > size - phoff) {
    return refuse("program headers past the end of the file");
  }
  Placer placer(area);
  std::string error;
  for (uint64_t i = 0; i < count; ++i) {
    const auto at = static_cast<size_t>(phoff + i * entrySize);
    if (in.read(at + layout.typeAt, 4) != kSegmentLoad) {
      continue;
    }
    const uint64_t offset = in.read(at + layout.offsetAt, layout.wordSize);
    const uint64_t address = in.read(at + layout.paddrAt, layout.wordSize);
    const uint64_t fileSize = in.read(at + layout.fileszAt, layout.wordSize);
    const uint64_t memorySize = in.read(at + layout.memszAt, layout.wordSize);
    const auto fail = [&](const std::string& what) {
      return refuse(imageText("program header %llu: ", static_cast<unsigned long long>(i)) + what);
    };
    if (fileSize > memorySize) {
      return fail("a segment with more bytes in the file than in memory");
    }
    if (offset > size || fileSize > size - offset) {
      return fail(imageText(
          "segment bytes at file offset 0x%llX of 0x%llX bytes, past the end "
          "of the file",
          static_cast<unsigned long long>(offset), static_cast<unsigned long long>(fileSize)));
    }
    if (fileSize != 0 && address > UINT64_MAX - (fileSize - 1)) {
      return fail("a segment past the end of the address space");
    }
    if (!placer.place(address, data + offset, fileSize, error)) {
      return placer.fail(imageText("program header %llu: ", static_cast<unsigned long long>(i)) +
                         error);
    }
  }
  return placer.finish();
}
