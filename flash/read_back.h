// What --verify and --verify-only read back: the ranges of the application area that hold
// the image, cut into Reads, and the compare of the bytes that came with the image's own.
#pragma once
#include <cstdint>
#include <vector>

#include "can/j1939.h"
#include "flash/job.h"

// A Read's DM16 is its count byte and the data: at most 1785 bytes over the transport.
inline constexpr uint32_t kMaxReadLength = kTpMaxMessageSize - 1;

// --verify-only and --read write nothing: a failed read-back still ends with the final Boot
// Load that leaves the device as it was found.
bool leavesFlashAlone(const FlashJob& job);
// The ranges that were (or, with --verify-only, should have been) written from the image.
std::vector<ImageRange> rangesToVerify(const FlashJob& job);
// The next Read of the read-back: false once every range is done.
bool nextRead(const FlashJob& job, uint32_t* pointer, uint16_t* length);
// --read: keeps the bytes instead (`pointer` is the next after those kept before).
// Compares `length` bytes the device read at `pointer` with the image (with --verify-only,
// those of the image's own data only) and counts them as done; the bytes found equal are
// counted, and the first byte that differs is kept in the job's read-back record.
void compareReadBack(FlashJob& job, uint32_t pointer, const uint8_t* data, uint32_t length);
