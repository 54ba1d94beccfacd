/*
 * Reads log files column by column and turns the values back into records. getData has
 * readRowsInto append each file's rows to one result, while peekLog and forEachFile go through
 * readAllRows, which uses the same routine but keeps the write times. readBatches hands rows to a
 * callback in blocks instead of collecting them. In both routines column 0 holds the write time
 * and decides the row count, and the other columns are matched to T::fields() by position. The
 * public reads hold fileMutex throughout, and the path lock is taken inside it for one file at a
 * time.
 */
#pragma once
// The column-wise reads of a record log: whole files, time ranges, the newest records.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logger/LoggerCore.h"
#include "pq/Buffers.h"
#include "logger/LoggerFileLock.h"
#include "logger/LoggerSchema.h"
#include "pq/FileReader.h"

// The readers below are cast to their typed class with static_cast, which checks nothing at run
// time, so this has to run before the cast. A mismatch throws instead of reading values as the
// wrong type.
template <typename V>
inline void Logger::checkType(const talvek::pq::ColumnReader& reader) {
  using talvek::pq::Type;
  Type want;
  if constexpr (std::is_same_v<V, bool>) {
    want = Type::BOOLEAN;
  } else if constexpr (std::is_same_v<V, int>) {
    want = Type::INT32;
  } else if constexpr (std::is_same_v<V, long> || std::is_same_v<V, long long>) {
    want = Type::INT64;
  } else if constexpr (std::is_same_v<V, float>) {
    want = Type::FLOAT;
  } else {
    want = Type::BYTE_ARRAY;
  }
  if (reader.type() != want)
    throw talvek::pq::ParquetException("column '" + reader.descr().name + "' is " +
                                       talvek::pq::toString(reader.type()) + ", the record field needs " +
                                       talvek::pq::toString(want));
}

// The range spans every int64 value, so no row is dropped, and the pair makes readRowsInto store
// the write time in first. An absent file gives an empty vector; read errors reach the caller.
template <typename T>
inline std::vector<std::pair<std::int64_t, T>> Logger::readAllRows(const std::string& path) {
  std::vector<std::pair<std::int64_t, T>> out;
  ReadScratch scratch;
  readRowsInto<T>(path, out, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                  scratch, true);
  return out;
}

template <typename T, typename V>
inline void Logger::readFieldColumn(const std::shared_ptr<talvek::pq::RowGroupReader>& group, int column, int columns,
                                    std::int64_t n, std::vector<std::pair<std::int64_t, T>>& out, std::size_t base,
                                    const Field<T, V>& f) {
  ReadScratch scratch;
  readFieldInto<T>(*group, column, columns, n, out, base, f, scratch);
}

// Returns how many values arrived, which is less than count when the column ends early. Each round
// asks for the rest: with count 10 and a first batch of 6, the second asks for 4 and writes from
// index 6.
template <typename V>
inline std::int64_t Logger::readColumnInto(talvek::pq::ColumnReader* reader, std::int64_t count, V* values) {
  using namespace talvek::pq;
  checkType<V>(*reader);
  std::int64_t total = 0;
  auto loop = [&](auto* typed, auto* buffer, auto&& store) {
    while (total < count && reader->HasNext()) {
      std::int64_t got = 0;
      typed->ReadBatch(count - total, nullptr, nullptr, buffer + total, &got);
      if (got < 1) break;
      store(total, got);
      total += got;
    }
  };
  if constexpr (std::is_same_v<V, bool> || std::is_same_v<V, float>) {
    using R = std::conditional_t<std::is_same_v<V, bool>, BoolReader, FloatReader>;
    loop(static_cast<R*>(reader), values, [](std::int64_t, std::int64_t) {});
  } else if constexpr (std::is_same_v<V, int>) {
    std::vector<std::int32_t> tmp(static_cast<std::size_t>(count));
    loop(static_cast<Int32Reader*>(reader), tmp.data(), [&](std::int64_t at, std::int64_t got) {
      for (std::int64_t i = at; i < at + got; ++i) values[i] = tmp[static_cast<std::size_t>(i)];
    });
  } else if constexpr (std::is_same_v<V, long> || std::is_same_v<V, long long>) {
    // The reader fills std::int64_t, which is long on some platforms and long long on others; the
    // temporary array lets V be either.
    std::vector<std::int64_t> tmp(static_cast<std::size_t>(count));
    loop(static_cast<Int64Reader*>(reader), tmp.data(), [&](std::int64_t at, std::int64_t got) {
      for (std::int64_t i = at; i < at + got; ++i) values[i] = static_cast<V>(tmp[static_cast<std::size_t>(i)]);
    });
  } else {
    static_assert(std::is_same_v<V, std::string>, "no column reader for this member type");
    // Byte-array views are valid only until the next batch: copy each batch at once.
    std::vector<ByteArray> tmp(static_cast<std::size_t>(count));
    loop(static_cast<ByteArrayReader*>(reader), tmp.data(), [&](std::int64_t at, std::int64_t got) {
      for (std::int64_t i = at; i < at + got; ++i) {
        const auto& b = tmp[static_cast<std::size_t>(i)];
        values[i].assign(reinterpret_cast<const char*>(b.ptr), b.len);
      }
    });
  }
  return total;
}

