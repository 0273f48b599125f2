// Whole runs with images as build systems leave them: ELF files linked by binutils for ARM
// against their objcopy binaries, HEX files from srec_cat under any name, sparse images
// written range by range (and whole with --fill-gaps), merged images cropped, the memory map
// before the adapter opens, and the reason for every refused image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "can/j1939.h"
#include "flash/memory_access.h"
#include "flash/run_job.h"
#include "sim/device/sim_device.h"
#include "tests/support/expected_text.h"
#include "tests/support/test_rig.h"

namespace {

constexpr uint32_t kBase = 0x08010000;

bool haveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

struct WriteRequest {
  uint32_t pointer;
  uint32_t length;
};

// One whole run in virtual time against the simulated device.
struct ImageRun {
  TestRig rig;
  SimDevice* device = nullptr;

  explicit ImageRun(SimDeviceOptions options = SimDeviceOptions{}) {
    rig.bus.tracing = true;
    device = simDeviceAttach(rig.bus, options);
  }
  ~ImageRun() { simDeviceDestroy(device); }
  ImageRun(const ImageRun&) = delete;
  ImageRun& operator=(const ImageRun&) = delete;

  void go(const std::string& path, ImageLoadSettings image = ImageLoadSettings{}) {
    LaunchOptions options = TestRig::options(path);
    options.settings.image = image;
    rig.run(options);
  }

  // The DM14 Writes the tool sent, in order.
  std::vector<WriteRequest> writes() const {
    std::vector<WriteRequest> found;
    for (const CanFrame& f : rig.toolFrames()) {
      const uint8_t* d = f.data;
      if ((f.id >> 16 & 0xFF) == kPfMemoryAccessRequest &&
          (d[1] >> 1 & 7) == static_cast<uint8_t>(MemCommand::Write)) {
        found.push_back(
            WriteRequest{d[2] | uint32_t{d[3]} << 8 | uint32_t{d[4]} << 16 | uint32_t{d[5]} << 24,
                         d[0] | uint32_t{static_cast<uint8_t>(d[1] >> 5)} << 8});
      }
    }
    return found;
  }

  // The device's application area from its start, `size` bytes.
  std::vector<uint8_t> flash(size_t size) const {
    const uint8_t* bytes = simDeviceFlash(*device);
    return std::vector<uint8_t>(bytes, bytes + size);
  }
};

// Firmware as a build leaves it: vectors and code in flash at 0x08010000, read-only data,
// initialised data placed in RAM but loaded from flash, and zeroed data in RAM only.
const char* const kFirmwareSource = R"(
  .section .vectors, "a"
  .word 0x20010000
  .word reset + 1
  .text
reset:
  .fill 700, 4, 0x5AA5C33C
  .section .rodata
  .ascii "tavrin firmware"
  .balign 4
  .data
  .word 0xDEADBEEF, 0x12345678
  .fill 61, 1, 0x42
  .bss
  .space 4096
)";

const char* const kLinkerScript = R"(
MEMORY {
  FLASH (rx) : ORIGIN = 0x08010000, LENGTH = 480K
  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}
SECTIONS {
  .text : { KEEP(*(.vectors)) *(.text*) *(.rodata*) } > FLASH
  .data : { *(.data*) } > RAM AT > FLASH
  .bss : { *(.bss*) } > RAM
}
)";

void writeText(const std::string& name, const std::string& text) {
  TempWorkDir::writeFile(name, std::vector<uint8_t>(text.begin(), text.end()));
}

