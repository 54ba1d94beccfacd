#pragma once
// Timing, statistics and process figures that the benchmarks share.
#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

inline double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

inline double minOf(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

inline double maxOf(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// The middle value; of an even count, the mean of the two middle ones.
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Of an even count, the upper of the two middle values.
inline double upperMedian(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The value at index size * num / den of `sorted` (the last at most): (1, 2) the upper median, (99, 100) p99.
inline double atRank(const std::vector<double>& sorted, std::size_t num, std::size_t den) {
    return sorted[std::min(sorted.size() - 1, sorted.size() * num / den)];
}

// A figure of /proc/<pid>/status in KiB (`key` with its colon, e.g. "VmRSS:"); pid 0 is this process; -1 when
// absent.
inline long statusKiB(const char* key, pid_t pid = 0) {
    std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
    return -1;
}

inline long rssKiB(pid_t pid = 0) { return statusKiB("VmRSS:", pid); }

inline long minorFaults() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return r.ru_minflt;
}
