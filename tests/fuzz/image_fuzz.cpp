// libFuzzer targets: the Intel HEX reader (built as hex_fuzz), the S-record reader
// (srec_fuzz) and the ELF reader (elf_fuzz) on any bytes. Checked besides what the
// sanitizers catch: a refusal says why, an image read whole fits the area, its runs lie in
// the area in order and cover exactly the bytes it counts, and nothing past its length is
// written. The first byte chooses whether data outside the area is cropped.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "image/image_file.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  constexpr uint32_t kBase = 0x08010000;
  constexpr uint32_t kLimit = 4096;  // small, so the fuzzer reaches the area's edges
  std::vector<uint8_t> image(kLimit, 0xFF);
  const ImageArea area{kBase, kLimit, image.data(), (data[0] & 1) != 0};
  const uint8_t* bytes = data + 1;
  const size_t length = size - 1;
#if defined(TAVRIN_FUZZ_SRECORD)
  const ImageRead read = readSRecords(reinterpret_cast<const char*>(bytes), length, area);
#elif defined(TAVRIN_FUZZ_ELF)
  const ImageRead read = readElf(bytes, length, area);
#else
  const ImageRead read = readIntelHex(reinterpret_cast<const char*>(bytes), length, area);
#endif
  if (!read.ok && read.error.empty()) fail("a refusal without a reason");
  if (!read.ok) {
    return 0;
  }
  if (read.length > kLimit) fail("an image longer than the area");
  for (uint32_t i = read.length; i < kLimit; ++i) {
    if (image[i] != 0xFF) fail("a byte written past the image's length");
  }
  uint64_t covered = 0;
  uint64_t previousEnd = kBase;
  for (const ImageRange& run : read.runs) {
    if (run.length == 0 || run.address < previousEnd) fail("runs empty, overlapping or unsorted");
    previousEnd = uint64_t{run.address} + run.length;
    if (previousEnd > uint64_t{kBase} + read.length) fail("a run past the image's length");
    covered += run.length;
  }
  if (covered != read.dataBytes) fail("runs that do not cover the bytes counted");
  if (!area.crop && !read.dropped.empty()) fail("data dropped without cropping");
  return 0;
}
