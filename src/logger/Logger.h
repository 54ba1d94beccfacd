#pragma once
// Record types and the record log file format: a record type lists its persistent members in
// a static fields() tuple, from which the Parquet schema and the row steps are derived.
// Columns are identified by position, never by name: column 0 is always the write time.

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logger/LoggerFileLock.h"
#include "logger/LoggerFileManager.h"
#include "logger/LoggerParseGate.h"
#include "pq/pq.h"

namespace talvek::logger_detail {

// The Parquet column of a record member of value type V: its reader type, converted type and the
// name a row-wise read gives it in messages.
template <typename V>
struct PqColumn {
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

// Called by a stream's worker before each read of a file, with its path; tests rename the file
// at that step. Set only while no stream runs.
inline std::function<void(const std::string& path)> beforeStreamRead;

// Called by an append once it holds the Logger's file mutex, before it takes the file's path lock;
// tests start what must queue behind the append at that step. Set only while no append runs.
inline std::function<void()> appendHoldsFileMutex;

}  // namespace talvek::logger_detail

class Logger {
 public:
  // A controller tag sample or a track (active) / untrack (inactive) marker of the tag log.
  struct TagRecord {
    long long timestamp = 0;  // epoch milliseconds
    std::string tag;
    float value = 0.0f;
    bool active = true;
    static auto fields();
  };

  // The newest polled value of one tag, kept in memory only.
  struct TagSample {
    std::string tag;
    double value = 0.0;
    long long timestamp = 0;  // epoch milliseconds of the poll cycle
    std::string typeName;
  };

  // The queue between a stream's producer and its one consumer.
  template <typename T>
  struct LogStream {
    struct Chunk {
      std::string file;
      std::vector<T> rows;
    };
    static constexpr std::size_t kMaxQueued = 5;

    std::mutex mutex;
    std::condition_variable ready;
    std::condition_variable space;
    std::vector<Chunk> queue;
    bool done = false;

    // Blocks until a chunk is queued or the stream is done; the empty chunk ends the stream.
    Chunk waitAndCollect() {
      std::unique_lock<std::mutex> lock(mutex);
      ready.wait(lock, [&] { return !queue.empty() || done; });
      return take();
    }
    // Called with `mutex` held.
    Chunk take() {
      if (queue.empty()) return Chunk{};
      Chunk c = std::move(queue.front());
      queue.erase(queue.begin());
      space.notify_one();
      return c;
    }
  };

  // Raised by appendRows when the current file cannot be read back (damaged, more columns,
  // other column types): the file is then left alone and the rows go to the next index.
  class CopyError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // Epoch milliseconds; tests install their own to control write times. Null means the system clock.
  using ClockFn = std::int64_t (*)();
  static void setClock(ClockFn clock);
  static std::int64_t nowMillis();
  static std::int64_t nowSeconds();

  Logger(std::string deviceId, std::string logName);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  std::string ipAddress() const;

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

  // ---- writes ----

  // Both return true when the rows are in the log (nothing to write counts as landed) and false
  // after printing the failure line: callers must not acknowledge a change that did not land.
  template <typename T>
  bool appendToFile(const T& record) {
    return appendManyToFile(std::vector<T>{record});
  }

  template <typename T>
  bool appendManyToFile(const std::vector<T>& rows) {
    if (rows.empty()) return true;
    std::lock_guard<std::mutex> lock(fileMutex);
    if (talvek::logger_detail::appendHoldsFileMutex) talvek::logger_detail::appendHoldsFileMutex();
    try {
      files.scanUSB();
      std::string path = files.currentFile();
      std::pair<std::int64_t, std::int64_t> range;
      try {
        range = appendRows(path, rows);
      } catch (const CopyError& e) {
        // A file that cannot be read back must not block the log for ever: leave it as it is
        // and start the next index with these rows.
        printFailure("appendManyToFile", e.what());
        path = nextFile(path);
        range = appendRows(path, rows);
      }
      renameForRange(path, range.first, range.second);
    } catch (const std::exception& e) {
      printFailure("appendManyToFile", e.what());
      return false;
    }
    return true;
  }

