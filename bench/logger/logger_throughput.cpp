// Record log throughput, each figure next to its reference measured in the same run:
// - one 600-row drive batch appended onto current files of several sizes, against the I/O floor of
//   the rewrite (read the file, write a copy, fsync, rename);
// - getAllData over logs of 5, 20, 50 and 100 MB: time against DuckDB reading the same files into
//   memory on one thread, and peak resident memory above the starting point against the result's size;
// - a log stream over the 50 MB log.
// Run from the build tree: bench/bench_logger_throughput [scratch directory]
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchCommon.h"
#include "DriveBatch.h"
#include "logger/Logger.h"
#include "logger/testing/FakeUsbPlatform.h"

namespace fs = std::filesystem;

namespace {

// A file of about `bytes` bytes of drive rows, written as the log would have written it.
void makeFile(const std::string& path, std::uintmax_t bytes) {
  std::vector<std::pair<std::int64_t, VfdLogRecord>> rows;
  const auto n = static_cast<int>(bytes / 44);  // 44 bytes per PLAIN row
  auto b = batch(n, 1'700'000'000'000LL);
  for (int i = 0; i < n; ++i) rows.emplace_back(1'700'000'000 + i / 600, b[static_cast<std::size_t>(i)]);
  fs::create_directories(fs::path(path).parent_path());
  Logger::rewriteRows(path, rows);
}

// The floor under any rewrite of `path`: read it whole, write a copy, fsync it, rename it into place.
double ioFloorMs(const std::string& path, std::string& buffer) {
  const std::string copy = path + ".floor";
  auto t = Clock::now();
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  buffer.resize(fs::file_size(path));
  std::size_t got = 0;
  while (got < buffer.size()) {
    ssize_t n = ::read(in, buffer.data() + got, buffer.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(in);
  int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return -1;
  std::size_t put = 0;
  while (put < got) {
    ssize_t n = ::write(out, buffer.data() + put, got - put);
    if (n <= 0) break;
    put += static_cast<std::size_t>(n);
  }
  ::fsync(out);
  ::close(out);
  fs::rename(copy, path + ".floor-done");
  const double ms = msSince(t);
  fs::remove(path + ".floor-done");
  return ms;
}

// Resets the peak resident size to the current one; false where the kernel does not allow it.
bool resetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return f.good();
}

// Median milliseconds of DuckDB reading `paths` into an in-memory table on one thread; -1 when it
// cannot run here.
double duckdbMs(const std::vector<std::string>& paths, std::size_t& rows) {
  const std::string modules = TALVEK_NODE_MODULES;
  if (modules.empty() || !fs::exists(fs::path(modules) / "@duckdb" / "node-api")) return -1;
  std::string cmd = "node '" TALVEK_SOURCE_DIR "/bench/logger/duckdb_read.cjs' '" + modules + "' 3";
  for (const auto& p : paths) cmd += " '" + fs::absolute(p).string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return -1;
  double ms = -1;
  unsigned long long n = 0;
  if (std::fscanf(f, "%lf %llu", &ms, &n) != 2) ms = -1;
  rows = n;
  return ::pclose(f) == 0 ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  FakeUsbPlatform::instance();  // never look at the real /sys
  std::string base = argc > 1 ? argv[1] : (fs::temp_directory_path() / "talvek-logger-bench-XXXXXX").string();
  if (argc <= 1 && !::mkdtemp(base.data())) return 1;
  fs::create_directories(base);
  fs::current_path(base);
  std::printf("scratch directory %s\n", base.c_str());

  // 1. One 600-row append onto a current file of a given size, with its parts timed alone.
  std::printf("\nappendManyToFile of 600 VfdLogRecord rows (median of 7); floor: read, write a copy, fsync, rename\n");
  std::printf("%10s %10s %10s %8s %11s %12s %12s %12s %12s\n", "file MB", "append ms", "floor ms", "ratio",
              "rewrite ms", "copy-read ms", "col-read ms", "write ms", "fsync ms");
  std::string floorBuffer;
  const std::uintmax_t sizes[] = {0, 1'000'000, 2'500'000, 4'990'000};
  const auto rows600 = batch(600, 1'700'100'000'000LL);
  int dev = 0;
  for (auto size : sizes) {
    std::vector<double> append, floor, rewrite, copyRead, colRead, write, sync;
    for (int rep = 0; rep < 7; ++rep) {
      const std::string id = "a" + std::to_string(dev++);
      std::string path = "Logs/" + id + "/000000.parquet";
      if (size) makeFile(path, size);
      {
        Logger log(id, "Logs");
        auto t = Clock::now();
        log.appendManyToFile(rows600);
        append.push_back(msSince(t));
      }
      if (!size) continue;
      path = fs::directory_iterator("Logs/" + id)->path().string();  // renamed by the append
      floor.push_back(ioFloorMs(path, floorBuffer));
      // The rewrite alone, without the log's file bookkeeping around it.
      auto tr = Clock::now();
      (void)Logger::appendRows(path, rows600);
      rewrite.push_back(msSince(tr));
      // The copy step alone: the row-wise stream read of the old rows.
      auto t = Clock::now();
      {
        auto reader = talvek::pq::FileReader::OpenFile(path);
        const int columns = reader->metadata()->num_columns();
        talvek::pq::StreamReader in(std::move(reader));
        while (!in.eof()) (void)Logger::readRow<VfdLogRecord>(in, columns);
      }
      copyRead.push_back(msSince(t));
      t = Clock::now();
      (void)Logger::readAllRows<VfdLogRecord>(path);
      colRead.push_back(msSince(t));
      // Writing the whole file again without and with fsync.
      auto all = Logger::readAllRows<VfdLogRecord>(path);
      t = Clock::now();
      {
        auto out = talvek::pq::FileOutputStream::Open(path + ".w");
        talvek::pq::StreamWriter w(talvek::pq::FileWriter::Open(out, Logger::buildSchema<VfdLogRecord>()));
        for (const auto& [wt, r] : all) Logger::writeRow(w, wt, r);
        w.Close();
        write.push_back(msSince(t));
        t = Clock::now();
        out->Sync();
        sync.push_back(msSince(t));
        out->Close();
      }
      fs::remove_all("Logs/" + id);
    }
    if (size)
      std::printf("%10.2f %10.2f %10.2f %8.2f %11.2f %12.2f %12.2f %12.2f %12.2f\n", size / 1e6, upperMedian(append),
                  upperMedian(floor), upperMedian(append) / upperMedian(floor), upperMedian(rewrite),
                  upperMedian(copyRead), upperMedian(colRead), upperMedian(write), upperMedian(sync));
    else
      std::printf("%10.2f %10.2f %10s %8s %11s %12s %12s %12s %12s\n", 0.0, upperMedian(append), "-", "-", "-", "-",
                  "-", "-", "-");
  }

  // 2. getAllData over logs of files of about 5 MB.
  std::printf(
      "\ngetAllData<VfdLogRecord> (median of 3), DuckDB reading the same files into memory on one thread;\n"
      "peak: resident memory above the starting point during one call, against the result's size\n");
  std::printf("%8s %6s %9s %10s %10s %8s %10s %10s %7s\n", "log MB", "files", "rows", "ms", "DuckDB ms", "ratio",
              "peak MB", "result MB", "ratio");
  const bool canResetPeak = resetPeak();
  std::uintmax_t total = 0;
  std::vector<std::string> bigFiles;
  for (int files : {1, 4, 10, 20}) {
    const std::string dev = "log" + std::to_string(files);
    std::vector<std::string> paths;
    total = 0;
    for (int i = 0; i < files; ++i) {
      const std::string path =
          "Logs/" + dev + "/" + LoggerFileManager::makeName(i, 1'700'000'000 + i, 1'700'000'000 + i + 200);
      makeFile(path, 4'990'000);
      total += fs::file_size(path);
      paths.push_back(path);
    }
    Logger log(dev, "Logs");
    ::malloc_trim(0);
    long peakKiB = -1;
    std::size_t rows = 0;
    {
      const bool reset = canResetPeak && resetPeak();
      const long before = statusKiB("VmRSS:");
      auto all = log.getAllData<VfdLogRecord>();
      rows = all.size();
      if (reset) peakKiB = statusKiB("VmHWM:") - before;
    }
    ::malloc_trim(0);
    std::vector<double> times;
    for (int rep = 0; rep < 3; ++rep) {
      auto t = Clock::now();
      rows = log.getAllData<VfdLogRecord>().size();
      times.push_back(msSince(t));
    }
    std::size_t duckRows = 0;
    const double duck = duckdbMs(paths, duckRows);
    const double resultMB = static_cast<double>(rows * sizeof(VfdLogRecord)) / 1e6;
    const double ms = upperMedian(times);
    std::printf("%8.1f %6d %9zu %10.1f %10.1f %8.2f %10.2f %10.2f %7.2f%s\n", total / 1e6, files, rows, ms, duck,
                duck > 0 ? ms / duck : 0.0, peakKiB * 1024 / 1e6, resultMB,
                peakKiB >= 0 ? peakKiB * 1024 / 1e6 / resultMB : 0.0,
                duck > 0 && duckRows != rows ? "  (DuckDB read another row count)" : "");
    if (files == 10) bigFiles = paths;
  }
  if (!canResetPeak) std::printf("(peak memory not measured: /proc/self/clear_refs is not writable here)\n");
  Logger big("log10", "Logs");
  total = 0;
  for (const auto& p : bigFiles) total += fs::file_size(p);
  std::vector<double> times;

  // 3. A log stream over the 50 MB log, consumed as fast as possible.
  std::size_t streamed = 0;
  for (int rep = 0; rep < 3; ++rep) {
    auto t = Clock::now();
    auto s = big.streamData<VfdLogRecord>(0, std::numeric_limits<std::int64_t>::max());
    streamed = 0;
    for (;;) {
      auto c = s->waitAndCollect();
      if (c.file.empty() && c.rows.empty()) break;
      streamed += c.rows.size();
    }
    times.push_back(msSince(t));
  }
  const double sms = upperMedian(times);
  std::printf("streamData: %zu rows: %.1f ms, %.2f M rows/s, %.0f MB/s (parse gate %llu)\n", streamed, sms,
              streamed / sms / 1e3, total / 1e3 / sms, static_cast<unsigned long long>(LoggerParseGate::limit()));

  fs::current_path("/");
  if (argc <= 1) fs::remove_all(base);
  return 0;
}
