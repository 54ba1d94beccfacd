// One controller polled on its own thread while other threads track and untrack tags, flush the
// tag buffer and read latest values. In the log every sample must lie between its tag's track
// marker and the next untrack marker, and the tracked set must be the same before and after a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "DevicesTestSupport.h"
#include "devices/PLC.h"
#include "devsim/simulator.hpp"

using namespace devicestest;
using namespace talvek::devsim;

namespace {

const char* kSymbols = R"({"tags": [
  {"name": "Speed", "type": "REAL", "value": 30.5},
  {"name": "Count", "type": "DINT", "value": -70000},
  {"name": "Small", "type": "SINT", "value": -5},
  {"name": "Word16", "type": "INT", "value": -1234},
  {"name": "UWord", "type": "UINT", "value": 65000},
  {"name": "Precise", "type": "LREAL", "value": 0.25}]})";

const std::map<std::string, double> kValues = {{"Speed", 30.5},   {"Count", -70000}, {"Small", -5},
                                               {"Word16", -1234}, {"UWord", 65000},  {"Precise", 0.25}};

class PlcShared : public WorkDirTest {};

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

TEST_F(PlcShared, TrackingPollingAndFlushingFromManyThreadsKeepTheLogConsistent) {
    Options o;
    o.kind = DeviceKind::Logix;
    o.logix = parseSymbolTable(kSymbols);
    Simulator sim(o);
    sim.start();
    const std::string gateway = "127.0.0.1:" + std::to_string(sim.tcpPort());
    auto log = std::make_unique<Logger>(gateway, "Logs");
    auto plc = std::make_unique<PLC>(gateway, "L", "1,0", "controllogix", 1000);
    plc->setLogger(log.get());
    plc->trackTag("Speed");  // tracked throughout

    std::atomic<bool> stop{false};
    std::atomic<int> polls{0};
    std::thread poller([&] {
        while (!stop.load()) {
            plc->readAllParameters();
            ++polls;
            // Paced, so that the log (rewritten whole by every append) stays small under a sanitizer.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // Every few polls rather than back to back: each append rewrites the whole file.
    std::thread flusher([&] {
        int flushedAt = 0;
        while (!stop.load()) {
            if (polls.load() < flushedAt + 3) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            flushedAt = polls.load();
            log->flushTagBuffer(true);
        }
    });
    std::atomic<int> wrongSamples{0};
    std::thread reader([&] {
        while (!stop.load()) {
            for (const auto& s : plc->latestTagValues()) {
                auto it = kValues.find(s.tag);
                if (it == kValues.end() || it->second != s.value) ++wrongSamples;
            }
            (void)plc->trackedTags();
            std::this_thread::yield();
        }
    });
    // Each toggler owns its tags; the first ends with them tracked, the second with them untracked.
    constexpr int kRounds = 12;
    auto toggler = [&](std::vector<std::string> tags, bool endTracked) {
        for (int i = 0; i < kRounds; ++i) {
            for (const auto& t : tags) plc->trackTag(t);
            // Let a few polls see the tags before they go.
            const int seen = polls.load();
            while (polls.load() < seen + 2) std::this_thread::yield();
            for (const auto& t : tags) plc->untrackTag(t);
        }
        if (endTracked)
            for (const auto& t : tags) plc->trackTag(t);
    };
    std::thread togglerA(toggler, std::vector<std::string>{"Count", "Small"}, true);
    std::thread togglerB(toggler, std::vector<std::string>{"Word16", "UWord", "Precise"}, false);
    togglerA.join();
    togglerB.join();
    stop = true;
    poller.join();
    flusher.join();
    reader.join();
    log->flushTagBuffer(true);

    const std::vector<std::string> expected = {"Count", "Small", "Speed"};
    EXPECT_EQ(sorted(plc->trackedTags()), expected);
    EXPECT_EQ(wrongSamples.load(), 0);

    // File order: a track marker opens a tag, an untrack marker closes it; samples only while open.
    std::map<std::string, bool> open;
    std::map<std::string, int> samples;
    int markers = 0;
    const auto rows = log->getAllData<Logger::TagRecord>();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        ASSERT_TRUE(kValues.count(r.tag)) << r.tag;
        if (!r.active || r.value == 0.0f) {
            open[r.tag] = r.active;
            ++markers;
            continue;
        }
        EXPECT_TRUE(open[r.tag]) << "row " << i << ": sample of " << r.tag << " outside its tracking";
        EXPECT_EQ(r.value, static_cast<float>(kValues.at(r.tag))) << r.tag;
        ++samples[r.tag];
    }
    EXPECT_EQ(markers, 1 + 2 * kRounds * 5 + 2);
    for (const auto& [tag, value] : kValues) EXPECT_GT(samples[tag], 0) << tag << " was never logged";

    plc.reset();
    log.reset();
    Logger restarted(gateway, "Logs");
    EXPECT_EQ(sorted(restarted.trackedTags()), expected);
}
