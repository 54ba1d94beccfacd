#pragma once
// Reads files from disk or memory. Every malformed input raises ParquetException.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pq/Schema.h"
#include "pq/Types.h"

namespace talvek::pq {

namespace detail {
class Source;
class ChunkDecoder;
}  // namespace detail

struct ColumnChunkMetaData {
  Type physical_type = Type::INT32;
  Compression codec = Compression::UNCOMPRESSED;
  std::int64_t num_values = 0;
  std::int64_t total_uncompressed_size = 0;
  std::int64_t total_compressed_size = 0;
  std::int64_t data_page_offset = 0;
  std::int64_t dictionary_page_offset = -1;  // -1 when absent
};

class RowGroupMetaData {
 public:
  std::int64_t num_rows() const { return num_rows_; }
  int num_columns() const { return static_cast<int>(columns_.size()); }
  std::int64_t total_byte_size() const { return total_byte_size_; }
  const ColumnChunkMetaData& column_chunk(int i) const { return columns_.at(static_cast<std::size_t>(i)); }

 private:
  friend class FileMetaData;
  friend struct MetadataParser;
  std::int64_t num_rows_ = 0;
  std::int64_t total_byte_size_ = 0;
  std::vector<ColumnChunkMetaData> columns_;
};

class FileMetaData {
 public:
  std::int64_t num_rows() const { return num_rows_; }
  int num_row_groups() const { return static_cast<int>(row_groups_.size()); }
  int num_columns() const { return static_cast<int>(columns_.size()); }  // leaf count
  const ColumnDescriptor& column(int i) const;                           // raises when out of range
  const RowGroupMetaData& RowGroup(int i) const;                         // raises when out of range
  const std::string& created_by() const { return created_by_; }
  std::int32_t version() const { return version_; }

  // Parses the Thrift footer bytes; raises on malformed input.
  static std::shared_ptr<FileMetaData> Parse(const std::uint8_t* data, std::size_t size);

 private:
  friend struct MetadataParser;
  std::int32_t version_ = 0;
  std::int64_t num_rows_ = 0;
  std::string created_by_;
  std::vector<ColumnDescriptor> columns_;
  std::vector<RowGroupMetaData> row_groups_;
};

// Base of the typed readers. Only REQUIRED leaves can be read.
class ColumnReader {
 public:
  virtual ~ColumnReader();
  Type type() const { return descr_.physical_type; }
  const ColumnDescriptor& descr() const { return descr_; }
  // True while the chunk may deliver a further value.
  bool HasNext();

 protected:
  ColumnReader(ColumnDescriptor descr, std::unique_ptr<detail::ChunkDecoder> decoder);
  // Decodes up to n values of this column's physical type into out.
  std::int64_t ReadValues(std::int64_t n, void* out);

 private:
  friend class RowGroupReader;
  ColumnDescriptor descr_;
  std::unique_ptr<detail::ChunkDecoder> decoder_;
};

template <typename DType>
class TypedColumnReader : public ColumnReader {
 public:
  using T = typename DType::c_type;
  // Reads up to batch_size values. Levels are not produced (REQUIRED columns have none);
  // def_levels and rep_levels may be null and are otherwise filled with zeros.
  // Returns the number of values read, also stored in *values_read; 0 at the end.
  std::int64_t ReadBatch(std::int64_t batch_size, std::int16_t* def_levels, std::int16_t* rep_levels, T* values,
                         std::int64_t* values_read) {
    std::int64_t n = batch_size > 0 ? ReadValues(batch_size, values) : 0;
    for (std::int64_t i = 0; i < n; ++i) {
      if (def_levels) def_levels[i] = 0;
      if (rep_levels) rep_levels[i] = 0;
    }
    if (values_read) *values_read = n;
    return n;
  }

 protected:
  friend class RowGroupReader;
  using ColumnReader::ColumnReader;
};

using BoolReader = TypedColumnReader<BooleanType>;
using Int32Reader = TypedColumnReader<Int32Type>;
using Int64Reader = TypedColumnReader<Int64Type>;
using Int96Reader = TypedColumnReader<Int96Type>;
using FloatReader = TypedColumnReader<FloatType>;
using DoubleReader = TypedColumnReader<DoubleType>;
using ByteArrayReader = TypedColumnReader<ByteArrayType>;
using FixedLenByteArrayReader = TypedColumnReader<FLBAType>;

class RowGroupReader {
 public:
  const RowGroupMetaData& metadata() const { return *metadata_; }
  std::int64_t num_rows() const { return metadata_->num_rows(); }
  int num_columns() const { return metadata_->num_columns(); }
  // The typed reader of column i (a TypedColumnReader of the column's physical type;
  // check type() before casting). Raises when i is out of range, the column is not
  // REQUIRED, or its chunk's byte range is outside the file.
  std::shared_ptr<ColumnReader> Column(int i);

 private:
  friend class FileReader;
  RowGroupReader(std::shared_ptr<detail::Source> source, std::shared_ptr<const FileMetaData> file, int index);
  std::shared_ptr<detail::Source> source_;
  std::shared_ptr<const FileMetaData> file_;
  const RowGroupMetaData* metadata_;
};

class FileReader {
 public:
  static std::unique_ptr<FileReader> OpenFile(const std::string& path);
  // Copies the bytes; for fuzzing and tests.
  static std::unique_ptr<FileReader> OpenBuffer(const void* data, std::size_t size);
  ~FileReader();

  std::shared_ptr<const FileMetaData> metadata() const { return metadata_; }
  std::shared_ptr<RowGroupReader> RowGroup(int i);
  // Releases the file; raises when the close fails. Readers still alive raise on use.
  void Close();

 private:
  FileReader(std::shared_ptr<detail::Source> source);
  std::shared_ptr<detail::Source> source_;
  std::shared_ptr<const FileMetaData> metadata_;
};

}  // namespace talvek::pq