// An ELF linked at 0x08010000 and the objcopy binary of it flash the same bytes, in either
// byte order; the ELF is found by its content, whatever its name.
TEST(ImageRuns, AnElfAndItsObjcopyBinaryFlashTheSameBytes) {
  if (!haveTool("arm-none-eabi-as") || !haveTool("arm-none-eabi-ld") ||
      !haveTool("arm-none-eabi-objcopy")) {
    GTEST_SKIP() << "arm-none-eabi binutils not found (apt-get install binutils-arm-none-eabi)";
  }
  for (const char* endian : {"-EL", "-EB"}) {
    SCOPED_TRACE(endian);
    ImageRun fromElf;  // its working directory holds the files
    writeText("fw.s", kFirmwareSource);
    writeText("fw.ld", kLinkerScript);
    run(std::string("arm-none-eabi-as ") + endian + " -o fw.o fw.s");
    run(std::string("arm-none-eabi-ld ") + endian + " -T fw.ld -o fw.elf fw.o");
    run("arm-none-eabi-objcopy -O binary --gap-fill=0xff fw.elf fw.bin");
    run("cp fw.elf firmware.out");
    const std::string text = TempWorkDir::readFile("fw.bin");
    const std::vector<uint8_t> bin(text.begin(), text.end());
    ASSERT_GT(bin.size(), 2800u);
    fromElf.go("firmware.out");
    const std::string binPath = (fromElf.rig.dir / "fw.bin").string();

    ImageRun fromBin;
    fromBin.go(binPath);
    ASSERT_EQ(fromElf.rig.job->outcome, JobOutcome::Succeeded) << fromElf.rig.vp.errors;
    ASSERT_EQ(fromBin.rig.job->outcome, JobOutcome::Succeeded);
    const size_t compared = bin.size() + 64;  // and erased beyond the image
    EXPECT_EQ(fromElf.flash(compared), fromBin.flash(compared));
    EXPECT_EQ(fromElf.flash(bin.size()), bin);
    EXPECT_NE(fromElf.rig.vp.errors.find("Image firmware.out (ELF): "), std::string::npos)
        << fromElf.rig.vp.errors;
    EXPECT_TRUE(simDeviceViolations(*fromElf.device).empty());
  }
}

// A 64-bit ELF from the host's own binutils reads as its objcopy binary does.
TEST(ImageRuns, AHostElf64ReadsAsItsObjcopyBinary) {
  if (!haveTool("as") || !haveTool("ld") || !haveTool("objcopy")) {
    GTEST_SKIP() << "binutils not found (apt-get install binutils)";
  }
  TempWorkDir dir;
  writeText("fw.s", ".section .text\n.fill 1500, 4, 0x01020304\n.section .rodata\n.ascii \"x\"\n");
  writeText("fw.ld", "SECTIONS { . = 0x08010000; .text : { *(.text) *(.rodata) } }\n");
  run("as --64 -o fw.o fw.s 2>/dev/null || as -o fw.o fw.s");
  run("ld -T fw.ld -o fw.elf fw.o 2>/dev/null");
  run("objcopy -O binary fw.elf fw.bin");
  if (TempWorkDir::readFile("fw.elf")[4] != 2) {
    GTEST_SKIP() << "the host's ld does not make 64-bit ELF files";
  }
  ImageRun elf;
  elf.go("fw.elf");
  ASSERT_EQ(elf.rig.job->outcome, JobOutcome::Succeeded) << elf.rig.vp.errors;
  const std::string text = TempWorkDir::readFile("fw.bin");
  EXPECT_EQ(elf.flash(text.size()), std::vector<uint8_t>(text.begin(), text.end()));
}

