/*
 * Feeds a FileWriter one value at a time, row by row. Each insertion has check compare the value's
 * type with the column at column_, then appends the value and moves column_ on. EndRow accepts
 * only a full row and starts the next one at column 0. Call Close after the last EndRow.
 */
#include "pq/StreamWriter.h"

namespace talvek::pq {

StreamWriter::StreamWriter(std::unique_ptr<FileWriter> writer) : writer_(std::move(writer)) {
  // Refused here because the other methods use writer_ without testing it.
  if (!writer_) throw ParquetException("StreamWriter needs a file writer");
}

StreamWriter::~StreamWriter() = default;

int StreamWriter::num_columns() const { return writer_->num_columns(); }

void StreamWriter::check(Type type, ConvertedType converted, const char* what) {
  int n = num_columns();
  if (column_ >= n) {
    throw ParquetException(std::string("Cannot write ") + what + " on row " + std::to_string(row_) + ": all " +
                           std::to_string(n) + " columns already written");
  }
  const ColumnDescriptor& d = writer_->column(column_);
  // Both types must match exactly. This is stricter than the stream reader: an INT32 column with
  // no converted type can be read as int32_t but not written as one.
  if (d.physical_type != type || d.converted_type != converted) {
    throw ParquetException("Column '" + d.name + "' (column " + std::to_string(column_) + ") is " +
                           toString(d.physical_type) + "/" + toString(d.converted_type) + ", cannot write " + what +
                           " (" + toString(type) + "/" + toString(converted) + ")");
  }
}

StreamWriter& StreamWriter::operator<<(bool v) {
  check(Type::BOOLEAN, ConvertedType::NONE, "bool");
  writer_->AppendBool(column_++, v);
  return *this;
}

StreamWriter& StreamWriter::operator<<(std::int32_t v) {
  check(Type::INT32, ConvertedType::INT_32, "int32_t");
  writer_->AppendInt32(column_++, v);
  return *this;
}

StreamWriter& StreamWriter::operator<<(std::int64_t v) {
  check(Type::INT64, ConvertedType::INT_64, "int64_t");
  writer_->AppendInt64(column_++, v);
  return *this;
}

StreamWriter& StreamWriter::operator<<(float v) {
  check(Type::FLOAT, ConvertedType::NONE, "float");
  writer_->AppendFloat(column_++, v);
  return *this;
}

StreamWriter& StreamWriter::operator<<(std::string_view v) {
  check(Type::BYTE_ARRAY, ConvertedType::UTF8, "string");
  writer_->AppendByteArray(column_++, v);
  return *this;
}

StreamWriter& StreamWriter::operator<<(const std::string& v) { return *this << std::string_view(v); }

// Building a string_view from a null pointer is undefined, so null is written as an empty string.
StreamWriter& StreamWriter::operator<<(const char* v) { return *this << std::string_view(v ? v : ""); }

StreamWriter& StreamWriter::operator<<(EndRowType) {
  EndRow();
  return *this;
}

// Only resets the position; the values already went to the FileWriter as they were inserted.
void StreamWriter::EndRow() {
  int n = num_columns();
  if (column_ != n) {
    throw ParquetException("Cannot end row with " + std::to_string(column_) + " of " + std::to_string(n) +
                           " columns written");
  }
  column_ = 0;
  ++row_;
}

void StreamWriter::Close() {
  // A row with all its values but no EndRow is refused too: with 3 columns, column_ is still 3
  // here. Nothing has been closed at that point, so the caller can finish the row and call Close
  // again.
  if (column_ != 0) {
    throw ParquetException("Cannot close the writer with row " + std::to_string(row_) + " half written (" +
                           std::to_string(column_) + " of " + std::to_string(num_columns()) + " columns)");
  }
  writer_->Close();
}

}  // namespace talvek::pq