template <typename T>
inline std::vector<T> Logger::getData(std::int64_t from, std::int64_t to) {
  std::vector<T> out;
  std::lock_guard<std::mutex> lock(fileMutex);
  std::vector<std::string> paths;
  try {
    paths = files.allFiles();
  } catch (const std::exception& e) {
    printFailure("getData", e.what());
    return out;
  }
  // Rows go straight into the result: one allocation, counted from the footers beforehand, instead
  // of per-file copies joined at the end. Pages never touched cost no memory.
  try {
    out.reserve(rowEstimate(paths));
    talvek::pq::buffers::adviseLarge(out.data(), out.capacity() * sizeof(T));
  } catch (const std::exception&) {
    // grows as it goes instead
  }
  ReadScratch scratch;
  for (const auto& path : paths) {
    try {
      readRowsInto<T>(path, out, from, to, scratch, false);
    } catch (const std::exception& e) {
      printFailure("getData", e.what());  // the file's rows were taken back; later files still count
    }
  }
  // The estimate is made from the paths alone and cannot allow for the time range. With room for
  // 1,000,000 rows, 400,000 results ask for the spare memory back, while 500,000 leave it.
  if (out.size() < out.capacity() / 2) out.shrink_to_fit();
  return out;
}

template <typename T>
inline std::vector<T> Logger::getAllData() {
  return getData<T>(0, std::numeric_limits<std::int64_t>::max());
}

template <typename T>
inline std::optional<T> Logger::peekLog() {
  return peekLog<T>([](const T&) { return true; });
}

// Files are walked from the last name to the first, but rows within a file run forwards, so a
// later match replaces an earlier one. If rows 4 and 9 of a file match, row 9 is returned and the
// files before it are not opened. The predicate runs under fileMutex, which is not recursive, so
// it must not call a method that locks it.
template <typename T, typename Predicate>
inline std::optional<T> Logger::peekLog(Predicate predicate) {
  std::lock_guard<std::mutex> lock(fileMutex);
  std::optional<T> result;
  std::vector<std::string> paths;
  try {
    paths = files.allFiles();
  } catch (const std::exception& e) {
    printFailure("peekLog", e.what());
    return result;
  }
  for (auto it = paths.rbegin(); it != paths.rend() && !result; ++it) {
    try {
      for (auto& row : readAllRows<T>(*it))
        if (predicate(static_cast<const T&>(row.second))) result = std::move(row.second);
    } catch (const std::exception& e) {
      // A damaged file hides nothing older than it.
      printFailure("peekLog", e.what());
    }
  }
  return result;
}

// Files come in ascending name order and a later row replaces an earlier one with the same key, so
// each key ends up with its last row. The key function runs under fileMutex and must not lock it
// again.
template <typename T, typename KeyFn>
inline std::unordered_map<std::string, T> Logger::peekLogLatest(KeyFn key) {
  std::unordered_map<std::string, T> out;
  std::lock_guard<std::mutex> lock(fileMutex);
  forEachFile<T>("peekLogLatest", [&](std::vector<std::pair<std::int64_t, T>>& rows) {
    for (auto& row : rows) {
      std::string k = key(static_cast<const T&>(row.second));
      out.insert_or_assign(std::move(k), std::move(row.second));
    }
  });
  return out;
}

// Does not lock fileMutex; peekLogLatest already holds it. fn may move the rows out, as they are
// discarded afterwards. A standard exception from the read or from fn is printed, and the walk
// goes on with the next file.
template <typename T, typename Fn>
inline void Logger::forEachFile(const char* operation, Fn&& fn) {
  std::vector<std::string> paths;
  try {
    paths = files.allFiles();
  } catch (const std::exception& e) {
    printFailure(operation, e.what());
    return;
  }
  for (const auto& path : paths) {
    try {
      auto rows = readAllRows<T>(path);
      fn(rows);
    } catch (const std::exception& e) {
      printFailure(operation, e.what());
    }
  }
}

