// Lock order and interleavings of the record store, made deterministic by holding path locks.
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <set>

#include "../ThreadWaits.h"
#include "LoggerTestSupport.h"
#include "logger/LoggerFileLock.h"

using namespace loggertest;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

void mustFinish(std::future<void>& f, const char* what) {
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not finish (deadlock?)";
    std::_Exit(1);
  }
  f.get();
}

std::multiset<int> countSet(const std::vector<Rec>& rows) {
  std::multiset<int> out;
  for (const auto& r : rows) out.insert(r.count);
  return out;
}

class LoggerConcurrencyTest : public LoggerTest {};

// An append holds the Logger's file mutex while it waits for the path lock, so a query of the
// same Logger waits behind it; neither can touch the file while the test holds the path lock.
TEST_F(LoggerConcurrencyTest, AppendWaitsForThePathLockUnderTheFileMutex) {
  Logger log("dev", "Logs");
  setSeconds(100);
  log.appendToFile(rec(1));
  const std::string path = "Logs/dev/000000_100_100.parquet";
  const std::string before = readFile(path);
  std::atomic<bool> appended{false}, queried{false};
  std::vector<Rec> seen;
  std::future<void> a, q;
  std::promise<void> holding;
  std::atomic<pid_t> querier{0};
  talvek::logger_detail::appendHoldsFileMutex = [&] { holding.set_value(); };
  {
    std::mutex& pathLock = LoggerFileLock::forPath(path);
    std::lock_guard<std::mutex> hold(pathLock);
    setSeconds(101);
    a = std::async(std::launch::async, [&] {
      log.appendToFile(rec(2));
      appended = true;
    });
    // Started once the append holds the file mutex and waits for the path lock: the query must queue behind it.
    EXPECT_EQ(holding.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(talvek_test::waitForWaiter(pathLock, [&] { return appended.load(); }));
    q = std::async(std::launch::async, [&] {
      querier = talvek_test::ownThreadId();
      seen = log.getAllData<Rec>();
      queried = true;
    });
    EXPECT_TRUE(talvek_test::waitUntil([&] { return querier.load() != 0; }));
    EXPECT_TRUE(talvek_test::waitAsleep(querier.load())) << "the query neither waits nor ends";
    EXPECT_FALSE(appended.load());
    EXPECT_FALSE(queried.load());
    EXPECT_EQ(readFile(path), before);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
  mustFinish(a, "append");
  talvek::logger_detail::appendHoldsFileMutex = nullptr;
  mustFinish(q, "query");
  EXPECT_EQ(counts(seen), (std::vector<int>{1, 2}));
  EXPECT_EQ(fileNames("Logs/dev"), std::vector<std::string>{"000000_100_101.parquet"});
}

// A file read on its own (as a stream worker does) waits while the file is held, then reads whole.
TEST_F(LoggerConcurrencyTest, ReaderWaitsForTheWriterOfItsPath) {
  writeParquet<Rec>("Logs/dev/000000_1_1.parquet", {{1, rec(1)}});
  const std::string path = "Logs/dev/000000_1_1.parquet";
  std::atomic<bool> done{false};
  std::future<void> r;
  std::size_t n = 0;
  {
    std::mutex& pathLock = LoggerFileLock::forPath(path);
    std::lock_guard<std::mutex> hold(pathLock);
    r = std::async(std::launch::async, [&] {
      n = Logger::readAllRows<Rec>(path).size();
      done = true;
    });
    EXPECT_TRUE(talvek_test::waitForWaiter(pathLock, [&] { return done.load(); }));
    EXPECT_FALSE(done.load());
    // The "writer" replaces the file while it holds the lock.
    writeParquet<Rec>(path + ".tmp", {{1, rec(1)}, {2, rec(2)}});
    Logger::replaceFile(path + ".tmp", path);
  }
  mustFinish(r, "read");
  EXPECT_EQ(n, 2u);
}

// Two handles append to one log while the test holds the current file's path lock, then let go:
// whichever order they take, no row is lost or doubled.
TEST_F(LoggerConcurrencyTest, TwoHandlesOnOneLogLoseNoRow) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "dev" + std::to_string(round);
    Logger first(id, "Logs"), second(id, "Logs");
    setSeconds(100);
    first.appendToFile(rec(0));
    const std::string path = LoggerFileManager(id, "Logs").allFiles().at(0);
    std::future<void> a, b;
    std::atomic<pid_t> firstThread{0}, secondThread{0};
    CaptureStderr();
    {
      std::lock_guard<std::mutex> hold(LoggerFileLock::forPath(path));
      setSeconds(101 + round % 2);
      a = std::async(std::launch::async, [&] {
        firstThread = talvek_test::ownThreadId();
        first.appendManyToFile(recs(10, 3));
      });
      b = std::async(std::launch::async, [&] {
        secondThread = talvek_test::ownThreadId();
        second.appendManyToFile(recs(20, 2));
      });
      // Both have come as far as they can while the file is held.
      EXPECT_TRUE(talvek_test::waitUntil([&] { return firstThread.load() != 0 && secondThread.load() != 0; }));
      EXPECT_TRUE(talvek_test::waitAsleep(firstThread.load()));
      EXPECT_TRUE(talvek_test::waitAsleep(secondThread.load()));
      EXPECT_FALSE(fs::exists(path + ".tmp"));
    }
    mustFinish(a, "first append");
    mustFinish(b, "second append");
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(linesStartingWith(err, "Logger::appendManyToFile failed for "), 0) << err;
    Logger reader(id, "Logs");
    EXPECT_EQ(countSet(reader.getAllData<Rec>()), (std::multiset<int>{0, 10, 11, 12, 20, 21}));
  }
}

