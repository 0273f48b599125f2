// Address ranges of an image: the runs of data a reader found, the ranges the tool writes
// (merged, padded as sent) and the fingerprint of the bytes as they go out.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sha256.h"

struct ImageRange {
  uint32_t address;
  uint32_t length;
};

// Every range to write is whole words of this many bytes.
inline constexpr uint32_t kRangeWordBytes = 4;
// What the image holds where its file gives no data, as erased flash does: the padding of a
// range, and the gaps merged into one.
inline constexpr uint8_t kImageFillByte = 0xFF;

// The ranges to write for `runs` of data (sorted by address, inside the area of `limit` bytes
// from `base`): runs closer than `mergeGap` bytes become one range with the gap between them
// left as it is in the buffer (0xFF); each range then starts on a multiple of 4 from `base`,
// is a multiple of 4 bytes long and at least `minLength` bytes, and stays in the area.
std::vector<ImageRange> writeRangesFor(const std::vector<ImageRange>& runs, uint32_t base,
                                       uint32_t limit, uint32_t mergeGap, uint32_t minLength);

// Bytes in all the ranges.
uint32_t rangesLength(const std::vector<ImageRange>& ranges);

// SHA-256 of the bytes as sent: each range's bytes, in order, from `image` where address
// `base` is image[0]. False when the host's library failed.
bool sentImageDigest(const uint8_t* image, uint32_t base, const std::vector<ImageRange>& ranges,
                     Sha256Digest& digest);
// The same as 64 hex digits, or "unavailable" when the host's library failed.
std::string sentImageSha256(const uint8_t* image, uint32_t base,
                            const std::vector<ImageRange>& ranges);
