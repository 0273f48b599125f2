// The image file's formats and their readers. A raw binary is the image as it stands; Intel
// HEX, Motorola S-records and ELF say where each byte belongs, so their data is placed by
// address into an area, checked strictly (every checksum or offset, no byte twice, no byte
// outside the area unless cropping) and the gaps left at 0xFF.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/image_area.h"

enum class ImageFormat : uint8_t { Raw, IntelHex, SRecord, Elf };
// "raw", "Intel HEX", "S-records", "ELF".
const char* imageFormatName(ImageFormat format);
// The word --format takes for it: raw, hex, srec or elf.
const char* imageFormatWord(ImageFormat format);
// The --format value: raw, hex, srec or elf. False for any other text.
bool parseImageFormat(const char* text, ImageFormat& format);

// By the name's ending, case aside: .hex and .ihex are Intel HEX; .s19, .s28, .s37, .srec
// and .mot Motorola S-records; anything else raw. Only a file whose content is no record
// goes by its name (see image_load).
ImageFormat imageFormatOf(const char* path);
// By what the file holds: the ELF magic, or a first line that is an Intel HEX or S-record
// record in form (its checksum is the reader's to check). A UTF-8 byte-order mark and lines of
// white space before that line are skipped. Raw otherwise.
ImageFormat imageFormatOfContent(const uint8_t* data, size_t size);
// Whether anything of the file is of `format`: a line in the form of one of its records, or
// for ELF an identification that reads (magic, class, byte order). For a refused file: a file
// with none of it may be a raw image that only its name or --format took for another.
bool imageHoldsItsFormat(const uint8_t* data, size_t size, ImageFormat format);
bool elfIdentificationReads(const uint8_t* data, size_t size);

// Reads the text of an Intel HEX or S-record file, or the bytes of an ELF file, into the area.
// A byte-order mark and blank lines before the first record are skipped; the lines keep their
// numbers.
ImageRead readIntelHex(const char* text, size_t size, const ImageArea& area);
ImageRead readSRecords(const char* text, size_t size, const ImageArea& area);
ImageRead readElf(const uint8_t* data, size_t size, const ImageArea& area);
