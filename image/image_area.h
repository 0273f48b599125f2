// What an image reader is given (the area and the buffer behind it) and what it gives back
// (the runs of data placed, what was dropped, or what is wrong).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "image/image_range.h"

// Where a file's data may go, and where it goes in the caller's buffer: address `base` is
// image[0], and `limit` bytes from there make the area.
struct ImageArea {
  uint32_t base;
  uint32_t limit;
  uint8_t* image;     // at least `limit` bytes, filled with 0xFF beforehand
  bool crop = false;  // data outside the area is dropped (and listed) instead of refused
};

// Data the reader dropped for lying outside the area (crop only); 64-bit, as an ELF's
// addresses may be.
struct DroppedData {
  uint64_t first;
  uint64_t last;
};

struct ImageRead {
  bool ok = false;
  uint32_t length = 0;           // from the area's start to its highest byte written, plus one
  uint32_t dataBytes = 0;        // bytes of data placed
  std::vector<ImageRange> runs;  // each contiguous run of placed data, by address
  std::vector<DroppedData> dropped;
  std::string error;  // when not ok: "line N: what is wrong" ("program header N: ..." for ELF)
  bool outsideArea = false;  // when not ok: for data outside the area, which cropping would drop
};
