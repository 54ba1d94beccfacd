/*
 * Serves scripted HTTP replies on a loopback port that the kernel picks. The acceptor thread hands
 * each accepted connection to a worker thread, which reads one request, asks the handler for a
 * reply, records the request and sends the pieces. Handlers therefore run on worker threads,
 * possibly several at once, and must guard what they share with the test. One mutex guards the
 * stop flag, the worker list and the recorded requests; one condition variable wakes both waiting
 * tests and hanging replies. Destruction waits for every worker, so a handler that blocks must be
 * released first.
 */
#pragma once
// A loopback stand-in of the language-model service: it answers each request with a scripted reply,
// sent in pieces so that the client sees a stream split where the test chooses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class StandIn {
 public:
  struct Reply {
    int status = 200;
    std::vector<std::string> pieces;  // sent one by one with a pause between
    bool hang = false;                // read the request, never answer
    std::chrono::milliseconds pause{5};
  };
  struct Request {
    std::string method;
    std::string path;
    std::string body;
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit StandIn(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero from the value initialisation, so bind takes a free one and getsockname
    // below has to read it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("stand-in cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~StandIn() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    // The acceptor is joined first because it is what adds to workers_; after that the list can be
    // walked without the lock. Holding the lock here would deadlock, since workers take it to
    // record their request.
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Waits until `n` requests have arrived; false after five seconds.
  bool waitForRequests(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return requests_.size() >= n; });
  }

  // A port on which nothing listens.
  static int closedPort() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
  }

 private:
  void acceptLoop() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit brings the loop back to the stopping_ check even when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string in;
    char buf[4096];
    std::size_t headEnd = std::string::npos;
    std::size_t want = 0;
    while (in.size() < (1u << 20)) {
      if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
        // The value starts 16 characters on, the length of "Content-Length: ". A match past the
        // end of the head is body text and is ignored; without the header the body counts as empty
        // and reading ends with the head.
        auto cl = in.find("Content-Length: ");
        if (cl != std::string::npos && cl < headEnd) want = std::stoul(in.substr(cl + 16));
      }
      if (headEnd != std::string::npos && in.size() >= headEnd + 4 + want) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    Request r;
    auto sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) {
      r.method = in.substr(0, sp1);
      r.path = in.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    if (headEnd != std::string::npos) r.body = in.substr(headEnd + 4);
    // The handler runs without the lock, so a blocked one does not hold up other connections. The
    // request is recorded only after it returns, so requests() does not list one still in its
    // handler.
    Reply reply = handler_(r);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(r);
    }
    cv_.notify_all();
    if (reply.hang) {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return stopping_; });
      ::close(c);
      return;
    }
    // No length is sent: the client learns the end of the body from the closed connection.
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                       " Reply\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
    ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    for (const auto& piece : reply.pieces) {
      std::this_thread::sleep_for(reply.pause);
      ::send(c, piece.data(), piece.size(), MSG_NOSIGNAL);
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::vector<Request> requests_;
};
