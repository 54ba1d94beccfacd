#pragma once
// Row-wise reading over a FileReader, across row groups (empty ones skipped). Extraction
// checks the column's physical and converted type; ending a row checks that every column
// was read. Values are decoded a batch at a time underneath.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pq/FileReader.h"
#include "pq/StreamWriter.h"  // EndRowType

namespace talvek::pq {

// Raises unless a value of (type, converted) may be read from column `index` described by d:
// the physical type must match; INT_32 and INT_64 also accept none and DECIMAL, UTF8 accepts none.
// `what` names the value in the message.
void checkStreamType(const ColumnDescriptor& d, int index, Type type, ConvertedType converted, const char* what);

class StreamReader {
 public:
  explicit StreamReader(std::unique_ptr<FileReader> reader);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  StreamReader& operator>>(bool& v);          // BOOLEAN
  StreamReader& operator>>(std::int32_t& v);  // INT32 / INT_32 (or none, DECIMAL)
  StreamReader& operator>>(std::int64_t& v);  // INT64 / INT_64 (or none, DECIMAL)
  StreamReader& operator>>(float& v);         // FLOAT
  StreamReader& operator>>(std::string& v);   // BYTE_ARRAY / UTF8 (or none)
  StreamReader& operator>>(EndRowType);
  void EndRow();

  // True when every row has been read (also for a file of 0 rows).
  bool eof() const { return eof_; }
  int num_columns() const;
  std::int64_t num_rows() const;
  int current_column() const { return column_; }
  std::int64_t current_row() const { return row_; }

  // Closes the underlying file; raises when the close fails.
  void Close();

 private:
  struct Column;
  Column& next(Type type, ConvertedType converted, const char* what);
  template <typename D, typename V>
  void extract(V& v, ConvertedType converted, const char* what);
  void advanceRowGroup();
  std::unique_ptr<FileReader> reader_;
  std::shared_ptr<const FileMetaData> metadata_;
  std::vector<std::unique_ptr<Column>> columns_;
  int row_group_ = -1;
  int column_ = 0;
  std::int64_t row_ = 0;
  bool eof_ = false;
};

}  // namespace talvek::pq
