// Our files against independent Parquet implementations from npm (hyparquet, parquet-wasm), run by Node:
// files we write must read back value for value there, and their files must read back here.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "InteropColumns.h"

namespace {

using namespace pq_interop;

// Set by the build. When it is empty, SetUp fails each test before a script is run.
const std::string kNodeModules = TALVEK_NODE_MODULES;
const std::string kScripts = std::string(TALVEK_SOURCE_DIR) + "/tests/pq/interop";

// Owns a fresh directory under the system's temporary path and deletes it with its contents when
// destroyed.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "talvek-interop-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place with a unique ending, so it needs a writable buffer
    // and the path is taken from pattern afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form does not throw on a file system error, which matters in a destructor; a
    // failed removal is ignored.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string runNode(const std::string& script, const std::vector<std::string>& args, const fs::path& outFile) {
  // The qualified name is needed: this function hides the four-argument one it calls.
  return pq_interop::runNode(kNodeModules, kScripts + "/" + script, args, outFile);
}

// Compares one column's values; names the first difference instead of dumping the column.
::testing::AssertionResult sameValues(const std::string& what, const json& expected, const json& actual) {
  std::string difference = firstDifference(expected, actual);
  if (difference.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << ": " << difference;
}

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // CI always passes the npm tools; without them these tests would prove nothing.
    if (kNodeModules.empty()) {
      // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
      // without its readers.
      GTEST_FAIL() << "TALVEK_NODE_MODULES is empty: configure with "
                      "-DTALVEK_NODE_MODULES=\"$(bash scripts/npm-tools.sh)\" (scripts/test.sh does) so that "
                      "the independent Parquet readers can check our files";
    }
    if (!fs::exists(fs::path(kNodeModules) / "hyparquet") || !fs::exists(fs::path(kNodeModules) / "parquet-wasm")) {
      GTEST_FAIL() << "TALVEK_NODE_MODULES (" << kNodeModules
                   << ") lacks hyparquet or parquet-wasm; rerun "
                      "bash scripts/npm-tools.sh";
    }
  }
  // GoogleTest creates a new fixture object for each test, so tests do not see each other's files.
  TempDir dir_;
};

// ---------------------------------------------------------------------------------------------
// (a) Our writer, independent readers

// Reads `file` with the given npm reader and checks names, types, REQUIRED, string annotation and every value.
void expectReadBack(const std::string& reader, const fs::path& file, const std::vector<OurColumn>& columns) {
  SCOPED_TRACE(reader + " reading " + file.filename().string());
  // The reader's name is part of the file name, as in edge.parquet.hyparquet.json, so a second
  // reader does not overwrite the first one's result.
  fs::path out = file.string() + "." + reader + ".json";
  std::string error = runNode("read-parquet.mjs", {reader, file.string()}, out);
  // Leaves just this helper on failure; the calling test goes on to its next reader.
  ASSERT_EQ(error, "");
  for (const auto& difference : readBackDifferences(columns, json::parse(readText(out)))) ADD_FAILURE() << difference;
}

TEST_F(InteropTest, EveryColumnTypeWithEdgeValuesReadsBackInBothReaders) {
  // 1000 rows take in every edge list in full and then many computed values.
  auto columns = edgeCaseColumns(1000);
  fs::path file = dir_.path() / "edge.parquet";
  ASSERT_NO_THROW(writeOurFile(file, columns));
  expectReadBack("hyparquet", file, columns);
  expectReadBack("parquet-wasm", file, columns);
}

TEST_F(InteropTest, TwoTimestampColumnsStayApartByIndex) {
  // Write time, then the record's own time: the two must not be confused by position.
  auto written = int64Column("timestamp");
  auto recorded = int64Column("timestamp");
  auto value = floatColumn("value");
  auto note = stringColumn("note");
  for (std::int64_t r = 0; r < 300; ++r) {
    // The two columns differ in every row and run in opposite directions, so a swap shows at row
    // 0: 1760000000000 against 1750000000000.
    written.longs.push_back(1760000000000LL + r * 1000);
    recorded.longs.push_back(1750000000000LL - r * 7);
    value.floats.push_back(static_cast<float>(r) * 0.25f);
    // The explicit length 2 keeps the NUL after the n; row 12 becomes n, NUL, 1, 2.
    note.strings.push_back(std::string("n\0", 2) + std::to_string(r));
  }
  std::vector<OurColumn> columns = {written, recorded, value, note};
  fs::path file = dir_.path() / "two-timestamps.parquet";
  ASSERT_NO_THROW(writeOurFile(file, columns));
  // hyparquet looks columns up by name and would return the first "timestamp" twice.
  expectReadBack("parquet-wasm", file, columns);
}

