// Drive figures: poll cycles per second per drive against the in-process simulated drive (one
// drive alone, then several polled at once), and the cost of the minute's telemetry append as the
// day's file grows.
// Run from the build tree: bench/bench_drive_poll [seconds per poll run] [minutes of day file]
// CPU and memory of the whole service with 1, 10 and 50 drives: bench/devices/service_load.sh.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Utils/Config/RunFlags.h"
#include "app/DriveService.h"
#include "devices/AB525.h"
#include "BenchDrives.h"
#include "BenchTree.h"
#include "logger/LoggerWrite.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Polls `drives` drives at once, each on its own thread against its own simulator; cycles/s per drive.
std::vector<double> pollRates(int drives, double seconds) {
    BenchDrives bench(drives);
    std::vector<double> rates(static_cast<std::size_t>(drives));
    std::vector<std::thread> threads;
    for (int i = 0; i < drives; ++i)
        threads.emplace_back([&, i] {
            VFD& d = *bench.drives[static_cast<std::size_t>(i)];
            long cycles = 0;
            const auto t0 = Clock::now();
            while (secondsSince(t0) < seconds) {
                d.pollUpdate();
                ++cycles;
                if (cycles % 1000 == 0) d.requestBuffer();
            }
            rates[static_cast<std::size_t>(i)] = static_cast<double>(cycles) / secondsSince(t0);
        });
    for (auto& t : threads) t.join();
    return rates;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const int minutes = argc > 2 ? std::atoi(argv[2]) : 120;
    const BenchTree tree("bench-drive");
    if (!tree.ok()) return 1;
    std::printf("(shared, loaded machine: figures are indicative only)\n");

    double single = 0;
    for (int n : {1, 4}) {
        auto rates = pollRates(n, seconds);
        double sum = 0, lo = rates[0], hi = rates[0];
        for (double r : rates) {
            sum += r;
            lo = std::min(lo, r);
            hi = std::max(hi, r);
        }
        if (n == 1) single = sum;
        std::printf(
            "poll cycles/s per drive, %d drive(s) polled at once over loopback: mean %.0f (min %.0f, max %.0f)\n", n,
            sum / n, lo, hi);
    }

    // One minute of lines at a real drive's plausible rate, then at the rate measured above.
    Logger log("10.0.0.1", "Logs");
    long long t = 1760000000000;
    auto appendSeries = [&](int perMinute, int count) {
        std::printf("minute append of %d telemetry lines (%d cycles/s) to the day's file:\n", perMinute,
                    perMinute / 60);
        for (int m = 1; m <= count; ++m) {
            std::vector<VfdLogRecord> rows;
            rows.reserve(static_cast<std::size_t>(perMinute));
            for (int i = 0; i < perMinute; ++i) {
                VfdLogRecord r;
                r.timestamp = t;
                t += std::max(1, 60000 / perMinute);
                r.currentFrequencyHz = 50.0f;
                r.rpm = 1450.0f + static_cast<float>(i % 17);
                r.current = 2.0f + static_cast<float>(i % 7) / 10;
                r.voltage = 400.0f;
                r.temperature = static_cast<float>(m) / 10;
                rows.push_back(r);
            }
            const auto t0 = Clock::now();
            log.appendManyToFile(rows);
            const double ms = secondsSince(t0) * 1000;
            if (m == 1 || m == 5 || m == 10 || m == 30 || m == 60 || m % 120 == 0 || m == count)
                std::printf("  minute %4d: %.1f ms\n", m, ms);
        }
    };
    appendSeries(6000, minutes);
    appendSeries(static_cast<int>(single) * 60, std::min(minutes, 10));
    return 0;
}
