// Reader features our writer never produces, on fixture files built in the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FixtureBuilder.h"
#include "pq/pq.h"

using namespace talvek::pq;
using namespace talvek::pq::test;

namespace {

// Collects a whole column batch by batch. The dynamic_cast throws std::bad_cast if D is not the
// column's type. The small default batch makes runs and pages straddle calls, so the reader has to
// resume in the middle of them.
template <typename D>
std::vector<typename D::c_type> readColumn(FileReader& r, int group, int column, std::int64_t batch = 3) {
  auto col = r.RowGroup(group)->Column(column);
  auto& typed = dynamic_cast<TypedColumnReader<D>&>(*col);
  std::vector<typename D::c_type> out;
  // A plain array and not a vector, because std::vector<bool> packs its elements and cannot give
  // ReadBatch a bool pointer.
  auto buf = std::make_unique<typename D::c_type[]>(static_cast<std::size_t>(batch));
  std::int64_t got = 0;
  while (typed.HasNext() && typed.ReadBatch(batch, nullptr, nullptr, buf.get(), &got) > 0) {
    out.insert(out.end(), buf.get(), buf.get() + got);
  }
  return out;
}

// Separate from readColumn because a ByteArray is only a view. The bytes are copied into strings
// before the next ReadBatch, after which the views may no longer be valid.
std::vector<std::string> readStrings(FileReader& r, int group, int column, std::int64_t batch = 3) {
  auto col = r.RowGroup(group)->Column(column);
  auto& typed = dynamic_cast<ByteArrayReader&>(*col);
  std::vector<std::string> out;
  std::vector<ByteArray> buf(static_cast<std::size_t>(batch));
  std::int64_t got = 0;
  while (typed.HasNext() && typed.ReadBatch(batch, nullptr, nullptr, buf.data(), &got) > 0) {
    for (std::int64_t i = 0; i < got; ++i) {
      // The length is passed explicitly, so a string with a NUL inside, such as "f\0ur", arrives
      // whole.
      out.emplace_back(reinterpret_cast<const char*>(buf[static_cast<std::size_t>(i)].ptr),
                       buf[static_cast<std::size_t>(i)].len);
    }
  }
  return out;
}

std::unique_ptr<FileReader> open(const std::string& bytes) {
  return FileReader::OpenBuffer(bytes.data(), bytes.size());
}

Page dictPage(std::string values, std::int32_t n) {
  Page p;
  p.type = PageType::DICTIONARY_PAGE;
  p.encoding = Encoding::PLAIN;
  p.numValues = n;
  p.values = std::move(values);
  return p;
}

// The count is stored as given; the caller must make it agree with the values, or leave them apart
// on purpose.
Page dataPage(Encoding e, std::int32_t n, std::string values) {
  Page p;
  p.encoding = e;
  p.numValues = n;
  p.values = std::move(values);
  return p;
}

// Dictionary of 5 strings, indices in an RLE run, a bit-packed run (bit width 3) and a second
// RLE_DICTIONARY page, then a PLAIN page (the fallback writers use when a dictionary grows).
std::string dictionaryFile(Compression codec, Encoding indexEncoding = Encoding::RLE_DICTIONARY) {
  FileBuilder b({{"name", Type::BYTE_ARRAY, ConvertedType::UTF8}, {"n", Type::INT32, ConvertedType::INT_32}});
  // Indices up to 4 need 3 bits, which the first byte states. The run gives index 2 four times and
  // ten packed indices follow, 14 in all. Packed runs come in groups of eight, so six padding
  // slots remain, and only the page's count tells the reader to ignore them.
  std::string idx1 = std::string(1, '\3') + rleRun(4, 2, 3) + bitPackedRun({0, 1, 2, 3, 4, 4, 3, 2, 1, 0}, 3);
  // Each data page states its bit width anew, even though both use the same dictionary.
  std::string idx2 = std::string(1, '\3') + bitPackedRun({4, 0}, 3);
  std::vector<Page> names{dictPage(plainStrings({"zero", "one", "two", "three", std::string("f\0ur", 4)}), 5),
                          dataPage(indexEncoding, 14, idx1), dataPage(indexEncoding, 2, idx2),
                          dataPage(Encoding::PLAIN, 2, plainStrings({"plain", ""}))};
  // Two entries need one bit. Eight packed indices and a run of ten make the 18 values that the
  // other column also has.
  std::string nidx = std::string(1, '\1') + bitPackedRun({1, 0, 1, 1, 0, 0, 0, 1}, 1) + rleRun(10, 1, 1);
  std::vector<Page> ns{dictPage(plain<std::int32_t>({-7, 123456}), 2), dataPage(indexEncoding, 18, nidx)};
  b.rowGroup(18, {names, ns}, codec);
  return b.finish();
}

// The expected names in file order: four from the run, ten from the packed indices, two from the
// second index page and two from the PLAIN page, 18 in all.
const std::vector<std::string> kDictNames{"two",
                                          "two",
                                          "two",
                                          "two",
                                          "zero",
                                          "one",
                                          "two",
                                          "three",
                                          std::string("f\0ur", 4),
                                          std::string("f\0ur", 4),
                                          "three",
                                          "two",
                                          "one",
                                          "zero",
                                          std::string("f\0ur", 4),
                                          "zero",
                                          "plain",
                                          ""};

TEST(PqReader, DictionaryPagesWithRleAndBitPackedIndices) {
  // Both encodings label the same index bytes and must give the same result.
  for (Encoding e : {Encoding::RLE_DICTIONARY, Encoding::PLAIN_DICTIONARY}) {
    auto r = open(dictionaryFile(Compression::UNCOMPRESSED, e));
    // Batches of three split the run of four into 3 and 1.
    EXPECT_EQ(readStrings(*r, 0, 0), kDictNames);
    // A batch of 100 exceeds the 18 values, so a single call has to cross from dictionary pages
    // into the PLAIN page.
    EXPECT_EQ(readStrings(*r, 0, 0, 100), kDictNames);
    auto n = readColumn<Int32Type>(*r, 0, 1, 4);
    // Index 1 is 123456 and index 0 is -7, so the packed bits 1, 0, 1, 1, 0, 0, 0, 1 give these
    // eight. The run then adds ten more of index 1.
    std::vector<std::int32_t> want{123456, -7, 123456, 123456, -7, -7, -7, 123456};
    want.insert(want.end(), 10, 123456);
    EXPECT_EQ(n, want);
  }
}

class PqCodec : public ::testing::TestWithParam<Compression> {};

TEST_P(PqCodec, CompressedDictionaryAndDataPagesRead) {
  auto r = open(dictionaryFile(GetParam()));
  // Confirms that the chunk really names the codec under test, so the reads below do pass through
  // it.
  EXPECT_EQ(r->metadata()->RowGroup(0).column_chunk(0).codec, GetParam());
  EXPECT_EQ(readStrings(*r, 0, 0), kDictNames);
  // The stream reader sees the same rows.
  const std::string bytes = dictionaryFile(GetParam());
  StreamReader s(open(bytes));
  std::string name;
  std::int32_t n;
  for (const auto& want : kDictNames) {
    // Fatal, so that a stream ending early stops the test instead of raising from the extraction.
    ASSERT_FALSE(s.eof());
    s >> name >> n >> EndRow;
    EXPECT_EQ(name, want);
  }
  EXPECT_TRUE(s.eof());
}

TEST_P(PqCodec, CompressedV2PagesKeepLevelsUncompressed) {
  FileBuilder b({{"v", Type::INT64, ConvertedType::INT_64}});
  Page p;
  p.type = PageType::DATA_PAGE_V2;
  p.numValues = 3;
  p.values = plain<std::int64_t>({1, -2, 3});
  // With a definition level length of 0, all four bytes count as repetition levels. They lie
  // uncompressed before the values, so a reader that handed the whole page to the codec would
  // fail.
  p.levels = std::string("\2\0\0\0", 4);  // repetition levels a reader of REQUIRED columns skips
  p.defLevelsLength = 0;
  // Copied from p to keep the page type and then changed to hold two plain values without levels,
  // so one chunk mixes both forms.
  Page q = p;
  q.values = plain<std::int64_t>({40, 50});
  q.numValues = 2;
  q.levels.clear();
  q.v2Compressed = false;  // a v2 page may opt out of the chunk's codec
  b.rowGroup(5, {{p, q}}, GetParam());
  auto r = open(b.finish());
  EXPECT_EQ(readColumn<Int64Type>(*r, 0, 0), (std::vector<std::int64_t>{1, -2, 3, 40, 50}));
}

INSTANTIATE_TEST_SUITE_P(Codecs, PqCodec,
                         ::testing::Values(Compression::UNCOMPRESSED, Compression::SNAPPY, Compression::GZIP,
                                           Compression::ZSTD),
                         [](const auto& info) { return toString(info.param); });

TEST(PqReader, RleBooleansInV1AndV2Pages) {
  std::vector<bool> want{true, true, true, true, true, false, true, false, false, true, true, false, true};
  // Five times true from the run, then eight packed bits, 13 values in the order of want.
  std::string hybrid = rleRun(5, 1, 1) + bitPackedRun({0, 1, 0, 0, 1, 1, 0, 1}, 1);
  // RLE booleans carry a four-byte length before the runs, here in both page versions.
  std::string values = le32(static_cast<std::uint32_t>(hybrid.size())) + hybrid;
  FileBuilder b({{"flag", Type::BOOLEAN}});
  Page v1 = dataPage(Encoding::RLE, 13, values);
  Page v2 = v1;
  v2.type = PageType::DATA_PAGE_V2;
  b.rowGroup(26, {{v1, v2}});
  auto r = open(b.finish());
  // Batches of five do not divide 13, so the third takes three values from the first page and two
  // from the second.
  auto got = readColumn<BooleanType>(*r, 0, 0, 5);
  ASSERT_EQ(got.size(), 26u);
  for (std::size_t i = 0; i < 26; ++i) EXPECT_EQ(got[i], want[i % 13]) << i;
}

TEST(PqReader, SeveralRowGroupsIncludingEmptyOnes) {
  FileBuilder b({{"timestamp", Type::INT64, ConvertedType::INT_64}, {"s", Type::BYTE_ARRAY, ConvertedType::UTF8}});
  // Groups without rows or pages stand at the start, in the middle and at the end, so skipping
  // them is tested in each position.
  b.rowGroup(0, {{}, {}});
  b.rowGroup(2, {{dataPage(Encoding::PLAIN, 2, plain<std::int64_t>({1, 2}))},
                 {dataPage(Encoding::PLAIN, 2, plainStrings({"a", "b"}))}});
  b.rowGroup(0, {{}, {}});
  // The first column has one page and the second has two, since page boundaries need not agree
  // between columns.
  b.rowGroup(
      3, {{dataPage(Encoding::PLAIN, 3, plain<std::int64_t>({3, 4, 5}))},
          {dataPage(Encoding::PLAIN, 1, plainStrings({"c"})), dataPage(Encoding::PLAIN, 2, plainStrings({"d", "e"}))}});
  b.rowGroup(0, {{}, {}});
  const std::string bytes = b.finish();
  auto r = open(bytes);
  EXPECT_EQ(r->metadata()->num_rows(), 5);
  ASSERT_EQ(r->metadata()->num_row_groups(), 5);
  EXPECT_EQ(r->metadata()->RowGroup(0).num_rows(), 0);
  EXPECT_TRUE(readColumn<Int64Type>(*r, 0, 0).empty());
  EXPECT_EQ(readColumn<Int64Type>(*r, 3, 0), (std::vector<std::int64_t>{3, 4, 5}));
  EXPECT_EQ(readStrings(*r, 3, 1), (std::vector<std::string>{"c", "d", "e"}));

  StreamReader s(open(bytes));
  std::vector<std::int64_t> ts;
  std::string all;
  // The loop relies on eof() turning true after the fifth row even though an empty group still
  // follows.
  while (!s.eof()) {
    std::int64_t t;
    std::string v;
    s >> t >> v >> EndRow;
    ts.push_back(t);
    all += v;
  }
  // Equality in both columns shows that no row was lost, repeated or paired wrongly across the
  // groups.
  EXPECT_EQ(ts, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(all, "abcde");
}

TEST(PqReader, StreamReaderReportsAColumnThatEndsEarly) {
  // The group states two rows, but column v holds one value, which neither the page nor its count
  // hides.
  FileBuilder b({{"timestamp", Type::INT64, ConvertedType::INT_64}, {"v", Type::INT32, ConvertedType::INT_32}});
  b.rowGroup(2, {{dataPage(Encoding::PLAIN, 2, plain<std::int64_t>({1, 2}))},
                 {dataPage(Encoding::PLAIN, 1, plain<std::int32_t>({10}))}});
  const std::string bytes = b.finish();
  // The typed reader simply stops early.
  auto r = open(bytes);
  EXPECT_EQ(readColumn<Int32Type>(*r, 0, 1), std::vector<std::int32_t>{10});
  StreamReader s(open(bytes));
  std::int64_t t;
  std::int32_t v;
  // Reads row 0 in full and then the timestamp of row 1, which exists. Only the next extraction,
  // of v, lacks a value.
  s >> t >> v >> EndRow >> t;
  try {
    s >> v;
    FAIL() << "no exception";
  } catch (const ParquetException& e) {
    // The exact text is compared: it names the column and counts rows from 0, so the second row is
    // row 1.
    EXPECT_STREQ(e.what(), "Failed to read value for column 'v' on row 1");
  }
}

TEST(PqReader, Int96DoubleAndFixedLenByteArray) {
  FileBuilder b({{"i96", Type::INT96},
                 {"d", Type::DOUBLE},
                 {"uuid", Type::FIXED_LEN_BYTE_ARRAY, ConvertedType::NONE, 3},
                 {"dictd", Type::DOUBLE}});
  std::string i96;
  // An INT96 value is three little-endian 32-bit words, so these six make two values, the second
  // being 0xffffffff, 5, 6.
  for (std::uint32_t w : {1u, 2u, 3u, 0xffffffffu, 5u, 6u}) i96 += le32(w);
  std::vector<Page> dd{dictPage(plain<double>({2.5, -0.125}), 2),
                       dataPage(Encoding::RLE_DICTIONARY, 2, std::string(1, '\1') + bitPackedRun({1, 0}, 1))};
  b.rowGroup(2, {{dataPage(Encoding::PLAIN, 2, i96)},
                 {dataPage(Encoding::PLAIN, 2, plain<double>({3.25, -1e300}))},
                 {dataPage(Encoding::PLAIN, 2, "abcxyz")},
                 dd});
  auto r = open(b.finish());
  EXPECT_EQ(r->metadata()->column(2).type_length, 3);
  auto a = readColumn<Int96Type>(*r, 0, 0);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].value[0], 0xffffffffu);
  EXPECT_EQ(a[1].value[2], 6u);
  EXPECT_EQ(readColumn<DoubleType>(*r, 0, 1), (std::vector<double>{3.25, -1e300}));
  // Read by hand because a FixedLenByteArray holds only a pointer. Its length, 3, comes from the
  // schema, and the column reader is kept while the pointers are in use.
  auto col = r->RowGroup(0)->Column(2);
  FixedLenByteArray f[2];
  std::int64_t got = 0;
  static_cast<FixedLenByteArrayReader&>(*col).ReadBatch(2, nullptr, nullptr, f, &got);
  ASSERT_EQ(got, 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f[1].ptr), 3), "xyz");
  // The indices are 1 and 0, so the entries come back in reverse order.
  EXPECT_EQ(readColumn<DoubleType>(*r, 0, 3), (std::vector<double>{-0.125, 2.5}));
}

