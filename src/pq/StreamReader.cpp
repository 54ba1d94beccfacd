/*
 * Turns column-wise storage into values extracted row by row. Each >> goes through extract, where
 * next checks the position and type and opens the column's reader if needed, and Column::take
 * copies one value out of a decoded batch. column_, row_ and row_group_ hold the position. EndRow
 * must follow the last column of each row; it moves on to the next row group when column 0 has run
 * out.
 */
#include "pq/StreamReader.h"

#include <cstring>
#include <type_traits>

namespace talvek::pq {

void checkStreamType(const ColumnDescriptor& d, int index, Type type, ConvertedType converted, const char* what) {
  if (d.physical_type != type) {
    throw ParquetException("Column physical type mismatch for column '" + d.name + "' (column " +
                           std::to_string(index) + "): file has " + toString(d.physical_type) + ", reading " + what);
  }
  // An exact match passes for every type. The branches below only widen it, so bool and float,
  // which pass NONE, accept nothing else. An int32_t read from a DECIMAL column gets the stored
  // integer, with no scale applied.
  bool ok = d.converted_type == converted;
  if (converted == ConvertedType::INT_32 || converted == ConvertedType::INT_64) {
    ok = ok || d.converted_type == ConvertedType::NONE || d.converted_type == ConvertedType::DECIMAL;
  } else if (converted == ConvertedType::UTF8) {
    ok = ok || d.converted_type == ConvertedType::NONE;
  }
  if (!ok) {
    throw ParquetException("Column converted type mismatch for column '" + d.name + "' (column " +
                           std::to_string(index) + "): file has " + toString(d.converted_type) + ", reading " + what);
  }
}

namespace {
constexpr std::int64_t kBatch = 1024;
}

// One column's reader and the values of its last batch not yet extracted. String views stay valid
// until the next batch, which is read only once every value of this one was taken.
struct StreamReader::Column {
  // Null until the column is first needed; next opens it, except for column 0, which
  // advanceRowGroup opens.
  std::shared_ptr<ColumnReader> reader;
  // Raw bytes, because one Column type serves all value types; take gives them their type through
  // D.
  std::vector<unsigned char> values;
  std::int64_t have = 0;
  // Index of the next value to hand out. When it equals have, the batch is used up.
  std::int64_t at = 0;

  // Buffered values are looked at first, since the reader may be at its end while some are still
  // waiting here. The reader must be set.
  bool more() { return at < have || reader->HasNext(); }

  // D must match the column's physical type, because the cast of the reader is unchecked. The type
  // check in next ensures this before extract calls here.
  template <typename D>
  bool take(typename D::c_type& v) {
    using C = typename D::c_type;
    if (at == have) {
      values.resize(static_cast<std::size_t>(kBatch) * sizeof(C));
      at = 0;
      have = static_cast<TypedColumnReader<D>&>(*reader).ReadBatch(kBatch, nullptr, nullptr,
                                                                   reinterpret_cast<C*>(values.data()), nullptr);
      if (have < 1) {
        // With at also 0, the batch counts as empty, so a negative count cannot be taken for
        // values.
        have = 0;
        return false;
      }
    }
    // For a 4-byte type, at = 3 copies from byte offset 12, and at then becomes 4.
    std::memcpy(&v, values.data() + static_cast<std::size_t>(at++) * sizeof(C), sizeof(C));
    return true;
  }
};

StreamReader::StreamReader(std::unique_ptr<FileReader> reader) : reader_(std::move(reader)) {
  if (!reader_) throw ParquetException("StreamReader needs a file reader");
  metadata_ = reader_->metadata();
  // Run here so that eof() is right before the first extraction, even for a file without rows.
  advanceRowGroup();
}

// Defined here because destroying columns_ needs the complete Column type.
StreamReader::~StreamReader() = default;

int StreamReader::num_columns() const { return metadata_->num_columns(); }
std::int64_t StreamReader::num_rows() const { return metadata_->num_rows(); }

// Moves to the next row group whose column 0 has a value; eof when there is none.
void StreamReader::advanceRowGroup() {
  columns_.clear();
  // Without columns there is no columns_[0] to test, so the reader is at its end at once.
  if (num_columns() == 0) {
    eof_ = true;
    return;
  }
  // row_group_ starts at -1, so the first step lands on group 0. With groups of 5, 0 and 3 rows,
  // the fifth EndRow moves from group 0 to group 2.
  while (++row_group_ < metadata_->num_row_groups()) {
    if (metadata_->RowGroup(row_group_).num_rows() < 1) continue;
    columns_.clear();
    for (int i = 0; i < num_columns(); ++i) columns_.push_back(std::make_unique<Column>());
    columns_[0]->reader = reader_->RowGroup(row_group_)->Column(0);
    if (columns_[0]->more()) return;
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
  checkStreamType(metadata_->column(column_), column_, type, converted, what);
  Column& c = *columns_[static_cast<std::size_t>(column_)];
  // Opened on first use in the row group and after the type check, so a mismatch raises without
  // opening the column.
  if (!c.reader) c.reader = reader_->RowGroup(row_group_)->Column(column_);
  return c;
}

// out and column_ change only after a value was taken. An extraction refused for its type can
// therefore be repeated on the same column with the right one.
template <typename D, typename V>
void StreamReader::extract(V& out, ConvertedType converted, const char* what) {
  Column& c = next(D::type_num, converted, what);
  typename D::c_type v{};
  if (!c.take<D>(v)) {
    throw ParquetException("Failed to read value for column '" + metadata_->column(column_).name + "' on row " +
                           std::to_string(row_));
  }
  if constexpr (std::is_same_v<V, std::string>) {
    // Copies the bytes, because the view ends with the batch while the caller's string lives on.
    out.assign(reinterpret_cast<const char*>(v.ptr), v.len);
  } else {
    out = v;
  }
  ++column_;
}

StreamReader& StreamReader::operator>>(bool& v) {
  extract<BooleanType>(v, ConvertedType::NONE, "bool");
  return *this;
}

StreamReader& StreamReader::operator>>(std::int32_t& v) {
  extract<Int32Type>(v, ConvertedType::INT_32, "int32_t");
  return *this;
}

StreamReader& StreamReader::operator>>(std::int64_t& v) {
  extract<Int64Type>(v, ConvertedType::INT_64, "int64_t");
  return *this;
}

StreamReader& StreamReader::operator>>(float& v) {
  extract<FloatType>(v, ConvertedType::NONE, "float");
  return *this;
}

StreamReader& StreamReader::operator>>(std::string& v) {
  extract<ByteArrayType>(v, ConvertedType::UTF8, "string");
  return *this;
}

StreamReader& StreamReader::operator>>(EndRowType) {
  EndRow();
  return *this;
}

void StreamReader::EndRow() {
  if (eof_) throw ParquetException("Cannot end row: no more rows");
  int n = num_columns();
  // Requiring every column keeps their readers in step, which lets column 0 alone decide below
  // whether the row group has more rows.
  if (column_ != n) {
    throw ParquetException("Cannot end row with " + std::to_string(column_) + " of " + std::to_string(n) +
                           " columns read");
  }
  column_ = 0;
  ++row_;
  if (!columns_[0]->more()) advanceRowGroup();
}

void StreamReader::Close() { reader_->Close(); }

}  // namespace talvek::pq
