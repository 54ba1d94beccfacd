// What the service runs for its controllers against the simulated controller: the minute's drain
// under the logging flags, the poll thread's pace and samples that survive a restart.
#include <gtest/gtest.h>

#include <limits>

#include "DeviceCommandFixture.h"
#include "Utils/Config/RunFlags.h"
#include "app/ControllerService.h"
#include "logger/LoggerRead.h"

namespace {

using ControllerService = DeviceCommands;

std::vector<Logger::TagRecord> samplesOf(Logger& log) {
    std::vector<Logger::TagRecord> out;
    for (auto& r : log.getData<Logger::TagRecord>(0, std::numeric_limits<std::int64_t>::max()))
        if (r.active && r.value != 0.0f) out.push_back(r);
    return out;
}

}  // namespace

TEST_F(ControllerService, CreatesAControllerWithItsLog) {
    std::vector<PLC*> made;
    std::vector<Logger*> logs;
    createController(plcIp, "1769-L32E", made, logs);
    ASSERT_EQ(made.size(), 1u);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(made[0]->buildAttributes("T"),
              "protocol=ab-eip&gateway=" + plcIp + "&path=1,0&plc=controllogix&elem_count=1&name=T");
    made[0]->trackTag("Speed");
    EXPECT_EQ(logs[0]->trackedTags(), std::vector<std::string>{"Speed"});
    delete made[0];
    delete logs[0];
}

TEST_F(ControllerService, DrainFollowsTheFlags) {
    plc->trackTag("Speed");
    struct Case {
        bool logging, plcs;
        std::size_t appended;
    };
    const Case cases[] = {{true, true, 1}, {false, true, 0}, {true, false, 0}};
    std::size_t expectedRows = 0;
    for (const auto& k : cases) {
        RunFlags flags;
        flags.loggingEnabled = k.logging;
        flags.logPLCs = k.plcs;
        plc->readAllParameters();
        EXPECT_EQ(drainControllerBuffer(*plcLog, flags), k.appended);
        EXPECT_TRUE(plcLog->drainTagBuffer().empty()) << "emptied whatever the flags say";
        expectedRows += k.appended;
    }
    EXPECT_EQ(samplesOf(*plcLog).size(), expectedRows);
    RunFlags flags;
    EXPECT_EQ(drainControllerBuffer(*plcLog, flags), 0u);
}

TEST_F(ControllerService, PollThreadPaceAndLoggedSamplesSurviveRestart) {
    std::vector<std::chrono::milliseconds> sleeps;
    int rounds = 0;
    ControllerThreadSeams seams;
    seams.sleep = [&](std::chrono::milliseconds d) { sleeps.push_back(d); };
    seams.running = [&] { return rounds++ < 2; };
    runControllerPollThread(*plc, seams);
    EXPECT_EQ(sleeps,
              (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(200), std::chrono::milliseconds(200)}));
    EXPECT_TRUE(plcLog->drainTagBuffer().empty());

    plc->trackTag("Speed");
    sleeps.clear();
    rounds = 0;
    seams.running = [&] { return rounds++ < 3; };
    // Each poll takes 30 ms, then 130 ms, then exactly 100 ms of the thread's clock: the pause fills the
    // rest of 100 ms, and a poll that took 100 ms or more is followed by none.
    const std::chrono::milliseconds took[] = {std::chrono::milliseconds(30), std::chrono::milliseconds(130),
                                              std::chrono::milliseconds(100)};
    auto clock = std::chrono::steady_clock::time_point{};
    int reads = 0;
    seams.now = [&] {
        const auto t = clock;
        // Called once before and once after each poll.
        if (reads % 2 == 0) clock += took[reads / 2];
        ++reads;
        return t;
    };
    runControllerPollThread(*plc, seams);
    EXPECT_EQ(reads, 6);
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(70)});
    RunFlags flags;
    EXPECT_EQ(drainControllerBuffer(*plcLog, flags), 3u);
    plc.reset();
    plcLog.reset();
    Logger reopened(plcIp, "Logs");
    EXPECT_EQ(reopened.trackedTags(), std::vector<std::string>{"Speed"});
    auto rows = samplesOf(reopened);
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& r : rows) {
        EXPECT_EQ(r.tag, "Speed");
        EXPECT_EQ(r.value, 30.5f);
    }
}

// An untrack writes the samples still buffered ahead of its marker when the minute's drain would
// have written them, and drops them when it would have dropped them.
TEST_F(ControllerService, UntrackWritesBufferedSamplesUnderTheFlags) {
    struct Case {
        bool logging, plcs;
        std::size_t written;
    };
    const Case cases[] = {{true, true, 1}, {false, true, 0}, {true, false, 0}};
    RunFlags flags;
    keepSamplesWhileLogging(*plcLog, flags);
    std::size_t expectedRows = 0;
    for (const auto& k : cases) {
        flags.loggingEnabled = k.logging;
        flags.logPLCs = k.plcs;
        plc->trackTag("Speed");
        plc->readAllParameters();
        plc->untrackTag("Speed");
        EXPECT_TRUE(plcLog->drainTagBuffer().empty());
        expectedRows += k.written;
        EXPECT_EQ(samplesOf(*plcLog).size(), expectedRows);
        const auto rows = plcLog->getAllData<Logger::TagRecord>();
        ASSERT_FALSE(rows.empty());
        EXPECT_FALSE(rows.back().active) << "the marker is the last row";
    }
}