// Each append renames its file to the new time range; a listing made meanwhile still finds the one file.
TEST_F(LoggerConcurrencyTest, ListingDuringAppendsAlwaysFindsTheFile) {
  Logger log("lister", "Logs");
  setSeconds(100);
  log.appendToFile(rec(0));
  std::atomic<bool> stop{false};
  std::future<void> appender = std::async(std::launch::async, [&] {
    for (int i = 1; !stop; ++i) {
      setSeconds(100 + i);
      log.appendToFile(rec(i));
    }
  });
  int missed = 0;
  for (int i = 0; i < 3000; ++i)
    if (LoggerFileManager("lister", "Logs").allFiles().size() != 1) ++missed;
  stop = true;
  mustFinish(appender, "appender");
  EXPECT_EQ(missed, 0) << "listings that did not see exactly one file";
}

// Everything at once on one Logger and a second handle: tracking (tag mutex, then file mutex),
// appends, queries, removals, streams, polls and drains. Deadlocks and lock-order inversions
// show here (ThreadSanitizer reports the latter); every appended row must be in the log.
TEST_F(LoggerConcurrencyTest, AllOperationsTogether) {
  struct Plc {
    struct TagValue {
      double value;
      std::string typeName;
    };
    std::optional<TagValue> readTagTyped(const std::string& tag) {
      return TagValue{static_cast<double>(tag.size()), "REAL"};
    }
  };
  Logger log("plc", "Logs"), other("plc", "Logs");
  Logger users("users", "Logs");
  users.appendManyToFile(recs(0, 50));
  std::atomic<bool> stop{false};
  std::atomic<int> appended{0};
  std::vector<std::future<void>> tasks;
  // Passes of each operation: the run lasts until every one has made a few while the others run.
  std::deque<std::atomic<int>> passes;
  auto run = [&](auto fn) {
    std::atomic<int>* done = &passes.emplace_back(0);
    tasks.push_back(std::async(std::launch::async, [&, fn, done] {
      while (!stop.load()) {
        fn();
        ++*done;
      }
    }));
  };
  int tag = 0;
  run([&] {
    log.trackTag("T" + std::to_string(tag % 5));
    log.untrackTag("T" + std::to_string((tag + 2) % 5));
    ++tag;
  });
  run([&] { (void)log.trackedTags(); });
  Plc plc;
  run([&] { log.pollUpdate(plc); });
  run([&] {
    auto rows = log.drainTagBuffer();
    if (!rows.empty()) log.appendManyToFile(rows);
    (void)log.latestTagValues();
  });
  run([&] {
    auto s = other.streamData<Logger::TagRecord>(0, std::numeric_limits<std::int64_t>::max());
    while (true) {
      auto c = s->waitAndCollect();
      if (c.file.empty() && c.rows.empty()) break;
    }
  });
  run([&] { (void)other.peekLogLatest<Logger::TagRecord>([](const Logger::TagRecord& r) { return r.tag; }); });
  run([&] {
    users.appendToFile(rec(1000 + appended.fetch_add(1)));
    (void)users.removeRecord<Rec>([](const Rec& r) { return r.count < 50; });
  });
  run([&] { (void)users.getAllData<Rec>(); });
  constexpr int kPasses = 5;
  const bool ran = talvek_test::waitUntil(
      [&] {
        for (const auto& p : passes)
          if (p.load() < kPasses) return false;
        return true;
      },
      std::chrono::seconds(60));
  stop = true;
  for (auto& t : tasks) mustFinish(t, "operation");
  std::string made;
  for (const auto& p : passes) made += " " + std::to_string(p.load());
  EXPECT_TRUE(ran) << "an operation made fewer than " << kPasses << " passes:" << made;
  // Removals took some of the first fifty; every later append is there.
  auto rows = countSet(users.getAllData<Rec>());
  for (int i = 0; i < appended.load(); ++i) EXPECT_EQ(rows.count(1000 + i), 1u) << i;
  EXPECT_GT(appended.load(), 0);
}

}  // namespace
