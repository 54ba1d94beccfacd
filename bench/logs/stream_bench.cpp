// Log streams (requestLog) to real WebSocket clients on 127.0.0.1, through the handler and the server's client
// queue as the service runs them; run by hand. Rounds interleave the figures, so a shared machine's load falls on
// all of them alike; each figure is printed as min and median over the rounds:
//   - rows/s of one stream to a client that reads as fast as it can;
//   - aggregate rows/s of four streams side by side (four drives, four clients) and its ratio to one;
//   - peak memory held per stream whose client is connected and never reads (one alone, then four at once): how
//     far the heap in use grows, sampled every millisecond. The resident size is no measure here: pages freed
//     earlier and reused hide the growth.
// Usage: bench_logs_stream [--mb N] [--rounds N]
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchCommon.h"
#include "BenchWebSocket.h"
#include "DriveLogFixture.h"
#include "logger/Logger.h"
#include "logs/LogCommands.h"
#include "server/Server.h"

namespace fs = std::filesystem;

namespace {

struct Ws : WsClient {
    void connect(unsigned short port) {
        WsClient::connect(port);
        ws.read_message_max(0);
    }
    // Reads the stream to its end; the rows received, or -1 when it ended otherwise.
    long long readStream() {
        long long rows = 0;
        for (;;) {
            buffer.clear();
            ws.read(buffer);
            const char* p = static_cast<const char*>(buffer.data().data());
            const std::size_t n = buffer.size();
            const std::string_view m(p, n);
            if (m.rfind("requestLogChunk:", 0) == 0) {
                rows += std::count(p, p + n, '\n') - 1;  // less the chunk header
            } else if (m.rfind("requestLogDone:", 0) == 0) {
                return rows;
            } else if (m.rfind("requestLogError:", 0) == 0) {
                return -1;
            }
        }
    }
};

std::string request(const std::string& address) { return "requestLog:" + address + ",0,9223372036854775807,0"; }

// Rows per second of `clients` streams side by side, each of its own drive, from the first request to the last
// "Done"; -1 when a stream did not end well.
double streamsRate(Server& server, const std::vector<std::string>& addresses, std::uint64_t rowsPerLog) {
    std::vector<std::unique_ptr<Ws>> clients;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        clients.push_back(std::make_unique<Ws>());
        clients.back()->connect(server.boundPort());
    }
    std::vector<long long> got(addresses.size(), 0);
    const auto start = Clock::now();
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < addresses.size(); ++i)
        readers.emplace_back([&, i] {
            clients[i]->send(request(addresses[i]));
            got[i] = clients[i]->readStream();
        });
    for (auto& r : readers) r.join();
    const double s = secondsOf(Clock::now() - start);
    long long total = 0;
    for (long long g : got) {
        if (g != static_cast<long long>(rowsPerLog)) return -1;
        total += g;
    }
    for (auto& c : clients) c->ws.close(websocket::close_code::normal);
    return static_cast<double>(total) / s;
}

void waitForNoStreams(Server& server) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (server.workOf(Server::Work::stream).jobs() > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::size_t heapInUse() {
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
}

// MB per stream that the heap in use grows by at most while `addresses.size()` clients that never read stream
// a log each for `hold`.
double stoppedStreamMB(Server& server, const std::vector<std::string>& addresses, std::chrono::milliseconds hold) {
    waitForNoStreams(server);
    const std::size_t heapBefore = heapInUse();
    std::vector<std::unique_ptr<Ws>> clients;
    for (const auto& a : addresses) {
        clients.push_back(std::make_unique<Ws>());
        clients.back()->connect(server.boundPort());
        clients.back()->send(request(a));
    }
    std::size_t heapPeak = heapBefore;
    for (const auto end = Clock::now() + hold; Clock::now() < end;) {
        heapPeak = std::max(heapPeak, heapInUse());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& c : clients) c->ws.next_layer().close();
    clients.clear();
    waitForNoStreams(server);
    return static_cast<double>(heapPeak - heapBefore) / 1e6 / static_cast<double>(addresses.size());
}

struct Figure {
    const char* name;
    const char* unit;
    std::vector<double> values;
    void print() const {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        std::printf("%-44s min %12.2f  median %12.2f  %s   (", name, v.front(), v[v.size() / 2], unit);
        for (double x : values) std::printf(" %.2f", x);
        std::printf(" )\n");
    }
};

}  // namespace

int main(int argc, char** argv) {
    int mb = 50, rounds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mb" && i + 1 < argc) mb = std::atoi(argv[++i]);
        if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    }
    const fs::path dir = fs::temp_directory_path() / ("talvek-stream-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::current_path(dir);
    const std::vector<std::string> addresses{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
    const std::uint64_t rows = writeDriveLog(dir / "Logs" / addresses[0], mb).rows;
    for (std::size_t i = 1; i < addresses.size(); ++i) {
        fs::create_directories(dir / "Logs" / addresses[i]);
        for (const auto& e : fs::directory_iterator(dir / "Logs" / addresses[0]))
            fs::copy_file(e.path(), dir / "Logs" / addresses[i] / e.path().filename());
    }
    std::printf("each of %zu drive logs: %.1f MB, %llu rows; %u hardware threads; %d rounds\n", addresses.size(),
                static_cast<double>(mb), static_cast<unsigned long long>(rows), std::thread::hardware_concurrency(),
                rounds);
    int rc = 0;
    {
        std::ostringstream quiet;
        std::vector<std::unique_ptr<Logger>> owned;
        std::vector<Logger*> loggers;
        for (const auto& a : addresses) {
            owned.push_back(std::make_unique<Logger>(a, "Logs"));
            loggers.push_back(owned.back().get());
        }
        Server server(dir);
        server.setConsole(quiet, quiet);
        const std::string url = "http://127.0.0.1:" + std::to_string(20000 + ::getpid() % 20000);
        if (!server.start(url)) {
            std::printf("server did not start on %s\n", url.c_str());
            rc = 1;
        } else {
            _LogCommands::bindLogCommands(server, &loggers);
            Figure one{"one stream, reading client", "rows/s", {}};
            Figure four{"four streams side by side, aggregate", "rows/s", {}};
            Figure ratio{"four streams / one stream", "x", {}};
            Figure heap1{"one stream, client never reads: peak heap", "MB per stream", {}};
            Figure heap4{"four streams, clients never read: peak heap", "MB per stream", {}};
            const std::vector<std::string> first{addresses[0]};
            for (int r = 0; r < rounds && rc == 0; ++r) {
                const double a = streamsRate(server, first, rows);
                const double b = streamsRate(server, addresses, rows);
                if (a <= 0 || b <= 0) {
                    std::printf("round %d: a stream did not deliver every row\n", r + 1);
                    rc = 1;
                    break;
                }
                one.values.push_back(a);
                four.values.push_back(b);
                ratio.values.push_back(b / a);
                heap1.values.push_back(stoppedStreamMB(server, first, std::chrono::milliseconds(1500)));
                heap4.values.push_back(stoppedStreamMB(server, addresses, std::chrono::milliseconds(1500)));
                std::printf(
                    "round %d: one %.0f rows/s, four %.0f rows/s (%.2fx); never reading: %.1f MB per stream "
                    "alone, %.1f MB per stream of four\n",
                    r + 1, a, b, b / a, heap1.values.back(), heap4.values.back());
                std::fflush(stdout);
            }
            if (rc == 0) {
                for (const Figure* f : {&one, &four, &ratio, &heap1, &heap4}) f->print();
            }
        }
    }
    fs::current_path("/");
    fs::remove_all(dir);
    return rc;
}
