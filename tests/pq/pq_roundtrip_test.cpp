// Files written by our writer read back through the typed column readers and the stream reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "pq/Format.h"
#include "pq/pq.h"

using namespace talvek::pq;
using ::testing::HasSubstr;

namespace {

// Every leaf is REQUIRED, so each row holds exactly one value per column. That is why the reads
// below can pass nullptr for both level arrays.
schema::NodePtr leaf(const char* name, Type t, ConvertedType c) {
  return schema::PrimitiveNode::Make(name, Repetition::REQUIRED, t, c);
}
// These five helpers give the exact pairs of physical and converted type that the tests stream
// through StreamWriter. An INT32 leaf with NONE instead of INT_32 makes the stream writer throw,
// so tests that want other pairs call leaf directly.
schema::NodePtr i64(const char* n) { return leaf(n, Type::INT64, ConvertedType::INT_64); }
schema::NodePtr i32(const char* n) { return leaf(n, Type::INT32, ConvertedType::INT_32); }
schema::NodePtr boolean(const char* n) { return leaf(n, Type::BOOLEAN, ConvertedType::NONE); }
schema::NodePtr flt(const char* n) { return leaf(n, Type::FLOAT, ConvertedType::NONE); }
schema::NodePtr str(const char* n) { return leaf(n, Type::BYTE_ARRAY, ConvertedType::UTF8); }

// Wraps the leaves in the root node that FileWriter::Open demands; a bare leaf as root is refused.
// Column numbers in the tests are positions in this vector.
schema::NodePtr group(schema::NodeVector fields) {
  return schema::GroupNode::Make("schema", Repetition::REQUIRED, fields);
}

// A file in memory with its writer. The sink is shared with the writer but also held here, so a
// test can still get at the finished bytes after the writer is closed, and can open several
// readers over them.
struct Mem {
  // Must stay declared before w: members are initialised in declaration order, and the initialiser
  // of w passes sink to FileWriter::Open.
  std::shared_ptr<BufferOutputStream> sink = std::make_shared<BufferOutputStream>();
  std::unique_ptr<StreamWriter> w;
  explicit Mem(const schema::NodePtr& s) : w(std::make_unique<StreamWriter>(FileWriter::Open(sink, s))) {}
  // Closes first because Parquet keeps its metadata in a footer at the end of the file, so the
  // bytes are not readable before that. The reader gets a pointer into the sink's buffer, and the
  // tests keep the Mem alive while they read.
  std::unique_ptr<FileReader> finish() {
    w->Close();
    return FileReader::OpenBuffer(sink->buffer().data(), sink->buffer().size());
  }
};

// Collects one column over all row groups, in file order. D is the column's type tag and has to
// match the stored physical type. The batch of 7 is deliberately small and odd: ten rows come as 7
// and then 3, and longer columns have batches that don't line up with page ends.
template <typename D>
std::vector<typename D::c_type> readAll(FileReader& r, int column) {
  std::vector<typename D::c_type> out;
  for (int g = 0; g < r.metadata()->num_row_groups(); ++g) {
    auto col = r.RowGroup(g)->Column(column);
    EXPECT_EQ(col->type(), D::type_num);
    auto* typed = dynamic_cast<TypedColumnReader<D>*>(col.get());
    EXPECT_NE(typed, nullptr);
    // A plain array rather than a vector, because vector<bool> has no contiguous bool storage to
    // hand to ReadBatch.
    typename D::c_type buf[7];
    while (typed->HasNext()) {
      std::int64_t got = 0;
      std::int64_t ret = typed->ReadBatch(7, nullptr, nullptr, buf, &got);
      // ReadBatch returns the number of levels and stores the number of values in got. Without
      // nulls the two must agree.
      EXPECT_EQ(ret, got);
      // Without this exit, a reader that claims to have more but delivers nothing would loop
      // forever.
      if (got < 1) break;
      out.insert(out.end(), buf, buf + got);
    }
  }
  return out;
}

// Views are valid until the next batch, so strings are copied batch by batch.
std::vector<std::string> readStrings(FileReader& r, int column) {
  std::vector<std::string> out;
  for (int g = 0; g < r.metadata()->num_row_groups(); ++g) {
    auto col = r.RowGroup(g)->Column(column);
    // The reference form of dynamic_cast throws std::bad_cast if the column does not hold byte
    // arrays, so a wrong column number ends the test instead of misreading.
    auto& typed = dynamic_cast<ByteArrayReader&>(*col);
    ByteArray buf[5];
    std::int64_t got = 0;
    while (typed.HasNext() && typed.ReadBatch(5, nullptr, nullptr, buf, &got) > 0) {
      // Builds each string from pointer and length, so embedded NUL bytes survive and a zero
      // length gives an empty string.
      for (std::int64_t i = 0; i < got; ++i) out.emplace_back(reinterpret_cast<const char*>(buf[i].ptr), buf[i].len);
    }
  }
  return out;
}

// Sizes of the data pages of the one column chunk of a file written by our writer.
std::vector<std::int32_t> pageSizes(const std::string& bytes, int column) {
  // Walks the raw bytes of the chunk instead of using the column readers, since those hide where
  // pages begin. Only row group 0 is looked at, and the returned sizes cover page bodies without
  // their headers.
  auto reader = FileReader::OpenBuffer(bytes.data(), bytes.size());
  const auto& c = reader->metadata()->RowGroup(0).column_chunk(column);
  std::vector<std::int32_t> sizes;
  auto pos = static_cast<std::size_t>(c.data_page_offset);
  // total_compressed_size counts page headers as well as bodies, so offset plus size is the first
  // byte after the chunk.
  auto end = pos + static_cast<std::size_t>(c.total_compressed_size);
  while (pos < end) {
    std::size_t hs = 0;
    auto h = format::parsePageHeader(reinterpret_cast<const std::uint8_t*>(bytes.data()) + pos, end - pos, hs);
    EXPECT_EQ(h.type, PageType::DATA_PAGE);
    EXPECT_EQ(h.encoding, Encoding::PLAIN);
    sizes.push_back(h.compressedSize);
    // hs is the length of the header just parsed; header and body together lead to the next
    // header.
    pos += hs + static_cast<std::size_t>(h.compressedSize);
  }
  // Landing exactly on the end shows that the chunk size in the metadata matches the pages; a page
  // running past it would leave pos beyond end.
  EXPECT_EQ(pos, end);
  return sizes;
}

TEST(PqRoundTrip, EveryWrittenTypeReadsBackByColumnAndByRow) {
  Mem m(group({i64("timestamp"), boolean("b"), i32("i"), flt("f"), str("s")}));
  // The two int64 limits and -1 are here to catch narrowing or sign errors on the way through the
  // file.
  const std::vector<std::int64_t> ts{
      0, -1, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), 1700000000, 5, 6, 7,
      8, 9};
  // Row r gets a distinct value in the number and string columns, with an empty string in row 0.
  // The int32 expression is computed unsigned and wraps for r below 5, but the cast brings back
  // the intended value: row 0 gives -5000, row 9 gives 4000.
  for (std::size_t r = 0; r < ts.size(); ++r) {
    *m.w << ts[r] << (r % 3 == 0) << static_cast<std::int32_t>(r * 1000 - 5000) << static_cast<float>(r) * 0.5f
         << std::string(r, 'x') << EndRow;
  }
  auto reader = m.finish();
  auto meta = reader->metadata();
  EXPECT_EQ(meta->num_rows(), 10);
  EXPECT_EQ(meta->num_row_groups(), 1);
  ASSERT_EQ(meta->num_columns(), 5);
  EXPECT_EQ(meta->created_by(), kCreatedBy);
  EXPECT_EQ(meta->column(0).converted_type, ConvertedType::INT_64);
  EXPECT_EQ(meta->column(1).converted_type, ConvertedType::NONE);
  EXPECT_EQ(meta->column(2).converted_type, ConvertedType::INT_32);
  EXPECT_EQ(meta->column(3).physical_type, Type::FLOAT);
  EXPECT_EQ(meta->column(4).converted_type, ConvertedType::UTF8);
  EXPECT_EQ(meta->column(4).repetition, Repetition::REQUIRED);
  EXPECT_EQ(meta->RowGroup(0).num_rows(), 10);
  EXPECT_EQ(meta->RowGroup(0).num_columns(), 5);

