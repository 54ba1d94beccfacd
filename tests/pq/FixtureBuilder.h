/*
 * Encodes column values and index runs into bytes, wraps them in pages and assembles a whole
 * Parquet file in memory. A test fills Page objects from the encoding helpers and passes them to
 * FileBuilder, whose rowGroup compresses each body, appends it behind its header and notes offsets
 * and counts. Finishing turns those notes into the footer and returns the complete bytes, so every
 * row group has to be added first. Counts, encodings and level bytes are taken from the caller
 * unchecked, which lets a test describe damaged pages as easily as sound ones.
 */
#pragma once
// Test-only builder of Parquet files with features our writer never produces: dictionary
// pages, RLE / bit-packed indices, v2 pages, compressed pages, several row groups.

#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "pq/Thrift.h"
#include "pq/Types.h"

namespace talvek::pq::test {

// Copies the integer as it lies in memory, so the result is little-endian only on a little-endian
// host: 5 gives 05 00 00 00.
inline std::string le32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Appends the object bytes of each value, so T has to be a fixed-width number. Strings and
// booleans have a different PLAIN layout and their own helpers below.
template <typename T>
std::string plain(const std::vector<T>& values) {
  std::string s;
  for (const T& v : values) s.append(reinterpret_cast<const char*>(&v), sizeof v);
  return s;
}

// Each string follows its four-byte length: "ab" becomes 02 00 00 00 61 62, and an empty string is
// just four zero bytes.
inline std::string plainStrings(const std::vector<std::string>& values) {
  std::string s;
  for (const auto& v : values) s += le32(static_cast<std::uint32_t>(v.size())) + v;
  return s;
}

inline std::string plainBools(const std::vector<bool>& values) {
  // Rounds up to whole bytes, so nine values take two; the ninth (i = 8) lands in the lowest bit
  // of byte 1.
  std::string s((values.size() + 7) / 8, '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i]) s[i / 8] = static_cast<char>(s[i / 8] | (1 << (i % 8)));
  }
  return s;
}

inline std::string varint(std::uint64_t v) {
  std::string s;
  // Seven bits go out at a time, lowest first, with the high bit meaning more follow: 300 becomes
  // AC 02. The push after the loop also makes zero a single 00 byte.
  while (v >= 0x80) {
    s.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}

// One RLE run of `count` copies of value.
inline std::string rleRun(std::uint32_t count, std::uint32_t value, int bitWidth) {
  // A clear lowest bit marks a repeated run, so a count of 5 gives the header 0x0A. The value
  // follows in whole bytes: one for width 3, two for width 9, none for width 0.
  std::string s = varint(static_cast<std::uint64_t>(count) << 1);
  for (int i = 0; i < (bitWidth + 7) / 8; ++i) s.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return s;
}

// One bit-packed run; values are padded with zeros to a multiple of 8.
inline std::string bitPackedRun(std::vector<std::uint32_t> values, int bitWidth) {
  while (values.size() % 8) values.push_back(0);
  // The header counts groups of eight and sets the lowest bit: ten values are padded to 16, two
  // groups, header 5. The run does not tell padding from data, so the page's numValues must give
  // the real count.
  std::string s = varint(((values.size() / 8) << 1) | 1);
  std::string bits(values.size() * static_cast<std::size_t>(bitWidth) / 8, '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (int b = 0; b < bitWidth; ++b) {
      if ((values[i] >> b) & 1) {
        // Values are packed from the lowest bit up and may cross bytes. At width 3, bit 2 of value
        // 3 is bit 11 overall: byte 1, bit 3.
        std::size_t bit = i * static_cast<std::size_t>(bitWidth) + static_cast<std::size_t>(b);
        bits[bit / 8] = static_cast<char>(bits[bit / 8] | (1 << (bit % 8)));
      }
    }
  }
  return s + bits;
}

inline std::string compress(Compression codec, const std::string& raw) {
  switch (codec) {
    case Compression::UNCOMPRESSED: return raw;
    case Compression::SNAPPY: {
      std::string out(snappy_max_compressed_length(raw.size()), '\0');
      // Goes in as the capacity of out and comes back as the compressed length.
      std::size_t len = out.size();
      if (snappy_compress(raw.data(), raw.size(), out.data(), &len) != SNAPPY_OK) throw std::runtime_error("snappy");
      out.resize(len);
      return out;
    }
    case Compression::GZIP: {
      z_stream z{};
      deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);  // gzip framing
      // Large enough for the worst case, so the single Z_FINISH call below can complete the
      // stream.
      std::string out(deflateBound(&z, raw.size()) + 32, '\0');
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
      z.avail_in = static_cast<uInt>(raw.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("gzip");
      out.resize(z.total_out);
      deflateEnd(&z);
      return out;
    }
    case Compression::ZSTD: {
      std::string out(ZSTD_compressBound(raw.size()), '\0');
      std::size_t len = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
      // The return value is either a length or an error code, so it must be tested before it is
      // used as a size.
      if (ZSTD_isError(len)) throw std::runtime_error("zstd");
      out.resize(len);
      return out;
    }
    default: return raw;  // for tests of unsupported codecs
  }
}

// One page as the test wants it stored. numValues is not derived from values. Only v2 pages use
// levels; a v1 page that needs levels must carry them at the front of values.
struct Page {
  PageType type = PageType::DATA_PAGE;
  Encoding encoding = Encoding::PLAIN;
  std::int32_t numValues = 0;
  std::string values;  // uncompressed value bytes
  std::string levels;  // v2: uncompressed repetition + definition level bytes, kept in front
  std::int32_t defLevelsLength = 0;
  bool v2Compressed = true;
  // Damage and extras.
  bool raw = false;  // stored as given, whatever the codec
  // Negative means the real size is written; zero is a valid override.
  std::int32_t compressedSizeOverride = -1;
  std::int32_t uncompressedSizeOverride = -1;
  bool statistics = false;  // crc and statistics, which readers skip
};

struct Leaf {
  std::string name;
  Type type;
  ConvertedType converted = ConvertedType::NONE;
  int typeLength = -1;
  Repetition repetition = Repetition::REQUIRED;
};

class FileBuilder {
 public:
  // The leading magic is part of out_, so its length is always the file offset of the next byte
  // and the first page starts at 4.
  explicit FileBuilder(std::vector<Leaf> leaves) : leaves_(std::move(leaves)) { out_ = "PAR1"; }

