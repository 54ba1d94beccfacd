// Footer and page header (de)serialisation, schema nodes and enum names.
#include <algorithm>
#include <string>
#include <utility>

#include "pq/FileReader.h"
#include "pq/Format.h"
#include "pq/Schema.h"
#include "pq/Thrift.h"

namespace talvek::pq {

namespace {
using thrift::Reader;

// A name's place in the list is its enum number, so the order must not change. An empty string
// marks a number without a name: encoding 1 gives "unknown (1)", as does a number outside the
// list. E is not deduced and must be named in the call.
template <typename E>
std::string enumName(int v, std::initializer_list<const char*> names) {
  if (v >= 0 && static_cast<std::size_t>(v) < names.size() && names.begin()[v][0] != '\0') return names.begin()[v];
  return "unknown (" + std::to_string(v) + ")";
}
}  // namespace

std::string toString(Type t) {
  return enumName<Type>(static_cast<int>(t), {"BOOLEAN", "INT32", "INT64", "INT96", "FLOAT", "DOUBLE", "BYTE_ARRAY",
                                              "FIXED_LEN_BYTE_ARRAY"});
}
std::string toString(ConvertedType t) {
  // Handled first because the list below covers only the numbers 0 to 21.
  if (t == ConvertedType::NONE) return "NONE";
  return enumName<ConvertedType>(static_cast<int>(t), {"UTF8",
                                                       "MAP",
                                                       "MAP_KEY_VALUE",
                                                       "LIST",
                                                       "ENUM",
                                                       "DECIMAL",
                                                       "DATE",
                                                       "TIME_MILLIS",
                                                       "TIME_MICROS",
                                                       "TIMESTAMP_MILLIS",
                                                       "TIMESTAMP_MICROS",
                                                       "UINT_8",
                                                       "UINT_16",
                                                       "UINT_32",
                                                       "UINT_64",
                                                       "INT_8",
                                                       "INT_16",
                                                       "INT_32",
                                                       "INT_64",
                                                       "JSON",
                                                       "BSON",
                                                       "INTERVAL"});
}
std::string toString(Repetition r) {
  return enumName<Repetition>(static_cast<int>(r), {"REQUIRED", "OPTIONAL", "REPEATED"});
}
std::string toString(Encoding e) {
  return enumName<Encoding>(static_cast<int>(e),
                            {"PLAIN", "", "PLAIN_DICTIONARY", "RLE", "BIT_PACKED", "DELTA_BINARY_PACKED",
                             "DELTA_LENGTH_BYTE_ARRAY", "DELTA_BYTE_ARRAY", "RLE_DICTIONARY", "BYTE_STREAM_SPLIT"});
}
std::string toString(Compression c) {
  return enumName<Compression>(static_cast<int>(c),
                               {"UNCOMPRESSED", "SNAPPY", "GZIP", "LZO", "BROTLI", "LZ4", "ZSTD", "LZ4_RAW"});
}

namespace schema {

PrimitiveNode::PrimitiveNode(std::string name, Repetition repetition, Type type, ConvertedType converted_type,
                             int length, int precision, int scale, int field_id)
    : Node(std::move(name), repetition, converted_type, field_id),
      type_(type),
      length_(length),
      precision_(precision),
      scale_(scale) {}

NodePtr PrimitiveNode::Make(std::string name, Repetition repetition, Type type, ConvertedType converted_type,
                            int length, int precision, int scale, int field_id) {
  // The only combination checked here; for other types length, precision and scale are passed on
  // as given. The check comes before name is moved, since the message uses it.
  if (type == Type::FIXED_LEN_BYTE_ARRAY && length <= 0) {
    throw ParquetException("Column '" + name + "': FIXED_LEN_BYTE_ARRAY needs a positive length");
  }
  return std::make_shared<PrimitiveNode>(std::move(name), repetition, type, converted_type, length, precision, scale,
                                         field_id);
}

GroupNode::GroupNode(std::string name, Repetition repetition, NodeVector fields, ConvertedType converted_type,
                     int field_id)
    : Node(std::move(name), repetition, converted_type, field_id), fields_(std::move(fields)) {}

NodePtr GroupNode::Make(std::string name, Repetition repetition, const NodeVector& fields, ConvertedType converted_type,
                        int field_id) {
  // Lets users of the tree follow a field without a null test, as FileWriter::Open does.
  for (const auto& f : fields) {
    if (!f) throw ParquetException("Group '" + name + "' has a null field");
  }
  return std::make_shared<GroupNode>(std::move(name), repetition, fields, converted_type, field_id);
}

}  // namespace schema

// Reads the footer into the public metadata classes.
struct MetadataParser {
  // One entry of the schema list as stored. -1 stands for a field that was not present, which
  // flatten() needs to tell from a real 0 such as BOOLEAN or REQUIRED. An element with numChildren
  // 0 is treated as a leaf.
  struct Element {
    std::string name;
    int type = -1;
    int typeLength = -1;
    int repetition = -1;
    int numChildren = 0;
    int converted = -1;
    // The converted type worked out from the newer LogicalType; flatten() uses it only when
    // `converted` is absent.
    int logicalConverted = -1;
    bool hasName = false;
  };

