// Controller tag tracking, the tag buffer and latest values, and the drive telemetry record.
#include <gtest/gtest.h>

#include <atomic>
#include <utility>

#include "LoggerTestSupport.h"

using namespace loggertest;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using Tag = Logger::TagRecord;

namespace {

struct FakePlc {
  struct TagValue {
    double value;
    std::string typeName;
  };
  std::map<std::string, TagValue> values;
  std::vector<std::string> reads;
  std::optional<TagValue> readTagTyped(const std::string& tag) {
    reads.push_back(tag);
    auto it = values.find(tag);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

std::vector<Tag> tagRows(Logger& log) { return log.getAllData<Tag>(); }

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(LoggerTest, TrackAndUntrackWriteMarkers) {
  Logger log("10.0.0.9", "Logs");
  fakeMillis = 1'700'000'000'123;
  log.trackTag("Speed");
  log.trackTag("Speed");  // already tracked: nothing written
  fakeMillis = 1'700'000'001'000;
  log.untrackTag("Never");  // never tracked: a marker all the same
  log.untrackTag("Speed");
  fakeMillis = 1'700'000'002'000;
  log.trackTag("Speed");
  EXPECT_EQ(log.trackedTags(), std::vector<std::string>{"Speed"});
  auto rows = tagRows(log);
  ASSERT_EQ(rows.size(), 4u);
  struct Want {
    long long t;
    const char* tag;
    bool active;
  };
  const Want want[] = {{1'700'000'000'123, "Speed", true},
                       {1'700'000'001'000, "Never", false},
                       {1'700'000'001'000, "Speed", false},
                       {1'700'000'002'000, "Speed", true}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rows[i].timestamp, want[i].t) << i;
    EXPECT_EQ(rows[i].tag, want[i].tag) << i;
    EXPECT_EQ(rows[i].value, 0.0f) << i;
    EXPECT_EQ(rows[i].active, want[i].active) << i;
  }
  // Write time is in seconds, the marker's own time in milliseconds.
  auto files = LoggerFileManager("10.0.0.9", "Logs").allFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Logger::readAllRows<Tag>(files[0])[0].first, 1'700'000'000);
}

// What a restarted program tracks, given the rows its tag log holds in file order.
TEST_F(LoggerTest, TrackedSetAfterRestartTable) {
  struct Case {
    const char* name;
    std::vector<Tag> rows;
    std::vector<std::string> tracked;
  };
  const std::vector<Case> cases = {
      {"untrack marker newest", {{100, "A", 0, true}, {200, "A", 0, false}}, {}},
      {"sample newest", {{100, "A", 0, false}, {200, "A", 5, true}}, {"A"}},
      {"track marker newest", {{100, "A", 0, false}, {200, "A", 0, true}}, {"A"}},
      // The last row in file order decides, never the times the rows carry.
      {"clock set back before the untrack", {{500, "A", 0, true}, {100, "A", 0, false}}, {}},
      {"clock set back before a track", {{500, "A", 0, false}, {100, "A", 0, true}}, {"A"}},
      {"older sample after the marker", {{100, "A", 0, true}, {300, "A", 0, false}, {250, "A", 7, true}}, {"A"}},
      {"same millisecond: later row", {{300, "A", 0, true}, {300, "A", 0, false}}, {}},
      {"several tags", {{1, "B", 1, true}, {2, "A", 0, true}, {3, "C", 0, true}, {4, "C", 0, false}}, {"A", "B"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "plc" + std::to_string(n++);
    {
      Logger writer(id, "Logs");
      writer.appendManyToFile(c.rows);
    }
    Logger restarted(id, "Logs");
    EXPECT_EQ(sorted(restarted.trackedTags()), c.tracked);
  }
}

TEST_F(LoggerTest, TagFileWithoutActiveColumnTracksEveryTag) {
  struct OldTag {
    long long timestamp = 0;
    std::string tag;
    float value = 0;
    static auto fields() {
      return std::make_tuple(Logger::field("timestamp", &OldTag::timestamp), Logger::field("tag", &OldTag::tag),
                             Logger::field("value", &OldTag::value));
    }
  };
  writeParquet<OldTag>("Logs/plc/000000_1_1.parquet", {{1, OldTag{1, "X", 0}}, {1, OldTag{2, "Y", 3}}});
  Logger log("plc", "Logs");
  EXPECT_EQ(sorted(log.trackedTags()), (std::vector<std::string>{"X", "Y"}));
}

TEST_F(LoggerTest, DamagedTagLogLoadsWhatItCanOnce) {
  writeParquet<Tag>("Logs/plc/000000_1_1.parquet", {{1, Tag{1, "A", 0, true}}});
  writeFile("Logs/plc/000001_2_2.parquet", std::string(50, 'j'));
  Logger log("plc", "Logs");
  CaptureStderr();
  EXPECT_EQ(log.trackedTags(), std::vector<std::string>{"A"});
  EXPECT_EQ(log.trackedTags(), std::vector<std::string>{"A"});
  EXPECT_EQ(linesStartingWith(GetCapturedStderr(), "Logger::peekLogLatest failed for plc: "), 1);
}

TEST_F(LoggerTest, PollFillsLatestValuesAndBuffer) {
  Logger log("plc", "Logs");
  FakePlc plc;
  log.pollUpdate(plc);
  EXPECT_TRUE(plc.reads.empty());  // nothing tracked: the controller is not touched
  EXPECT_TRUE(log.latestTagValues().empty());

  log.trackTag("A");
  log.trackTag("B");
  log.trackTag("C");
  plc.values = {{"A", {1.5, "REAL"}}, {"C", {-3, "DINT"}}};  // B fails to read
  fakeMillis = 5'000;
  log.pollUpdate(plc);
  EXPECT_EQ(plc.reads, (std::vector<std::string>{"A", "B", "C"}));
  auto buffered = log.drainTagBuffer();
  ASSERT_EQ(buffered.size(), 2u);
  EXPECT_EQ(buffered[0].tag, "A");
  EXPECT_EQ(buffered[0].value, 1.5f);
  EXPECT_EQ(buffered[0].timestamp, 5'000);
  EXPECT_TRUE(buffered[0].active);
  EXPECT_EQ(buffered[1].tag, "C");
  EXPECT_TRUE(log.drainTagBuffer().empty());

  plc.values["A"].value = 2.5;
  plc.values.erase("C");
  fakeMillis = 6'000;
  log.pollUpdate(plc);
  log.untrackTag("A");
  auto latest = log.latestTagValues();
  std::map<std::string, Logger::TagSample> byTag;
  for (const auto& s : latest) byTag[s.tag] = s;
  ASSERT_EQ(byTag.size(), 2u);
  EXPECT_EQ(byTag["A"].value, 2.5);  // untracked, still its last sample
  EXPECT_EQ(byTag["A"].timestamp, 6'000);
  EXPECT_EQ(byTag["A"].typeName, "REAL");
  EXPECT_EQ(byTag["C"].value, -3);  // failed this time: the previous sample stays
  EXPECT_EQ(byTag["C"].timestamp, 5'000);
  // The untrack wrote A's buffered sample ahead of its marker.
  EXPECT_TRUE(log.drainTagBuffer().empty());
  const auto rows = tagRows(log);
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[rows.size() - 2].value, 2.5f);
  EXPECT_FALSE(rows.back().active);
}

// A controller whose reads take time on the test's clock.
struct SlowPlc : FakePlc {
  std::map<std::string, std::int64_t> takesMs;
  std::optional<TagValue> readTagTyped(const std::string& tag) {
    fakeMillis += takesMs[tag];
    return FakePlc::readTagTyped(tag);
  }
};

// A cycle that began while the controller was gone: its first read waits out the time-out, and the
// samples read after the return carry their own read times, never the cycle's start.
TEST_F(LoggerTest, EachSampleCarriesTheTimeOfItsRead) {
  Logger log("plc", "Logs");
  SlowPlc plc;
  plc.values = {{"A", {1, "DINT"}}, {"B", {2, "REAL"}}};
  plc.takesMs = {{"Lost", 5'000}, {"A", 20}, {"B", 30}};
  for (const char* tag : {"Lost", "A", "B"}) log.trackTag(tag);
  fakeMillis = 1'700'000'000'000;
  log.pollUpdate(plc);
  const std::pair<const char*, long long> want[] = {{"A", 1'700'000'005'020}, {"B", 1'700'000'005'050}};
  const auto buffered = log.drainTagBuffer();
  ASSERT_EQ(buffered.size(), std::size(want));
  std::map<std::string, long long> latest;
  for (const auto& s : log.latestTagValues()) latest[s.tag] = s.timestamp;
  ASSERT_EQ(latest.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(buffered[i].tag, want[i].first);
    EXPECT_EQ(buffered[i].timestamp, want[i].second);
    EXPECT_EQ(latest[want[i].first], want[i].second);
  }
}

// A clock that, once armed, lets an untrack request of another thread land at the moment a
// poll cycle reads the time.
Logger* untrackDuringClock = nullptr;
std::atomic<std::int64_t> steppingMillis{0};
std::int64_t steppingClock() {
  if (Logger* log = std::exchange(untrackDuringClock, nullptr)) log->untrackTag("A");
  return ++steppingMillis;
}

TEST_F(LoggerTest, SampleNeverStampedAfterAConcurrentUntrack) {
  steppingMillis = 1'700'000'000'000;
  Logger::setClock(&steppingClock);
  {
    Logger log("plc", "Logs");
    log.trackTag("A");
    FakePlc plc;
    plc.values = {{"A", {4.0, "REAL"}}};
    untrackDuringClock = &log;
    log.pollUpdate(plc);
    ASSERT_EQ(untrackDuringClock, nullptr);
    const auto rows = tagRows(log);
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_FALSE(rows[1].active);
    const auto samples = log.drainTagBuffer();
    for (const auto& s : samples) EXPECT_LE(s.timestamp, rows[1].timestamp);
    log.appendManyToFile(samples);
  }
  Logger restarted("plc", "Logs");
  EXPECT_TRUE(restarted.trackedTags().empty());
}

// A controller whose read of one tag lets an untrack of that tag land mid-cycle.
struct UntrackingPlc : FakePlc {
  Logger* log = nullptr;
  std::string untrackOn;
  std::optional<TagValue> readTagTyped(const std::string& tag) {
    if (tag == untrackOn) log->untrackTag(tag);
    return FakePlc::readTagTyped(tag);
  }
};

// Whatever the buffer holds when a tag is untracked, the log ends with the marker for that tag and
// the tag stays untracked after a restart; samples are kept unless the flush would drop them.
TEST_F(LoggerTest, UntrackLeavesNoEarlierSampleAfterItsMarker) {
  struct Case {
    const char* name;
    bool keep;
    bool untrackMidCycle;
    std::vector<std::string> loggedSamples;  // tags of the sample rows, in file order
  };
  const Case cases[] = {
      {"buffered samples go before the marker", true, false, {"A", "B", "A", "B"}},
      {"dropped when the flush would drop them", false, false, {}},
      // A's second sample is read after its marker was written: it never reaches the buffer.
      {"untrack during a cycle", true, true, {"A", "B", "B"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "plc" + std::to_string(n++);
    {
      Logger log(id, "Logs");
      log.setKeepSamples([&] { return c.keep; });
      log.trackTag("A");
      log.trackTag("B");
      UntrackingPlc plc;
      plc.log = &log;
      plc.values = {{"A", {1, "DINT"}}, {"B", {2, "DINT"}}};
      fakeMillis = 1'700'000'010'000;
      log.pollUpdate(plc);
      if (c.untrackMidCycle) plc.untrackOn = "A";
      // Same millisecond as the untrack, and then the clock goes back.
      log.pollUpdate(plc);
      if (!c.untrackMidCycle) log.untrackTag("A");
      fakeMillis = 1'600'000'000'000;
      log.flushTagBuffer(true);
      std::vector<std::string> logged;
      std::size_t marker = 0;
      const auto rows = tagRows(log);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].active) marker = i;
        if (rows[i].value != 0) logged.push_back(rows[i].tag);
      }
      EXPECT_EQ(logged, c.loggedSamples);
      for (std::size_t i = marker + 1; i < rows.size(); ++i)
        EXPECT_NE(rows[i].tag, "A") << "row " << i << " follows the marker";
      ASSERT_FALSE(rows[marker].active);
      EXPECT_EQ(rows[marker].tag, "A");
      EXPECT_EQ(rows[marker].timestamp, 1'700'000'010'000);
    }
    Logger restarted(id, "Logs");
    EXPECT_EQ(restarted.trackedTags(), std::vector<std::string>{"B"});
  }
}

TEST_F(LoggerTest, DriveTelemetryRoundTrip) {
  std::vector<VfdLogRecord> rows;
  for (int i = 0; i < 600; ++i) {
    VfdLogRecord r;
    r.timestamp = 1'700'000'000'000LL + i * 100;
    r.currentFrequencyHz = 60.0f;
    r.commandFrequency = 59.5f;
    r.rpm = 1750.0f + static_cast<float>(i);
    r.current = 3.25f;
    r.voltage = 460.0f;
    r.power = 1.5f;
    r.temperature = 40.0f + static_cast<float>(i) / 100;
    rows.push_back(r);
  }
  Logger log("10.0.0.20", "Logs");
  log.appendManyToFile(rows);
  auto files = LoggerFileManager("10.0.0.20", "Logs").allFiles();
  ASSERT_EQ(files.size(), 1u);
  auto reader = pq::FileReader::OpenFile(files[0]);
  const char* names[] = {"timestamp", "timestamp", "currentFrequencyHz", "commandFrequency", "rpm", "current",
                         "voltage",   "power",     "temperature"};
  ASSERT_EQ(reader->metadata()->num_columns(), 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(reader->metadata()->column(i).name, names[i]);
  auto back = Logger::readAllRows<VfdLogRecord>(files[0]);
  ASSERT_EQ(back.size(), 600u);
  EXPECT_EQ(back[599].second.timestamp, rows[599].timestamp);
  EXPECT_EQ(back[599].second.rpm, rows[599].rpm);
  EXPECT_EQ(back[599].second.temperature, rows[599].temperature);
  VfdLogRecord zero;
  EXPECT_EQ(zero.timestamp, 0);
  EXPECT_EQ(zero.temperature, 0.0f);
}

}  // namespace
