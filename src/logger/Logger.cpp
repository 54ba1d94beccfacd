/*
 * Supports a log kept as indexed Parquet files: the clock, file checks and names, retried file
 * replacement, and the set of tracked controller tags. A rewrite goes to a temporary file through
 * openOutput, is put on disk by finish, and takes the log file's place in replaceFile. Polled
 * samples collect in tagBuffer until flushTagBuffer or untrackTag takes them out under flushMutex.
 * The tracked names are rebuilt from the log's own markers on first use. Where locks nest,
 * flushMutex comes before tagMutex or bufferMutex, and a file's path lock before its directory
 * lock.
 */
#include "logger/LoggerCore.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "logger/LoggerFileLock.h"
#include "logger/LoggerRead.h"
#include "logger/LoggerWrite.h"
#include "pq/FileIo.h"
#include "pq/FileReader.h"
#include "pq/FileWriter.h"
#include "pq/OutputStream.h"
#include "pq/Schema.h"
#include "pq/StreamWriter.h"

std::shared_ptr<talvek::pq::schema::Node> Logger::primitive(const char* name, talvek::pq::Type type,
                                                            talvek::pq::ConvertedType converted) {
  return talvek::pq::schema::PrimitiveNode::Make(name, talvek::pq::Repetition::REQUIRED, type, converted, -1, -1, -1,
                                                 -1);
}

bool Logger::hasFooter(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // On failure file_size returns the largest value of its type, which would pass the size test, so
  // ec has to be tested too.
  return !ec && size > 11;
}

bool Logger::fileExists(const std::string& path) {
  // Non-blocking: a FIFO named like a log file (a stick is untrusted) must not hang the reader.
  int fd = talvek::pq::fileio::openRead(path);
  if (fd < 0) return false;
  talvek::pq::fileio::close(fd);
  return true;
}

namespace {

// Atomic because a clock may be installed while other threads are reading the time.
std::atomic<Logger::ClockFn> clockFn{nullptr};

void printLine(std::ostream& os, const std::string& line) { os << line << std::flush; }

// The pause follows every failed attempt, the last included, so a lasting failure takes about 20 *
// 25 = 500 ms to surface.
constexpr int kAttempts = 20;
constexpr auto kRetryPause = std::chrono::milliseconds(25);

}  // namespace

void Logger::setClock(ClockFn clock) { clockFn.store(clock); }

std::int64_t Logger::nowMillis() {
  if (auto fn = clockFn.load()) return fn();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t Logger::nowSeconds() {
  if (auto fn = clockFn.load()) {
    const std::int64_t ms = fn();
    // Rounds down instead of toward zero: -1500 ms gives -1 with remainder -500, hence -2, while
    // -2000 ms has no remainder and stays -2.
    return ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  }
  return static_cast<std::int64_t>(::time(nullptr));
}

Logger::Logger(std::string deviceId, std::string logName) : files(std::move(deviceId), std::move(logName)) {}

std::string Logger::ipAddress() const { return files.ipAddress(); }

void Logger::printFailure(const char* operation, const std::string& what) const {
  printLine(std::cerr, std::string("Logger::") + operation + " failed for " + ipAddress() + ": " + what + "\n");
}

std::string Logger::nextFile(const std::string& path) const {
  // The largest int is refused as well, since index + 1 would overflow.
  const int index = LoggerFileManager::indexOf(path);
  if (index < 0 || index == std::numeric_limits<int>::max())
    throw std::runtime_error("no next file index after " + path);
  const std::filesystem::path next = files.filePath(index + 1);
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link is caught too; a path where
  // nothing exists passes.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(next, ec)))
    throw std::runtime_error("refusing " + next.string() + ": a symbolic link");
  return next.string();
}

void Logger::renameForRange(const std::string& path, std::int64_t first, std::int64_t last) {
  const std::string target = files.pathForRange(path, first, last);
  if (target.empty() || target == path) return;
  std::error_code ec;
  {
    // The path lock keeps out other users of this file, the exclusive directory lock keeps out
    // holders of the shared listing lock. Both end before the failure is printed, and a failed
    // rename leaves the file under its old name.
    std::lock_guard<std::mutex> lock(LoggerFileLock::forPath(path));
    std::unique_lock<std::shared_mutex> listing(
        LoggerFileLock::forDirectory(std::filesystem::path(path).parent_path().string()));
    std::filesystem::rename(path, target, ec);
  }
  if (ec) printLine(std::cerr, "Logger: could not rename " + path + " to " + target + ": " + ec.message() + "\n");
}

std::shared_ptr<talvek::pq::FileOutputStream> Logger::openOutput(const std::string& path) {
  std::string last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // A stale temporary file (or a link planted in its place) goes first; the new one is
    // created exclusively and never through a link.
    ::unlink(path.c_str());
    try {
      return talvek::pq::FileOutputStream::Open(path, true);
    } catch (const std::exception& e) {
      last = e.what();
    }
    std::this_thread::sleep_for(kRetryPause);
  }
  throw std::runtime_error("Logger: could not open " + path + " for writing: " + last);
}

