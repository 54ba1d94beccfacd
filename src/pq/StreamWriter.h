#pragma once
// Row-wise writing over a FileWriter. Each insertion checks the next column's physical and
// converted type; ending a row checks that every column was written.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pq/FileWriter.h"

namespace talvek::pq {

struct EndRowType {};
inline constexpr EndRowType EndRow{};

class StreamWriter {
 public:
  explicit StreamWriter(std::unique_ptr<FileWriter> writer);
  ~StreamWriter();  // never raises; a writer not closed leaves an incomplete file
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  StreamWriter& operator<<(bool v);                // BOOLEAN, no converted type
  StreamWriter& operator<<(std::int32_t v);        // INT32 / INT_32
  StreamWriter& operator<<(std::int64_t v);        // INT64 / INT_64
  StreamWriter& operator<<(float v);               // FLOAT, no converted type
  StreamWriter& operator<<(const std::string& v);  // BYTE_ARRAY / UTF8
  StreamWriter& operator<<(std::string_view v);    // BYTE_ARRAY / UTF8
  StreamWriter& operator<<(const char* v);         // BYTE_ARRAY / UTF8 (not bool)
  StreamWriter& operator<<(EndRowType);
  void EndRow();

  // Writes the footer through FileWriter::Close; raises when a row is half written.
  void Close();

  int num_columns() const;
  int current_column() const { return column_; }
  std::int64_t current_row() const { return row_; }

 private:
  void check(Type type, ConvertedType converted, const char* what);
  std::unique_ptr<FileWriter> writer_;
  int column_ = 0;
  std::int64_t row_ = 0;
};

}  // namespace talvek::pq