  EXPECT_EQ(readAll<Int64Type>(*reader, 0), ts);
  auto bools = readAll<BooleanType>(*reader, 1);
  auto ints = readAll<Int32Type>(*reader, 2);
  auto floats = readAll<FloatType>(*reader, 3);
  auto strs = readStrings(*reader, 4);
  ASSERT_EQ(bools.size(), 10u);
  ASSERT_EQ(strs.size(), 10u);
  for (std::size_t r = 0; r < 10; ++r) {
    EXPECT_EQ(bools[r], r % 3 == 0);
    EXPECT_EQ(ints[r], static_cast<std::int32_t>(r * 1000 - 5000));
    // Exact comparison is fine, as small multiples of 0.5 have an exact binary form.
    EXPECT_EQ(floats[r], static_cast<float>(r) * 0.5f);
    EXPECT_EQ(strs[r], std::string(r, 'x'));
  }

  // Second pass over the same bytes, this time row by row. The extraction order must follow the
  // schema order, and EndRow moves on to the next row, which is what lets eof() end the loop.
  StreamReader s(FileReader::OpenBuffer(m.sink->buffer().data(), m.sink->buffer().size()));
  std::size_t r = 0;
  while (!s.eof()) {
    std::int64_t t;
    bool b;
    std::int32_t i;
    float f;
    std::string str;
    s >> t >> b >> i >> f >> str >> EndRow;
    EXPECT_EQ(t, ts[r]);
    EXPECT_EQ(b, r % 3 == 0);
    EXPECT_EQ(str, std::string(r, 'x'));
    ++r;
  }
  EXPECT_EQ(r, 10u);
}

