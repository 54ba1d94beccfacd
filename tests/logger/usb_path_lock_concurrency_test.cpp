#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "UsbTestSupport.h"
#include "logger/LoggerFileLock.h"
#include "logger/LoggerFileManager.h"
#include "logger/UsbStatus.h"

using namespace usbtest;

namespace {

TEST(LoggerFileLock, SamePathAlwaysGivesTheSameMutex) {
  const std::string path = "Logs/10.0.0.5/000000_1_2.parquet";
  std::mutex* first = &LoggerFileLock::forPath(path);
  std::vector<std::mutex*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { seen[i] = &LoggerFileLock::forPath(std::string(path.data(), path.size())); });
  for (auto& t : threads) t.join();
  for (auto* m : seen) EXPECT_EQ(m, first);
}

// Many paths, each asked for from several threads at once and again later: every caller must get
// the mutex the first caller got, or two writers of one file would not exclude each other.
TEST(LoggerFileLock, ManyPathsMapToOneMutexEachAcrossThreads) {
  constexpr int kThreads = 6, kPaths = 20000;
  std::vector<std::string> paths;
  for (int i = 0; i < kPaths; ++i)
    paths.push_back("Logs/dev" + std::to_string(i % 7) + "/" + LoggerFileManager::makeName(i, i, i + 1));
  std::vector<std::vector<std::mutex*>> seen(kThreads, std::vector<std::mutex*>(kPaths));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread walks the paths from another starting point, with a copy of each name.
      for (int k = 0; k < kPaths; ++k) {
        const int i = (k + t * (kPaths / kThreads)) % kPaths;
        seen[t][i] = &LoggerFileLock::forPath(std::string(paths[i].data(), paths[i].size()));
      }
    });
  }
  for (auto& t : threads) t.join();
  int mismatches = 0;
  std::set<std::mutex*> distinct;
  for (int i = 0; i < kPaths; ++i) {
    std::mutex* again = &LoggerFileLock::forPath(paths[i]);
    distinct.insert(again);
    for (int t = 0; t < kThreads; ++t) mismatches += seen[t][i] != again;
  }
  EXPECT_EQ(mismatches, 0);
  // Different paths do not all share one mutex, or every log would wait for every other.
  EXPECT_GT(distinct.size(), 1u);
}

TEST(LoggerFileLock, WritersOfOnePathAreSerialised) {
  constexpr int kThreads = 8, kRounds = 4800, kPaths = 16;
  std::vector<long> counters(kPaths, 0);  // plain ints: only the path locks protect them
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const int p = (r + t) % kPaths;
        std::lock_guard<std::mutex> lock(LoggerFileLock::forPath("Logs/dev/" + std::to_string(p)));
        ++counters[p];
      }
    });
  }
  for (auto& t : threads) t.join();
  long total = 0;
  for (long c : counters) total += c;
  EXPECT_EQ(total, long(kThreads) * kRounds);
  for (long c : counters) EXPECT_EQ(c, long(kThreads) * kRounds / kPaths);
}

class UsbStatusConcurrency : public UsbTest {};

TEST_F(UsbStatusConcurrency, ManyCallersSeeOneConsistentSnapshot) {
  host.addUsbDevice("1-1", "0781", "5567", 1, 2);
  host.addDisk("sdb", 1, {"sdb1"});
  std::vector<UsbStatus::Snapshot> results(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < 50; ++r) {
        if (r % 10 == 0) fake().advance(std::chrono::seconds(2));
        results[i] = UsbStatus::current();
      }
    });
  }
  for (auto& t : threads) t.join();
  const UsbStatus::Snapshot expected{true, 1, host.ownMount().string(), 64'000'000'000, 500'000};
  for (const auto& r : results) EXPECT_EQ(r, expected);
  // Racing scans may each try to mount; every attempt after the first finds the table line or busy.
  EXPECT_GE(fake().mounts().size(), 1u);
}

}  // namespace