  // Rewrites `path` through its temporary file with every old row and then `rows`; returns the
  // write times of the first and last row, (0, 0) for a file left without rows. Raises on failure.
  template <typename T>
  static std::pair<std::int64_t, std::int64_t> appendRows(const std::string& path, const std::vector<T>& rows) {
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
    ReadScratch scratch;
    bool any = false;
    std::int64_t first = 0, last = 0;
    if (fileExists(path) && hasFooter(path))
      copying([&] { copyWriteTimes<T>(path, old, *file, any, first, last, scratch); });
    const std::int64_t now = nowSeconds();
    std::int64_t* times = scratch.batch<std::int64_t>();
    std::fill(times, times + kReadBatch, now);
    for (std::size_t done = 0; done < rows.size();) {
      const std::size_t k = std::min(rows.size() - done, static_cast<std::size_t>(kReadBatch));
      file->AppendInt64s(0, times, k);
      done += k;
    }
    if (!rows.empty()) {
      if (!any) first = now;
      any = true;
      last = now;
    }
    file->FlushColumn(0);
    int column = 1;
    std::apply([&](const auto&... f) { (appendColumn<T>(old, column++, *file, rows, f, scratch, copying), ...); },
               T::fields());
    if (old.reader) copying([&] { old.reader->Close(); });
    finish(*file, *output);
    replaceFile(temp, path);
    return {first, last};
  }

  // Renames a log file so that its name carries its range; a failure is printed.
  void renameForRange(const std::string& path, std::int64_t first, std::int64_t last);
  // Creates the file anew (a stale one is unlinked first, links are never followed).
  static std::shared_ptr<talvek::pq::FileOutputStream> openOutput(const std::string& path);
  static void replaceFile(const std::string& temp, const std::string& target);

  // ---- reads ----

  // Every row of one file with its write time, in file order. Raises for a damaged file.
  template <typename T>
  static std::vector<std::pair<std::int64_t, T>> readAllRows(const std::string& path) {
    std::vector<std::pair<std::int64_t, T>> out;
    ReadScratch scratch;
    readRowsInto<T>(path, out, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                    scratch, true);
    return out;
  }

  // Fills field `f` of rows base .. base+n-1 from column `column`, when the row group has it.
  template <typename T, typename V>
  static void readFieldColumn(const std::shared_ptr<talvek::pq::RowGroupReader>& group, int column, int columns,
                              std::int64_t n, std::vector<std::pair<std::int64_t, T>>& out, std::size_t base,
                              const Field<T, V>& f) {
    ReadScratch scratch;
    readFieldInto<T>(*group, column, columns, n, out, base, f, scratch);
  }

