// A mutex whose lock can give up at a deadline. Built on a condition variable rather than
// std::timed_mutex, whose clock-based lock ThreadSanitizer cannot see.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace talvek::plctag {

class DeadlineMutex {
 public:
  void lock() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [this] { return !locked_; });
    locked_ = true;
  }
  template <typename TimePoint>
  bool try_lock_until(TimePoint deadline) {
    std::unique_lock<std::mutex> lk(m_);
    if (!cv_.wait_until(lk, deadline, [this] { return !locked_; })) return false;
    locked_ = true;
    return true;
  }
  bool try_lock() {
    std::lock_guard<std::mutex> lk(m_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> lk(m_);
      locked_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool locked_ = false;
};

}  // namespace talvek::plctag
