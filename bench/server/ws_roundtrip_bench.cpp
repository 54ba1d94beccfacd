// WebSocket round trip of authStatus against a server in a child process on 127.0.0.1:
// median and p99 latency with 1 and with 100 clients, commands per second, and the server's RSS.
#include "server/GeneralCommands.h"
#include "server/Server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

[[noreturn]] void runServer(int fd, const std::filesystem::path& dir) {
    std::cout.setstate(std::ios::failbit);  // keep the child's console lines out of the figures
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

struct Client : std::enable_shared_from_this<Client> {
    explicit Client(asio::io_context& io) : ws(io) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::string cmd = "authStatus";
    Clock::time_point sent;
    int remaining = 0;
    std::vector<double>* latencies = nullptr;
    bool failed = false;

    void roundTrip() {
        if (remaining-- <= 0) return;
        sent = Clock::now();
        ws.async_write(asio::buffer(cmd), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->failed = true;
                return;
            }
            self->ws.async_read(self->buffer, [self](beast::error_code e, std::size_t) {
                if (e) {
                    self->failed = true;
                    return;
                }
                self->latencies->push_back(std::chrono::duration<double, std::micro>(Clock::now() - self->sent).count());
                self->buffer.consume(self->buffer.size());
                self->roundTrip();
            });
        });
    }
};

struct Figures {
    double median, p99, perSecond;
};

Figures measure(unsigned short port, int clients, int perClient) {
    asio::io_context io;
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(clients) * perClient);
    std::vector<std::shared_ptr<Client>> all;
    for (int i = 0; i < clients; ++i) {
        auto c = std::make_shared<Client>(io);
        beast::get_lowest_layer(c->ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        c->ws.handshake("127.0.0.1", "/ws");
        c->latencies = &latencies;
        all.push_back(c);
    }
    // Warm-up round trip per client, not counted.
    for (auto& c : all) c->remaining = 1;
    for (auto& c : all) c->roundTrip();
    io.run();
    latencies.clear();
    io.restart();
    for (auto& c : all) c->remaining = perClient;
    auto start = Clock::now();
    for (auto& c : all) c->roundTrip();
    io.run();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& c : all)
        if (c->failed) std::cerr << "a client failed\n";
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
    return {at(0.5), at(0.99), latencies.size() / seconds};
}

}  // namespace

int main() {
    auto dir = std::filesystem::temp_directory_path() / ("talvek-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        runServer(fds[1], dir);
    }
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
    std::printf("  1 client   : median %8.1f us   p99 %8.1f us   %9.0f commands/s\n", one.median, one.p99, one.perSecond);
    std::printf("  100 clients: median %8.1f us   p99 %8.1f us   %9.0f commands/s\n", hundred.median, hundred.p99,
                hundred.perSecond);
    std::printf("server RSS: idle %ld KiB, after the runs %ld KiB\n", idle, after);

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::filesystem::remove_all(dir);
    return 0;
}
