#pragma once

// Scripted ListIdentity answerers on 127.0.0.1 for discovery tests; every answer leaves from its own
// 127.x.y.z address. FakeResponder answers each request at once from a thread of its own. ScriptedClock is
// also discovery's clock: its time moves only while discovery waits, and an answer leaves when that time
// reaches it, so quiet periods and caps pass without real seconds passing.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "network/DiscoveryClock.h"

namespace network_test {

using Bytes = std::vector<unsigned char>;

inline Bytes identityReply(const std::string& name) {
    Bytes d(63 + name.size() + 1, 0);  // one spare byte: the name may not reach the end
    d[0] = 0x63;
    d[24] = 1;
    d[26] = 0x0c;
    d[62] = static_cast<unsigned char>(name.size());
    std::copy(name.begin(), name.end(), d.begin() + 63);
    return d;
}

struct Answer {
    std::string from;  // source address, 127.0.0.0/8
    int delayMs = 0;   // ScriptedClock only: after the previous answer of the same request (the first: the request)
    Bytes datagram;
};

struct Received {
    std::string from;  // requester's address
    Bytes datagram;
};

// A datagram socket on 127.0.0.1 and a free port; -1 on failure.
inline int loopbackSocket(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// The next request on fd within waitMs, with where it came from.
inline std::optional<Received> readRequest(int fd, int waitMs, sockaddr_in& from) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return std::nullopt;
    unsigned char buf[600];
    socklen_t len = sizeof from;
    ssize_t got = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (got < 0) return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    return Received{text, Bytes(buf, buf + got)};
}

inline void sendFrom(const std::string& source, const sockaddr_in& to, const Bytes& d) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        ::sendto(s, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(s);
}

class FakeResponder {
public:
    // script(n) gives the answers to the n-th request (from 0), sent at once.
    explicit FakeResponder(std::function<std::vector<Answer>(int)> script) : script_(std::move(script)) {
        fd_ = loopbackSocket(port_);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeResponder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::vector<Received> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    void run() {
        int n = 0;
        while (!stop_) {
            sockaddr_in from{};
            auto request = readRequest(fd_, 20, from);
            if (!request) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(*request);
            }
            for (const auto& answer : script_(n++)) sendFrom(answer.from, from, answer.datagram);
        }
    }

    std::function<std::vector<Answer>(int)> script_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Received> received_;
    std::thread thread_;
};

// Discovery's clock and its answerer in one, on the discovering thread. A wait that reaches the next answer
// of the newest request moves the time there, sends the answer and returns once it has arrived; one that
// reaches none lasts its whole limit and, being a quiet period, ends that request's listen.
class ScriptedClock : public discovery::Clock {
public:
    // script(n): the answers to the n-th request (from 0).
    explicit ScriptedClock(std::function<std::vector<Answer>(int)> script) : script_(std::move(script)) {
        fd_ = loopbackSocket(port_);
    }
    ~ScriptedClock() override {
        if (fd_ >= 0) ::close(fd_);
    }
    ScriptedClock(const ScriptedClock&) = delete;
    ScriptedClock& operator=(const ScriptedClock&) = delete;

    std::uint16_t port() const { return port_; }
    const std::vector<Received>& received() const { return received_; }
    long long elapsedMs() const { return nowMs_; }
    int answersSent() const { return sent_; }

    TimePoint now() override { return TimePoint(std::chrono::milliseconds(kStartMs + nowMs_)); }

    bool waitForDatagram(std::chrono::milliseconds limit, const SocketWait& socketWait) override {
        if (quietPeriods_ >= static_cast<int>(received_.size()) && !takeRequest()) {
            ADD_FAILURE() << "discovery waits, but no request of it reached the answerer";
            return false;
        }
        const long long waitMs = std::max<long long>(limit.count(), 0);
        if (next_ < answers_.size() && dueMs_ <= nowMs_ + waitMs) {
            nowMs_ = dueMs_;
            sendFrom(answers_[next_].from, requester_, answers_[next_].datagram);
            ++sent_;
            if (++next_ < answers_.size()) dueMs_ += answers_[next_].delayMs;
            if (socketWait(kArrivalLimit)) return true;
            ADD_FAILURE() << "an answer sent over loopback did not arrive";
            return false;
        }
        nowMs_ += waitMs;
        ++quietPeriods_;
        return false;
    }

private:
    // Far from 0, so that no caller's arithmetic meets the clock's epoch.
    static constexpr long long kStartMs = 1'000'000;
    // Only a broken run waits this long: a request or an answer already on its way over loopback.
    static constexpr std::chrono::milliseconds kArrivalLimit{60000};

    bool takeRequest() {
        auto request = readRequest(fd_, static_cast<int>(kArrivalLimit.count()), requester_);
        if (!request) return false;
        received_.push_back(*request);
        answers_ = script_(static_cast<int>(received_.size()) - 1);
        next_ = 0;
        if (!answers_.empty()) dueMs_ = nowMs_ + answers_[0].delayMs;
        return true;
    }

    std::function<std::vector<Answer>(int)> script_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    long long nowMs_ = 0;
    int quietPeriods_ = 0;
    int sent_ = 0;
    std::vector<Received> received_;
    sockaddr_in requester_{};
    std::vector<Answer> answers_;
    std::size_t next_ = 0;
    long long dueMs_ = 0;
};

}  // namespace network_test