TEST(PqRoundTrip, TwoColumnsNamedTimestampStayApartByPosition) {
  Mem m(group({i64("timestamp"), i64("timestamp")}));
  *m.w << std::int64_t{100} << std::int64_t{200} << EndRow;
  auto reader = m.finish();
  EXPECT_EQ(reader->metadata()->column(0).name, "timestamp");
  EXPECT_EQ(reader->metadata()->column(1).name, "timestamp");
  // Different values in the two columns make a lookup by name visible: it would return the same
  // column twice.
  EXPECT_EQ(readAll<Int64Type>(*reader, 0), std::vector<std::int64_t>{100});
  EXPECT_EQ(readAll<Int64Type>(*reader, 1), std::vector<std::int64_t>{200});
}

TEST(PqRoundTrip, ZeroRowFileIsValidAndEmpty) {
  Mem m(group({i64("timestamp"), str("s")}));
  auto reader = m.finish();
  EXPECT_EQ(reader->metadata()->num_rows(), 0);
  EXPECT_EQ(reader->metadata()->num_columns(), 2);
  StreamReader s(FileReader::OpenBuffer(m.sink->buffer().data(), m.sink->buffer().size()));
  // With no rows, eof() must hold before the first read, so that the usual while (!eof()) loop
  // never enters its body.
  EXPECT_TRUE(s.eof());
  std::int64_t t;
  EXPECT_THROW(s >> t, ParquetException);
}

TEST(PqRoundTrip, StringsKeepNulBytesAndLength) {
  Mem m(group({str("s")}));
  // The explicit lengths are needed, as a string built from the bare literal would stop at the
  // first NUL. The last value is not valid UTF-8; a UTF8 column still has to return its bytes
  // unchanged.
  const std::vector<std::string> values{std::string("a\0b", 3), std::string(4, '\0'), "", "\xff\xfe"};
  for (const auto& v : values) *m.w << v << EndRow;
  auto reader = m.finish();
  EXPECT_EQ(readStrings(*reader, 0), values);
  StreamReader s(FileReader::OpenBuffer(m.sink->buffer().data(), m.sink->buffer().size()));
  for (const auto& v : values) {
    std::string got;
    s >> got >> EndRow;
    EXPECT_EQ(got, v);
  }
  EXPECT_TRUE(s.eof());
}

