// libFuzzer targets: the Intel HEX reader (built as hex_fuzz) and the S-record reader
// (srec_fuzz) on any text. Checked besides what the sanitizers catch: a refusal says why,
// an image read whole fits the area, and nothing past its length is written.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "image/image_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint32_t kLimit = 4096;  // small, so the fuzzer reaches the area's edges
  std::vector<uint8_t> image(kLimit, 0xFF);
  const ImageArea area{0x08010000, kLimit, image.data()};
  const char* text = reinterpret_cast<const char*>(data);
#if defined(TAVRIN_FUZZ_SRECORD)
  const ImageRead read = readSRecords(text, size, area);
#else
  const ImageRead read = readIntelHex(text, size, area);
#endif
  if (!read.ok && read.error.empty()) {
    std::fprintf(stderr, "a refusal without a reason\n");
    std::abort();
  }
  if (read.ok) {
    if (read.length > kLimit) {
      std::fprintf(stderr, "an image longer than the area\n");
      std::abort();
    }
    for (uint32_t i = read.length; i < kLimit; ++i) {
      if (image[i] != 0xFF) {
        std::fprintf(stderr, "a byte written past the image's length\n");
        std::abort();
      }
    }
  }
  return 0;
}
