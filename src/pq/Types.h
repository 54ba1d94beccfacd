#pragma once
// Parquet enums and value types shared by the reader and the writer.
// Enum values are the ones the format stores on disk (Thrift), except ConvertedType::NONE.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace talvek::pq {

// Every malformed file, unsupported feature and misuse of the stream facades raises this.
class ParquetException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Type : int {
  BOOLEAN = 0,
  INT32 = 1,
  INT64 = 2,
  INT96 = 3,
  FLOAT = 4,
  DOUBLE = 5,
  BYTE_ARRAY = 6,
  FIXED_LEN_BYTE_ARRAY = 7,
};

enum class ConvertedType : int {
  NONE = -1,  // no converted type stored
  UTF8 = 0,
  MAP = 1,
  MAP_KEY_VALUE = 2,
  LIST = 3,
  ENUM = 4,
  DECIMAL = 5,
  DATE = 6,
  TIME_MILLIS = 7,
  TIME_MICROS = 8,
  TIMESTAMP_MILLIS = 9,
  TIMESTAMP_MICROS = 10,
  UINT_8 = 11,
  UINT_16 = 12,
  UINT_32 = 13,
  UINT_64 = 14,
  INT_8 = 15,
  INT_16 = 16,
  INT_32 = 17,
  INT_64 = 18,
  JSON = 19,
  BSON = 20,
  INTERVAL = 21,
};

enum class Repetition : int { REQUIRED = 0, OPTIONAL = 1, REPEATED = 2 };

enum class Encoding : int {
  PLAIN = 0,
  PLAIN_DICTIONARY = 2,
  RLE = 3,
  BIT_PACKED = 4,
  DELTA_BINARY_PACKED = 5,
  DELTA_LENGTH_BYTE_ARRAY = 6,
  DELTA_BYTE_ARRAY = 7,
  RLE_DICTIONARY = 8,
  BYTE_STREAM_SPLIT = 9,
};

enum class Compression : int {
  UNCOMPRESSED = 0,
  SNAPPY = 1,
  GZIP = 2,
  LZO = 3,
  BROTLI = 4,
  LZ4 = 5,
  ZSTD = 6,
  LZ4_RAW = 7,
};

enum class PageType : int { DATA_PAGE = 0, INDEX_PAGE = 1, DICTIONARY_PAGE = 2, DATA_PAGE_V2 = 3 };

std::string toString(Type t);
std::string toString(ConvertedType t);
std::string toString(Repetition r);
std::string toString(Encoding e);
std::string toString(Compression c);

// 12-byte legacy timestamp value, three little-endian 32-bit words as stored.
struct Int96 {
  std::uint32_t value[3];
};

// Views into a reader's page buffers; valid until the next ReadBatch on the same
// column reader, or until that reader is destroyed.
struct ByteArray {
  std::uint32_t len = 0;
  const std::uint8_t* ptr = nullptr;
};
struct FixedLenByteArray {
  const std::uint8_t* ptr = nullptr;  // type_length() bytes, see ColumnDescriptor
};

// Type tags for the typed column readers.
struct BooleanType {
  using c_type = bool;
  static constexpr Type type_num = Type::BOOLEAN;
};
struct Int32Type {
  using c_type = std::int32_t;
  static constexpr Type type_num = Type::INT32;
};
struct Int64Type {
  using c_type = std::int64_t;
  static constexpr Type type_num = Type::INT64;
};
struct Int96Type {
  using c_type = Int96;
  static constexpr Type type_num = Type::INT96;
};
struct FloatType {
  using c_type = float;
  static constexpr Type type_num = Type::FLOAT;
};
struct DoubleType {
  using c_type = double;
  static constexpr Type type_num = Type::DOUBLE;
};
struct ByteArrayType {
  using c_type = ByteArray;
  static constexpr Type type_num = Type::BYTE_ARRAY;
};
struct FLBAType {
  using c_type = FixedLenByteArray;
  static constexpr Type type_num = Type::FIXED_LEN_BYTE_ARRAY;
};

}  // namespace talvek::pq
