// Ranges to read back, Reads of at most a DM16's worth, and the byte-for-byte compare.
#include "flash/read_back.h"

#include <algorithm>

#include "flash/memory_access.h"

std::vector<ImageRange> rangesToVerify(const FlashJob& job) {
  // The ranges as they were written, padding included; a job without ranges wrote its image
  // in one piece from the start of the application area.
  if (!job.plan.ranges.empty()) {
    return job.plan.ranges;
  }
  return {ImageRange{kApplicationPointer, job.loadedLength}};
}

bool nextRead(const FlashJob& job, uint32_t* pointer, uint16_t* length) {
  const std::vector<ImageRange> ranges = rangesToVerify(job);
  uint32_t range = job.readBack.range;
  uint32_t done = job.readBack.done;
  while (range < ranges.size() && done >= ranges[range].length) {
    range += 1;
    done = 0;
  }
  if (range >= ranges.size()) {
    return false;
  }
  *pointer = ranges[range].address + done;
  *length = static_cast<uint16_t>(std::min(ranges[range].length - done, kMaxReadLength));
  return true;
}

void compareReadBack(FlashJob& job, uint32_t pointer, const uint8_t* data, uint32_t length) {
  ReadBack& back = job.readBack;
  for (uint32_t i = 0; i < length && !back.mismatch; ++i) {
    const uint32_t offset = pointer + i - kApplicationPointer;
    const uint8_t expected = offset < kImageBufferSize ? job.image[offset] : 0xFF;
    if (data[i] != expected) {
      back.mismatch = true;
      back.mismatchAddress = pointer + i;
      back.expected = expected;
      back.actual = data[i];
    }
  }
  const std::vector<ImageRange> ranges = rangesToVerify(job);
  while (back.range < ranges.size() && back.done >= ranges[back.range].length) {
    back.range += 1;
    back.done = 0;
  }
  back.done += length;
  back.bytes += length;
}
