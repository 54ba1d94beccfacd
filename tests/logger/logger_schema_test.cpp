// Record types, their schema and the row steps, and the footer rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "logger/Logger.h"
#include "logger/testing/FakeUsbPlatform.h"

namespace pq = talvek::pq;
namespace fs = std::filesystem;

namespace {

// Checks how record types map to columnar files, covering the schema built from a type's fields()
// tuple, the row write and read steps, and the size rule for a footer. Each record type lists its
// members in column order, and the fixture's write and read carry rows through a real file in a
// directory of its own. Reading goes by position, which the tests show with two columns of one
// name, with files narrower or wider than the type, and with clashing types. The last tests cover
// files too short to parse and a path that is no regular file.
struct Sample {
  long long timestamp = 0;
  int count = 0;
  std::string name;
  bool active = true;
  float level = 0.0f;
  long total = 0;

  static auto fields() {
    return std::make_tuple(Logger::field("timestamp", &Sample::timestamp), Logger::field("count", &Sample::count),
                           Logger::field("name", &Sample::name), Logger::field("active", &Sample::active),
                           Logger::field("level", &Sample::level), Logger::field("total", &Sample::total));
  }
};

// The same record type as written before members were added at the end.
struct OldSample {
  long long timestamp = 0;
  int count = 0;
  static auto fields() {
    return std::make_tuple(Logger::field("timestamp", &OldSample::timestamp),
                           Logger::field("count", &OldSample::count));
  }
};

// A record type whose columns do not match Sample's types.
struct Mismatch {
  long long timestamp = 0;
  std::string count;
  static auto fields() {
    return std::make_tuple(Logger::field("timestamp", &Mismatch::timestamp), Logger::field("count", &Mismatch::count));
  }
};

class LoggerSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps tests that run in parallel processes out of each other's
    // files.
    dir_ = fs::temp_directory_path() / ("logger_schema_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A reused process id could find a directory left by a run that died before TearDown.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  template <typename T>
  std::string write(const char* file, const std::vector<std::pair<std::int64_t, T>>& rows) {
    std::string path = (dir_ / file).string();
    auto out = pq::FileOutputStream::Open(path);
    // The schema comes from T alone, so every row written through w must be of that same type.
    pq::StreamWriter w(pq::FileWriter::Open(out, Logger::buildSchema<T>()));
    for (const auto& [t, r] : rows) Logger::writeRow(w, t, r);
    // The writer closes before its stream, since what it still has to write goes through out.
    w.Close();
    out->Close();
    return path;
  }

  template <typename T>
  std::vector<std::pair<std::int64_t, T>> read(const std::string& path) {
    auto reader = pq::FileReader::OpenFile(path);
    // The count is taken before the reader is moved away. It tells readRow how many columns the
    // file has, which may be fewer than T has members.
    int n = reader->metadata()->num_columns();
    pq::StreamReader r(std::move(reader));
    std::vector<std::pair<std::int64_t, T>> rows;
    while (!r.eof()) rows.push_back(Logger::readRow<T>(r, n));
    return rows;
  }

  void makeFile(const char* name, std::size_t size) {
    // The temporary stream is destroyed at the end of the statement, so the bytes are on disk
    // before a test looks at the size.
    std::ofstream(dir_ / name, std::ios::binary) << std::string(size, 'x');
  }

  fs::path dir_;
};

TEST_F(LoggerSchema, NodesCarryTheTypeTable) {
  // One row per supported C++ type. long and long long are distinct types to the compiler, so both
  // are listed although they share INT64.
  struct Want {
    std::shared_ptr<pq::schema::Node> node;
    pq::Type type;
    pq::ConvertedType converted;
  };
  const Want table[] = {
      {Logger::makeNode<bool>("b"), pq::Type::BOOLEAN, pq::ConvertedType::NONE},
      {Logger::makeNode<int>("i"), pq::Type::INT32, pq::ConvertedType::INT_32},
      {Logger::makeNode<long>("l"), pq::Type::INT64, pq::ConvertedType::INT_64},
      {Logger::makeNode<long long>("ll"), pq::Type::INT64, pq::ConvertedType::INT_64},
      {Logger::makeNode<float>("f"), pq::Type::FLOAT, pq::ConvertedType::NONE},
      {Logger::makeNode<std::string>("s"), pq::Type::BYTE_ARRAY, pq::ConvertedType::UTF8},
  };
  for (const auto& w : table) {
    // Stops the test before the cast below, which is valid only for a primitive node.
    ASSERT_TRUE(w.node->is_primitive());
    const auto& p = static_cast<const pq::schema::PrimitiveNode&>(*w.node);
    EXPECT_EQ(p.physical_type(), w.type) << p.name();
    EXPECT_EQ(p.converted_type(), w.converted) << p.name();
    EXPECT_EQ(p.repetition(), pq::Repetition::REQUIRED);
    // -1 marks an attribute as unset; none of these types needs an id, a fixed length or decimal
    // digits.
    EXPECT_EQ(p.field_id(), -1);
    EXPECT_EQ(p.type_length(), -1);
    EXPECT_EQ(p.precision(), -1);
    EXPECT_EQ(p.scale(), -1);
  }
  // Here the column type is deduced from the member pointer instead of being named: an int member
  // gives INT32.
  auto node = Logger::nodeFor(Logger::field("count", &Sample::count));
  EXPECT_EQ(node->name(), "count");
  EXPECT_EQ(static_cast<const pq::schema::PrimitiveNode&>(*node).physical_type(), pq::Type::INT32);
}

TEST_F(LoggerSchema, SchemaIsWriteTimeThenFieldsUnderGroupSchema) {
  auto s = Logger::buildSchema<Sample>();
  ASSERT_TRUE(s->is_group());
  EXPECT_EQ(s->name(), "schema");
  EXPECT_EQ(s->repetition(), pq::Repetition::REQUIRED);
  EXPECT_EQ(s->converted_type(), pq::ConvertedType::NONE);
  const auto& g = static_cast<const pq::schema::GroupNode&>(*s);
  // Seven is the write time plus Sample's six fields. A mismatch stops here, before the loop
  // indexes the fields.
  ASSERT_EQ(g.field_count(), 7);
  const char* names[] = {"timestamp", "timestamp", "count", "name", "active", "level", "total"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(g.field(i)->name(), names[i]);
}

TEST_F(LoggerSchema, OwnTimestampFieldGivesTwoTimestampColumnsReadByPosition) {
  Sample a;
  a.timestamp = 1111;
  a.count = -3;
  // The explicit length keeps the embedded NUL; built from the literal alone, the string would end
  // after "x".
  a.name = std::string("x\0y", 3);
  a.active = false;
  a.level = 2.5f;
  // Needs more than 32 bits, so a column narrowed to INT32 would lose the value.
  a.total = 1LL << 40;
  Sample b;
  b.timestamp = 2222;
  // Write times differ from the records' own timestamps, so swapping the two equally named columns
  // would show up below.
  auto path = write<Sample>("two.parquet", {{1700000000, a}, {1700000001, b}});

  auto reader = pq::FileReader::OpenFile(path);
  auto meta = reader->metadata();
  ASSERT_EQ(meta->num_columns(), 7);
  EXPECT_EQ(meta->column(0).name, "timestamp");
  EXPECT_EQ(meta->column(1).name, "timestamp");
  EXPECT_EQ(meta->column(0).physical_type, pq::Type::INT64);
  EXPECT_EQ(meta->column(1).physical_type, pq::Type::INT64);

  auto rows = read<Sample>(path);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].first, 1700000000);
  EXPECT_EQ(rows[0].second.timestamp, 1111);
  EXPECT_EQ(rows[0].second.count, -3);
  EXPECT_EQ(rows[0].second.name, std::string("x\0y", 3));
  EXPECT_FALSE(rows[0].second.active);
  EXPECT_EQ(rows[0].second.level, 2.5f);
  EXPECT_EQ(rows[0].second.total, 1LL << 40);
  EXPECT_EQ(rows[1].first, 1700000001);
  EXPECT_EQ(rows[1].second.timestamp, 2222);
}

