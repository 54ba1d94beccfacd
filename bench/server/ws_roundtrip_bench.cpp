// WebSocket round trip of authStatus against a server in a child process on 127.0.0.1:
// median and p99 latency with 1 and with 100 clients, commands per second, and the server's RSS; then the
// same while 40 connections send wrong passwords as fast as they can, and the server's RSS under each kind of
// hostile load (idle crowd, slow and oversized request heads, a client that floods without reading, clients that
// stop just short of the end of a large message before logging in).
// Usage: bench_server_ws [clients stopping short, default 768]
#include "BenchCommon.h"
#include "BenchWebSocket.h"
#include "server/GeneralCommands.h"
#include "server/Server.h"
#include "server/WebserverBinds.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs in the forked child and does not return: it prepares the account file, serves until it is
// killed, and reports its port through `fd`. When none of the 20 ports can be bound it exits
// without writing, so the parent's read ends with 0 bytes instead of waiting.
[[noreturn]] void runServer(int fd, const std::filesystem::path& dir) {
    std::cout.setstate(std::ios::failbit);  // keep the child's console lines out of the figures
    std::cerr.setstate(std::ios::failbit);
    {
        // The order matters: init() creates the placeholder "admin", provisionAdmin() gives it a
        // password and replaces its permission list, and only then can client 1 log in and add
        // "echo". The block ends before Server is constructed on the same directory.
        Auth setup;
        setup.init((dir / "auth.json").string());
        setup.provisionAdmin("admin", "adminpw", false);
        setup.login(1, "admin", "adminpw");
        setup.addPermission(1, "admin", "echo");
    }
    Server server(dir);
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Stays within 20000..59999, so the cast loses nothing. With pid 1234 the first try is
        // 20000 + 8638 = 28638 and the second 28769, so parallel runs tend to start at different
        // ports.
        unsigned short port = static_cast<unsigned short>(20000 + (getpid() * 7 + attempt * 131) % 40000);
        if (server.start("http://127.0.0.1:" + std::to_string(port))) {
            _GeneralCommands::bindGeneralCommands(server);
            // The reply repeats the payload behind 8 more bytes, so a large command produces an
            // equally large reply; the client that never reads depends on this.
            WebserverBinds::bindCommand(server, "echo", [&server](const Caller& caller, const std::string& payload) {
                server.sendTo(caller.client, "echoAck:" + payload);
            });
            // Written only after the commands are bound, so the parent's read of the port also
            // serves as the ready signal.
            if (::write(fd, &port, sizeof port) != sizeof port) _exit(1);
            // pause() returns after a handled signal, hence the loop; the parent's SIGKILL is what
            // ends it.
            for (;;) pause();
        }
    }
    _exit(1);
}

// Latencies are in microseconds; perSecond is the total over all clients, not per client.
struct Figures {
    double median, p99, perSecond;
};

// Connects the clients, warms them up and then times `perClient` round trips on each. The clients
// write into `latencies`, so the vector is cleared after the warm-up rather than replaced.
Figures measure(unsigned short port, int clients, int perClient) {
    asio::io_context io;
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(clients) * perClient);
    const auto all = connectRoundTripClients(io, port, clients, "authStatus", latencies);
    // Warm-up round trip per client, not counted.
    runRoundTrips(io, all, 1);
    latencies.clear();
    auto start = Clock::now();
    runRoundTrips(io, all, perClient);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& c : all)
        if (c->failed) std::cerr << "a client failed\n";
    std::sort(latencies.begin(), latencies.end());
    // Picks the sample at the rank rounded down, without interpolation: with 5000 sorted samples
    // p99 is index 4949 (0.99 * 4999 = 4949.01) and the median is index 2499.
    auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
    return {at(0.5), at(0.99), latencies.size() / seconds};
}

// Connections that send "login:admin,<wrong>" and send again as soon as the answer is in.
class LoginFlood {
public:
    LoginFlood(unsigned short port, int connections) : port_(port), connections_(connections) {}
    // A std::thread that is still joinable when destroyed terminates the program, so leaving the
    // scope early must join it too.
    ~LoginFlood() { stop(); }

