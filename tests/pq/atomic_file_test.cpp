// The atomic file replace: content, the mode of the replacement, and the temporary file beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "pq/AtomicFile.h"

namespace fs = std::filesystem;
using atomicfile::Permissions;

namespace {

class AtomicReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("talvek-atomic-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "file").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  static void put(const std::string& p, const std::string& text, mode_t mode) {
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
  }
  static std::string text(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Names in the directory other than the target's: temporary files left behind show here.
  std::set<std::string> others() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path() != fs::path(path)) names.insert(e.path().filename().string());
    return names;
  }
  static unsigned mode(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  fs::path dir;
  std::string path;
};

}  // namespace

TEST_F(AtomicReplace, ReplacementModeAndTemporaryName) {
  struct Case {
    Permissions permissions;
    const char* suffix;
    bool existing;
    unsigned expectedMode;
  } cases[] = {
      {Permissions::OwnerOnly, ".tmp", true, 0600},
      {Permissions::OwnerOnly, ".tmp", false, 0600},
      {Permissions::KeepExisting, ".other-tmp", true, 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.suffix) + (c.existing ? " existing" : " new"));
    fs::remove(path);
    if (c.existing) put(path, "old contents that are longer", 0640);
    ASSERT_TRUE(atomicfile::replaceFileAtomically(path, "new", c.permissions, c.suffix));
    EXPECT_EQ(text(path), "new");
    EXPECT_EQ(mode(path), c.expectedMode);
    EXPECT_FALSE(fs::exists(path + c.suffix));
    EXPECT_EQ(others(), std::set<std::string>{});
  }
}

// Each call writes under a name of its own: what another writer (or a crash) left at the plain
// "<file>.tmp" is not in its way and not its to remove.
TEST_F(AtomicReplace, SomethingAtThePlainTemporaryNameIsNotInTheWay) {
  put(path, "old", 0644);
  fs::create_directories(path + ".tmp/inside");
  for (const char* version : {"one", "two"}) {
    ASSERT_TRUE(atomicfile::replaceFileAtomically(path, version));
    EXPECT_EQ(text(path), version);
  }
  EXPECT_TRUE(fs::is_directory(path + ".tmp/inside"));
  EXPECT_EQ(others(), std::set<std::string>{"file.tmp"});
}

TEST_F(AtomicReplace, PlantedLinkAtTheTemporaryNameIsNotFollowed) {
  const std::string victim = (dir / "victim").string();
  put(victim, "victim", 0644);
  put(path, "old", 0644);
  fs::create_symlink(victim, path + ".tmp");
  ASSERT_TRUE(atomicfile::replaceFileAtomically(path, "new"));
  EXPECT_EQ(text(victim), "victim");
  EXPECT_EQ(text(path), "new");
  EXPECT_FALSE(fs::is_symlink(path));
  // Not this call's name: left as it was, neither followed nor removed.
  EXPECT_TRUE(fs::is_symlink(path + ".tmp"));
  EXPECT_EQ(others(), (std::set<std::string>{"file.tmp", "victim"}));
}

TEST_F(AtomicReplace, FailureLeavesTheOldFileAsItWas) {
  // A directory at the target cannot be replaced by a file: the rename fails.
  fs::create_directory(path);
  put(path + "/inside", "old", 0644);
  EXPECT_FALSE(atomicfile::replaceFileAtomically(path, "new"));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(text(path + "/inside"), "old");
  EXPECT_EQ(others(), std::set<std::string>{}) << "the temporary file is removed";
  EXPECT_FALSE(atomicfile::replaceFileAtomically((dir / "missing" / "file").string(), "new"));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}
