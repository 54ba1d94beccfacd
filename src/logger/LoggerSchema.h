/*
 * Derives a Parquet schema from T::fields() and moves single records through the stream writer and
 * reader. The column order is the contract that ties it together: the write time comes first, then
 * the fields in the order of T::fields(), and buildSchema, writeRow and readRow all follow it.
 * PqColumn gives the column-wise reads the typed reader for a member type, and its types have to
 * agree with those makeNode puts into the schema.
 */
#pragma once
// A record type's Parquet schema and its row-wise steps.

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "logger/LoggerCore.h"
#include "pq/Schema.h"
#include "pq/StreamReader.h"
#include "pq/StreamWriter.h"

namespace talvek::logger_detail {

// The Parquet column of a record member of value type V: its reader type, converted type and the
// name a row-wise read gives it in messages.
template <typename V>
struct PqColumn {
  // The condition depends on V, so it fails only when an unsupported member type is actually used,
  // not when the header is included.
  static_assert(sizeof(V) == 0, "no column type for this member type");
};
template <>
struct PqColumn<bool> {
  using D = talvek::pq::BooleanType;
  static constexpr talvek::pq::ConvertedType converted = talvek::pq::ConvertedType::NONE;
  static constexpr const char* what = "bool";
};
template <>
struct PqColumn<int> {
  using D = talvek::pq::Int32Type;
  static constexpr talvek::pq::ConvertedType converted = talvek::pq::ConvertedType::INT_32;
  static constexpr const char* what = "int32_t";
};
template <>
struct PqColumn<long long> {
  static_assert(sizeof(long long) == 8);
  using D = talvek::pq::Int64Type;
  static constexpr talvek::pq::ConvertedType converted = talvek::pq::ConvertedType::INT_64;
  static constexpr const char* what = "int64_t";
};
// Where long is 32 bits (Windows) there is no long column: a full specialisation's assertion would fire
// even unused, and makeNode names the fix for a column that tries.
#if LONG_MAX == LLONG_MAX
template <>
struct PqColumn<long> : PqColumn<long long> {};
#endif
template <>
struct PqColumn<float> {
  using D = talvek::pq::FloatType;
  static constexpr talvek::pq::ConvertedType converted = talvek::pq::ConvertedType::NONE;
  static constexpr const char* what = "float";
};
template <>
struct PqColumn<std::string> {
  using D = talvek::pq::ByteArrayType;
  static constexpr talvek::pq::ConvertedType converted = talvek::pq::ConvertedType::UTF8;
  static constexpr const char* what = "string";
};

}  // namespace talvek::logger_detail

template <typename V>
inline std::shared_ptr<talvek::pq::schema::Node> Logger::makeNode(const char* name) {
  using talvek::pq::ConvertedType;
  using talvek::pq::Type;
  // These pairs must match PqColumn and checkType; a type changed in one place alone would make
  // the column-wise reads reject files written with this schema.
  if constexpr (std::is_same_v<V, bool>) {
    return primitive(name, Type::BOOLEAN, ConvertedType::NONE);
  } else if constexpr (std::is_same_v<V, int>) {
    return primitive(name, Type::INT32, ConvertedType::INT_32);
  } else if constexpr (std::is_same_v<V, long> || std::is_same_v<V, long long>) {
    static_assert(sizeof(V) == 8, "64-bit columns need a 64-bit type; use long long");
    return primitive(name, Type::INT64, ConvertedType::INT_64);
  } else if constexpr (std::is_same_v<V, float>) {
    return primitive(name, Type::FLOAT, ConvertedType::NONE);
  } else if constexpr (std::is_same_v<V, std::string>) {
    return primitive(name, Type::BYTE_ARRAY, ConvertedType::UTF8);
  } else {
    static_assert(sizeof(V) == 0, "no column type for this member type");
  }
}

template <typename T, typename V>
inline std::shared_ptr<talvek::pq::schema::Node> Logger::nodeFor(const Field<T, V>& f) {
  return makeNode<V>(f.name);
}

template <typename T>
inline std::shared_ptr<talvek::pq::schema::Node> Logger::buildSchema() {
  // For fields a and b the columns are timestamp, a, b at positions 0, 1, 2, which is why readers
  // start counting fields at 1.
  talvek::pq::schema::NodeVector nodes{makeNode<long long>("timestamp")};
  std::apply([&](const auto&... f) { (nodes.push_back(nodeFor(f)), ...); }, T::fields());
  return talvek::pq::schema::GroupNode::Make("schema", talvek::pq::Repetition::REQUIRED, nodes,
                                             talvek::pq::ConvertedType::NONE, -1);
}

template <typename V>
inline void Logger::writeValue(talvek::pq::StreamWriter& w, const V& v) {
  if constexpr (std::is_same_v<V, int>) {
    w << static_cast<std::int32_t>(v);
  } else if constexpr (std::is_same_v<V, long> || std::is_same_v<V, long long>) {
    // std::int64_t is the same type as only one of long and long long; the cast gives the stream
    // one fixed type for both.
    w << static_cast<std::int64_t>(v);
  } else {
    w << v;
  }
}

template <typename V>
inline void Logger::readValue(talvek::pq::StreamReader& r, V& v) {
  if constexpr (std::is_same_v<V, int>) {
    std::int32_t tmp = 0;
    r >> tmp;
    v = tmp;
  } else if constexpr (std::is_same_v<V, long> || std::is_same_v<V, long long>) {
    // The value is read into an exact std::int64_t first, since a reference to it cannot bind to
    // the other 64-bit type.
    std::int64_t tmp = 0;
    r >> tmp;
    v = static_cast<V>(tmp);
  } else {
    r >> v;
  }
}

// EndRow closes the row, so it has to follow the last field.
template <typename T>
inline void Logger::writeRow(talvek::pq::StreamWriter& w, std::int64_t writeTime, const T& record) {
  w << writeTime;
  std::apply([&](const auto&... f) { (writeValue(w, record.*(f.member)), ...); }, T::fields());
  w << talvek::pq::EndRow;
}

// columns is the number of columns to expect, write time included. With 3 columns and 4 fields,
// the first two fields are read and the last two keep their defaults from T{}; EndRow then moves
// on to the next row.
template <typename T>
inline std::pair<std::int64_t, T> Logger::readRow(talvek::pq::StreamReader& r, int columns) {
  std::int64_t writeTime = 0;
  r >> writeTime;
  T record{};
  int column = 1;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          if (column < columns) readValue(r, record.*(fd.member));
          ++column;
        };
        (one(f), ...);
      },
      T::fields());
  r >> talvek::pq::EndRow;
  return {writeTime, std::move(record)};
}
