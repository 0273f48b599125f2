// The image file read once and turned into the ranges to write.
#include "image/image_load.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "image/placer.h"

namespace {

// Text of a HEX or S-record file for 500000 bytes is under 1.5 MB, and an ELF with its
// symbols rarely more than a few; far beyond that is no image.
constexpr size_t kMaxImageFileBytes = 16u << 20;

bool isDirectory(const char* path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// The whole file, or as much of it as any image could be plus a little (so a larger one is
// seen as larger). 0, or the system's error number when a read failed.
int readFile(std::FILE* file, std::vector<uint8_t>& bytes) {
  static constexpr size_t kChunk = 65536;
  while (bytes.size() <= kMaxImageFileBytes) {
    const size_t had = bytes.size();
    bytes.resize(had + kChunk);
    const size_t n = std::fread(bytes.data() + had, 1, kChunk, file);
    bytes.resize(had + n);
    if (n < kChunk) {
      return std::ferror(file) != 0 ? (errno != 0 ? errno : EIO) : 0;
    }
  }
  return 0;
}

ImageFormat formatOf(const char* path, const std::vector<uint8_t>& bytes,
                     const ImageLoadSettings& settings) {
  if (settings.formatForced) {
    return settings.format;
  }
  const ImageFormat byContent = imageFormatOfContent(bytes.data(), bytes.size());
  if (byContent != ImageFormat::Raw) {
    return byContent;
  }
  // A name that promises records refuses content without them, with the line at fault;
  // every other file is a raw binary.
  return imageFormatOf(path);
}

void loadRaw(const std::vector<uint8_t>& bytes, const ImageRules& rules, uint8_t* image,
             ImageLoad& load) {
  const auto length = static_cast<uint32_t>(std::min<size_t>(bytes.size(), rules.capacity));
  if (length > 0) {
    std::memcpy(image, bytes.data(), length);
  }
  load.size = length;
  load.loadedLength = length;
  if (length < rules.minRawLength || length > rules.maxRawLength) {
    load.failure = ImageLoadFailure::Size;
    load.reason =
        imageText("A raw image must be %u to %u bytes.", rules.minRawLength, rules.maxRawLength);
    return;
  }
  load.dataRuns = {ImageRange{rules.base, length}};
  load.writeRanges = writeRangesFor(load.dataRuns, rules.base, rules.capacity, rules.mergeGap,
                                    rules.minRangeLength);
}

void loadAddressed(const std::vector<uint8_t>& bytes, const ImageLoadSettings& settings,
                   const ImageRules& rules, uint8_t* image, ImageLoad& load) {
  const ImageArea area{rules.base, rules.limit, image, settings.crop};
  const auto* text = reinterpret_cast<const char*>(bytes.data());
  ImageRead read;
  switch (load.format) {
    case ImageFormat::IntelHex: read = readIntelHex(text, bytes.size(), area); break;
    case ImageFormat::SRecord: read = readSRecords(text, bytes.size(), area); break;
    default: read = readElf(bytes.data(), bytes.size(), area); break;
  }
  if (!read.ok) {
    load.failure = ImageLoadFailure::Invalid;
    load.error = read.error;
    load.outsideArea = read.outsideArea;
    load.noneOfItsFormat = !imageHoldsItsFormat(bytes.data(), bytes.size(), load.format);
    return;
  }
  load.size = read.dataBytes;
  load.loadedLength = read.length;
  load.dropped = read.dropped;
  if (read.dataBytes == 0) {
    load.failure = ImageLoadFailure::Size;
    load.reason = imageText(
        "An image in %s must hold at least 1 byte of data inside the application area 0x%08X "
        "to 0x%08X (at most %u bytes from its start).",
        imageFormatName(load.format), static_cast<unsigned>(rules.base),
        static_cast<unsigned>(rules.base + rules.limit - 1), static_cast<unsigned>(rules.limit));
    return;
  }
  load.dataRuns = read.runs;
  const std::vector<ImageRange> whole{ImageRange{rules.base, read.length}};
  load.writeRanges = writeRangesFor(settings.fillGaps ? whole : read.runs, rules.base, rules.limit,
                                    rules.mergeGap, rules.minRangeLength);
}

}  // namespace

ImageLoad loadImage(const char* path, const ImageLoadSettings& settings, const ImageRules& rules,
                    uint8_t* image) {
  ImageLoad load;
  std::memset(image, kImageFillByte, rules.capacity);
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    const int error = errno;
    load.failure = ImageLoadFailure::CannotOpen;
    load.reason = isDirectory(path) ? imageText("%s is a directory.", path)
                                    : imageText("%s: %s.", path, std::strerror(error));
    return load;
  }
  std::vector<uint8_t> bytes;
  errno = 0;
  const int readError = readFile(file, bytes);
  std::fclose(file);
  if (readError != 0) {
    // A directory opens as a file where the system allows it, but nothing can be read from
    // it; a failed read gives no image either. The size rule refuses both, as 0 bytes.
    load.failure = ImageLoadFailure::Size;
    load.reason = isDirectory(path) ? imageText("%s is a directory.", path)
                                    : imageText("%s: %s.", path, std::strerror(readError));
    return load;
  }
  load.format = formatOf(path, bytes, settings);
  load.formatKnown = true;
  if (load.format == ImageFormat::Raw) {
    loadRaw(bytes, rules, image, load);
  } else if (bytes.size() > kMaxImageFileBytes) {
    load.failure = ImageLoadFailure::Invalid;
    load.error = "larger than any image for the application area could be";
  } else {
    loadAddressed(bytes, settings, rules, image, load);
  }
  return load;
}
