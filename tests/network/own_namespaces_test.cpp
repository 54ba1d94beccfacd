// The re-run in namespaces of the test's own: it knows where it is, and covering a folder that holds the
// clone or the build (a tmpfs over /tmp) leaves the sources, the build and the test executable reachable.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <filesystem>
#include <set>
#include <vector>

#include "../OwnNamespaces.h"

namespace fs = std::filesystem;
using talvek_test::insideOwnNamespaces;

namespace {

TEST(OwnNamespaces, RunsInItsOwnNamespaces) {
    talvek_test::runInOwnNamespaces("OwnNamespacesInside.*", talvek_test::kNetworkAndMounts);
}

TEST(OwnNamespaces, TheOuterRunIsNotInsideAndMountsNothing) {
    if (std::getenv(talvek_test::kOuterNamespacesVariable) != nullptr) GTEST_SKIP() << "the outer run only";
    EXPECT_FALSE(insideOwnNamespaces());
    EXPECT_FALSE(insideOwnNamespaces(talvek_test::kNetworkAndMounts));
    bool covered = false;
    EXPECT_FALSE(talvek_test::coverKeepingTestFolders("/tmp", [&] { return covered = true; }));
    EXPECT_FALSE(covered);
}

class OwnNamespacesInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!insideOwnNamespaces(talvek_test::kNetworkAndMounts))
            GTEST_SKIP() << "runs inside the namespaces that OwnNamespaces sets up";
    }
};

TEST_F(OwnNamespacesInside, KnowsWhichNamespacesAreItsOwn) {
    EXPECT_TRUE(insideOwnNamespaces());
    EXPECT_TRUE(insideOwnNamespaces(talvek_test::kNetworkAndMounts));
    EXPECT_FALSE(insideOwnNamespaces({.pid = true}));
}

// The folder just above both the clone and the build, covered by an empty tmpfs: only the way down to
// them is left, and through it everything the tests start or read.
TEST_F(OwnNamespacesInside, ACoveredFolderKeepsTheSourcesTheBuildAndThisExecutable) {
    const fs::path source = fs::canonical(TALVEK_SOURCE_DIR), build = fs::canonical(TALVEK_BINARY_DIR);
    fs::path top;
    for (auto s = source.begin(), b = build.begin(); s != source.end() && b != build.end() && *s == *b; ++s, ++b)
        top /= *s;
    top = top.parent_path();
    if (top == top.root_path()) GTEST_SKIP() << "the folder above the clone and the build is the root";
    std::vector<fs::path> needed = talvek_test::testFolders();
    if (const char* tmp = std::getenv("TMPDIR")) needed.emplace_back(tmp);
    std::set<std::string> ways;
    for (const auto& p : needed) {
        const fs::path rel = fs::weakly_canonical(p).lexically_relative(top);
        if (!rel.empty() && rel != "." && *rel.begin() != "..") ways.insert(rel.begin()->string());
    }

    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_TRUE(talvek_test::coverKeepingTestFolders(
        top, [&] { return ::mount("tmpfs", top.c_str(), "tmpfs", 0, "mode=0755") == 0; }));

    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(top)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, ways);
    EXPECT_TRUE(fs::exists(source / "tests/OwnNamespaces.h"));
    EXPECT_TRUE(fs::exists(build / "CMakeCache.txt"));
    EXPECT_TRUE(fs::exists(talvek_test::thisExecutable()));
}

}  // namespace