TEST(PqReader, UnknownThriftFieldsAndStatisticsAreSkipped) {
  FileBuilder b({{"timestamp", Type::INT64, ConvertedType::INT_64}});
  Page p = dataPage(Encoding::PLAIN, 2, plain<std::int64_t>({7, 8}));
  p.statistics = true;
  b.rowGroup(2, {{p}});
  std::string meta = b.footer(2);
  // The last byte is the stop marker of the top-level struct. It has to come off before a field
  // can be appended, and it is put back afterwards.
  ASSERT_EQ(meta.back(), '\0');
  meta.pop_back();
  // Field 50 (long header): a struct holding a list, a map, a double, a binary, a bool and a struct.
  const char extra[] =
      "\x0c\x64"
      "\x19\x35\x02\x04\x06"
      "\x1b\x01\x86\x01k\x0a"
      "\x17\x00\x00\x00\x00\x00\x00\xf0\x3f"
      "\x18\x02hi"
      "\x11"
      "\x1c\x15\x02\x00"
      "\x00";
  // The array ends with the literal's own terminator, which is left out here; the zero written in
  // the last line of the literal stays.
  meta.append(extra, sizeof extra - 1);
  meta.push_back('\0');
  auto r = open(b.finishWith(meta));
  EXPECT_EQ(readColumn<Int64Type>(*r, 0, 0), (std::vector<std::int64_t>{7, 8}));
}