// fw.ihx holds Intel HEX: it flashes by its records, not as its text.
TEST(ImageRuns, AnIhxFileFlashesByItsRecords) {
  if (!haveTool("srec_cat")) {
    GTEST_SKIP() << "srec_cat not found (apt-get install srecord)";
  }
  ImageRun r;
  const std::vector<uint8_t> raw = TestRig::makeImage(5000);
  TempWorkDir::writeFile("raw.bin", raw);
  run("srec_cat raw.bin -binary -offset 0x08010000 -o fw.ihx -intel");
  run("srec_cat raw.bin -binary -offset 0x08010000 -o fw.txt -motorola");
  r.go("fw.ihx");
  ASSERT_EQ(r.rig.job->outcome, JobOutcome::Succeeded);
  EXPECT_EQ(r.flash(raw.size()), raw);
  EXPECT_EQ(simDeviceBytesWritten(*r.device), 5000u);

  const std::string srecPath = (r.rig.dir / "fw.txt").string();
  ImageRun s;
  s.go(srecPath);
  ASSERT_EQ(s.rig.job->outcome, JobOutcome::Succeeded);
  EXPECT_EQ(s.flash(raw.size()), raw);

  // As a Windows editor saves it: a byte-order mark, a blank line, CR LF line ends.
  const std::string bomPath = (r.rig.dir / "fw-bom.ihx").string();
  run("(printf '\\357\\273\\277\\r\\n'; sed 's/$/\\r/' " + (r.rig.dir / "fw.ihx").string() +
      ") > " + bomPath);
  ImageRun b;
  b.go(bomPath);
  ASSERT_EQ(b.rig.job->outcome, JobOutcome::Succeeded) << b.rig.vp.errors;
  EXPECT_EQ(b.flash(raw.size() + 64), r.flash(raw.size() + 64));
  EXPECT_EQ(simDeviceBytesWritten(*b.device), 5000u);
  EXPECT_NE(b.rig.vp.errors.find(" (Intel HEX): 5000 bytes to send in 1 range"), std::string::npos)
      << b.rig.vp.errors;
}

// 4096 bytes at 0x08020000: the Writes start there, about 4 kB go over the bus, and the device
// holds those bytes there and 0xFF elsewhere. With --fill-gaps the image goes out whole from
// the area's start.
TEST(ImageRuns, ASparseHexSendsOnlyItsDataAndFillGapsSendsItWhole) {
  if (!haveTool("srec_cat")) {
    GTEST_SKIP() << "srec_cat not found (apt-get install srecord)";
  }
  const std::vector<uint8_t> data = TestRig::makeImage(4096);
  {
    ImageRun r;
    TempWorkDir::writeFile("data.bin", data);
    run("srec_cat data.bin -binary -offset 0x08020000 -o late.hex -intel");
    r.go("late.hex");
    ASSERT_EQ(r.rig.job->outcome, JobOutcome::Succeeded) << r.rig.vp.errors;
    const std::vector<WriteRequest> writes = r.writes();
    ASSERT_EQ(writes.size(), 4u);
    uint32_t sent = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(writes[i].pointer, 0x08020000u + 1024 * i);
      sent += writes[i].length;
    }
    EXPECT_EQ(sent, 4096u);
    const std::vector<uint8_t> flash = r.flash(0x10000 + 8192);
    EXPECT_TRUE(
        std::all_of(flash.begin(), flash.begin() + 0x10000, [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + 0x10000));
    EXPECT_TRUE(
        std::all_of(flash.begin() + 0x11000, flash.end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(afterMemoryMap(r.rig.vp.errors).rfind("Wrote 4096 bytes in ", 0), 0u)
        << r.rig.vp.errors;
    EXPECT_TRUE(simDeviceViolations(*r.device).empty());
  }
  {
    ImageRun r;
    TempWorkDir::writeFile("data.bin", data);
    run("srec_cat data.bin -binary -offset 0x08020000 -o late.hex -intel");
    ImageLoadSettings whole;
    whole.fillGaps = true;
    r.go("late.hex", whole);
    ASSERT_EQ(r.rig.job->outcome, JobOutcome::Succeeded);
    const std::vector<WriteRequest> writes = r.writes();
    ASSERT_EQ(writes.size(), 68u);
    EXPECT_EQ(writes.front().pointer, kBase);
    EXPECT_EQ(writes.back().pointer, 0x08020C00u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), r.flash(0x11000).begin() + 0x10000));
    // The summary counts what the device acknowledged, the filled gap with the data.
    EXPECT_EQ(afterMemoryMap(r.rig.vp.errors).rfind("Wrote 69632 bytes in ", 0), 0u)
        << r.rig.vp.errors;
  }
}