void Logger::replaceFile(const std::string& temp, const std::string& target) {
  std::error_code ec;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    {
      // Taken anew for each attempt and released before the pause, so listings can proceed between
      // retries.
      std::unique_lock<std::shared_mutex> listing(
          LoggerFileLock::forDirectory(std::filesystem::path(target).parent_path().string()));
      std::filesystem::rename(temp, target, ec);
    }
    if (!ec) return;
    std::this_thread::sleep_for(kRetryPause);
  }
  // A separate code, so that the cleanup cannot overwrite the rename error reported below.
  std::error_code ignored;
  std::filesystem::remove(temp, ignored);
  throw std::runtime_error("Logger: could not replace " + target + ": " + ec.message());
}

void Logger::finish(talvek::pq::StreamWriter& writer, talvek::pq::FileOutputStream& output) {
  // The writer closes first so that what it still emits is covered by the sync. An exception from
  // any step leaves before the caller can go on to replace the log file.
  writer.Close();
  // Only a file that is completely on disk may replace a log file.
  output.Sync();
  output.Close();
}

void Logger::finish(talvek::pq::FileWriter& writer, talvek::pq::FileOutputStream& output) {
  writer.Close();
  output.Sync();
  output.Close();
}

std::size_t Logger::rowEstimate(const std::vector<std::string>& paths) {
  std::size_t total = 0;
  for (const auto& path : paths) {
    try {
      // One path lock at a time: two paths can map to the same mutex, so holding one while taking
      // another could deadlock.
      std::lock_guard<std::mutex> lock(LoggerFileLock::forPath(path));
      std::error_code ec;
      const auto size = std::filesystem::file_size(path, ec);
      if (ec || size <= 11 || !fileExists(path)) continue;
      auto reader = talvek::pq::FileReader::OpenFile(path);
      const std::int64_t rows = reader->metadata()->num_rows();
      reader->Close();
      // A footer's claim is bounded by the file size: for 800 bytes at most 800 / 8 + 1 = 101 rows
      // count, and a negative claim counts as 0.
      total += static_cast<std::size_t>(std::clamp<std::int64_t>(rows, 0, static_cast<std::int64_t>(size / 8 + 1)));
    } catch (const std::exception&) {
      // read again below, where its failure is reported
    }
  }
  return total;
}

// The caller must hold tagMutex. The flag is set before the read, so the log is scanned at most
// once per Logger.
void Logger::ensureTagsLoaded() {
  if (tagsLoaded) return;
  tagsLoaded = true;
  // The last row of a tag in file order decides, whatever its time says: the clock of a gateway
  // may have been set back between a track and its untrack.
  const auto newest = peekLogLatest<TagRecord>([](const TagRecord& r) { return r.tag; });
  std::vector<std::string> active;
  for (const auto& [tag, record] : newest)
    if (record.active) active.push_back(tag);
  // The map has no defined order; sorting makes the restored list the same after each restart.
  // Tags tracked later go to the end.
  std::sort(active.begin(), active.end());
  for (auto& tag : active) trackedTagNames.push_back(std::move(tag));
}

