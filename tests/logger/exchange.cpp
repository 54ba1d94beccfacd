// Passes a record log between builds for different machines: one build writes it through the Logger
// (several appends, so the file is rewritten and renamed for its range each time) and reads it back,
// the other build reads the same files.
//   logger_exchange write DIR   writes the log below DIR/Logs
//   logger_exchange check DIR   reads every file below DIR/Logs back through the Logger
// Exit status: 0 every row read back exactly, 1 a difference (printed), 2 usage.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "logger/Logger.h"
#ifndef _WIN32
#include "logger/testing/FakeUsbPlatform.h"  // no USB stick of the host is looked at
#endif

namespace {

namespace fs = std::filesystem;

constexpr const char* kDevice = "192.168.1.20";
constexpr std::int64_t kFirstSecond = 1'700'000'000;

struct Row {
  long long timestamp = 0;
  int count = 0;
  std::string name;
  bool flag = false;
  float level = 0.0f;

  static auto fields() {
    return std::make_tuple(Logger::field("timestamp", &Row::timestamp), Logger::field("count", &Row::count),
                           Logger::field("name", &Row::name), Logger::field("flag", &Row::flag),
                           Logger::field("level", &Row::level));
  }
};

// Batch b of the log, appended at second kFirstSecond + b: edge values of every column type, strings
// of odd lengths with a NUL and UTF-8 inside.
std::vector<Row> batch(int b) {
  const float levels[] = {0.0f,
                          -0.0f,
                          1.5f,
                          std::numeric_limits<float>::denorm_min(),
                          std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN(),
                          -3.4e38f};
  std::vector<Row> rows;
  for (int i = 0; i < 50 + b * 37; ++i) {
    Row r;
    const int n = b * 1000 + i;
    r.timestamp = (i % 3 == 0) ? std::numeric_limits<long long>::min() + n : 1'700'000'000'000LL + n;
    r.count = (i % 5 == 0) ? std::numeric_limits<int>::max() - n : -n;
    r.name = std::string(static_cast<std::size_t>(i % 7), 'x') + std::string("\0", 1) + "Drehzahl \xc3\xa4" +
             std::to_string(n);
    r.flag = (i % 2) == 1;
    r.level = levels[static_cast<std::size_t>(i) % std::size(levels)];
    rows.push_back(std::move(r));
  }
  return rows;
}
constexpr int kBatches = 3;

std::int64_t clockMillis = kFirstSecond * 1000;
std::int64_t fixedClock() { return clockMillis; }

fs::path logDir(const fs::path& dir) { return dir / "Logs" / kDevice; }

int check(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(logDir(dir), ec)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<std::pair<std::int64_t, Row>> got;
  for (const auto& f : files) {
    try {
      for (auto& r : Logger::readAllRows<Row>(f.string())) got.push_back(std::move(r));
    } catch (const std::exception& e) {
      std::cerr << "reading " << f.string() << " failed: " << e.what() << "\n";
      return 1;
    }
  }
  int differences = 0;
  std::size_t at = 0;
  for (int b = 0; b < kBatches; ++b) {
    for (const auto& want : batch(b)) {
      if (at >= got.size()) {
        std::cerr << "row " << at << " missing\n";
        return 1;
      }
      const auto& [time, row] = got[at];
      if (time != kFirstSecond + b || row.timestamp != want.timestamp || row.count != want.count ||
          row.name != want.name || row.flag != want.flag ||
          std::bit_cast<std::uint32_t>(row.level) != std::bit_cast<std::uint32_t>(want.level)) {
        if (++differences <= 10) std::cerr << "row " << at << " differs\n";
      }
      ++at;
    }
  }
  if (at != got.size()) {
    std::cerr << got.size() - at << " rows more than written\n";
    return 1;
  }
  if (differences > 0) return 1;
  std::cout << "read back " << got.size() << " rows from " << files.size() << " file(s) in " << logDir(dir).string()
            << " exactly\n";
  return 0;
}

int write(const fs::path& dir) {
  fs::create_directories(dir);
  fs::current_path(dir);  // the Logger keeps its logs below the working directory
  Logger::setClock(&fixedClock);
  Logger log(kDevice, "Logs");
  for (int b = 0; b < kBatches; ++b) {
    clockMillis = (kFirstSecond + b) * 1000;
    if (!log.appendManyToFile(batch(b))) return 1;
  }
  return check(".");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 2 && args[0] == "write") return write(args[1]);
    if (args.size() == 2 && args[0] == "check") return check(args[1]);
  } catch (const std::exception& e) {
    std::cerr << "logger_exchange: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: logger_exchange write DIR | logger_exchange check DIR\n";
  return 2;
}
