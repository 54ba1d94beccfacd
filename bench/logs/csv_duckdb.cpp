// Parquet -> CSV of one drive log: DownloadTools::parquetToCsvBytes over every file of the log (each
// into a new vector, as the export takes its members), against DuckDB on one thread running
//   COPY (SELECT * FROM read_parquet([...])) TO '...' (HEADER, DELIMITER ',')
// over the same files. One DuckDB process stays up for all rounds, so its start is not counted; rounds
// are interleaved, their order alternating. Also prints a digest of our CSV text, so two builds can be
// checked for byte-identical output.
// Run by hand from the build tree: bench/bench_csv_duckdb [--mb N] [--rounds N]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchCommon.h"
#include "DriveLogFixture.h"
#include "logger/Logger.h"
#include "logs/DownloadTools.h"
#include "pq/pq.h"

namespace fs = std::filesystem;

namespace {

// The fixture's rows with sub-second times and a varying voltage, so the CSV text holds more than one shape of
// number.
VfdLogRecord csvRow(std::int64_t t, int i) {
    VfdLogRecord r = benchDriveRow(t, i);
    r.timestamp += i % 1000;
    r.voltage += static_cast<float>(i % 5) * 0.3f;
    return r;
}

// The DuckDB side: a node process that runs the COPY once per line it reads.
struct Duck {
    pid_t pid = -1;
    FILE* to = nullptr;
    FILE* from = nullptr;

    bool start(const std::string& script, const std::string& modules, const std::string& out,
               const std::vector<std::string>& files) {
        int down[2], up[2];
        if (::pipe(down) != 0 || ::pipe(up) != 0) return false;
        std::vector<std::string> args{"node", script, modules, out};
        args.insert(args.end(), files.begin(), files.end());
        pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            ::dup2(down[0], 0);
            ::dup2(up[1], 1);
            ::close(down[0]);
            ::close(down[1]);
            ::close(up[0]);
            ::close(up[1]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("node", argv.data());
            ::_exit(127);
        }
        ::close(down[0]);
        ::close(up[1]);
        to = ::fdopen(down[1], "w");
        from = ::fdopen(up[0], "r");
        return to && from && line() == "ready";
    }
    std::string line() {
        char buf[512];
        if (!std::fgets(buf, sizeof buf, from)) return {};
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }
    // Milliseconds of one COPY, or -1.
    double run() {
        std::fputs("go\n", to);
        std::fflush(to);
        const std::string s = line();
        char* end = nullptr;
        const double ms = std::strtod(s.c_str(), &end);
        if (s.empty() || *end) {
            std::printf("duckdb: %s\n", s.empty() ? "no answer" : s.c_str());
            return -1;
        }
        return ms;
    }
    ~Duck() {
        if (to) std::fclose(to);
        if (from) std::fclose(from);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
};

}  // namespace

int main(int argc, char** argv) {
    int mb = 25, rounds = 7;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mb") mb = std::atoi(argv[++i]);
        if (a == "--rounds") rounds = std::max(5, std::atoi(argv[++i]));
    }
    const std::string modules = TALVEK_NODE_MODULES;
    if (modules.empty() || !fs::exists(fs::path(modules) / "@duckdb" / "node-api")) {
        std::printf("@duckdb/node-api is not installed in the npm tools; nothing to compare against\n");
        return 1;
    }
    std::string base = (fs::temp_directory_path() / "talvek-csv-bench-XXXXXX").string();
    if (!::mkdtemp(base.data())) return 1;
    const fs::path dir = base;
    fs::create_directories(dir / "Logs/10.0.0.5");
    const auto files = writeDriveLog(dir / "Logs/10.0.0.5", mb, csvRow).paths;
    std::uint64_t parquet = 0;
    for (const auto& f : files) parquet += fs::file_size(f);

    Duck duck;
    const std::string duckCsv = (dir / "duck.csv").string();
    if (!duck.start(TALVEK_SOURCE_DIR "/bench/logs/duckdb_copy_csv.cjs", modules, duckCsv, files)) {
        std::printf("duckdb: could not start node\n");
        fs::remove_all(dir);
        return 1;
    }

    std::vector<double> ours, theirs, faults;
    std::uint64_t csvBytes = 0, digest = 0;
    auto runOurs = [&] {
        std::uint64_t bytes = 0, h = 1469598103934665603ull;  // FNV-1a over all files' text
        const long f = minorFaults();
        double ms = 0;
        for (const auto& file : files) {
            const auto t = Clock::now();
            std::vector<std::uint8_t> csv;
            if (!DownloadTools::parquetToCsvBytes(file, csv)) std::printf("conversion failed: %s\n", file.c_str());
            ms += msSince(t);
            bytes += csv.size();
            for (std::uint8_t c : csv) h = (h ^ c) * 1099511628211ull;
        }
        faults.push_back(static_cast<double>(minorFaults() - f));
        ours.push_back(ms);
        csvBytes = bytes;
        digest = h;
    };
    auto runTheirs = [&] { theirs.push_back(duck.run()); };
    for (int round = 0; round <= rounds; ++round) {
        if (round % 2) {
            runTheirs();
            runOurs();
        } else {
            runOurs();
            runTheirs();
        }
        if (round == 0) {  // warm-up: page cache, DuckDB's first plan
            ours.clear();
            theirs.clear();
            faults.clear();
        }
    }
    if (std::find(theirs.begin(), theirs.end(), -1.0) != theirs.end()) {
        fs::remove_all(dir);
        return 1;
    }

    std::printf("Parquet -> CSV of a %.1f MB drive log (%zu files), %d interleaved rounds, one thread each\n",
                parquet / 1e6, files.size(), rounds);
    std::printf("%-34s %10s %10s\n", "", "min ms", "median ms");
    std::printf("%-34s %10.1f %10.1f   %.1f MB CSV, digest %016llx, %.0f page faults\n", "parquetToCsvBytes",
                minOf(ours), median(ours), csvBytes / 1e6, static_cast<unsigned long long>(digest), median(faults));
    std::printf("%-34s %10.1f %10.1f   %.1f MB CSV\n", "DuckDB COPY ... TO csv", minOf(theirs), median(theirs),
                fs::file_size(duckCsv) / 1e6);
    std::printf("%-34s %10.2f %10.2f\n", "ratio (ours / DuckDB)", minOf(ours) / minOf(theirs),
                median(ours) / median(theirs));
    fs::remove_all(dir);
    return 0;
}
