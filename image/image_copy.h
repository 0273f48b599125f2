// The file a copy of a device's memory goes to: raw bytes, Intel HEX or S-records, the format
// from the file's name. Writes text in memory only; the file itself is the caller's.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "image/image_range.h"

enum class CopyFormat : uint8_t {
  Raw,       // the bytes from the first range's start, the gaps between ranges as 0xFF
  IntelHex,  // .hex, .ihx
  SRecord,   // .srec, .s19, .s28, .s37, .mot
};

// The format for a file of this name (its extension, in any case); Raw for any other.
CopyFormat copyFormatForPath(const std::string& path);
const char* copyFormatWord(CopyFormat format);  // "raw", "hex", "srec"

// The bytes of the file that holds `bytes`: each range's bytes in turn, the ranges sorted by
// address and apart. Intel HEX takes 16 data bytes a record and an extended linear address
// record where the upper 16 bits change; S-records take S1, S2 or S3 as the highest
// address needs, after an S0 header and before the matching end record.
std::string formatCopy(CopyFormat format, const std::vector<ImageRange>& ranges,
                       const std::vector<uint8_t>& bytes);
