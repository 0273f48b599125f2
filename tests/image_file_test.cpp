// The image file's formats: Intel HEX and S-records written by tools we did not write
// (srec_cat from Debian's srecord, objcopy from binutils) read back byte for byte, every
// malformed record refused with its line and what is wrong, and whole runs: a HEX image
// flashed into the simulated device, and one for the wrong address refused with nothing sent.
#include "image/image_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "flash/memory_access.h"
#include "sim/sim_device.h"
#include "tests/support/expected_text.h"
#include "tests/support/test_rig.h"

namespace {

constexpr uint32_t kBase = 0x08010000;
constexpr uint32_t kLimit = 500000;

struct Placed {
  ImageRead read;
  std::vector<uint8_t> image;
};

Placed readText(ImageFormat format, const std::string& text) {
  Placed placed;
  placed.image.assign(kLimit, 0xFF);
  const ImageArea area{kBase, kLimit, placed.image.data()};
  placed.read = format == ImageFormat::IntelHex ? readIntelHex(text.data(), text.size(), area)
                                                : readSRecords(text.data(), text.size(), area);
  return placed;
}

bool haveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(ImageFormat, ByTheNamesEnding) {
  struct {
    const char* path;
    ImageFormat format;
  } const cases[] = {
      {"app.hex", ImageFormat::IntelHex},  {"APP.HEX", ImageFormat::IntelHex},
      {"a/b.ihex", ImageFormat::IntelHex}, {"app.s19", ImageFormat::SRecord},
      {"app.S28", ImageFormat::SRecord},   {"app.s37", ImageFormat::SRecord},
      {"app.srec", ImageFormat::SRecord},  {"app.Mot", ImageFormat::SRecord},
      {"app.bin", ImageFormat::Raw},       {"hex", ImageFormat::Raw},
      {"app.hex.bin", ImageFormat::Raw},   {"app.s20", ImageFormat::Raw},
      {"apphex", ImageFormat::Raw},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imageFormatOf(c.path), c.format) << c.path;
  }
}

// Files the two tools write from raw images at the application's address read back exactly.
TEST(ImageFormat, FilesFromSrecCatAndObjcopyReadBackByteForByte) {
  if (!haveTool("srec_cat") || !haveTool("objcopy")) {
    GTEST_SKIP() << "srec_cat or objcopy not found (apt-get install srecord binutils)";
  }
  TempWorkDir dir;
  struct Writer {
    const char* name;
    const char* command;  // %s: the raw file, then the output
    ImageFormat format;
  };
  const Writer writers[] = {
      {"srec_cat -intel", "srec_cat %s -binary -offset 0x08010000 -o %s -intel",
       ImageFormat::IntelHex},
      {"srec_cat -motorola", "srec_cat %s -binary -offset 0x08010000 -o %s -motorola",
       ImageFormat::SRecord},
      {"srec_cat -motorola with a start address",
       "srec_cat %s -binary -offset 0x08010000 -o %s -motorola -execution-start-address=0x08010000",
       ImageFormat::SRecord},
      {"objcopy ihex", "objcopy -I binary -O ihex --change-addresses=0x08010000 %s %s",
       ImageFormat::IntelHex},
      {"objcopy srec", "objcopy -I binary -O srec --change-addresses=0x08010000 %s %s",
       ImageFormat::SRecord},
  };
  // Sizes across the 64 KiB segments of HEX, up to the largest image.
  for (const size_t size : {1024u, 20000u, 65537u, 500000u}) {
    const std::vector<uint8_t> raw = TestRig::makeImage(size);
    TempWorkDir::writeFile("raw.bin", raw);
    for (const Writer& writer : writers) {
      SCOPED_TRACE(std::string(writer.name) + ", " + std::to_string(size) + " bytes");
      char command[256];
      std::snprintf(command, sizeof command, writer.command, "raw.bin", "out.txt");
      ASSERT_EQ(std::system(command), 0) << command;
      const Placed placed = readText(writer.format, TempWorkDir::readFile("out.txt"));
      ASSERT_TRUE(placed.read.ok) << placed.read.error;
      EXPECT_EQ(placed.read.length, size);
      EXPECT_TRUE(std::equal(raw.begin(), raw.end(), placed.image.begin()));
      EXPECT_EQ(placed.image[size == kLimit ? size - 1 : size], size == kLimit ? raw.back() : 0xFF);
    }
  }
}

// Gaps between records stay erased; the length runs to the highest byte given.
TEST(ImageFormat, GapsStayAtFFAndTheLengthEndsAtTheHighestByte) {
  const Placed placed = readText(ImageFormat::IntelHex,
                                 ":020000040801F1\n"
                                 ":020000001122CB\n"
                                 ":02001000334477\n"
                                 ":00000001FF\n");
  ASSERT_TRUE(placed.read.ok) << placed.read.error;
  EXPECT_EQ(placed.read.length, 0x12u);
  EXPECT_EQ(placed.image[0], 0x11);
  EXPECT_EQ(placed.image[1], 0x22);
  EXPECT_EQ(placed.image[2], 0xFF);
  EXPECT_EQ(placed.image[0x10], 0x33);
  EXPECT_EQ(placed.image[0x11], 0x44);
}

struct BadCase {
  const char* name;
  ImageFormat format;
  const char* text;
  const char* error;
};

