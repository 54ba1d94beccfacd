// CPU of drive polling per drive, in % of one core, against simulated drives that answer late
// (3 ms by default, like a busy drive). Each drive is polled back to back on its own thread, as the
// service polls it; the figure is the poll threads' own CPU time (the simulators run in this
// process too, but on their own threads, which are not counted), so it is what the service spends
// per drive on the poll cycle itself. Goal: at most 1 % of a core per drive.
// Run from the build tree: bench/bench_drive_poll_cpu [drives] [seconds per round] [rounds] [delay ms]
// The whole service's CPU with N drives: bench/devices/service_load.sh (REPLY_DELAY_MS=3).
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/DriveService.h"
#include "devices/AB525.h"
#include "BenchDrives.h"
#include "BenchTree.h"

using Clock = std::chrono::steady_clock;

namespace {

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Round {
    double cpuPercentPerDrive = 0;
    double cyclesPerSecond = 0;  // per drive
};

Round pollRound(std::vector<std::unique_ptr<AB525>>& drives, double seconds) {
    const std::size_t n = drives.size();
    std::vector<double> cpu(n), cycles(n), wall(n);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            VFD& d = *drives[i];
            long count = 0;
            const double c0 = threadCpuSeconds();
            const auto t0 = Clock::now();
            while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
                d.pollUpdate();
                if (++count % 500 == 0) d.requestBuffer();  // as the log thread empties it
            }
            cpu[i] = threadCpuSeconds() - c0;
            wall[i] = std::chrono::duration<double>(Clock::now() - t0).count();
            cycles[i] = static_cast<double>(count);
        });
    for (auto& t : threads) t.join();
    Round r;
    for (std::size_t i = 0; i < n; ++i) {
        r.cpuPercentPerDrive += 100.0 * cpu[i] / wall[i] / static_cast<double>(n);
        r.cyclesPerSecond += cycles[i] / wall[i] / static_cast<double>(n);
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    const int delayMs = argc > 4 ? std::atoi(argv[4]) : 3;
    const BenchTree tree("bench-drive-cpu");
    if (!tree.ok()) return 1;

    BenchDrives bench(count, std::chrono::milliseconds(delayMs));

    std::printf("(shared, loaded machine: figures are indicative only)\n");
    std::printf("drive poll CPU, %d drive(s) polled at once, replies %d ms late, %d round(s) of %.1f s:\n", count,
                delayMs, rounds, seconds);
    std::vector<Round> all;
    for (int r = 0; r < rounds; ++r) {
        all.push_back(pollRound(bench.drives, seconds));
        std::printf("  round %d: %.3f %% of a core per drive, %.1f cycles/s per drive\n", r + 1,
                    all.back().cpuPercentPerDrive, all.back().cyclesPerSecond);
    }
    std::sort(all.begin(), all.end(),
              [](const Round& a, const Round& b) { return a.cpuPercentPerDrive < b.cpuPercentPerDrive; });
    const Round& lo = all.front();
    const Round& mid = all[all.size() / 2];
    std::printf(
        "drive poll CPU per drive: min %.3f %%, median %.3f %% of a core (%.2fx the 1 %% goal); "
        "%.1f cycles/s per drive at the median, %.1f us of CPU per cycle\n",
        lo.cpuPercentPerDrive, mid.cpuPercentPerDrive, mid.cpuPercentPerDrive / 1.0, mid.cyclesPerSecond,
        mid.cyclesPerSecond > 0 ? 1e4 * mid.cpuPercentPerDrive / mid.cyclesPerSecond : 0.0);
    return 0;
}