  // Shared by all methods, which read forward through the same bytes. Each field callback must
  // read or skip its value, because the next field header follows directly after it.
  Reader& r;

  // Returns the ConvertedType number, or -1 when the logical type has no counterpart here. A field
  // of an unexpected wire type is skipped and not refused, so that an unfamiliar annotation does
  // not make the file unreadable.
  static int logicalToConverted(Reader& r, std::uint8_t type, int depth) {
    // LogicalType is a union; keep the converted type it corresponds to.
    int result = -1;
    if (type != thrift::kStruct) {
      r.skip(type, depth);
      return result;
    }
    // The union's field id says which logical type is set; for most of them the struct's contents
    // add nothing and are skipped.
    r.readStruct(depth, [&](std::int16_t id, std::uint8_t t, int d) {
      if (t != thrift::kStruct) {
        r.skip(t, d);
        return;
      }
      switch (id) {
        case 1:
          result = static_cast<int>(ConvertedType::UTF8);
          r.skip(t, d);
          break;
        case 2:
          result = static_cast<int>(ConvertedType::MAP);
          r.skip(t, d);
          break;
        case 3:
          result = static_cast<int>(ConvertedType::LIST);
          r.skip(t, d);
          break;
        case 4:
          result = static_cast<int>(ConvertedType::ENUM);
          r.skip(t, d);
          break;
        case 5:
          result = static_cast<int>(ConvertedType::DECIMAL);
          r.skip(t, d);
          break;
        case 6:
          result = static_cast<int>(ConvertedType::DATE);
          r.skip(t, d);
          break;
        case 12:
          result = static_cast<int>(ConvertedType::JSON);
          r.skip(t, d);
          break;
        case 13:
          result = static_cast<int>(ConvertedType::BSON);
          r.skip(t, d);
          break;
        case 7:
        case 8: {  // TIME, TIMESTAMP: unit decides
          int unit = 0;
          // The unit is itself a union in field 2, so the id of its member is the answer: 1 for
          // milliseconds, 2 for microseconds. TIMESTAMP (8) with unit 2 becomes TIMESTAMP_MICROS.
          // Another unit, such as nanoseconds, matches neither test and leaves -1. The remaining
          // field, the UTC flag, is dropped.
          r.readStruct(d, [&](std::int16_t fid, std::uint8_t ft, int fd) {
            if (fid == 2 && ft == thrift::kStruct) {
              r.readStruct(fd, [&](std::int16_t uid, std::uint8_t ut, int ud) {
                unit = uid;
                r.skip(ut, ud);
              });
            } else {
              r.skip(ft, fd);
            }
          });
          if (unit == 1)
            result = static_cast<int>(id == 7 ? ConvertedType::TIME_MILLIS : ConvertedType::TIMESTAMP_MILLIS);
          if (unit == 2)
            result = static_cast<int>(id == 7 ? ConvertedType::TIME_MICROS : ConvertedType::TIMESTAMP_MICROS);
          break;
        }
        case 10: {  // INTEGER
          int width = 0;
          bool isSigned = true;
          r.readStruct(d, [&](std::int16_t fid, std::uint8_t ft, int fd) {
            if (fid == 1) {
              width = r.readI32(ft);
            } else if (fid == 2) {
              isSigned = r.readBool(ft);
            } else {
              r.skip(ft, fd);
            }
          });
          // Relies on the four widths being consecutive in ConvertedType for each signedness:
          // signed with width 32 is INT_8 + 2 = INT_32. Without a sign field the type counts as
          // signed, and a width other than 8, 16, 32 or 64 leaves -1.
          int base = isSigned ? static_cast<int>(ConvertedType::INT_8) : static_cast<int>(ConvertedType::UINT_8);
          if (width == 8) result = base;
          if (width == 16) result = base + 1;
          if (width == 32) result = base + 2;
          if (width == 64) result = base + 3;
          break;
        }
        default: r.skip(t, d);
      }
    });
    return result;
  }

