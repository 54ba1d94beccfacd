// The copy step of an append on files our writer never makes (several row groups, dictionary
// pages, columns of odd lengths): it takes the rows column 0 delivers and fails where a row-wise
// read of the file would fail.
#include <gtest/gtest.h>

#include "../pq/FixtureBuilder.h"
#include "LoggerTestSupport.h"

using namespace loggertest;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
namespace pqt = talvek::pq::test;

namespace {

// `n` and the bytes in `values` are taken as given and not checked against each other. A caller
// that wants another encoding changes the returned page, as the dictionary case does below.
pqt::Page plainPage(std::int32_t n, std::string values) {
  pqt::Page p;
  p.numValues = n;
  p.values = std::move(values);
  return p;
}

// Rec's columns; `count` with the converted type given.
std::vector<pqt::Leaf> recLeaves(pq::ConvertedType count = pq::ConvertedType::INT_32) {
  // Both leaves named timestamp are needed. Leaf 0 is the second at which the row was written, and
  // leaf 1 is the record's own timestamp field. groupOf() gives its pages in this same order, so a
  // change here needs the same change there.
  return {{"timestamp", pq::Type::INT64, pq::ConvertedType::INT_64},
          {"timestamp", pq::Type::INT64, pq::ConvertedType::INT_64},
          {"count", pq::Type::INT32, count},
          {"name", pq::Type::BYTE_ARRAY, pq::ConvertedType::UTF8},
          {"flag", pq::Type::BOOLEAN},
          {"level", pq::Type::FLOAT}};
}

// The pages of one row group of records rec(c) written at second t, for each (t, c); `counts`
// replaces the count column's pages when given.
std::vector<std::vector<pqt::Page>> groupOf(const std::vector<std::pair<std::int64_t, int>>& rows,
                                            std::vector<pqt::Page> counts = {}) {
  // The rows are turned into one vector per column, since each column has its own pages. Every
  // column starts out with rows.size() values, so a column gets a different length only where a
  // test replaces its pages.
  std::vector<std::int64_t> t, ts;
  std::vector<std::int32_t> c;
  std::vector<std::string> names;
  std::vector<bool> flags;
  std::vector<float> levels;
  for (const auto& [second, count] : rows) {
    const Rec r = rec(count, "n" + std::to_string(count));
    t.push_back(second);
    ts.push_back(r.timestamp);
    c.push_back(r.count);
    names.push_back(r.name);
    flags.push_back(r.flag);
    levels.push_back(r.level);
  }
  const auto n = static_cast<std::int32_t>(rows.size());
  // Pages passed in `counts` are used as they are, so a case can give this column more or fewer
  // values than the group has rows.
  if (counts.empty()) counts = {plainPage(n, pqt::plain(c))};
  return {{plainPage(n, pqt::plain(t))},
          {plainPage(n, pqt::plain(ts))},
          counts,
          {plainPage(n, pqt::plainStrings(names))},
          {plainPage(n, pqt::plainBools(flags))},
          {plainPage(n, pqt::plain(levels))}};
}

// The defaulted comparison covers the write time as well as the record, so a row copied with the
// wrong second fails the test.
struct Row {
  std::int64_t writeTime;
  Rec record;
  bool operator==(const Row&) const = default;
};

// Reads a single file without a Logger handle, so a test can tell which file a row ended up in.
std::vector<Row> rowsOf(const fs::path& file) {
  std::vector<Row> out;
  for (auto& [t, r] : Logger::readAllRows<Rec>(file.string())) out.push_back({t, r});
  return out;
}

// The name follows the same "n" plus count pattern as in groupOf(), so row(10, 1) equals what a
// copy of {10, 1} reads back.
Row row(std::int64_t t, int count) { return {t, rec(count, "n" + std::to_string(count))}; }

// Each case writes its bytes as file 0 of a new device and then appends one row at second 100.
// Either the old rows are carried over in front of the new one, or the old file stays and the new
// row goes to file 1.
TEST_F(LoggerTest, CopyOfFilesFromOtherWriters) {
  pqt::Page dict;
  dict.type = talvek::pq::PageType::DICTIONARY_PAGE;
  dict.numValues = 2;
  dict.values = pqt::plain<std::int32_t>({1, 2});
  // The first byte is the bit width, here 1, and a bit-packed run of the indices 0 and 1 follows.
  // Looked up in the dictionary {1, 2} they give the counts 1 and 2.
  pqt::Page indices = plainPage(2, std::string(1, '\1') + pqt::bitPackedRun({0, 1}, 1));
  indices.encoding = talvek::pq::Encoding::RLE_DICTIONARY;

  struct Case {
    const char* name;
    std::function<std::string()> file;
    std::vector<Row> want;  // the old rows in the appended file; none when the copy fails
  };
  const std::vector<Case> cases = {
      {"row groups around an empty one, a dictionary page",
       [&] {
         // The empty group in the middle must neither end the copy nor shift the rows after it.
         pqt::FileBuilder b(recLeaves());
         b.rowGroup(2, groupOf({{10, 1}, {11, 2}}, {dict, indices}));
         b.rowGroup(0, {{}, {}, {}, {}, {}, {}});
         b.rowGroup(1, groupOf({{12, 3}}));
         return b.finish();
       },
       {row(10, 1), row(11, 2), row(12, 3)}},
      {"a column longer than column 0 gives its first values",
       [] {
         // Count holds 1, 2 and 9 but column 0 has only two rows, so the 9 belongs to no row and
         // is dropped.
         pqt::FileBuilder b(recLeaves());
         b.rowGroup(2, groupOf({{10, 1}, {11, 2}}, {plainPage(3, pqt::plain<std::int32_t>({1, 2, 9}))}));
         return b.finish();
       },
       {row(10, 1), row(11, 2)}},
      {"a count without its converted type",
       [] {
         pqt::FileBuilder b(recLeaves(pq::ConvertedType::NONE));
         b.rowGroup(1, groupOf({{10, 1}}));
         return b.finish();
       },
       {row(10, 1)}},
      {"more columns but no rows",
       [] {
         // With no rows there is nothing to copy, so the extra column does no harm and the
         // appended file holds just the new row.
         auto leaves = recLeaves();
         leaves.push_back({"extra", pq::Type::INT32, pq::ConvertedType::INT_32});
         return pqt::FileBuilder(leaves).finish();
       },
       {}},
      {"a column shorter than column 0 fails",
       [] {
         pqt::FileBuilder b(recLeaves());
         b.rowGroup(2, groupOf({{10, 1}, {11, 2}}, {plainPage(1, pqt::plain<std::int32_t>({1}))}));
         return b.finish();
       },
       {}},
      {"a short column in a later row group fails",
       [] {
         // The first group is sound, and the second has one level for two rows. The row at second
         // 10 must not be kept either, as a copy succeeds or fails for the whole file.
         pqt::FileBuilder b(recLeaves());
         b.rowGroup(1, groupOf({{10, 1}}));
         auto pages = groupOf({{11, 2}, {12, 3}});
         pages[5] = {plainPage(1, pqt::plain<float>({1.5f}))};
         b.rowGroup(2, pages);
         return b.finish();
       },
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "dev" + std::to_string(n++);
    const fs::path dir = fs::path("Logs") / id;
    fs::create_directories(dir);
    const std::string bytes = c.file();
    writeFile(dir / "000000_10_12.parquet", bytes);
    // The expected outcome is read from the case's name, so a new failing case needs the word
    // "fails" in it and a working one must not have it.
    const bool fails = std::string(c.name).find("fails") != std::string::npos;

    Logger log(id, "Logs");
    setSeconds(100);
    CaptureStderr();
    log.appendToFile(rec(7, "new"));
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(linesStartingWith(err, "Logger::appendManyToFile failed for " + id + ": "), fails ? 1 : 0) << err;

    // A failing case has no old rows in `want`, which leaves just the new row, the sole content of
    // file 1.
    std::vector<Row> want = c.want;
    want.push_back({100, rec(7, "new")});
    if (fails) {
      // The file is left byte for byte; the new row starts the next index.
      EXPECT_EQ(fileNames(dir), (std::vector<std::string>{"000000_10_12.parquet", "000001_100_100.parquet"}));
      EXPECT_EQ(readFile(dir / "000000_10_12.parquet"), bytes);
      EXPECT_EQ(rowsOf(dir / "000001_100_100.parquet"), want);
    } else {
      // The range comes from the rows, not from the old name. Old rows starting at second 10 give
      // 10_100, while the file without rows gives 100_100 although it was called 10_12.
      const std::string name = c.want.empty() ? "000000_100_100.parquet" : "000000_10_100.parquet";
      EXPECT_EQ(fileNames(dir), std::vector<std::string>{name});
      EXPECT_EQ(rowsOf(dir / name), want);
    }
  }
}

// A file that fails after some of its columns were read gives none of its rows to a whole-log read.
TEST_F(LoggerTest, FileFailingPartWayAddsNoRows) {
  // The middle file has readable columns before the bad one, so its counts 3 and 4 could slip into
  // a result if rows were handed over column by column.
  const fs::path dir = fs::path("Logs") / "dev";
  writeParquet<Rec>(dir / "000000_10_11.parquet", {{10, rec(1)}, {11, rec(2)}});
  auto leaves = recLeaves();
  leaves[3] = {"name", pq::Type::INT32, pq::ConvertedType::INT_32};  // the record holds a string
  pqt::FileBuilder b(leaves);
  auto pages = groupOf({{20, 3}, {21, 4}});
  pages[3] = {plainPage(2, pqt::plain<std::int32_t>({5, 6}))};
  b.rowGroup(2, pages);
  writeFile(dir / "000001_20_21.parquet", b.finish());
  writeParquet<Rec>(dir / "000002_30_30.parquet", {{30, rec(5)}});
  Logger log("dev", "Logs");
  CaptureStderr();
  EXPECT_EQ(counts(log.getAllData<Rec>()), (std::vector<int>{1, 2, 5}));
  // The row at second 10 is filtered out although its file overlaps the range. The bad file covers
  // 20 to 21, so this query tries it too.
  EXPECT_EQ(counts(log.getData<Rec>(11, 30)), (std::vector<int>{2, 5}));
  auto s = log.streamData<Rec>(0, 100);
  std::vector<int> streamed;
  // The loop stops at the first chunk without rows. If the bad file gave an empty chunk, the 5
  // behind it would be missed and the comparison below would fail.
  for (auto chunk = s->waitAndCollect(); !chunk.rows.empty(); chunk = s->waitAndCollect())
    for (const auto& r : chunk.rows) streamed.push_back(r.count);
  EXPECT_EQ(streamed, (std::vector<int>{1, 2, 5}));
  const std::string err = GetCapturedStderr();
  // getAllData() and getData() report under the same prefix, one message each for the bad file.
  EXPECT_EQ(linesStartingWith(err, "Logger::getData failed for dev: "), 2) << err;
  EXPECT_EQ(linesStartingWith(err, "Logger::streamData failed for dev: "), 1) << err;
}

}  // namespace
