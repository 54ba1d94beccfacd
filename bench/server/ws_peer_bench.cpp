// WebSocket round trip of authStatus: our Server against a bare one-thread Boost.Beast server that answers the
// same text, each in a child process on 127.0.0.1, under the same client load (1 client, then 100 clients, each
// sending one message and waiting for its reply). Rounds alternate which server goes first; each prints the
// median latency of every server and load and each server's CPU time per round trip (its threads' run time over
// the round's round trips), and the end the min and the median of those figures and the ratio ours/peer.
// Usage: bench_server_ws_peer [rounds, default 7] [round trips of the single client, default 5000]
//                             [round trips of each of the 100 clients, default 100]
#include "BenchCommon.h"
#include "BenchWebSocket.h"
#include "server/GeneralCommands.h"
#include "server/Server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* const kCommand = "authStatus";

// Our server as bench_server_ws sets it up: an administrator provisioned (so authentication is on), the general
// commands bound, clients not logged in.
[[noreturn]] void runOurs(int fd, const std::filesystem::path& dir) {
    std::cout.setstate(std::ios::failbit);
    std::cerr.setstate(std::ios::failbit);
    {
        Auth setup;
        setup.init((dir / "auth.json").string());
        setup.provisionAdmin("admin", "adminpw", false);
    }
    Server server(dir);
    for (int attempt = 0; attempt < 20; ++attempt) {
        unsigned short port = static_cast<unsigned short>(20000 + (getpid() * 7 + attempt * 131) % 40000);
        if (server.start("http://127.0.0.1:" + std::to_string(port))) {
            _GeneralCommands::bindGeneralCommands(server);
            if (::write(fd, &port, sizeof port) != sizeof port) _exit(1);
            for (;;) pause();
        }
    }
    _exit(1);
}

// The peer: one io_context on one thread, async accept, read and write, the same reply to every message.
class PeerSession : public std::enable_shared_from_this<PeerSession> {
public:
    PeerSession(tcp::socket&& socket, const std::string& reply) : ws_(std::move(socket)), reply_(reply) {}

    void run() {
        ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->read();
        });
    }

private:
    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->buffer_.consume(self->buffer_.size());
            self->ws_.text(true);
            self->ws_.async_write(asio::buffer(self->reply_), [self](beast::error_code e, std::size_t) {
                if (!e) self->read();
            });
        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    const std::string& reply_;
};

[[noreturn]] void runPeer(int fd, const std::string& reply) {
    asio::io_context io{1};
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::function<void()> accept = [&] {
        acceptor.async_accept([&](beast::error_code ec, tcp::socket socket) {
            if (!ec) {
                // As ours: replies leave at once rather than wait for the client's acknowledgement.
                socket.set_option(tcp::no_delay(true), ec);
                std::make_shared<PeerSession>(std::move(socket), reply)->run();
            }
            accept();
        });
    };
    accept();
    unsigned short port = acceptor.local_endpoint().port();
    if (::write(fd, &port, sizeof port) != sizeof port) _exit(1);
    io.run();
    _exit(0);
}

// The median round trip in microseconds, or -1 when a client failed or got another reply.
double measure(unsigned short port, int clients, int perClient, const std::string& expected) {
    asio::io_context io{1};
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(clients) * perClient);
    const auto all = connectRoundTripClients(io, port, clients, kCommand, latencies, true);
    for (auto& c : all) c->expected = expected;
    // A few warm-up round trips per client, not counted.
    runRoundTrips(io, all, 20);
    latencies.clear();
    runRoundTrips(io, all, perClient);
    for (auto& c : all)
        if (c->failed) return -1;
    for (auto& c : all) {
        beast::error_code ec;
        beast::get_lowest_layer(c->ws).socket().close(ec);
    }
    std::sort(latencies.begin(), latencies.end());
    return atRank(latencies, 1, 2);
}

// What our server answers a client that has not logged in, so the peer answers the same text.
std::string replyOf(unsigned short port) {
    WsClient c;
    c.connect(port);
    c.send(kCommand);
    return c.read();
}

pid_t startChild(const std::function<void(int)>& body, unsigned short& port) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        body(fds[1]);
        _exit(1);
    }
    close(fds[1]);
    if (read(fds[0], &port, sizeof port) != sizeof port) port = 0;
    close(fds[0]);
    return child;
}

// Time the process's threads have run, in microseconds (all threads, from the scheduler's own account).
double cpuMicros(pid_t pid) {
    double total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        double ns = 0;
        if (in >> ns) total += ns / 1000;
    }
    return total;
}

