/*
 * Builds test columns, writes them to a Parquet file and compares them with what a reader found in
 * it. Each column keeps its C++ values in a vector picked by its type; writeOurFile streams them
 * row by row, and the form overloads turn the same values into JSON. A reader's result reaches
 * readBackDifferences as JSON of the same shape, whether a Node script or C++ code produced it. A
 * type added here needs matching cases in insert, forms, rowCount and typeName, because each of
 * them switches on the type by itself.
 */
#pragma once

// Files of our writer with edge values of every column type, the lossless JSON form of their values
// (shared with interop/tools.mjs), and the Node-run independent readers: used by the interop tests and
// by the program that passes files between builds for different machines.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pq/pq.h"

namespace pq_interop {

namespace fs = std::filesystem;
namespace pq = talvek::pq;
using nlohmann::json;

// Single quotes keep the shell from expanding anything inside them. A quote in the text closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty string gives
// '', which still counts as an argument.
inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A file that cannot be opened reads as "", the same as an empty one; json::parse then throws on
// it.
inline std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `node <script> <args...>` with the npm tools on NODE_PATH; stdout goes to outFile.
// Returns "" on success, else the exit status and the script's error output.
inline std::string runNode(const std::string& nodeModules, const fs::path& script, const std::vector<std::string>& args,
                           const fs::path& outFile) {
  // Error output goes to its own file beside outFile, so warnings from Node cannot mix with the
  // JSON on stdout. The directory of outFile must exist, or the shell cannot open either file.
  fs::path errFile = outFile.string() + ".stderr";
  std::string cmd = "NODE_PATH=" + shellQuote(nodeModules) + " node " + shellQuote(script.string());
  for (const auto& a : args) cmd += " " + shellQuote(a);
  cmd += " >" + shellQuote(outFile.string()) + " 2>" + shellQuote(errFile.string());
  // On POSIX this is the raw wait status, so a script that exits with 1 is reported as 256.
  int status = std::system(cmd.c_str());
  if (status == 0) return "";
  return "`" + cmd + "` exited with status " + std::to_string(status) + ":\n" + readText(errFile);
}

// JSON forms shared with tools.mjs: INT64 as a decimal string, FLOAT/DOUBLE as the hex of their bits,
// byte arrays as the hex of their bytes.
inline std::string hexBytes(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // High half first, always two digits per byte: 0x0a becomes "0a". Equal strings therefore mean
    // equal bytes and equal lengths.
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}
// Pads with zeros to the given width: 1.5f gives "3fc00000" and 0.0f gives "00000000". The buffer
// holds the 16 digits of a 64-bit value and the closing NUL, so digits must not exceed 16.
inline std::string hexBits(std::uint64_t bits, int digits) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%0*llx", digits, static_cast<unsigned long long>(bits));
  return buf;
}
inline json form(bool v) { return v; }
inline json form(std::int32_t v) { return v; }
// A JavaScript number is a double and holds integers exactly just up to 2^53, so a 64-bit value
// travels as text.
inline json form(std::int64_t v) { return std::to_string(v); }
// Comparing bits tells -0.0f ("80000000") from 0.0f and lets a NaN equal itself; JSON numbers have
// no form for NaN or infinity.
inline json form(float v) { return hexBits(std::bit_cast<std::uint32_t>(v), 8); }
inline json form(double v) { return hexBits(std::bit_cast<std::uint64_t>(v), 16); }
inline json form(const std::string& v) { return hexBytes(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()); }
// Gives the same form as the std::string overload, so strings we wrote compare directly with the
// byte arrays a reader returns.
inline json form(const pq::ByteArray& v) { return hexBytes(v.ptr, v.len); }

// These names are compared with the type names in a reader's JSON, so both sides must spell them
// alike.
inline const char* typeName(pq::Type t) {
  switch (t) {
    case pq::Type::BOOLEAN: return "BOOLEAN";
    case pq::Type::INT32: return "INT32";
    case pq::Type::INT64: return "INT64";
    case pq::Type::FLOAT: return "FLOAT";
    case pq::Type::DOUBLE: return "DOUBLE";
    case pq::Type::BYTE_ARRAY: return "BYTE_ARRAY";
    default: return "other";
  }
}

// The first difference between two columns of values in the JSON form, or "" when they are equal.
inline std::string firstDifference(const json& expected, const json& actual) {
  if (!expected.is_array() || !actual.is_array()) return "not arrays";
  // The common length keeps the index inside both arrays. Expected [1,2,3] against [1,5] names row
  // 1; against [1,2] the loop finds nothing and the length check reports "2 values, expected 3".
  std::size_t n = std::min(expected.size(), actual.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (expected[i] != actual[i]) {
      return "row " + std::to_string(i) + " expected " + expected[i].dump() + " got " + actual[i].dump();
    }
  }
  if (expected.size() != actual.size()) {
    return std::to_string(actual.size()) + " values, expected " + std::to_string(expected.size());
  }
  return "";
}