  // Reads up to `count` values of a column of V's physical type; returns how many were read.
  template <typename V>
  static std::int64_t readColumnInto(talvek::pq::ColumnReader* reader, std::int64_t count, V* values) {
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

  // Records whose write time lies in [from, to], oldest file first, rows in file order.
  template <typename T>
  std::vector<T> getData(std::int64_t from, std::int64_t to) {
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
      adviseLarge(out.data(), out.capacity() * sizeof(T));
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
    if (out.size() < out.capacity() / 2) out.shrink_to_fit();
    return out;
  }

  template <typename T>
  std::vector<T> getAllData() {
    return getData<T>(0, std::numeric_limits<std::int64_t>::max());
  }

  template <typename T>
  std::optional<T> peekLog() {
    return peekLog<T>([](const T&) { return true; });
  }

  // The newest record (last in file order) that `predicate` accepts.
  template <typename T, typename Predicate>
  std::optional<T> peekLog(Predicate predicate) {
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

  // The newest record (last in file order) of every key.
  template <typename T, typename KeyFn>
  std::unordered_map<std::string, T> peekLogLatest(KeyFn key) {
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

  // ---- removal ----

  // Replaces `path` by exactly these rows with these write times. Raises on failure.
  template <typename T>
  static void rewriteRows(const std::string& path, const std::vector<std::pair<std::int64_t, T>>& rows) {
    std::lock_guard<std::mutex> lock(LoggerFileLock::forPath(path));
    const std::string temp = path + ".tmp";
    auto output = openOutput(temp);
    talvek::pq::StreamWriter writer(talvek::pq::FileWriter::Open(output, buildSchema<T>()));
    for (const auto& [t, r] : rows) writeRow(writer, t, r);
    finish(writer, *output);
    replaceFile(temp, path);
  }

  // Removes the oldest record that `predicate` accepts and returns it.
  template <typename T>
  std::optional<T> removeRecord(std::function<bool(const T&)> predicate) {
    std::lock_guard<std::mutex> lock(fileMutex);
    try {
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
        T removed = it->second;
        rows.erase(it);
        rewriteRows(path, rows);
        return removed;
      }
    } catch (const std::exception& e) {
      printFailure("removeRecord", e.what());
    }
    return std::nullopt;
  }

  // ---- controller tags ----

  void trackTag(const std::string& tag);
  // The tag's buffered samples, and those of every other tag, go to the log just before the
  // marker: a later flush then holds no sample of it taken before the untrack.
  void untrackTag(const std::string& tag);
  std::vector<std::string> trackedTags();
  std::vector<TagRecord> drainTagBuffer();
  std::vector<TagSample> latestTagValues() const;
  // Empties the tag buffer and, when `keep`, appends what it held; returns how many rows were
  // handed to the log. No untrack lands between the two steps.
  std::size_t flushTagBuffer(bool keep);
  // Whether an untrack writes the buffered samples or drops them, asked at each untrack; none set
  // means write them. Installed before the threads that track or flush run.
  void setKeepSamples(std::function<bool()> keep);

  // One poll cycle of a controller's tracked tags; Controller::readTagTyped(name) returns an
  // optional holding `value` (double) and `typeName`.
  template <typename Controller>
  void pollUpdate(Controller& controller) {
    // Untracks counted before the copy of the tracked set: a tag untracked after the copy has a
    // marker in the log already, and its sample of this cycle must not follow it there.
    const std::uint64_t since = untrackCount();
    const std::int64_t now = nowMillis();
    const auto tags = trackedTags();
    if (tags.empty()) return;
    std::vector<TagSample> samples;
    for (const auto& tag : tags) {
      auto v = controller.readTagTyped(tag);
      if (v) samples.push_back(TagSample{tag, static_cast<double>(v->value), now, v->typeName});
    }
    if (samples.empty()) return;
    {
      std::lock_guard<std::mutex> lock(latestMutex);
      for (const auto& s : samples) latestValues.insert_or_assign(s.tag, s);
    }
    std::lock_guard<std::mutex> lock(bufferMutex);
    for (const auto& s : samples) {
      auto it = untrackedAt.find(s.tag);
      if (it != untrackedAt.end() && it->second > since) continue;
      tagBuffer.push_back(TagRecord{now, s.tag, static_cast<float>(s.value), true});
    }
  }

  // ---- streams ----

  // Streams every row whose write time lies in [from, to], one chunk per file in file order.
  // This Logger must outlive the stream's producer.
  template <typename T>
  std::shared_ptr<LogStream<T>> streamData(std::int64_t from, std::int64_t to) {
    auto stream = std::make_shared<LogStream<T>>();
    std::thread(&Logger::streamProducer<T>, stream, this, from, to).detach();
    return stream;
  }

  static constexpr std::size_t kStreamWorkers = 8;
  static constexpr int kStreamFindAttempts = 20;

 private:
  struct Coordinator {
    std::atomic<std::uint64_t> next{0};
    std::mutex mutex;
    std::condition_variable turn;
    std::uint64_t passed = 0;
  };

  void printFailure(const char* operation, const std::string& what) const;
  std::string nextFile(const std::string& path) const;
  void ensureTagsLoaded();
  std::uint64_t untrackCount();
  static void finish(talvek::pq::StreamWriter& writer, talvek::pq::FileOutputStream& output);
  static void finish(talvek::pq::FileWriter& writer, talvek::pq::FileOutputStream& output);
  // Asks for large pages inside [p, p + bytes) (the whole pages only): a result of many megabytes
  // then costs a few page faults instead of one per 4 KiB. Only a hint; never raises.
  static void adviseLarge(void* p, std::size_t bytes);

  template <typename V>
  static void checkType(const talvek::pq::ColumnReader& reader) {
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

  static constexpr std::int64_t kReadBatch = 8192;

  // Space of the column-wise reads, reused from column to column and file to file.
  struct ReadScratch {
    std::vector<unsigned char> values;   // one batch of one column's values
    std::vector<std::uint64_t> dropped;  // one bit per row of the row group being read
    template <typename C>
    C* batch() {
      values.resize(static_cast<std::size_t>(kReadBatch) * sizeof(C));
      return reinterpret_cast<C*>(values.data());
    }
  };

  template <typename T, typename Row>
  static T& recordOf(Row& row) {
    if constexpr (std::is_same_v<Row, T>) {
      return row;
    } else {
      return row.second;
    }
  }

  // Rows the log's files hold by their footers (bounded by what their sizes could hold); 0 for
  // files that cannot say. Only a hint for one allocation.
  static std::size_t rowEstimate(const std::vector<std::string>& paths) {
    std::size_t total = 0;
    for (const auto& path : paths) {
      try {
        std::lock_guard<std::mutex> lock(LoggerFileLock::forPath(path));
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        if (ec || size <= 11 || !fileExists(path)) continue;
        auto reader = talvek::pq::FileReader::OpenFile(path);
        const std::int64_t rows = reader->metadata()->num_rows();
        reader->Close();
        total += static_cast<std::size_t>(std::clamp<std::int64_t>(rows, 0, static_cast<std::int64_t>(size / 8 + 1)));
      } catch (const std::exception&) {
        // read again below, where its failure is reported
      }
    }
    return total;
  }

  // Appends the rows of one file whose write time lies in [from, to] to `out` (a vector of T, or
  // of pairs of write time and T), in file order. Raises for a damaged file, and then `out` is as
  // it was. Columns are read by position: fields beyond the file's columns and beyond a column
  // that ends early keep their defaults; columns beyond the fields are ignored. False when no file
  // is at `path` (renamed or removed since it was listed).
  template <typename T, typename Row>
  static bool readRowsInto(const std::string& path, std::vector<Row>& out, std::int64_t from, std::int64_t to,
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
        out.reserve(start + static_cast<std::size_t>(std::clamp<std::int64_t>(meta->num_rows(), 0, ec ? 0 : size / 8 + 1)));
        adviseLarge(out.data(), out.capacity() * sizeof(Row));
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
          const std::int64_t got =
              typed->ReadBatch(std::min(kReadBatch, claimed - n), nullptr, nullptr, buf, nullptr);
          if (got < 1) break;
          out.resize(base + static_cast<std::size_t>(n + got));
          for (std::int64_t i = 0; i < got; ++i) {
            const std::int64_t t = buf[i];
            if constexpr (!std::is_same_v<Row, T>) out[base + static_cast<std::size_t>(n + i)].first = t;
            if (t < from || t > to) {
              const auto bit = static_cast<std::size_t>(n + i);
              if (scratch.dropped.size() <= bit / 64) scratch.dropped.resize(bit / 64 + 1, 0);
              scratch.dropped[bit / 64] |= std::uint64_t{1} << (bit % 64);
              anyDropped = true;
            }
          }
          n += got;
        }
        if (n < claimed)
          throw ParquetException("column 0 of row group " + std::to_string(g) + " holds " + std::to_string(n) +
                                 " of " + std::to_string(claimed) + " rows");
        times.reset();
        const int columns = group->num_columns();
        int column = 1;
        std::apply(
            [&](const auto&... f) { (readFieldInto<T>(*group, column++, columns, n, out, base, f, scratch), ...); },
            T::fields());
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

  // Fills field `f` of rows base .. base+n-1 from column `column`, when the row group has it; rows
  // past a column that ends early keep what they hold.
  template <typename T, typename Row, typename V>
  static void readFieldInto(talvek::pq::RowGroupReader& group, int column, int columns, std::int64_t n,
                            std::vector<Row>& out, std::size_t base, const Field<T, V>& f, ReadScratch& scratch) {
    if (column >= columns) return;
    using D = typename talvek::logger_detail::PqColumn<V>::D;
    using C = typename D::c_type;
    auto reader = group.Column(column);
    checkType<V>(*reader);
    auto* typed = static_cast<talvek::pq::TypedColumnReader<D>*>(reader.get());
    C* buf = scratch.batch<C>();
    std::int64_t total = 0;
    while (total < n && reader->HasNext()) {
      const std::int64_t got = typed->ReadBatch(std::min(kReadBatch, n - total), nullptr, nullptr, buf, nullptr);
      if (got < 1) break;
      Row* rows = out.data() + base + static_cast<std::size_t>(total);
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

  // The old file of an append, as far as its copy has read it: the row groups with rows, and
  // how many rows column 0 gave each.
  struct OldFile {
    std::unique_ptr<talvek::pq::FileReader> reader;
    int columns = 0;
    std::vector<std::pair<int, std::int64_t>> groups;
  };

  // The copy of an append checks the old file as a row-wise read would: the rows are those
  // column 0 delivers, each file column must hold the record field's type and a value for every
  // row, a file with more columns than the record type fails. Record fields beyond the file's
  // columns get the values of a default-constructed T. Every check raises.

  // Opens the old file and copies its column 0, the write times.
  template <typename T>
  static void copyWriteTimes(const std::string& path, OldFile& old, talvek::pq::FileWriter& out, bool& any,
                             std::int64_t& first, std::int64_t& last, ReadScratch& scratch) {
    using namespace talvek::pq;
    constexpr int kColumns = 1 + static_cast<int>(std::tuple_size_v<decltype(T::fields())>);
    old.reader = FileReader::OpenFile(path);
    auto meta = old.reader->metadata();
    old.columns = meta->num_columns();
    for (int g = 0; old.columns > 0 && g < meta->num_row_groups(); ++g) {
      if (meta->RowGroup(g).num_rows() < 1) continue;
      auto times = old.reader->RowGroup(g)->Column(0);
      if (!times->HasNext()) continue;
      if (old.columns > kColumns)
        throw ParquetException("Cannot end row with " + std::to_string(kColumns) + " of " +
                               std::to_string(old.columns) + " columns read");
      checkStreamType(times->descr(), 0, Type::INT64, ConvertedType::INT_64, "int64_t");
      auto* typed = static_cast<Int64Reader*>(times.get());
      std::int64_t* buf = scratch.batch<std::int64_t>();
      std::int64_t n = 0;
      while (times->HasNext()) {
        const std::int64_t got = typed->ReadBatch(kReadBatch, nullptr, nullptr, buf, nullptr);
        if (got < 1) break;
        out.AppendInt64s(0, buf, static_cast<std::size_t>(got));
        if (!any) first = buf[0];
        any = true;
        last = buf[got - 1];
        n += got;
      }
      old.groups.emplace_back(g, n);
    }
  }

  // Column `column` of an append: the old file's values, the new rows' values, then out to the file.
  template <typename T, typename V, typename Copying>
  static void appendColumn(const OldFile& old, int column, talvek::pq::FileWriter& out, const std::vector<T>& rows,
                           const Field<T, V>& f, ReadScratch& scratch, Copying& copying) {
    using C = typename talvek::logger_detail::PqColumn<V>::D::c_type;
    if (!old.groups.empty()) copying([&] { copyColumn<T>(old, column, out, f, scratch); });
    if constexpr (std::is_same_v<V, std::string>) {
      for (const auto& r : rows) out.AppendByteArray(column, r.*(f.member));
    } else {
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

  // Copies field column `column` of every old row group to `out`.
  template <typename T, typename V>
  static void copyColumn(const OldFile& old, int column, talvek::pq::FileWriter& out, const Field<T, V>& f,
                         ReadScratch& scratch) {
    using Kind = talvek::logger_detail::PqColumn<V>;
    using D = typename Kind::D;
    using C = typename D::c_type;
    C* buf = scratch.batch<C>();
    std::int64_t copied = 0;
    for (const auto& [g, n] : old.groups) {
      if (column >= old.columns) {
        // The file lacks this column: the value of a default-constructed T.
        const T defaults{};
        const V& value = defaults.*(f.member);
        if constexpr (std::is_same_v<V, std::string>) {
          for (std::int64_t i = 0; i < n; ++i) out.AppendByteArray(column, value);
        } else {
          std::fill(buf, buf + kReadBatch, static_cast<C>(value));
          for (std::int64_t total = 0; total < n;) {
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
          if (got < 1)
            throw talvek::pq::ParquetException("Failed to read value for column '" + reader->descr().name +
                                               "' on row " + std::to_string(copied + total));
          appendValues<V>(out, column, buf, got);
          total += got;
        }
      }
      copied += n;
    }
  }

  template <typename V, typename C>
  static void appendValues(talvek::pq::FileWriter& out, int column, const C* values, std::int64_t n) {
    const auto count = static_cast<std::size_t>(n);
    if constexpr (std::is_same_v<V, bool>) {
      out.AppendBools(column, values, count);
    } else if constexpr (std::is_same_v<V, int>) {
      out.AppendInt32s(column, values, count);
    } else if constexpr (std::is_same_v<V, float>) {
      out.AppendFloats(column, values, count);
    } else if constexpr (std::is_same_v<V, std::string>) {
      for (std::size_t i = 0; i < count; ++i)
        out.AppendByteArray(column, values[i].len ? std::string_view(reinterpret_cast<const char*>(values[i].ptr),
                                                                     values[i].len)
                                                  : std::string_view());
    } else {
      out.AppendInt64s(column, values, count);
    }
  }

  // Reads every file of the log in order; a damaged file is reported and skipped. An error of
  // `fn` (a caller's key function, an allocation) is reported the same way and never reaches the caller.
  template <typename T, typename Fn>
  void forEachFile(const char* operation, Fn&& fn) {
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

  template <typename T>
  static void streamProducer(std::shared_ptr<LogStream<T>> stream, Logger* logger, std::int64_t from,
                             std::int64_t to) {
    // Declared before the workers so that they outlive every worker thread.
    std::vector<std::string> paths;
    Coordinator coordinator;
    std::vector<std::thread> workers;
    try {
      {
        std::lock_guard<std::mutex> lock(logger->fileMutex);
        paths = logger->files.filesInRange(from, to);
      }
      const std::size_t count = std::min(kStreamWorkers, paths.size());
      for (std::size_t i = 0; i < count; ++i)
        workers.emplace_back([&] { streamWorker<T>(coordinator, paths, from, to, *stream, *logger); });
    } catch (const std::exception& e) {
      logger->printFailure("streamData", e.what());
    }
    // Workers already started take every file between them, so the stream still ends.
    for (auto& w : workers) w.join();
    {
      std::lock_guard<std::mutex> lock(stream->mutex);
      stream->done = true;
    }
    stream->ready.notify_all();
  }

  template <typename T>
  static void streamWorker(Coordinator& c, const std::vector<std::string>& paths, std::int64_t from, std::int64_t to,
                           LogStream<T>& stream, Logger& logger) {
    for (;;) {
      const std::uint64_t index = c.next.fetch_add(1);
      if (index >= paths.size()) return;
      typename LogStream<T>::Chunk chunk;
      // Every error is caught here: the file's turn must still pass, or the stream never ends.
      try {
        chunk.file = paths[index];
        LoggerParseGate::Slot slot;
        ReadScratch scratch;
        // An append renames the file it extends (its name carries its range): a file missing since
        // the listing is found again by its index. Each miss is one rename, so a few tries suffice.
        for (int attempt = 0; attempt < kStreamFindAttempts; ++attempt) {
          if (talvek::logger_detail::beforeStreamRead) talvek::logger_detail::beforeStreamRead(chunk.file);
          if (readRowsInto<T>(chunk.file, chunk.rows, from, to, scratch, true)) break;
          std::lock_guard<std::mutex> lock(logger.fileMutex);
          chunk.file = logger.files.findByIndex(LoggerFileManager::indexOf(chunk.file));
          if (chunk.file.empty()) break;
        }
      } catch (const std::exception& e) {
        chunk.rows.clear();
        logger.printFailure("streamData", e.what());
      } catch (...) {
        chunk.rows.clear();
      }
      std::unique_lock<std::mutex> turn(c.mutex);
      c.turn.wait(turn, [&] { return c.passed == index; });
      if (!chunk.rows.empty()) {
        try {
          std::unique_lock<std::mutex> lock(stream.mutex);
          stream.space.wait(lock, [&] { return stream.queue.size() < LogStream<T>::kMaxQueued; });
          stream.queue.push_back(std::move(chunk));
          lock.unlock();
          stream.ready.notify_one();
        } catch (...) {
        }
      }
      ++c.passed;
      c.turn.notify_all();
    }
  }

  LoggerFileManager files;
  std::mutex fileMutex;
  std::mutex tagMutex;
  std::vector<std::string> trackedTagNames;
  bool tagsLoaded = false;
  // Held across taking the tag buffer and appending it, and across a track's or untrack's marker,
  // so that every sample in the log lies between its tag's track marker and the next untrack
  // marker. Taken before the tag mutex and the file mutex, never under either.
  std::mutex flushMutex;
  std::function<bool()> keepSamples;  // guarded by flushMutex
  std::mutex bufferMutex;
  std::vector<TagRecord> tagBuffer;
  // Guarded by bufferMutex: untracks so far, and per tag the count at its latest untrack.
  std::uint64_t untracks = 0;
  std::unordered_map<std::string, std::uint64_t> untrackedAt;
  mutable std::mutex latestMutex;
  std::unordered_map<std::string, TagSample> latestValues;

  static std::shared_ptr<talvek::pq::schema::Node> primitive(const char* name, talvek::pq::Type type,
                                                             talvek::pq::ConvertedType converted);
};

inline auto Logger::TagRecord::fields() {
  return std::make_tuple(Logger::field("timestamp", &TagRecord::timestamp), Logger::field("tag", &TagRecord::tag),
                         Logger::field("value", &TagRecord::value), Logger::field("active", &TagRecord::active));
}

// One row of a drive's telemetry log, from one line of the drive's poll buffer.
struct VfdLogRecord {
  long long timestamp = 0;  // epoch milliseconds of the buffer line
  float currentFrequencyHz = 0.0f;
  float commandFrequency = 0.0f;
  float rpm = 0.0f;
  float current = 0.0f;
  float voltage = 0.0f;
  float power = 0.0f;
  float temperature = 0.0f;

  static auto fields() {
    return std::make_tuple(Logger::field("timestamp", &VfdLogRecord::timestamp),
                           Logger::field("currentFrequencyHz", &VfdLogRecord::currentFrequencyHz),
                           Logger::field("commandFrequency", &VfdLogRecord::commandFrequency),
                           Logger::field("rpm", &VfdLogRecord::rpm), Logger::field("current", &VfdLogRecord::current),
                           Logger::field("voltage", &VfdLogRecord::voltage),
                           Logger::field("power", &VfdLogRecord::power),
                           Logger::field("temperature", &VfdLogRecord::temperature));
  }
};