    // Returns at once; connecting happens on the new thread. The sockets, buffers and io_context
    // live inside that thread's lambda, and the owner shares only the two atomics with it while it
    // runs.
    void start() {
        thread_ = std::thread([this] {
            asio::io_context io;
            std::vector<std::shared_ptr<websocket::stream<beast::tcp_stream>>> all;
            std::vector<std::shared_ptr<beast::flat_buffer>> buffers;
            const std::string guess = "login:admin,wrong-guess";
            // Each connection has one write or one read pending at a time. The handlers hold
            // `loop`, `guess` and the vectors by reference, which works because they run only
            // inside run_for() below, while those locals exist.
            std::function<void(std::size_t)> loop = [&](std::size_t i) {
                all[i]->async_write(asio::buffer(guess), [&, i](beast::error_code ec, std::size_t) {
                    if (ec || stopping_) return;
                    all[i]->async_read(*buffers[i], [&, i](beast::error_code e, std::size_t) {
                        if (e || stopping_) return;
                        // async_read appends to the buffer, so without this each answer would be
                        // kept and the buffer would grow for the whole run.
                        buffers[i]->consume(buffers[i]->size());
                        ++answered_;
                        loop(i);
                    });
                });
            };
            // All connections are made before the first write, so the vectors no longer grow once
            // handlers index into them.
            for (int i = 0; i < connections_; ++i) {
                auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(io);
                connectWs(*ws, port_);
                all.push_back(ws);
                buffers.push_back(std::make_shared<beast::flat_buffer>());
            }
            for (std::size_t i = 0; i < all.size(); ++i) loop(i);
            while (!stopping_) io.run_for(std::chrono::milliseconds(50));
            // Closes the sockets without a WebSocket closing handshake. The io_context is not run
            // again, so handlers still pending are dropped, not called.
            for (auto& ws : all) beast::get_lowest_layer(*ws).close();
        });
    }

    // Can be called again after the thread has been joined. The worker notices the flag after its
    // current run_for() slice, at most about 50 ms later.
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }

    long answered() const { return answered_.load(); }

private:
    unsigned short port_;
    int connections_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<long> answered_{0};
};

