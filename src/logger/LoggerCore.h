#pragma once
// The record log of one device: a record type lists its persistent members in a static fields()
// tuple, from which the Parquet schema and the row steps are derived. Columns are identified by
// position, never by name: column 0 is always the write time.
//
// Only declarations: the file steps are in LoggerSchema.h, LoggerRead.h, LoggerWrite.h and
// LoggerStream.h, so that a file holding a Logger or declaring a record type pays for none of them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logger/LoggerFileManager.h"
#include "pq/Types.h"

namespace talvek::pq {
class ColumnReader;
class FileOutputStream;
class FileReader;
class FileWriter;
class RowGroupReader;
class StreamReader;
class StreamWriter;
namespace schema {
class Node;
}
}  // namespace talvek::pq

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
    long long timestamp = 0;  // epoch milliseconds of its read
    std::string typeName;
  };

  // The queue between a stream's readers and its one consumer; it owns the readers.
  template <typename T>
  struct LogStream;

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
    using Value = V;
    const char* name;
    V T::*member;
  };

  template <typename T, typename V>
  static constexpr Field<T, V> field(const char* name, V T::*member) {
    return Field<T, V>{name, member};
  }

  // The REQUIRED column node of value type V: bool, int, long, long long, float or std::string.
  template <typename V>
  static std::shared_ptr<talvek::pq::schema::Node> makeNode(const char* name);

  template <typename T, typename V>
  static std::shared_ptr<talvek::pq::schema::Node> nodeFor(const Field<T, V>& f);

  // The file schema of T: "timestamp" (the write time), then T::fields() in order.
  template <typename T>
  static std::shared_ptr<talvek::pq::schema::Node> buildSchema();

  template <typename V>
  static void writeValue(talvek::pq::StreamWriter& w, const V& v);

  template <typename V>
  static void readValue(talvek::pq::StreamReader& r, V& v);

  // One row: the write time, every field in order, the end of the row.
  template <typename T>
  static void writeRow(talvek::pq::StreamWriter& w, std::int64_t writeTime, const T& record);

  // One row of a file with `columns` columns: fields beyond the file's last column keep the
  // values of a default-constructed T.
  template <typename T>
  static std::pair<std::int64_t, T> readRow(talvek::pq::StreamReader& r, int columns);

  // True when the size of the file can be read and is larger than 11 bytes; never raises.
  static bool hasFooter(const std::string& path);
  // True when the file opens for reading.
  static bool fileExists(const std::string& path);

  // ---- writes ----

  // Both return true when the rows are in the log (nothing to write counts as landed) and false
  // after printing the failure line: callers must not acknowledge a change that did not land.
  template <typename T>
  bool appendToFile(const T& record);

  template <typename T>
  bool appendManyToFile(const std::vector<T>& rows);

  // Rewrites `path` through its temporary file with every old row and then `rows`; returns the
  // write times of the first and last row, (0, 0) for a file left without rows. Raises on failure.
  template <typename T>
  static std::pair<std::int64_t, std::int64_t> appendRows(const std::string& path, const std::vector<T>& rows);

  // Renames a log file so that its name carries its range; a failure is printed.
  void renameForRange(const std::string& path, std::int64_t first, std::int64_t last);
  // Creates the file anew (a stale one is unlinked first, links are never followed).
  static std::shared_ptr<talvek::pq::FileOutputStream> openOutput(const std::string& path);
  static void replaceFile(const std::string& temp, const std::string& target);

  // ---- reads ----

  // Every row of one file with its write time, in file order. Raises for a damaged file.
  template <typename T>
  static std::vector<std::pair<std::int64_t, T>> readAllRows(const std::string& path);

  // Fills field `f` of rows base .. base+n-1 from column `column`, when the row group has it.
  template <typename T, typename V>
  static void readFieldColumn(const std::shared_ptr<talvek::pq::RowGroupReader>& group, int column, int columns,
                              std::int64_t n, std::vector<std::pair<std::int64_t, T>>& out, std::size_t base,
                              const Field<T, V>& f);

  // Reads up to `count` values of a column of V's physical type; returns how many were read.
  template <typename V>
  static std::int64_t readColumnInto(talvek::pq::ColumnReader* reader, std::int64_t count, V* values);

  // Records whose write time lies in [from, to], oldest file first, rows in file order.
  template <typename T>
  std::vector<T> getData(std::int64_t from, std::int64_t to);

  template <typename T>
  std::vector<T> getAllData();

  template <typename T>
  std::optional<T> peekLog();

  // The newest record (last in file order) that `predicate` accepts.
  template <typename T, typename Predicate>
  std::optional<T> peekLog(Predicate predicate);

  // The newest record (last in file order) of every key.
  template <typename T, typename KeyFn>
  std::unordered_map<std::string, T> peekLogLatest(KeyFn key);

  // ---- removal ----

  // Replaces `path` by exactly these rows with these write times. Raises on failure.
  template <typename T>
  static void rewriteRows(const std::string& path, const std::vector<std::pair<std::int64_t, T>>& rows);

  // Removes the oldest record that `predicate` accepts and returns it.
  template <typename T>
  std::optional<T> removeRecord(std::function<bool(const T&)> predicate);

  // ---- controller tags ----

  // Both return false, tracking as it was, when the marker could not be recorded.
  bool trackTag(const std::string& tag);
  // The tag's buffered samples, and those of every other tag, go to the log just before the
  // marker: a later flush then holds no sample of it taken before the untrack.
  bool untrackTag(const std::string& tag);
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
  // optional holding `value` (double) and `typeName`. Returns the samples of the tags read.
  template <typename Controller>
  std::vector<TagSample> pollUpdate(Controller& controller) {
    // Untracks counted before the copy of the tracked set: a tag untracked after the copy has a
    // marker in the log already, and its sample of this cycle must not follow it there.
    const std::uint64_t since = untrackCount();
    const auto tags = trackedTags();
    if (tags.empty()) return {};
    std::vector<TagSample> samples;
    for (const auto& tag : tags) {
      auto v = controller.readTagTyped(tag);
      // Stamped when read: a cycle may outlast an outage of the controller, and its start time
      // would put the samples read after the return inside the outage.
      if (v) samples.push_back(TagSample{tag, static_cast<double>(v->value), nowMillis(), v->typeName});
    }
    if (samples.empty()) return samples;
    {
      std::lock_guard<std::mutex> lock(latestMutex);
      for (const auto& s : samples) latestValues.insert_or_assign(s.tag, s);
    }
    std::lock_guard<std::mutex> lock(bufferMutex);
    for (const auto& s : samples) {
      auto it = untrackedAt.find(s.tag);
      if (it != untrackedAt.end() && it->second > since) continue;
      tagBuffer.push_back(TagRecord{s.timestamp, s.tag, static_cast<float>(s.value), true});
    }
    return samples;
  }

  // ---- streams ----

  // Streams every row whose write time lies in [from, to], one chunk per file in file order.
  // This Logger must outlive the stream: dropping the last reference to it (or its close()) stops
  // and joins its readers, also when chunks are left untaken.
  template <typename T>
  std::shared_ptr<LogStream<T>> streamData(std::int64_t from, std::int64_t to);
  // Reader threads of every stream of the process now.
  static std::size_t streamReaders();

  static constexpr std::size_t kStreamWorkers = 8;
  static constexpr int kStreamFindAttempts = 20;

  // The files holding [from, to] as listed now, oldest first.
  std::vector<std::string> filesInRange(std::int64_t from, std::int64_t to);

  // Hands the rows of one listed file whose write time lies in [from, to] to `rows`, in file order, a
  // batch of at most kReadBatch records at a time: a file costs one batch however large it is. A file
  // renamed since the listing is found again by its index. Returns the path read; empty when the file
  // is gone or damaged (reported), and then the batches already handed over must be dropped.
  template <typename T, typename Fn>
  std::string streamFile(const std::string& listed, std::int64_t from, std::int64_t to, Fn&& rows);

 private:
  struct Coordinator;

  void printFailure(const char* operation, const std::string& what) const;
  std::string nextFile(const std::string& path) const;
  void ensureTagsLoaded();
  std::uint64_t untrackCount();
  static void finish(talvek::pq::StreamWriter& writer, talvek::pq::FileOutputStream& output);
  static void finish(talvek::pq::FileWriter& writer, talvek::pq::FileOutputStream& output);
  template <typename V>
  static void checkType(const talvek::pq::ColumnReader& reader);

  static constexpr std::int64_t kReadBatch = 8192;

  // Space of the column-wise reads, reused from column to column and file to file.
  struct ReadScratch {
    std::string values;                  // one batch of one column's values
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
  static std::size_t rowEstimate(const std::vector<std::string>& paths);

  // Appends the rows of one file whose write time lies in [from, to] to `out` (a vector of T, or
  // of pairs of write time and T), in file order. Raises for a damaged file, and then `out` is as
  // it was. Columns are read by position: fields beyond the file's columns and beyond a column
  // that ends early keep their defaults; columns beyond the fields are ignored. False when no file
  // is at `path` (renamed or removed since it was listed).
  template <typename T, typename Row>
  static bool readRowsInto(const std::string& path, std::vector<Row>& out, std::int64_t from, std::int64_t to,
                           ReadScratch& scratch, bool reserveForFile);

  // Fills field `f` of rows base .. base+n-1 from column `column`, when the row group has it; rows
  // past a column that ends early keep what they hold.
  template <typename T, typename Row, typename V>
  static void readFieldInto(talvek::pq::RowGroupReader& group, int column, int columns, std::int64_t n,
                            std::vector<Row>& out, std::size_t base, const Field<T, V>& f, ReadScratch& scratch);

  // Fills field `f` of rows[0 .. n-1] from the reader's next values; rows past its end keep what they hold.
  template <typename T, typename Row, typename V>
  static void fillField(talvek::pq::ColumnReader& reader, std::int64_t n, Row* rows, const Field<T, V>& f,
                        ReadScratch& scratch);

  // Like readRowsInto, but the columns of a row group are read side by side, kReadBatch rows at a
  // time, and each batch of rows in [from, to] goes to `fn` instead of a whole file's rows to a vector.
  template <typename T, typename Fn>
  static bool readBatches(const std::string& path, std::int64_t from, std::int64_t to, ReadScratch& scratch, Fn&& fn);

  // The old file of an append, as far as its copy has read it: the row groups with rows, and
  // how many rows column 0 gave each.
  struct OldFile;

  // The copy of an append checks the old file as a row-wise read would: the rows are those
  // column 0 delivers, each file column must hold the record field's type and a value for every
  // row, a file with more columns than the record type fails. Record fields beyond the file's
  // columns get the values of a default-constructed T. Every check raises.

  // Opens the old file and copies its column 0, the write times.
  template <typename T>
  static void copyWriteTimes(const std::string& path, OldFile& old, talvek::pq::FileWriter& out, bool& any,
                             std::int64_t& first, std::int64_t& last, ReadScratch& scratch);

  // Column `column` of an append: the old file's values, the new rows' values, then out to the file.
  template <typename T, typename V, typename Copying>
  static void appendColumn(const OldFile& old, int column, talvek::pq::FileWriter& out, const std::vector<T>& rows,
                           const Field<T, V>& f, ReadScratch& scratch, Copying& copying);

  // Copies field column `column` of every old row group to `out`.
  template <typename T, typename V>
  static void copyColumn(const OldFile& old, int column, talvek::pq::FileWriter& out, const Field<T, V>& f,
                         ReadScratch& scratch);

  template <typename V, typename C>
  static void appendValues(talvek::pq::FileWriter& out, int column, const C* values, std::int64_t n);

  // Reads every file of the log in order; a damaged file is reported and skipped. An error of
  // `fn` (a caller's key function, an allocation) is reported the same way and never reaches the caller.
  template <typename T, typename Fn>
  void forEachFile(const char* operation, Fn&& fn);

  template <typename T>
  static void streamWorker(LogStream<T>& stream, Logger& logger);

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
