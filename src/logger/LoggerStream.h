#pragma once
// Streams of a record log: one producer and up to kStreamWorkers readers hand one chunk per file,
// in file order, to one consumer; or one file at a time, a batch of rows at a time, to a caller that
// takes the next file only when it is ready for it.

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

// The queue between a stream's producer and its one consumer.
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

struct Logger::Coordinator {
  std::atomic<std::uint64_t> next{0};
  std::mutex mutex;
  std::condition_variable turn;
  std::uint64_t passed = 0;
};

template <typename T>
inline std::shared_ptr<Logger::LogStream<T>> Logger::streamData(std::int64_t from, std::int64_t to) {
  auto stream = std::make_shared<LogStream<T>>();
  std::thread(&Logger::streamProducer<T>, stream, this, from, to).detach();
  return stream;
}

template <typename T>
inline void Logger::streamProducer(std::shared_ptr<LogStream<T>> stream, Logger* logger, std::int64_t from,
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
inline void Logger::streamWorker(Coordinator& c, const std::vector<std::string>& paths, std::int64_t from,
                                 std::int64_t to, LogStream<T>& stream, Logger& logger) {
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
  } catch (...) {
  }
  return {};
}
