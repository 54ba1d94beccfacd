/*
 * Buffers appended values per column as encoded pages, then writes them out as Parquet: magic,
 * column pages, footer, footer length, magic. Open checks the schema and builds one Column per
 * leaf. Each append goes through Impl::column, which refuses a closed writer, a wrong type or a
 * column already written, and then adds to that Column's open page. FlushColumn and Close hand the
 * columns to writeColumn in schema order; it notes each chunk's offset from the running pos for
 * the footer. The output is complete once Close has returned without raising.
 */
#include "pq/FileWriter.h"

#include <algorithm>
#include <cstring>

#include "pq/Buffers.h"
#include "pq/Format.h"

namespace talvek::pq {

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be local to this translation unit.
const char* const kCreatedBy = "talvek-pq version 1.0.0";

namespace {
constexpr std::size_t kPageSize = 1 << 20;
// A page's size goes into its header as a signed 32-bit number. A value at this limit plus its
// 4-byte length prefix makes 0x7fffffff bytes, the most that the cast in writeColumn can hold.
constexpr std::size_t kMaxValueSize = 0x7fffffff - 4;

// Finished pages wait in `pages`; the open one is `current` with `currentCount` values. `count`
// spans all pages and stays after the pages are written out, because Close() compares it and
// num_values() reports it.
struct Column {
  ColumnDescriptor descr;
  std::vector<std::pair<std::int32_t, std::string>> pages;  // value count, PLAIN bytes
  std::string current;
  std::int32_t currentCount = 0;
  std::int64_t count = 0;

  void finishPage() {
    // Callers come here only with currentCount above 0, so no page without values is stored. A
    // moved-from string has unspecified contents, hence the clear().
    pages.emplace_back(currentCount, std::move(current));
    current.clear();
    currentCount = 0;
  }
  // A page starts in a kept buffer when there is one.
  void startPage() {
    // Acts only on an empty page, so the call made for each append costs little after the first
    // value. The swap happens only if it gains capacity.
    if (current.empty() && current.capacity() < kPageSize) {
      std::string kept = buffers::take(kPageSize);
      if (kept.capacity() > current.capacity()) current.swap(kept);
    }
  }
  // Makes room for a value of `size` bytes, starting a new page past the page size.
  void reserve(std::size_t size) {
    // The page closes before the value that would overflow it, but an empty page takes a value of
    // any size: a 3 MiB string gets a page of its own.
    if (currentCount > 0 && current.size() + size > kPageSize) finishPage();
    startPage();
  }
  void appendRaw(const void* p, std::size_t size) {
    reserve(size);
    current.append(static_cast<const char*>(p), size);
    ++currentCount;
    ++count;
  }
  // n values of `width` bytes, each page filled as far as single appends would fill it.
  void appendMany(const void* p, std::size_t width, std::size_t n) {
    const char* src = static_cast<const char*>(p);
    while (n > 0) {
      // Room is counted in whole values: an empty page takes 1048576 / 4 = 262144 INT32s. For n =
      // 300000 the first round takes 262144, the next finds no room and closes the page, and the
      // last puts 37856 into a new one. A page filled exactly by the last value stays open, as
      // after single appends.
      std::size_t room = current.size() < kPageSize ? (kPageSize - current.size()) / width : 0;
      if (room == 0) {
        if (currentCount > 0) {
          finishPage();
          continue;
        }
        room = 1;
      }
      startPage();
      const std::size_t take = std::min(n, room);
      const std::size_t needed = current.size() + take * width;
      // Doubling keeps many small batches from reallocating each time, and the cap stops a page's
      // buffer growing past the page size: capacity 600000 with 700000 needed gives 1048576, not
      // 1200000.
      if (needed > current.capacity()) current.reserve(std::min(kPageSize, std::max(needed, 2 * current.capacity())));
      current.append(src, take * width);
      currentCount += static_cast<std::int32_t>(take);
      count += static_cast<std::int64_t>(take);
      src += take * width;
      n -= take;
    }
  }
};
}  // namespace

struct FileWriter::Impl {
  std::shared_ptr<OutputStream> sink;
  std::string rootName;
  std::vector<Column> columns;
  bool closed = false;
  int flushed = 0;  // columns already written out, in order
  bool started = false;
  // Bytes written so far, counted from this writer's first byte. The offsets in the footer come
  // from it, so every write to the sink has to go through put().
  std::int64_t pos = 0;
  std::vector<format::ChunkWritten> chunks;

