// Placing read data into the area, and the runs it makes.
#include "image/placer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

// Copies addressed bytes into the image buffer and keeps a bitmap with one bit per offset, so a
// byte given twice is caught. Each place call either extends the end and the byte count or refuses
// with an error. finish then reads the runs out of the bitmap, while fail carries the error and
// whether data lay outside. Message texts come from imageText, which measures with one copy of its
// arguments and writes with the other.
std::string imageText(const char* format, ...) {
  // Paths of up to 999 bytes go into these texts: measure first, then write.
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) {
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  return text;
}

// Rounded up to whole bytes: a limit of 10 gives (10 + 7) / 8 = 2.
Placer::Placer(const ImageArea& area) : area_(area), written_((area.limit + 7) / 8, 0) {}

// Joins only with the latest piece, so 0x100 to 0x10F followed by 0x110 to 0x11F is listed as one,
// but pieces arriving out of order stay apart.
void Placer::drop(uint64_t first, uint64_t last) {
  if (!dropped_.empty() && dropped_.back().last + 1 == first) {
    dropped_.back().last = last;
  } else {
    dropped_.push_back(DroppedData{first, last});
  }
}

bool Placer::place(uint64_t address, const uint8_t* data, uint64_t count, std::string& error) {
  if (count == 0) {
    return true;
  }
  const uint64_t last = address + count - 1;
  const uint64_t areaEnd = uint64_t{area_.base} + area_.limit;  // one past the area
  if (address < area_.base || last >= areaEnd) {
    if (!area_.crop) {
      refusedOutside_ = true;
      error =
          imageText("data at 0x%08llX to 0x%08llX, outside the application area 0x%08X to 0x%08X",
                    static_cast<unsigned long long>(address), static_cast<unsigned long long>(last),
                    static_cast<unsigned>(area_.base), static_cast<unsigned>(areaEnd - 1));
      return false;
    }
    // Keep what lies inside; list the rest, below the area first.
    if (address < area_.base) {
      drop(address, std::min<uint64_t>(last, area_.base - 1));
    }
    // With base 0x1000 and limit 0x100, data at 0x0FF0 to 0x110F drops 0x0FF0 to 0x0FFF, places
    // 0x1000 to 0x10FF from data + 16, and drops 0x1100 to 0x110F.
    const uint64_t from = std::max<uint64_t>(address, area_.base);
    const uint64_t to = std::min<uint64_t>(last, areaEnd - 1);
    // The inner call gets a range wholly inside, so it recurses no further; from exceeds to when
    // nothing lies inside.
    if (from <= to && !place(from, data + (from - address), to - from + 1, error)) {
      return false;
    }
    if (last >= areaEnd) {
      drop(std::max<uint64_t>(address, areaEnd), last);
    }
    return true;
  }
  const auto offset = static_cast<uint32_t>(address - area_.base);
  const auto length = static_cast<uint32_t>(count);
  for (uint32_t i = 0; i < length; ++i) {
    const uint32_t at = offset + i;
    // Refused even when the value is the same; the bytes before it stay placed.
    if ((written_[at / 8] >> (at % 8) & 1) != 0) {
      error = imageText("data at 0x%08X given twice", static_cast<unsigned>(area_.base + at));
      return false;
    }
    written_[at / 8] = static_cast<uint8_t>(written_[at / 8] | 1 << (at % 8));
    area_.image[at] = data[i];
  }
  end_ = std::max(end_, offset + length);
  bytes_ += length;
  return true;
}

// Walking the bitmap upwards yields the runs sorted by address, whatever order they were placed
// in, as writeRangesFor needs.
ImageRead Placer::finish() const {
  ImageRead read;
  read.ok = true;
  read.length = end_;
  read.dataBytes = bytes_;
  read.dropped = dropped_;
  uint32_t at = 0;
  while (at < end_) {
    if ((written_[at / 8] >> (at % 8) & 1) == 0) {
      // Whole empty bytes of the bitmap at once: a sparse image's gaps are long.
      at = written_[at / 8] == 0 ? (at / 8 + 1) * 8 : at + 1;
      continue;
    }
    const uint32_t start = at;
    while (at < end_ && (written_[at / 8] >> (at % 8) & 1) != 0) ++at;
    read.runs.push_back(ImageRange{area_.base + start, at - start});
  }
  return read;
}

ImageRead Placer::fail(const std::string& error) const {
  ImageRead read;
  read.error = error;
  read.outsideArea = refusedOutside_;
  return read;
}