  // pages[i] are the pages of column i.
  void rowGroup(std::int64_t rows, const std::vector<std::vector<Page>>& pages,
                Compression codec = Compression::UNCOMPRESSED) {
    Group g{rows, {}};
    for (std::size_t c = 0; c < leaves_.size(); ++c) {
      Chunk ch;
      ch.codec = codec;
      ch.offset = static_cast<std::int64_t>(out_.size());
      // at() throws if a column has no page list; lists beyond the last column are ignored.
      for (const Page& p : pages.at(c)) {
        std::string body;
        std::int32_t usize = 0;
        if (p.type == PageType::DATA_PAGE_V2) {
          // Only the values are compressed. The levels stay readable in front of them, and both
          // header sizes include them.
          std::string values = p.v2Compressed ? compress(codec, p.values) : p.values;
          body = p.levels + values;
          usize = static_cast<std::int32_t>(p.levels.size() + p.values.size());
        } else {
          body = p.raw ? p.values : compress(codec, p.values);
          usize = static_cast<std::int32_t>(p.values.size());
        }
        if (p.type == PageType::DICTIONARY_PAGE) {
          // Taken before the header is appended, so the offset points at the page header. Only the
          // first page of each kind sets it.
          if (ch.dictionaryOffset < 0) ch.dictionaryOffset = static_cast<std::int64_t>(out_.size());
        } else if (ch.dataOffset < 0) {
          ch.dataOffset = static_cast<std::int64_t>(out_.size());
        }
        // Dictionary entries are not column values: a dictionary of 3 with a data page of 100
        // counts as 100.
        if (p.type != PageType::DICTIONARY_PAGE) ch.numValues += p.numValues;
        std::int32_t csize = static_cast<std::int32_t>(body.size());
        // Changes only what the header claims; the body and all recorded offsets stay true to the
        // bytes written.
        if (p.compressedSizeOverride >= 0) csize = p.compressedSizeOverride;
        if (p.uncompressedSizeOverride >= 0) usize = p.uncompressedSizeOverride;
        out_ += header(p, usize, csize) + body;
      }
      // A chunk without data pages gets the offset where one would have started.
      if (ch.dataOffset < 0) ch.dataOffset = static_cast<std::int64_t>(out_.size());
      ch.size = static_cast<std::int64_t>(out_.size()) - ch.offset;
      g.chunks.push_back(ch);
    }
    groups_.push_back(g);
  }