TEST(PqReader, ConvertedTypeDerivedFromLogicalTypeAndRootRepetition) {
  // A schema written by a newer writer: logical types only, root with a repetition type.
  thrift::Writer w;
  w.fieldI32(1, 2);
  w.fieldListBegin(2, thrift::kStruct, 3);
  w.listStructBegin();
  // The root carries a repetition type here, which must not disturb the reading of the tree.
  w.fieldI32(3, 0);
  w.fieldString(4, "schema");
  w.fieldI32(5, 2);
  w.structEnd();
  w.listStructBegin();
  w.fieldI32(1, static_cast<int>(Type::BYTE_ARRAY));
  w.fieldI32(3, 0);
  w.fieldString(4, "s");
  // Field 10 is the logical type, a union whose member 1 is STRING and has an empty struct as its
  // value. No converted type is written, so UTF8 can only be derived from this.
  w.fieldStructBegin(10);
  w.fieldStructBegin(1);
  w.structEnd();
  w.structEnd();
  w.structEnd();
  w.listStructBegin();
  w.fieldI32(1, static_cast<int>(Type::INT32));
  w.fieldI32(3, 1);
  w.fieldString(4, "u16");
  w.fieldStructBegin(10);
  // Member 10 of the union is the integer type. Width 16 and signed false together must give
  // UINT_16.
  w.fieldStructBegin(10);
  w.fieldByte(1, 16);
  w.fieldBool(2, false);
  w.structEnd();
  w.structEnd();
  w.structEnd();
  w.fieldI64(3, 0);
  w.fieldListBegin(4, thrift::kStruct, 0);
  w.structEnd();
  FileBuilder b({});
  auto r = open(b.finishWith(w.buffer()));
  EXPECT_EQ(r->metadata()->num_columns(), 2);
  EXPECT_EQ(r->metadata()->column(0).converted_type, ConvertedType::UTF8);
  EXPECT_EQ(r->metadata()->column(1).converted_type, ConvertedType::UINT_16);
  // An OPTIONAL column can be described by the metadata although its values cannot be read, so
  // opening the file must not raise.
  EXPECT_EQ(r->metadata()->column(1).repetition, Repetition::OPTIONAL);
}

}  // namespace
