// Controller figures: tag samples per second of one controller polled back to back against the
// in-process simulated controller, with 1, 10 and 100 tracked tags.
// Run from the build tree: bench/bench_plc_poll [seconds per run]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "devices/PLC.h"
#include "devsim/simulator.hpp"
#include "logger/testing/FakeUsbPlatform.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace talvek::devsim;

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    std::string tmpl = (fs::temp_directory_path() / "talvek-plc-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path base = tmpl;
    fs::create_directories(base / "host" / "proc");
    { std::FILE* f = std::fopen((base / "host" / "proc" / "mounts").c_str(), "w"); if (f) std::fclose(f); }
    FakeUsbPlatform::instance().reset(base / "host");
    fs::create_directories(base / "work");
    fs::current_path(base / "work");

    Options o;
    o.kind = DeviceKind::Logix;
    for (int i = 0; i < 100; ++i) {
        Tag t;
        t.name = "T" + std::to_string(i);
        t.type = 0xC4;
        t.elementSize = 4;
        t.data = {static_cast<std::uint8_t>(i), 0, 0, 0};
        o.logix.tags.push_back(t);
    }
    Simulator sim(o);
    sim.start();
    const std::string ip = "127.0.0.1:" + std::to_string(sim.tcpPort());
    for (int tracked : {1, 10, 100}) {
        Logger log(ip + "-" + std::to_string(tracked), "Logs");
        PLC plc(ip, "bench", "1,0", "controllogix", 5000);
        plc.setLogger(&log);
        for (int i = 0; i < tracked; ++i) plc.trackTag("T" + std::to_string(i));
        plc.readAllParameters();  // directory and handles
        (void)log.drainTagBuffer();
        std::size_t samples = 0;
        const auto start = Clock::now();
        while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
            plc.readAllParameters();
            samples += log.drainTagBuffer().size();
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("%3d tracked tags: %.0f samples/s, %.0f polls/s\n", tracked, samples / elapsed,
                    samples / elapsed / tracked);
    }
    fs::current_path(base);
    std::error_code ec;
    fs::remove_all(base, ec);
    return 0;
}
