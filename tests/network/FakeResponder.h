#pragma once

// A scripted ListIdentity answerer on 127.0.0.1 for discovery tests: for every request it receives
// it sends the scripted datagrams back to the requester, each from its own 127.x.y.z address.

#include <arpa/inet.h>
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
#include <string>
#include <thread>
#include <vector>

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
    int delayMs = 0;   // after the previous answer of the same request
    Bytes datagram;
};

struct Received {
    std::string from;  // requester's address
    Bytes datagram;
};

class FakeResponder {
public:
    // script(n) gives the answers to the n-th request (from 0).
    explicit FakeResponder(std::function<std::vector<Answer>(int)> script) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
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
    // The longest silence of the answerer while it owed answers, up to now: from its start until its first
    // request was read and answered, and between the answers to one request as they left. On a starved
    // machine the answerer itself can fall silent for longer than its script says.
    long long longestGapMs() const {
        const long long open = owing_ ? msSince(lastNs_) : 0;
        return std::max<long long>(longestGapMs_, open);
    }

private:
    void run() {
        int n = 0;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            unsigned char buf[600];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t got = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (got < 0) continue;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back({text, Bytes(buf, buf + got)});
            }
            if (n > 0) {
                lastNs_ = nowNs();
                owing_ = true;
            }
            for (const auto& answer : script_(n++)) {
                for (int waited = 0; waited < answer.delayMs && !stop_; waited += 5)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (stop_) return;
                sendFrom(answer.from, from, answer.datagram);
                const long long gap = msSince(lastNs_);
                if (gap > longestGapMs_) longestGapMs_ = gap;
                lastNs_ = nowNs();
            }
            owing_ = false;
        }
    }
    static std::int64_t nowNs() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static long long msSince(std::int64_t ns) { return (nowNs() - ns) / 1000000; }
    static void sendFrom(const std::string& source, const sockaddr_in& to, const Bytes& d) {
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            ::sendto(s, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ::close(s);
    }

    std::function<std::vector<Answer>(int)> script_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long long> longestGapMs_{0};
    std::atomic<std::int64_t> lastNs_{nowNs()};
    std::atomic<bool> owing_{true};
    std::mutex mutex_;
    std::vector<Received> received_;
    std::thread thread_;
};

}  // namespace network_test
