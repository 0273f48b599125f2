// The image file's formats: Intel HEX and S-records written by tools we did not write
// (srec_cat from Debian's srecord, objcopy from binutils) read back byte for byte, every
// malformed record refused with its line and what is wrong, ELF files of each class and byte
// order, the format from the content, the ranges to write, and whole runs: a HEX image
// flashed into the simulated device, and one for the wrong address refused with nothing sent.
#include "image/image_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "flash/memory_access.h"
#include "image/image_range.h"
#include "sim/device/sim_device.h"
#include "tests/support/expected_text.h"
#include "tests/support/test_rig.h"

namespace {

// Every reader in these tests places data into an area that starts here and holds kLimit bytes, so
// the last address inside is 0x08010000 + 500000 - 1 = 0x0808A11F. The expected error texts, the
// srec_cat and objcopy command lines and the record texts spell these addresses out, so a change
// to either constant has to be carried into them by hand.
constexpr uint32_t kBase = 0x08010000;
constexpr uint32_t kLimit = 500000;

// The result of one read together with the buffer it filled, so a test can check both the verdict
// and the bytes. Index 0 of the image stands for kBase.
struct Placed {
  ImageRead read;
  std::vector<uint8_t> image;
};

// Runs one of the two text readers over a string held in memory. Any format other than IntelHex
// goes to the S-record reader, so Raw and Elf must not be passed here.
Placed readText(ImageFormat format, const std::string& text) {
  Placed placed;
  // The buffer gets its full size before the area takes its data pointer, since a later resize
  // could move it. The 0xFF fill lets a test tell bytes the reader never touched from bytes it
  // wrote.
  placed.image.assign(kLimit, 0xFF);
  const ImageArea area{kBase, kLimit, placed.image.data()};
  placed.read = format == ImageFormat::IntelHex ? readIntelHex(text.data(), text.size(), area)
                                                : readSRecords(text.data(), text.size(), area);
  return placed;
}

// The shell's own lookup answers through its exit status: 0 means the name was found. Its output
// goes to /dev/null so the test log stays readable.
bool haveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Only the last extension counts, without regard to case: app.hex.bin is Raw although .hex stands
// inside it. The dot is needed too, so "hex" and "apphex" are Raw, and an S ending outside the
// known ones, such as .s20, is Raw as well.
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
  // The shell commands below use bare file names, as the write and read helpers do, so all of them
  // have to work in the same directory while this object lives.
  TempWorkDir dir;
  struct Writer {
    const char* name;
    const char* command;  // %s: the raw file, then the output
    ImageFormat format;
  };
  // Each command is a printf format with exactly two %s, the input first and the output second.
  // The offset in each is kBase written out, which is what makes the data land at index 0 of the
  // image.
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
      // out.txt is written anew by each tool, so the test stops on a failed command; going on
      // could read the file the previous writer left and pass for the wrong reason.
      ASSERT_EQ(std::system(command), 0) << command;
      const Placed placed = readText(writer.format, TempWorkDir::readFile("out.txt"));
      ASSERT_TRUE(placed.read.ok) << placed.read.error;
      EXPECT_EQ(placed.read.length, size);
      EXPECT_TRUE(std::equal(raw.begin(), raw.end(), placed.image.begin()));
      // The byte just after the data must still be erased. At the largest size that index would
      // lie past the end of the buffer, so the last data byte is checked there instead.
      EXPECT_EQ(placed.image[size == kLimit ? size - 1 : size], size == kLimit ? raw.back() : 0xFF);
    }
  }
}

