// Merging and padding of data runs into the ranges the tool writes, and their fingerprint.
#include "image/image_range.h"

#include <algorithm>

std::vector<ImageRange> writeRangesFor(const std::vector<ImageRange>& runs, uint32_t base,
                                       uint32_t limit, uint32_t mergeGap, uint32_t minLength) {
  // Offsets from `base` keep the arithmetic inside the area, far from 32-bit wrap.
  struct Span {
    uint32_t start;
    uint32_t end;
  };
  std::vector<Span> spans;
  for (const ImageRange& run : runs) {
    if (run.length == 0) {
      continue;
    }
    const uint32_t start = run.address - base;
    const uint32_t end = start + run.length;
    if (!spans.empty() && start - spans.back().end < mergeGap) {
      spans.back().end = std::max(spans.back().end, end);
    } else {
      spans.push_back(Span{start, end});
    }
  }
  std::vector<ImageRange> ranges;
  for (Span span : spans) {
    // Whole 32-bit words; a range shorter than a block may be grows at its end, or at its
    // start where the area ends first.
    constexpr uint32_t kWordMask = kRangeWordBytes - 1;
    span.start &= ~kWordMask;
    span.end = std::min((span.end + kWordMask) & ~kWordMask, limit);
    if (span.end - span.start < minLength) {
      span.end = std::min(span.start + minLength, limit);
      span.start = span.end - std::min(minLength, span.end);
    }
    ranges.push_back(ImageRange{base + span.start, span.end - span.start});
  }
  return ranges;
}

uint32_t rangesLength(const std::vector<ImageRange>& ranges) {
  uint32_t total = 0;
  for (const ImageRange& range : ranges) {
    total += range.length;
  }
  return total;
}

bool sentImageDigest(const uint8_t* image, uint32_t base, const std::vector<ImageRange>& ranges,
                     Sha256Digest& digest) {
  std::vector<uint8_t> sent;
  sent.reserve(rangesLength(ranges));
  for (const ImageRange& range : ranges) {
    const uint8_t* first = image + (range.address - base);
    sent.insert(sent.end(), first, first + range.length);
  }
  return sha256(sent.data(), sent.size(), digest);
}

std::string sentImageSha256(const uint8_t* image, uint32_t base,
                            const std::vector<ImageRange>& ranges) {
  Sha256Digest digest{};
  if (!sentImageDigest(image, base, ranges, digest)) {
    return "unavailable";
  }
  return sha256Hex(digest);
}
