// One client asks a drive that has stopped answering, over and over, while a bystander sends a cheap command
// (getPing) over its own WebSocket: the bystander's round trips, median, p99 and worst, with the device
// commands on their device's line (as the service binds them) and, for comparison, run on the server's
// thread as plain bindings. The drive is a simulated drive that takes requests and never answers, so each
// exchange waits out the time-out (1 s) and the link's retries come due during the run.
// Run from the build tree: bench/bench_dead_drive [seconds per form]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchCommon.h"
#include "BenchServer.h"
#include "BenchTree.h"
#include "BenchWebSocket.h"
#include "app/DriveCommands.h"
#include "devices/AB525.h"
#include "devsim/simulator.hpp"
#include "server/GeneralCommands.h"
#include "server/Server.h"
#include "server/WebserverBinds.h"

namespace fs = std::filesystem;
using namespace talvek::devsim;

namespace {

struct Ws : WsClient {
    explicit Ws(unsigned short port) {
        connect(port, true);
        ask("login:admin,adminpw", "loginAck:");
    }
    // Sends `text` and reads until a message that begins with `until` (other clients' broadcasts pass by).
    void ask(const std::string& text, const std::string& until) {
        send(text);
        while (read().rfind(until, 0) != 0) {}
    }
};

struct Figures {
    double median = 0, p99 = 0, worst = 0;
    std::size_t count = 0;
    long askerReplies = 0;
};

Figures run(unsigned short port, const std::string& driveIp, double seconds) {
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0};
    std::thread asker([&] {
        try {
            Ws a(port);
            while (!stop.load()) {
                a.ask("requestInfo:" + driveIp + ",STARTSTOP", "infoAck:");
                ++answered;
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "asker: %s\n", e.what());
        }
    });
    std::vector<double> ms;
    try {
        Ws b(port);
        const auto start = Clock::now();
        while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
            const auto sent = Clock::now();
            b.ask("getPing:" + driveIp, "ping:");
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bystander: %s\n", e.what());
    }
    stop = true;
    asker.join();
    Figures f;
    std::sort(ms.begin(), ms.end());
    f.count = ms.size();
    if (!ms.empty()) {
        f.median = atRank(ms, 1, 2);
        f.p99 = atRank(ms, 99, 100);
        f.worst = ms.back();
    }
    f.askerReplies = answered.load();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const BenchTree tree("dead-drive-bench");
    if (!tree.ok()) return 1;
    const fs::path work = tree.path() / "work";
    provisionBenchAdmin(work);

    for (const bool lanes : {false, true}) {
        Options o;
        o.kind = DeviceKind::Drive;
        Simulator sim(o);
        sim.start();
        const std::string driveIp = "127.0.0.1:" + std::to_string(sim.tcpPort());
        AB525 drive(driveIp, "PowerFlex 525", "", "micro800", 1000);
        drive.pollUpdate();
        Fault silent;
        silent.kind = FaultKind::Hang;
        silent.count = -1;
        sim.injectFault(silent);
        std::vector<VFD*> drives = {&drive};
        std::vector<PLC*> plcs;

        std::ostringstream console;
        Server server(work);
        server.setConsole(console, console);
        const unsigned short port = startBenchServer(server, lanes);
        if (port == 0) {
            std::fprintf(stderr, "no free port\n");
            return 1;
        }
        _GeneralCommands::bindGeneralCommands(server);
        WebserverBinds::bindCommand(server, "getPing", getPingHandler(server, drives));
        if (lanes)
            bindDeviceCommands(server, drives, plcs);
        else
            WebserverBinds::bindCommand(server, "requestInfo", requestInfoHandler(server, drives, plcs));

        const Figures f = run(port, driveIp, seconds);
        std::printf(
            "%-34s bystander getPing: %zu round trips, median %6.2f ms, p99 %7.2f ms, worst %7.2f ms; "
            "%ld requestInfo answered\n",
            lanes ? "device commands on their line" : "device commands on server thread", f.count, f.median, f.p99,
            f.worst, f.askerReplies);
    }
    return 0;
}
