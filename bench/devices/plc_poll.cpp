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
#include "BenchTree.h"
#include "devsim/simulator.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace talvek::devsim;

// One simulator with 100 tags serves every run, while each run gets its own controller object and
// logger. The rate counts samples that reached the logger's tag buffer, not requests sent.
int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const BenchTree tree("plc-bench");
    if (!tree.ok()) return 1;

    Options o;
    o.kind = DeviceKind::Logix;
    for (int i = 0; i < 100; ++i) {
        Tag t;
        t.name = "T" + std::to_string(i);
        t.type = 0xC4;
        t.elementSize = 4;
        // Four bytes, to match elementSize; i stays below 100, so the first byte holds it whole:
        // T7 is 7, 0, 0, 0.
        t.data = {static_cast<std::uint8_t>(i), 0, 0, 0};
        o.logix.tags.push_back(t);
    }
    Simulator sim(o);
    sim.start();
    const std::string ip = "127.0.0.1:" + std::to_string(sim.tcpPort());
    for (int tracked : {1, 10, 100}) {
        // Declared before plc, which is given its address, so the logger outlives it.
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
        // The last poll may end after the limit, so the rates divide by the time really taken.
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // Polls are derived, at one sample per tag per poll: 5000 samples of 10 tags in 2 s give
        // 2500 samples/s and 250 polls/s.
        std::printf("%3d tracked tags: %.0f samples/s, %.0f polls/s\n", tracked, samples / elapsed,
                    samples / elapsed / tracked);
    }
    return 0;
}
