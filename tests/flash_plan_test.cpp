// The plan file (--plan): what a good plan reads into, each refusal with its file, line and
// key, the file's own limits, and a device's keys laid over the command line's settings.
#include "app/flash_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_rig.h"

namespace {

// Checks how the text of a plan becomes a FlashPlan and how one device of it is combined with the
// command line's settings. parseFlashPlan works on text and a path, readFlashPlan on a file, and
// planDeviceSettings then lays a device's keys over a JobSettings. The helpers parsed() and
// device() build the small plans that the tests share. kTool goes into each read as the tool's own
// address, which no device may have; a refusal row spells it out as 128, so the two change
// together.
constexpr uint8_t kTool = 128;
// Parentheses matter: they ask for 64 copies of 'a', while braces would make a string of two
// characters. The first test writes the hash as 'A' and expects this lower-case form.
const std::string kHash(64, 'a');

// Returns the plan, so it can't use ASSERT, which needs a void function; a refusal is recorded
// with its reason and the caller goes on. The default path has a folder so that tests can see
// relative names being joined to it.
FlashPlan parsed(const std::string& text, const std::string& path = "plans/line.toml") {
  FlashPlan plan;
  std::string reason;
  EXPECT_TRUE(parseFlashPlan(text, path, kTool, plan, reason)) << reason;
  return plan;
}

std::string device(const std::string& keys) {
  return "[[device]]\naddress = 32\nimage = \"a.bin\"\n" + keys;
}

// The first device has all six keys; the second leaves out tags and sha256; the third has just the
// two required ones, image before address, as order within a table is free. Address 253 is the
// highest allowed.
TEST(FlashPlan, ReadsEveryKeyOfEveryDevice) {
  const FlashPlan plan = parsed(
      "# line 3's vehicle\n"
      "[[device]]\n"
      "address = 32\n"
      "image = \"engine.hex\"\n"
      "profile = \"default\"\n"
      "verify = true\n"
      "tags = { position = \"engine\", \"work.order-1_A\" = \"\" }\n"
      "sha256 = \"" +
      std::string(64, 'A') +
      "\"\n"
      "\n"
      "[[device]]\n"
      "address = 0x21\n"
      "image = \"/srv/images/trans.bin\"\n"
      "profile = \"family/b.toml\"\n"
      "verify = false\n"
      "[[device]]\n"
      "image = \"sub/body.s19\"\n"
      "address = 253\n");
  EXPECT_EQ(plan.path, "plans/line.toml");
  // The folder keeps its slash, so "plans/" and "engine.hex" give the image path checked below.
  EXPECT_EQ(plan.folder, "plans/");
  // ASSERT, because the indexing that follows needs all three devices to be there.
  ASSERT_EQ(plan.devices.size(), 3u);
  const PlanDevice& engine = plan.devices[0];
  EXPECT_EQ(engine.line, 2u);
  EXPECT_EQ(engine.address, 32);
  EXPECT_EQ(engine.image, "engine.hex");
  EXPECT_EQ(engine.imagePath, "plans/engine.hex");
  EXPECT_TRUE(engine.hasProfile);
  EXPECT_EQ(engine.profile, "default");
  EXPECT_EQ(planProfileArgument(plan, engine), "default");  // a name stays a name
  // hasVerify tells a key that was given from one left out. The second device's false is a choice
  // that overrides the command line, the third's absence is not.
  EXPECT_TRUE(engine.hasVerify && engine.verify);
  // A quoted key with a dot in it is one key, not a path into a nested table. A tag's value may be
  // empty, though its key may not.
  const std::vector<std::pair<std::string, std::string>> tags = {{"position", "engine"},
                                                                 {"work.order-1_A", ""}};
  EXPECT_EQ(engine.tags, tags);
  EXPECT_EQ(engine.sha256, kHash);  // in lower case, as --expect-sha256 keeps it
  const PlanDevice& trans = plan.devices[1];
  EXPECT_EQ(trans.line, 10u);
  EXPECT_EQ(trans.address, 0x21);
  EXPECT_EQ(trans.imagePath, "/srv/images/trans.bin");  // absolute: as written
  // A profile given as a file is taken from the plan's folder, like an image; the bare name above
  // gets no folder.
  EXPECT_EQ(planProfileArgument(plan, trans), "plans/family/b.toml");
  EXPECT_TRUE(trans.hasVerify && !trans.verify);
  EXPECT_TRUE(trans.tags.empty());
  EXPECT_TRUE(trans.sha256.empty());
  const PlanDevice& body = plan.devices[2];
  EXPECT_EQ(body.imagePath, "plans/sub/body.s19");
  EXPECT_FALSE(body.hasProfile || body.hasVerify);
  // An empty argument stands for a device without a profile key.
  EXPECT_EQ(planProfileArgument(plan, body), "");
  // Beyond ASCII in strings and comments, as TOML has it.
  const FlashPlan named = parsed(
      "# Stra\xC3\x9F"
      "e 3, Halle \xC2\xA7 7\n" +
      device("tags = { operator = \"M\xC3\xBCller\", note = '\xE2\x82\xAC' }\n"
             "profile = \"\"\"\n\xC3\xA4\\\n  \t\xC3\xBC\"\"\"\n"));
  // Tags keep the order of the file: operator comes before note here, where sorting by key would
  // swap them.
  EXPECT_EQ(named.devices[0].tags[0].second, "M\xC3\xBCller");
  EXPECT_EQ(named.devices[0].tags[1].second, "\xE2\x82\xAC");
  // TOML drops the newline right after the opening quotes, and the backslash takes away the line
  // end with the blanks and the tab after it, so just the two letters remain.
  EXPECT_EQ(named.devices[0].profile, "\xC3\xA4\xC3\xBC");
  // A plan in the working directory takes its files from there.
  EXPECT_EQ(
      parsed("[[device]]\naddress = 1\nimage = \"a.bin\"\n", "line.toml").devices[0].imagePath,
      "a.bin");
}

// Text and reason are std::string because many rows are put together from pieces at run time; a
// pointer into such a temporary would be left dangling.
struct RefusedPlan {
  const char* name;
  std::string text;
  std::string reason;  // the whole line
};

TEST(FlashPlan, RefusesNamingFileLineAndKey) {
  std::string thirtyThree;
  for (int address = 1; address <= 33; ++address) {
    thirtyThree += "[[device]]\naddress = " + std::to_string(address) + "\nimage = \"a.bin\"\n";
  }
  const std::string p = "plans/line.toml: line ";
  const std::vector<RefusedPlan> cases = {
      {"empty", "", p + "1: device: none: a plan names at least one [[device]]"},
      {"comments only", "# nothing yet\n",
       p + "1: device: none: a plan names at least one [[device]]"},
      {"an empty list", "device = []\n",
       p + "1: device: none: a plan names at least one [[device]]"},
      {"not TOML", "[[device]\n", p + "1: not TOML: "},
      {"a key twice", device("address = 33\n"), p + "4: not TOML: "},
      {"an unknown top-level key", "tool = 128\n" + device(""),
       p + "1: tool: unknown key (a plan holds [[device]] tables)"},
      {"[device] as one table", "[device]\naddress = 32\nimage = \"a.bin\"\n",
       p + "1: device: must be [[device]] tables"},
      {"a list of numbers", "device = [1, 2]\n", p + "1: device: must be [[device]] tables"},
      {"an unknown device key", device("\nbaudrate = 250\n"),
       p + "5: device.baudrate: unknown key (a device takes address, image, profile, verify, tags "
           "and sha256)"},
      {"a misspelt key", device("verfiy = true\n"), p + "4: device.verfiy: unknown key"},
      {"no address", "[[device]]\nimage = \"a.bin\"\n",
       p + "1: device.address: missing: every device has one"},
      {"no image", "\n[[device]]\naddress = 32\n",
       p + "2: device.image: missing: every device has one"},
      {"address as text", "[[device]]\naddress = \"32\"\nimage = \"a.bin\"\n",
       p + "2: device.address: must be a whole number"},
      {"address as a float", "[[device]]\naddress = 32.0\nimage = \"a.bin\"\n",
       p + "2: device.address: must be a whole number"},
      {"address 0", "[[device]]\naddress = 0\nimage = \"a.bin\"\n",
       p + "2: device.address: must be a node's address, 1 to 253, not 0"},
      {"address 254", "[[device]]\naddress = 254\nimage = \"a.bin\"\n",
       p + "2: device.address: must be a node's address, 1 to 253, not 254"},
      {"address -1", "[[device]]\naddress = -1\nimage = \"a.bin\"\n",
       p + "2: device.address: must be a node's address, 1 to 253, not -1"},
      {"a huge address", "[[device]]\naddress = 9223372036854775807\nimage = \"a.bin\"\n",
       p + "2: device.address: must be a node's address, 1 to 253, not 9223372036854775807"},
      {"the tool's address", "[[device]]\naddress = 128\nimage = \"a.bin\"\n",
       p + "2: device.address: 128 is the tool's own address"},
      {"an address twice", device("") + "\n[[device]]\nimage = \"b.bin\"\naddress = 0x20\n",
       p + "7: device.address: 32 is already the device's of line 1"},
      {"an empty image", "[[device]]\naddress = 32\nimage = \"\"\n",
       p + "3: device.image: must not be empty"},
      {"an image as a number", "[[device]]\naddress = 32\nimage = 7\n",
       p + "3: device.image: must be a string"},
      {"a NUL in the image", "[[device]]\naddress = 32\nimage = \"a\\u0000.bin\"\n",
       p + "3: device.image: must not hold a NUL character"},
      {"an image path too long",
       "[[device]]\naddress = 32\nimage = \"" + std::string(994, 'x') + "\"\n",
       p + "3: device.image: the path from the plan's folder is 1000 bytes or more"},
      {"an empty profile", device("profile = \"\"\n"), p + "4: device.profile: must not be empty"},
      {"verify as text", device("verify = \"yes\"\n"),
       p + "4: device.verify: must be true or false"},
      {"tags as text", device("tags = \"engine\"\n"),
       p + "4: device.tags: must be a table of strings, such as { line = \"3\" }"},
      {"a tag of a number", device("tags = { line = 3 }\n"),
       p + "4: device.tags.line: must be a string"},
      {"a tag key with a blank", device("tags = { \"work order\" = \"7\" }\n"),
       p + "4: device.tags.work order: a tag's key is letters, digits, '_', '.' and '-'"},
      {"an empty tag key", device("tags = { \"\" = \"7\" }\n"),
       p + "4: device.tags.: a tag's key is letters, digits, '_', '.' and '-'"},
      {"a tag table within", device("tags = { a = { b = \"c\" } }\n"),
       p + "4: device.tags.a: must be a string"},
      {"a hash too short", device("sha256 = \"" + std::string(63, 'a') + "\"\n"),
       p + "4: device.sha256: must be the 64 hexadecimal digits of a SHA-256"},
      {"a hash no hex", device("sha256 = \"" + std::string(63, 'a') + "g\"\n"),
       p + "4: device.sha256: must be the 64 hexadecimal digits of a SHA-256"},
      {"33 devices", thirtyThree, p + "97: device: more than 32 devices"},
      // Where TOML takes no character beyond ASCII: toml++ 3.3.0 asked of each whether it is a
      // Unicode blank, a question undefined for most of them (can/toml_include.h mends it).
      {"a letter beyond ASCII at the start", "\xC5\x9B\n" + device(""),
       p + "1: not TOML: Error while parsing root table: expected keys, tables, whitespace or "
           "comments, saw '\xC5\x9B'"},
      {"one after a value", device("verify = true\xC2\xA7\n"),
       p + "4: not TOML: Error while parsing boolean: expected value-terminator, saw '\xC2\xA7'"},
      {"one as a key", device("\xE2\x82\xAC = 1\n"),
       p + "4: not TOML: Error while parsing root table: expected keys, tables, whitespace or "
           "comments, saw '\xE2\x82\xAC'"},
      {"one after a string's closing quotes", device("profile = \"\"\"x\"\"\"\"\xC3\xA4\n"),
       p + "4: not TOML: Error while parsing key-value pair: expected a comment or whitespace, saw "
           "'\xC3\xA4'"},
      {"one escaped in a multi-line string", device("profile = \"\"\"a\\\xC3\xA4\"\"\"\n"),
       p + "4: not TOML: Error while parsing string: unknown escape sequence '\\\xC3\xA4'"},
  };
  for (const RefusedPlan& c : cases) {
    // All rows fail at the same source lines, so the trace is what tells which row it was.
    SCOPED_TRACE(c.name);
    FlashPlan plan;
    // A marker that no parse would store: a refused plan must leave the caller's object as it was.
    plan.path = "untouched";
    std::string reason;
    EXPECT_FALSE(parseFlashPlan(c.text, "plans/line.toml", kTool, plan, reason));
    // Only the beginning is compared, so a row may stop early: "not TOML: " leaves the library's
    // words open, and the misspelt key leaves out the list of known ones. A reason shorter than
    // expected still fails, as substr then returns all of it.
    EXPECT_EQ(reason.substr(0, c.reason.size()), c.reason) << reason;
    EXPECT_EQ(plan.path, "untouched");
  }
}

// The file itself: one that is not there, a folder, one far too long, and one a Windows editor
// saved with its byte-order mark.
TEST(FlashPlan, ReadsTheFileWithinItsLimits) {
  TempWorkDir dir;
  FlashPlan plan;
  std::string reason;
  EXPECT_FALSE(readFlashPlan("missing.toml", kTool, plan, reason));
  // The system's error text follows the path here, so a missing file and a folder can be told
  // apart.
  EXPECT_EQ(reason, "missing.toml: cannot be read: No such file or directory");
  std::filesystem::create_directory("folder.toml");
  EXPECT_FALSE(readFlashPlan("folder.toml", kTool, plan, reason));
  EXPECT_EQ(reason, "folder.toml: cannot be read: Is a directory");
  const std::string good = "[[device]]\naddress = 32\nimage = \"a.bin\"\n";
  std::string text = good;
  // Padding with newlines keeps the text a valid plan, so its length, one byte over the limit, is
  // the only ground for refusal.
  text.resize(kMaxPlanFileBytes + 1, '\n');
  TempWorkDir::writeFile("long.toml", std::vector<uint8_t>(text.begin(), text.end()));
  EXPECT_FALSE(readFlashPlan("long.toml", kTool, plan, reason));
  EXPECT_EQ(reason, "long.toml: longer than 1 MiB, which no plan is");
  // One byte less is exactly the limit, which is still accepted.
  text.resize(kMaxPlanFileBytes);
  TempWorkDir::writeFile("full.toml", std::vector<uint8_t>(text.begin(), text.end()));
  EXPECT_TRUE(readFlashPlan("full.toml", kTool, plan, reason)) << reason;
  // The three bytes are the UTF-8 byte-order mark. It has to be skipped without becoming part of
  // the first line's content.
  const std::string marked = "\xEF\xBB\xBF" + good;
  TempWorkDir::writeFile("bom.toml", std::vector<uint8_t>(marked.begin(), marked.end()));
  ASSERT_TRUE(readFlashPlan("bom.toml", kTool, plan, reason)) << reason;
  // The same plan object already holds the one device of full.toml, so a count of 1 also shows
  // that a read replaces the devices instead of adding to them.
  EXPECT_EQ(plan.devices.size(), 1u);
  EXPECT_EQ(plan.devices[0].imagePath, "a.bin");
}

// keys and lineVerify are what goes in; verify, tags, expectSha256 and profileArgument are what
// the merged settings must hold.
struct MergeCase {
  const char* name;
  std::string keys;  // of the device
  VerifyMode lineVerify;
  VerifyMode verify;
  std::vector<std::pair<std::string, std::string>> tags;
  std::string expectSha256;
  std::string profileArgument;
};

// A device's keys over the line's options: the key wins where it is given, the line's option
// stands where it is not; tags are merged key by key.
TEST(FlashPlan, ADevicesKeysOverrideTheLinesOptionsForIt) {
  // Differs from kHash, so the result shows whether the line's hash or the plan's was used.
  const std::string lineHash(64, 'b');
  // With verify, true becomes AfterWrite and false becomes None, but a line set to Only keeps it
  // whatever the device says. A tag that exists on the line is replaced in its place and a new one
  // goes to the end: position stays second, and operator comes third although the plan names it
  // first. The plan's profile is joined to the plan's folder, giving "plans/b.toml", while the
  // line's own "line.toml" stays as it is.
  const std::vector<MergeCase> cases = {
      {"no keys: the line's options",
       "",
       VerifyMode::AfterWrite,
       VerifyMode::AfterWrite,
       {{"station", "7"}, {"position", "line"}},
       lineHash,
       "line.toml"},
      {"verify on",
       "verify = true\n",
       VerifyMode::None,
       VerifyMode::AfterWrite,
       {{"station", "7"}, {"position", "line"}},
       lineHash,
       "line.toml"},
      {"verify off",
       "verify = false\n",
       VerifyMode::AfterWrite,
       VerifyMode::None,
       {{"station", "7"}, {"position", "line"}},
       lineHash,
       "line.toml"},
      {"verify under --verify-only",
       "verify = false\n",
       VerifyMode::Only,
       VerifyMode::Only,
       {{"station", "7"}, {"position", "line"}},
       lineHash,
       "line.toml"},
      {"tags, one over the line's",
       "tags = { operator = \"ann\", position = \"engine\" }\n",
       VerifyMode::None,
       VerifyMode::None,
       {{"station", "7"}, {"position", "engine"}, {"operator", "ann"}},
       lineHash,
       "line.toml"},
      {"the plan's hash and profile",
       "sha256 = \"" + kHash + "\"\nprofile = \"b.toml\"\n",
       VerifyMode::None,
       VerifyMode::None,
       {{"station", "7"}, {"position", "line"}},
       kHash,
       "plans/b.toml"},
  };
  // One object serves all rows, and only verify is set anew for each. The merge must therefore
  // leave it unchanged: the last row expects position to be "line" again after the row before it
  // produced "engine".
  JobSettings line;
  line.tags = {{"station", "7"}, {"position", "line"}};
  line.expectSha256 = lineHash;
  line.profileArgument = "line.toml";
  // A name that the built-in profile doesn't have, so the check below can tell a kept profile from
  // one put back to the built-in.
  line.profile.name = "the line's";
  line.fast = true;
  line.recordPath = "run.jsonl";
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    line.verify = c.lineVerify;
    const FlashPlan plan = parsed(device(c.keys));
    // The result is a JobSettings for this one device; the profile named by its argument is not
    // loaded in this step.
    const JobSettings settings = planDeviceSettings(line, plan, plan.devices[0]);
    EXPECT_EQ(settings.verify, c.verify);
    EXPECT_EQ(settings.tags, c.tags);
    EXPECT_EQ(settings.expectSha256, c.expectSha256);
    EXPECT_EQ(settings.profileArgument, c.profileArgument);
    // A profile of its own is still to be read; without one the line's stays as read.
    EXPECT_EQ(settings.profile.name,
              plan.devices[0].hasProfile ? builtInProfile().name : std::string("the line's"));
    // What the plan has no key for applies to every device.
    EXPECT_TRUE(settings.fast);
    // Like fast, this has no key in a plan, so the line's value has to come through in each row.
    EXPECT_EQ(settings.recordPath, "run.jsonl");
  }
}

}  // namespace
