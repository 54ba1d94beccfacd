// Reads everything a file offers through every reader; malformed input must only raise.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pq/pq.h"

using namespace talvek::pq;

namespace {
// Reads one column in batches until it ends or 64 batches have passed, at most 4096 values. D must
// match the column's physical type, because the static_cast below is unchecked; the caller's
// switch ensures that.
template <typename D>
void drain(ColumnReader& r) {
  typename D::c_type values[64];
  std::int64_t got = 0;
  // Bounded so that a long RLE run cannot keep the fuzzer busy.
  for (int batches = 0; batches < 64 && r.HasNext(); ++batches) {
    static_cast<TypedColumnReader<D>&>(r).ReadBatch(64, nullptr, nullptr, values, &got);
    // A batch without values means no progress, so further calls would be wasted.
    if (got < 1) break;
  }
}
}  // namespace

// The entry point libFuzzer calls for each input. ParquetException is the accepted answer to
// malformed bytes; another exception escapes and counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto reader = FileReader::OpenBuffer(data, size);
    auto meta = reader->metadata();
    // The limits of 16 groups and 16 columns bound this pass to 256 chunks, or 1,048,576 values.
    for (int g = 0; g < meta->num_row_groups() && g < 16; ++g) {
      auto rg = reader->RowGroup(g);
      for (int c = 0; c < rg->num_columns() && c < 16; ++c) {
        // Caught per column, so that one damaged chunk does not keep the others from being read.
        try {
          auto col = rg->Column(c);
          switch (col->type()) {
            case Type::BOOLEAN: drain<BooleanType>(*col); break;
            case Type::INT32: drain<Int32Type>(*col); break;
            case Type::INT64: drain<Int64Type>(*col); break;
            case Type::INT96: drain<Int96Type>(*col); break;
            case Type::FLOAT: drain<FloatType>(*col); break;
            case Type::DOUBLE: drain<DoubleType>(*col); break;
            case Type::BYTE_ARRAY: drain<ByteArrayType>(*col); break;
            case Type::FIXED_LEN_BYTE_ARRAY: drain<FLBAType>(*col); break;
          }
        } catch (const ParquetException&) {}
      }
    }
    // The stream reader over the same bytes, reading each column by its own type.
    StreamReader s(FileReader::OpenBuffer(data, size));
    for (int row = 0; row < 256 && !s.eof(); ++row) {
      for (int c = 0; c < s.num_columns(); ++c) {
        // The types come from the first reader's metadata, which describes the same bytes and
        // therefore the same columns.
        switch (meta->column(c).physical_type) {
          case Type::BOOLEAN: {
            bool v;
            s >> v;
            break;
          }
          case Type::INT32: {
            std::int32_t v;
            s >> v;
            break;
          }
          case Type::INT64: {
            std::int64_t v;
            s >> v;
            break;
          }
          case Type::FLOAT: {
            float v;
            s >> v;
            break;
          }
          // Types without a case of their own, DOUBLE and INT96 among them, also go to the string
          // overload. If it raises, the outer catch ends the run.
          default: {
            std::string v;
            s >> v;
            break;
          }
        }
      }
      // A row is ended only after each of its columns has been extracted.
      s >> EndRow;
    }
  } catch (const ParquetException&) {}
  // libFuzzer expects 0 from an input that was handled, including one that raised.
  return 0;
}