// Appends one file's rows completely or not at all: on an exception out is cut back to its earlier
// length before the exception goes on. False means the file is absent; a file without a footer
// gives true and no rows. Row is either T or a pair that also keeps the write time.
template <typename T, typename Row>
inline bool Logger::readRowsInto(const std::string& path, std::vector<Row>& out, std::int64_t from, std::int64_t to,
                                 ReadScratch& scratch, bool reserveForFile) {
  using namespace talvek::pq;
  std::lock_guard<std::mutex> lock(LoggerFileLock::forPath(path));
  if (!fileExists(path)) return false;
  if (!hasFooter(path)) return true;
  const std::size_t start = out.size();
  try {
    auto reader = FileReader::OpenFile(path);
    auto meta = reader->metadata();
    if (reserveForFile) {
      // The row count comes from the file: reserve no more than our own files could hold.
      std::error_code ec;
      const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path, ec));
      // A footer that claims 1,000,000,000 rows in a file of 80,000 bytes reserves room for
      // 10,001. If the size cannot be read, no extra room is reserved.
      out.reserve(start +
                  static_cast<std::size_t>(std::clamp<std::int64_t>(meta->num_rows(), 0, ec ? 0 : size / 8 + 1)));
      talvek::pq::buffers::adviseLarge(out.data(), out.capacity() * sizeof(Row));
    }
    for (int g = 0; g < meta->num_row_groups(); ++g) {
      auto group = reader->RowGroup(g);
      const std::int64_t claimed = group->num_rows();
      if (claimed < 1) continue;
      const std::size_t base = out.size();
      // Rows are added as column 0 delivers them, so a claimed count alone allocates nothing.
      auto times = group->Column(0);
      checkType<std::int64_t>(*times);
      auto* typed = static_cast<Int64Reader*>(times.get());
      std::int64_t* buf = scratch.batch<std::int64_t>();
      scratch.dropped.clear();
      bool anyDropped = false;
      std::int64_t n = 0;
      while (n < claimed && times->HasNext()) {
        const std::int64_t got = typed->ReadBatch(std::min(kReadBatch, claimed - n), nullptr, nullptr, buf, nullptr);
        if (got < 1) break;
        // The new rows are value-initialised, so a field that has no column in this file keeps its
        // default.
        out.resize(base + static_cast<std::size_t>(n + got));
        for (std::int64_t i = 0; i < got; ++i) {
          const std::int64_t t = buf[i];
          if constexpr (!std::is_same_v<Row, T>) out[base + static_cast<std::size_t>(n + i)].first = t;
          if (t < from || t > to) {
            // One bit per row of the group: row 70 is bit 6 of word 1. The bitmap grows only as
            // far as the last dropped row, so a position past its end means the row is kept.
            const auto bit = static_cast<std::size_t>(n + i);
            if (scratch.dropped.size() <= bit / 64) scratch.dropped.resize(bit / 64 + 1, 0);
            scratch.dropped[bit / 64] |= std::uint64_t{1} << (bit % 64);
            anyDropped = true;
          }
        }
        n += got;
      }
      if (n < claimed)
        throw ParquetException("column 0 of row group " + std::to_string(g) + " holds " + std::to_string(n) + " of " +
                               std::to_string(claimed) + " rows");
      times.reset();
      const int columns = group->num_columns();
      int column = 1;
      // The comma fold runs left to right, so the first field takes column 1, the second column 2,
      // and so on.
      std::apply(
          [&](const auto&... f) { (readFieldInto<T>(*group, column++, columns, n, out, base, f, scratch), ...); },
          T::fields());
      // Dropped rows stay in place until here because the field columns still carry values for
      // them; removing them sooner would put later values into the wrong records. If rows 1 and 2
      // of 5 are dropped, rows 3 and 4 move to places 1 and 2 and the tail is erased.
      if (anyDropped) {
        std::size_t kept = base;
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
          if (i / 64 < scratch.dropped.size() && ((scratch.dropped[i / 64] >> (i % 64)) & 1)) continue;
          if (kept != base + i) out[kept] = std::move(out[base + i]);
          ++kept;
        }
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(kept), out.end());
      }
    }
    reader->Close();
  } catch (...) {
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
    throw;
  }
  return true;
}

template <typename T, typename Row, typename V>
inline void Logger::readFieldInto(talvek::pq::RowGroupReader& group, int column, int columns, std::int64_t n,
                                  std::vector<Row>& out, std::size_t base, const Field<T, V>& f, ReadScratch& scratch) {
  if (column >= columns) return;
  auto reader = group.Column(column);
  checkType<V>(*reader);
  fillField<T>(*reader, n, out.data() + base, f, scratch);
}

