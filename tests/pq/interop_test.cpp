// Our files against independent Parquet implementations from npm (hyparquet, parquet-wasm), run by Node:
// files we write must read back value for value there, and their files must read back here.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pq/pq.h"

namespace {

namespace fs = std::filesystem;
namespace pq = talvek::pq;
using nlohmann::json;

const std::string kNodeModules = TALVEK_NODE_MODULES;
const std::string kScripts = std::string(TALVEK_SOURCE_DIR) + "/tests/pq/interop";

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "talvek-interop-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs `node <script> <args...>` with the npm tools on NODE_PATH; stdout goes to outFile.
// Returns "" on success, else the exit status and the script's error output.
std::string runNode(const std::string& script, const std::vector<std::string>& args, const fs::path& outFile) {
  fs::path errFile = outFile.string() + ".stderr";
  std::string cmd = "NODE_PATH=" + shellQuote(kNodeModules) + " node " + shellQuote(kScripts + "/" + script);
  for (const auto& a : args) cmd += " " + shellQuote(a);
  cmd += " >" + shellQuote(outFile.string()) + " 2>" + shellQuote(errFile.string());
  int status = std::system(cmd.c_str());
  if (status == 0) return "";
  return "`" + cmd + "` exited with status " + std::to_string(status) + ":\n" + readText(errFile);
}

// JSON forms shared with tools.mjs: INT64 as a decimal string, FLOAT/DOUBLE as the hex of their bits,
// byte arrays as the hex of their bytes.
std::string hexBytes(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}
std::string hexBits(std::uint64_t bits, int digits) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%0*llx", digits, static_cast<unsigned long long>(bits));
  return buf;
}
json form(bool v) { return v; }
json form(std::int32_t v) { return v; }
json form(std::int64_t v) { return std::to_string(v); }
json form(float v) { return hexBits(std::bit_cast<std::uint32_t>(v), 8); }
json form(double v) { return hexBits(std::bit_cast<std::uint64_t>(v), 16); }
json form(const std::string& v) { return hexBytes(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()); }
json form(const pq::ByteArray& v) { return hexBytes(v.ptr, v.len); }

const char* typeName(pq::Type t) {
  switch (t) {
    case pq::Type::BOOLEAN: return "BOOLEAN";
    case pq::Type::INT32: return "INT32";
    case pq::Type::INT64: return "INT64";
    case pq::Type::FLOAT: return "FLOAT";
    case pq::Type::DOUBLE: return "DOUBLE";
    case pq::Type::BYTE_ARRAY: return "BYTE_ARRAY";
    default: return "other";
  }
}

// Compares one column's values; names the first difference instead of dumping the column.
::testing::AssertionResult sameValues(const std::string& what, const json& expected, const json& actual) {
  if (!expected.is_array() || !actual.is_array()) return ::testing::AssertionFailure() << what << ": not arrays";
  std::size_t n = std::min(expected.size(), actual.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (expected[i] != actual[i]) {
      return ::testing::AssertionFailure()
             << what << ": row " << i << " expected " << expected[i].dump() << " got " << actual[i].dump();
    }
  }
  if (expected.size() != actual.size()) {
    return ::testing::AssertionFailure()
           << what << ": " << actual.size() << " values, expected " << expected.size();
  }
  return ::testing::AssertionSuccess();
}

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // CI always passes the npm tools; without them these tests would prove nothing.
    if (kNodeModules.empty()) {
      GTEST_FAIL() << "TALVEK_NODE_MODULES is empty: configure with "
                      "-DTALVEK_NODE_MODULES=\"$(bash scripts/npm-tools.sh)\" (scripts/test.sh does) so that "
                      "the independent Parquet readers can check our files";
    }
    if (!fs::exists(fs::path(kNodeModules) / "hyparquet") || !fs::exists(fs::path(kNodeModules) / "parquet-wasm")) {
      GTEST_FAIL() << "TALVEK_NODE_MODULES (" << kNodeModules << ") lacks hyparquet or parquet-wasm; rerun "
                      "bash scripts/npm-tools.sh";
    }
  }
  TempDir dir_;
};

// ---------------------------------------------------------------------------------------------
// (a) Our writer, independent readers

// One column of a file we write: its values in the JSON form, and how to insert row r.
struct OurColumn {
  std::string name;
  pq::Type type = pq::Type::INT64;
  pq::ConvertedType converted = pq::ConvertedType::NONE;
  std::vector<bool> bools;
  std::vector<std::int32_t> ints;
  std::vector<std::int64_t> longs;
  std::vector<float> floats;
  std::vector<std::string> strings;