// One column of a file we write: its values in the JSON form, and how to insert row r.
struct OurColumn {
  std::string name;
  pq::Type type = pq::Type::INT64;
  pq::ConvertedType converted = pq::ConvertedType::NONE;
  // The vector that matches type holds the rows and the others stay empty. Types without a vector
  // of their own fall to strings in insert, forms and rowCount.
  std::vector<bool> bools;
  std::vector<std::int32_t> ints;
  std::vector<std::int64_t> longs;
  std::vector<float> floats;
  std::vector<std::string> strings;

  // Needs r below the size of the chosen vector; the index is not checked.
  void insert(pq::StreamWriter& w, std::size_t r) const {
    switch (type) {
      case pq::Type::BOOLEAN: w << static_cast<bool>(bools[r]); break;
      case pq::Type::INT32: w << ints[r]; break;
      case pq::Type::INT64: w << longs[r]; break;
      case pq::Type::FLOAT: w << floats[r]; break;
      default: w << strings[r]; break;
    }
  }
  json forms() const {
    // Starts as an array because a default json is null: with zero rows it would stay null and
    // firstDifference would answer "not arrays".
    json out = json::array();
    switch (type) {
      case pq::Type::BOOLEAN:
        for (bool v : bools) out.push_back(form(v));
        break;
      case pq::Type::INT32:
        for (auto v : ints) out.push_back(form(v));
        break;
      case pq::Type::INT64:
        for (auto v : longs) out.push_back(form(v));
        break;
      case pq::Type::FLOAT:
        for (auto v : floats) out.push_back(form(v));
        break;
      default:
        for (const auto& v : strings) out.push_back(form(v));
        break;
    }
    return out;
  }
};

inline OurColumn makeColumn(std::string name, pq::Type type, pq::ConvertedType converted) {
  OurColumn c;
  c.name = std::move(name);
  c.type = type;
  c.converted = converted;
  return c;
}
inline OurColumn boolColumn(std::string name) {
  return makeColumn(std::move(name), pq::Type::BOOLEAN, pq::ConvertedType::NONE);
}
inline OurColumn int32Column(std::string name) {
  return makeColumn(std::move(name), pq::Type::INT32, pq::ConvertedType::INT_32);
}
inline OurColumn int64Column(std::string name) {
  return makeColumn(std::move(name), pq::Type::INT64, pq::ConvertedType::INT_64);
}
inline OurColumn floatColumn(std::string name) {
  return makeColumn(std::move(name), pq::Type::FLOAT, pq::ConvertedType::NONE);
}
inline OurColumn stringColumn(std::string name) {
  return makeColumn(std::move(name), pq::Type::BYTE_ARRAY, pq::ConvertedType::UTF8);
}

// Must pick the same vector as insert, since writeOurFile uses this count as the limit for its row
// index.
inline std::size_t rowCount(const OurColumn& c) {
  switch (c.type) {
    case pq::Type::BOOLEAN: return c.bools.size();
    case pq::Type::INT32: return c.ints.size();
    case pq::Type::INT64: return c.longs.size();
    case pq::Type::FLOAT: return c.floats.size();
    default: return c.strings.size();
  }
}

inline void writeOurFile(const fs::path& path, const std::vector<OurColumn>& columns) {
  pq::schema::NodeVector fields;
  for (const auto& c : columns) {
    fields.push_back(pq::schema::PrimitiveNode::Make(c.name, pq::Repetition::REQUIRED, c.type, c.converted));
  }
  auto root = pq::schema::GroupNode::Make("schema", pq::Repetition::REQUIRED, fields);
  auto sink = pq::FileOutputStream::Open(path.string());
  pq::StreamWriter writer(pq::FileWriter::Open(sink, root));
  // The first column sets the row count for the file, so every other column needs at least as many
  // values. An empty column list throws here.
  std::size_t rows = rowCount(columns.at(0));
  for (std::size_t r = 0; r < rows; ++r) {
    // Values go in schema order, one per column, before EndRow ends the row.
    for (const auto& c : columns) c.insert(writer, r);
    writer << pq::EndRow;
  }
  // The footer is the last part of a Parquet file, so the writer has to finish before the sink is
  // closed.
  writer.Close();
  sink->Close();
}

