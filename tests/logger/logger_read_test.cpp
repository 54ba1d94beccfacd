// Reads of one file and of a whole log, and the removal of one record.
#include <gtest/gtest.h>

#include <climits>

#include "LoggerTestSupport.h"

using namespace loggertest;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

// Upper bound for the query that must return every row, whatever its write time.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Fixture whose tests build the log directory by hand and then open a Logger on it. Writing the
// files directly lets each test choose file names, row order and write times independently, so it
// can tell whether a query went by the name, the position or the time.
class LoggerReadTest : public LoggerTest {
 protected:
  // 000000_10_20: counts 1..3 at 10, 15, 20; 000001_20_30: 4..6 at 20, 25, 30; 000002: 7 at 40.
  void threeFiles() {
    // Each entry pairs a write time with a record. Counts are unique across the three files, so a
    // list of counts shows exactly which rows came back. Write time 20 ends this file and also
    // starts the next one, which gives the range queries a boundary shared by two files.
    writeParquet<Rec>(dir / "000000_10_20.parquet", {{10, rec(1)}, {15, rec(2)}, {20, rec(3)}});
    writeParquet<Rec>(dir / "000001_20_30.parquet", {{20, rec(4)}, {25, rec(5)}, {30, rec(6)}});
    writeParquet<Rec>(dir / "000002.parquet", {{40, rec(7)}});
  }
  // Has to match the name and root passed to Logger("dev", "Logs"), or the logger would look in a
  // different directory from the one the tests fill.
  const fs::path dir = "Logs/dev";
};

TEST_F(LoggerReadTest, MissingOrShortFileHasNoRows) {
  CaptureStderr();
  EXPECT_TRUE(Logger::readAllRows<Rec>("Logs/dev/none.parquet").empty());
  // Eleven bytes is one short of the smallest possible Parquet layout: two 4-byte markers and a
  // 4-byte footer length. Such a file counts as having no rows and prints nothing, while 12 junk
  // bytes reach the parser and throw.
  writeFile(dir / "000000.parquet", std::string(11, 'x'));
  EXPECT_TRUE(Logger::readAllRows<Rec>((dir / "000000.parquet").string()).empty());
  EXPECT_EQ(GetCapturedStderr(), "");
  writeFile(dir / "000001.parquet", std::string(12, 'x'));
  EXPECT_THROW(Logger::readAllRows<Rec>((dir / "000001.parquet").string()), pq::ParquetException);
}

TEST_F(LoggerReadTest, ColumnsByPositionWithDefaultsAndExtras) {
  // A tag file written before the "active" column existed reads every row as active.
  struct OldTag {
    long long timestamp = 0;
    std::string tag;
    float value = 0;
    static auto fields() {
      return std::make_tuple(Logger::field("timestamp", &OldTag::timestamp), Logger::field("tag", &OldTag::tag),
                             Logger::field("value", &OldTag::value));
    }
  };
  // The write time 5 and the record's own timestamp 99 differ on purpose, so that swapping the two
  // would show in the checks below.
  writeParquet<OldTag>(dir / "a.parquet", {{5, OldTag{99, "T1", 1.5f}}});
  auto tags = Logger::readAllRows<Logger::TagRecord>((dir / "a.parquet").string());
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].first, 5);
  EXPECT_EQ(tags[0].second.timestamp, 99);
  EXPECT_EQ(tags[0].second.tag, "T1");
  EXPECT_EQ(tags[0].second.value, 1.5f);
  EXPECT_TRUE(tags[0].second.active);

  WideRec w;
  w.count = 3;
  // The explicit length keeps both zero bytes. Built from the bare literal, the string would end
  // after "x" and the test would no longer cover embedded zeros.
  w.name = std::string("x\0y\0", 4);
  w.flag = false;
  w.level = -2.25f;
  // A column that Rec does not have; reading the file as Rec has to ignore it.
  w.extra = 9;
  writeParquet<WideRec>(dir / "b.parquet", {{6, w}});
  auto rows = Logger::readAllRows<Rec>((dir / "b.parquet").string());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].second.count, 3);
  EXPECT_EQ(rows[0].second.name, std::string("x\0y\0", 4));
  EXPECT_FALSE(rows[0].second.flag);
  EXPECT_EQ(rows[0].second.level, -2.25f);

  // Another type at a position is never read through a reader of the wrong type.
  writeParquet<OtherTypes>(dir / "c.parquet", {{7, OtherTypes{}}});
  EXPECT_THROW(Logger::readAllRows<Rec>((dir / "c.parquet").string()), pq::ParquetException);
}