// Two runs 128 kB apart: two ranges, each written from its own address in order, and the
// memory map names them, the total, the format and the fingerprint of the bytes as sent.
TEST(ImageRuns, TheMemoryMapComesFirstAndNamesWhatIsSent) {
  if (!haveTool("srec_cat") || !haveTool("sha256sum")) {
    GTEST_SKIP() << "srec_cat or sha256sum not found (apt-get install srecord coreutils)";
  }
  ImageRun r;
  const std::vector<uint8_t> a = TestRig::makeImage(8192);
  const std::vector<uint8_t> b = TestRig::makeImage(1000);
  TempWorkDir::writeFile("a.bin", a);
  TempWorkDir::writeFile("b.bin", b);
  run("srec_cat a.bin -binary -offset 0x08010000 b.bin -binary -offset 0x08030000 -o gap.s19 "
      "-motorola");
  run("cat a.bin b.bin > sent.bin && sha256sum sent.bin | cut -c1-64 > sum.txt");
  r.go("gap.s19");
  ASSERT_EQ(r.rig.job->outcome, JobOutcome::Succeeded);
  const std::string sum = TempWorkDir::readFile("sum.txt").substr(0, 64);
  EXPECT_EQ(r.rig.vp.errors.substr(0, r.rig.vp.errors.find("Wrote")),
            "Image gap.s19 (S-records): 9192 bytes to send in 2 ranges, SHA-256 " + sum +
                "\n"
                "  0x08010000 to 0x08011FFF  8192 bytes\n"
                "  0x08030000 to 0x080303E7  1000 bytes\n");
  const std::vector<WriteRequest> writes = r.writes();
  ASSERT_EQ(writes.size(), 9u);
  EXPECT_EQ(writes[7].pointer, 0x08011C00u);
  EXPECT_EQ(writes[8].pointer, 0x08030000u);
  EXPECT_EQ(writes[8].length, 1000u);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), r.flash(0x20000 + 1000).begin() + 0x20000));

  // The map is out before the adapter opens: an adapter that cannot open still leaves it.
  const std::string path = (r.rig.dir / "gap.s19").string();
  ImageRun refused;
  refused.rig.bus.initializeStatus = 0x4000;
  refused.go(path);
  EXPECT_EQ(refused.rig.vp.errors.rfind("Image " + path + " (S-records): 9192 bytes", 0), 0u);
  EXPECT_EQ(refused.rig.bus.initializeCalls, 1u);
}

// A bootloader and its application in one HEX: refused as it stands; with --crop only the
// application goes out, and standard error says what was left out.
TEST(ImageRuns, AMergedHexIsRefusedWithoutCropAndCroppedWithIt) {
  if (!haveTool("srec_cat")) {
    GTEST_SKIP() << "srec_cat not found (apt-get install srecord)";
  }
  const std::vector<uint8_t> boot = TestRig::makeImage(0x10000);
  const std::vector<uint8_t> app = TestRig::makeImage(6000);
  {
    ImageRun r;
    TempWorkDir::writeFile("boot.bin", boot);
    TempWorkDir::writeFile("app.bin", app);
    run("srec_cat boot.bin -binary -offset 0x08000000 app.bin -binary -offset 0x08010000 -o "
        "merged.hex -intel");
    r.go("merged.hex");
    EXPECT_EQ(r.rig.vp.console,
              "Invalid image file merged.hex, line 2: data at 0x08000000 to 0x0800001F, outside "
              "the application area 0x08010000 to 0x0808A11F.\n\n" +
                  kPause);
    EXPECT_EQ(r.rig.bus.initializeCalls, 0u);
  }
  ImageRun r;
  TempWorkDir::writeFile("boot.bin", boot);
  TempWorkDir::writeFile("app.bin", app);
  run("srec_cat boot.bin -binary -offset 0x08000000 app.bin -binary -offset 0x08010000 -o "
      "merged.hex -intel");
  ImageLoadSettings crop;
  crop.crop = true;
  r.go("merged.hex", crop);
  ASSERT_EQ(r.rig.job->outcome, JobOutcome::Succeeded) << r.rig.vp.errors;
  EXPECT_EQ(r.rig.vp.errors.rfind("--crop dropped 0x08000000 to 0x0800FFFF (65536 bytes), outside "
                                  "the application area 0x08010000 to 0x0808A11F.\n"
                                  "Image merged.hex (Intel HEX): 6000 bytes to send in 1 range",
                                  0),
            0u)
      << r.rig.vp.errors;
  EXPECT_EQ(r.flash(6000), app);
  EXPECT_EQ(simDeviceBytesWritten(*r.device), 6000u);
}

