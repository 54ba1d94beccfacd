// Log streams: ranges, order of delivery, back-pressure, damaged files, the parse gate.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "../ThreadWaits.h"
#include "LoggerTestSupport.h"
#include "logger/LoggerFileLock.h"
#include "logger/LoggerParseGate.h"

using namespace loggertest;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

using Stream = Logger::LogStream<Rec>;
using Chunk = Stream::Chunk;

// Every chunk up to and including the empty one; a stream that never ends fails the run.
std::vector<Chunk> drain(const std::shared_ptr<Stream>& s) {
  auto f = std::async(std::launch::async, [s] {
    std::vector<Chunk> out;
    for (;;) {
      Chunk c = s->waitAndCollect();
      const bool end = c.file.empty() && c.rows.empty();
      out.push_back(std::move(c));
      if (end) return out;
    }
  });
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "stream did not end";
    std::_Exit(1);
  }
  return f.get();
}

// (file name, counts) per chunk; the last entry is the empty chunk.
std::vector<std::pair<std::string, std::vector<int>>> summary(const std::vector<Chunk>& chunks) {
  std::vector<std::pair<std::string, std::vector<int>>> out;
  for (const auto& c : chunks) out.emplace_back(fs::path(c.file).filename().string(), counts(c.rows));
  return out;
}

// Polls for what the stream's threads reach; the limit only ends a broken run.
bool waitFor(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class LoggerStreamTest : public LoggerTest {
 protected:
  const fs::path dir = "Logs/dev";
};

TEST_F(LoggerStreamTest, RangeTable) {
  writeParquet<Rec>(dir / "000000_10_20.parquet", {{10, rec(1)}, {15, rec(2)}, {20, rec(3)}});
  writeParquet<Rec>(dir / "000001_30_40.parquet", {{30, rec(4)}, {40, rec(5)}});
  writeParquet<Rec>(dir / "000002.parquet", {{50, rec(6)}});  // no range in the name: always parsed
  writeParquet<Rec>(dir / "000003_60_70.parquet", {{60, rec(7)}, {70, rec(8)}});
  using S = std::vector<std::pair<std::string, std::vector<int>>>;
  struct Case {
    std::int64_t from, to;
    S want;
  };
  const Case cases[] = {
      {0,
       100,
       {{"000000_10_20.parquet", {1, 2, 3}},
        {"000001_30_40.parquet", {4, 5}},
        {"000002.parquet", {6}},
        {"000003_60_70.parquet", {7, 8}},
        {"", {}}}},
      {20, 30, {{"000000_10_20.parquet", {3}}, {"000001_30_40.parquet", {4}}, {"", {}}}},  // bounds inclusive
      {45, 55, {{"000002.parquet", {6}}, {"", {}}}},
      {51, 59, {{"", {}}}},  // the unranged file is parsed but has no row in range: no chunk
      {15, 15, {{"000000_10_20.parquet", {2}}, {"", {}}}},
      {40, 10, {{"", {}}}},
      {200, 300, {{"", {}}}},  // no file overlaps: no worker
  };
  Logger log("dev", "Logs");
  for (const auto& c : cases) {
    auto s = log.streamData<Rec>(c.from, c.to);
    EXPECT_EQ(summary(drain(s)), c.want) << c.from << ".." << c.to;
    // After the end every call returns the empty chunk at once.
    Chunk again = s->waitAndCollect();
    EXPECT_TRUE(again.file.empty() && again.rows.empty());
  }
}

TEST_F(LoggerStreamTest, EmptyLogEndsAtOnce) {
  Logger log("none", "Logs");
  auto s = log.streamData<VfdLogRecord>(0, std::numeric_limits<std::int64_t>::max());
  auto c = s->waitAndCollect();
  EXPECT_TRUE(c.file.empty());
  EXPECT_TRUE(c.rows.empty());
}

TEST_F(LoggerStreamTest, DamagedFileIsReportedAndTheStreamEnds) {
  writeParquet<Rec>(dir / "000000_10_10.parquet", {{10, rec(1)}});
  writeFile(dir / "000001_11_11.parquet", std::string(80, 'j'));
  writeParquet<OtherTypes>(dir / "000002_12_12.parquet", {{12, OtherTypes{}}});
  writeParquet<Rec>(dir / "000003_13_13.parquet", {{13, rec(4)}});
  Logger log("dev", "Logs");
  CaptureStderr();
  auto got = summary(drain(log.streamData<Rec>(0, 100)));
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::vector<int>>>{
                     {"000000_10_10.parquet", {1}}, {"000003_13_13.parquet", {4}}, {"", {}}}));
  EXPECT_EQ(linesStartingWith(err, "Logger::streamData failed for dev: "), 2) << err;
}