struct Series {
    std::vector<double> medians;
    double min() const { return minOf(medians); }
    double max() const { return maxOf(medians); }
    double median() const { return ::median(medians); }
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const int single = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5000;
    const int each = argc > 3 ? std::max(1, std::atoi(argv[3])) : 100;
    auto dir = std::filesystem::temp_directory_path() / ("talvek-peer-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);

    unsigned short ourPort = 0, peerPort = 0;
    pid_t ours = startChild([&](int fd) { runOurs(fd, dir); }, ourPort);
    if (ourPort == 0) {
        std::cerr << "our server did not start\n";
        return 1;
    }
    const std::string reply = replyOf(ourPort);
    pid_t peer = startChild([&](int fd) { runPeer(fd, reply); }, peerPort);
    if (peerPort == 0) {
        std::cerr << "the peer did not start\n";
        kill(ours, SIGKILL);
        return 1;
    }

    std::printf("%s round trip over WebSocket on 127.0.0.1, reply \"%s\"; %d rounds, 1 client x %d, 100 clients x %d\n",
                kCommand, reply.c_str(), rounds, single, each);
    std::printf(
        "median latency per round, us:   1 client ours   peer    100 clients ours   peer   "
        "(server CPU per round trip, us: ours peer)\n");
    Series s1[2], s100[2], cpu[2];  // [0] ours, [1] peer
    // Ours over the peer within each round: the two ran a moment apart, so a busy spell on a shared machine
    // weighs on both.
    Series r1, r100, rCpu;
    const pid_t pids[2] = {ours, peer};
    bool failed = false;
    for (int r = 0; r < rounds && !failed; ++r) {
        double m1[2], m100[2];
        for (int k = 0; k < 2; ++k) {
            const int which = (r + k) % 2;  // alternate which server goes first
            const unsigned short port = which == 0 ? ourPort : peerPort;
            const double before = cpuMicros(pids[which]);
            m1[which] = measure(port, 1, single, reply);
            m100[which] = measure(port, 100, each, reply);
            // Warm-up round trips included, connections and upgrades too: the same for both servers.
            cpu[which].medians.push_back((cpuMicros(pids[which]) - before) / (single + 20 + 100.0 * (each + 20)));
        }
        if (m1[0] < 0 || m1[1] < 0 || m100[0] < 0 || m100[1] < 0) {
            std::printf("round %d: a client failed or got another reply\n", r + 1);
            failed = true;
            break;
        }
        for (int w = 0; w < 2; ++w) {
            s1[w].medians.push_back(m1[w]);
            s100[w].medians.push_back(m100[w]);
        }
        r1.medians.push_back(m1[0] / m1[1]);
        r100.medians.push_back(m100[0] / m100[1]);
        rCpu.medians.push_back(cpu[0].medians.back() / cpu[1].medians.back());
        std::printf("  round %2d (%s first)          %8.1f %8.1f          %8.1f %8.1f   %6.2f %6.2f\n", r + 1,
                    r % 2 == 0 ? "ours" : "peer", m1[0], m1[1], m100[0], m100[1], cpu[0].medians.back(),
                    cpu[1].medians.back());
    }
    if (!failed) {
        auto line = [](const char* load, const Series* s) {
            std::printf(
                "%-12s ours min %7.1f median %7.1f us   peer min %7.1f median %7.1f us   "
                "ours/peer min %.3f median %.3f\n",
                load, s[0].min(), s[0].median(), s[1].min(), s[1].median(), s[0].min() / s[1].min(),
                s[0].median() / s[1].median());
        };
        line("1 client", s1);
        line("100 clients", s100);
        line("server CPU", cpu);
        std::printf(
            "ours/peer within a round, median (min-max): 1 client %.3f (%.3f-%.3f), 100 clients %.3f "
            "(%.3f-%.3f), server CPU %.3f (%.3f-%.3f)\n",
            r1.median(), r1.min(), r1.max(), r100.median(), r100.min(), r100.max(), rCpu.median(), rCpu.min(),
            rCpu.max());
    }

    // SIGTERM rather than SIGKILL, so a profiler the children run under can write its figures.
    kill(ours, SIGTERM);
    kill(peer, SIGTERM);
    waitpid(ours, nullptr, 0);
    waitpid(peer, nullptr, 0);
    std::filesystem::remove_all(dir);
    return failed ? 1 : 0;
}