// A 16-byte calibration patch: addressed images have no 1024-byte floor.
TEST(ImageRuns, ASixteenByteHexFlashes) {
  ImageRun r;
  writeText("patch.hex",
            ":020000040801F1\n"
            ":10000000000102030405060708090A0B0C0D0E0F78\n"
            ":00000001FF\n");
  r.go("patch.hex");
  ASSERT_EQ(r.rig.job->outcome, JobOutcome::Succeeded) << r.rig.vp.errors;
  const std::vector<WriteRequest> writes = r.writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].length, 16u);
  const std::vector<uint8_t> flash = r.flash(20);
  for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(flash[i], i);
  EXPECT_EQ(flash[16], 0xFF);
}

// A bootloader that takes Writes only in order refuses the jump to 0x08020000; the operator
// is told why and what to do, and --fill-gaps then flashes it.
TEST(ImageRuns, ADeviceThatRefusesOutOfOrderWritesGetsAClearReason) {
  SimDeviceOptions inOrder;
  inOrder.inOrderWrites = true;
  const std::string hex =
      ":020000040802F0\n"
      ":10000000000102030405060708090A0B0C0D0E0F78\n"
      ":00000001FF\n";
  {
    ImageRun r(inOrder);
    writeText("late.hex", hex);
    r.go("late.hex");
    EXPECT_EQ(r.rig.job->outcome, JobOutcome::Failed);
    EXPECT_EQ(afterMemoryMap(r.rig.vp.errors),
              "The device reported Operation Failed for the Write of 16 bytes at 0x08020000. "
              "That Write skipped the erased bytes before 0x08020000, which hold no data; a "
              "device that takes Writes only in order needs --fill-gaps, which writes the image "
              "as one run from 0x08010000.\n");
  }
  ImageRun r(inOrder);
  writeText("late.hex", hex);
  ImageLoadSettings whole;
  whole.fillGaps = true;
  r.go("late.hex", whole);
  EXPECT_EQ(r.rig.job->outcome, JobOutcome::Succeeded) << r.rig.vp.errors;
  EXPECT_EQ(r.flash(0x10010)[0x1000F], 0x0F);
}