// Twenty files: chunks come in path order even when the first file is parsed last.
TEST_F(LoggerStreamTest, OrderHoldsWhileTheFirstFileIsHeld) {
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) {
    names.push_back(LoggerFileManager::makeName(i, i, i));
    writeParquet<Rec>(dir / names.back(), {{i, rec(i)}});
  }
  Logger log("dev", "Logs");
  std::shared_ptr<Stream> s;
  const auto before = talvek_test::threadsBefore();
  {
    std::mutex& first = LoggerFileLock::forPath((dir / names[0]).string());
    std::lock_guard<std::mutex> hold(first);
    s = log.streamData<Rec>(0, 100);
    // Later files are parsed meanwhile, but nothing may be delivered before file 0: once file 0's reader
    // waits for it and every other reader is stuck too.
    EXPECT_TRUE(talvek_test::waitForWaiter(first, [] { return false; }));
    EXPECT_TRUE(talvek_test::waitStartedThreadsAsleep(before));
    std::lock_guard<std::mutex> lock(s->mutex);
    EXPECT_TRUE(s->queue.empty());
  }
  auto got = drain(s);
  ASSERT_EQ(got.size(), 21u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(fs::path(got[i].file).filename(), names[i]);
    EXPECT_EQ(counts(got[i].rows), std::vector<int>{i});
  }
}

TEST_F(LoggerStreamTest, SlowConsumerHoldsAtMostFiveChunks) {
  for (int i = 0; i < 12; ++i) writeParquet<Rec>(dir / LoggerFileManager::makeName(i, i, i), {{i, rec(i)}});
  Logger log("dev", "Logs");
  const auto before = talvek_test::threadsBefore();
  auto s = log.streamData<Rec>(0, 100);
  auto queued = [&] {
    std::lock_guard<std::mutex> lock(s->mutex);
    return s->queue.size();
  };
  ASSERT_TRUE(waitFor([&] { return queued() == 5; }));
  // The readers go no further than they can without the consumer.
  EXPECT_TRUE(talvek_test::waitStartedThreadsAsleep(before));
  EXPECT_EQ(queued(), 5u);
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    EXPECT_FALSE(s->done);
  }
  auto got = drain(s);
  ASSERT_EQ(got.size(), 13u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(counts(got[i].rows), std::vector<int>{i});
}