// Gaps between records stay erased; the length runs to the highest byte given.
TEST(ImageFormat, GapsStayAtFFAndTheLengthEndsAtTheHighestByte) {
  // The first record sets the upper address half to 0x0801, so offset 0000 is kBase. Two bytes at
  // 0x0000 and two at 0x0010 give a length of 0x10 + 2 = 0x12, although only four bytes were
  // supplied.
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

// One broken file and the exact text of its refusal. The error is compared whole, so a change of
// wording in a reader has to be made here too.
struct BadCase {
  const char* name;
  ImageFormat format;
  const char* text;
  const char* error;
};

TEST(ImageFormat, EveryMalformedFileIsRefusedWithItsLineAndWhatIsWrong) {
  // Where a case is not about the checksum, its complete records carry a valid one, so the fault
  // under test is the one reported. A HEX checksum makes the record's bytes add up to 0: 02 + 11 +
  // 22 = 0x35, hence 0xCB. An S-record's is the complement of the sum: 07 + 08 + 01 + 11 + 22 =
  // 0x43, hence 0xBC. Some texts simply stop after the bad record, since reading ends there. A
  // fault that belongs to the file as a whole, such as a lacking end record, carries no line
  // number.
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
      {"hex after a byte-order mark and a blank line, checksum", ImageFormat::IntelHex,
       "\xEF\xBB\xBF\r\n:020000040801F1\r\n:020000001122CC\r\n:00000001FF\r\n",
       "line 3: checksum 0xCC, expected 0xCB"},
      {"hex blank line amid the records", ImageFormat::IntelHex,
       ":020000040801F1\n\n:020000001122CB\n:00000001FF\n",
       "line 2: not a record (a record starts with ':')"},
      {"srec after blank lines, count", ImageFormat::SRecord,
       " \n\t\nS307080100001122BC\nS5030002FA\n",
       "line 4: a record count of 2, but 1 data records came"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Placed placed = readText(c.format, c.text);
    EXPECT_FALSE(placed.read.ok);
    EXPECT_EQ(placed.read.error, c.error);
  }
}

// A file saved by an editor: a UTF-8 byte-order mark and blank or white-space lines before the
// first record are no part of the records. The lines keep their numbers as the editor shows them.
TEST(ImageFormat, AByteOrderMarkAndBlankLinesBeforeTheFirstRecordAreSkipped) {
  // Each text is checked twice, by the detector and by the reader, because both have to skip the
  // same leading bytes: a file recognised as HEX but then refused at its first line would be of no
  // use.
  const struct {
    const char* name;
    ImageFormat format;
    std::string text;
  } cases[] = {
      {"hex with a byte-order mark", ImageFormat::IntelHex,
       "\xEF\xBB\xBF:020000040801F1\r\n:020000001122CB\r\n:00000001FF\r\n"},
      {"hex after blank and white-space lines", ImageFormat::IntelHex,
       "\n  \r\n\t\n:020000040801F1\n:020000001122CB\n:00000001FF\n"},
      {"hex after a byte-order mark alone on its line", ImageFormat::IntelHex,
       "\xEF\xBB\xBF\r\n\r\n:020000040801F1\r\n:020000001122CB\r\n:00000001FF\r\n"},
      {"srec with a byte-order mark and a blank line", ImageFormat::SRecord,
       "\xEF\xBB\xBF\nS307080100001122BC\nS70508010000F1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(imageFormatOfContent(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()),
              c.format);
    const Placed placed = readText(c.format, c.text);
    ASSERT_TRUE(placed.read.ok) << placed.read.error;
    // All four texts carry the same two data bytes at kBase, so one set of checks serves them all.
    EXPECT_EQ(placed.read.dataBytes, 2u);
    EXPECT_EQ(placed.image[0], 0x11);
    EXPECT_EQ(placed.image[1], 0x22);
  }
}

// A whole run from a HEX file made by srec_cat flashes the device byte for byte; the same data
// at the bootloader's address is refused before the adapter is opened: nothing is sent.
TEST(ImageFormat, AHexFileFlashesAndOneForTheWrongAddressIsRefused) {
  if (!haveTool("srec_cat")) {
    GTEST_SKIP() << "srec_cat not found (apt-get install srecord)";
  }
  TestRig rig;
  // Switched on before the first run, so that the empty trace checked after the refusal shows that
  // no traffic took place.
  rig.bus.tracing = true;
  SimDevice* device = simDeviceAttach(rig.bus, SimDeviceOptions{});
  const std::vector<uint8_t> raw = TestRig::makeImage(20000);
  TempWorkDir::writeFile("raw.bin", raw);
  ASSERT_EQ(std::system("srec_cat raw.bin -binary -offset 0x08010000 -o app.hex -intel"), 0);
  // 20000 bytes from 0x08000000 end at 0x08004E1F, well below the area, so no part of this file
  // could be flashed.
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
  // 20000 is a multiple of the 4-byte word, so no padding is added and the device's count equals
  // the file's data exactly.
  EXPECT_EQ(simDeviceBytesWritten(*device), 20000u);
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), simDeviceFlash(*device)));
  EXPECT_TRUE(simDeviceViolations(*device).empty());
  // The flash pointer and the violation list are read through the device, so it is destroyed only
  // after the last check.
  simDeviceDestroy(device);
}