TEST(PqRoundTrip, HundredThousandRowsSpanSeveralPages) {
  Mem m(group({i64("timestamp"), str("payload"), boolean("b")}));
  const std::string pad(40, 'p');
  // Payloads run from 41 bytes (row 0) to 45 bytes (row 99999), so neighbouring values differ in
  // content and, at powers of ten, in length.
  for (std::int64_t r = 0; r < 100000; ++r) *m.w << r << (pad + std::to_string(r)) << (r % 7 == 0) << EndRow;
  auto reader = m.finish();
  // 100k strings of ~45 bytes are several MiB: more than one page.
  const std::string& bytes = m.sink->buffer();
  // PLAIN puts a 4-byte length before each string, so the column takes 4,888,890 bytes: 4,000,000
  // of padding, 488,890 digits and 400,000 of prefixes. With pages of at most 1 MiB that needs
  // more than four.
  EXPECT_GE(pageSizes(bytes, 1).size(), 4u);
  EXPECT_EQ(reader->metadata()->num_rows(), 100000);
  auto ts = readAll<Int64Type>(*reader, 0);
  auto s = readStrings(*reader, 1);
  auto b = readAll<BooleanType>(*reader, 2);
  ASSERT_EQ(ts.size(), 100000u);
  ASSERT_EQ(s.size(), 100000u);
  ASSERT_EQ(b.size(), 100000u);
  // A sample of 101 rows keeps the check quick. 997 is not a multiple of 7, so the sampled
  // booleans include both true and false.
  for (std::int64_t r = 0; r < 100000; r += 997) {
    EXPECT_EQ(ts[static_cast<std::size_t>(r)], r);
    EXPECT_EQ(s[static_cast<std::size_t>(r)], pad + std::to_string(r));
    EXPECT_EQ(b[static_cast<std::size_t>(r)], r % 7 == 0);
  }
  EXPECT_GT(bytes.size(), 4u << 20);
  StreamReader sr(FileReader::OpenBuffer(bytes.data(), bytes.size()));
  std::int64_t rows = 0;
  while (!sr.eof()) {
    std::int64_t t;
    std::string p;
    bool bb;
    sr >> t >> p >> bb >> EndRow;
    // ASSERT rather than EXPECT: one slipped row would otherwise report a failure for every row
    // after it.
    ASSERT_EQ(t, rows);
    ++rows;
  }
  EXPECT_EQ(rows, 100000);
}

TEST(PqRoundTrip, PagesStayNearOneMebibyte) {
  Mem m(group({str("s"), i64("n")}));
  const std::string value(1000, 'v');
  // Each string takes 1004 bytes with its length prefix, so 1044 of them fit in 1 MiB and 5000
  // need five pages. The int64 column comes to 40,000 bytes and stays in one page.
  for (int r = 0; r < 5000; ++r) *m.w << value << std::int64_t{r} << EndRow;
  m.w->Close();
  auto sizes = pageSizes(m.sink->buffer(), 0);
  EXPECT_GE(sizes.size(), 5u);
  for (auto s : sizes) EXPECT_LE(s, 1 << 20);
  EXPECT_EQ(pageSizes(m.sink->buffer(), 1).size(), 1u);

  auto reader = FileReader::OpenBuffer(m.sink->buffer().data(), m.sink->buffer().size());
  auto col = reader->RowGroup(0)->Column(0);
  auto& typed = static_cast<ByteArrayReader&>(*col);
  std::vector<ByteArray> buf(5000);
  std::int64_t got = 0;
  // One call asks for the whole column, so it has to cross every page boundary itself instead of
  // stopping at the first.
  typed.ReadBatch(5000, nullptr, nullptr, buf.data(), &got);
  ASSERT_EQ(got, 5000);
  // Values of one batch stay valid across the page boundaries inside it.
  for (const auto& v : buf) ASSERT_EQ(std::string(reinterpret_cast<const char*>(v.ptr), v.len), value);
  EXPECT_FALSE(typed.HasNext());
}

TEST(PqStreamWriter, TypeMismatchNamesTheColumn) {
  Mem m(group({i64("timestamp"), i32("count"), str("name")}));
  *m.w << std::int64_t{1};
  try {
    *m.w << std::int64_t{2};
    FAIL() << "no exception";
  } catch (const ParquetException& e) {
    // The message has to name the column the writer stands at, not the one last written.
    EXPECT_THAT(e.what(), HasSubstr("'count'"));
    EXPECT_THAT(e.what(), HasSubstr("INT32"));
  }
  *m.w << std::int32_t{2};
  // The writer now stands at "name". Each refused value must leave that position unchanged, or the
  // string that follows would land past the last column.
  EXPECT_THROW(*m.w << 1.5f, ParquetException);
  EXPECT_THROW(*m.w << true, ParquetException);
  *m.w << "ok" << EndRow;
  // Three refused values in between must not count: the row is complete, so closing succeeds.
  EXPECT_NO_THROW(m.w->Close());
  EXPECT_EQ(m.sink->buffer().substr(0, 4), "PAR1");
}