bool Logger::trackTag(const std::string& tag) {
  // No flush may write a sample of the tag until its marker is in the log.
  std::lock_guard<std::mutex> flush(flushMutex);
  {
    // Released before the append, so trackedTags need not wait for the file write. A tag already
    // tracked returns true without a second marker.
    std::lock_guard<std::mutex> lock(tagMutex);
    ensureTagsLoaded();
    if (std::find(trackedTagNames.begin(), trackedTagNames.end(), tag) != trackedTagNames.end()) return true;
  }
  // Tracked only once its marker landed: no poll samples a tag a restart would not track.
  if (!appendToFile(TagRecord{nowMillis(), tag, 0.0f, true})) return false;
  std::lock_guard<std::mutex> lock(tagMutex);
  if (std::find(trackedTagNames.begin(), trackedTagNames.end(), tag) == trackedTagNames.end())
    trackedTagNames.push_back(tag);
  return true;
}

bool Logger::untrackTag(const std::string& tag) {
  bool wasTracked = false;
  {
    // The tag leaves the set first, so later poll cycles skip it. This lock must end before
    // flushMutex is taken, or the order would be the reverse of trackTag's.
    std::lock_guard<std::mutex> lock(tagMutex);
    ensureTagsLoaded();
    const auto before = trackedTagNames.size();
    trackedTagNames.erase(std::remove(trackedTagNames.begin(), trackedTagNames.end(), tag), trackedTagNames.end());
    wasTracked = trackedTagNames.size() != before;
  }
  std::lock_guard<std::mutex> flush(flushMutex);
  std::vector<TagRecord> rows;
  {
    std::lock_guard<std::mutex> lock(bufferMutex);
    // Count and swap share one lock hold, so a running poll has either buffered its samples
    // already, and they are in rows, or sees the new count. A cycle that began at count 4 drops
    // this tag's sample once 5 is stored here; one that began at 5 keeps it.
    untrackedAt.insert_or_assign(tag, ++untracks);
    rows.swap(tagBuffer);
  }
  // Samples taken while the tag was tracked are kept: written before the marker, not after it.
  if (keepSamples && !keepSamples()) rows.clear();
  rows.push_back(TagRecord{nowMillis(), tag, 0.0f, false});
  if (appendManyToFile(rows)) return true;
  // Nothing landed, the marker neither: the tag stays tracked, and the samples wait for the next
  // flush as they would have.
  rows.pop_back();
  {
    std::lock_guard<std::mutex> lock(bufferMutex);
    // Put back at the front, ahead of samples polled during the failed append, to keep the buffer
    // in order. Samples dropped by keepSamples do not return.
    tagBuffer.insert(tagBuffer.begin(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  if (wasTracked) {
    std::lock_guard<std::mutex> lock(tagMutex);
    if (std::find(trackedTagNames.begin(), trackedTagNames.end(), tag) == trackedTagNames.end())
      trackedTagNames.push_back(tag);
  }
  return false;
}

std::uint64_t Logger::untrackCount() {
  std::lock_guard<std::mutex> lock(bufferMutex);
  return untracks;
}

std::size_t Logger::flushTagBuffer(bool keep) {
  std::lock_guard<std::mutex> flush(flushMutex);
  // The buffer is emptied even when keep is false; the result is then 0.
  std::vector<TagRecord> rows = drainTagBuffer();
  if (!keep || rows.empty()) return 0;
  (void)appendManyToFile(rows);
  return rows.size();
}

// The callback runs while untrackTag holds flushMutex, so it must not call trackTag, untrackTag,
// flushTagBuffer or setKeepSamples on this Logger: the mutex is not recursive.
void Logger::setKeepSamples(std::function<bool()> keep) {
  std::lock_guard<std::mutex> flush(flushMutex);
  keepSamples = std::move(keep);
}

std::vector<std::string> Logger::trackedTags() {
  std::lock_guard<std::mutex> lock(tagMutex);
  ensureTagsLoaded();
  return trackedTagNames;
}

// Takes bufferMutex alone; a caller that appends the result needs flushMutex across both steps, as
// flushTagBuffer does, or an untrack marker could land in between.
std::vector<Logger::TagRecord> Logger::drainTagBuffer() {
  std::vector<TagRecord> out;
  std::lock_guard<std::mutex> lock(bufferMutex);
  out.swap(tagBuffer);
  return out;
}

std::vector<Logger::TagSample> Logger::latestTagValues() const {
  std::lock_guard<std::mutex> lock(latestMutex);
  std::vector<TagSample> out;
  out.reserve(latestValues.size());
  // The order is that of the hash map, so callers cannot rely on it.
  for (const auto& [tag, sample] : latestValues) out.push_back(sample);
  return out;
}