  void put(const std::string& bytes) {
    sink->Write(bytes.data(), bytes.size());
    pos += static_cast<std::int64_t>(bytes.size());
  }
  void start() {
    if (started) return;
    started = true;
    // kMagic has no terminating NUL, so the length must be given.
    put(std::string(format::kMagic, 4));
  }
  // Writes a column's pages and frees them; a column without values has no chunk (a file of 0 rows).
  void writeColumn(Column& c) {
    // Has to run before pos is read below: the first chunk then starts at offset 4, after the
    // magic.
    start();
    if (c.count == 0) return;
    if (c.currentCount > 0) c.finishPage();
    format::ChunkWritten chunk{c.descr.physical_type, c.descr.name, c.count, pos, 0};
    for (auto& [count, data] : c.pages) {
      put(format::writeDataPageHeader(count, static_cast<std::int32_t>(data.size())));
      put(data);
      buffers::give(std::move(data));
    }
    // Swapping with an empty vector releases the array itself, which clear() would keep.
    std::vector<std::pair<std::int32_t, std::string>>().swap(c.pages);
    chunk.size = pos - chunk.offset;
    chunks.push_back(std::move(chunk));
  }

  Column& column(int i, Type type) {
    if (closed) throw ParquetException("Cannot append to a closed Parquet writer");
    if (i < 0 || static_cast<std::size_t>(i) >= columns.size()) {
      throw ParquetException("Column index " + std::to_string(i) + " out of range (schema has " +
                             std::to_string(columns.size()) + " columns)");
    }
    Column& c = columns[static_cast<std::size_t>(i)];
    // A flushed column's pages are gone and its chunk size is fixed, so later values would have no
    // place in the file.
    if (i < flushed) throw ParquetException("Column '" + c.descr.name + "' was already written out");
    if (c.descr.physical_type != type) {
      throw ParquetException("Column '" + c.descr.name + "' is " + toString(c.descr.physical_type) +
                             ", cannot append a " + toString(type) + " value");
    }
    return c;
  }
};

FileWriter::FileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying impl_ needs the complete Impl.
FileWriter::~FileWriter() = default;

// Nothing is written here, so a rejected schema leaves the sink untouched.
std::unique_ptr<FileWriter> FileWriter::Open(std::shared_ptr<OutputStream> sink, const schema::NodePtr& schema) {
  if (!sink) throw ParquetException("Parquet writer needs an output stream");
  if (!schema || !schema->is_group()) throw ParquetException("Parquet writer schema must be a group node");
  auto impl = std::make_unique<Impl>();
  impl->sink = std::move(sink);
  impl->rootName = schema->name();
  const auto& group = static_cast<const schema::GroupNode&>(*schema);
  for (int i = 0; i < group.field_count(); ++i) {
    const auto& node = group.field(i);
    if (!node->is_primitive()) throw ParquetException("Column '" + node->name() + "': nested groups are not supported");
    const auto& leaf = static_cast<const schema::PrimitiveNode&>(*node);
    Type t = leaf.physical_type();
    if (t != Type::BOOLEAN && t != Type::INT32 && t != Type::INT64 && t != Type::FLOAT && t != Type::BYTE_ARRAY) {
      throw ParquetException("Column '" + leaf.name() + "': the writer does not support " + toString(t));
    }
    if (leaf.repetition() != Repetition::REQUIRED) {
      throw ParquetException("Column '" + leaf.name() + "': the writer supports REQUIRED columns only");
    }
    Column c;
    c.descr.name = leaf.name();
    c.descr.physical_type = t;
    c.descr.converted_type = leaf.converted_type();
    c.descr.repetition = Repetition::REQUIRED;
    impl->columns.push_back(std::move(c));
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<FileWriter>(new FileWriter(std::move(impl)));
}

int FileWriter::num_columns() const { return static_cast<int>(impl_->columns.size()); }

const ColumnDescriptor& FileWriter::column(int i) const {
  if (i < 0 || i >= num_columns()) throw ParquetException("Column index " + std::to_string(i) + " out of range");
  return impl_->columns[static_cast<std::size_t>(i)].descr;
}

std::int64_t FileWriter::num_values(int i) const {
  column(i);  // range check
  return impl_->columns[static_cast<std::size_t>(i)].count;
}

void FileWriter::AppendBool(int i, bool value) {
  Column& c = impl_->column(i, Type::BOOLEAN);
  // PLAIN booleans are bit-packed, least significant bit first.
  int bit = c.currentCount % 8;
  // Every eighth value opens a new zero byte. If reserve() closes the page, currentCount becomes 0
  // and bit 0 is still right. Values 1 to 8 share a byte, the ninth has 8 % 8 = 0 and starts the
  // next; a full page holds 8388608 values.
  if (bit == 0) {
    c.reserve(1);
    c.current.push_back('\0');
  }
  if (value) c.current.back() = static_cast<char>(c.current.back() | (1 << bit));
  ++c.currentCount;
  ++c.count;
}

void FileWriter::AppendBools(int i, const bool* values, std::size_t n) {
  Column& c = impl_->column(i, Type::BOOLEAN);
  for (std::size_t k = 0; k < n; ++k) {
    int bit = c.currentCount % 8;
    if (bit == 0) {
      c.reserve(1);
      c.current.push_back('\0');
    }
    if (values[k]) c.current.back() = static_cast<char>(c.current.back() | (1 << bit));
    ++c.currentCount;
    ++c.count;
  }
}

void FileWriter::AppendInt32s(int i, const std::int32_t* values, std::size_t n) {
  impl_->column(i, Type::INT32).appendMany(values, 4, n);
}
void FileWriter::AppendInt64s(int i, const std::int64_t* values, std::size_t n) {
  impl_->column(i, Type::INT64).appendMany(values, 8, n);
}
void FileWriter::AppendFloats(int i, const float* values, std::size_t n) {
  impl_->column(i, Type::FLOAT).appendMany(values, 4, n);
}

void FileWriter::AppendInt32(int i, std::int32_t value) { impl_->column(i, Type::INT32).appendRaw(&value, 4); }
void FileWriter::AppendInt64(int i, std::int64_t value) { impl_->column(i, Type::INT64).appendRaw(&value, 8); }
void FileWriter::AppendFloat(int i, float value) { impl_->column(i, Type::FLOAT).appendRaw(&value, 4); }

void FileWriter::AppendByteArray(int i, std::string_view value) {
  Column& c = impl_->column(i, Type::BYTE_ARRAY);
  if (value.size() > kMaxValueSize) throw ParquetException("Column '" + c.descr.name + "': value too long");
  // Counts the length prefix too, so that prefix and bytes land in the same page.
  c.reserve(value.size() + 4);
  auto len = static_cast<std::uint32_t>(value.size());
  c.current.append(reinterpret_cast<const char*>(&len), 4);
  c.current.append(value.data(), value.size());
  ++c.currentCount;
  ++c.count;
}

bool FileWriter::closed() const { return impl_->closed; }

void FileWriter::FlushColumn(int i) {
  Impl& w = *impl_;
  if (w.closed) throw ParquetException("Cannot write a column of a closed Parquet writer");
  if (i != w.flushed) {
    throw ParquetException("Column " + std::to_string(i) + " cannot be written out before column " +
                           std::to_string(w.flushed));
  }
  // Once all columns are out, i can equal the column count; at() raises for that index.
  w.writeColumn(w.columns.at(static_cast<std::size_t>(i)));
  ++w.flushed;
}

void FileWriter::Close() {
  Impl& w = *impl_;
  if (w.closed) return;
  // Set before any check or write, so a Close() that raised is not retried by a second call.
  w.closed = true;
  std::int64_t rows = w.columns.empty() ? 0 : w.columns[0].count;
  // With equal counts either every column has a chunk or none has, so the footer's chunk list
  // matches the schema.
  for (const Column& c : w.columns) {
    if (c.count != rows) {
      throw ParquetException("Column '" + c.descr.name + "' has " + std::to_string(c.count) + " values, column '" +
                             w.columns[0].descr.name + "' has " + std::to_string(rows));
    }
  }
  for (std::size_t i = static_cast<std::size_t>(w.flushed); i < w.columns.size(); ++i) w.writeColumn(w.columns[i]);
  // Writes the magic for a schema without columns, where the loop above never calls writeColumn.
  w.start();
  std::vector<format::LeafWritten> leaves;
  for (const Column& c : w.columns) leaves.push_back({c.descr.name, c.descr.physical_type, c.descr.converted_type});
  std::string footer = format::writeFileMetaData(w.rootName, leaves, rows, w.chunks, kCreatedBy);
  w.put(footer);
  // Readers start from the end: the last 8 bytes give the footer's length and the magic, and from
  // the length they find where the footer begins.
  std::uint32_t len = static_cast<std::uint32_t>(footer.size());
  char tail[8];
  std::memcpy(tail, &len, 4);
  std::memcpy(tail + 4, format::kMagic, 4);
  w.put(std::string(tail, 8));
}

}  // namespace talvek::pq