TEST(ImageFormat, TheContentNamesTheFormat) {
  // The ELF magic is split into two literals because E is a hex digit and would otherwise be taken
  // into the \x7F escape. Contents are std::string, with an explicit length where needed, because
  // the binary case starts with a zero byte that would end a C string at once.
  struct {
    const char* name;
    std::string content;
    ImageFormat format;
  } const cases[] = {
      {"ELF magic",
       std::string("\x7F"
                   "ELF\x01\x01\x01",
                   7),
       ImageFormat::Elf},
      {"HEX record", ":020000040801F1\r\n:00000001FF\r\n", ImageFormat::IntelHex},
      {"HEX end record alone", ":00000001FF", ImageFormat::IntelHex},
      {"S0 header", "S00600004844521B\nS9030000FC\n", ImageFormat::SRecord},
      {"S3 first", "S307080100001122BC\n", ImageFormat::SRecord},
      {"colon, then text", ":hello world\n", ImageFormat::Raw},
      {"record too short", ":0000\n", ImageFormat::Raw},
      {"odd digits", ":00000001FFF\n", ImageFormat::Raw},
      {"S without its type", "Sx0600004844521B\n", ImageFormat::Raw},
      {"half an ELF magic",
       std::string("\x7F"
                   "EL",
                   3),
       ImageFormat::Raw},
      {"empty", "", ImageFormat::Raw},
      {"byte-order mark, then a HEX record", "\xEF\xBB\xBF:00000001FF\r\n", ImageFormat::IntelHex},
      {"blank lines, then an S-record", "\r\n \n\t\v\f\r\nS9030000FC\n", ImageFormat::SRecord},
      {"byte-order mark and blank lines, then a HEX record", "\xEF\xBB\xBF\n\n:00000001FF\n",
       ImageFormat::IntelHex},
      {"byte-order mark, then text", "\xEF\xBB\xBFhello\n:00000001FF\n", ImageFormat::Raw},
      {"byte-order mark and blank lines only", "\xEF\xBB\xBF\n \n", ImageFormat::Raw},
      {"half a byte-order mark, then a record", "\xEF\xBB:00000001FF\n", ImageFormat::Raw},
      {"binary", std::string("\x00\x10\x00\x20\x91\x01\x01\x08", 8), ImageFormat::Raw},
  };
  // The first line that is not blank decides. A byte-order mark followed by text stays Raw even
  // though a sound HEX record comes on the next line, and only a complete mark is skipped: two of
  // its three bytes make the file Raw.
  for (const auto& c : cases) {
    EXPECT_EQ(
        imageFormatOfContent(reinterpret_cast<const uint8_t*>(c.content.data()), c.content.size()),
        c.format)
        << c.name;
  }
  // Starting from Raw, the checks show that the parser really stores its answer. The names it
  // takes are not the file endings: "ihex" is refused here although a path ending in .ihex counts
  // as Intel HEX.
  ImageFormat format = ImageFormat::Raw;
  EXPECT_TRUE(parseImageFormat("elf", format));
  EXPECT_EQ(format, ImageFormat::Elf);
  EXPECT_TRUE(parseImageFormat("srec", format));
  EXPECT_EQ(format, ImageFormat::SRecord);
  EXPECT_FALSE(parseImageFormat("ihex", format));
  EXPECT_FALSE(parseImageFormat("", format));
}

