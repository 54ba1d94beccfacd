// Many writers replacing one path at once, with a reader watching it: no writer removes another's
// temporary file, and the target only ever holds one writer's whole text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pq/AtomicFile.h"

namespace fs = std::filesystem;

namespace {

// Large enough that a write takes several system calls, so a half-written file would show.
std::string versionText(int writer, int round) {
  const std::string line = "writer " + std::to_string(writer) + " round " + std::to_string(round) + "\n";
  std::string text;
  while (text.size() < 64 * 1024) text += line;
  return text + "end\n";
}

bool isWholeVersion(const std::string& text) {
  if (text.size() < 5 || text.compare(text.size() - 4, 4, "end\n") != 0) return false;
  const std::string line = text.substr(0, text.find('\n') + 1);
  for (std::size_t at = 0; at + 4 < text.size(); at += line.size()) {
    if (text.compare(at, line.size(), line) != 0) return false;
  }
  return true;
}

}  // namespace

TEST(AtomicReplaceConcurrency, WritersOfOnePathEachPublishAWholeFile) {
  const fs::path dir = fs::temp_directory_path() / ("talvek-atomic-conc-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "shared.json").string();
  ASSERT_TRUE(atomicfile::replaceFileAtomically(path, versionText(-1, 0)));

  constexpr int kWriters = 8;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (writing.load()) {
      std::ifstream in(path, std::ios::binary);
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (!isWholeVersion(text)) ++torn;
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        if (!atomicfile::replaceFileAtomically(path, versionText(w, r))) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  reader.join();

  EXPECT_EQ(failures.load(), 0) << "of " << kWriters * kRounds << " calls";
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(isWholeVersion({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}));
  // Every temporary file was renamed away; none is left beside the target.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{"shared.json"});
  fs::remove_all(dir);
}
