// One drive used at once by a poll thread, a command thread and the assistant, and a rule list
// read by poll threads while commands change it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DevicesTestSupport.h"
#include "devices/AB525.h"
#include "devsim/simulator.hpp"

using namespace devicestest;
using namespace talvek::devsim;

namespace {
class Shared : public WorkDirTest {};
}  // namespace

// Reads, group requests and control sequences share one drive and one connection. If two exchanges
// overlapped, a thread could receive another's reply, and the fixed value of 460 makes that
// visible as a bad read.
TEST_F(Shared, ExchangesFromThreeThreadsNeverMixOnTheWire) {
    Options o;
    o.kind = DeviceKind::Drive;
    Simulator sim(o);
    sim.start();
    ASSERT_TRUE(sim.setParameter(31, 460));
    AB525 drive("127.0.0.1:" + std::to_string(sim.tcpPort()), "Pump", "", "micro800", 1000);
    // Has to be on before the threads start, or the starts and unforced stops would be refused and
    // counted as bad.
    drive.toggleControlBar(true);

    std::atomic<int> badReads{0};
    std::atomic<int> badGroups{0};
    std::atomic<int> badControls{0};
    std::thread poll([&] {
        for (int i = 0; i < 60; ++i)
            if (drive.readParameter(AB525NameplateParams::NP_VOLTS) != 460.0f) ++badReads;
    });
    std::thread assistant([&] {
        for (int i = 0; i < 6; ++i) {
            auto values = drive.requestGroup("STARTSTOP");
            for (const auto& v : values)
                if (!v.value) ++badGroups;
            (void)drive.showName();
            (void)drive.name();
            (void)drive.motorOn();
        }
    });
    std::thread commands([&] {
        for (int i = 0; i < 6; ++i) {
            drive.setSpeed(10.0f + i);
            drive.changeName("Pump " + std::to_string(i));
            if (!(i % 2 ? drive.stopDrive(false) : drive.startDrive())) ++badControls;
            (void)drive.lastError();
        }
    });
    poll.join();
    assistant.join();
    commands.join();
    EXPECT_EQ(badReads, 0) << drive.lastError();
    EXPECT_EQ(badGroups, 0) << drive.lastError();
    EXPECT_EQ(badControls, 0) << drive.lastError();
    EXPECT_FALSE(drive.linkDown());
    // Every request the drive received was one whole request of ours.
    for (const auto& q : sim.requests()) {
        // Entries without CIP bytes are skipped. The threads only read parameters and send control
        // blocks, so 0E and 4B are the only services that may appear.
        if (q.cip.empty()) continue;
        EXPECT_TRUE(q.service == 0x0E || q.service == 0x4B) << toHex(q.cip);
    }
}

// 200 failures from four threads are one change of state, so one line is printed, and the delay
// ends at its upper limit instead of growing on. The 200 successes are again a single change.
TEST_F(Shared, LinkNotesFromManyThreadsPrintOncePerChange) {
    VFD drive("10.0.0.5", "Pump", "micro800", "", 1000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) drive.noteLinkFailure();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(drive.linkRetryDelayMs(), VFD::kLinkRetryMaxMs);
    threads.clear();
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) drive.noteLinkSuccess();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(countLines(takeErr(), "unreachable"), 1);
    EXPECT_EQ(countLines(takeOut(), "reconnected"), 1);
}

// The reading of 5.0 exceeds every threshold in use: 0 to 4 from the rules, or 1.0 from the
// resolver. A result with another parameter or a threshold of 5 or more would be a rule seen half
// changed.
TEST_F(Shared, RulesChangeWhilePollThreadsEvaluate) {
    FaultConditionList list;
    list.configure("10.0.0.5", "Logs/FaultConditions");
    FaultValueSource::resolver() = [](const std::string&, const std::string&) { return std::optional<float>(1.0f); };
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> pollers;
    for (int t = 0; t < 2; ++t)
        pollers.emplace_back([&] {
            while (!done) {
                for (const auto& r : list.violated("Output Current", 5.0f))
                    if (r.parameter != "Output Current" || !(r.value < 5.0f)) ++wrong;
                (void)list.snapshot();
            }
        });
    for (int i = 0; i < 20; ++i) {
        FaultCondition r;
        r.name = "rule " + std::to_string(i % 4);
        r.parameter = "Output Current";
        r.operand = ">";
        r.value = static_cast<float>(i % 5);
        if (i % 3 == 0) r.compareTag = "Output Current";
        list.save(r);
        // Runs at i = 4, 9, 14 and 19, each time after "rule 1" has been saved again, so the
        // pollers also meet a shrinking list.
        if (i % 5 == 4) list.remove("rule 1");
    }
    // The pollers loop until this is set, so it must come before the joins.
    done = true;
    for (auto& t : pollers) t.join();
    EXPECT_EQ(wrong, 0);
}