TEST_F(LoggerReadTest, ZeroRowFileReadsEmpty) {
  writeParquet<Rec>(dir / "000000_1_1.parquet", {});
  EXPECT_TRUE(Logger::readAllRows<Rec>((dir / "000000_1_1.parquet").string()).empty());
}

TEST_F(LoggerReadTest, GetDataTable) {
  threeFiles();
  Logger log("dev", "Logs");
  struct Case {
    std::int64_t from, to;
    std::vector<int> want;
  };
  // Bounds apply to row write times. For 20..20, count 3 comes from the end of the first file and
  // count 4 from the start of the second. For 31..39 the result is empty although 000002 is read,
  // because its only row is at 40. A reversed range such as 10..5 is empty, not an error.
  const Case cases[] = {
      {0, kMax, {1, 2, 3, 4, 5, 6, 7}},
      {15, 15, {2}},
      {20, 20, {3, 4}},  // both ends inclusive, across files
      {10, 5, {}},
      {31, 39, {}},
      {40, 40, {7}},  // a file whose name has no range is always read
      {-5, 10, {1}},
  };
  CaptureStderr();
  for (const auto& c : cases) {
    EXPECT_EQ(counts(log.getData<Rec>(c.from, c.to)), c.want) << c.from << ".." << c.to;
  }
  EXPECT_EQ(counts(log.getAllData<Rec>()), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(GetCapturedStderr(), "");
  Logger empty("none", "Logs");
  EXPECT_TRUE(empty.getAllData<Rec>().empty());
}

TEST_F(LoggerReadTest, NewestIsByFileOrderNotByTime) {
  // The later file holds older write times and older own timestamps: it still holds the newest rows.
  Rec a = rec(1, "k"), b = rec(2, "k"), c = rec(3, "other");
  a.timestamp = 900;
  b.timestamp = 100;
  writeParquet<Rec>(dir / "000000_500_500.parquet", {{500, a}, {500, c}});
  // The last row, count 5, has the oldest write time of all, 40, which is even outside the range
  // in the file name. It is still the newest row, because the higher file number wins first and
  // then the later position in the file.
  writeParquet<Rec>(dir / "000001_50_60.parquet", {{50, b}, {60, rec(4, "k")}, {40, rec(5, "k")}});
  Logger log("dev", "Logs");
  EXPECT_EQ(log.peekLog<Rec>()->count, 5);
  auto byName = [](const Rec& r) { return r.name; };
  // Key "k" occurs in both files and "other" only in the older one, so the query can't stop after
  // the newest file.
  auto latest = log.peekLogLatest<Rec>(byName);
  ASSERT_EQ(latest.size(), 2u);
  EXPECT_EQ(latest.at("k").count, 5);  // later row of the later file
  EXPECT_EQ(latest.at("other").count, 3);
  // The newest file has no match, the older one two: the later of the two.
  writeParquet<Rec>(dir / "000002_70_70.parquet", {{70, rec(6, "z")}});
  // Count 6 in the newest file does not match, so the search falls back to 000001_50_60, where 2
  // and 4 both match and 4 stands later.
  EXPECT_EQ(log.peekLog<Rec>([](const Rec& r) { return r.count == 2 || r.count == 4; })->count, 4);
  EXPECT_FALSE(log.peekLog<Rec>([](const Rec& r) { return r.count > 100; }).has_value());
  Logger empty("none", "Logs");
  EXPECT_FALSE(empty.peekLog<Rec>().has_value());
  EXPECT_TRUE(empty.peekLogLatest<Rec>(byName).empty());
}

// A key function that raises is a failure of the query: one line, never an exception to the caller.
TEST_F(LoggerReadTest, KeyFunctionThatRaisesIsReported) {
  threeFiles();
  Logger log("dev", "Logs");
  auto key = [](const Rec& r) -> std::string {
    if (r.count == 5) throw std::runtime_error("bad key");
    return std::to_string(r.count);
  };
  CaptureStderr();
  std::unordered_map<std::string, Rec> latest;
  EXPECT_NO_THROW(latest = log.peekLogLatest<Rec>(key));
  EXPECT_EQ(linesStartingWith(GetCapturedStderr(), "Logger::peekLogLatest failed for dev: "), 1);
  // Count 1 is in a different file from the row that raised, so its entry survives the failure.
  EXPECT_EQ(latest.count("1"), 1u);
  EXPECT_EQ(latest.count("5"), 0u);
}

// A damaged file is reported once per query and the other files still count.
TEST_F(LoggerReadTest, DamagedFileTable) {
  struct Case {
    const char* damaged;  // name given to a junk file
    // Counts expected from the readable files. Its size is also the expected number of latest
    // entries, since each count serves as its own key.
    std::vector<int> all;
    int peek;
  };
  const Case cases[] = {
      {"000003_50_60.parquet", {1, 2, 3, 4, 5, 6, 7}, 7},  // the newest file
      {"000001_20_30.parquet", {1, 2, 3, 7}, 7},           // a file in the middle
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damaged);
    // Starts each case from an empty directory; otherwise the junk 000003 file of the first case
    // would still be there in the second.
    fs::remove_all(dir);
    threeFiles();
    // The first case adds a fourth file, while the second overwrites a good one and so loses
    // counts 4 to 6. At 64 bytes the junk is long enough to fail in the parser instead of passing
    // as an empty file.
    writeFile(dir / c.damaged, std::string(64, 'j'));
    Logger log("dev", "Logs");
    CaptureStderr();
    EXPECT_EQ(counts(log.getAllData<Rec>()), c.all);
    auto peeked = log.peekLog<Rec>();
    ASSERT_TRUE(peeked.has_value());
    EXPECT_EQ(peeked->count, c.peek);
    auto latest = log.peekLogLatest<Rec>([](const Rec& r) { return std::to_string(r.count); });
    EXPECT_EQ(latest.size(), c.all.size());
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(linesStartingWith(err, "Logger::getData failed for dev: "), 1) << err;
    EXPECT_EQ(linesStartingWith(err, "Logger::peekLogLatest failed for dev: "), 1) << err;
    // peekLog stops at the first match, going from the newest file down. With the middle file
    // damaged it finds count 7 in 000002 and never opens the junk, so it reports nothing.
    EXPECT_EQ(linesStartingWith(err, "Logger::peekLog failed for dev: "),
              std::string(c.damaged) == "000003_50_60.parquet" ? 1 : 0)
        << err;
  }
}

