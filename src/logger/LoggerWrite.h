/*
 * Extends a columnar file by writing a complete new copy beside it and swapping that in, and
 * removes a record by rewriting a file's rows without it. An append passes from appendManyToFile
 * to appendRows, which handles column 0 through copyWriteTimes and then each field through
 * appendColumn, sharing one OldFile and one scratch buffer. Column 0 must come first, because it
 * finds the row groups and row counts that the later columns rely on. Both appends and removals
 * hold fileMutex throughout and take a path's own lock inside it, in that order. Standard
 * exceptions end as a printed message and a false or empty result.
 */
#pragma once
// The writes of a record log: appends, which copy a file column by column, and removals.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "logger/LoggerCore.h"
#include "logger/LoggerFileLock.h"
#include "logger/LoggerRead.h"
#include "logger/LoggerSchema.h"
#include "pq/Buffers.h"
#include "pq/FileReader.h"
#include "pq/FileWriter.h"
#include "pq/OutputStream.h"
#include "pq/StreamWriter.h"

namespace talvek::logger_detail {

// Called by an append once it holds the Logger's file mutex, before it takes the file's path lock;
// tests start what must queue behind the append at that step. Set only while no append runs.
inline std::function<void()> appendHoldsFileMutex;

}  // namespace talvek::logger_detail

// The file being extended, as copyWriteTimes leaves it for the column copies. It stays empty when
// there is nothing to copy, and the columns then get just the new rows.
struct Logger::OldFile {
  std::unique_ptr<talvek::pq::FileReader> reader;
  // May be smaller than the number of columns T has now; copyColumn fills the difference with
  // defaults.
  int columns = 0;
  // Row group index and the number of write times read from it. Every later column must supply
  // exactly that many values, or the columns would differ in length.
  std::vector<std::pair<int, std::int64_t>> groups;
};

template <typename T>
inline bool Logger::appendToFile(const T& record) {
  return appendManyToFile(std::vector<T>{record});
}

template <typename T>
inline bool Logger::appendManyToFile(const std::vector<T>& rows) {
  // Nothing to write counts as success, and no file is touched.
  if (rows.empty()) return true;
  // Held until the rename is done, so that no other append or removal picks a path that is about
  // to change.
  std::lock_guard<std::mutex> lock(fileMutex);
  if (talvek::logger_detail::appendHoldsFileMutex) talvek::logger_detail::appendHoldsFileMutex();
  try {
    files.scanUSB();
    std::string path = files.currentFile();
    std::pair<std::int64_t, std::int64_t> range;
    try {
      // Only a failure to read the old rows leads to the next file; a failure to write the new
      // copy goes to the outer handler and returns false.
      range = appendRows(path, rows);
    } catch (const CopyError& e) {
      // A file that cannot be read back must not block the log for ever: leave it as it is
      // and start the next index with these rows.
      printFailure("appendManyToFile", e.what());
      path = nextFile(path);
      range = appendRows(path, rows);
    }
    // The range spans old and new rows alike: a file with times 100 to 160, extended at 220, gives
    // 100 and 220.
    renameForRange(path, range.first, range.second);
  } catch (const std::exception& e) {
    printFailure("appendManyToFile", e.what());
    return false;
  }
  return true;
}

template <typename T>
inline std::pair<std::int64_t, std::int64_t> Logger::appendRows(const std::string& path, const std::vector<T>& rows) {
  std::lock_guard<std::mutex> lock(LoggerFileLock::forPath(path));
  const std::string temp = path + ".tmp";
  auto output = openOutput(temp);
  auto file = talvek::pq::FileWriter::Open(output, buildSchema<T>());
  // A step reading the old file: its failure leaves that file as it is, and no half copy of it.
  auto copying = [&](auto&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      throw CopyError(e.what());
    }
  };
  // Written column after column (old values, then the new rows'), each column going out to the
  // temporary file before the next is read, so the copy never holds more than one column.
  OldFile old;
  // A minute's append reads through kept memory, as it writes: no fresh pages to fault in.
  ReadScratch scratch;
  scratch.values = talvek::pq::buffers::take(static_cast<std::size_t>(kReadBatch) * sizeof(std::int64_t));
  bool any = false;
  std::int64_t first = 0, last = 0;
  // With no file, or one without a footer, nothing is copied and the result holds the new rows
  // alone.
  if (fileExists(path) && hasFooter(path))
    copying([&] { copyWriteTimes<T>(path, old, *file, any, first, last, scratch); });
  // Read once, so all rows of one call carry the same write time.
  const std::int64_t now = nowSeconds();
  std::int64_t* times = scratch.batch<std::int64_t>();
  std::fill(times, times + kReadBatch, now);
  for (std::size_t done = 0; done < rows.size();) {
    const std::size_t k = std::min(rows.size() - done, static_cast<std::size_t>(kReadBatch));
    file->AppendInt64s(0, times, k);
    done += k;
  }
  if (!rows.empty()) {
    // An old file with rows keeps its own first time; otherwise the range starts now.
    if (!any) first = now;
    any = true;
    last = now;
  }
  file->FlushColumn(0);
  int column = 1;
  // The comma fold runs the fields from left to right, so column++ gives the first field column 1,
  // the second column 2 and so on, after the write time in column 0.
  std::apply([&](const auto&... f) { (appendColumn<T>(old, column++, *file, rows, f, scratch, copying), ...); },
             T::fields());
  // The old file is closed before it is replaced, and a failing close still removes the temporary
  // file.
  if (old.reader) copying([&] { old.reader->Close(); });
  talvek::pq::buffers::give(std::move(scratch.values));
  finish(*file, *output);
  // Nothing before this step writes to path itself, so an exception up to here leaves the old file
  // as it was.
  replaceFile(temp, path);
  return {first, last};
}

