#pragma once
// Writes a flat schema of REQUIRED BOOLEAN, INT32, INT64, FLOAT and BYTE_ARRAY columns:
// PLAIN, uncompressed, data page v1 of at most about 1 MiB, one row group per file,
// no key-value metadata. The row group is held in memory until Close(), or column by column until
// FlushColumn().

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pq/OutputStream.h"
#include "pq/Schema.h"

namespace talvek::pq {

// The created_by string of our files.
extern const char* const kCreatedBy;

class FileWriter {
 public:
  // schema: a group node whose children are primitive REQUIRED leaves of the five types above.
  // Raises on any other schema. The sink is not closed by the writer.
  static std::unique_ptr<FileWriter> Open(std::shared_ptr<OutputStream> sink, const schema::NodePtr& schema);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  int num_columns() const;
  const ColumnDescriptor& column(int i) const;

  // Column-wise appends; each checks the column's physical type.
  void AppendBool(int column, bool value);
  void AppendInt32(int column, std::int32_t value);
  void AppendInt64(int column, std::int64_t value);
  void AppendFloat(int column, float value);
  void AppendByteArray(int column, std::string_view value);
  // n values at once; the pages come out exactly as from n single appends.
  void AppendBools(int column, const bool* values, std::size_t n);
  void AppendInt32s(int column, const std::int32_t* values, std::size_t n);
  void AppendInt64s(int column, const std::int64_t* values, std::size_t n);
  void AppendFloats(int column, const float* values, std::size_t n);

  std::int64_t num_values(int column) const;

  // Writes column i's values out now and frees them, so that a file written column after column
  // never holds more than one column. Columns go out in order (i must be the first column not yet
  // written); a written column takes no more values. The file is the same as without it.
  void FlushColumn(int i);

  // Writes the buffered row group and the footer. Every column must hold the same number
  // of values. Raises when the sink fails; a second Close() is a no-op.
  void Close();
  bool closed() const;

 private:
  struct Impl;
  explicit FileWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvek::pq
