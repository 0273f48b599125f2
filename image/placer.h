// Inside the image readers: the placing of data into the area (each byte once, inside the
// area or dropped when cropping) and the printf-into-a-string of their messages.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "image/image_area.h"

#if defined(__GNUC__) || defined(__clang__)
#define TAVRIN_IMAGE_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define TAVRIN_IMAGE_PRINTF(fmt, args)
#endif

std::string imageText(const char* format, ...) TAVRIN_IMAGE_PRINTF(1, 2);

class Placer {
 public:
  explicit Placer(const ImageArea& area);
  // Places `count` bytes at `address`; false with `error` for a byte outside the area (when
  // not cropping) or one given twice.
  bool place(uint64_t address, const uint8_t* data, uint64_t count, std::string& error);
  // The read's result: runs, length, bytes and what was dropped.
  ImageRead finish() const;
  // A failed read's result: `error`, and whether the placing refused data outside the area.
  ImageRead fail(const std::string& error) const;

 private:
  void drop(uint64_t first, uint64_t last);
  ImageArea area_;
  std::vector<uint8_t> written_;  // one bit per byte of the area
  uint32_t end_ = 0;
  uint32_t bytes_ = 0;
  bool refusedOutside_ = false;
  std::vector<DroppedData> dropped_;
};