  // Reads one schema element and insists only on its name. Types, child counts and repetition are
  // judged in flatten(), where the element's place in the tree is known.
  Element element(int depth) {
    Element e;
    r.readStruct(depth, [&](std::int16_t id, std::uint8_t t, int d) {
      switch (id) {
        case 1: e.type = r.readI32(t); break;
        case 2: e.typeLength = r.readI32(t); break;
        case 3: e.repetition = r.readI32(t); break;
        case 4:
          e.name = r.readString(t);
          e.hasName = true;
          break;
        case 5: e.numChildren = r.readI32(t); break;
        case 6: e.converted = r.readI32(t); break;
        case 10: e.logicalConverted = logicalToConverted(r, t, d); break;
        default: r.skip(t, d);
      }
    });
    if (!e.hasName) Reader::fail("schema element without a name");
    return e;
  }

  // Sets `seen` only after all checks have passed. The has... flags tell a missing field from one
  // whose value is 0; the uncompressed size and the dictionary page offset may be absent.
  ColumnChunkMetaData columnMeta(std::uint8_t t, int depth, bool& seen) {
    ColumnChunkMetaData c;
    bool hasType = false, hasCodec = false, hasValues = false, hasDataOffset = false, hasSize = false;
    if (t != thrift::kStruct) Reader::fail("column metadata is not a struct");
    r.readStruct(depth, [&](std::int16_t id, std::uint8_t ft, int d) {
      switch (id) {
        case 1: {
          int v = r.readI32(ft);
          // Checked before the cast, so that physical_type always holds one of the eight known
          // types.
          if (v < 0 || v > 7) Reader::fail("unknown physical type " + std::to_string(v));
          c.physical_type = static_cast<Type>(v);
          hasType = true;
          break;
        }
        case 4:
          // Not limited to known codecs: the number is kept, and toString() shows an unfamiliar
          // one as "unknown (n)".
          c.codec = static_cast<Compression>(r.readI32(ft));
          hasCodec = true;
          break;
        case 5:
          c.num_values = r.readI64(ft);
          hasValues = true;
          break;
        case 6: c.total_uncompressed_size = r.readI64(ft); break;
        case 7:
          c.total_compressed_size = r.readI64(ft);
          hasSize = true;
          break;
        case 9:
          c.data_page_offset = r.readI64(ft);
          hasDataOffset = true;
          break;
        case 11: c.dictionary_page_offset = r.readI64(ft); break;
        default: r.skip(ft, d);
      }
    });
    if (!hasType || !hasCodec || !hasValues || !hasDataOffset || !hasSize) {
      Reader::fail("column metadata lacks a required field");
    }
    if (c.num_values < 0 || c.total_compressed_size < 0 || c.data_page_offset < 0) {
      Reader::fail("negative count, size or offset in column metadata");
    }
    seen = true;
    return c;
  }

  // Field 1 names another file that holds the data, which is refused. Field 3 is the metadata, and
  // a chunk without it is refused as well; other fields, such as the chunk's own file offset, are
  // skipped.
  ColumnChunkMetaData columnChunk(int depth) {
    ColumnChunkMetaData c;
    bool seen = false;
    r.readStruct(depth, [&](std::int16_t id, std::uint8_t t, int d) {
      if (id == 1) {
        r.readString(t);
        Reader::fail("column chunks in other files are not supported");
      } else if (id == 3) {
        c = columnMeta(t, d, seen);
      } else {
        r.skip(t, d);
      }
    });
    if (!seen) Reader::fail("column chunk without metadata (encrypted files are not supported)");
    return c;
  }