TEST_F(InteropTest, ZeroRowFileIsValid) {
  // With no rows, names, types, REQUIRED and the string annotation are still compared, and each
  // reader must report an empty array of values per column.
  auto columns = edgeCaseColumns(0);
  fs::path file = dir_.path() / "empty.parquet";
  ASSERT_NO_THROW(writeOurFile(file, columns));
  expectReadBack("hyparquet", file, columns);
  expectReadBack("parquet-wasm", file, columns);
}

TEST_F(InteropTest, HundredThousandRowsSpanSeveralPages) {
  auto columns = edgeCaseColumns(100000);
  // ~2.5 MB of strings: more than one data page per chunk
  for (std::size_t r = 0; r < columns[5].strings.size(); ++r)
    columns[5].strings[r] += std::string(16, static_cast<char>('a' + r % 26));
  fs::path file = dir_.path() / "large.parquet";
  ASSERT_NO_THROW(writeOurFile(file, columns));
  expectReadBack("hyparquet", file, columns);
  expectReadBack("parquet-wasm", file, columns);
}

// ---------------------------------------------------------------------------------------------
// (b) Files of the Rust Parquet writer (parquet-wasm), our readers

template <typename DType>
void readTyped(pq::RowGroupReader& group, int column, json& out) {
  // The cast gives null when the column's reader is for another type than DType, which the
  // assertion turns into a failure instead of a crash.
  auto reader = std::dynamic_pointer_cast<pq::TypedColumnReader<DType>>(group.Column(column));
  ASSERT_NE(reader, nullptr) << "column " << column << " has no reader of its type";
  // An odd batch size crosses page and run boundaries at varying offsets.
  constexpr std::int64_t kBatch = 333;
  // A plain array gives ReadBatch a pointer for bool as well, which std::vector<bool> could not.
  auto batch = std::make_unique<typename DType::c_type[]>(kBatch);
  while (reader->HasNext()) {
    std::int64_t read = 0;
    // The two null arguments stand where level buffers would go: REQUIRED columns have no nulls or
    // nesting to describe.
    reader->ReadBatch(kBatch, nullptr, nullptr, batch.get(), &read);
    ASSERT_GE(read, 0);
    ASSERT_LE(read, kBatch);
    // Ends the loop if HasNext stays true while nothing arrives. The missing values then show up
    // in the caller's comparison.
    if (read == 0) break;
    // Converted at once, because the next ReadBatch reuses the same array.
    for (std::int64_t i = 0; i < read; ++i) out.push_back(form(batch[i]));
  }
}

// One generated file with the JSON that describes what it must contain: row and row group counts,
// and each column's name, type and values. streamReadable decides whether the StreamReader test
// uses it.
struct Fixture {
  std::string file;
  json expected;
  bool streamReadable = false;
};

class GeneratedFilesTest : public InteropTest {
 protected:
  std::vector<Fixture> generate() {
    std::vector<Fixture> out;
    fs::path fixtures = dir_.path() / "fixtures";
    // The script's stdout goes beside the fixtures directory, not into it: the shell opens that
    // file before the script has run.
    std::string error = runNode("gen-fixtures.mjs", {fixtures.string()}, dir_.path() / "gen.out");
    // EXPECT, because ASSERT cannot be used in a function that returns a value. On failure the
    // list comes back empty, and the callers' minimum counts fail too.
    EXPECT_EQ(error, "");
    if (!error.empty()) return out;
    for (const auto& f : json::parse(readText(fixtures / "fixtures.json"))) {
      out.push_back({(fixtures / f.at("file").get<std::string>()).string(),
                     json::parse(readText(fixtures / f.at("expected").get<std::string>())),
                     f.at("streamReadable").get<bool>()});
    }
    return out;
  }
};

