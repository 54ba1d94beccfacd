/*
 * A counting gate: a Slot waits until the shared count is below the limit, raises it, and lowers
 * it again when destroyed.
 */
#include "logger/LoggerParseGate.h"

#include <algorithm>
#include <thread>

std::mutex& LoggerParseGate::mutex() {
  static std::mutex m;
  return m;
}

std::condition_variable& LoggerParseGate::available() {
  static std::condition_variable cv;
  return cv;
}

std::uint64_t& LoggerParseGate::active() {
  static std::uint64_t count = 0;
  return count;
}

std::uint64_t LoggerParseGate::limitFor(unsigned hardwareThreads) {
  const unsigned n = hardwareThreads == 0 ? 4 : hardwareThreads;
  // A reported 0 counts as 4, 1 is raised to 2, and 8 stays 8.
  return std::max(2u, n);
}

std::uint64_t LoggerParseGate::limit() { return limitFor(std::thread::hardware_concurrency()); }

LoggerParseGate::Slot::Slot() {
  std::unique_lock<std::mutex> lock(mutex());
  available().wait(lock, [] { return active() < limit(); });
  ++active();
}

LoggerParseGate::Slot::~Slot() {
  {
    std::lock_guard<std::mutex> lock(mutex());
    --active();
  }
  // One slot came free, so one waiter is enough.
  available().notify_one();
}