TEST(PqStreamWriter, EndRowNeedsEveryColumn) {
  Mem m(group({i64("timestamp"), i32("count")}));
  *m.w << std::int64_t{1};
  try {
    *m.w << EndRow;
    FAIL() << "no exception";
  } catch (const ParquetException& e) {
    // A refused EndRow leaves the row open with its first value kept, so the missing column can
    // still be written and the row ended afterwards.
    EXPECT_STREQ(e.what(), "Cannot end row with 1 of 2 columns written");
  }
  *m.w << std::int32_t{3};
  EXPECT_THROW(*m.w << std::int32_t{4}, ParquetException);  // past the last column
  *m.w << EndRow;
  *m.w << std::int64_t{2};
  EXPECT_THROW(m.w->Close(), ParquetException);  // half a row
}

TEST(PqStreamWriter, SchemaOutsideTheSubsetIsRefused) {
  auto sink = std::make_shared<BufferOutputStream>();
  // The three refusals are a root that is not a group, a physical type that is not supported
  // (DOUBLE), and a column that may hold nulls (OPTIONAL).
  EXPECT_THROW(FileWriter::Open(sink, leaf("x", Type::INT32, ConvertedType::INT_32)), ParquetException);
  EXPECT_THROW(FileWriter::Open(sink, group({leaf("d", Type::DOUBLE, ConvertedType::NONE)})), ParquetException);
  EXPECT_THROW(FileWriter::Open(sink, group({schema::PrimitiveNode::Make("o", Repetition::OPTIONAL, Type::INT32)})),
               ParquetException);
}

TEST(PqFileWriter, ColumnsOfUnequalLengthAreRefusedAtClose) {
  auto sink = std::make_shared<BufferOutputStream>();
  // FileWriter is used without StreamWriter here. It takes values per column and knows no rows, so
  // unequal columns can only be noticed at Close.
  auto fw = FileWriter::Open(sink, group({i64("timestamp"), i32("n")}));
  fw->AppendInt64(0, 1);
  fw->AppendInt64(0, 2);
  fw->AppendInt32(1, 3);
  EXPECT_EQ(fw->num_values(0), 2);
  EXPECT_THROW(fw->AppendInt32(0, 1), ParquetException);  // INT64 column
  EXPECT_THROW(fw->AppendInt32(2, 1), ParquetException);  // no such column
  try {
    fw->Close();
    FAIL() << "no exception";
  } catch (const ParquetException& e) {
    // Lengths are compared with the first column. The count of 1 for 'n' and 2 for 'timestamp'
    // also shows that the two refused appends added nothing.
    EXPECT_STREQ(e.what(), "Column 'n' has 1 values, column 'timestamp' has 2");
  }
  // No column was flushed, so a refused Close must leave the sink untouched, without even the
  // leading magic bytes.
  EXPECT_TRUE(sink->buffer().empty());
}

TEST(PqStreamReader, TypeChecksFollowTheAcceptedSubstitutes) {
  // INT32 without converted type reads as int32_t; a string column without UTF8 reads as string.
  Mem m(group({leaf("plain32", Type::INT32, ConvertedType::NONE)}));
  EXPECT_THROW(*m.w << std::int32_t{1}, ParquetException);  // the stream writer wants exact pairs
  auto sink = std::make_shared<BufferOutputStream>();
  auto fw = FileWriter::Open(sink, group({leaf("plain32", Type::INT32, ConvertedType::NONE),
                                          leaf("raw", Type::BYTE_ARRAY, ConvertedType::NONE), i64("wide")}));
  // FileWriter accepts these columns that the stream writer would refuse, which is how the test
  // gets a file with looser types than StreamWriter produces.
  fw->AppendInt32(0, 7);
  fw->AppendByteArray(1, "abc");
  fw->AppendInt64(2, 9);
  fw->Close();
  StreamReader s(FileReader::OpenBuffer(sink->buffer().data(), sink->buffer().size()));
  std::int32_t i;
  std::string str;
  s >> i >> str;
  EXPECT_EQ(i, 7);
  EXPECT_EQ(str, "abc");
  std::int32_t narrow;
  try {
    // INT64 into int32_t is refused, not narrowed. The failed read must not consume the value,
    // since the same column is read as int64_t right after.
    s >> narrow;
    FAIL() << "no exception";
  } catch (const ParquetException& e) {
    EXPECT_THAT(e.what(), HasSubstr("physical type mismatch"));
    EXPECT_THAT(e.what(), HasSubstr("'wide'"));
  }
  std::int64_t wide;
  s >> wide >> EndRow;
  EXPECT_EQ(wide, 9);
  EXPECT_TRUE(s.eof());
}