  // Hook to damage the footer before it is written.
  std::string footer(std::int64_t numRows) const {
    thrift::Writer w;
    w.fieldI32(1, 1);
    // The schema is a flat list: the root first, then its children, hence one more than the
    // leaves. The root's field 5 gives the child count.
    w.fieldListBegin(2, thrift::kStruct, static_cast<std::uint32_t>(leaves_.size() + 1));
    w.listStructBegin();
    w.fieldString(4, "schema");
    w.fieldI32(5, static_cast<std::int32_t>(leaves_.size()));
    w.structEnd();
    for (const Leaf& l : leaves_) {
      w.listStructBegin();
      w.fieldI32(1, static_cast<std::int32_t>(l.type));
      if (l.typeLength > 0) w.fieldI32(2, l.typeLength);
      w.fieldI32(3, static_cast<std::int32_t>(l.repetition));
      w.fieldString(4, l.name);
      if (l.converted != ConvertedType::NONE) w.fieldI32(6, static_cast<std::int32_t>(l.converted));
      w.structEnd();
    }
    w.fieldI64(3, numRows);
    w.fieldListBegin(4, thrift::kStruct, static_cast<std::uint32_t>(groups_.size()));
    for (const Group& g : groups_) {
      w.listStructBegin();
      w.fieldListBegin(1, thrift::kStruct, static_cast<std::uint32_t>(g.chunks.size()));
      for (std::size_t c = 0; c < g.chunks.size(); ++c) {
        const Chunk& ch = g.chunks[c];
        w.listStructBegin();
        w.fieldI64(2, ch.offset);
        w.fieldStructBegin(3);
        w.fieldI32(1, static_cast<std::int32_t>(leaves_[c].type));
        w.fieldListBegin(2, thrift::kI32, 1);
        w.listI32(0);
        w.fieldListBegin(3, thrift::kBinary, 1);
        w.listString(leaves_[c].name);
        w.fieldI32(4, static_cast<std::int32_t>(ch.codec));
        w.fieldI64(5, ch.numValues);
        w.fieldI64(6, ch.size);
        // Only this claimed size is inflated. The offsets still describe the real layout, so a
        // reader trusting the size runs past the chunk's end.
        w.fieldI64(7, ch.size + chunkSizeExtra);
        w.fieldI64(9, ch.dataOffset);
        // Left out when no dictionary page was seen, since the field is optional.
        if (ch.dictionaryOffset >= 0) w.fieldI64(11, ch.dictionaryOffset);
        w.structEnd();
        w.structEnd();
      }
      w.fieldI64(2, 0);
      w.fieldI64(3, g.rows);
      w.structEnd();
    }
    w.fieldString(6, "fixture");
    w.structEnd();
    return w.buffer();
  }

  std::int64_t chunkSizeExtra = 0;  // damage: chunks claim more bytes than they have

  // Leaves the builder unchanged, so the same file can be produced again or more row groups added
  // afterwards.
  std::string finish() const {
    std::int64_t rows = 0;
    for (const Group& g : groups_) rows += g.rows;
    return finishWith(footer(rows));
  }

  // Readers start from the last eight bytes, length and magic. The length is measured from meta as
  // given, so a damaged footer is still found and fails only when parsed.
  std::string finishWith(const std::string& meta) const {
    return out_ + meta + le32(static_cast<std::uint32_t>(meta.size())) + "PAR1";
  }

 private:
  struct Chunk {
    Compression codec = Compression::UNCOMPRESSED;
    std::int64_t offset = 0;
    // Negative means not seen yet, which is how rowGroup recognises the first page of a kind.
    std::int64_t dataOffset = -1;
    std::int64_t dictionaryOffset = -1;
    std::int64_t numValues = 0;
    std::int64_t size = 0;
  };
  struct Group {
    std::int64_t rows;
    std::vector<Chunk> chunks;
  };

  // Exactly one of the nested structs 5, 7 or 8 is written, chosen by page type. Both sizes arrive
  // with overrides already applied.
  static std::string header(const Page& p, std::int32_t usize, std::int32_t csize) {
    thrift::Writer w;
    w.fieldI32(1, static_cast<std::int32_t>(p.type));
    w.fieldI32(2, usize);
    w.fieldI32(3, csize);
    // A fixed number, not computed from the page bytes, so it suits only readers that skip the
    // checksum.
    if (p.statistics) w.fieldI32(4, 0x1234567);
    if (p.type == PageType::DATA_PAGE) {
      w.fieldStructBegin(5);
      w.fieldI32(1, p.numValues);
      w.fieldI32(2, static_cast<std::int32_t>(p.encoding));
      w.fieldI32(3, static_cast<std::int32_t>(Encoding::RLE));
      w.fieldI32(4, static_cast<std::int32_t>(Encoding::RLE));
      if (p.statistics) {
        w.fieldStructBegin(5);
        w.fieldString(1, "max");
        w.fieldString(2, "min");
        w.fieldI64(3, 0);
        w.fieldString(5, "max_value");
        w.structEnd();
      }
      w.structEnd();
    } else if (p.type == PageType::DICTIONARY_PAGE) {
      w.fieldStructBegin(7);
      w.fieldI32(1, p.numValues);
      w.fieldI32(2, static_cast<std::int32_t>(p.encoding));
      w.structEnd();
    } else if (p.type == PageType::DATA_PAGE_V2) {
      w.fieldStructBegin(8);
      w.fieldI32(1, p.numValues);
      w.fieldI32(2, 0);
      w.fieldI32(3, p.numValues);
      w.fieldI32(4, static_cast<std::int32_t>(p.encoding));
      w.fieldI32(5, p.defLevelsLength);
      // levels holds repetition bytes followed by definition bytes, so the repetition length is
      // what remains: 10 bytes with defLevelsLength 6 leaves 4.
      w.fieldI32(6, static_cast<std::int32_t>(p.levels.size()) - p.defLevelsLength);
      // The format treats a missing flag as compressed, so it is written only to say otherwise.
      if (!p.v2Compressed) w.fieldBool(7, false);
      w.structEnd();
    }
    w.structEnd();
    return w.buffer();
  }

  std::vector<Leaf> leaves_;
  std::vector<Group> groups_;
  std::string out_;
};

}  // namespace talvek::pq::test