TEST_F(GeneratedFilesTest, TypedColumnReadersReadEveryValue) {
  auto fixtures = generate();
  // Without a minimum, an empty list would skip the loop and the test would pass having read
  // nothing.
  ASSERT_GE(fixtures.size(), 7u);
  for (const auto& fx : fixtures) {
    SCOPED_TRACE(fs::path(fx.file).filename().string());
    const json& cols = fx.expected.at("columns");
    std::unique_ptr<pq::FileReader> reader;
    ASSERT_NO_THROW(reader = pq::FileReader::OpenFile(fx.file));
    auto md = reader->metadata();
    EXPECT_EQ(md->num_rows(), fx.expected.at("rows").get<std::int64_t>());
    // the fixture claims several row groups; make sure they are really read as such
    ASSERT_EQ(md->num_row_groups(), fx.expected.at("rowGroups").get<int>());
    ASSERT_EQ(md->num_columns(), static_cast<int>(cols.size()));
    // One array per column, filled across all row groups. Groups are read in order, so the values
    // line up with the expected rows of the whole file.
    std::vector<json> got(cols.size(), json::array());
    for (int c = 0; c < md->num_columns(); ++c) {
      EXPECT_EQ(md->column(c).name, cols[c].at("name").get<std::string>());
      EXPECT_EQ(typeName(md->column(c).physical_type), cols[c].at("type").get<std::string>());
      EXPECT_EQ(md->column(c).repetition, pq::Repetition::REQUIRED);
    }
    for (int g = 0; g < md->num_row_groups(); ++g) {
      auto group = reader->RowGroup(g);
      for (int c = 0; c < md->num_columns(); ++c) {
        SCOPED_TRACE("row group " + std::to_string(g) + " column " + std::to_string(c));
        try {
          switch (md->column(c).physical_type) {
            case pq::Type::BOOLEAN: readTyped<pq::BooleanType>(*group, c, got[c]); break;
            case pq::Type::INT32: readTyped<pq::Int32Type>(*group, c, got[c]); break;
            case pq::Type::INT64: readTyped<pq::Int64Type>(*group, c, got[c]); break;
            case pq::Type::FLOAT: readTyped<pq::FloatType>(*group, c, got[c]); break;
            case pq::Type::DOUBLE: readTyped<pq::DoubleType>(*group, c, got[c]); break;
            case pq::Type::BYTE_ARRAY: readTyped<pq::ByteArrayType>(*group, c, got[c]); break;
            default: FAIL() << "unexpected physical type";
          }
        } catch (const std::exception& e) {
          // A column that throws is recorded and the remaining columns and groups are still read.
          ADD_FAILURE() << "read failed: " << e.what();
        }
      }
    }
    for (std::size_t c = 0; c < cols.size(); ++c) {
      EXPECT_TRUE(sameValues("column " + cols[c].at("name").get<std::string>(), cols[c].at("values"), got[c]));
    }
    EXPECT_NO_THROW(reader->Close());
  }
}

TEST_F(GeneratedFilesTest, StreamReaderReadsEveryRow) {
  auto fixtures = generate();
  int streamed = 0;
  for (const auto& fx : fixtures) {
    if (!fx.streamReadable) continue;
    ++streamed;
    SCOPED_TRACE(fs::path(fx.file).filename().string());
    const json& cols = fx.expected.at("columns");
    std::vector<json> got(cols.size(), json::array());
    try {
      pq::StreamReader stream(pq::FileReader::OpenFile(fx.file));
      ASSERT_EQ(stream.num_columns(), static_cast<int>(cols.size()));
      const auto rows = fx.expected.at("rows").get<std::int64_t>();
      for (std::int64_t row = 0; !stream.eof(); ++row) {
        // Stops a reader that never reports the end: with 300 expected rows, the check fails at
        // row 300. An end that comes too early shows below as too few values.
        ASSERT_LT(row, rows) << "no end of stream after the last row";
        for (std::size_t c = 0; c < cols.size(); ++c) {
          // The variable's C++ type must suit the column, and columns are taken in order, one
          // value each, before EndRow moves on.
          const std::string type = cols[c].at("type");
          if (type == "BOOLEAN") {
            bool v = false;
            stream >> v;
            got[c].push_back(form(v));
          } else if (type == "INT32") {
            std::int32_t v = 0;
            stream >> v;
            got[c].push_back(form(v));
          } else if (type == "INT64") {
            std::int64_t v = 0;
            stream >> v;
            got[c].push_back(form(v));
          } else if (type == "FLOAT") {
            float v = 0;
            stream >> v;
            got[c].push_back(form(v));
          } else {
            std::string v;
            stream >> v;
            got[c].push_back(form(v));
          }
        }
        stream >> pq::EndRow;
      }
      stream.Close();
    } catch (const std::exception& e) {
      // Values read before the exception stay in got, so the comparison below also tells how far
      // each column came.
      ADD_FAILURE() << "stream read failed: " << e.what();
    }
    for (std::size_t c = 0; c < cols.size(); ++c) {
      EXPECT_TRUE(sameValues("column " + cols[c].at("name").get<std::string>(), cols[c].at("values"), got[c]));
    }
  }
  // Guards against a pass in which too few fixtures, or none, were marked streamReadable.
  EXPECT_GE(streamed, 7);
}

}  // namespace
