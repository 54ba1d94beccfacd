// Figures of the log commands, printed as text (run by hand; the machine may be shared, so keep the
// figures relative):
//   - a 50 MB drive log streamed to one WebSocket client: rows per second and time to first chunk;
//   - one and eight clients that read nothing while the same log streams: how far the process grows;
//   - CSV conversion and ZIP writing in MB/s, beside DuckDB's COPY ... TO (FORMAT csv) of the same
//     files (when the test-only npm tools hold @duckdb/node-api);
//   - with --big-archive, one archive above 4 GiB, checked by unzip -t.
// Usage: bench_logs [--mb N] [--big-archive]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchCommon.h"
#include "BenchWebSocket.h"
#include "DriveLogFixture.h"
#include "logger/Logger.h"
#include "logs/DownloadTools.h"
#include "logs/LogCommands.h"
#include "logs/ZipWriter.h"
#include "server/Server.h"

namespace fs = std::filesystem;

namespace {

// The clock starts before the request is sent, so both the rate and the first-chunk time include
// the server's handling of the request. Rows are counted from the text received, to be printed
// beside the number the fixture wrote.
void streamFigures(Server& server, std::uint64_t rows, std::uint64_t bytes) {
    WsClient c;
    c.connect(server.boundPort());
    // Zero turns off Beast's limit on the size of an incoming message, so a large chunk cannot end
    // the read with an error.
    c.ws.read_message_max(0);
    const auto start = Clock::now();
    c.send("requestLog:10.0.0.5,0,4000000000");
    Clock::time_point first{};
    std::uint64_t lines = 0;
    for (;;) {
        const std::string m = c.read();
        if (m.rfind("requestLogChunk:", 0) == 0) {
            // A time point equal to the clock's epoch stands for "no chunk yet"; only the first
            // chunk replaces it.
            if (first == Clock::time_point{}) first = Clock::now();
            for (char ch : m) lines += ch == '\n';
            // Taken off once per message: a chunk with 4 newlines adds 3 rows.
            --lines;  // the chunk header
        }
        if (m.rfind("requestLogDone:", 0) == 0) break;
    }
    const double total = secondsOf(Clock::now() - start);
    std::printf("stream: %.1f MB log, %llu rows of %llu received, %.2f s, %.0f rows/s, first chunk after %.0f ms\n",
                static_cast<double>(bytes) / 1e6, static_cast<unsigned long long>(lines),
                static_cast<unsigned long long>(rows), total, static_cast<double>(lines) / total,
                secondsOf(first - start) * 1000);
    c.ws.close(websocket::close_code::normal);
}

// `readers` clients ask for the whole log and read nothing: how far the process grows, in all and
// per stopped stream.
void slowClientFigures(Server& server, int readers) {
    // The server and the clients live in this one process, so the growth measured from here also
    // holds what the clients themselves allocate. The baseline must be read before the first of
    // them connects.
    const long before = rssKiB();
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < readers; ++i) {
        // Held by pointer, so a growing vector moves pointers and leaves the connected clients
        // where they are.
        clients.push_back(std::make_unique<WsClient>());
        clients.back()->connect(server.boundPort());
        clients.back()->ws.read_message_max(0);
        clients.back()->send("requestLog:10.0.0.5,0,9223372036854775807,0");
    }
    // Starting at the baseline keeps the printed growth from going below zero.
    long worst = before;
    // 60 samples, 50 ms apart, make the 3 s of the printed line. A peak that comes and goes
    // between two samples is not seen.
    for (int i = 0; i < 60; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        worst = std::max(worst, rssKiB());
    }
    // KiB become decimal megabytes: 2,000 KiB of growth with one reader prints as +2.0 MB (2,000 *
    // 1024 / 1e6 = 2.048).
    std::printf(
        "%d stopped reader(s) for 3 s: process RSS %ld KiB before, at most %ld KiB (+%ld KiB, +%.1f MB per "
        "stopped stream)\n",
        readers, before, worst, worst - before, static_cast<double>(worst - before) * 1024 / 1e6 / readers);
    // Drain, so the workers end before the next figures. The server streams to six clients at most: the
    // others are refused at once.
    int refused = 0;
    // Clients are emptied one after another, each up to its own done or error message; chunks on
    // the way are read and dropped. Later clients stay stopped until their turn.
    for (auto& c : clients)
        for (;;) {
            const std::string m = c->read();
            if (m.rfind("requestLogDone:", 0) == 0) break;
            if (m.rfind("requestLogError:", 0) == 0) {
                ++refused;
                break;
            }
        }
    if (refused > 0) std::printf("  (%d of the %d refused: %s)\n", refused, readers, "requestLogError");
}

