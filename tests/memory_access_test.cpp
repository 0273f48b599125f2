// DM14 bytes, DM15 decoding and the seed-to-key function, from the bootloader's byte
// examples.
#include "flash/memory_access.h"

#include <gtest/gtest.h>

#include <array>

#include "build_config.h"
#include "can/seed_key.h"

namespace {

using Bytes = std::array<uint8_t, 8>;

// One call of the encoder. In the eight bytes the pointer fills bytes 2 to 5 and the key bytes 6
// and 7, both low byte first.
struct RequestCase {
  const char* name;
  MemCommand command;
  uint32_t pointer;
  uint16_t key;
  // Only 11 bits travel: the low eight in byte 0 and the top three in bits 5 to 7 of byte 1.
  uint16_t length;
  Bytes expected;
};

TEST(MemoryRequest, EncodesTheBootloaderExamples) {
  // Byte 1 also holds the command in bits 1 to 3, with bit 0 set. A write of 1024 bytes, 0x400,
  // gives 0x80 for the length, 0x04 for command 2 and 0x01, together 0x85. The command 0x0E loses
  // its top bit and becomes 6, which gives the same 0x0D as the boot load.
  const RequestCase cases[] = {
      {"boot load",
       MemCommand::BootLoad,
       0x08000000,
       0x0001,
       0,
       {0x00, 0x0D, 0x00, 0x00, 0x00, 0x08, 0x01, 0x00}},
      {"erase",
       MemCommand::Erase,
       0x08010000,
       0xBEEF,
       1,
       {0x01, 0x01, 0x00, 0x00, 0x01, 0x08, 0xEF, 0xBE}},
      {"write",
       MemCommand::Write,
       0x08010400,
       0x0001,
       1024,
       {0x00, 0x85, 0x00, 0x04, 0x01, 0x08, 0x01, 0x00}},
      {"operation completed",
       MemCommand::OperationCompleted,
       0x08000000,
       0xFFFF,
       0,
       {0x00, 0x09, 0x00, 0x00, 0x00, 0x08, 0xFF, 0xFF}},
      {"length 2047",
       MemCommand::Write,
       0x08010000,
       0xFFFF,
       2047,
       {0xFF, 0xE5, 0x00, 0x00, 0x01, 0x08, 0xFF, 0xFF}},
      {"length 2048 travels as 0",
       MemCommand::Write,
       0x08010000,
       0xFFFF,
       2048,
       {0x00, 0x05, 0x00, 0x00, 0x01, 0x08, 0xFF, 0xFF}},
      {"command cut to 3 bits",
       static_cast<MemCommand>(0x0E),
       0x12345678,
       0x0000,
       0,
       {0x00, 0x0D, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so no byte can be left over from the case before.
    Bytes out{};
    encodeMemoryRequest(c.command, c.pointer, c.key, c.length, out.data());
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

struct ResponseCase {
  Bytes data;
  // Built like the request's length: byte 1 of 0x81 has 4 in its top three bits, and 4 x 256 is
  // 1024.
  uint16_t allowedLength;
  // Bits 1 to 3 of byte 1: 0x09 gives 4 and 0x0B gives 5.
  uint8_t status;
  // Bytes 6 and 7, low byte first: 0x34, 0x12 is the seed 0x1234.
  uint16_t seed;
};

TEST(MemoryResponse, DecodesEveryBitPattern) {
  const ResponseCase cases[] = {
      {{0x00, 0x81, 0, 0, 0, 0, 0xFF, 0xFF}, 1024, 0, 0xFFFF},           // Proceed
      {{0x00, 0x09, 0, 0, 0, 0, 0xFF, 0xFF}, 0, 4, 0xFFFF},              // completed
      {{0x00, 0x0B, 0, 0, 0, 0, 0xFF, 0xFF}, 0, 5, 0xFFFF},              // failed
      {{0x00, 0x03, 0, 0, 0, 0, 0xFF, 0xFF}, 0, 1, 0xFFFF},              // busy
      {{0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF}, 2047, 7, 0xFFFF},           // all set
      {{0x00, 0x01, 0xAA, 0xBB, 0xCC, 0xDD, 0x34, 0x12}, 0, 0, 0x1234},  // seed
      {{0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x34, 0x12}, 0, 0, 0x1234},  // bytes 2-5 ignored
      {{0x10, 0x10, 0, 0, 0, 0, 0xFF, 0xFF}, 0x10, 0, 0xFFFF},           // reserved bit 4
  };
  for (const auto& c : cases) {
    CanFrame frame{};
    frame.len = 3;  // the length byte is not consulted
    for (size_t i = 0; i < 8; ++i) frame.data[i] = c.data[i];
    const MemResponse r = parseMemoryResponse(frame);
    EXPECT_EQ(r.allowedLength, c.allowedLength);
    // Compared as a number, so the table can hold the raw three bits, including 7 where all of
    // them are set.
    EXPECT_EQ(static_cast<uint8_t>(r.status), c.status);
    EXPECT_EQ(r.seed, c.seed);
  }
}

TEST(MemoryRequest, DecodesWhatItEncodes) {
  // In this struct the length comes before the pointer, unlike the encoder's argument list above.
  // The second row sets all bits of length, pointer and key, so a field spilling into its
  // neighbour would show. The last row's extra true marks a spatial pointer.
  const MemRequest requests[] = {{MemCommand::Write, 1024, 0x08010400, 0x0001},
                                 {MemCommand::EdcpGeneration, 2047, 0xFFFFFFFF, 0xFFFF},
                                 {MemCommand::Erase, 0, 0, 0},
                                 {MemCommand::Read, 16, 0x08010000, 0x0001, true}};
  for (const MemRequest& request : requests) {
    Bytes out{};
    // This overload takes the whole struct and is the one that can carry the pointer type.
    encodeMemoryRequest(request, out.data());
    // Byte 1 bit 4 is the pointer type: set only for a spatial pointer.
    EXPECT_EQ((out[1] & 0x10) != 0, request.spatialPointer);
    const MemRequest back = decodeMemoryRequest(out.data());
    EXPECT_EQ(back.command, request.command);
    EXPECT_EQ(back.length, request.length);
    EXPECT_EQ(back.pointer, request.pointer);
    EXPECT_EQ(back.key, request.key);
    EXPECT_EQ(back.spatialPointer, request.spatialPointer);
  }
}

TEST(MemoryResponse, EncodesAsDevicesSendIt) {
  // Responses as a device would build them. In the third row status 5 gives 0x0A, and the reserved
  // bits 0 and 4 add 0x11, which makes 0x1B. The error indicator follows in bytes 2 to 4, low byte
  // first, and the extension in byte 5.
  struct Case {
    MemResponse response;
    Bytes expected;
  } const cases[] = {
      // A Proceed for 1024 bytes without a seed: the reserved bits 0 and 4 set.
      {{1024, MemStatus::Proceed, kNoSeed}, {0x00, 0x91, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      // A seed of 0x1234 travels low byte first.
      {{0, MemStatus::Proceed, 0x1234}, {0x00, 0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0x34, 0x12}},
      // Operation Failed with the error indicator 0x001003 (invalid key).
      {{0, MemStatus::OperationFailed, kNoSeed, 0x001003, kEdcpExtensionError},
       {0x00, 0x1B, 0x03, 0x10, 0x00, 0x06, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    Bytes out{};
    encodeMemoryResponse(c.response, out.data());
    EXPECT_EQ(out, c.expected);
    // Decoding the bytes just written must give back each field. The first two rows leave the
    // error indicator and extension at their defaults, so those defaults have to match what bytes
    // of 0xFF decode to.
    const MemResponse back = decodeMemoryResponse(out.data());
    EXPECT_EQ(back.allowedLength, c.response.allowedLength);
    EXPECT_EQ(back.status, c.response.status);
    EXPECT_EQ(back.seed, c.response.seed);
    EXPECT_EQ(back.errorIndicator, c.response.errorIndicator);
    EXPECT_EQ(back.extension, c.response.extension);
    // Only the row sent with the error extension may report an indicator; the bytes of 0xFF in the
    // others must not be read as one.
    EXPECT_EQ(carriesErrorIndicator(back), c.response.extension == kEdcpExtensionError);
  }
}

TEST(MemoryResponse, ErrorIndicatorByExtensionOnly) {
  // Extension 0x07 announces an error indicator just as 0x06 does in the test above, here with
  // 0x000012 in bytes 2 to 4.
  const Bytes withTime{0x00, 0x1B, 0x12, 0x00, 0x00, 0x07, 0x10, 0x00};
  EXPECT_TRUE(carriesErrorIndicator(decodeMemoryResponse(withTime.data())));
  // The same bytes 2-4 with extension 0xFF are an EDC parameter, not an error.
  const Bytes plain{0x00, 0x1B, 0x12, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
  EXPECT_FALSE(carriesErrorIndicator(decodeMemoryResponse(plain.data())));
}

TEST(MemoryError, TableGivesGroupAndMeaning) {
  // A code without a text of its own still gets the group of its range: 0x0001AB is an addressing
  // error, though unnamed. A code outside the ranges, such as 0x123456, falls to Other.
  struct Row {
    uint32_t code;
    MemErrorGroup group;
    const char* meaning;
  } const rows[] = {
      {0x000000, MemErrorGroup::General, "no error"},
      {0x000003, MemErrorGroup::General, "an unnamed general error"},
      {0x000010, MemErrorGroup::Busy, "busy with an erase"},
      {0x00001F, MemErrorGroup::Busy, "busy, unspecified"},
      {0x000022, MemErrorGroup::Edc, "FLASH verify on write failed"},
      {0x000103, MemErrorGroup::Addressing, "address out of range"},
      {0x0001AB, MemErrorGroup::Addressing, "an unnamed addressing error"},
      {0x001003, MemErrorGroup::Security, "invalid key"},
      {0x001002, MemErrorGroup::Security, "invalid user level"},
      {0x0010FF, MemErrorGroup::Security, "an unnamed security error"},
      {0x010000, MemErrorGroup::Abort, "aborted by an external process"},
      {0x123456, MemErrorGroup::Other, "a code outside the table"},
  };
  for (const Row& row : rows) {
    // The failure message prints the code in hexadecimal, the form used in the table.
    EXPECT_EQ(memErrorGroup(row.code), row.group) << std::hex << row.code;
    EXPECT_EQ(memErrorMeaning(row.code), row.meaning) << std::hex << row.code;
  }
}

TEST(SeedKey, ShiftRegisterIsTheMsbFirstCrc) {
  // The check value of CRC-16 with initial 0xFFFF and polynomial 0x1021 (CCITT-FALSE).
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(crc16Msb(check, 9, 0xFFFF, 0x1021), 0x29B1);
  // With no bytes to shift in, the register comes back as its initial value.
  EXPECT_EQ(crc16Msb(check, 0, 0xFFFF, 0x1021), 0xFFFF);
}

TEST(SeedKey, KeyIsTheRegisterWithItsBytesExchanged) {
  // The keys below depend on both constants, so a build configured with others skips this test
  // instead of failing it.
  if (kBuildKeyInitialValue != 0xFFFF || kBuildKeyPolynomial != 0x1021) {
    GTEST_SKIP() << "expected keys are for the default key constants";
  }
  // For seed 0x0000 the register ends at 0x1D0F, and exchanging its two bytes gives the key
  // 0x0F1D.
  struct {
    uint16_t seed, key;
  } const cases[] = {{0x1234, 0x2DE6}, {0x0000, 0x0F1D}, {0xABCD, 0x8679}, {0xFFFE, 0x3133}};
  for (const auto& c : cases) {
    EXPECT_EQ(keyFromSeed(c.seed), c.key) << std::hex << c.seed;
  }
}

}  // namespace