// The current file gets a new name from every append: a listed name that is gone by the time it
// is parsed is found again by its index; a file removed outright gives no chunk, and the stream ends.
TEST_F(LoggerStreamTest, FileRenamedAfterTheListingIsFoundAgain) {
  const std::string a = (dir / "000000_1_1.parquet").string(), b = (dir / "000001_2_2.parquet").string(),
                    c = (dir / "000002_3_3.parquet").string();
  writeParquet<Rec>(a, {{1, rec(1)}});
  writeParquet<Rec>(b, {{2, rec(2)}});
  writeParquet<Rec>(c, {{3, rec(3)}});
  std::vector<std::unique_lock<std::mutex>> holds;
  std::set<std::mutex*> held;
  for (const auto& p : {a, b, c})
    if (held.insert(&LoggerFileLock::forPath(p)).second) holds.emplace_back(LoggerFileLock::forPath(p));
  Logger log("dev", "Logs");
  auto s = log.streamData<Rec>(0, 100);
  // The workers hold a parse slot only once the listing is done; then they wait for the locks.
  ASSERT_TRUE(waitFor([] {
    std::lock_guard<std::mutex> lock(LoggerParseGate::mutex());
    return LoggerParseGate::active() == 3;
  }));
  fs::rename(b, dir / "000001_2_3.parquet");
  fs::remove(c);
  holds.clear();
  auto got = summary(drain(s));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::vector<int>>>{
                     {"000000_1_1.parquet", {1}}, {"000001_2_3.parquet", {2}}, {"", {}}}));
}

// A real append between the listing and the read renames the file it extends: the stream reads it
// under its new name, with the appended row when that lies in the range.
TEST_F(LoggerStreamTest, AppendBetweenListingAndReadKeepsTheFile) {
  Logger log("dev", "Logs");
  setSeconds(10);
  log.appendManyToFile(recs(1, 2));
  struct Case {
    std::int64_t to;
    std::vector<int> want;
  } cases[] = {{100, {1, 2, 3}}, {10, {1, 2}}};
  int next = 3;
  for (const auto& k : cases) {
    std::string renamedFrom;
    talvek::logger_detail::beforeStreamRead = [&](const std::string& path) {
      if (!renamedFrom.empty()) return;
      renamedFrom = path;
      setSeconds(20 + next);
      log.appendToFile(rec(next));
    };
    auto got = drain(log.streamData<Rec>(0, k.to));
    talvek::logger_detail::beforeStreamRead = nullptr;
    EXPECT_FALSE(fs::exists(renamedFrom)) << "the append renamed the listed file";
    ASSERT_EQ(got.size(), 2u) << k.to;
    EXPECT_EQ(fs::path(got[0].file).filename().string(), "000000_10_" + std::to_string(20 + next) + ".parquet");
    EXPECT_EQ(counts(got[0].rows), k.want) << k.to;
    ++next;
  }
}

// Threads of this process now (0 where the system does not list them).
std::size_t threadsNow() {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// A consumer that stops early, by dropping the stream or closing it: the readers stop waiting for room
// and for their turn, read no further file and are joined before the stream is gone.
TEST_F(LoggerStreamTest, ConsumerThatStopsEarlyEndsEveryReader) {
  constexpr int kFiles = 60;
  for (int i = 0; i < kFiles; ++i) writeParquet<Rec>(dir / LoggerFileManager::makeName(i, i, i), {{i, rec(i)}});
  Logger log("dev", "Logs");
  std::atomic<int> reads{0};
  talvek::logger_detail::beforeStreamRead = [&](const std::string&) { ++reads; };
  // A sanitizer may start a helper thread of its own at the first thread the process makes: that one is
  // there before the count is taken.
  std::thread([] {}).join();
  for (const bool dropped : {true, false}) {
    reads = 0;
    const std::size_t before = threadsNow();
    const auto threadsThen = talvek_test::threadIds();
    auto s = log.streamData<Rec>(0, 1000);
    EXPECT_GE(Logger::streamReaders(), 1u) << dropped;
    ASSERT_EQ(counts(s->waitAndCollect().rows), std::vector<int>{0}) << dropped;
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard<std::mutex> lock(s->mutex);
      return s->queue.size() == Stream::kMaxQueued;
    })) << dropped;
    Stream* kept = s.get();
    if (dropped)
      s.reset();
    else
      kept->close();
    EXPECT_EQ(Logger::streamReaders(), 0u) << dropped;
    const int after = reads.load();
    EXPECT_LT(after, kFiles) << dropped;
    // A joined thread leaves the task list a moment after its join; one that still runs never does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (threadsNow() > before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // At most as many: an emulator's own threads may come and go meanwhile.
    EXPECT_LE(threadsNow(), before) << dropped << ": a reader of the stream still runs";
    // A reader that was left running has read what it would by the time it is stuck or gone.
    EXPECT_TRUE(talvek_test::waitStartedThreadsAsleep(threadsThen));
    EXPECT_EQ(reads.load(), after) << dropped << ": a file was read after the stream was closed";
    if (!dropped) {
      Chunk end = s->waitAndCollect();
      EXPECT_TRUE(end.file.empty() && end.rows.empty()) << "the closed stream is done";
    }
  }
  talvek::logger_detail::beforeStreamRead = nullptr;
}

