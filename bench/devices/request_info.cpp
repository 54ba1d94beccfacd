// requestInfo round trip over WebSocket: one client against the server in this process on 127.0.0.1,
// with an in-process simulated drive and controller. Three forms: a drive's newest poll line (GENERAL),
// a drive group read from the drive over EtherNet/IP (STARTSTOP), a controller's latest tag samples (TAGS).
// Median and p99 latency of the whole reply (up to its infoAck), round trips per second; then the same
// commands run straight through the dispatcher (no socket, no flush tick), for the command's own share.
// Run from the build tree: bench/bench_request_info [seconds per form]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "BenchCommon.h"
#include "BenchServer.h"
#include "BenchTree.h"
#include "BenchWebSocket.h"
#include "app/DriveCommands.h"
#include "devices/AB525.h"
#include "devices/PLC.h"
#include "devsim/simulator.hpp"
#include "server/GeneralCommands.h"
#include "server/Server.h"
#include "server/WebserverBinds.h"

namespace fs = std::filesystem;
using namespace talvek::devsim;

namespace {

struct Figures {
    double median = 0, p99 = 0, perSecond = 0;
    long failures = 0;
};

// Sends `text` over and over for `seconds`, each time reading up to the reply's infoAck.
Figures measure(WsClient& ws, const std::string& text, const std::string& expect, double seconds) {
    std::vector<double> micros;
    Figures f;
    const auto start = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        const auto sent = Clock::now();
        ws.send(text);
        bool ok = false;
        for (;;) {
            const std::string m = ws.read();
            if (m.rfind(expect, 0) == 0) ok = true;
            if (m.rfind("infoAck:", 0) == 0) break;
        }
        if (!ok) ++f.failures;
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        f.median = atRank(micros, 1, 2);
        f.p99 = atRank(micros, 99, 100);
        f.perSecond = static_cast<double>(micros.size()) / elapsed;
    }
    return f;
}

// The same command run by the dispatcher for an external client, timed around the call.
Figures measureDispatch(Server& server, unsigned long client, const std::string& text, double seconds) {
    std::vector<double> micros;
    const auto start = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        const auto sent = Clock::now();
        server.dispatchExternal(client, text);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    Figures f;
    std::sort(micros.begin(), micros.end());
    f.median = atRank(micros, 1, 2);
    f.p99 = atRank(micros, 99, 100);
    f.perSecond = static_cast<double>(micros.size()) / std::chrono::duration<double>(Clock::now() - start).count();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const BenchTree tree("info-bench");
    if (!tree.ok()) return 1;
    const fs::path work = tree.path() / "work";

    Options driveOptions;
    driveOptions.kind = DeviceKind::Drive;
    Simulator driveSim(driveOptions);
    driveSim.start();
    Options plcOptions;
    plcOptions.kind = DeviceKind::Logix;
    plcOptions.logix = parseSymbolTable(R"({"tags": [{"name": "Speed", "type": "REAL", "value": 30.5},
        {"name": "Counts", "type": "DINT", "value": 7}]})");
    Simulator plcSim(plcOptions);
    plcSim.start();

    int rc = 0;
    {
        const std::string driveIp = "127.0.0.1:" + std::to_string(driveSim.tcpPort());
        const std::string plcIp = "127.0.0.1:" + std::to_string(plcSim.tcpPort());
        AB525 drive(driveIp, "PowerFlex 525", "", "micro800", 1000);
        drive.pollUpdate();  // connects and leaves one poll line
        PLC plc(plcIp, "L32", "1,0", "controllogix", 1000);
        Logger plcLog(plcIp, "Logs");
        plc.setLogger(&plcLog);
        plc.trackTag("Speed");
        plc.trackTag("Counts");
        plc.readAllParameters();
        std::vector<VFD*> drives = {&drive};
        std::vector<PLC*> plcs = {&plc};

        provisionBenchAdmin(work);
        std::ostringstream console;
        Server server(work);
        server.setConsole(console, console);
        const unsigned short port = startBenchServer(server);
        if (port == 0) {
            std::fprintf(stderr, "no free port\n");
            return 1;
        }
        _GeneralCommands::bindGeneralCommands(server);
        WebserverBinds::bindCommand(server, "requestInfo", requestInfoHandler(server, drives, plcs));

        struct Form {
            const char* label;
            std::string text, expect;
        } forms[] = {
            {"drive GENERAL (newest poll line)", "requestInfo:" + driveIp + ",GENERAL", "info:"},
            {"drive STARTSTOP (read from the drive)", "requestInfo:" + driveIp + ",STARTSTOP", "info:"},
            {"controller TAGS (2 tracked tags)", "requestInfo:" + plcIp + ",TAGS", "info:"},
        };
        try {
            WsClient c;
            c.connect(port);
            c.send("login:admin,adminpw");
            c.read();

            for (const auto& form : forms) {
                const Figures f = measure(c, form.text, form.expect, seconds);
                std::printf("%-40s median %7.0f us  p99 %7.0f us  %7.0f round trips/s%s\n", form.label, f.median, f.p99,
                            f.perSecond, f.failures ? "  (replies without data!)" : "");
                if (f.failures) rc = 1;
            }
            c.send("logout");
            c.read();
            beast::error_code ec;
            c.ws.close(websocket::close_code::normal, ec);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "WebSocket client: %s\n", e.what());
            rc = 1;
        }
        const unsigned long external = server.registerExternalClient([](const std::string&) {}, {});
        server.dispatchExternal(external, "login:admin,adminpw");
        for (const auto& form : forms) {
            const Figures f = measureDispatch(server, external, form.text, seconds);
            std::printf("%-40s median %7.0f us  p99 %7.0f us  %7.0f commands/s (dispatcher only)\n", form.label,
                        f.median, f.p99, f.perSecond);
        }
        server.dispatchExternal(external, "logout");
    }
    return rc;
}
