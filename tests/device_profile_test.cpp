// Device profiles: the shipped default file is the built-in profile, another family's file
// reads as written, and every refusal names the file, the line and the key.
#include "can/device_profile.h"

#include <gtest/gtest.h>

#include <string>

#ifndef TAVRIN_PROFILES
#error "TAVRIN_PROFILES must name the repository's profiles folder"
#endif

namespace {

// Checks how device profiles are read, from a file by readDeviceProfile and from text in memory by
// parseDeviceProfile. Both fill a DeviceProfile on success, or return false and leave one line in
// reason. builtInProfile() is the yardstick: a setting that a file leaves out is expected to equal
// it. The helper here compares two profiles setting by setting and passes over path, folder and
// sha256, which depend on the file that was read. A setting added to DeviceProfile goes uncompared
// until it gets a line here.
void expectSameProfile(const DeviceProfile& a, const DeviceProfile& b) {
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.bootloader, b.bootloader);
  EXPECT_EQ(a.applicationStart, b.applicationStart);
  EXPECT_EQ(a.applicationEnd, b.applicationEnd);
  EXPECT_EQ(a.maxWrite, b.maxWrite);
  EXPECT_EQ(a.rawMinSize, b.rawMinSize);
  EXPECT_EQ(a.userLevel, b.userLevel);
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.keyInitialValue, b.keyInitialValue);
  EXPECT_EQ(a.keyPolynomial, b.keyPolynomial);
  EXPECT_EQ(a.keyCommand, b.keyCommand);
  EXPECT_EQ(a.toolName, b.toolName);
  EXPECT_EQ(a.packetGapMillis, b.packetGapMillis);
  EXPECT_EQ(a.responseTimeoutSeconds, b.responseTimeoutSeconds);
}

TEST(DeviceProfile, ShippedDefaultFileIsTheBuiltInProfile) {
  DeviceProfile read;
  std::string reason;
  // The compiler joins the two parts of the path, so TAVRIN_PROFILES has to be a string literal.
  // ASSERT ends the test on a failed read, since the comparisons after it would say nothing about
  // the file.
  ASSERT_TRUE(readDeviceProfile(TAVRIN_PROFILES "/default.toml", read, reason)) << reason;
  expectSameProfile(read, builtInProfile());
  // The path read was the folder, a slash and the file name; folder is expected without that
  // slash.
  EXPECT_EQ(read.folder, TAVRIN_PROFILES);
  // SHA-256 gives 32 bytes, written as two hexadecimal digits each, hence 64 characters.
  EXPECT_EQ(read.sha256.size(), 64u);
  EXPECT_TRUE(builtInProfile().path.empty());
  // Eight bytes print as 16 digits, leading zeros kept.
  EXPECT_EQ(nameHex(builtInProfile().toolName), "0000910000145678");
}

TEST(DeviceProfile, AnotherFamilyReadsAsWritten) {
  DeviceProfile read;
  std::string reason;
  ASSERT_TRUE(readDeviceProfile(TAVRIN_PROFILES "/example-family-b.toml", read, reason)) << reason;
  EXPECT_EQ(read.name, "example-family-b");
  EXPECT_EQ(read.bootloader, 0x00000000u);
  EXPECT_EQ(read.applicationStart, 0x00020000u);
  EXPECT_EQ(read.applicationEnd, 0x0003FFFFu);
  // The end address belongs to the area, so the length is end minus start plus one: 0x3FFFF -
  // 0x20000 + 1 = 0x20000.
  EXPECT_EQ(read.applicationLength(), 0x20000u);
  EXPECT_EQ(read.userLevel, 0x0002);
  EXPECT_EQ(read.keyInitialValue, 0x0000);
  EXPECT_EQ(read.keyPolynomial, 0x8005);
  // Keys left out keep the built-in values.
  EXPECT_EQ(read.toolName, builtInProfile().toolName);
}

TEST(DeviceProfile, OnlyTheNameIsRequired) {
  DeviceProfile read;
  std::string reason;
  ASSERT_TRUE(parseDeviceProfile("name = \"x\"\n", "x.toml", read, reason)) << reason;
  // The expectation is derived from the built-in profile rather than written out, so a changed
  // default needs no edit here.
  DeviceProfile expected = builtInProfile();
  expected.name = "x";
  expectSameProfile(read, expected);
}

TEST(DeviceProfile, KeyCommandKeepsItsArguments) {
  DeviceProfile read;
  std::string reason;
  ASSERT_TRUE(
      parseDeviceProfile("name = \"c\"\n[security]\nkey = \"command\"\n"
                         "key_command = [\"./seedkey\", \"--family\", \"x\"]\n",
                         "c.toml", read, reason))
      << reason;
  EXPECT_EQ(read.key, KeyMethod::Command);
  // Each list item stays one argument, in the order written with the program first; nothing is
  // joined or split at blanks.
  EXPECT_EQ(read.keyCommand, (std::vector<std::string>{"./seedkey", "--family", "x"}));
}

// One row of the table below. Plain pointers are enough because the rows hold string literals,
// which live as long as the program; text put together at run time would need std::string.
struct Refusal {
  const char* text;
  const char* expected;  // the whole reason, file, line and key included
};

class ProfileRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(ProfileRefusal, NamesFileLineAndKey) {
  // The starting name is neither the one in the rows ("x") nor the built-in one, so the check at
  // the end catches both a partly stored file and a profile reset to its defaults before the
  // refusal.
  DeviceProfile read = builtInProfile();
  read.name = "untouched";
  std::string reason;
  EXPECT_FALSE(parseDeviceProfile(GetParam().text, "p.toml", read, reason));
  // The comparison is exact, so the rows for broken TOML also pin the wording of toml++; a release
  // that rewords its errors needs those rows changed.
  EXPECT_EQ(reason, GetParam().expected);
  EXPECT_EQ(read.name, "untouched");  // nothing of a refused file is taken
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProfileRefusal,
    testing::Values(
        Refusal{"[memory]\nmax_write = 1024\n",
                "p.toml: line 1: name: missing: every profile names itself"},
        Refusal{"name = \"x\"\ncolour = 3\n", "p.toml: line 2: colour: unknown key"},
        Refusal{"name = \"x\"\n[memory]\nstart = 3\n", "p.toml: line 3: memory.start: unknown key"},
        Refusal{"name = \"x\"\n[extra]\nmax_write = 8\n", "p.toml: line 2: extra: unknown key"},
        Refusal{"name = \"x\"\n[memory]\nbootloader = 0x100000000\n",
                "p.toml: line 3: memory.bootloader: must be 0 to 4294967295 (0xFFFFFFFF), not "
                "4294967296"},
        Refusal{"name = \"x\"\n[memory]\nbootloader = -1\n",
                "p.toml: line 3: memory.bootloader: must be 0 to 4294967295 (0xFFFFFFFF), not -1"},
        Refusal{"name = \"x\"\n[memory]\napplication_start = 0x20000\napplication_end = 0x1FFFF\n",
                "p.toml: line 4: memory.application_end: lies before memory.application_start"},
        Refusal{"name = \"x\"\n[memory]\napplication_start = 0\napplication_end = 0x80000\n",
                "p.toml: line 4: memory.application_end: makes an application area longer than "
                "0x80000 bytes"},
        Refusal{"name = \"x\"\n[memory]\nmax_write = 7\n",
                "p.toml: line 3: memory.max_write: must be 8 to 1784 (0x6F8), not 7"},
        Refusal{"name = \"x\"\n[memory]\nmax_write = 1785\n",
                "p.toml: line 3: memory.max_write: must be 8 to 1784 (0x6F8), not 1785"},
        Refusal{"name = \"x\"\n[memory]\nmax_write = \"1024\"\n",
                "p.toml: line 3: memory.max_write: must be a whole number"},
        Refusal{"name = \"x\"\n[memory]\nmax_write = 1024.0\n",
                "p.toml: line 3: memory.max_write: must be a whole number"},
        Refusal{"name = \"x\"\n[memory]\napplication_end = 0x080103FF\nraw_min_size = 2048\n",
                "p.toml: line 4: memory.raw_min_size: is larger than the application area"},
        Refusal{"name = \"x\"\n[security]\nkey = \"command\"\n",
                "p.toml: line 3: security.key: \"command\" needs security.key_command"},
        Refusal{"name = \"x\"\n[security]\nkey = \"xor\"\n",
                "p.toml: line 3: security.key: must be \"crc16\", \"none\" or \"command\""},
        Refusal{"name = \"x\"\n[security]\nkey_command = []\n",
                "p.toml: line 3: security.key_command: must be a list of strings, the program "
                "first"},
        Refusal{"name = \"x\"\n[security]\nkey_command = [\"a\", 3]\n",
                "p.toml: line 3: security.key_command: every item must be a non-empty string"},
        Refusal{"name = \"x\"\n[security]\nuser_level = 0x10000\n",
                "p.toml: line 3: security.user_level: must be 0 to 65535 (0xFFFF), not 65536"},
        Refusal{"name = \"x\"\n[tool]\nname = \"00009100001456\"\n",
                "p.toml: line 3: tool.name: must be 16 hexadecimal digits"},
        Refusal{"name = \"x\"\n[timing]\npacket_gap_ms = 0\n",
                "p.toml: line 3: timing.packet_gap_ms: must be 1 to 1000 (0x3E8), not 0"},
        Refusal{"name = \"x\"\nmemory = 3\n", "p.toml: line 2: memory: must be a table"},
        Refusal{"name = \"\"\n", "p.toml: line 1: name: must not be empty"},
        Refusal{"name = \"x\"\n[memory\n",
                "p.toml: line 2: not TOML: Error while parsing table header: expected ']', saw "
                "'\\n'"},
        // toml++ 3.3.0 asked of such a character whether it is a Unicode blank, and that
        // question was undefined for most of them (can/toml_include.h mends it).
        Refusal{"name = \"x\"\n\xC5\x9B = 1\n",
                "p.toml: line 2: not TOML: Error while parsing root table: expected keys, tables, "
                "whitespace or comments, saw '\xC5\x9B'"}));

// Characters beyond ASCII in strings, a line-ending backslash before one included.
TEST(DeviceProfile, StringsTakeCharactersBeyondAscii) {
  DeviceProfile read;
  std::string reason;
  // The backslash at the line's end removes the newline and the two blanks after it, so "a" and
  // the two-byte letter become neighbours.
  ASSERT_TRUE(parseDeviceProfile("# F\xC3\xBCr Halle 3\nname = \"\"\"a\\\n  \xC3\xA4\"\"\"\n",
                                 "p.toml", read, reason))
      << reason;
  EXPECT_EQ(read.name, "a\xC3\xA4");
}

TEST(DeviceProfile, UnreadableFileIsNamed) {
  DeviceProfile read;
  std::string reason;
  EXPECT_FALSE(readDeviceProfile("/nonexistent/p.toml", read, reason));
  // Nothing was parsed, so the reason has neither line nor key, just the path as it was passed in.
  EXPECT_EQ(reason, "/nonexistent/p.toml: cannot be read");
}

}  // namespace
