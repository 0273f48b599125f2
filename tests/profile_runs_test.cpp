// Whole runs of the tool against the simulated device (in real time, --fast) with a profile of
// another bootloader family given to both: the memory map, user level and key constants
// follow the profile, a key program answers the seeds, and a profile that cannot be used, a
// key program that gives no key and a tool on another profile than its device all fail; and
// the tool's address held by another node ends a run before anything reaches the device.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef TAVRIN_SEEDKEY
#error "TAVRIN_SEEDKEY must name the seed-to-key stand-in"
#endif

namespace {

namespace fs = std::filesystem;

const char* const kFamilyB =
    "name = \"family-b\"\n"
    "[memory]\n"
    "bootloader = 0x00000000\n"
    "application_start = 0x00020000\n"
    "application_end = 0x0003FFFF\n"
    "max_write = 512\n"
    "[security]\n"
    "user_level = 0x0002\n"
    "key_initial_value = 0x0000\n"
    "key_polynomial = 0x8005\n";

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
  std::string candump;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ProfileRuns : public testing::Test {
 protected:
  fs::path dir;
  std::vector<char> image;

  void SetUp() override {
    char pattern[] = "/tmp/tavrin-profile-XXXXXX";
    dir = mkdtemp(pattern);
    image.resize(4096);
    uint32_t x = 0x2468ACE1u;
    for (char& b : image) {
      x = x * 1103515245u + 12345u;
      b = static_cast<char>(x >> 24);
    }
    std::ofstream(dir / "app.bin", std::ios::binary).write(image.data(), 4096);
  }
  void TearDown() override { fs::remove_all(dir); }

  void writeProfile(const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
  }

  // The tool with `toolOptions` against the simulated device with `simOptions`.
  ToolRun run(const std::string& toolOptions, const std::string& simOptions) {
    const std::string command =
        "cd '" + dir.string() + "' && TAVRIN_CAN_INTERFACE=sim TAVRIN_SIM_OPTIONS='" + simOptions +
        " flash-out=flash.bin' '" TAVRIN_BINARY "' --fast --candump=c.log " + toolOptions +
        " 250 app.bin 32 128 </dev/null >out.txt 2>err.txt";
    ToolRun r;
    const int raw = std::system(command.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(dir / "out.txt");
    r.err = slurp(dir / "err.txt");
    r.candump = slurp(dir / "c.log");
    return r;
  }

  bool flashHoldsTheImage() {
    const std::string flash = slurp(dir / "flash.bin");
    return flash.size() >= image.size() &&
           flash.compare(0, image.size(), std::string(image.begin(), image.end())) == 0;
  }
};

// The candump log holds every frame read, the target's Address Claimed among them (its NAME,
// the proof of which device was flashed). Another node on the tool's own address (the tool
// at 128, other-node=128) with the target present: the run ends before any DM14, with the
// address in the reason and the status of a station fault (5, cannot open).
TEST_F(ProfileRuns, AnotherNodeOnTheToolsAddressEndsTheRunBeforeAnyRequest) {
  const ToolRun flashed = run("", "");
  EXPECT_EQ(flashed.status, 0) << flashed.out << flashed.err;
  EXPECT_NE(flashed.candump.find(" 18EEFF20#"), std::string::npos) << flashed.candump;

  const ToolRun taken = run("", "other-node=128");
  EXPECT_EQ(taken.status, 5) << taken.out << taken.err;
  EXPECT_NE(taken.err.find("address 128 (0x80)"), std::string::npos) << taken.err;
  EXPECT_NE(taken.err.find("choose another tool address"), std::string::npos) << taken.err;
  EXPECT_EQ(taken.candump.find("18D92080#"), std::string::npos) << taken.candump;
}

TEST_F(ProfileRuns, AnotherFamilyIsFlashedWhereItsProfileSays) {
  writeProfile("b.toml", kFamilyB);
  const ToolRun r =
      run("--profile=b.toml --verify --record=r.jsonl", "profile=b.toml seed-on=boot,erase");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(flashHoldsTheImage());
  // The record names the profile and the file's fingerprint.
  EXPECT_NE(slurp(dir / "r.jsonl")
                .find("\"profile\":{\"name\":\"family-b\",\"path\":\"b.toml\","
                      "\"sha256\":\""),
            std::string::npos)
      << slurp(dir / "r.jsonl");
  // The Boot Load at 0x00000000 repeated with the key, then the first Write of 512 bytes at
  // 0x00020000, both with user level 2 where no key is due.
  EXPECT_NE(r.candump.find("18D92080#000D000000000200"), std::string::npos) << r.candump;
  EXPECT_NE(r.candump.find("18D92080#0045000002000200"), std::string::npos) << r.candump;
  EXPECT_EQ(r.candump.find("#000D000000080100"), std::string::npos);  // no default Boot Load
}

// The frame log without its time stamps: what went on the bus, in order.
std::string framesOf(const std::string& log) {
  std::istringstream in(log);
  std::string frames;
  for (std::string line; std::getline(in, line);) {
    frames += line.substr(line.find(' ') + 1) + "\n";
  }
  return frames;
}

TEST_F(ProfileRuns, TheShippedDefaultFileIsTheRunWithoutAProfile) {
  const ToolRun plain = run("--log=plain.log", "seed-on=boot");
  const ToolRun profiled =
      run("--log=profiled.log --profile=" TAVRIN_PROFILES "/default.toml", "seed-on=boot");
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(profiled.status, 0) << profiled.err;
  const std::string frames = framesOf(slurp(dir / "plain.log"));
  EXPECT_GT(frames.size(), 1000u);
  EXPECT_EQ(framesOf(slurp(dir / "profiled.log")), frames);
}

TEST_F(ProfileRuns, TheDefaultProfileFailsAgainstThatDevice) {
  writeProfile("b.toml", kFamilyB);
  const ToolRun r = run("", "profile=b.toml");
  EXPECT_NE(r.status, 0) << r.out << r.err;
}

TEST_F(ProfileRuns, AKeyProgramAnswersTheSeeds) {
  writeProfile("cmd.toml", std::string(kFamilyB) + "key = \"command\"\nkey_command = [\"" +
                               TAVRIN_SEEDKEY + "\", \"0000\", \"8005\"]\n");
  const ToolRun r = run("--profile=cmd.toml", "profile=cmd.toml seed-on=boot,erase,start");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(flashHoldsTheImage());
}

TEST_F(ProfileRuns, AKeyProgramThatPrintsGarbageFailsTheRun) {
  writeProfile("bad.toml", std::string(kFamilyB) + "key = \"command\"\nkey_command = [\"" +
                               TAVRIN_SEEDKEY + "\", \"garbage\"]\n");
  const ToolRun r = run("--profile=bad.toml", "profile=bad.toml seed-on=boot");
  EXPECT_EQ(r.status, 7) << r.out << r.err;  // security: a station fault
  EXPECT_NE(r.out.find("Programing failed: Invalid response received"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("printed \"licence server unreachable\\n\""), std::string::npos) << r.err;
  // The device was told to close the operation.
  EXPECT_NE(r.candump.find("18D92080#0009000000"), std::string::npos) << r.candump;
}

TEST_F(ProfileRuns, AProfileThatCannotBeUsedIsRefusedBeforeAnythingIsSent) {
  writeProfile("end.toml",
               "name = \"x\"\n[memory]\napplication_start = 0x20000\napplication_end = 0x1FFFF\n");
  ToolRun r = run("--profile=end.toml", "");
  EXPECT_EQ(r.status, 6) << r.out << r.err;
  EXPECT_NE(r.err.find("Device profile refused: end.toml: line 4: memory.application_end: lies "
                       "before memory.application_start"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.candump.find('#'), std::string::npos) << r.candump;
  r = run("--profile=no-such-family", "");
  EXPECT_EQ(r.status, 6) << r.out << r.err;
  EXPECT_NE(r.err.find("no profile named \"no-such-family\""), std::string::npos) << r.err;
}

}  // namespace