TEST(ImageFormat, EveryMalformedFileIsRefusedWithItsLineAndWhatIsWrong) {
  const BadCase cases[] = {
      {"hex checksum", ImageFormat::IntelHex, ":020000040801F1\n:020000001122CC\n:00000001FF\n",
       "line 2: checksum 0xCC, expected 0xCB"},
      {"hex no colon", ImageFormat::IntelHex, "020000040801F1\n",
       "line 1: not a record (a record starts with ':')"},
      {"hex not hex", ImageFormat::IntelHex, ":0200000411ZZ00\n", "line 1: 'ZZ' is not a hex byte"},
      {"hex odd digits", ImageFormat::IntelHex, ":0200000411220\n",
       "line 1: an odd number of hex digits"},
      {"hex short", ImageFormat::IntelHex, ":0300000011228B\n",
       "line 1: its length does not match its byte count"},
      {"hex unknown type", ImageFormat::IntelHex, ":00000006FA\n",
       "line 1: unknown record type 06"},
      {"hex no end", ImageFormat::IntelHex, ":020000040801F1\n:020000001122CB\n",
       "no end-of-file record"},
      {"hex after the end", ImageFormat::IntelHex, ":00000001FF\n:020000001122CB\n",
       "line 2: a record after the end-of-file record"},
      {"hex overlap", ImageFormat::IntelHex,
       ":020000040801F1\n:020000001122CB\n:0100010033CB\n:00000001FF\n",
       "line 3: data at 0x08010001 given twice"},
      {"hex at the bootloader", ImageFormat::IntelHex,
       ":020000040800F2\n:020000001122CB\n:00000001FF\n",
       "line 2: data at 0x08000000 to 0x08000001, outside the application area 0x08010000 to "
       "0x0808A11F"},
      {"hex past the area", ImageFormat::IntelHex,
       ":020000040808EA\n:02A1200011220A\n:00000001FF\n",
       "line 2: data at 0x0808A120 to 0x0808A121, outside the application area 0x08010000 to "
       "0x0808A11F"},
      {"hex segment overrun", ImageFormat::IntelHex, ":020000040801F1\n:02FFFF001122CD\n",
       "line 2: data that runs past the end of its 64 KiB segment"},
      {"hex bad extended address", ImageFormat::IntelHex, ":03000004080100F0\n",
       "line 1: an extended address record that is not 2 bytes at 0000"},
      {"srec checksum", ImageFormat::SRecord, "S307080100001122BB\nS70508010000F1\n",
       "line 1: checksum 0xBB, expected 0xBC"},
      {"srec not a record", ImageFormat::SRecord, "X307080100001122BC\n",
       "line 1: not a record (a record starts with S and its type)"},
      {"srec reserved", ImageFormat::SRecord, "S4030000FC\n",
       "line 1: record type S4, which is reserved"},
      {"srec count", ImageFormat::SRecord, "S307080100001122BC\nS5030002FA\n",
       "line 2: a record count of 2, but 1 data records came"},
      {"srec cut short", ImageFormat::SRecord, "S307080100001122BC\n",
       "no termination record (S7, S8 or S9) or record count at its end"},
      {"srec late header", ImageFormat::SRecord, "S307080100001122BC\nS0030000FC\n",
       "line 2: a header record that is not the first"},
      {"srec outside", ImageFormat::SRecord, "S307080000001122BD\nS70508010000F1\n",
       "line 1: data at 0x08000000 to 0x08000001, outside the application area 0x08010000 to "
       "0x0808A11F"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Placed placed = readText(c.format, c.text);
    EXPECT_FALSE(placed.read.ok);
    EXPECT_EQ(placed.read.error, c.error);
  }
}

// A whole run from a HEX file made by srec_cat flashes the device byte for byte; the same data
// at the bootloader's address is refused before the adapter is opened: nothing is sent.
TEST(ImageFormat, AHexFileFlashesAndOneForTheWrongAddressIsRefused) {
  if (!haveTool("srec_cat")) {
    GTEST_SKIP() << "srec_cat not found (apt-get install srecord)";
  }
  TestRig rig;
  rig.bus.tracing = true;
  SimDevice* device = simDeviceAttach(rig.bus, SimDeviceOptions{});
  const std::vector<uint8_t> raw = TestRig::makeImage(20000);
  TempWorkDir::writeFile("raw.bin", raw);
  ASSERT_EQ(std::system("srec_cat raw.bin -binary -offset 0x08010000 -o app.hex -intel"), 0);
  ASSERT_EQ(std::system("srec_cat raw.bin -binary -offset 0x08000000 -o whole.hex -intel"), 0);

  rig.run(TestRig::options("whole.hex"));
  EXPECT_EQ(rig.vp.console,
            "Invalid image file whole.hex, line 2: data at 0x08000000 to 0x0800001F, outside the "
            "application area 0x08010000 to 0x0808A11F.\n\n" +
                kPause);
  EXPECT_EQ(rig.bus.initializeCalls, 0u);
  EXPECT_TRUE(rig.bus.trace.empty());

  rig.vp.console.clear();
  rig.run(TestRig::options("app.hex"));
  EXPECT_EQ(rig.job->outcome, JobOutcome::Succeeded);
  EXPECT_EQ(simDeviceBytesWritten(*device), 20000u);
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), simDeviceFlash(*device)));
  EXPECT_TRUE(simDeviceViolations(*device).empty());
  simDeviceDestroy(device);
}

}  // namespace
