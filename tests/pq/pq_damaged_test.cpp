// Damaged and hostile files: each must raise ParquetException naming the problem, never crash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "FixtureBuilder.h"
#include "pq/pq.h"

using namespace talvek::pq;
using namespace talvek::pq::test;
using ::testing::HasSubstr;

namespace {

// Reads every value of every column through the typed readers and every row through the stream reader.
void readEverything(const std::string& bytes) {
  // Opening already parses the footer, so damage to the metadata can raise here, before a page is
  // touched. The pages themselves are read through the loops below.
  auto r = FileReader::OpenBuffer(bytes.data(), bytes.size());
  auto meta = r->metadata();
  for (int g = 0; g < meta->num_row_groups(); ++g) {
    auto rg = r->RowGroup(g);
    for (int c = 0; c < rg->num_columns(); ++c) {
      auto col = rg->Column(c);
      std::int64_t got = 0;
      // Batches of four make a longer column take several calls: nine values come as 4, 4 and 1.
      // The values are dropped, since only the outcome of reading matters.
      while (col->HasNext()) {
        switch (col->type()) {
          case Type::BYTE_ARRAY: {
            ByteArray v[4];
            static_cast<ByteArrayReader&>(*col).ReadBatch(4, nullptr, nullptr, v, &got);
            break;
          }
          case Type::INT64: {
            std::int64_t v[4];
            static_cast<Int64Reader&>(*col).ReadBatch(4, nullptr, nullptr, v, &got);
            break;
          }
          case Type::INT32: {
            std::int32_t v[4];
            static_cast<Int32Reader&>(*col).ReadBatch(4, nullptr, nullptr, v, &got);
            break;
          }
          case Type::BOOLEAN: {
            bool v[4];
            static_cast<BoolReader&>(*col).ReadBatch(4, nullptr, nullptr, v, &got);
            break;
          }
          // FAIL records the failure and returns from the function, which works only because this
          // helper returns void. A fixture of another column type needs its own case here.
          default: FAIL() << "unexpected type in fixture";
        }
        // A call that yields no value ends the column. Without this, a reader whose HasNext stays
        // true would loop forever.
        if (got < 1) break;
      }
    }
  }
}

// Builds the intact file that several cases then damage: three rows, timestamps 0 to 2, each with
// the name "row". It goes through the real writer, not FileBuilder.
std::string validFile() {
  auto sink = std::make_shared<BufferOutputStream>();
  StreamWriter w(FileWriter::Open(
      sink, schema::GroupNode::Make(
                "schema", Repetition::REQUIRED,
                {schema::PrimitiveNode::Make("timestamp", Repetition::REQUIRED, Type::INT64, ConvertedType::INT_64),
                 schema::PrimitiveNode::Make("name", Repetition::REQUIRED, Type::BYTE_ARRAY, ConvertedType::UTF8)})));
  // Values must be streamed in schema order and with matching types, hence the 64-bit counter for
  // the INT64 column.
  for (std::int64_t i = 0; i < 3; ++i) w << i << std::string("row") << EndRow;
  // A Parquet footer sits at the end of the file, so the buffer is taken only after closing.
  w.Close();
  return sink->buffer();
}

// Overwrites the footer length, the four bytes just before the closing PAR1. The file must hold at
// least eight bytes. It is taken by value, so the caller's copy keeps its true length.
std::string setFooterLength(std::string f, std::uint32_t len) {
  std::memcpy(f.data() + f.size() - 8, &len, 4);
  return f;
}

// The count n is stored as given and not compared with the bytes in values, so a case can state
// three values and supply two. Fields not set here keep their defaults and may be overridden
// afterwards.
Page page(Encoding e, std::int32_t n, std::string values) {
  Page p;
  p.encoding = e;
  p.numValues = n;
  p.values = std::move(values);
  return p;
}

// As with page(), the stated number of entries is independent of the bytes supplied.
Page dict(std::string values, std::int32_t n) {
  Page p = page(Encoding::PLAIN, n, std::move(values));
  p.type = PageType::DICTIONARY_PAGE;
  return p;
}

// Puts all the pages into a single column chunk of a single row group. The row count stays at 3
// unless given, even where the pages hold fewer values, because the typed readers go by the pages'
// counts.
std::string oneColumn(Type t, std::vector<Page> pages, Compression codec = Compression::UNCOMPRESSED,
                      std::int64_t rows = 3) {
  FileBuilder b({{"col", t, t == Type::BYTE_ARRAY ? ConvertedType::UTF8 : ConvertedType::NONE}});
  b.rowGroup(rows, {pages}, codec);
  return b.finish();
}

// A footer made by hand: the schema root and one INT64 leaf, then `rest`.
std::string footerWith(const std::function<void(thrift::Writer&)>& rest) {
  // Field numbers are those of Parquet's Thrift metadata: 1 is the version and 2 the schema list.
  // The list is a flattened tree, so the root comes first and its field 5 says that one child
  // follows.
  thrift::Writer w;
  w.fieldI32(1, 1);
  w.fieldListBegin(2, thrift::kStruct, 2);
  w.listStructBegin();
  w.fieldString(4, "schema");
  w.fieldI32(5, 1);
  w.structEnd();
  w.listStructBegin();
  w.fieldI32(1, static_cast<int>(Type::INT64));
  // Repetition 0 is REQUIRED, so the leaf itself is acceptable and only what `rest` adds can be at
  // fault.
  w.fieldI32(3, 0);
  w.fieldString(4, "timestamp");
  w.structEnd();
  // The callback continues inside the top-level struct, usually with field 3 (row count) and field
  // 4 (row groups). It must close each struct it opens, as the structEnd after it closes the top
  // level.
  rest(w);
  w.structEnd();
  // The builder has no columns or pages of its own, so the file is little more than the magic
  // bytes and this footer.
  return FileBuilder({}).finishWith(w.buffer());
}

// Two INT64 leaves whose chunks both name the same bytes (one page of `rows` values).
std::string sharedChunk(std::int64_t rows) {
  // The values are irrelevant; only the size of the page they fill matters.
  std::vector<std::int64_t> values(static_cast<std::size_t>(rows), 7);
  FileBuilder one({{"a", Type::INT64}});
  one.rowGroup(rows, {{page(Encoding::PLAIN, static_cast<std::int32_t>(rows), plain<std::int64_t>(values))}});
  std::string file = one.finish();
  // The true footer length is read back to find where the page data stops.
  std::uint32_t len;
  std::memcpy(&len, file.data() + file.size() - 8, 4);
  // Keeps the opening PAR1 and the page, and drops the old footer, its length and the closing
  // magic, which together take len + 8 bytes.
  const std::string data = file.substr(0, file.size() - 8 - len);
  thrift::Writer w;
  w.fieldI32(1, 1);
  // Three schema elements: the root, which states two children, and the leaves a and b.
  w.fieldListBegin(2, thrift::kStruct, 3);
  w.listStructBegin();
  w.fieldString(4, "schema");
  w.fieldI32(5, 2);
  w.structEnd();
  for (const char* name : {"a", "b"}) {
    w.listStructBegin();
    w.fieldI32(1, static_cast<int>(Type::INT64));
    w.fieldI32(3, 0);
    w.fieldString(4, name);
    w.structEnd();
  }
  w.fieldI64(3, rows);
  w.fieldListBegin(4, thrift::kStruct, 1);
  w.listStructBegin();
  w.fieldListBegin(1, thrift::kStruct, 2);
  for (int c = 0; c < 2; ++c) {
    w.listStructBegin();
    // Both chunks get the same offset and size. Offset 4 is the first byte after the opening
    // magic, and the size is everything in data behind that magic. Each chunk therefore fits on
    // its own, and only their sum, twice the bytes present, gives the overlap away.
    w.fieldI64(2, 4);
    w.fieldStructBegin(3);
    w.fieldI32(1, static_cast<int>(Type::INT64));
    w.fieldI32(4, 0);
    w.fieldI64(5, rows);
    w.fieldI64(7, static_cast<std::int64_t>(data.size()) - 4);
    w.fieldI64(9, 4);
    w.structEnd();
    w.structEnd();
  }
  w.fieldI64(2, 0);
  w.fieldI64(3, rows);
  w.structEnd();
  w.structEnd();
  // The new file starts with its own four magic bytes. Replacing them with data, which begins with
  // the same magic, puts the page back at offset 4, where both chunks point.
  return FileBuilder({}).finishWith(w.buffer()).replace(0, 4, data);
}

// One damaged file. The name only labels a failure, make builds the bytes when the case runs, and
// message is a part of the exception text, not the whole of it.
struct Case {
  const char* name;
  std::function<std::string()> make;
  const char* message;
};

// The table is built on the first call and kept. Each make starts from a new file, so cases do not
// depend on one another or on their order.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"empty", [] { return std::string(); }, "too small"},
      {"eleven bytes", [] { return validFile().substr(0, 11); }, "too small"},
      {"twelve bytes", [] { return std::string("PAR1\0\0\0\0PAR1", 12); }, "Invalid Parquet metadata"},
      {"bad magic at the start",
       [] {
         auto f = validFile();
         // The closing magic stays intact, so only the check at the start can object.
         f[0] = 'X';
         return f;
       },
       "no PAR1 at the start"},
      {"truncated footer",
       [] {
         auto f = validFile();
         // Five bytes take away the closing magic and the top byte of the footer length, leaving a
         // tail that is not PAR1.
         return f.substr(0, f.size() - 5);
       },
       "no PAR1 at the end"},
      {"footer length past the file",
       [] {
         auto f = validFile();
         // A footer as long as the whole file leaves no room for the eight bytes of length and
         // magic behind it, so it is too long by at least those eight.
         return setFooterLength(f, static_cast<std::uint32_t>(f.size()));
       },
       "exceeds the file size"},
      {"footer length of four gigabytes", [] { return setFooterLength(validFile(), 0xffffffffu); },
       "exceeds the file size"},
      {"footer cut short",
       [] {
         auto f = validFile();
         std::uint32_t len;
         std::memcpy(&len, f.data() + f.size() - 8, 4);
         // The footer's start is counted back from the end of the file. A length six too small
         // thus skips the first six bytes of metadata, and parsing begins in the middle of the
         // struct.
         return setFooterLength(f, len - 6);
       },
       "Invalid Parquet metadata"},
      {"page size past its chunk",
       [] {
         Page p = page(Encoding::PLAIN, 3, plain<std::int64_t>({1, 2, 3}));
         // The three values take 24 bytes, but the page header now states 1000, more than the
         // chunk holds.
         p.compressedSizeOverride = 1000;
         return oneColumn(Type::INT64, {p});
       },
       "runs past its column chunk"},
      {"chunk past the file's data",
       [] {
         FileBuilder b({{"col", Type::INT64}});
         b.rowGroup(1, {{page(Encoding::PLAIN, 1, plain<std::int64_t>({1}))}});
         // Adds 1 MiB to the chunk's stated size. It has to be set before finish(), which produces
         // the file.
         b.chunkSizeExtra = 1 << 20;
         return b.finish();
       },
       "lies outside the file's data"},
      {"dictionary index out of range",
       [] {
         // The dictionary has entries 0 and 1. The page opens with its index bit width, 3, and
         // then gives 0, 1 and 2, so the third index is the first one out of range.
         return oneColumn(Type::INT32,
                          {dict(plain<std::int32_t>({1, 2}), 2),
                           page(Encoding::RLE_DICTIONARY, 3, std::string(1, '\3') + bitPackedRun({0, 1, 2}, 3))});
       },
       "dictionary index 2 out of range (dictionary has 2 values)"},
      {"dictionary page shorter than its count",
       [] {
         // A million INT32 entries would need 4,000,000 bytes and the page has 8. No data page is
         // needed, as the dictionary fails first.
         return oneColumn(Type::INT32, {dict(plain<std::int32_t>({1, 2}), 1000000)});
       },
       "dictionary page holds fewer"},
      {"empty dictionary page, then an index into it",
       [] {
         // An empty dictionary is not an error in itself. The fault appears when index 0 is looked
         // up, since with no entries even the lowest index is out of range.
         return oneColumn(Type::INT64, {dict(std::string(), 0),
                                        page(Encoding::RLE_DICTIONARY, 1, std::string(1, '\1') + rleRun(1, 0, 1))});
       },
       "dictionary index 0 out of range (dictionary has 0 values)"},
      {"dictionary-encoded page without a dictionary",
       [] {
         // The indices are well formed, so the absent dictionary is the only fault.
         return oneColumn(Type::INT32, {page(Encoding::RLE_DICTIONARY, 3, std::string(1, '\1') + rleRun(3, 0, 1))});
       },
       "without a dictionary page"},
      {"second dictionary page",
       [] {
         // A chunk may have one dictionary page. Both are valid and equal here, so it is the
         // repetition that must be refused.
         return oneColumn(Type::INT32, {dict(plain<std::int32_t>({1}), 1), dict(plain<std::int32_t>({1}), 1)});
       },
       "unexpected dictionary page"},
      {"index bit width 33",
       [] {
         // The first byte, 0x21, is 33, one more than a 32-bit index can use. The run behind it
         // does not matter to the expected message.
         return oneColumn(Type::INT32, {dict(plain<std::int32_t>({1}), 1),
                                        page(Encoding::RLE_DICTIONARY, 3, std::string(1, '\x21') + rleRun(3, 0, 8))});
       },
       "invalid dictionary index bit width 33"},
      {"RLE indices shorter than the page's count",
       [] {
         // The page states 30 values, but its single run ends after 3.
         return oneColumn(Type::INT32, {dict(plain<std::int32_t>({1}), 1),
                                        page(Encoding::RLE_DICTIONARY, 30, std::string(1, '\1') + rleRun(3, 0, 1))});
       },
       "RLE data ends before its values"},
      {"RLE boolean length past the page",
       [] { return oneColumn(Type::BOOLEAN, {page(Encoding::RLE, 3, le32(500) + rleRun(3, 1, 1))}); },
       "RLE length 500 runs past its page"},
      {"RLE boolean value 2",
       [] {
         // A run stores its repeated value in whole bytes, so a 2 can be written even at bit width
         // 1. The length prefix is correct, which leaves the value as the only fault.
         std::string h = rleRun(3, 2, 1);
         return oneColumn(Type::BOOLEAN, {page(Encoding::RLE, 3, le32(static_cast<std::uint32_t>(h.size())) + h)});
       },
       "RLE boolean value 2"},
      {"PLAIN page shorter than its count",
       [] {
         // Two values give 16 bytes where three need 24.
         return oneColumn(Type::INT64, {page(Encoding::PLAIN, 3, plain<std::int64_t>({1, 2}))});
       },
       "page ends before its values"},
      {"string longer than its page",
       [] { return oneColumn(Type::BYTE_ARRAY, {page(Encoding::PLAIN, 1, le32(0x7fffffff) + "abc")}); },
       "string of 2147483647 bytes runs past its page"},
      {"unknown codec",
       [] {
         // No enumerator has the value 42, so the message has to carry the number as well as a
         // name.
         return oneColumn(Type::INT64, {page(Encoding::PLAIN, 1, plain<std::int64_t>({1}))},
                          static_cast<Compression>(42));
       },
       "unsupported compression codec unknown (42)"},
      {"unsupported codec",
       [] { return oneColumn(Type::INT64, {page(Encoding::PLAIN, 1, plain<std::int64_t>({1}))}, Compression::LZ4); },
       "unsupported compression codec LZ4"},
      {"wrong codec",
       [] {
         Page p = page(Encoding::PLAIN, 2, plain<std::int64_t>({1, 2}));
         // With raw set, the values go into the file as they are while the chunk still names ZSTD,
         // so the decoder meets bytes that are no ZSTD frame.
         p.raw = true;
         return oneColumn(Type::INT64, {p}, Compression::ZSTD);
       },
       "ZSTD page does not decompress"},
      {"snappy page larger than stated",
       [] {
         Page p = page(Encoding::PLAIN, 2, plain<std::int64_t>({1, 2}));
         // The page decompresses to 16 bytes, twice what its header states. The stated size must
         // act as a limit on the output.
         p.uncompressedSizeOverride = 8;
         return oneColumn(Type::INT64, {p}, Compression::SNAPPY);
       },
       "SNAPPY page does not decompress"},
      {"gzip page claiming a huge size",
       [] {
         Page p = page(Encoding::PLAIN, 2, plain<std::int64_t>({1, 2}));
         // The header claims 2147483647 bytes for a page of 16. The expected message is about the
         // size, not about failed decompression.
         p.uncompressedSizeOverride = 0x7fffffff;
         return oneColumn(Type::INT64, {p}, Compression::GZIP);
       },
       "page too large"},
      {"unsupported encoding",
       [] { return oneColumn(Type::INT64, {page(Encoding::DELTA_BINARY_PACKED, 1, "\0\0\0\0")}); },
       "unsupported encoding DELTA_BINARY_PACKED"},
      {"OPTIONAL column",
       [] {
         // The -1 fills the type length, which an INT64 column does not use. The page is valid
         // PLAIN data, so repetition alone is the reason to refuse it.
         FileBuilder b({{"col", Type::INT64, ConvertedType::NONE, -1, Repetition::OPTIONAL}});
         b.rowGroup(1, {{page(Encoding::PLAIN, 1, plain<std::int64_t>({1}))}});
         return b.finish();
       },
       "only REQUIRED columns can be read"},
      {"Thrift nesting too deep",
       [] {
         return footerWith([](thrift::Writer& w) {
           // Field 60 has no meaning in the footer, so the reader has to skip it and descend
           // through 200 nested structs. A depth limit keeps such input from exhausting the stack.
           for (int i = 0; i < 200; ++i) w.fieldStructBegin(60);
           for (int i = 0; i < 200; ++i) w.structEnd();
         });
       },
       "nested too deeply"},
      {"Thrift list larger than the metadata",
       [] { return footerWith([](thrift::Writer& w) { w.fieldListBegin(4, thrift::kStruct, 1000000000); }); },
       "exceeds the metadata"},
      {"Thrift string longer than the metadata",
       [] {
         return footerWith([](thrift::Writer& w) {
           w.fieldI64(3, 0);
           w.fieldListBegin(4, thrift::kStruct, 0);
           w.buffer() += "\x68\xff\xff\xff\x0f";  // created_by with a length of 4 GiB - 1
         });
       },
       "longer than the metadata"},
      {"row group with too few column chunks",
       [] {
         // The row group is complete apart from its empty chunk list, while the schema made by
         // footerWith has one leaf.
         return footerWith([](thrift::Writer& w) {
           w.fieldI64(3, 1);
           w.fieldListBegin(4, thrift::kStruct, 1);
           w.listStructBegin();
           w.fieldListBegin(1, thrift::kStruct, 0);
           w.fieldI64(2, 0);
           w.fieldI64(3, 1);
           w.structEnd();
         });
       },
       "row group has 0 column chunks for 1 columns"},
      {"negative row count",
       [] {
         // The row group list is present but empty, so the footer has its required parts and only
         // the sign of the count is wrong.
         return footerWith([](thrift::Writer& w) {
           w.fieldI64(3, -5);
           w.fieldListBegin(4, thrift::kStruct, 0);
         });
       },
       "negative row count"},
      {"missing row groups", [] { return footerWith([](thrift::Writer& w) { w.fieldI64(3, 0); }); },
       "lacks its schema, row count or row groups"},
      {"schema child count too large",
       [] {
         // The schema itself is damaged here, so footerWith cannot be used. The root promises
         // three children, but the list ends after the root.
         thrift::Writer w;
         w.fieldListBegin(2, thrift::kStruct, 1);
         w.listStructBegin();
         w.fieldString(4, "schema");
         w.fieldI32(5, 3);
         w.structEnd();
         w.fieldI64(3, 0);
         w.fieldListBegin(4, thrift::kStruct, 0);
         w.structEnd();
         return FileBuilder({}).finishWith(w.buffer());
       },
       "schema tree does not match"},
      {"two columns sharing one chunk", [] { return sharedChunk(3); }, "claim more bytes than the file's data"},
      {"fixed length of zero",
       [] {
         // There is no row group, so the length must be refused from the schema alone.
         FileBuilder b({{"col", Type::FIXED_LEN_BYTE_ARRAY, ConvertedType::NONE, 0}});
         return b.finish();
       },
       "invalid FIXED_LEN_BYTE_ARRAY length"},
  };
  return all;
}