void csvZipFigures(const std::vector<std::string>& files, const fs::path& dir) {
    std::uint64_t in = 0, csvBytes = 0;
    // All the CSV text stays in memory, one vector per file, so the ZIP timing below contains no
    // Parquet reading. Memory use therefore grows with the size of the log.
    std::vector<std::vector<std::uint8_t>> csv(files.size());
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < files.size(); ++i) {
        in += fs::file_size(files[i]);
        // A failed file is reported and the run goes on; whatever its vector holds still counts in
        // the CSV total and goes into the archive.
        if (!DownloadTools::parquetToCsvBytes(files[i], csv[i]))
            std::printf("conversion failed: %s\n", files[i].c_str());
        csvBytes += csv[i].size();
    }
    const double conv = secondsOf(Clock::now() - t0);
    t0 = Clock::now();
    {
        // The archive is finished and destroyed inside this block, so the time taken after it
        // covers closing as well, and the size printed later is that of the completed file.
        ZipWriter::Archive a((dir / "bench.zip").string());
        for (std::size_t i = 0; i < csv.size(); ++i) a.add(std::to_string(i) + ".csv", csv[i]);
        a.finish();
    }
    const double zip = secondsOf(Clock::now() - t0);
    std::printf("csv: %.1f MB Parquet -> %.1f MB CSV in %.2f s: %.1f MB/s of Parquet, %.1f MB/s of CSV\n", in / 1e6,
                csvBytes / 1e6, conv, in / 1e6 / conv, csvBytes / 1e6 / conv);
    std::printf("zip: %.1f MB CSV -> %.1f MB archive in %.2f s: %.1f MB/s of CSV\n", csvBytes / 1e6,
                fs::file_size(dir / "bench.zip") / 1e6, zip, csvBytes / 1e6 / zip);

    const std::string modules = TALVEK_NODE_MODULES;
    if (modules.empty() || !fs::exists(fs::path(modules) / "@duckdb/node-api")) {
        std::printf("duckdb: @duckdb/node-api not installed in the npm tools; no comparison\n");
        return;
    }
    const fs::path script = dir / "duck.js";
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete on disk before node starts. It runs the COPY twice, each in a new in-memory
    // database: first with one thread, then with 0, which is false in JavaScript, so SET is
    // skipped and DuckDB keeps its default. Its timer leaves out creating the database and
    // connecting.
    std::ofstream(script) << "const { DuckDBInstance } = require('@duckdb/node-api');\n"
                             "(async () => {\n"
                             "  for (const threads of [1, 0]) {\n"
                             "    const db = await DuckDBInstance.create(':memory:');\n"
                             "    const con = await db.connect();\n"
                             "    if (threads) await con.run(`SET threads = ${threads}`);\n"
                             "    const t = performance.now();\n"
                             "    await con.run(`COPY (SELECT * FROM read_parquet('${process.argv[2]}')) TO "
                             "'${process.argv[3]}' (FORMAT csv)`);\n"
                             "    console.log(`${threads || 'all'} ${((performance.now() - t) / 1000).toFixed(3)}`);\n"
                             "  }\n"
                             "})();\n";
    // NODE_PATH lets require find the package although the script lies in the scratch directory.
    // The single quotes keep the shell from expanding *.parquet, so DuckDB gets the pattern as one
    // argument.
    const std::string cmd = "NODE_PATH='" + modules + "' node '" + script.string() + "' '" +
                            (dir / "Logs/10.0.0.5/*.parquet").string() + "' '" + (dir / "duck.csv").string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    char line[256];
    while (p && std::fgets(line, sizeof line, p)) {
        char threads[16];
        double s = 0;
        // A result line such as "1 0.850" gives threads "1" and s 0.85; any other line is passed
        // on as it came. The width 15 leaves room for the terminator in the 16-byte buffer.
        if (std::sscanf(line, "%15s %lf", threads, &s) == 2)
            std::printf("duckdb COPY TO csv (%s threads): %.2f s: %.1f MB/s of Parquet, %.1f MB CSV\n", threads, s,
                        in / 1e6 / s, fs::file_size(dir / "duck.csv") / 1e6);
        else
            std::printf("duckdb: %s", line);
    }
    if (p) ::pclose(p);
}