  void insert(pq::StreamWriter& w, std::size_t r) const {
    switch (type) {
      case pq::Type::BOOLEAN: w << static_cast<bool>(bools[r]); break;
      case pq::Type::INT32: w << ints[r]; break;
      case pq::Type::INT64: w << longs[r]; break;
      case pq::Type::FLOAT: w << floats[r]; break;
      default: w << strings[r]; break;
    }
  }
  json forms() const {
    json out = json::array();
    switch (type) {
      case pq::Type::BOOLEAN: for (bool v : bools) out.push_back(form(v)); break;
      case pq::Type::INT32: for (auto v : ints) out.push_back(form(v)); break;
      case pq::Type::INT64: for (auto v : longs) out.push_back(form(v)); break;
      case pq::Type::FLOAT: for (auto v : floats) out.push_back(form(v)); break;
      default: for (const auto& v : strings) out.push_back(form(v)); break;
    }
    return out;
  }
};

OurColumn makeColumn(std::string name, pq::Type type, pq::ConvertedType converted) {
  OurColumn c;
  c.name = std::move(name);
  c.type = type;
  c.converted = converted;
  return c;
}
OurColumn boolColumn(std::string name) { return makeColumn(std::move(name), pq::Type::BOOLEAN, pq::ConvertedType::NONE); }
OurColumn int32Column(std::string name) { return makeColumn(std::move(name), pq::Type::INT32, pq::ConvertedType::INT_32); }
OurColumn int64Column(std::string name) { return makeColumn(std::move(name), pq::Type::INT64, pq::ConvertedType::INT_64); }
OurColumn floatColumn(std::string name) { return makeColumn(std::move(name), pq::Type::FLOAT, pq::ConvertedType::NONE); }
OurColumn stringColumn(std::string name) {
  return makeColumn(std::move(name), pq::Type::BYTE_ARRAY, pq::ConvertedType::UTF8);
}

std::size_t rowCount(const OurColumn& c) {
  switch (c.type) {
    case pq::Type::BOOLEAN: return c.bools.size();
    case pq::Type::INT32: return c.ints.size();
    case pq::Type::INT64: return c.longs.size();
    case pq::Type::FLOAT: return c.floats.size();
    default: return c.strings.size();
  }
}

void writeOurFile(const fs::path& path, const std::vector<OurColumn>& columns) {
  pq::schema::NodeVector fields;
  for (const auto& c : columns) {
    fields.push_back(pq::schema::PrimitiveNode::Make(c.name, pq::Repetition::REQUIRED, c.type, c.converted));
  }
  auto root = pq::schema::GroupNode::Make("schema", pq::Repetition::REQUIRED, fields);
  auto sink = pq::FileOutputStream::Open(path.string());
  pq::StreamWriter writer(pq::FileWriter::Open(sink, root));
  std::size_t rows = rowCount(columns.at(0));
  for (std::size_t r = 0; r < rows; ++r) {
    for (const auto& c : columns) c.insert(writer, r);
    writer << pq::EndRow;
  }
  writer.Close();
  sink->Close();
}

// Edge values of every type; the row count is that of the longest list, the others cycle.
std::vector<OurColumn> edgeCaseColumns(std::size_t rows) {
  const std::vector<std::int32_t> ints = {0, 1, -1, std::numeric_limits<std::int32_t>::max(),
                                          std::numeric_limits<std::int32_t>::min(), 123456789};
  const std::vector<std::int64_t> longs = {0, -1, std::numeric_limits<std::int64_t>::max(),
                                           std::numeric_limits<std::int64_t>::min(), 1LL << 53, (1LL << 53) + 1,
                                           -9007199254740993LL};
  const std::vector<float> floats = {0.0f, -0.0f, 1.5f, -3.25e-3f, std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(),
                                     std::numeric_limits<float>::lowest(), 0.1f};
  using namespace std::string_literals;
  const std::vector<std::string> strings = {""s, "\0"s, "a\0b"s, "\0\0tail"s, "trailing\0"s, "Überlast µs"s,
                                            "fault 0x2310"s, std::string(70000, 'x') + "\0"s + "end"s};
  auto ts = int64Column("timestamp");
  auto flag = boolColumn("running");
  auto status = int32Column("status");
  auto counter = int64Column("counter");
  auto speed = floatColumn("speed");
  auto text = stringColumn("message");
  for (std::size_t r = 0; r < rows; ++r) {
    ts.longs.push_back(1760000000000LL + static_cast<std::int64_t>(r) * 50);
    flag.bools.push_back(r % 3 == 0 || (r / 9) % 2 == 1);
    status.ints.push_back(r < ints.size() ? ints[r] : static_cast<std::int32_t>(r * 2654435761u));
    counter.longs.push_back(r < longs.size() ? longs[r] : static_cast<std::int64_t>(r * 0x9E3779B97F4A7C15ull));
    speed.floats.push_back(r < floats.size() ? floats[r] : static_cast<float>(r) / 7.0f);
    text.strings.push_back(r < strings.size() ? strings[r] : "row " + std::to_string(r) + std::string(1, '\0'));
  }
  return {ts, flag, status, counter, speed, text};
}

