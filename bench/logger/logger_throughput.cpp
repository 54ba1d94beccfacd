// Record log throughput: one 600-row drive batch appended onto current files of several sizes,
// getAllData over a 50 MB log of ten files, and a log stream over the same log.
// Run from the build tree: bench/bench_logger_throughput [scratch directory]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "logger/Logger.h"
#include "logger/testing/FakeUsbPlatform.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::vector<VfdLogRecord> batch(int n, long long t0) {
  std::vector<VfdLogRecord> rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    VfdLogRecord r;
    r.timestamp = t0 + i * 100;
    r.currentFrequencyHz = 60.0f;
    r.commandFrequency = 59.9f;
    r.rpm = 1750.0f + static_cast<float>(i % 13);
    r.current = 3.2f + static_cast<float>(i % 7) / 10;
    r.voltage = 460.0f;
    r.power = 1.4f;
    r.temperature = 41.0f + static_cast<float>(i % 50) / 100;
    rows.push_back(r);
  }
  return rows;
}

// A file of about `bytes` bytes of drive rows, written as the log would have written it.
void makeFile(const std::string& path, std::uintmax_t bytes) {
  std::vector<std::pair<std::int64_t, VfdLogRecord>> rows;
  const auto n = static_cast<int>(bytes / 44);  // 44 bytes per PLAIN row
  auto b = batch(n, 1'700'000'000'000LL);
  for (int i = 0; i < n; ++i) rows.emplace_back(1'700'000'000 + i / 600, b[static_cast<std::size_t>(i)]);
  fs::create_directories(fs::path(path).parent_path());
  Logger::rewriteRows(path, rows);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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
  std::printf("\nappendManyToFile of 600 VfdLogRecord rows (median of 7)\n");
  std::printf("%10s %10s %12s %12s %12s %12s\n", "file MB", "append ms", "copy-read ms", "col-read ms", "write ms",
              "fsync ms");
  const std::uintmax_t sizes[] = {0, 1'000'000, 2'500'000, 4'990'000};
  const auto rows600 = batch(600, 1'700'100'000'000LL);
  int dev = 0;
  for (auto size : sizes) {
    std::vector<double> append, copyRead, colRead, write, sync;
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
      std::printf("%10.2f %10.2f %12.2f %12.2f %12.2f %12.2f\n", size / 1e6, median(append), median(copyRead),
                  median(colRead), median(write), median(sync));
    else
      std::printf("%10.2f %10.2f %12s %12s %12s %12s\n", 0.0, median(append), "-", "-", "-", "-");
  }

  // 2. getAllData over ten files of about 5 MB.
  std::uintmax_t total = 0;
  for (int i = 0; i < 10; ++i) {
    const std::string path = "Logs/big/" + LoggerFileManager::makeName(i, 1'700'000'000 + i, 1'700'000'000 + i + 200);
    makeFile(path, 4'990'000);
    total += fs::file_size(path);
  }
  Logger big("big", "Logs");
  std::vector<double> times;
  std::size_t rows = 0;
  for (int rep = 0; rep < 3; ++rep) {
    auto t = Clock::now();
    rows = big.getAllData<VfdLogRecord>().size();
    times.push_back(msSince(t));
  }
  const double ms = median(times);
  std::printf("\ngetAllData: %zu rows, %.1f MB in 10 files: %.1f ms, %.2f M rows/s, %.0f MB/s\n", rows, total / 1e6,
              ms, rows / ms / 1e3, total / 1e3 / ms);

  // 3. A log stream over the same log, consumed as fast as possible.
  times.clear();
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
  const double sms = median(times);
  std::printf("streamData: %zu rows: %.1f ms, %.2f M rows/s, %.0f MB/s (parse gate %llu)\n", streamed, sms,
              streamed / sms / 1e3, total / 1e3 / sms, static_cast<unsigned long long>(LoggerParseGate::limit()));

  fs::current_path("/");
  if (argc <= 1) fs::remove_all(base);
  return 0;
}