// Every refused image: the message scripts read on standard output, as it always was, and
// the reason on standard error; for a file read by its records, the format it was read as and
// the remedy where one fits: --crop for data outside the area, --format=raw only for a file
// in which no line is a record.
TEST(ImageRuns, ARefusedImageSaysWhyOnStandardError) {
  const std::string outsideHex =
      ":020000040800F2\n:020000001122CB\n:00000001FF\n";  // at the bootloader's 0x08000000
  struct {
    const char* name;
    std::function<void()> make;
    const char* path;
    const char* forced;  // --format, or null
    std::string out;
    std::string err;
  } const cases[] = {
      {"missing", [] {}, "nosuch.bin", nullptr, "Cannot open input file nosuch.bin.\n\n",
       "nosuch.bin: No such file or directory.\n"},
      {"a directory", [] { std::filesystem::create_directory("fw"); }, "fw", nullptr,
       "invalid binary image size (0).\n\n", "fw is a directory.\n"},
      {"raw too small", [] { TempWorkDir::writeFile("small.bin", std::vector<uint8_t>(512, 1)); },
       "small.bin", nullptr, "invalid binary image size (512).\n\n",
       "A raw image must be 1024 to 500000 bytes.\n"},
      {"a HEX name on raw content",
       [] { TempWorkDir::writeFile("app.hex", TestRig::makeImage(2048)); }, "app.hex", nullptr,
       "Invalid image file app.hex, line 1: not a record (a record starts with ':').\n\n",
       "It was read as Intel HEX; --format=raw flashes the file as it stands.\n"},
      {"a HEX without data", [] { writeText("empty.hex", ":00000001FF\n"); }, "empty.hex", nullptr,
       "invalid binary image size (0).\n\n",
       "An image in Intel HEX must hold at least 1 byte of data inside the application area "
       "0x08010000 to 0x0808A11F (at most 500000 bytes from its start).\n"},
      {"raw forced on records too short", [] { writeText("tiny.hex", ":00000001FF\n"); },
       "tiny.hex", "raw", "invalid binary image size (12).\n\n",
       "A raw image must be 1024 to 500000 bytes.\n"},
      {"a HEX with a bad checksum",
       [] { writeText("bad.hex", ":020000040801F1\n:020000001122CC\n:00000001FF\n"); }, "bad.hex",
       nullptr, "Invalid image file bad.hex, line 2: checksum 0xCC, expected 0xCB.\n\n",
       "It was read as Intel HEX.\n"},
      {"a HEX without its end record",
       [] { writeText("cut.hex", ":020000040801F1\n:020000001122CB\n"); }, "cut.hex", nullptr,
       "Invalid image file cut.hex, no end-of-file record.\n\n", "It was read as Intel HEX.\n"},
      {"a HEX whose first line is a comment",
       [] { writeText("note.hex", "built by make\n:020000040801F1\n:00000001FF\n"); }, "note.hex",
       nullptr, "Invalid image file note.hex, line 1: not a record (a record starts with ':').\n\n",
       "It was read as Intel HEX.\n"},
      {"a HEX with data outside the area", [outsideHex] { writeText("boot.hex", outsideHex); },
       "boot.hex", nullptr,
       "Invalid image file boot.hex, line 2: data at 0x08000000 to 0x08000001, outside the "
       "application area 0x08010000 to 0x0808A11F.\n\n",
       "It was read as Intel HEX; --crop flashes only its data that lies in the application "
       "area.\n"},
      {"S-records forced, data outside the area",
       [] { writeText("boot.txt", "S307080000001122BD\nS70508010000F1\n"); }, "boot.txt", "srec",
       "Invalid image file boot.txt, line 1: data at 0x08000000 to 0x08000001, outside the "
       "application area 0x08010000 to 0x0808A11F.\n\n",
       "It was read as S-records; --crop flashes only its data that lies in the application "
       "area.\n"},
      {"a byte-order mark before a bad record: the record's line, never raw",
       [] { writeText("fw.ihx", "\xEF\xBB\xBF\r\n:020000040801F1\r\n:020000001122CC\r\n"); },
       "fw.ihx", nullptr, "Invalid image file fw.ihx, line 3: checksum 0xCC, expected 0xCB.\n\n",
       "It was read as Intel HEX.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageRun r;
    c.make();
    ImageLoadSettings settings;
    settings.formatForced = c.forced != nullptr;
    if (c.forced != nullptr) {
      ASSERT_TRUE(parseImageFormat(c.forced, settings.format));
    }
    r.go(c.path, settings);
    EXPECT_EQ(r.rig.vp.console, c.out + kPause);
    EXPECT_EQ(r.rig.vp.errors, c.err);
    EXPECT_EQ(r.rig.bus.initializeCalls, 0u);
  }
}

// The longest path the command line takes comes back whole in the reason.
TEST(ImageRuns, TheReasonHoldsTheWholeOfALongPath) {
  ImageRun r;
  std::string path;
  while (path.size() < 990) path += "dir/";
  path += std::string(999 - path.size() - 4, 'x') + ".bin";
  ASSERT_EQ(path.size(), 999u);
  r.go(path);
  EXPECT_EQ(r.rig.vp.errors, path + ": No such file or directory.\n");
}

// A raw image that happens to start like a record flashes as it stands with --format=raw.
TEST(ImageRuns, FormatRawFlashesAnImageThatStartsLikeARecord) {
  ImageRun r;
  std::vector<uint8_t> image = TestRig::makeImage(2048);
  const std::string record = ":00000001FF\n";
  std::copy(record.begin(), record.end(), image.begin());
  TempWorkDir::writeFile("odd.bin", image);
  ImageLoadSettings raw;
  raw.formatForced = true;
  raw.format = ImageFormat::Raw;
  r.go("odd.bin", raw);
  ASSERT_EQ(r.rig.job->outcome, JobOutcome::Succeeded) << r.rig.vp.errors;
  EXPECT_EQ(r.flash(image.size()), image);
}

// A device flashed by another tool from a sparse HEX: srec_cat and objcopy make its binary
// with the gaps and the padding of the last word at 0x00. --verify-only compares the image's
// own data, so it finds the image there, and starts the application as it found it.
TEST(ImageRuns, VerifyOnlyFindsASparseHexInAFlashThatOtherToolsFilledWithZeros) {
  if (!haveTool("srec_cat") || !haveTool("objcopy")) {
    GTEST_SKIP() << "srec_cat or objcopy not found (apt-get install srecord binutils)";
  }
  const std::vector<uint8_t> data = TestRig::makeImage(204);
  const char* const makers[] = {
      "objcopy -I ihex -O binary sparse.hex held.bin",
      "srec_cat sparse.hex -intel -offset -0x08010000 -o held.bin -binary",
  };
  for (const char* maker : makers) {
    SCOPED_TRACE(maker);
    ImageRun r;  // in a working directory of its own
    TempWorkDir::writeFile("a.bin", std::vector<uint8_t>(data.begin(), data.begin() + 100));
    TempWorkDir::writeFile("b.bin", std::vector<uint8_t>(data.begin() + 100, data.begin() + 201));
    TempWorkDir::writeFile("c.bin", std::vector<uint8_t>(data.begin() + 201, data.end()));
    run("srec_cat a.bin -binary -offset 0x08010000 b.bin -binary -offset 0x08010100 c.bin "
        "-binary -offset 0x08011000 -o sparse.hex -intel");
    run(maker);
    std::string error;
    ASSERT_TRUE(simDeviceLoadFlashFile(*r.device, (r.rig.dir / "held.bin").string(), &error))
        << error;
    ASSERT_EQ(r.flash(0x100)[0x64], 0x00);  // the gap as the other tool left it
    LaunchOptions options = TestRig::options("sparse.hex");
    options.settings.verify = VerifyMode::Only;
    r.rig.run(options);
    EXPECT_EQ(r.rig.job->outcome, JobOutcome::Succeeded) << r.rig.vp.errors;
    EXPECT_EQ(afterMemoryMap(r.rig.vp.errors).rfind("Verified: the 204 bytes read back", 0), 0u)
        << r.rig.vp.errors;
    EXPECT_EQ(simDeviceBytesWritten(*r.device), 0u);
    EXPECT_TRUE(simDeviceStarted(*r.device));
    EXPECT_TRUE(simDeviceViolations(*r.device).empty());
  }
}

}  // namespace
