#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

// Caps how many record log files are parsed at once across every stream of the process.
class LoggerParseGate {
 public:
  static std::mutex& mutex();
  static std::condition_variable& available();
  static std::uint64_t& active();  // changed only under mutex()
  static std::uint64_t limit();
  // The cap for a reported hardware thread count (0 when unknown).
  static std::uint64_t limitFor(unsigned hardwareThreads);

  // Holds one parse slot for its lifetime.
  class Slot {
   public:
    Slot();
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
  };
};
