// A TCP client socket whose every operation ends by a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace talvek::plctag {

using Clock = std::chrono::steady_clock;

class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Statuses: BAD_GATEWAY (no address, refused, unreachable), TIMEOUT, BAD_CONNECTION (lost), WINSOCK.
  int connect(const std::string& host, std::uint16_t port, Clock::time_point deadline);
  int sendAll(const std::uint8_t* p, std::size_t n, Clock::time_point deadline);
  int recvAll(std::uint8_t* p, std::size_t n, Clock::time_point deadline);
  // True when the peer has closed or reset an idle connection, or sent something unasked.
  bool stale();
  void close();
  bool isOpen() const { return fd_ >= 0; }

 private:
  // Reads what has arrived into in_, waiting for it by the deadline.
  int fill(Clock::time_point deadline);

  long long fd_ = -1;
  // A reply usually arrives as one segment: one read takes header and body together.
  std::vector<std::uint8_t> in_;
  std::size_t inAt_ = 0;
  std::size_t inEnd_ = 0;
  // Receive time-out last given to the kernel, 0 while none is set.
  int recvTimeoutMs_ = 0;
};

}  // namespace talvek::plctag
