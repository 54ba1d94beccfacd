#pragma once
// A Logger fixture: its own working directory and fake USB host (UsbTest), a settable clock for
// write times, and small record types old and new.

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "UsbTestSupport.h"
#include "logger/Logger.h"

namespace loggertest {

using namespace usbtest;
namespace pq = talvek::pq;

// The clock Logger reads while a test runs, in epoch milliseconds.
inline std::atomic<std::int64_t> fakeMillis{1'700'000'000'000};
inline std::int64_t fakeClock() { return fakeMillis.load(); }
inline void setSeconds(std::int64_t s) { fakeMillis.store(s * 1000); }

struct Rec {
  long long timestamp = 0;
  int count = 0;
  std::string name;
  bool flag = true;
  float level = 0.0f;

  static auto fields() {
    return std::make_tuple(Logger::field("timestamp", &Rec::timestamp), Logger::field("count", &Rec::count),
                           Logger::field("name", &Rec::name), Logger::field("flag", &Rec::flag),
                           Logger::field("level", &Rec::level));
  }
  bool operator==(const Rec&) const = default;
};

// Rec as written before its last three members were added.
struct OldRec {
  long long timestamp = 0;
  int count = 0;
  static auto fields() {
    return std::make_tuple(Logger::field("timestamp", &OldRec::timestamp), Logger::field("count", &OldRec::count));
  }
};

// A later Rec with one more column.
struct WideRec {
  long long timestamp = 0;
  int count = 0;
  std::string name;
  bool flag = true;
  float level = 0.0f;
  int extra = 0;
  static auto fields() {
    return std::make_tuple(Logger::field("timestamp", &WideRec::timestamp), Logger::field("count", &WideRec::count),
                           Logger::field("name", &WideRec::name), Logger::field("flag", &WideRec::flag),
                           Logger::field("level", &WideRec::level), Logger::field("extra", &WideRec::extra));
  }
};

// Rec's column 2 with another type.
struct OtherTypes {
  long long timestamp = 0;
  std::string count;
  static auto fields() {
    return std::make_tuple(Logger::field("timestamp", &OtherTypes::timestamp),
                           Logger::field("count", &OtherTypes::count));
  }
};

inline Rec rec(int count, std::string name = "r") {
  Rec r;
  r.timestamp = 1000 + count;
  r.count = count;
  r.name = std::move(name);
  r.level = static_cast<float>(count) / 2;
  return r;
}

inline std::vector<Rec> recs(int from, int n) {
  std::vector<Rec> out;
  for (int i = 0; i < n; ++i) out.push_back(rec(from + i));
  return out;
}

// Writes a file directly, without the Logger, as an older program or another writer would have.
template <typename T>
void writeParquet(const fs::path& path, const std::vector<std::pair<std::int64_t, T>>& rows) {
  fs::create_directories(path.parent_path());
  auto out = pq::FileOutputStream::Open(path.string());
  pq::StreamWriter w(pq::FileWriter::Open(out, Logger::buildSchema<T>()));
  for (const auto& [t, r] : rows) Logger::writeRow(w, t, r);
  w.Close();
  out->Close();
}

inline std::vector<std::string> fileNames(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<std::int64_t> writeTimes(const std::vector<std::pair<std::int64_t, Rec>>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.first);
  return out;
}

inline std::vector<int> counts(const std::vector<Rec>& rows) {
  std::vector<int> out;
  for (const auto& r : rows) out.push_back(r.count);
  return out;
}

inline bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Number of lines of `text` that begin with `prefix`.
inline int linesStartingWith(const std::string& text, const std::string& prefix) {
  int n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (startsWith(text.substr(pos, end - pos), prefix)) ++n;
    pos = end + 1;
  }
  return n;
}

class LoggerTest : public UsbTest {
 protected:
  void SetUp() override {
    UsbTest::SetUp();
    setSeconds(1'700'000'000);
    Logger::setClock(&fakeClock);
  }
  void TearDown() override {
    Logger::setClock(nullptr);
    UsbTest::TearDown();
  }
  void plugStick() {
    host.addDisk("sdb", 1, {"sdb1"});
    staleCache();
  }
  fs::path usbLogs() const { return host.ownMount() / "Logs"; }
};

}  // namespace loggertest
