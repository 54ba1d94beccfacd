/*
 * Turns compact-protocol bytes into values and back, one field at a time. The Reader holds a
 * cursor that moves forward as values are consumed; readStruct hands a field's id and type to a
 * callback, which passes the type on to a read method or to skip, and bad input ends in fail,
 * which throws. The Writer appends to one string and keeps a stack of last field ids, so a begin
 * call for a struct must be matched by structEnd. A list has no end call: its elements directly
 * follow its header.
 */
#include "pq/Thrift.h"

#include <cstring>

#include "pq/Types.h"

namespace talvek::pq::thrift {

void Reader::fail(const std::string& what) { throw ParquetException("Invalid Parquet metadata: " + what); }

std::uint8_t Reader::byte() {
  if (p_ >= end_) fail("Thrift data ends unexpectedly");
  return *p_++;
}

// Takes seven payload bits per byte, lowest group first, with the top bit set while more follow:
// 0xAC 0x02 gives 44 + (2 << 7) = 300. The callers ask for at most 10 bytes, which keeps the shift
// at 63 or below.
std::uint64_t Reader::varint(int maxBytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < maxBytes; ++i) {
    std::uint8_t b = byte();
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  fail("Thrift varint too long");
}

void Reader::expect(std::uint8_t type, std::uint8_t want, const char* what) {
  if (type != want) fail(std::string("Thrift field of wrong type for ") + what);
}

bool Reader::readBool(std::uint8_t fieldType) {
  if (fieldType == kTrue) return true;
  if (fieldType == kFalse) return false;
  fail("Thrift field of wrong type for a bool");
}

std::int32_t Reader::readI32(std::uint8_t type) {
  // A byte is stored raw, without zigzag.
  if (type == kByte) return static_cast<std::int8_t>(byte());
  if (type != kI32 && type != kI16) fail("Thrift field of wrong type for an i32");
  // Five bytes can carry 35 bits, so the decoded value may still lie outside 32 bits and is
  // checked before the cast.
  std::int64_t v = zigzag(varint(5));
  if (v < INT32_MIN || v > INT32_MAX) fail("Thrift i32 out of range");
  return static_cast<std::int32_t>(v);
}

std::int64_t Reader::readI64(std::uint8_t type) {
  if (type == kI32 || type == kI16 || type == kByte) return readI32(type);
  expect(type, kI64, "an i64");
  return zigzag(varint(10));
}

std::string Reader::readString(std::uint8_t type) {
  expect(type, kBinary, "a string");
  std::uint64_t n = varint(5);
  if (n > remaining()) fail("Thrift string longer than the metadata");
  std::string s(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
  p_ += n;
  return s;
}

std::uint32_t Reader::readListBegin(std::uint8_t type, std::uint8_t& elementType) {
  if (type != kList && type != kSet) fail("Thrift field of wrong type for a list");
  std::uint8_t b = byte();
  elementType = b & 0x0f;
  std::uint64_t n = b >> 4;
  // Sizes up to 14 share the byte with the element type, so 0x35 is three kI32 elements; 15 marks
  // a separate varint size.
  if (n == 15) n = varint(5);
  if (n > remaining()) fail("Thrift list size " + std::to_string(n) + " exceeds the metadata");
  return static_cast<std::uint32_t>(n);
}

void Reader::skip(std::uint8_t type, int depth) {
  if (depth > kMaxDepth) fail("Thrift structures nested too deeply");
  switch (type) {
    // As a struct field the value sits in the field header, so there is nothing left to consume.
    case kTrue:
    case kFalse: return;
    case kByte: byte(); return;
    case kI16:
    case kI32: varint(5); return;
    case kI64: varint(10); return;
    case kDouble:
      if (remaining() < 8) fail("Thrift data ends unexpectedly");
      p_ += 8;
      return;
    case kBinary: {
      std::uint64_t n = varint(5);
      if (n > remaining()) fail("Thrift string longer than the metadata");
      p_ += n;
      return;
    }
    case kList:
    case kSet: {
      std::uint8_t et;
      std::uint32_t n = readListBegin(type, et);
      for (std::uint32_t i = 0; i < n; ++i) {
        if (et == kTrue || et == kFalse) {
          byte();  // list elements of type bool take one byte each
        } else {
          skip(et, depth + 1);
        }
      }
      return;
    }
    case kMap: {
      std::uint64_t n = varint(5);
      // An empty map ends here, without the byte of key and value types that follows a non-zero
      // size.
      if (n == 0) return;
      // An entry takes at least one byte for its key and one for its value.
      if (n > remaining() / 2) fail("Thrift map size exceeds the metadata");
      std::uint8_t kv = byte();
      for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint8_t t : {static_cast<std::uint8_t>(kv >> 4), static_cast<std::uint8_t>(kv & 0x0f)}) {
          if (t == kTrue || t == kFalse) {
            byte();
          } else {
            skip(t, depth + 1);
          }
        }
      }
      return;
    }
    case kStruct: readStruct(depth, [this](std::int16_t, std::uint8_t t, int d) { skip(t, d); }); return;
    default: fail("unknown Thrift type " + std::to_string(type));
  }
}

void Writer::varint(std::uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

// Writes the id as a step from the previous one where that fits in four bits: kI32 field 3 after
// field 1 gives 0x25. A zero high nibble tells readStruct that the full id follows, which covers
// steps above 15 and ids that do not rise.
void Writer::fieldHeader(std::int16_t id, std::uint8_t type) {
  std::int16_t& last = lastIds_.back();
  int delta = id - last;
  if (delta > 0 && delta <= 15) {
    out_.push_back(static_cast<char>((delta << 4) | type));
  } else {
    out_.push_back(static_cast<char>(type));
    varint(zigzag(id));
  }
  last = id;
}

void Writer::fieldI32(std::int16_t id, std::int32_t v) {
  fieldHeader(id, kI32);
  varint(zigzag(v));
}

void Writer::fieldI64(std::int16_t id, std::int64_t v) {
  fieldHeader(id, kI64);
  varint(zigzag(v));
}

void Writer::fieldByte(std::int16_t id, std::int8_t v) {
  fieldHeader(id, kByte);
  out_.push_back(static_cast<char>(v));
}

void Writer::fieldBool(std::int16_t id, bool v) { fieldHeader(id, v ? kTrue : kFalse); }

void Writer::fieldString(std::int16_t id, std::string_view v) {
  fieldHeader(id, kBinary);
  listString(v);
}

void Writer::fieldStructBegin(std::int16_t id) {
  fieldHeader(id, kStruct);
  lastIds_.push_back(0);
}

void Writer::fieldListBegin(std::int16_t id, std::uint8_t elementType, std::uint32_t size) {
  fieldHeader(id, kList);
  if (size < 15) {
    out_.push_back(static_cast<char>((size << 4) | elementType));
  } else {
    out_.push_back(static_cast<char>(0xf0 | elementType));
    varint(size);
  }
}

void Writer::listStructBegin() { lastIds_.push_back(0); }

void Writer::listI32(std::int32_t v) { varint(zigzag(v)); }

void Writer::listString(std::string_view v) {
  varint(v.size());
  out_.append(v.data(), v.size());
}

void Writer::structEnd() {
  out_.push_back(static_cast<char>(kStop));
  // The outermost entry is reset, not popped: fieldHeader needs a back() to read, and a further
  // top-level struct then starts from id 0.
  if (lastIds_.size() > 1) {
    lastIds_.pop_back();
  } else {
    lastIds_.back() = 0;
  }
}

}  // namespace talvek::pq::thrift