  // `leaves` is the number of schema columns. Chunks are matched to columns by position alone, so
  // the counts must be equal; file() later indexes columns_ on the strength of this.
  RowGroupMetaData rowGroup(int depth, std::size_t leaves) {
    RowGroupMetaData g;
    bool hasColumns = false, hasRows = false;
    r.readStruct(depth, [&](std::int16_t id, std::uint8_t t, int d) {
      if (id == 1) {
        // A second list would append to the first and break the match between chunks and columns.
        if (hasColumns) Reader::fail("row group columns given twice");
        std::uint8_t et;
        std::uint32_t n = r.readListBegin(t, et);
        if (n != leaves) {
          Reader::fail("row group has " + std::to_string(n) + " column chunks for " + std::to_string(leaves) +
                       " columns");
        }
        // The element type matters only if there are elements, so an empty list passes with any.
        if (n > 0 && et != thrift::kStruct) Reader::fail("column chunk list of wrong type");
        for (std::uint32_t i = 0; i < n; ++i) g.columns_.push_back(columnChunk(d));
        hasColumns = true;
      } else if (id == 2) {
        g.total_byte_size_ = r.readI64(t);
      } else if (id == 3) {
        g.num_rows_ = r.readI64(t);
        hasRows = true;
      } else {
        r.skip(t, d);
      }
    });
    if (!hasColumns || !hasRows) Reader::fail("row group lacks its columns or row count");
    if (g.num_rows_ < 0) Reader::fail("negative row count in a row group");
    return g;
  }

  // Fills m from the top-level struct. The fields may come in any order except that the schema
  // must precede the row groups, because rowGroup() needs the column count that flatten()
  // produces.
  void file(FileMetaData& m) {
    std::vector<Element> elements;
    bool hasSchema = false, hasRows = false, hasGroups = false;
    r.readStruct(0, [&](std::int16_t id, std::uint8_t t, int d) {
      switch (id) {
        case 1: m.version_ = r.readI32(t); break;
        case 2: {
          if (hasSchema) Reader::fail("schema given twice");
          std::uint8_t et;
          std::uint32_t n = r.readListBegin(t, et);
          if (n > 0 && et != thrift::kStruct) Reader::fail("schema list of wrong type");
          // Comes before the loop, so an oversized count is refused without storing any element.
          if (n > format::kMaxSchemaElements) Reader::fail("schema of " + std::to_string(n) + " elements is too large");
          for (std::uint32_t i = 0; i < n; ++i) elements.push_back(element(d));
          flatten(m, elements);
          hasSchema = true;
          break;
        }
        case 3:
          m.num_rows_ = r.readI64(t);
          hasRows = true;
          break;
        case 4: {
          // Without the schema, columns_ would be empty and any row group with chunks would fail
          // with a misleading message.
          if (!hasSchema) Reader::fail("row groups before the schema");
          if (hasGroups) Reader::fail("row groups given twice");
          std::uint8_t et;
          std::uint32_t n = r.readListBegin(t, et);
          if (n > 0 && et != thrift::kStruct) Reader::fail("row group list of wrong type");
          for (std::uint32_t i = 0; i < n; ++i) m.row_groups_.push_back(rowGroup(d, m.columns_.size()));
          hasGroups = true;
          break;
        }
        case 6: m.created_by_ = r.readString(t); break;
        default: r.skip(t, d);
      }
    });
    if (!hasSchema || !hasRows || !hasGroups) Reader::fail("file metadata lacks its schema, row count or row groups");
    if (m.num_rows_ < 0) Reader::fail("negative row count");
    // The type is stored both in the schema and in each chunk. Making them agree lets later code
    // go by either one.
    for (std::size_t g = 0; g < m.row_groups_.size(); ++g) {
      for (std::size_t c = 0; c < m.columns_.size(); ++c) {
        if (m.row_groups_[g].columns_[c].physical_type != m.columns_[c].physical_type) {
          Reader::fail("column '" + m.columns_[c].name + "' in row group " + std::to_string(g) +
                       " has another physical type than the schema");
        }
      }
    }
  }