TEST(PqStreamReader, ConvertedTypeMismatchRaises) {
  auto sink = std::make_shared<BufferOutputStream>();
  // DATE is stored as INT32, so the physical type matches int32_t and only the check of the
  // converted type can refuse the read.
  auto fw = FileWriter::Open(sink, group({leaf("date", Type::INT32, ConvertedType::DATE)}));
  fw->AppendInt32(0, 7);
  fw->Close();
  StreamReader s(FileReader::OpenBuffer(sink->buffer().data(), sink->buffer().size()));
  std::int32_t v;
  try {
    s >> v;
    FAIL() << "no exception";
  } catch (const ParquetException& e) {
    EXPECT_THAT(e.what(), HasSubstr("converted type mismatch"));
    EXPECT_THAT(e.what(), HasSubstr("'date'"));
  }
}

TEST(PqStreamReader, FewerAndMoreColumnsThanTheReaderExpects) {
  Mem m(group({i64("timestamp"), i32("a"), i32("b")}));
  *m.w << std::int64_t{1} << std::int32_t{2} << std::int32_t{3} << EndRow;
  *m.w << std::int64_t{4} << std::int32_t{5} << std::int32_t{6} << EndRow;
  m.w->Close();
  const std::string& bytes = m.sink->buffer();
  {
    // Reading only the first columns: ending the row raises, as the copy of a wider file must fail.
    StreamReader s(FileReader::OpenBuffer(bytes.data(), bytes.size()));
    std::int64_t t;
    std::int32_t a;
    s >> t >> a;
    try {
      s >> EndRow;
      FAIL() << "no exception";
    } catch (const ParquetException& e) {
      EXPECT_STREQ(e.what(), "Cannot end row with 2 of 3 columns read");
    }
  }
  {
    // Reading all n columns of the file (a record type with more fields stops at n) works.
    StreamReader s(FileReader::OpenBuffer(bytes.data(), bytes.size()));
    EXPECT_EQ(s.num_columns(), 3);
    std::int64_t t;
    std::int32_t a, b;
    s >> t >> a >> b >> EndRow;
    s >> t >> a >> b >> EndRow;
    // Comes from the second row (4, 5, 6), so it also shows that EndRow moved the reader forward.
    EXPECT_EQ(b, 6);
    EXPECT_TRUE(s.eof());
    // Past the last row, both reading a value and ending a row raise; the variables are not
    // silently left with old contents.
    EXPECT_THROW(s >> t, ParquetException);
    EXPECT_THROW(s >> EndRow, ParquetException);
  }
  {
    StreamReader s(FileReader::OpenBuffer(bytes.data(), bytes.size()));
    std::int64_t t;
    std::int32_t a, b, c;
    s >> t >> a >> b;
    EXPECT_THROW(s >> c, ParquetException);  // a fourth column does not exist
  }
}