void bigArchive(const fs::path& dir) {
    const fs::path path = dir / "big.zip";
    std::vector<std::uint8_t> block(8u << 20);
    // The state of a xorshift generator must not be zero, or it would stay zero. It carries over
    // from block to block, so the parts differ, and such bytes hardly compress: the archive passes
    // 4 GiB even if the writer deflates them.
    std::uint64_t x = 88172645463325252ull;
    auto t0 = Clock::now();
    std::uint64_t written = 0;
    {
        ZipWriter::Archive a(path.string());
        // The target is 4,296 MiB, reached after 537 blocks of 8 MiB. Filling the blocks is inside
        // the timed span, so the printed rate includes it.
        for (int i = 0; written < (4ull << 30) + (200ull << 20); ++i) {
            for (auto& b : block) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                b = static_cast<std::uint8_t>(x);
            }
            if (!a.add("part" + std::to_string(i) + ".bin", block)) {
                std::printf("big archive: add failed\n");
                // The partial archive is left for main, which removes the whole scratch directory.
                return;
            }
            written += block.size();
        }
        if (!a.finish()) std::printf("big archive: finish failed\n");
    }
    const double s = secondsOf(Clock::now() - t0);
    std::printf("big archive: %.2f GiB written in %.1f s (%.1f MB/s)\n", fs::file_size(path) / double(1ull << 30), s,
                fs::file_size(path) / 1e6 / s);
    const int rc = std::system(("unzip -tq '" + path.string() + "'").c_str());
    std::printf("big archive: unzip -tq exit %d\n", rc);
    fs::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
    int mb = 50;
    bool big = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mb" && i + 1 < argc) mb = std::atoi(argv[++i]);
        if (a == "--big-archive") big = true;
    }
    const fs::path dir = fs::temp_directory_path() / ("talvek-logs-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "Logs/10.0.0.5");
    // The logger below is given the relative path "Logs", which must resolve inside the scratch
    // directory.
    fs::current_path(dir);
    const DriveLogFiles log = writeDriveLog(dir / "Logs/10.0.0.5", mb);
    const std::uint64_t rows = log.rows;
    const std::vector<std::string>& files = log.paths;
    std::uint64_t bytes = 0;
    for (const auto& f : files) bytes += fs::file_size(f);
    std::printf("log: %zu files, %.1f MB, %llu rows\n", files.size(), bytes / 1e6,
                static_cast<unsigned long long>(rows));
    {
        // Declared before the server, as are the logger and its list, so they are destroyed after
        // it.
        std::ostringstream quiet;
        Logger logger("10.0.0.5", "Logs");
        std::vector<Logger*> loggers{&logger};
        Server server(dir);
        server.setConsole(quiet, quiet);
        // The process id picks a port from 20000 to 39999, so that runs side by side seldom meet:
        // id 45678 gives 25678.
        const std::string url = "http://127.0.0.1:" + std::to_string(20000 + ::getpid() % 20000);
        if (!server.start(url)) {
            std::printf("server did not start on %s\n", url.c_str());
            fs::current_path("/");
            fs::remove_all(dir);
            return 1;
        }
        _LogCommands::bindLogCommands(server, &loggers);
        streamFigures(server, rows, bytes);
        slowClientFigures(server, 1);
        slowClientFigures(server, 8);
    }
    // The server and logger are gone by now, so their work does not disturb these timings.
    csvZipFigures(files, dir);
    if (big) bigArchive(dir);
    fs::current_path("/");
    fs::remove_all(dir);
    return 0;
}
