/*
 * Connects, sends and receives over one TCP socket, with the waits in poll or recv cut to the time
 * left until a deadline. connect() stores the socket in fd_ only once the connection stands; while
 * fd_ is negative, sending and receiving fail at once and stale() is true. Received bytes pass
 * through in_, where [inAt_, inEnd_) has arrived but is not yet handed out: fill() appends there
 * and recvAll() takes from it. POSIX blocks in recv under SO_RCVTIMEO, while Windows keeps the
 * socket non-blocking and polls.
 */
#include "plctag/socket.h"

#include <algorithm>
#include <cstring>

#include "plctag/libplctag.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using socket_t = SOCKET;
using ssize_t = long long;
#define TALVEK_POLL WSAPoll
// Winsock reports a connect still under way as WSAEWOULDBLOCK, not WSAEINPROGRESS, so this name
// shares its value with TALVEK_EAGAIN.
#define TALVEK_EINPROGRESS WSAEWOULDBLOCK
#define TALVEK_EINTR WSAEINTR
#define TALVEK_EAGAIN WSAEWOULDBLOCK
static int lastSocketError() { return WSAGetLastError(); }
static void closeSocket(socket_t s) { closesocket(s); }
static bool setNonBlocking(socket_t s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}
static bool socketLayerUp() {
  // The static runs WSAStartup once, even with several threads connecting, and keeps its result: a
  // failure is remembered too.
  static const bool up = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return up;
}
constexpr int kSendFlags = 0;
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
using socket_t = int;
#define TALVEK_POLL ::poll
#define TALVEK_EINPROGRESS EINPROGRESS
#define TALVEK_EINTR EINTR
#define TALVEK_EAGAIN EAGAIN
static int lastSocketError() { return errno; }
static void closeSocket(socket_t s) { ::close(s); }
static bool setNonBlocking(socket_t s) {
  int flags = fcntl(s, F_GETFL, 0);
  return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}
static bool setBlocking(socket_t s) {
  int flags = fcntl(s, F_GETFL, 0);
  return flags >= 0 && fcntl(s, F_SETFL, flags & ~O_NONBLOCK) == 0;
}
static bool socketLayerUp() { return true; }
// Sends never block; receives do, bounded by SO_RCVTIMEO, so that waiting for a reply is one call.
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
#endif

namespace talvek::plctag {

namespace {

// Large enough for a whole reply of a large connection.
constexpr std::size_t kReadBuffer = 8192;
#ifndef _WIN32
// A receive time-out may outlast the deadline by this much rather than be set again before every read.
constexpr int kTimeoutSlackMs = 5;
#endif

// Rounds down, so less than 1 ms left already counts as passed. A deadline 90 s away gives 60000,
// and the loops that call this ask again after that wait.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60000 ? 60000 : static_cast<int>(left);
}

// Waits for the socket to become ready; 1 ready, 0 deadline passed, -1 error.
int waitFor(socket_t s, short events, Clock::time_point deadline) {
  while (true) {
    int ms = remainingMs(deadline);
    if (ms == 0) return 0;
    pollfd p{};
    p.fd = s;
    p.events = events;
    int rc = TALVEK_POLL(&p, 1, ms);
    // An error or hang-up also makes poll return above 0: ready means that the next call will not
    // block, not that it will succeed.
    if (rc > 0) return 1;
    if (rc < 0 && lastSocketError() != TALVEK_EINTR) return -1;
  }
}

bool resolve(const std::string& host, std::uint16_t port, sockaddr_in& out) {
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  // A numeric IPv4 address needs no name lookup; for a name, the first address found is taken.
  if (inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  out.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return true;
}

}  // namespace

Socket::~Socket() { close(); }

void Socket::close() {
  if (fd_ >= 0) closeSocket(static_cast<socket_t>(fd_));
  fd_ = -1;
  // Bytes left from the old connection must not be read as a reply on the next one, and a new
  // socket starts without a receive time-out.
  inAt_ = inEnd_ = 0;
  recvTimeoutMs_ = 0;
}

int Socket::connect(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  close();
  if (!socketLayerUp()) return PLCTAG_ERR_WINSOCK;
  sockaddr_in addr{};
  if (!resolve(host, port, addr)) return PLCTAG_ERR_BAD_GATEWAY;
#ifdef _WIN32
  socket_t s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return PLCTAG_ERR_WINSOCK;
#else
  // A host command started meanwhile must not inherit the connection and keep it open at the controller.
  socket_t s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return PLCTAG_ERR_NO_RESOURCES;
#endif
  // Non-blocking for the connect, which then returns at once and leaves the waiting to waitFor()
  // and its deadline.
  if (!setNonBlocking(s)) {
    closeSocket(s);
    return PLCTAG_ERR_OPEN;
  }
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (lastSocketError() != TALVEK_EINPROGRESS) {
      closeSocket(s);
      return PLCTAG_ERR_BAD_GATEWAY;
    }
    int ready = waitFor(s, POLLOUT, deadline);
    if (ready <= 0) {
      closeSocket(s);
      return ready == 0 ? PLCTAG_ERR_TIMEOUT : PLCTAG_ERR_BAD_GATEWAY;
    }
    // A refused connection makes the socket writable as well; SO_ERROR tells the two outcomes
    // apart.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 || err != 0) {
      closeSocket(s);
      return PLCTAG_ERR_BAD_GATEWAY;
    }
  }