template <typename T>
inline void Logger::copyWriteTimes(const std::string& path, OldFile& old, talvek::pq::FileWriter& out, bool& any,
                                   std::int64_t& first, std::int64_t& last, ReadScratch& scratch) {
  using namespace talvek::pq;
  // One column for the write time and one for each field of T.
  constexpr int kColumns = 1 + static_cast<int>(std::tuple_size_v<decltype(T::fields())>);
  old.reader = FileReader::OpenFile(path);
  auto meta = old.reader->metadata();
  old.columns = meta->num_columns();
  for (int g = 0; old.columns > 0 && g < meta->num_row_groups(); ++g) {
    // Empty groups are not recorded, so the later columns skip them too.
    if (meta->RowGroup(g).num_rows() < 1) continue;
    auto times = old.reader->RowGroup(g)->Column(0);
    if (!times->HasNext()) continue;
    // Copying a file with more columns than T knows would silently lose the extra ones. With three
    // fields kColumns is 4, so a file of five columns throws here, which the caller's copying step
    // turns into a CopyError.
    if (old.columns > kColumns)
      throw ParquetException("Cannot end row with " + std::to_string(kColumns) + " of " + std::to_string(old.columns) +
                             " columns read");
    // The cast below is unchecked and relies on this test of the stored type.
    checkStreamType(times->descr(), 0, Type::INT64, ConvertedType::INT_64, "int64_t");
    auto* typed = static_cast<Int64Reader*>(times.get());
    std::int64_t* buf = scratch.batch<std::int64_t>();
    std::int64_t n = 0;
    while (times->HasNext()) {
      const std::int64_t got = typed->ReadBatch(kReadBatch, nullptr, nullptr, buf, nullptr);
      if (got < 1) break;
      out.AppendInt64s(0, buf, static_cast<std::size_t>(got));
      // First and last follow the order in the file; they are not a minimum and maximum.
      if (!any) first = buf[0];
      any = true;
      last = buf[got - 1];
      n += got;
    }
    // Records what was actually read, not the row count the metadata gives.
    old.groups.emplace_back(g, n);
  }
}

template <typename T, typename V, typename Copying>
inline void Logger::appendColumn(const OldFile& old, int column, talvek::pq::FileWriter& out,
                                 const std::vector<T>& rows, const Field<T, V>& f, ReadScratch& scratch,
                                 Copying& copying) {
  using C = typename talvek::logger_detail::PqColumn<V>::D::c_type;
  // Old values go out before the new ones in every column, which keeps the values of one row at
  // the same position across columns.
  if (!old.groups.empty()) copying([&] { copyColumn<T>(old, column, out, f, scratch); });
  if constexpr (std::is_same_v<V, std::string>) {
    for (const auto& r : rows) out.AppendByteArray(column, r.*(f.member));
  } else {
    // Fields other than strings are converted to the column's stored type in the scratch buffer,
    // one batch at a time.
    C* buf = scratch.batch<C>();
    for (std::size_t done = 0; done < rows.size();) {
      const std::size_t k = std::min(rows.size() - done, static_cast<std::size_t>(kReadBatch));
      for (std::size_t i = 0; i < k; ++i) buf[i] = static_cast<C>(rows[done + i].*(f.member));
      appendValues<V>(out, column, buf, static_cast<std::int64_t>(k));
      done += k;
    }
  }
  out.FlushColumn(column);
}

