#pragma once
// Thrift compact protocol, the subset Parquet metadata uses. The reader is bounded: it never
// reads past its buffer, limits struct nesting, and rejects containers larger than the bytes
// left (every element takes at least one byte), so no allocation follows an unchecked count.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvek::pq::thrift {

enum CType : std::uint8_t {
  kStop = 0,
  kTrue = 1,
  kFalse = 2,
  kByte = 3,
  kI16 = 4,
  kI32 = 5,
  kI64 = 6,
  kDouble = 7,
  kBinary = 8,
  kList = 9,
  kSet = 10,
  kMap = 11,
  kStruct = 12,
};

inline constexpr int kMaxDepth = 32;

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size), begin_(data) {}
  std::size_t position() const { return static_cast<std::size_t>(p_ - begin_); }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  // Reads a whole struct; onField(id, type) must consume the field's value (or call skip).
  template <typename F>
  void readStruct(int depth, F&& onField) {
    if (depth > kMaxDepth) fail("Thrift structures nested too deeply");
    std::int16_t last = 0;
    for (;;) {
      std::uint8_t b = byte();
      std::uint8_t type = b & 0x0f;
      if (type == kStop) return;
      std::int16_t id;
      if (b >> 4) {
        id = static_cast<std::int16_t>(last + (b >> 4));
      } else {
        id = static_cast<std::int16_t>(zigzag(varint(3)));
      }
      last = id;
      onField(id, type, depth + 1);
    }
  }

  bool readBool(std::uint8_t fieldType);  // a struct field's bool lives in its type nibble
  std::int32_t readI32(std::uint8_t type);
  std::int64_t readI64(std::uint8_t type);
  std::string readString(std::uint8_t type);
  // Returns the element count (checked against the bytes left) and the element type.
  std::uint32_t readListBegin(std::uint8_t type, std::uint8_t& elementType);
  void skip(std::uint8_t type, int depth);

  [[noreturn]] static void fail(const std::string& what);

 private:
  std::uint8_t byte();
  std::uint64_t varint(int maxBytes);
  static std::int64_t zigzag(std::uint64_t v) { return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1)); }
  void expect(std::uint8_t type, std::uint8_t want, const char* what);

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  const std::uint8_t* begin_;
};

class Writer {
 public:
  void fieldI32(std::int16_t id, std::int32_t v);
  void fieldI64(std::int16_t id, std::int64_t v);
  void fieldByte(std::int16_t id, std::int8_t v);
  void fieldBool(std::int16_t id, bool v);
  void fieldString(std::int16_t id, std::string_view v);
  void fieldStructBegin(std::int16_t id);
  void fieldListBegin(std::int16_t id, std::uint8_t elementType, std::uint32_t size);
  void listStructBegin();  // a struct element of a list
  void listI32(std::int32_t v);
  void listString(std::string_view v);
  void structEnd();  // writes the stop byte and leaves the struct

  std::string& buffer() { return out_; }

 private:
  void fieldHeader(std::int16_t id, std::uint8_t type);
  void varint(std::uint64_t v);
  static std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
  }
  std::string out_;
  std::vector<std::int16_t> lastIds_{0};
};

}  // namespace talvek::pq::thrift
