// Bit-level layout of classic CAN frames: fields, CRC-15 and bit stuffing.
#include "can/wire_time.h"

namespace {

constexpr uint16_t kCrc15Polynomial = 0x4599;
constexpr int kStuffAfter = 5;  // equal bits in a row before a stuff bit
// CRC delimiter, acknowledgement slot and delimiter, end of frame: never stuffed.
constexpr uint32_t kTrailerBits = 1 + 1 + 1 + 7;

// Takes the stuffed part of a frame bit by bit: counts the bits and the stuff bits they
// need, and keeps the CRC-15 of the bits before the CRC field.
struct BitStream {
  uint32_t bits = 0;
  uint32_t stuffed = 0;
  uint16_t crc = 0;
  int run = 0;
  bool last = false;

  void put(bool bit, bool intoCrc = true) {
    if (intoCrc) {
      const bool feedback = bit != (((crc >> 14) & 1u) != 0);
      crc = static_cast<uint16_t>((crc << 1) & 0x7FFF);
      if (feedback) {
        crc ^= kCrc15Polynomial;
      }
    }
    // After five equal bits a bit of the other value, which counts in the next run.
    if (bits == 0 || bit != last) {
      run = 1;
      last = bit;
    } else if (++run == kStuffAfter) {
      ++stuffed;
      last = !last;
      run = 1;
    }
    ++bits;
  }
  void put(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      put(((value >> i) & 1u) != 0);
    }
  }
};

}  // namespace

uint32_t frameBitsOnWire(const CanFrame& frame) {
  const bool extended = (frame.msgType & kMsgTypeExtended) != 0;
  const bool remote = (frame.msgType & kMsgTypeRemote) != 0;
  const uint32_t length = frame.len > 8 ? 8u : frame.len;
  BitStream stream;
  stream.put(false);  // start of frame
  if (extended) {
    stream.put(frame.id >> 18, 11);
    stream.put(true);  // substitute remote request
    stream.put(true);  // identifier extension
    stream.put(frame.id & 0x3FFFF, 18);
    stream.put(remote);
    stream.put(0, 2);  // r1, r0
  } else {
    stream.put(frame.id & 0x7FF, 11);
    stream.put(remote);
    stream.put(0, 2);  // identifier extension (dominant), r0
  }
  stream.put(length, 4);
  if (!remote) {
    for (uint32_t i = 0; i < length; ++i) {
      stream.put(frame.data[i], 8);
    }
  }
  const uint16_t crc = stream.crc;
  for (int i = 14; i >= 0; --i) {
    stream.put(((crc >> i) & 1u) != 0, false);
  }
  return stream.bits + stream.stuffed + kTrailerBits + kInterframeSpaceBits;
}

uint64_t frameMicrosOnWire(const CanFrame& frame, uint32_t bitsPerSecond) {
  const uint64_t bits = frameBitsOnWire(frame);
  return (bits * 1000000 + bitsPerSecond - 1) / bitsPerSecond;
}
