// One 600-row drive append (Logger::appendManyToFile, the once-a-minute flush of a drive) onto a current
// file of about 1 MB, against its I/O floor: writing the bytes the rewritten file holds, with the same
// sequence the append ends with (unlink a stale temporary, create it exclusively, write, fsync, close,
// rename onto the current file, rename to the name of the new range). Rounds are interleaved,
// their order alternating, so drift on a shared machine falls on both sides alike. Each side starts
// after a sync(), so no fsync pays for the journal of the step before it (the old file an append
// replaces is freed there). Before each append the allocator gives its free memory back (malloc_trim),
// as it may in the minute between two flushes of a running service: what an append then costs in page
// faults is part of its price.
// Run from the build tree: bench/bench_append_floor [rounds] [file bytes]  (BENCH_RAW=1: every round)
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "BenchCommon.h"
#include "DriveBatch.h"
#include "logger/Logger.h"
#include "logger/testing/FakeUsbPlatform.h"

namespace fs = std::filesystem;

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The floor of one rewrite that produces `bytes` in place of the file `templ`: the same unlink, exclusive
// create, write, fsync, close, rename onto the old file (which frees it) and rename to the new range.
double floorMs(const fs::path& dir, const std::string& templ, const std::string& bytes, int round) {
  const std::string current = (dir / ("000000_1_" + std::to_string(round) + ".parquet")).string();
  const std::string renamed = (dir / ("000000_1_" + std::to_string(round + 1) + ".parquet")).string();
  const std::string temp = current + ".tmp";
  fs::copy_file(templ, current);
  ::sync();
  const auto t = Clock::now();
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  // In blocks of the writer's buffer size, as the append hands them to the kernel.
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t k = std::min<std::size_t>(64 * 1024, bytes.size() - done);
    const ssize_t n = ::write(fd, bytes.data() + done, k);
    if (n <= 0) return -1;
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return -1;
  if (::rename(temp.c_str(), current.c_str()) != 0) return -1;
  if (::rename(current.c_str(), renamed.c_str()) != 0) return -1;
  const double ms = msSince(t);
  ::unlink(renamed.c_str());
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  FakeUsbPlatform::instance();  // never look at the real /sys
  const int rounds = std::max(5, argc > 1 ? std::atoi(argv[1]) : 15) + 1;
  const std::uintmax_t fileBytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1'000'000;
  std::string base = (fs::temp_directory_path() / "talvek-append-bench-XXXXXX").string();
  if (!::mkdtemp(base.data())) return 1;
  fs::current_path(base);

  // The current file as the log would have written it: 600-row minutes of drive rows.
  const int n = static_cast<int>(fileBytes / 44);  // 44 bytes per PLAIN row
  const auto old = batch(n, 1'700'000'000'000LL);
  std::vector<std::pair<std::int64_t, VfdLogRecord>> rows;
  for (int i = 0; i < n; ++i) rows.emplace_back(1'700'000'000 + i / 600, old[static_cast<std::size_t>(i)]);
  const std::string templ = "template.parquet";
  Logger::rewriteRows(templ, rows);
  const std::string templateName = LoggerFileManager::makeName(0, 1'700'000'000, 1'700'000'000 + (n - 1) / 600);
  const auto rows600 = batch(600, 1'700'100'000'000LL);
  fs::create_directories("floor");

  std::vector<double> append, floor, rewrite, appendFaults, rewriteFaults;
  std::uintmax_t written = 0;
  // The file the warm-up's rewrite made (every round's has the same size): the floor writes it again.
  // Read once, so no fresh allocation sits between an append and the floor that follows it.
  std::string bytes;
  std::ostringstream quiet;
  auto* saved = std::cout.rdbuf(quiet.rdbuf());  // the "Logs for" line of each new log
  for (int round = 0; round < rounds; ++round) {
    const std::string id = "d" + std::to_string(round);
    fs::create_directories("Logs/" + id);
    fs::copy_file(templ, "Logs/" + id + "/" + templateName);
    Logger log(id, "Logs");
    auto runAppend = [&] {
      ::sync();
      ::malloc_trim(0);
      const long f = minorFaults();
      const auto t = Clock::now();
      const bool ok = log.appendManyToFile(rows600);
      append.push_back(msSince(t));
      appendFaults.push_back(static_cast<double>(minorFaults() - f));
      if (!ok) std::fprintf(stderr, "append failed\n");
      const fs::path now = fs::directory_iterator("Logs/" + id)->path();
      written = fs::file_size(now);
      if (bytes.empty()) bytes = readAll(now.string());
    };
    // Round 0 is a warm-up that makes the floor's bytes and is not counted.
    if (round == 0) {
      runAppend();
      append.pop_back();
      appendFaults.pop_back();
      fs::remove_all("Logs/" + id);
      continue;
    }
    if (round % 2 == 0) {
      runAppend();
      floor.push_back(floorMs("floor", templ, bytes, round));
    } else {
      floor.push_back(floorMs("floor", templ, bytes, round));
      runAppend();
    }
    fs::remove_all("Logs/" + id);
    // The rewrite alone (Logger::appendRows), without the log's file bookkeeping around it.
    fs::create_directories("Logs/" + id);
    const std::string alone = "Logs/" + id + "/" + templateName;
    fs::copy_file(templ, alone);
    ::sync();
    ::malloc_trim(0);
    const long f = minorFaults();
    const auto t = Clock::now();
    (void)Logger::appendRows(alone, rows600);
    rewrite.push_back(msSince(t));
    rewriteFaults.push_back(static_cast<double>(minorFaults() - f));
    fs::remove_all("Logs/" + id);
  }
  std::cout.rdbuf(saved);

  if (std::getenv("BENCH_RAW"))
    for (std::size_t i = 0; i < floor.size(); ++i)
      std::printf("round %zu: append %.2f, floor %.2f, rewrite %.2f ms\n", i + 1, append[i], floor[i], rewrite[i]);
  std::printf("600-row append onto a %.2f MB log (rewritten file %.2f MB), %d interleaved rounds\n",
              fs::file_size(templ) / 1e6, written / 1e6, rounds - 1);
  std::printf("%-28s %10s %10s %14s\n", "", "min ms", "median ms", "page faults");
  std::printf("%-28s %10.2f %10.2f %14.0f\n", "appendManyToFile", minOf(append), median(append), median(appendFaults));
  std::printf("%-28s %10.2f %10.2f %14.0f\n", "rewrite alone (appendRows)", minOf(rewrite), median(rewrite),
              median(rewriteFaults));
  std::printf("%-28s %10.2f %10.2f\n", "I/O floor (write+fsync+mv)", minOf(floor), median(floor));
  std::printf("%-28s %10.2f %10.2f\n", "ratio", minOf(append) / minOf(floor), median(append) / median(floor));
  fs::current_path("/");
  fs::remove_all(base);
  return 0;
}