// Runs closer than a block become one range; each range is whole words, at least 8 bytes,
// and stays inside the area.
TEST(ImageRanges, RunsMergeAndPadAsTheyAreSent) {
  // Worked numbers: with a gap of 1023 the two runs span 16 + 1023 + 16 = 1055 bytes, rounded up
  // to 1056, while a gap of exactly 1024 keeps them apart. Five bytes at 0x102 end at 0x107, so
  // whole words cover 0x100 to 0x108. Two bytes at the very end of the area cannot grow upwards,
  // so the range starts 8 bytes before the end.
  struct {
    const char* name;
    std::vector<ImageRange> runs;
    std::vector<ImageRange> ranges;
  } const cases[] = {
      {"one run", {{kBase, 4096}}, {{kBase, 4096}}},
      {"a raw length gains its last word", {{kBase, 1025}}, {{kBase, 1028}}},
      {"a gap of a block stays",
       {{kBase, 16}, {kBase + 16 + 1024, 16}},
       {{kBase, 16}, {kBase + 1040, 16}}},
      {"a gap under a block merges", {{kBase, 16}, {kBase + 16 + 1023, 16}}, {{kBase, 1056}}},
      {"unaligned ends grow to words", {{kBase + 0x102, 5}}, {{kBase + 0x100, 8}}},
      {"one byte becomes 8", {{kBase + 0x20000, 1}}, {{kBase + 0x20000, 8}}},
      {"at the area's end, it grows down", {{kBase + kLimit - 2, 2}}, {{kBase + kLimit - 8, 8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last two arguments are the block size, which decides whether a gap is bridged, and the
    // least length of a range.
    const std::vector<ImageRange> ranges = writeRangesFor(c.runs, kBase, kLimit, 1024, 8);
    // A different count stops the test here, since the loop indexes both lists with the same i.
    ASSERT_EQ(ranges.size(), c.ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_EQ(ranges[i].address, c.ranges[i].address) << i;
      EXPECT_EQ(ranges[i].length, c.ranges[i].length) << i;
    }
  }
}

// The fingerprint is of the bytes as they go out: the ranges one after the other, padding
// included, gaps between ranges left out; sha256sum of the same bytes agrees.
TEST(ImageRanges, TheDigestIsOfTheBytesAsSent) {
  if (!haveTool("sha256sum")) {
    GTEST_SKIP() << "sha256sum not found (coreutils)";
  }
  TempWorkDir dir;
  std::vector<uint8_t> image = TestRig::makeImage(8192);
  // The image's first byte stands for kBase, so these ranges are bytes 4 to 15 and 4096 to 4195 of
  // the buffer. Neither starts at 0, so a digest that forgot to subtract the base or to honour the
  // offset would differ.
  const std::vector<ImageRange> ranges{{kBase + 4, 12}, {kBase + 4096, 100}};
  // The expected byte stream is put together by hand, 12 + 100 = 112 bytes, so that sha256sum
  // judges independently of the code under test.
  std::vector<uint8_t> sent(image.begin() + 4, image.begin() + 16);
  sent.insert(sent.end(), image.begin() + 4096, image.begin() + 4196);
  TempWorkDir::writeFile("sent.bin", sent);
  ASSERT_EQ(std::system("sha256sum sent.bin > sum.txt"), 0);
  // sha256sum prints the digest in lower-case hex, two spaces, the file name and a newline, so the
  // name given to the command is part of the comparison.
  EXPECT_EQ(sentImageSha256(image.data(), kBase, ranges) + "  sent.bin\n",
            TempWorkDir::readFile("sum.txt"));
}

// With cropping, data outside the area is dropped and listed, what lies inside is kept, a
// record that straddles the area's start included.
TEST(ImageFormat, CroppingKeepsTheAreaAndListsTheRest) {
  std::vector<uint8_t> image(kLimit, 0xFF);
  // The fourth field turns cropping on. Where the other tests leave it out, the same kind of data
  // makes the read fail.
  const ImageArea area{kBase, kLimit, image.data(), true};
  const std::string text =
      "S307080000001122BD\n"  // bootloader data
      "S3070800FFFF33447B\n"  // 0x0800FFFF and 0x08010000: straddles the start
      "S30708010010556624\n"  // application data
      "S70508010000F1\n";
  const ImageRead read = readSRecords(text.data(), text.size(), area);
  ASSERT_TRUE(read.ok) << read.error;
  // Dropped ranges have inclusive ends, so a single byte has the same first and last. The
  // straddling record is split: 0x33 at 0x0800FFFF is dropped, and 0x44 at 0x08010000 becomes
  // image[0].
  ASSERT_EQ(read.dropped.size(), 2u);
  EXPECT_EQ(read.dropped[1].first, 0x0800FFFFu);
  EXPECT_EQ(read.dropped[1].last, 0x0800FFFFu);
  EXPECT_EQ(read.dropped[0].first, 0x08000000u);
  EXPECT_EQ(read.dropped[0].last, 0x08000001u);
  EXPECT_EQ(read.dataBytes, 3u);  // 0x44 and 0x5566
  EXPECT_EQ(image[0], 0x44);
  EXPECT_EQ(image[0x10], 0x55);
  // Bytes kept from different records stay separate runs while there is a gap between them: one
  // byte at kBase, then two at kBase + 0x10.
  ASSERT_EQ(read.runs.size(), 2u);
  EXPECT_EQ(read.runs[0].address, kBase);
  EXPECT_EQ(read.runs[0].length, 1u);
  EXPECT_EQ(read.runs[1].address, kBase + 0x10);
  EXPECT_EQ(read.runs[1].length, 2u);
}

// An ELF file as the tests write it: a file header, program headers right behind it, and
// `size` bytes in all, the bytes after the headers a counting pattern.
struct ElfSegment {
  // 1 is a loadable segment; the tests use 4, a note, as a type whose bytes must be ignored.
  uint32_t type;
  uint64_t offset;
  uint64_t address;  // physical
  uint64_t fileSize;
  // May be larger than fileSize, in which case the rest is memory the file holds no bytes for. A
  // smaller value is a malformed segment, which one of the tests relies on.
  uint64_t memorySize;
};

// Builds the file in the layout of the chosen class and byte order without checking the segments,
// so a test can ask for offsets, sizes and addresses that make no sense. The size is a minimum:
// the file grows when the headers need more room.
std::vector<uint8_t> makeElf(bool is64, bool big, const std::vector<ElfSegment>& segments,
                             size_t size) {
  const size_t header = is64 ? 64 : 52;
  const size_t entry = is64 ? 56 : 32;
  std::vector<uint8_t> file(std::max(size, header + entry * segments.size()));
  // Since 7 is odd, 256 bytes in a row all differ under this pattern, so a segment copied from a
  // slightly wrong offset shows up in the comparison.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 7 + 3);
  // Writes the low `width` bytes of a value in the file's byte order. The value 2 at width 2 gives
  // 02 00 in a little-endian file and 00 02 in a big-endian one. A 32-bit file uses width 4 for
  // addresses, which cuts off higher bits.
  const auto put = [&](size_t at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
      file[at + (big ? width - 1 - i : i)] = static_cast<uint8_t>(value >> (8 * i));
    }
  };
  // Clears the pattern from the header area before any field is written, so the fields not set
  // below read as 0. After the puts it would wipe them.
  std::fill(file.begin(), file.begin() + static_cast<long>(header + entry * segments.size()), 0);
  // Byte 4 is the class and byte 5 the byte order; these are the two that the damage tests
  // overwrite.
  const uint8_t ident[] = {
      0x7F, 'E', 'L', 'F', static_cast<uint8_t>(is64 ? 2 : 1), static_cast<uint8_t>(big ? 2 : 1),
      1};
  std::copy(std::begin(ident), std::end(ident), file.begin());
  put(16, 2, 2);   // ET_EXEC
  put(18, 40, 2);  // EM_ARM
  put(20, 1, 4);
  const size_t word = is64 ? 8 : 4;
  // The program headers follow the file header directly, so their offset equals the header's size,
  // 64 or 52. The two classes place the same fields at different offsets because addresses and
  // offsets take 8 bytes in one and 4 in the other.
  put(is64 ? 32 : 28, header, word);        // e_phoff
  put(is64 ? 54 : 42, entry, 2);            // e_phentsize
  put(is64 ? 56 : 44, segments.size(), 2);  // e_phnum
  for (size_t i = 0; i < segments.size(); ++i) {
    const size_t at = header + i * entry;
    const ElfSegment& s = segments[i];
    put(at, s.type, 4);
    // In the 64-bit layout the flags come right after the type, which moves the offset field to 8.
    // In the 32-bit layout they stand near the end, so the offset is at 4.
    put(at + (is64 ? 8 : 4), s.offset, word);
    // Set well away from the physical address, so a reader that took this field instead would
    // place the data outside the area and fail the test.
    put(at + (is64 ? 16 : 8), s.address + 0x10000000, word);  // the virtual address: unused
    put(at + (is64 ? 24 : 12), s.address, word);
    put(at + (is64 ? 32 : 16), s.fileSize, word);
    put(at + (is64 ? 40 : 20), s.memorySize, word);
  }
  return file;
}

// Each class and byte order: the file bytes of each loadable segment at its physical address,
// nothing of its memory-only tail, nothing of other segment types.
TEST(ImageFormat, ElfSegmentsLandAtTheirPhysicalAddressInEachClassAndByteOrder) {
  for (const bool is64 : {false, true}) {
    for (const bool big : {false, true}) {
      SCOPED_TRACE(std::string(is64 ? "64" : "32") + (big ? " big" : " little"));
      const std::vector<ElfSegment> segments{
          {1, 0x200, kBase, 0x100, 0x100},           // code
          {4, 0x300, kBase + 0x1000, 0x10, 0x10},    // a note: not loaded
          {1, 0x300, kBase + 0x2000, 0x20, 0x4000},  // data with its zeroed tail in RAM
          {1, 0x400, 0x20000000, 0, 0x1000},         // bss: nothing in the file
      };
      // The file ends at 0x400, exactly where the last segment's offset points. With no bytes in
      // the file, that segment must be accepted there, and its RAM address must not count as
      // outside the area.
      const std::vector<uint8_t> file = makeElf(is64, big, segments, 0x400);
      std::vector<uint8_t> image(kLimit, 0xFF);
      const ImageRead read =
          readElf(file.data(), file.size(), ImageArea{kBase, kLimit, image.data()});
      ASSERT_TRUE(read.ok) << read.error;
      // The two loaded segments bring 0x100 + 0x20 bytes. The length reaches the end of the second
      // one's file bytes, 0x2000 + 0x20, and not the end of its 0x4000 bytes of memory.
      EXPECT_EQ(read.dataBytes, 0x120u);
      EXPECT_EQ(read.length, 0x2020u);
      EXPECT_TRUE(std::equal(file.begin() + 0x200, file.begin() + 0x300, image.begin()));
      EXPECT_TRUE(std::equal(file.begin() + 0x300, file.begin() + 0x320, image.begin() + 0x2000));
      // The first of these would be overwritten if the note were loaded, the second if the
      // memory-only tail were written as zeros.
      EXPECT_EQ(image[0x1000], 0xFF);
      EXPECT_EQ(image[0x2020], 0xFF);
    }
  }
}

// What a refusal tells the operator beyond its reason: whether the data lay outside the area
// (cropping would take the rest), and whether the file holds anything of its format at all
// (if not, it may be a raw image that only its name took for records).
TEST(ImageFormat, ARefusalSaysWhetherTheDataLayOutsideAndWhetherTheFormatWasThere) {
  std::vector<uint8_t> image(kLimit, 0xFF);
  const ImageArea area{kBase, kLimit, image.data()};
  const auto text = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
  std::vector<uint8_t> badClass = makeElf(false, false, {}, 0x100);
  // Byte 4 is the class, where only 1 and 2 are known.
  badClass[4] = 3;
  // The two flags are independent of each other. A bad checksum still counts as HEX, and a sound
  // record after a comment line is enough, so the search goes beyond the first line. HEX records
  // do not count for an S-record name, and an ELF magic with an unknown class does not count as
  // ELF.
  const struct {
    const char* name;
    ImageFormat format;
    std::vector<uint8_t> file;
    bool outside;
    bool holdsItsFormat;
  } cases[] = {
      {"hex outside", ImageFormat::IntelHex,
       text(":020000040800F2\n:020000001122CB\n:00000001FF\n"), true, true},
      {"hex checksum", ImageFormat::IntelHex, text(":020000001122CC\n:00000001FF\n"), false, true},
      {"hex after a comment line", ImageFormat::IntelHex, text("made by hand\n:00000001FF\n"),
       false, true},
      {"hex name on binary", ImageFormat::IntelHex, TestRig::makeImage(2048), false, false},
      {"srec name on HEX records", ImageFormat::SRecord, text(":00000001FF\n"), false, false},
      {"srec outside", ImageFormat::SRecord, text("S307080000001122BD\nS70508010000F1\n"), true,
       true},
      {"elf outside", ImageFormat::Elf,
       makeElf(false, false, {{1, 0x100, 0x08000000, 0x10, 0x10}}, 0x200), true, true},
      {"elf two segments on one byte", ImageFormat::Elf,
       makeElf(false, false, {{1, 0x100, kBase, 0x10, 0x10}, {1, 0x100, kBase + 0xF, 4, 4}}, 0x200),
       false, true},
      {"elf class 3", ImageFormat::Elf, badClass, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ELF reader takes bytes and the two text readers take characters, hence the casts. The
    // area is without cropping, so data outside it has to end in a refusal.
    const ImageRead read =
        c.format == ImageFormat::Elf
            ? readElf(c.file.data(), c.file.size(), area)
            : (c.format == ImageFormat::IntelHex
                   ? readIntelHex(reinterpret_cast<const char*>(c.file.data()), c.file.size(), area)
                   : readSRecords(reinterpret_cast<const char*>(c.file.data()), c.file.size(),
                                  area));
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.outsideArea, c.outside) << read.error;
    EXPECT_EQ(imageHoldsItsFormat(c.file.data(), c.file.size(), c.format), c.holdsItsFormat);
  }
}

TEST(ImageFormat, EveryMalformedElfIsRefusedWithWhatIsWrong) {
  // In the huge-size case, offset 0x100 plus 0xFFFFFFFFFFFFFFFF wraps to 0xFF, which is below the
  // file's 0x200 bytes, so a check that merely adds the two would let it through. The last case
  // wraps the address instead: 0xFFFFFFFFFFFFFFFD plus 0x10 is 0x0D. The overlap case shares just
  // one byte, 0x0801000F.
  struct {
    const char* name;
    std::vector<uint8_t> file;
    const char* error;
  } cases[] = {
      {"segment past the file", makeElf(false, false, {{1, 0x100, kBase, 0x200, 0x200}}, 0x200),
       "program header 0: segment bytes at file offset 0x100 of 0x200 bytes, past the end of the "
       "file"},
      {"offset past the file", makeElf(true, true, {{1, 0x1000, kBase, 1, 1}}, 0x200),
       "program header 0: segment bytes at file offset 0x1000 of 0x1 bytes, past the end of the "
       "file"},
      {"huge size that wraps",
       makeElf(true, false, {{1, 0x100, kBase, ~uint64_t{0}, ~uint64_t{0}}}, 0x200),
       "program header 0: segment bytes at file offset 0x100 of 0xFFFFFFFFFFFFFFFF bytes, past the "
       "end of the file"},
      {"more in the file than in memory",
       makeElf(false, true, {{1, 0x100, kBase, 0x20, 0x10}}, 0x200),
       "program header 0: a segment with more bytes in the file than in memory"},
      {"outside the area", makeElf(false, false, {{1, 0x100, 0x08000000, 0x10, 0x10}}, 0x200),
       "program header 0: data at 0x08000000 to 0x0800000F, outside the application area "
       "0x08010000 to 0x0808A11F"},
      {"two segments on one byte",
       makeElf(false, false, {{1, 0x100, kBase, 0x10, 0x10}, {1, 0x100, kBase + 0xF, 4, 4}}, 0x200),
       "program header 1: data at 0x0801000F given twice"},
      {"address space wraps",
       makeElf(true, false, {{1, 0x100, ~uint64_t{0} - 2, 0x10, 0x10}}, 0x200),
       "program header 0: a segment past the end of the address space"},
  };
  // Damage in the headers themselves.
  std::vector<uint8_t> cut = makeElf(false, false, {{1, 0x100, kBase, 0x10, 0x10}}, 0x200);
  // 60 bytes hold the whole 52-byte file header but only 8 of the 32 bytes of the program header.
  cut.resize(60);
  std::vector<uint8_t> badClass = makeElf(false, false, {}, 0x100);
  badClass[4] = 3;
  std::vector<uint8_t> badOrder = makeElf(false, false, {}, 0x100);
  badOrder[5] = 0;
  std::vector<uint8_t> shortHeader = makeElf(true, false, {}, 0x100);
  // A 64-bit header takes 64 bytes, so 40 cut it off while the magic and class are still readable.
  shortHeader.resize(40);
  std::vector<uint8_t> smallEntries = makeElf(false, false, {{1, 0x100, kBase, 0x10, 0x10}}, 0x200);
  // The low byte of the little-endian program header size, 32 before and 16 after.
  smallEntries[42] = 16;
  std::vector<uint8_t> extended = makeElf(false, false, {}, 0x100);
  // 0xFFFF in the program header count is ELF's mark for a number too large for this field, with
  // the true count kept elsewhere; the reader refuses such a file.
  extended[44] = extended[45] = 0xFF;
  const struct {
    const char* name;
    // A reference to the vectors above, not a copy, so they have to stay alive and unchanged until
    // the loop over this table is done.
    const std::vector<uint8_t>& file;
    const char* error;
  } damaged[] = {
      {"program headers cut off", cut, "program headers past the end of the file"},
      {"class 3", badClass, "ELF class 3, neither 32- nor 64-bit"},
      {"byte order 0", badOrder, "ELF byte order 0, neither little- nor big-endian"},
      {"header cut off", shortHeader, "shorter than its ELF header"},
      {"program headers too small", smallEntries,
       "program headers of 16 bytes, under the 32 of its class"},
      {"extended count", extended, "more program headers than the ELF header can count"},
  };
  std::vector<uint8_t> image(kLimit, 0xFF);
  const ImageArea area{kBase, kLimit, image.data()};
  for (const auto& c : cases) {
    const ImageRead read = readElf(c.file.data(), c.file.size(), area);
    EXPECT_FALSE(read.ok) << c.name;
    EXPECT_EQ(read.error, c.error) << c.name;
  }
  for (const auto& c : damaged) {
    const ImageRead read = readElf(c.file.data(), c.file.size(), area);
    EXPECT_FALSE(read.ok) << c.name;
    EXPECT_EQ(read.error, c.error) << c.name;
  }
  const std::string notElf = "not an ELF";
  EXPECT_EQ(readElf(reinterpret_cast<const uint8_t*>(notElf.data()), notElf.size(), area).error,
            "not an ELF file (no 7F 45 4C 46 at its start)");
}

}  // namespace