template <typename T, typename V>
inline void Logger::copyColumn(const OldFile& old, int column, talvek::pq::FileWriter& out, const Field<T, V>& f,
                               ReadScratch& scratch) {
  using Kind = talvek::logger_detail::PqColumn<V>;
  using D = typename Kind::D;
  using C = typename D::c_type;
  C* buf = scratch.batch<C>();
  std::int64_t copied = 0;
  for (const auto& [g, n] : old.groups) {
    // Columns count from 0: an old file with 3 columns has 0 to 2, so column 3 takes this branch
    // and gets n default values per group.
    if (column >= old.columns) {
      // The file lacks this column: the value of a default-constructed T.
      const T defaults{};
      const V& value = defaults.*(f.member);
      if constexpr (std::is_same_v<V, std::string>) {
        for (std::int64_t i = 0; i < n; ++i) out.AppendByteArray(column, value);
      } else {
        std::fill(buf, buf + kReadBatch, static_cast<C>(value));
        for (std::int64_t total = 0; total < n;) {
          // The last pass is cut to what is left, so the column gets n values and no more.
          const std::int64_t k = std::min(kReadBatch, n - total);
          appendValues<V>(out, column, buf, k);
          total += k;
        }
      }
    } else {
      auto reader = old.reader->RowGroup(g)->Column(column);
      talvek::pq::checkStreamType(reader->descr(), column, D::type_num, Kind::converted, Kind::what);
      auto* typed = static_cast<talvek::pq::TypedColumnReader<D>*>(reader.get());
      for (std::int64_t total = 0; total < n;) {
        const std::int64_t got = typed->ReadBatch(std::min(kReadBatch, n - total), nullptr, nullptr, buf, nullptr);
        // A column that ends early must not be padded or left short. The row in the message counts
        // across groups: 100 rows copied from earlier groups and 20 read here give row 120.
        if (got < 1)
          throw talvek::pq::ParquetException("Failed to read value for column '" + reader->descr().name + "' on row " +
                                             std::to_string(copied + total));
        appendValues<V>(out, column, buf, got);
        total += got;
      }
    }
    copied += n;
  }
}

// The choice follows the field type V, not the stored type C; a type not named here goes out as
// 64-bit integers.
template <typename V, typename C>
inline void Logger::appendValues(talvek::pq::FileWriter& out, int column, const C* values, std::int64_t n) {
  const auto count = static_cast<std::size_t>(n);
  if constexpr (std::is_same_v<V, bool>) {
    out.AppendBools(column, values, count);
  } else if constexpr (std::is_same_v<V, int>) {
    out.AppendInt32s(column, values, count);
  } else if constexpr (std::is_same_v<V, float>) {
    out.AppendFloats(column, values, count);
  } else if constexpr (std::is_same_v<V, std::string>) {
    // A zero length yields an empty view without looking at the pointer.
    for (std::size_t i = 0; i < count; ++i)
      out.AppendByteArray(column, values[i].len
                                      ? std::string_view(reinterpret_cast<const char*>(values[i].ptr), values[i].len)
                                      : std::string_view());
  } else {
    out.AppendInt64s(column, values, count);
  }
}

// Each row keeps the write time it came with. An empty list still produces a file, with no rows,
// and the file's name is not adjusted to the remaining times.
template <typename T>
inline void Logger::rewriteRows(const std::string& path, const std::vector<std::pair<std::int64_t, T>>& rows) {
  std::lock_guard<std::mutex> lock(LoggerFileLock::forPath(path));
  const std::string temp = path + ".tmp";
  auto output = openOutput(temp);
  talvek::pq::StreamWriter writer(talvek::pq::FileWriter::Open(output, buildSchema<T>()));
  for (const auto& [t, r] : rows) writeRow(writer, t, r);
  finish(writer, *output);
  replaceFile(temp, path);
}

// Removes at most one record: the first match in the order of allFiles and then of rows. An empty
// result means either no match or a failure that was printed.
template <typename T>
inline std::optional<T> Logger::removeRecord(std::function<bool(const T&)> predicate) {
  std::lock_guard<std::mutex> lock(fileMutex);
  try {
    // Thrown up front, so an empty predicate is reported even when there are no rows to test.
    if (!predicate) throw std::bad_function_call();
    for (const auto& path : files.allFiles()) {
      std::vector<std::pair<std::int64_t, T>> rows;
      try {
        rows = readAllRows<T>(path);
      } catch (const std::exception& e) {
        printFailure("removeRecord", e.what());  // a damaged file does not hide later ones
        continue;
      }
      auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return predicate(row.second); });
      if (it == rows.end()) continue;
      // Copied before the erase, which shifts later rows down and invalidates the iterator.
      T removed = it->second;
      rows.erase(it);
      // If this throws, the outer handler returns an empty result and later files are not
      // searched.
      rewriteRows(path, rows);
      return removed;
    }
  } catch (const std::exception& e) {
    printFailure("removeRecord", e.what());
  }
  return std::nullopt;
}
