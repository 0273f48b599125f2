// Ranges to read back, Reads of at most a DM16's worth, and the byte-for-byte compare.
#include "flash/read_back.h"

#include <algorithm>

#include "flash/memory_access.h"

bool leavesFlashAlone(const FlashJob& job) {
  return job.settings.verify == VerifyMode::Only || !job.settings.readPath.empty();
}

std::vector<ImageRange> rangesToVerify(const FlashJob& job) {
  if (!job.settings.readPath.empty()) {
    return job.settings.readRanges;  // --read: what the operator asked for
  }
  // The ranges as they were written, padding included; a job without ranges wrote its image
  // in one piece from the start of the application area.
  if (!job.plan.ranges.empty()) {
    return job.plan.ranges;
  }
  return {ImageRange{job.settings.profile.applicationStart, job.loadedLength}};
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

namespace {

// The bytes of a Read that the compare covers, as runs: after --verify every byte written,
// the 0xFF of merged gaps, of the padding to whole words and of a short range grown to what
// the transport carries included; with --verify-only only the image's own data, since a
// device flashed by another tool may hold anything there (srec_cat and objcopy fill with
// 0x00).
std::vector<ImageRange> comparedRuns(const FlashJob& job, uint32_t pointer, uint32_t length) {
  const std::vector<ImageRange>& data = job.plan.dataRuns;
  if (job.settings.verify != VerifyMode::Only || data.empty()) {
    return {ImageRange{pointer, length}};
  }
  const uint64_t end = uint64_t{pointer} + length;
  std::vector<ImageRange> runs;
  auto run = std::partition_point(data.begin(), data.end(), [pointer](const ImageRange& r) {
    return uint64_t{r.address} + r.length <= pointer;
  });
  for (; run != data.end() && run->address < end; ++run) {
    const uint32_t first = std::max(run->address, pointer);
    const auto last = static_cast<uint32_t>(std::min(uint64_t{run->address} + run->length, end));
    runs.push_back(ImageRange{first, last - first});
  }
  return runs;
}

}  // namespace

void compareReadBack(FlashJob& job, uint32_t pointer, const uint8_t* data, uint32_t length) {
  ReadBack& back = job.readBack;
  const bool copying = !job.settings.readPath.empty();
  if (copying) {
    job.readCopy.bytes.insert(job.readCopy.bytes.end(), data, data + length);
  }
  for (const ImageRange& run :
       copying ? std::vector<ImageRange>{} : comparedRuns(job, pointer, length)) {
    for (uint32_t at = run.address; at < run.address + run.length && !back.mismatch; ++at) {
      const uint32_t offset = at - job.settings.profile.applicationStart;
      const uint8_t expected = offset < kImageBufferSize ? job.image[offset] : 0xFF;
      const uint8_t actual = data[at - pointer];
      if (actual != expected) {
        back.mismatch = true;
        back.mismatchAddress = at;
        back.expected = expected;
        back.actual = actual;
      } else {
        back.bytes += 1;
      }
    }
  }
  const std::vector<ImageRange> ranges = rangesToVerify(job);
  while (back.range < ranges.size() && back.done >= ranges[back.range].length) {
    back.range += 1;
    back.done = 0;
  }
  back.done += length;
  back.readBytes += length;
}