// Streams at once share the readers: each has one at least, and together they start no more than the
// parse gate could use, while every chunk still arrives in order.
TEST_F(LoggerStreamTest, ManyStreamsShareTheReaderBudget) {
  for (int i = 0; i < 12; ++i) writeParquet<Rec>(dir / LoggerFileManager::makeName(i, i, i), {{i, rec(i)}});
  Logger log("dev", "Logs");
  const std::size_t budget = std::max<std::size_t>(Logger::kStreamWorkers, LoggerParseGate::limit());
  std::vector<std::shared_ptr<Stream>> streams;
  for (std::size_t k = 0; k < budget; ++k) streams.push_back(log.streamData<Rec>(0, 100));
  EXPECT_LE(Logger::streamReaders(), budget + streams.size());
  for (auto& s : streams) {
    auto got = drain(s);
    ASSERT_EQ(got.size(), 13u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(counts(got[static_cast<std::size_t>(i)].rows), std::vector<int>{i});
  }
  streams.clear();
  EXPECT_EQ(Logger::streamReaders(), 0u);
}

TEST(LoggerParseGate, LimitTable) {
  const std::pair<unsigned, std::uint64_t> cases[] = {{0, 4}, {1, 2}, {2, 2}, {3, 3}, {16, 16}};
  for (auto [hw, want] : cases) EXPECT_EQ(LoggerParseGate::limitFor(hw), want) << hw;
  EXPECT_EQ(LoggerParseGate::limit(), LoggerParseGate::limitFor(std::thread::hardware_concurrency()));
}

// Three streams of eight files each, every file held: parses in progress stop at the gate's limit.
TEST_F(LoggerStreamTest, GateCapsParsesAcrossStreams) {
  std::vector<std::unique_ptr<Logger>> logs;
  std::set<std::mutex*> held;
  for (int d = 0; d < 3; ++d) {
    const std::string id = "dev" + std::to_string(d);
    for (int i = 0; i < 8; ++i) {
      const fs::path p = fs::path("Logs") / id / LoggerFileManager::makeName(i, i, i);
      writeParquet<Rec>(p, {{i, rec(i)}});
      held.insert(&LoggerFileLock::forPath(p.string()));
    }
    logs.push_back(std::make_unique<Logger>(id, "Logs"));
  }
  for (auto* m : held) m->lock();
  const auto before = talvek_test::threadsBefore();
  std::vector<std::shared_ptr<Stream>> streams;
  for (auto& l : logs) streams.push_back(l->streamData<Rec>(0, 100));
  const std::uint64_t cap = std::min<std::uint64_t>(LoggerParseGate::limit(), 24);
  auto active = [] {
    std::lock_guard<std::mutex> lock(LoggerParseGate::mutex());
    return LoggerParseGate::active();
  };
  EXPECT_TRUE(waitFor([&] { return active() == cap; }));
  // Every reader holds a place and waits for its file, or waits for a place.
  EXPECT_TRUE(talvek_test::waitStartedThreadsAsleep(before));
  EXPECT_EQ(active(), cap);
  for (auto* m : held) m->unlock();
  for (auto& s : streams) EXPECT_EQ(drain(s).size(), 9u);
  EXPECT_TRUE(waitFor([&] { return active() == 0; }));
}

}  // namespace