  // Turns the depth-first element list into leaves; leaves below a non-required group are
  // reported with that group's repetition so that they are not read as flat columns.
  static void flatten(FileMetaData& m, const std::vector<Element>& elements) {
    // Element 0 is the root, which yields no column; its children follow in depth-first order.
    if (elements.empty()) Reader::fail("empty schema");
    if (elements[0].numChildren < 0) Reader::fail("negative child count in the schema");
    // An open group: how many direct children are still to come, and the strongest repetition on
    // the path down to it.
    struct Frame {
      std::int64_t left;
      int repetition;
    };
    // An explicit stack in place of recursion, so deeply nested schemas don't use up the call
    // stack. Example: root with 2 children, leaf a, OPTIONAL group g with 1 child, REQUIRED leaf
    // x. After a, the root has 1 left; g takes it to 0 and is pushed with 1; x takes that to 0,
    // both frames are popped, and i ends at 4, the element count.
    std::vector<Frame> stack{{elements[0].numChildren, static_cast<int>(Repetition::REQUIRED)}};
    std::size_t i = 1;
    while (!stack.empty() && stack.back().left == 0) stack.pop_back();
    for (; i < elements.size() && !stack.empty(); ++i) {
      const Element& e = elements[i];
      // Must happen before a group is pushed, since back() is then the new group and not the
      // parent.
      --stack.back().left;
      // A missing repetition counts as REQUIRED.
      int rep = e.repetition < 0 ? static_cast<int>(Repetition::REQUIRED) : e.repetition;
      if (rep < 0 || rep > 2) Reader::fail("unknown repetition " + std::to_string(rep) + " of '" + e.name + "'");
      // Works because the numbers rise from REQUIRED 0 over OPTIONAL 1 to REPEATED 2: a REQUIRED
      // leaf in an OPTIONAL group comes out as OPTIONAL, a REPEATED one stays REPEATED.
      int effective = std::max(rep, stack.back().repetition);
      if (e.numChildren > 0) {
        // A group can't have more children than the whole list has elements, so an absurd count is
        // refused at once and not at the end of the walk.
        if (e.numChildren > static_cast<std::int64_t>(elements.size())) Reader::fail("bad child count in the schema");
        stack.push_back({e.numChildren, effective});
      } else {
        if (e.numChildren < 0) Reader::fail("negative child count in the schema");
        if (e.type < 0 || e.type > 7) Reader::fail("column '" + e.name + "' has no valid physical type");
        ColumnDescriptor c;
        // The leaf's own name without its groups, so leaves of different groups can share a name.
        c.name = e.name;
        c.physical_type = static_cast<Type>(e.type);
        // The stored converted type wins over the one derived from the logical type. A number
        // above 21 becomes NONE, even if a logical type was present.
        int conv = e.converted >= 0 ? e.converted : e.logicalConverted;
        c.converted_type = conv >= 0 && conv <= 21 ? static_cast<ConvertedType>(conv) : ConvertedType::NONE;
        c.repetition = static_cast<Repetition>(effective);
        if (c.physical_type == Type::FIXED_LEN_BYTE_ARRAY) {
          // The upper limit is 16777216 bytes per value.
          if (e.typeLength <= 0 || e.typeLength > (1 << 24)) {
            Reader::fail("column '" + e.name + "' has an invalid FIXED_LEN_BYTE_ARRAY length");
          }
          c.type_length = e.typeLength;
        }
        m.columns_.push_back(std::move(c));
      }
      while (!stack.empty() && stack.back().left == 0) stack.pop_back();
    }
    // A frame left on the stack means that the list ended too early; i short of the size means
    // that elements follow after the tree was complete.
    if (!stack.empty() || i != elements.size()) Reader::fail("schema tree does not match its element count");
  }
};

const ColumnDescriptor& FileMetaData::column(int i) const {
  if (i < 0 || i >= num_columns()) {
    throw ParquetException("Column index " + std::to_string(i) + " out of range (file has " +
                           std::to_string(num_columns()) + " columns)");
  }
  return columns_[static_cast<std::size_t>(i)];
}

const RowGroupMetaData& FileMetaData::RowGroup(int i) const {
  if (i < 0 || i >= num_row_groups()) {
    throw ParquetException("Row group index " + std::to_string(i) + " out of range (file has " +
                           std::to_string(num_row_groups()) + " row groups)");
  }
  return row_groups_[static_cast<std::size_t>(i)];
}

// The object is handed out only after file() has accepted everything; on an error the half-filled
// one is dropped. Bytes after the footer struct are not looked at.
std::shared_ptr<FileMetaData> FileMetaData::Parse(const std::uint8_t* data, std::size_t size) {
  auto m = std::make_shared<FileMetaData>();
  Reader r(data, size);
  MetadataParser{r}.file(*m);
  return m;
}

namespace format {

// data may run on past the header, as the struct marks its own end. headerSize is set only on
// success and is then the offset of the page's bytes from data.
PageHeader parsePageHeader(const std::uint8_t* data, std::size_t size, std::size_t& headerSize) {
  PageHeader h;
  bool hasType = false, hasSizes = false;
  Reader r(data, size);
  // Keeps the raw number next to the enum, so an encoding without an enumerator can still be
  // reported.
  auto encoding = [&](std::uint8_t t) {
    h.rawEncoding = r.readI32(t);
    h.encoding = static_cast<Encoding>(h.rawEncoding);
  };
  r.readStruct(0, [&](std::int16_t id, std::uint8_t t, int d) {
    switch (id) {
      case 1:
        h.rawType = r.readI32(t);
        h.type = static_cast<PageType>(h.rawType);
        hasType = true;
        break;
      case 2: h.uncompressedSize = r.readI32(t); break;
      case 3:
        h.compressedSize = r.readI32(t);
        hasSizes = true;
        break;
      case 5:  // DataPageHeader
      case 7:  // DictionaryPageHeader
      case 8:  // DataPageHeaderV2
        if (t != thrift::kStruct) Reader::fail("page header of wrong type");
        // Compares with the type read so far, so field 1 has to come before the type header, as
        // writeDataPageHeader puts it. A dictionary page with field 7 sets the flag; a data page
        // with only field 7 does not. A missing header is no error here; the flag leaves that to
        // the caller.
        h.hasTypeHeader = h.hasTypeHeader || (id == 5 && h.type == PageType::DATA_PAGE) ||
                          (id == 7 && h.type == PageType::DICTIONARY_PAGE) ||
                          (id == 8 && h.type == PageType::DATA_PAGE_V2);
        r.readStruct(d, [&](std::int16_t fid, std::uint8_t ft, int fd) {
          if (fid == 1) {
            h.numValues = r.readI32(ft);
          } else if ((id != 8 && fid == 2) || (id == 8 && fid == 4)) {
            encoding(ft);
          } else if (id == 8 && fid == 5) {
            h.defLevelsLength = r.readI32(ft);
          } else if (id == 8 && fid == 6) {
            h.repLevelsLength = r.readI32(ft);
          } else if (id == 8 && fid == 7) {
            h.isCompressed = r.readBool(ft);
          } else {
            r.skip(ft, fd);
          }
        });
        break;
      default: r.skip(t, d);
    }
  });
  if (!hasType || !hasSizes) Reader::fail("page header lacks its type or size");
  // Checked once after the whole struct is read, covering whichever type header supplied the
  // counts.
  if (h.compressedSize < 0 || h.uncompressedSize < 0 || h.numValues < 0 || h.defLevelsLength < 0 ||
      h.repLevelsLength < 0) {
    throw ParquetException("Invalid page header: negative size or count");
  }
  headerSize = r.position();
  return h;
}

std::string writeDataPageHeader(std::int32_t numValues, std::int32_t size) {
  thrift::Writer w;
  w.fieldI32(1, static_cast<std::int32_t>(PageType::DATA_PAGE));
  // Fields 2 and 3 are the uncompressed and the compressed size, which are equal because pages are
  // not compressed.
  w.fieldI32(2, size);
  w.fieldI32(3, size);
  w.fieldStructBegin(5);
  w.fieldI32(1, numValues);
  w.fieldI32(2, static_cast<std::int32_t>(Encoding::PLAIN));
  // Fields 3 and 4 name the encodings of definition and repetition levels. The format requires
  // them, although REQUIRED columns in a flat schema store no levels.
  w.fieldI32(3, static_cast<std::int32_t>(Encoding::RLE));
  w.fieldI32(4, static_cast<std::int32_t>(Encoding::RLE));
  w.structEnd();
  // The first structEnd() closes the data page header, this one the page header itself, which has
  // no matching begin call.
  w.structEnd();
  return std::move(w.buffer());
}

// Writes what MetadataParser::file reads back, with the schema ahead of the row groups as it
// demands. chunks must be in the order of leaves and, if numRows is above 0, have one entry per
// leaf.
std::string writeFileMetaData(const std::string& rootName, const std::vector<LeafWritten>& leaves, std::int64_t numRows,
                              const std::vector<ChunkWritten>& chunks, const std::string& createdBy) {
  thrift::Writer w;
  w.fieldI32(1, 2);
  // The extra element is the root: 3 leaves give a list of 4, and the root's child count of 3
  // tells flatten() where the tree ends.
  w.fieldListBegin(2, thrift::kStruct, static_cast<std::uint32_t>(leaves.size() + 1));
  w.listStructBegin();
  w.fieldString(4, rootName);
  w.fieldI32(5, static_cast<std::int32_t>(leaves.size()));
  w.structEnd();
  for (const auto& leaf : leaves) {
    w.listStructBegin();
    w.fieldI32(1, static_cast<std::int32_t>(leaf.type));
    w.fieldI32(3, static_cast<std::int32_t>(Repetition::REQUIRED));
    w.fieldString(4, leaf.name);
    // NONE is expressed by leaving the field out, which the parser reads back as NONE.
    if (leaf.converted != ConvertedType::NONE) w.fieldI32(6, static_cast<std::int32_t>(leaf.converted));
    // These types are also written as a LogicalType; the others carry the converted type alone.
    // Both forms must agree: INT_64 is written as a signed INTEGER of width 64, which
    // logicalToConverted turns back into INT_8 + 3 = INT_64.
    if (leaf.converted == ConvertedType::UTF8 || leaf.converted == ConvertedType::INT_32 ||
        leaf.converted == ConvertedType::INT_64) {
      w.fieldStructBegin(10);
      if (leaf.converted == ConvertedType::UTF8) {
        // The string type has no fields, so the empty struct's id in the union is the whole
        // message.
        w.fieldStructBegin(1);  // STRING
        w.structEnd();
      } else {
        w.fieldStructBegin(10);  // INTEGER
        w.fieldByte(1, leaf.converted == ConvertedType::INT_32 ? 32 : 64);
        w.fieldBool(2, true);
        w.structEnd();
      }
      w.structEnd();
    }
    w.structEnd();
  }
  w.fieldI64(3, numRows);
  // Without rows the list is still written, only empty, because the parser insists that the field
  // is there.
  std::uint32_t groups = numRows > 0 ? 1 : 0;
  w.fieldListBegin(4, thrift::kStruct, groups);
  if (groups) {
    w.listStructBegin();
    w.fieldListBegin(1, thrift::kStruct, static_cast<std::uint32_t>(chunks.size()));
    std::int64_t total = 0;
    for (const auto& c : chunks) {
      // c.size includes the page headers, so the total is the bytes that all chunks take up in the
      // file.
      total += c.size;
      w.listStructBegin();
      // Offset of the chunk's first byte; the metadata struct that follows is field 3.
      w.fieldI64(2, c.offset);
      w.fieldStructBegin(3);
      w.fieldI32(1, static_cast<std::int32_t>(c.type));
      w.fieldListBegin(2, thrift::kI32, 1);
      w.listI32(static_cast<std::int32_t>(Encoding::PLAIN));
      // The path to the column in the schema, a single name because the schema is flat.
      w.fieldListBegin(3, thrift::kBinary, 1);
      w.listString(c.name);
      w.fieldI32(4, static_cast<std::int32_t>(Compression::UNCOMPRESSED));
      w.fieldI64(5, c.numValues);
      // Uncompressed and compressed size, equal without compression.
      w.fieldI64(6, c.size);
      w.fieldI64(7, c.size);
      // The same offset again: no dictionary page is written, so the chunk begins with its first
      // data page.
      w.fieldI64(9, c.offset);
      // Closes the column metadata, and the next call closes the column chunk around it.
      w.structEnd();
      w.structEnd();
    }
    w.fieldI64(2, total);
    w.fieldI64(3, numRows);
    w.structEnd();
  }
  w.fieldString(6, createdBy);
  // Ends the top-level struct, which was never explicitly begun.
  w.structEnd();
  return std::move(w.buffer());
}

}  // namespace format
}  // namespace talvek::pq