TEST(PqDamaged, EveryCaseRaisesWithItsMessage) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // The file is made outside the try block, so an exception from building it cannot pass for one
    // from the reader.
    std::string bytes = c.make();
    try {
      readEverything(bytes);
      // This failure is not fatal, so the remaining cases still run. An exception of another type
      // is not caught below and fails the test.
      ADD_FAILURE() << "no exception";
    } catch (const ParquetException& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

TEST(PqDamaged, TheUndamagedFixturesRead) {
  // The damage, not the fixture, must be what fails.
  EXPECT_NO_THROW(readEverything(validFile()));
  // Differs from the out-of-range case only in the last index, 1 instead of 2.
  EXPECT_NO_THROW(readEverything(
      oneColumn(Type::INT32, {dict(plain<std::int32_t>({1, 2}), 2),
                              page(Encoding::RLE_DICTIONARY, 3, std::string(1, '\3') + bitPackedRun({0, 1, 1}, 3))})));
  // The same values as in the case with the wrong snappy size, this time with the true size.
  EXPECT_NO_THROW(readEverything(
      oneColumn(Type::INT64, {page(Encoding::PLAIN, 2, plain<std::int64_t>({1, 2}))}, Compression::SNAPPY)));
}

TEST(PqDamaged, EveryTruncationAndEveryFlippedByteFailsCleanly) {
  // Compressed dictionary fixture: the bytes exercise codecs, RLE and Thrift at once.
  const std::string good = oneColumn(
      Type::BYTE_ARRAY,
      {dict(plainStrings({"alpha", "beta"}), 2),
       page(Encoding::RLE_DICTIONARY, 9, std::string(1, '\1') + rleRun(4, 1, 1) + bitPackedRun({0, 1, 0, 1, 1}, 1))},
      Compression::SNAPPY, 9);
  // Every proper prefix must raise, from the empty string up to the file without its last byte.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_THROW(readEverything(good.substr(0, n)), ParquetException) << n;
  }
  for (std::size_t i = 0; i < good.size(); ++i) {
    // The masks flip the lowest bit, the highest bit (which marks a continued varint) and all
    // bits. A changed byte may still give a readable file, so both reading and ParquetException
    // are accepted; a crash or another exception is not.
    for (unsigned char x : {0x01, 0x80, 0xff}) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ x);
      try {
        readEverything(bad);
      } catch (const ParquetException&) {}
    }
  }
}

TEST(PqDamaged, MissingAndSpecialPathsRaise) {
  EXPECT_THROW(FileReader::OpenFile("/nonexistent/dir/file.parquet"), ParquetException);
  // On some platforms a directory can be opened for reading, so the kind of file has to be checked
  // and named in the message.
  try {
    FileReader::OpenFile(TALVEK_SOURCE_DIR);  // a directory is not a file
    FAIL() << "no exception";
  } catch (const ParquetException& e) {
    EXPECT_THAT(e.what(), HasSubstr("not a regular file"));
  }
}

}  // namespace