TEST(PqFileOutputStream, WritesTruncatesAndReportsErrors) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // files.
  auto dir = std::filesystem::temp_directory_path() / ("pq_out_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "a.parquet").string();
  {
    auto out = FileOutputStream::Open(path);
    out->Write("0123456789", 10);
    out->Close();
  }
  {
    auto out = FileOutputStream::Open(path);  // truncates
    auto w = std::make_unique<StreamWriter>(FileWriter::Open(out, group({i64("timestamp")})));
    *w << std::int64_t{42} << EndRow;
    w->Close();
    // Syncing after the writer's Close works only because closing the writer leaves the stream
    // open; whoever opened the stream closes it.
    out->Sync();
    out->Close();
    out->Close();  // a second close is harmless
    EXPECT_THROW(out->Write("x", 1), ParquetException);
  }
  auto r = FileReader::OpenFile(path);
  EXPECT_EQ(readAll<Int64Type>(*r, 0), std::vector<std::int64_t>{42});
  r->Close();
  // The metadata is already loaded, but fetching a column needs the open file, so it must raise
  // after Close.
  EXPECT_THROW(r->RowGroup(0)->Column(0), ParquetException);

  // Exclusive mode refuses a path that already exists, where the default mode above truncated it.
  EXPECT_THROW(FileOutputStream::Open(path, /*exclusive=*/true), ParquetException);
  // Windows (and wine) may refuse to make symbolic links without extra rights; the refusal is checked where possible.
  std::error_code linkError;
  // The error_code overload reports failure without throwing, so a platform that denies links can
  // skip the check.
  std::filesystem::create_symlink(path, dir / "link", linkError);
  if (!linkError) {
    // An exclusive open must not follow the link and write to its target.
    EXPECT_THROW(FileOutputStream::Open((dir / "link").string(), true), ParquetException);
  }
#ifndef _WIN32
  EXPECT_FALSE(linkError) << linkError.message();
#endif
  try {
    // Missing parent directories are not created. The message must contain the path, compared
    // through std::filesystem::path so that the separator fits the platform.
    FileOutputStream::Open((dir / "missing" / "x").string());
    FAIL() << "no exception";
  } catch (const ParquetException& e) {
    EXPECT_THAT(e.what(), HasSubstr((std::filesystem::path("missing") / "x").string()));
  }
  std::filesystem::remove_all(dir);
}

TEST(PqFileOutputStream, FailedWriteRaises) {
  // /dev/full is a Linux device whose writes fail as if the disk were full.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto out = FileOutputStream::Open("/dev/full");
  auto w = std::make_unique<StreamWriter>(FileWriter::Open(out, group({i64("timestamp")})));
  *w << std::int64_t{1} << EndRow;
  // Everything fits the user-space buffer, so the failure shows at the flush.
  EXPECT_NO_THROW(w->Close());
  EXPECT_THROW(out->Close(), ParquetException);
}