TEST_F(LoggerReadTest, RemoveRecordTable) {
  using Files = std::map<std::string, std::vector<int>>;
  struct Case {
    const char* name;
    std::function<bool(const Rec&)> predicate;
    std::optional<int> removed;
    Files after;
    int failures;
  };
  const Files initial = {
      {"000000_10_20.parquet", {1, 2, 3}}, {"000001_20_30.parquet", {4, 5, 6}}, {"000002.parquet", {7}}};
  // Removal takes the oldest match, the opposite end from peekLog: count % 3 == 0 fits 3 and 6,
  // and only 3 goes. A file keeps its name even when its last row leaves, so 000001_20_30 then
  // ends at 25.
  const std::vector<Case> cases = {
      {"oldest match of the lower file",
       [](const Rec& r) { return r.count % 3 == 0; },
       3,
       {{"000000_10_20.parquet", {1, 2}}, {"000001_20_30.parquet", {4, 5, 6}}, {"000002.parquet", {7}}},
       0},
      {"first row",
       [](const Rec& r) { return r.count == 4; },
       4,
       {{"000000_10_20.parquet", {1, 2, 3}}, {"000001_20_30.parquet", {5, 6}}, {"000002.parquet", {7}}},
       0},
      {"last row keeps the name",
       [](const Rec& r) { return r.count == 6; },
       6,
       {{"000000_10_20.parquet", {1, 2, 3}}, {"000001_20_30.parquet", {4, 5}}, {"000002.parquet", {7}}},
       0},
      {"only row leaves an empty file",
       [](const Rec& r) { return r.count == 7; },
       7,
       {{"000000_10_20.parquet", {1, 2, 3}}, {"000001_20_30.parquet", {4, 5, 6}}, {"000002.parquet", {}}},
       0},
      {"no match", [](const Rec& r) { return r.count == 99; }, std::nullopt, initial, 0},
      {"empty predicate", nullptr, std::nullopt, initial, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    threeFiles();
    std::map<std::string, std::string> before;
    // Keeps the raw bytes of each file, to compare with after a call that must change nothing.
    for (const auto& n : fileNames(dir)) before[n] = readFile(dir / n);
    Logger log("dev", "Logs");
    CaptureStderr();
    auto removed = log.removeRecord<Rec>(c.predicate);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(linesStartingWith(err, "Logger::removeRecord failed for dev: "), c.failures) << err;
    EXPECT_EQ(removed.has_value(), c.removed.has_value());
    // EXPECT_EQ does not end the test, so this guard avoids dereferencing an empty optional after
    // a mismatch.
    if (removed && c.removed) {
      EXPECT_EQ(removed->count, *c.removed);
    }
    // Catches leftover extra files, which the loop below would not visit. It also catches a
    // deleted file: a missing file reads as no rows, so the emptied 000002 would otherwise pass.
    EXPECT_EQ(fileNames(dir).size(), c.after.size());
    for (const auto& [name, want] : c.after) {
      auto rows = Logger::readAllRows<Rec>((dir / name).string());
      std::vector<int> got;
      for (const auto& [t, r] : rows) {
        got.push_back(r.count);
        // every other row keeps its write time
        const std::int64_t want_t = (r.count == 1   ? 10
                                     : r.count == 2 ? 15
                                     : r.count == 3 ? 20
                                     : r.count == 4 ? 20
                                     : r.count == 5 ? 25
                                     : r.count == 6 ? 30
                                                    : 40);
        EXPECT_EQ(t, want_t) << r.count;
      }
      EXPECT_EQ(got, want) << name;
      if (c.after == initial) {
        // Equal rows are not enough here, since a file rewritten with the same content could still
        // differ in its bytes.
        EXPECT_EQ(readFile(dir / name), before[name]) << "rewritten: " << name;
      }
    }
  }
}

TEST_F(LoggerReadTest, RemovalSkipsADamagedFile) {
  threeFiles();
  writeFile(dir / "000000_10_20.parquet", std::string(40, 'j'));
  Logger log("dev", "Logs");
  CaptureStderr();
  auto removed = log.removeRecord<Rec>([](const Rec& r) { return r.count == 5; });
  ASSERT_TRUE(removed.has_value());
  // The range starts at 20 so that it touches the 10_20 in the damaged file's name. That file is
  // therefore opened again, which accounts for the one getData failure expected below.
  EXPECT_EQ(counts(log.getData<Rec>(20, 40)), (std::vector<int>{4, 6, 7}));
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(linesStartingWith(err, "Logger::removeRecord failed for dev: "), 1) << err;
  EXPECT_EQ(linesStartingWith(err, "Logger::getData failed for dev: "), 1) << err;
}

}  // namespace