// Returns a blocking socket that the caller must close, or -1. Callers may store the -1: closeAll
// skips it, and a send on it just fails.
int rawConnect(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Sends what the socket takes at once; false when the server has closed.
bool sendSome(int fd, const std::string& bytes) {
    // A full socket buffer (EAGAIN) counts as still open, and a partial send counts as success.
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the benchmark.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 || errno == EAGAIN;
}

// Time from before the connect to the first bytes of the reply, so a server slow to accept shows
// up as well. A printed -1.0 ms means no connection, or no answer within 5 seconds.
double statusMillis(unsigned short port) {
    auto start = Clock::now();
    int fd = rawConnect(port);
    if (fd < 0) return -1;
    std::string req = "GET /status HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    if (n <= 0) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The head of a masked client text frame; the zero mask leaves the payload as it is.
std::string frameHead(std::size_t length) {
    // 0x81 is a final text frame. The next byte carries the mask bit plus the length, or 126 or
    // 127 when a 2-byte or 8-byte big-endian length follows. A length of 19 gives 81 93; 32773
    // gives 81 fe 80 05; 3 MiB gives 81 ff followed by 00 00 00 00 00 30 00 00.
    std::string f = "\x81";
    if (length < 126) {
        f += static_cast<char>(0x80 | length);
    } else if (length < 65536) {
        f += "\xfe";
        for (int shift = 8; shift >= 0; shift -= 8) f += static_cast<char>((length >> shift) & 0xff);
    } else {
        f += "\xff";
        for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((length >> shift) & 0xff);
    }
    // The 4-byte mask is built by count because a string literal would end at its first zero byte.
    return f + std::string(4, '\0');
}

// A WebSocket connection made over a bare socket, so the caller can send any bytes; -1 when the upgrade failed.
int rawWebSocket(unsigned short port) {
    int fd = rawConnect(port);
    if (fd < 0) return -1;
    std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
    std::string reply;
    // Read one byte at a time so that nothing after the blank line is taken from the socket;
    // frames the server sends right after the upgrade stay there for the caller.
    char c;
    while (reply.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) reply += c;
    if (reply.rfind("HTTP/1.1 101", 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends until done, the server closes or a send waits longer than `wait`; the bytes taken.
std::size_t sendAll(int fd, const std::string& bytes, std::chrono::seconds wait) {
    // The timeout applies to each send call, not to the whole transfer: a slow server that keeps
    // taking some bytes can hold the loop far longer than `wait`.
    timeval tv{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    return off;
}

void closeAll(std::vector<int>& fds) {
    // Clears the list as well, because the scenarios in main share one vector.
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    fds.clear();
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument becomes 0, which runs the last scenario without clients.
    const int stoppingShort = argc > 1 ? std::atoi(argv[1]) : 768;
    auto dir = std::filesystem::temp_directory_path() / ("talvek-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    int fds[2];
    if (pipe(fds) != 0) return 1;
    // Forked before this process starts any thread, since only the calling thread would exist in
    // the child.
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        runServer(fds[1], dir);
    }
    // The parent must drop its own write end, or the read below would wait forever when the child
    // exits without reporting a port.
    close(fds[1]);
    unsigned short port = 0;
    if (read(fds[0], &port, sizeof port) != sizeof port) {
        std::cerr << "server did not start\n";
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long idle = rssKiB(child);

    Figures one = measure(port, 1, 5000);
    Figures hundred = measure(port, 100, 200);
    long after = rssKiB(child);

    std::printf("authStatus round trip over WebSocket, 127.0.0.1\n");
    std::printf("  1 client   : median %8.1f us   p99 %8.1f us   %9.0f commands/s\n", one.median, one.p99,
                one.perSecond);
    std::printf("  100 clients: median %8.1f us   p99 %8.1f us   %9.0f commands/s\n", hundred.median, hundred.p99,
                hundred.perSecond);
    std::printf("server RSS: idle %ld KiB, after the runs %ld KiB\n", idle, after);

    {
        LoginFlood flood(port, 40);
        // The clock starts before the flood does, so the rate of answered logins is averaged over
        // the connecting phase and the one-second lead as well.
        auto start = Clock::now();
        flood.start();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        Figures f1 = measure(port, 1, 2000);
        Figures f100 = measure(port, 100, 100);
        long rss = rssKiB(child);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        flood.stop();
        std::printf("while 40 connections send wrong passwords as fast as they can\n");
        std::printf("  1 client   : median %8.1f us   p99 %8.1f us\n", f1.median, f1.p99);
        std::printf("  100 clients: median %8.1f us   p99 %8.1f us\n", f100.median, f100.p99);
        std::printf("  wrong logins answered: %.1f/s; server RSS %ld KiB\n", flood.answered() / seconds, rss);
    }

    // The next scenario needs 2000 descriptors at once, so the soft limit is raised to the hard
    // one. This changes only the parent; the child was forked earlier and has its own limits.
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    std::vector<int> conns;
    for (int i = 0; i < 2000; ++i) conns.push_back(rawConnect(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("2000 idle connections: /status in %.1f ms, server RSS %ld KiB\n", statusMillis(port), rssKiB(child));
    closeAll(conns);

    for (int i = 0; i < 50; ++i) {
        conns.push_back(rawConnect(port));
        // The blank line that ends a request head is never sent, so the server has to keep
        // waiting; each "X" below extends the unfinished head by one byte.
        sendSome(conns.back(), "GET /status HTTP/1.1\r\n");
    }
    for (int second = 0; second < 3; ++second) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (int fd : conns) sendSome(fd, "X");
    }
    std::printf("50 slow heads (a byte a second): /status in %.1f ms, server RSS %ld KiB\n", statusMillis(port),
                rssKiB(child));
    closeAll(conns);

    const std::string big = "GET /status HTTP/1.1\r\nX-Big: " + std::string(3 * 1024 * 1024, 'b');
    for (int i = 0; i < 150; ++i) {
        int fd = rawConnect(port);
        conns.push_back(fd);
        // Blocking sends continue until the 3 MiB are taken or the server closes the connection,
        // which makes send fail and ends the loop.
        for (std::size_t off = 0; fd >= 0 && off < big.size();) {
            ssize_t n = ::send(fd, big.data() + off, big.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
    }
    std::printf("150 unfinished 3 MB heads: /status in %.1f ms, server RSS %ld KiB\n", statusMillis(port),
                rssKiB(child));
    closeAll(conns);

    {
        // Commands with 32 KiB replies, sent for three seconds by a logged-in client that never reads.
        auto frameOf = [](const std::string& payload) { return frameHead(payload.size()) + payload; };
        int fd = rawWebSocket(port);
        std::string login = frameOf("login:admin,adminpw");
        ::send(fd, login.data(), login.size(), MSG_NOSIGNAL);
        std::string frame = frameOf("echo:" + std::string(32 * 1024, 'f'));
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        long sent = 0;
        std::size_t off = 0;
        auto end = Clock::now() + std::chrono::seconds(3);
        while (Clock::now() < end) {
            // A send may take only part of a frame. The next one resumes at `off`, because
            // skipping the rest would make the server read payload bytes as a frame head. `sent`
            // counts whole frames only.
            ssize_t n = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
            if (n > 0) {
                off += static_cast<std::size_t>(n);
                if (off == frame.size()) {
                    off = 0;
                    ++sent;
                }
            } else {
                // Nothing was taken, usually because the buffers are full; the pause keeps the
                // loop from spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        std::printf("a client sending 32 KiB commands without reading for 3 s: %ld taken, server RSS %ld KiB\n", sent,
                    rssKiB(child));
        ::close(fd);
    }

    {
        // Upgraded, never logged in, and 1000 bytes short of the end of a 3 MiB message, then silent.
        constexpr std::size_t kMessage = 3 * 1024 * 1024, kShort = 1000;
        // The head announces 3145728 payload bytes but only 3144728 follow, so the message never
        // completes. Built once and reused for each client.
        const std::string unfinished = frameHead(kMessage) + std::string(kMessage - kShort, 'u');
        // Lets the server finish with the previous client before the baseline is read.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        long before = rssKiB(child);
        auto start = Clock::now();
        std::size_t taken = 0;
        int upgraded = 0;
        for (int i = 0; i < stoppingShort; ++i) {
            int fd = rawWebSocket(port);
            if (fd < 0) continue;
            ++upgraded;
            conns.push_back(fd);
            taken += sendAll(fd, unfinished, std::chrono::seconds(5));
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        long after = rssKiB(child);
        int closed = 0;
        for (int fd : conns) {
            char buf[4096];
            ssize_t n;
            // Drains replies first, so that `n` ends up showing the state of the connection: 0 for
            // an orderly close, EAGAIN while it is still open, another error after a reset.
            while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {}
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
        }
        std::printf(
            "%d clients before logging in, each stopping %zu bytes short of a %zu-byte message: %d upgraded, "
            "%.1f MiB taken in %.1f s, %d closed by the server after 1 s; server RSS %ld KiB before, "
            "%ld KiB after, /status in %.1f ms\n",
            stoppingShort, kShort, kMessage, upgraded, taken / 1048576.0, seconds, closed, before, after,
            statusMillis(port));
        closeAll(conns);
    }

    kill(child, SIGKILL);
    // Waits until the child is gone, so that it cannot write into the directory while it is being
    // removed.
    waitpid(child, nullptr, 0);
    std::filesystem::remove_all(dir);
    return 0;
}