#ifndef _WIN32
  // Without this, recv in fill() would ignore SO_RCVTIMEO and return EAGAIN at once, spinning
  // until the deadline.
  if (!setBlocking(s)) {
    closeSocket(s);
    return PLCTAG_ERR_OPEN;
  }
#endif
  fd_ = static_cast<long long>(s);
  if (in_.size() != kReadBuffer) in_.assign(kReadBuffer, 0);
  return PLCTAG_STATUS_OK;
}

int Socket::sendAll(const std::uint8_t* p, std::size_t n, Clock::time_point deadline) {
  if (fd_ < 0) return PLCTAG_ERR_BAD_CONNECTION;
  socket_t s = static_cast<socket_t>(fd_);
  // send may take only part of the bytes, so p and n move on by what it took. After a failure part
  // of the message may already be on the wire, and the caller is not told how much.
  while (n > 0) {
    ssize_t rc = ::send(s, reinterpret_cast<const char*>(p), static_cast<int>(n), kSendFlags);
    if (rc > 0) {
      p += rc;
      n -= static_cast<std::size_t>(rc);
      continue;
    }
    int err = lastSocketError();
    if (rc < 0 && (err == TALVEK_EAGAIN || err == TALVEK_EINTR)) {
      int ready = waitFor(s, POLLOUT, deadline);
      if (ready == 0) return PLCTAG_ERR_TIMEOUT;
      if (ready < 0) return PLCTAG_ERR_BAD_CONNECTION;
      continue;
    }
    return PLCTAG_ERR_BAD_CONNECTION;
  }
  return PLCTAG_STATUS_OK;
}

int Socket::fill(Clock::time_point deadline) {
  if (fd_ < 0) return PLCTAG_ERR_BAD_CONNECTION;
  socket_t s = static_cast<socket_t>(fd_);
  // recvAll() calls this only with nothing unread, which rewinds to the full buffer. The other
  // branch makes room at the end: with inAt_ 8000 and inEnd_ 8192, 192 bytes move to the front and
  // 8000 become free. A buffer full of unread bytes would leave recv a length of 0, and its result
  // 0 would look like a closed connection.
  if (inAt_ == inEnd_) {
    inAt_ = inEnd_ = 0;
  } else if (inEnd_ == in_.size()) {
    std::memmove(in_.data(), in_.data() + inAt_, inEnd_ - inAt_);
    inEnd_ -= inAt_;
    inAt_ = 0;
  }
  while (true) {
#ifndef _WIN32
    const int ms = remainingMs(deadline);
    // This must come before the time-out is set: a zero SO_RCVTIMEO means waiting without limit.
    if (ms == 0) return PLCTAG_ERR_TIMEOUT;
    // Saves a system call while the kernel's value is close enough. A time-out of 1000 stays for
    // 995 to 2000 ms left; at 994 it would overrun the slack, at 2001 it is under half. One that
    // ends early only costs another turn of the loop.
    if (recvTimeoutMs_ == 0 || recvTimeoutMs_ > ms + kTimeoutSlackMs || 2 * recvTimeoutMs_ < ms) {
      timeval tv{};
      tv.tv_sec = ms / 1000;
      tv.tv_usec = (ms % 1000) * 1000;
      if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return PLCTAG_ERR_BAD_CONNECTION;
      recvTimeoutMs_ = ms;
    }
#endif
    ssize_t rc = ::recv(s, reinterpret_cast<char*>(in_.data() + inEnd_), static_cast<int>(in_.size() - inEnd_), 0);
    if (rc > 0) {
      inEnd_ += static_cast<std::size_t>(rc);
      return PLCTAG_STATUS_OK;
    }
    if (rc == 0) return PLCTAG_ERR_BAD_CONNECTION;
    int err = lastSocketError();
    // EAGAIN is an expired time-out on POSIX and an empty socket on Windows; neither ends the call
    // before the deadline does.
    if (err != TALVEK_EAGAIN && err != TALVEK_EINTR) return PLCTAG_ERR_BAD_CONNECTION;
#ifdef _WIN32
    int ready = waitFor(s, POLLIN, deadline);
    if (ready == 0) return PLCTAG_ERR_TIMEOUT;
    if (ready < 0) return PLCTAG_ERR_BAD_CONNECTION;
#endif
  }
}

int Socket::recvAll(std::uint8_t* p, std::size_t n, Clock::time_point deadline) {
  if (fd_ < 0) return PLCTAG_ERR_BAD_CONNECTION;
  while (n > 0) {
    // Buffered bytes are used up before the socket is read. If one fill() brings 64 bytes, a call
    // for 24 takes the first part and a following call for 40 needs no recv. Bytes copied before a
    // failure are consumed and not put back.
    if (inAt_ == inEnd_) {
      int rc = fill(deadline);
      if (rc != PLCTAG_STATUS_OK) return rc;
    }
    const std::size_t k = std::min(n, inEnd_ - inAt_);
    std::memcpy(p, in_.data() + inAt_, k);
    inAt_ += k;
    p += k;
    n -= k;
  }
  return PLCTAG_STATUS_OK;
}

bool Socket::stale() {
  if (fd_ < 0) return true;
  // Leftover bytes would be taken for the start of the next reply.
  if (inAt_ != inEnd_) return true;
  pollfd p{};
  p.fd = static_cast<socket_t>(fd_);
  p.events = POLLIN;
  // A time-out of 0 only looks and never waits; a failed poll counts as stale too.
  int rc = TALVEK_POLL(&p, 1, 0);
  // Nothing is owed to us between requests, so any readable state means a closed or confused peer.
  return rc != 0;
}

}  // namespace talvek::plctag
