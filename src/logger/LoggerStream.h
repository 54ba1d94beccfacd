#pragma once
// Streams of a record log: up to kStreamWorkers readers, owned by the stream, hand one chunk per file,
// in file order, to one consumer; or one file at a time, a batch of rows at a time, to a caller that
// takes the next file only when it is ready for it.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logger/LoggerCore.h"
#include "logger/LoggerFileManager.h"
#include "logger/LoggerParseGate.h"
#include "logger/LoggerRead.h"

namespace talvek::logger_detail {

// Called by a stream's worker before each read of a file, with its path; tests rename the file
// at that step. Set only while no stream runs.
inline std::function<void(const std::string& path)> beforeStreamRead;

}  // namespace talvek::logger_detail

struct Logger::Coordinator {
  std::atomic<std::uint64_t> next{0};
  std::mutex mutex;
  std::condition_variable turn;
  std::uint64_t passed = 0;
};

// The queue between a stream's readers and its one consumer. The stream owns its readers: close()
// (or the destructor) makes them stop and joins them, so no thread of a stream outlives it.
template <typename T>
struct Logger::LogStream {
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

  LogStream() = default;
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;
  ~LogStream() { close(); }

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

  // The consumer takes no more: readers stop waiting for space, skip the files left and exit (one
  // already parsing a file finishes that file first). Returns once every reader is joined; the stream
  // is then done and its untaken chunks are dropped. Called by the consumer, never by a reader.
  void close() {
    cancelled = true;
    // Under each lock, so that no reader tests its condition before the flag and sleeps after the wake.
    { std::lock_guard<std::mutex> lock(mutex); }
    space.notify_all();
    { std::lock_guard<std::mutex> lock(coordinator.mutex); }
    coordinator.turn.notify_all();
    for (auto& r : readers)
      if (r.joinable()) r.join();
    std::vector<Chunk> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex);
      dropped.swap(queue);
      done = true;
    }
    ready.notify_all();
  }

 private:
  friend class Logger;

  std::atomic<bool> cancelled{false};
  Coordinator coordinator;
  std::vector<std::string> paths;
  std::int64_t from = 0, to = 0;
  std::vector<std::thread> readers;
  std::size_t running = 0;  // readers not yet finished, under `mutex`
};

namespace talvek::logger_detail {

// Readers of every stream of the process, for the cap on them.
inline std::atomic<std::size_t> streamReaders{0};

}  // namespace talvek::logger_detail

inline std::size_t Logger::streamReaders() { return talvek::logger_detail::streamReaders.load(); }

template <typename T>
inline std::shared_ptr<Logger::LogStream<T>> Logger::streamData(std::int64_t from, std::int64_t to) {
  auto stream = std::make_shared<LogStream<T>>();
  stream->from = from;
  stream->to = to;
  try {
    {
      std::lock_guard<std::mutex> lock(fileMutex);
      stream->paths = files.filesInRange(from, to);
    }
    // Readers beyond the parse gate's places would only wait at it: streams share a budget of that
    // many, and each has at least one, so many streams at once cost a thread each and not eight.
    const std::size_t budget = std::max<std::size_t>(kStreamWorkers, LoggerParseGate::limit());
    const std::size_t want = std::min(kStreamWorkers, stream->paths.size());
    std::size_t count = 0;
    if (want > 0) {
      std::size_t inUse = talvek::logger_detail::streamReaders.load();
      do {
        count = std::max<std::size_t>(1, std::min(want, budget > inUse ? budget - inUse : 0));
      } while (!talvek::logger_detail::streamReaders.compare_exchange_weak(inUse, inUse + count));
    }
    LogStream<T>* s = stream.get();
    for (std::size_t i = 0; i < count; ++i) {
      {
        std::lock_guard<std::mutex> lock(s->mutex);
        ++s->running;
      }
      try {
        s->readers.emplace_back([s, this] { streamWorker<T>(*s, *this); });
      } catch (...) {
        // Readers already started take every file between them, so the stream still ends.
        talvek::logger_detail::streamReaders.fetch_sub(count - i);
        std::lock_guard<std::mutex> lock(s->mutex);
        --s->running;
        if (i == 0) throw;
        break;
      }
    }
  } catch (const std::exception& e) {
    printFailure("streamData", e.what());
  }
  {
    std::lock_guard<std::mutex> lock(stream->mutex);
    if (stream->running == 0) stream->done = true;
  }
  return stream;
}

template <typename T>
inline void Logger::streamWorker(LogStream<T>& stream, Logger& logger) {
  Coordinator& c = stream.coordinator;
  const std::vector<std::string>& paths = stream.paths;
  for (;;) {
    const std::uint64_t index = c.next.fetch_add(1);
    if (index >= paths.size() || stream.cancelled) break;
    typename LogStream<T>::Chunk chunk;
    // Every error is caught here: the file's turn must still pass, or the stream never ends.
    try {
      chunk.file = paths[index];
      LoggerParseGate::Slot slot;
      ReadScratch scratch;
      // An append renames the file it extends (its name carries its range): a file missing since
      // the listing is found again by its index. Each miss is one rename, so a few tries suffice.
      for (int attempt = 0; attempt < kStreamFindAttempts && !stream.cancelled; ++attempt) {
        if (talvek::logger_detail::beforeStreamRead) talvek::logger_detail::beforeStreamRead(chunk.file);
        if (readRowsInto<T>(chunk.file, chunk.rows, stream.from, stream.to, scratch, true)) break;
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
    c.turn.wait(turn, [&] { return c.passed == index || stream.cancelled; });
    if (stream.cancelled) break;
    if (!chunk.rows.empty()) {
      try {
        std::unique_lock<std::mutex> lock(stream.mutex);
        stream.space.wait(lock, [&] { return stream.queue.size() < LogStream<T>::kMaxQueued || stream.cancelled; });
        if (!stream.cancelled) {
          stream.queue.push_back(std::move(chunk));
          lock.unlock();
          stream.ready.notify_one();
        }
      } catch (...) {}
    }
    ++c.passed;
    c.turn.notify_all();
  }
  talvek::logger_detail::streamReaders.fetch_sub(1);
  {
    std::lock_guard<std::mutex> lock(stream.mutex);
    if (--stream.running == 0) stream.done = true;
  }
  stream.ready.notify_all();
}

inline std::vector<std::string> Logger::filesInRange(std::int64_t from, std::int64_t to) {
  std::lock_guard<std::mutex> lock(fileMutex);
  return files.filesInRange(from, to);
}

template <typename T, typename Fn>
inline std::string Logger::streamFile(const std::string& listed, std::int64_t from, std::int64_t to, Fn&& rows) {
  std::string file = listed;
  try {
    LoggerParseGate::Slot slot;
    ReadScratch scratch;
    // A file is missing only before its first batch, so a retry hands over nothing twice.
    for (int attempt = 0; attempt < kStreamFindAttempts; ++attempt) {
      if (talvek::logger_detail::beforeStreamRead) talvek::logger_detail::beforeStreamRead(file);
      if (readBatches<T>(file, from, to, scratch, rows)) return file;
      std::lock_guard<std::mutex> lock(fileMutex);
      file = files.findByIndex(LoggerFileManager::indexOf(file));
      if (file.empty()) return file;
    }
  } catch (const std::exception& e) {
    printFailure("streamData", e.what());
  } catch (...) {}
  return {};
}
