// The image file's formats. A raw binary is the image as it stands; Intel HEX and Motorola
// S-records say where each byte belongs, so their data is placed by address into the
// application area, checked strictly (every checksum, the record types, no byte twice, no
// byte outside the area) and the gaps left at 0xFF.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

enum class ImageFormat : uint8_t { Raw, IntelHex, SRecord };

// By the name's ending, case aside: .hex and .ihex are Intel HEX; .s19, .s28, .s37, .srec
// and .mot Motorola S-records; anything else a raw binary.
ImageFormat imageFormatOf(const char* path);

// Where a file's data may go, and where it goes in the caller's buffer: address `base` is
// image[0], and `limit` bytes from there make the area.
struct ImageArea {
  uint32_t base;
  uint32_t limit;
  uint8_t* image;  // at least `limit` bytes, filled with 0xFF beforehand
};

struct ImageRead {
  bool ok = false;
  uint32_t length = 0;  // from the area's start to its highest byte written, plus one
  std::string error;    // when not ok: "line N: what is wrong"
};

// Reads the text of an Intel HEX or S-record file into the area.
ImageRead readIntelHex(const char* text, size_t size, const ImageArea& area);
ImageRead readSRecords(const char* text, size_t size, const ImageArea& area);
