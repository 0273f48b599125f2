// Loading an image file: the file read once, its format from its content (or forced), its
// data placed into the caller's buffer, the size rules of its format, and the ranges to write.
// What is printed about it is the caller's.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "image/image_file.h"
#include "image/image_range.h"

struct ImageLoadSettings {
  bool formatForced = false;  // take `format` instead of reading it from the content
  ImageFormat format = ImageFormat::Raw;
  bool crop = false;      // drop the data outside the area instead of refusing the file
  bool fillGaps = false;  // one range from the area's start to the last byte of data
};

// The rules the image must meet, and how its ranges are made.
struct ImageRules {
  uint32_t base;          // the area's first address: image[0]
  uint32_t limit;         // the area's size; addressed data must lie inside it
  uint32_t capacity;      // bytes of the buffer; a raw file is read up to this many
  uint32_t minRawLength;  // a raw file's allowed length
  uint32_t maxRawLength;
  uint32_t mergeGap;        // runs of data closer than this become one range
  uint32_t minRangeLength;  // the shortest range the transport can carry
};

enum class ImageLoadFailure : uint8_t { None, CannotOpen, Invalid, Size };

struct ImageLoad {
  ImageLoadFailure failure = ImageLoadFailure::None;
  ImageFormat format = ImageFormat::Raw;
  bool formatKnown = false;   // the file was read, and `format` is what it was read as
  uint32_t size = 0;          // raw: the bytes read; addressed formats: the bytes of data
  uint32_t loadedLength = 0;  // raw: the bytes read; addressed: from `base` to the last byte
  std::vector<ImageRange> writeRanges;
  // The image's own data, run by run: raw, the file's bytes from `base`; addressed, the runs
  // the records or segments gave. No merged gap, no padding.
  std::vector<ImageRange> dataRuns;
  std::vector<DroppedData> dropped;  // by cropping
  std::string error;                 // Invalid: what is wrong and where ("line 3: ...")
  bool outsideArea = false;          // Invalid: for data outside the area (--crop drops it)
  bool noneOfItsFormat = false;      // Invalid: no line of the file is a record (nor an ELF
                                     // identification): perhaps a raw image after all
  std::string reason;                // CannotOpen, Size: why, for the operator
};

// Reads the file at `path` into `image` (`rules.capacity` bytes, filled with 0xFF here).
ImageLoad loadImage(const char* path, const ImageLoadSettings& settings, const ImageRules& rules,
                    uint8_t* image);