// Takes the next n values from where the reader stands and stores them in consecutive rows from
// first, so readBatches can call it repeatedly on one reader. checkType must have passed for the
// cast to hold. If the column ends early, the remaining rows keep the values they had.
template <typename T, typename Row, typename V>
inline void Logger::fillField(talvek::pq::ColumnReader& reader, std::int64_t n, Row* first, const Field<T, V>& f,
                              ReadScratch& scratch) {
  using D = typename talvek::logger_detail::PqColumn<V>::D;
  using C = typename D::c_type;
  auto* typed = static_cast<talvek::pq::TypedColumnReader<D>*>(&reader);
  C* buf = scratch.batch<C>();
  std::int64_t total = 0;
  while (total < n && reader.HasNext()) {
    const std::int64_t got = typed->ReadBatch(std::min(kReadBatch, n - total), nullptr, nullptr, buf, nullptr);
    if (got < 1) break;
    Row* rows = first + static_cast<std::size_t>(total);
    for (std::int64_t i = 0; i < got; ++i) {
      V& member = recordOf<T>(rows[i]).*(f.member);
      if constexpr (std::is_same_v<V, std::string>) {
        member.assign(reinterpret_cast<const char*>(buf[i].ptr), buf[i].len);
      } else {
        member = static_cast<V>(buf[i]);
      }
    }
    total += got;
  }
}

// fn sees only blocks with at least one row in range, and runs while the path lock is held, so it
// must not ask for that lock. Unlike readRowsInto, nothing is taken back: when a later block
// throws, fn has already received the earlier ones.
template <typename T, typename Fn>
inline bool Logger::readBatches(const std::string& path, std::int64_t from, std::int64_t to, ReadScratch& scratch,
                                Fn&& fn) {
  using namespace talvek::pq;
  std::lock_guard<std::mutex> lock(LoggerFileLock::forPath(path));
  if (!fileExists(path)) return false;
  if (!hasFooter(path)) return true;
  auto reader = FileReader::OpenFile(path);
  auto meta = reader->metadata();
  // Separate from scratch, because fillField passes field values through scratch before these
  // times are compared.
  std::vector<std::int64_t> times(static_cast<std::size_t>(kReadBatch));
  std::vector<T> batch;
  for (int g = 0; g < meta->num_row_groups(); ++g) {
    auto group = reader->RowGroup(g);
    const std::int64_t claimed = group->num_rows();
    if (claimed < 1) continue;
    auto timeColumn = group->Column(0);
    checkType<std::int64_t>(*timeColumn);
    auto* typed = static_cast<Int64Reader*>(timeColumn.get());
    // One reader per field the file has, each kept at the row the batches have reached.
    const int columns = group->num_columns();
    // A field without a column gets a null entry, so entry k still belongs to field k.
    std::vector<std::shared_ptr<ColumnReader>> fieldColumns;
    int column = 1;
    std::apply(
        [&](const auto&... f) {
          ((fieldColumns.push_back(column < columns ? group->Column(column) : nullptr),
            fieldColumns.back() ? checkType<typename std::decay_t<decltype(f)>::Value>(*fieldColumns.back()) : void(),
            ++column),
           ...);
        },
        T::fields());
    std::int64_t n = 0;
    while (n < claimed && timeColumn->HasNext()) {
      const std::int64_t got =
          typed->ReadBatch(std::min(kReadBatch, claimed - n), nullptr, nullptr, times.data(), nullptr);
      if (got < 1) break;
      // Resetting to T{} gives fields without a column their defaults and leaves nothing over from
      // the previous block.
      batch.assign(static_cast<std::size_t>(got), T{});
      std::size_t k = 0;
      // Each field column that is present advances by the full block, even if every row is out of
      // range. Filtering first would leave these readers behind and pair their values with the
      // wrong times.
      std::apply(
          [&](const auto&... f) {
            ((fieldColumns[k] ? fillField<T>(*fieldColumns[k], got, batch.data(), f, scratch) : void(), ++k), ...);
          },
          T::fields());
      std::size_t kept = 0;
      for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
        if (times[i] < from || times[i] > to) continue;
        if (kept != i) batch[kept] = std::move(batch[i]);
        ++kept;
      }
      batch.resize(kept);
      if (!batch.empty()) fn(static_cast<const std::vector<T>&>(batch));
      n += got;
    }
    if (n < claimed)
      throw ParquetException("column 0 of row group " + std::to_string(g) + " holds " + std::to_string(n) + " of " +
                             std::to_string(claimed) + " rows");
  }
  reader->Close();
  return true;
}
