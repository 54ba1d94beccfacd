#include "pq/StreamReader.h"

namespace talvek::pq {

struct StreamReader::Column {
  std::shared_ptr<ColumnReader> reader;
};

StreamReader::StreamReader(std::unique_ptr<FileReader> reader) : reader_(std::move(reader)) {
  if (!reader_) throw ParquetException("StreamReader needs a file reader");
  metadata_ = reader_->metadata();
  advanceRowGroup();
}

StreamReader::~StreamReader() = default;

int StreamReader::num_columns() const { return metadata_->num_columns(); }
std::int64_t StreamReader::num_rows() const { return metadata_->num_rows(); }

// Moves to the next row group whose column 0 has a value; eof when there is none.
void StreamReader::advanceRowGroup() {
  columns_.clear();
  if (num_columns() == 0) {
    eof_ = true;
    return;
  }
  while (++row_group_ < metadata_->num_row_groups()) {
    if (metadata_->RowGroup(row_group_).num_rows() < 1) continue;
    columns_.clear();
    for (int i = 0; i < num_columns(); ++i) columns_.push_back(std::make_unique<Column>());
    columns_[0]->reader = reader_->RowGroup(row_group_)->Column(0);
    if (columns_[0]->reader->HasNext()) return;
  }
  columns_.clear();
  eof_ = true;
}

StreamReader::Column& StreamReader::next(Type type, ConvertedType converted, const char* what) {
  int n = num_columns();
  if (eof_) throw ParquetException(std::string("Cannot read ") + what + ": no more rows");
  if (column_ >= n) {
    throw ParquetException(std::string("Cannot read ") + what + " on row " + std::to_string(row_) + ": all " +
                           std::to_string(n) + " columns already read");
  }
  const ColumnDescriptor& d = metadata_->column(column_);
  if (d.physical_type != type) {
    throw ParquetException("Column physical type mismatch for column '" + d.name + "' (column " +
                           std::to_string(column_) + "): file has " + toString(d.physical_type) + ", reading " +
                           what);
  }
  bool ok = d.converted_type == converted;
  if (converted == ConvertedType::INT_32 || converted == ConvertedType::INT_64) {
    ok = ok || d.converted_type == ConvertedType::NONE || d.converted_type == ConvertedType::DECIMAL;
  } else if (converted == ConvertedType::UTF8) {
    ok = ok || d.converted_type == ConvertedType::NONE;
  }
  if (!ok) {
    throw ParquetException("Column converted type mismatch for column '" + d.name + "' (column " +
                           std::to_string(column_) + "): file has " + toString(d.converted_type) + ", reading " +
                           what);
  }
  Column& c = *columns_[static_cast<std::size_t>(column_)];
  if (!c.reader) c.reader = reader_->RowGroup(row_group_)->Column(column_);
  return c;
}

namespace {
template <typename D, typename V>
void readOne(ColumnReader& r, V& out, const std::string& name, std::int64_t row) {
  typename D::c_type v{};
  std::int64_t got = 0;
  static_cast<TypedColumnReader<D>&>(r).ReadBatch(1, nullptr, nullptr, &v, &got);
  if (got != 1) throw ParquetException("Failed to read value for column '" + name + "' on row " + std::to_string(row));
  if constexpr (std::is_same_v<V, std::string>) {
    out.assign(reinterpret_cast<const char*>(v.ptr), v.len);
  } else {
    out = v;
  }
}
}  // namespace

StreamReader& StreamReader::operator>>(bool& v) {
  Column& c = next(Type::BOOLEAN, ConvertedType::NONE, "bool");
  readOne<BooleanType>(*c.reader, v, metadata_->column(column_).name, row_);
  ++column_;
  return *this;
}

StreamReader& StreamReader::operator>>(std::int32_t& v) {
  Column& c = next(Type::INT32, ConvertedType::INT_32, "int32_t");
  readOne<Int32Type>(*c.reader, v, metadata_->column(column_).name, row_);
  ++column_;
  return *this;
}

StreamReader& StreamReader::operator>>(std::int64_t& v) {
  Column& c = next(Type::INT64, ConvertedType::INT_64, "int64_t");
  readOne<Int64Type>(*c.reader, v, metadata_->column(column_).name, row_);
  ++column_;
  return *this;
}

StreamReader& StreamReader::operator>>(float& v) {
  Column& c = next(Type::FLOAT, ConvertedType::NONE, "float");
  readOne<FloatType>(*c.reader, v, metadata_->column(column_).name, row_);
  ++column_;
  return *this;
}

StreamReader& StreamReader::operator>>(std::string& v) {
  Column& c = next(Type::BYTE_ARRAY, ConvertedType::UTF8, "string");
  readOne<ByteArrayType>(*c.reader, v, metadata_->column(column_).name, row_);
  ++column_;
  return *this;
}

StreamReader& StreamReader::operator>>(EndRowType) {
  EndRow();
  return *this;
}

void StreamReader::EndRow() {
  if (eof_) throw ParquetException("Cannot end row: no more rows");
  int n = num_columns();
  if (column_ != n) {
    throw ParquetException("Cannot end row with " + std::to_string(column_) + " of " + std::to_string(n) +
                           " columns read");
  }
  column_ = 0;
  ++row_;
  if (!columns_[0]->reader->HasNext()) advanceRowGroup();
}

void StreamReader::Close() { reader_->Close(); }

}  // namespace talvek::pq
