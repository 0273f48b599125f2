// --profile=VALUE: a path is taken as it stands, a name is looked up in the installed folder
// before the build tree's, and a name cannot reach outside those folders.
#include "app/profile_lookup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// A throwaway directory laid out like an installation, with both profile folders beside the
// program's path. Both exist from the start because put() opens a file but creates no folder for
// it.
struct Tree {
  fs::path root;
  Tree() {
    // mkdtemp writes the generated name over the X's, so the pattern must be a writable array.
    char pattern[] = "/tmp/tavrin_profiles_XXXXXX";
    root = mkdtemp(pattern);
    fs::create_directories(root / "bin/profiles");
    fs::create_directories(root / "share/tavrin/profiles");
  }
  ~Tree() { fs::remove_all(root); }
  void put(const fs::path& relative) { std::ofstream(root / relative) << "name = \"x\"\n"; }
  // No file is created at this path; the lookup only gets its text.
  std::string exe() const { return (root / "bin/tavrin").string(); }
};

TEST(ProfileLookup, PathsAreTakenAsTheyStand) {
  std::string path;
  std::string reason;
  // None of these files is created by the test: a separator of either kind, or the .toml ending
  // alone, is enough to be returned unchanged.
  for (const char* value : {"profiles/a.toml", "a.toml", "/etc/x", "sub\\b"}) {
    EXPECT_TRUE(findProfileFile(value, "/opt/bin/tavrin", path, reason)) << value;
    EXPECT_EQ(path, value);
  }
}

TEST(ProfileLookup, InstalledFolderComesBeforeTheBuildTree) {
  Tree tree;
  tree.put("bin/profiles/family.toml");
  std::string path;
  std::string reason;
  ASSERT_TRUE(findProfileFile("family", tree.exe(), path, reason)) << reason;
  EXPECT_EQ(path, (tree.root / "bin/profiles/family.toml").string());
  // The first file stays in place, so the changed result proves precedence. The expected path
  // keeps its "bin/.." unresolved.
  tree.put("share/tavrin/profiles/family.toml");
  ASSERT_TRUE(findProfileFile("family", tree.exe(), path, reason)) << reason;
  EXPECT_EQ(path, (tree.root / "bin/../share/tavrin/profiles/family.toml").string());
}

TEST(ProfileLookup, UnknownAndInvalidNamesAreRefused) {
  Tree tree;
  std::string path;
  std::string reason;
  EXPECT_FALSE(findProfileFile("absent", tree.exe(), path, reason));
  EXPECT_EQ(reason, "no profile named \"absent\" (looked for " + tree.root.string() +
                        "/bin/../share/tavrin/profiles/absent.toml, " + tree.root.string() +
                        "/bin/profiles/absent.toml)");
  // The empty name must stay last: the check after the loop reads the reason left by the final
  // call.
  for (const char* value : {"..", ".hidden", "a b", "a:b", ""}) {
    EXPECT_FALSE(findProfileFile(value, tree.exe(), path, reason)) << value;
  }
  EXPECT_EQ(reason, "profile name \"\" is not a name (letters, digits, '_', '-', '.')");
}

}  // namespace