TEST_F(LoggerSchema, FileWithFewerColumnsReadsWithDefaults) {
  OldSample old;
  old.timestamp = 5;
  old.count = 9;
  // This file has three columns: write time, timestamp and count. Read as Sample, the row fills
  // those from 77, 5 and 9, and the four later members keep their initial values.
  auto path = write<OldSample>("old.parquet", {{77, old}});
  auto rows = read<Sample>(path);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, 77);
  EXPECT_EQ(rows[0].second.timestamp, 5);
  EXPECT_EQ(rows[0].second.count, 9);
  EXPECT_EQ(rows[0].second.name, "");
  EXPECT_TRUE(rows[0].second.active);  // the member's own default, not false
  EXPECT_EQ(rows[0].second.total, 0);
}

TEST_F(LoggerSchema, WiderFileOrOtherTypesRaise) {
  Sample s;
  auto path = write<Sample>("wide.parquet", {{1, s}});
  // Reading a 7-column file as a 3-column record type leaves columns unread: the row end raises.
  EXPECT_THROW(read<OldSample>(path), pq::ParquetException);
  // The file's third column is INT32 where Mismatch has a string, so this read also meets a type
  // clash.
  EXPECT_THROW(read<Mismatch>(path), pq::ParquetException);
}

TEST_F(LoggerSchema, FooterRuleBySize) {
  makeFile("zero", 0);
  // Eleven and twelve sit on either side of the limit: a leading magic, a footer length and a
  // closing magic take 4 bytes each. The twelve bytes are all 'x', so hasFooter judges size and
  // not content.
  makeFile("eleven", 11);
  makeFile("twelve", 12);
  EXPECT_FALSE(Logger::hasFooter((dir_ / "zero").string()));
  EXPECT_FALSE(Logger::hasFooter((dir_ / "eleven").string()));
  EXPECT_TRUE(Logger::hasFooter((dir_ / "twelve").string()));
  // A missing file must give false without an exception; the next line does the same where even
  // the parent directory is absent.
  EXPECT_NO_THROW(EXPECT_FALSE(Logger::hasFooter((dir_ / "missing").string())));
  EXPECT_FALSE(Logger::hasFooter((dir_ / "missing" / "deeper").string()));
  // A 12-byte file is parsed and fails cleanly.
  EXPECT_THROW(pq::FileReader::OpenFile((dir_ / "twelve").string()), pq::ParquetException);
  // Both magics are right and the length field says 4, which would place the footer at bytes 0 to
  // 3, on top of the leading magic. The explicit 12 keeps the NUL bytes.
  std::ofstream(dir_ / "par12", std::ios::binary) << std::string("PAR1\x04\0\0\0PAR1", 12);
  EXPECT_THROW(pq::FileReader::OpenFile((dir_ / "par12").string()), pq::ParquetException);

  // Existence is a weaker test than hasFooter: the empty file passes here and fails there.
  EXPECT_TRUE(Logger::fileExists((dir_ / "zero").string()));
  EXPECT_FALSE(Logger::fileExists((dir_ / "missing").string()));
}

TEST_F(LoggerSchema, FifoNeitherHangsNorCountsAsComplete) {
  auto fifo = (dir_ / "000001.parquet").string();
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here, so
  // such an open would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(Logger::fileExists(fifo));
  EXPECT_FALSE(Logger::hasFooter(fifo));
  EXPECT_THROW(pq::FileReader::OpenFile(fifo), pq::ParquetException);
}

}  // namespace