// Edge values of every type; the row count is that of the longest list, the others cycle.
inline std::vector<OurColumn> edgeCaseColumns(std::size_t rows) {
  // Each list fills the first rows, and later rows get values computed from the row number. The
  // longest list has 11 entries, so fewer than 11 rows leave some edge values out.
  const std::vector<std::int32_t> ints = {
      0, 1, -1, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(), 123456789};
  // 2^53 + 1 is the first positive integer a double cannot hold: a reader that goes through one
  // returns 9007199254740992 instead of ...993.
  const std::vector<std::int64_t> longs = {0,
                                           -1,
                                           std::numeric_limits<std::int64_t>::max(),
                                           std::numeric_limits<std::int64_t>::min(),
                                           1LL << 53,
                                           (1LL << 53) + 1,
                                           -9007199254740993LL};
  const std::vector<float> floats = {0.0f,
                                     -0.0f,
                                     1.5f,
                                     -3.25e-3f,
                                     std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity(),
                                     std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::denorm_min(),
                                     std::numeric_limits<float>::max(),
                                     std::numeric_limits<float>::lowest(),
                                     0.1f};
  using namespace std::string_literals;
  // The s suffix keeps NUL bytes; a plain literal would end at the first one, making "a\0b" just
  // "a". The last entry has 70004 bytes, more than a 16-bit length can count.
  const std::vector<std::string> strings = {
      ""s,           "\0"s,          "a\0b"s,         "\0\0tail"s,
      "trailing\0"s, "Überlast µs"s, "fault 0x2310"s, std::string(70000, 'x') + "\0"s + "end"s};
  auto ts = int64Column("timestamp");
  auto flag = boolColumn("running");
  auto status = int32Column("status");
  auto counter = int64Column("counter");
  auto speed = floatColumn("speed");
  auto text = stringColumn("message");
  for (std::size_t r = 0; r < rows; ++r) {
    ts.longs.push_back(1760000000000LL + static_cast<std::int64_t>(r) * 50);
    // Mixes short and long runs: rows 0 to 8 repeat true, false, false, while rows 9 to 17 are all
    // true.
    flag.bools.push_back(r % 3 == 0 || (r / 9) % 2 == 1);
    // The cast keeps the low 32 bits of the product, so values spread over both signs: row 6 gives
    // -1253254618.
    status.ints.push_back(r < ints.size() ? ints[r] : static_cast<std::int32_t>(r * 2654435761u));
    counter.longs.push_back(r < longs.size() ? longs[r] : static_cast<std::int64_t>(r * 0x9E3779B97F4A7C15ull));
    speed.floats.push_back(r < floats.size() ? floats[r] : static_cast<float>(r) / 7.0f);
    // Computed strings also end in a NUL: row 8 is "row 8" plus one, 6 bytes in all.
    text.strings.push_back(r < strings.size() ? strings[r] : "row " + std::to_string(r) + std::string(1, '\0'));
  }
  // Callers reach the message column as index 5, so this order matters to them.
  return {ts, flag, status, counter, speed, text};
}

// What differs between the columns we wrote and a reader's account of the file ({"rows", "columns": [{"name",
// "type", "required", "string", "values"}]}, as read-parquet.mjs prints it): names, types, REQUIRED, the
// string annotation and every value. Empty when the file read back exactly.
inline std::vector<std::string> readBackDifferences(const std::vector<OurColumn>& columns, const json& got) {
  std::vector<std::string> out;
  auto rows = static_cast<std::int64_t>(rowCount(columns.at(0)));
  if (got.at("rows").get<std::int64_t>() != rows) {
    out.push_back(std::to_string(got.at("rows").get<std::int64_t>()) + " rows, expected " + std::to_string(rows));
  }
  const json& cols = got.at("columns");
  if (cols.size() != columns.size()) {
    out.push_back(std::to_string(cols.size()) + " columns, expected " + std::to_string(columns.size()));
    // Columns are paired by index below, so with different counts there is no sound pairing. A
    // wrong row count alone does not stop the comparison.
    return out;
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& c = columns[i];
    // The index is part of the label because two columns may share a name.
    std::string what = "column " + std::to_string(i) + " \"" + c.name + "\"";
    if (cols[i].at("name") != c.name) out.push_back(what + " is named " + cols[i].at("name").dump());
    if (cols[i].at("type") != typeName(c.type)) out.push_back(what + " has type " + cols[i].at("type").dump());
    if (!cols[i].at("required").get<bool>()) out.push_back(what + " is not REQUIRED");
    if (c.type == pq::Type::BYTE_ARRAY && !cols[i].at("string").get<bool>()) {
      out.push_back(what + " lacks the UTF8 annotation");
    }
    std::string difference = firstDifference(c.forms(), cols[i].at("values"));
    if (!difference.empty()) out.push_back(what + ": " + difference);
  }
  return out;
}

}  // namespace pq_interop