// Reads `file` with the given npm reader and checks names, types, REQUIRED, string annotation and every value.
void expectReadBack(const std::string& reader, const fs::path& file, const std::vector<OurColumn>& columns) {
  SCOPED_TRACE(reader + " reading " + file.filename().string());
  fs::path out = file.string() + "." + reader + ".json";
  std::string error = runNode("read-parquet.mjs", {reader, file.string()}, out);
  ASSERT_EQ(error, "");
  json got = json::parse(readText(out));
  std::size_t rows = rowCount(columns.at(0));
  EXPECT_EQ(got.at("rows").get<std::int64_t>(), static_cast<std::int64_t>(rows));
  const json& cols = got.at("columns");
  ASSERT_EQ(cols.size(), columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& c = columns[i];
    std::string what = "column " + std::to_string(i) + " \"" + c.name + "\"";
    EXPECT_EQ(cols[i].at("name"), c.name) << what;
    EXPECT_EQ(cols[i].at("type"), typeName(c.type)) << what;
    EXPECT_TRUE(cols[i].at("required").get<bool>()) << what << " is not REQUIRED";
    if (c.type == pq::Type::BYTE_ARRAY) {
      EXPECT_TRUE(cols[i].at("string").get<bool>()) << what << " lacks the UTF8 annotation";
    }
    EXPECT_TRUE(sameValues(what, c.forms(), cols[i].at("values")));
  }
}

TEST_F(InteropTest, EveryColumnTypeWithEdgeValuesReadsBackInBothReaders) {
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
    written.longs.push_back(1760000000000LL + r * 1000);
    recorded.longs.push_back(1750000000000LL - r * 7);
    value.floats.push_back(static_cast<float>(r) * 0.25f);
    note.strings.push_back(std::string("n\0", 2) + std::to_string(r));
  }
  std::vector<OurColumn> columns = {written, recorded, value, note};
  fs::path file = dir_.path() / "two-timestamps.parquet";
  ASSERT_NO_THROW(writeOurFile(file, columns));
  // hyparquet looks columns up by name and would return the first "timestamp" twice.
  expectReadBack("parquet-wasm", file, columns);
}

TEST_F(InteropTest, ZeroRowFileIsValid) {
  auto columns = edgeCaseColumns(0);
  fs::path file = dir_.path() / "empty.parquet";
  ASSERT_NO_THROW(writeOurFile(file, columns));
  expectReadBack("hyparquet", file, columns);
  expectReadBack("parquet-wasm", file, columns);
}

TEST_F(InteropTest, HundredThousandRowsSpanSeveralPages) {
  auto columns = edgeCaseColumns(100000);
  // ~2.5 MB of strings: more than one data page per chunk
  for (std::size_t r = 0; r < columns[5].strings.size(); ++r) columns[5].strings[r] += std::string(16, static_cast<char>('a' + r % 26));
  fs::path file = dir_.path() / "large.parquet";
  ASSERT_NO_THROW(writeOurFile(file, columns));
  expectReadBack("hyparquet", file, columns);
  expectReadBack("parquet-wasm", file, columns);
}

// ---------------------------------------------------------------------------------------------
// (b) Files of the Rust Parquet writer (parquet-wasm), our readers

template <typename DType>
void readTyped(pq::RowGroupReader& group, int column, json& out) {
  auto reader = std::dynamic_pointer_cast<pq::TypedColumnReader<DType>>(group.Column(column));
  ASSERT_NE(reader, nullptr) << "column " << column << " has no reader of its type";
  // An odd batch size crosses page and run boundaries at varying offsets.
  constexpr std::int64_t kBatch = 333;
  auto batch = std::make_unique<typename DType::c_type[]>(kBatch);
  while (reader->HasNext()) {
    std::int64_t read = 0;
    reader->ReadBatch(kBatch, nullptr, nullptr, batch.get(), &read);
    ASSERT_GE(read, 0);
    ASSERT_LE(read, kBatch);
    if (read == 0) break;
    for (std::int64_t i = 0; i < read; ++i) out.push_back(form(batch[i]));
  }
}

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
    std::string error = runNode("gen-fixtures.mjs", {fixtures.string()}, dir_.path() / "gen.out");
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
        ASSERT_LT(row, rows) << "no end of stream after the last row";
        for (std::size_t c = 0; c < cols.size(); ++c) {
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
      ADD_FAILURE() << "stream read failed: " << e.what();
    }
    for (std::size_t c = 0; c < cols.size(); ++c) {
      EXPECT_TRUE(sameValues("column " + cols[c].at("name").get<std::string>(), cols[c].at("values"), got[c]));
    }
  }
  EXPECT_GE(streamed, 7);
}

}  // namespace