// The same rows through single appends, bulk appends, and bulk appends written out column by
// column: byte for byte the same file, across page boundaries and for zero rows.
TEST(PqFileWriter, BulkAppendsAndColumnFlushesWriteTheSameFile) {
  // Zero rows, a handful, and enough to fill pages: 300,000 int64 values are 2,400,000 bytes, or
  // three pages of at most 131,072 values each.
  for (std::size_t rows : {std::size_t{0}, std::size_t{5}, std::size_t{300'000}}) {
    SCOPED_TRACE(rows);
    std::vector<std::int64_t> t(rows);
    std::vector<std::int32_t> n(rows);
    std::vector<float> f(rows);
    // A raw array because vector<bool> cannot supply the bool pointer that AppendBools takes. The
    // extra element keeps the allocation non-empty for zero rows.
    std::unique_ptr<bool[]> b(new bool[rows + 1]);
    std::vector<std::string> s(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      t[i] = static_cast<std::int64_t>(i) * 1000 - 7;
      n[i] = static_cast<std::int32_t>(i % 1000) - 500;
      f[i] = static_cast<float>(i) / 4;
      b[i] = i % 3 == 0;
      // Only every fifth string has content ("s0", "s5", "s10"), so empty and filled values
      // alternate within pages.
      s[i] = i % 5 ? "" : "s" + std::to_string(i);
    }
    const auto schema = group({i64("timestamp"), i32("n"), flt("f"), boolean("b"), str("s")});
    // Mode 0 appends value by value, mode 1 in bulk, and mode 2 in bulk with a flush after each of
    // the first four columns. The last column is left for Close to write out in every mode.
    auto write = [&](int how) {
      auto sink = std::make_shared<BufferOutputStream>();
      auto w = FileWriter::Open(sink, schema);
      if (how == 0) {
        for (std::size_t i = 0; i < rows; ++i) {
          w->AppendInt64(0, t[i]);
          w->AppendInt32(1, n[i]);
          w->AppendFloat(2, f[i]);
          w->AppendBool(3, b[i]);
          w->AppendByteArray(4, s[i]);
        }
      } else {
        const bool flush = how == 2;
        w->AppendInt64s(0, t.data(), rows);
        // A flush may come only once the column has all its values, and in column order, because a
        // flushed column takes no more.
        if (flush) w->FlushColumn(0);
        // In two calls, so that one bulk append continues a page another began.
        w->AppendInt32s(1, n.data(), rows / 3);
        w->AppendInt32s(1, n.data() + rows / 3, rows - rows / 3);
        if (flush) w->FlushColumn(1);
        w->AppendFloats(2, f.data(), rows);
        if (flush) w->FlushColumn(2);
        w->AppendBools(3, b.get(), rows / 2);
        // PLAIN packs booleans eight to a byte. With 5 rows the split is 2 and 3, so this call has
        // to continue inside a started byte; with 300,000 rows the split falls on a byte boundary.
        w->AppendBools(3, b.get() + rows / 2, rows - rows / 2);
        if (flush) w->FlushColumn(3);
        for (const auto& v : s) w->AppendByteArray(4, v);
      }
      w->Close();
      return sink->buffer();
    };
    const std::string single = write(0);
    EXPECT_EQ(write(1), single);
    EXPECT_EQ(write(2), single);
    // Equal bytes alone could be equally wrong, so the numbers are also read back and compared
    // with the input.
    auto r = FileReader::OpenBuffer(single.data(), single.size());
    EXPECT_EQ(readAll<Int64Type>(*r, 0), t);
    EXPECT_EQ(readAll<Int32Type>(*r, 1), n);
  }
}

TEST(PqFileWriter, ColumnsGoOutInOrderAndTakeNoMoreValues) {
  auto sink = std::make_shared<BufferOutputStream>();
  auto w = FileWriter::Open(sink, group({i64("timestamp"), i32("n")}));
  const std::int64_t t[] = {1, 2};
  w->AppendInt64s(0, t, 2);
  EXPECT_THROW(w->FlushColumn(1), ParquetException);  // column 0 first
  w->FlushColumn(0);
  // Once written out, column 0 is final: a further append and a second flush are both refused.
  EXPECT_THROW(w->AppendInt64(0, 3), ParquetException);
  EXPECT_THROW(w->FlushColumn(0), ParquetException);
  w->AppendInt32(1, 5);
  // Flushing column 0 early does not lose its count; Close still compares the columns' lengths.
  EXPECT_THROW(w->Close(), ParquetException);  // 1 value in column 1, 2 in column 0
}

// Plain numbers are read from the file into the caller's array, batch by batch across pages; a
// reader still alive when its file is closed raises instead of reading.
TEST(PqReader, PlainNumbersAcrossPagesAndAfterClose) {
  auto dir = std::filesystem::temp_directory_path() / ("pq_direct_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "a.parquet").string();
  const std::size_t rows = 300'000;  // three INT64 pages
  std::vector<std::int64_t> t(rows);
  // Squares soon outgrow 32 bits and all differ, so a truncated value or a batch stored at the
  // wrong offset shows up.
  for (std::size_t i = 0; i < rows; ++i) t[i] = static_cast<std::int64_t>(i * i);
  {
    auto out = FileOutputStream::Open(path);
    auto w = FileWriter::Open(out, group({i64("timestamp")}));
    w->AppendInt64s(0, t.data(), rows);
    w->Close();
    out->Close();
  }
  auto r = FileReader::OpenFile(path);
  auto col = r->RowGroup(0)->Column(0);
  auto& typed = static_cast<Int64Reader&>(*col);
  // Filled with -1, which no square equals, so any slot that a read skipped fails the comparison.
  std::vector<std::int64_t> got(rows + 10, -1);
  // Full batches take 99,999, 99,999 and 3 values. The second one crosses the first page boundary
  // at 131,072, and the total of 200,001 stops inside the second page.
  std::int64_t n = 0, total = 0;
  // An odd batch size makes batches end inside pages and span their boundaries.
  while (total < 200'001 &&
         typed.ReadBatch(std::min<std::int64_t>(99'999, 200'001 - total), nullptr, nullptr, got.data() + total, &n) > 0)
    total += n;
  ASSERT_EQ(total, 200'001);
  // Closed with 99,999 values still unread, so the exception below comes from the closed file and
  // not from reaching the end of the column.
  r->Close();
  EXPECT_THROW(typed.ReadBatch(10, nullptr, nullptr, got.data() + total, &n), ParquetException);
  // Drops the unused tail so that the comparison covers just the values read before the close.
  got.resize(static_cast<std::size_t>(total));
  EXPECT_EQ(got, std::vector<std::int64_t>(t.begin(), t.begin() + 200'001));
  std::filesystem::remove_all(dir);
}

}  // namespace
