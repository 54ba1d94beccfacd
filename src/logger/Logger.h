#pragma once
// Record types and the record log file format: a record type lists its persistent members in
// a static fields() tuple, from which the Parquet schema and the row steps are derived.
// Columns are identified by position, never by name: column 0 is always the write time.

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "pq/pq.h"

class Logger {
 public:
  // One persistent column of record type T, holding a member of value type V.
  template <typename T, typename V>
  struct Field {
    const char* name;
    V T::*member;
  };

  template <typename T, typename V>
  static constexpr Field<T, V> field(const char* name, V T::*member) {
    return Field<T, V>{name, member};
  }

  // The REQUIRED column node of value type V: bool, int, long, long long, float or std::string.
  template <typename V>
  static std::shared_ptr<talvek::pq::schema::Node> makeNode(const char* name) {
    using talvek::pq::ConvertedType;
    using talvek::pq::Type;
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
  static std::shared_ptr<talvek::pq::schema::Node> nodeFor(const Field<T, V>& f) {
    return makeNode<V>(f.name);
  }

  // The file schema of T: "timestamp" (the write time), then T::fields() in order.
  template <typename T>
  static std::shared_ptr<talvek::pq::schema::Node> buildSchema() {
    talvek::pq::schema::NodeVector nodes{makeNode<long long>("timestamp")};
    std::apply([&](const auto&... f) { (nodes.push_back(nodeFor(f)), ...); }, T::fields());
    return talvek::pq::schema::GroupNode::Make("schema", talvek::pq::Repetition::REQUIRED, nodes,
                                               talvek::pq::ConvertedType::NONE, -1);
  }

  template <typename V>
  static void writeValue(talvek::pq::StreamWriter& w, const V& v) {
    if constexpr (std::is_same_v<V, int>) {
      w << static_cast<std::int32_t>(v);
    } else if constexpr (std::is_same_v<V, long> || std::is_same_v<V, long long>) {
      w << static_cast<std::int64_t>(v);
    } else {
      w << v;
    }
  }

  template <typename V>
  static void readValue(talvek::pq::StreamReader& r, V& v) {
    if constexpr (std::is_same_v<V, int>) {
      std::int32_t tmp = 0;
      r >> tmp;
      v = tmp;
    } else if constexpr (std::is_same_v<V, long> || std::is_same_v<V, long long>) {
      std::int64_t tmp = 0;
      r >> tmp;
      v = static_cast<V>(tmp);
    } else {
      r >> v;
    }
  }

  // One row: the write time, every field in order, the end of the row.
  template <typename T>
  static void writeRow(talvek::pq::StreamWriter& w, std::int64_t writeTime, const T& record) {
    w << writeTime;
    std::apply([&](const auto&... f) { (writeValue(w, record.*(f.member)), ...); }, T::fields());
    w << talvek::pq::EndRow;
  }

  // One row of a file with `columns` columns: fields beyond the file's last column keep the
  // values of a default-constructed T.
  template <typename T>
  static std::pair<std::int64_t, T> readRow(talvek::pq::StreamReader& r, int columns) {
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

  // True when the size of the file can be read and is larger than 11 bytes; never raises.
  static bool hasFooter(const std::string& path);
  // True when the file opens for reading.
  static bool fileExists(const std::string& path);

 private:
  static std::shared_ptr<talvek::pq::schema::Node> primitive(const char* name, talvek::pq::Type type,
                                                             talvek::pq::ConvertedType converted);
};
