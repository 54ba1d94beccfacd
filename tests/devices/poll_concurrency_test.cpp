// Two drives polled on their own threads while other threads drain, peek, read history and latest
// values, edit parameters and change rules; one drive's rule takes its threshold from the other.
// Nothing polled may be lost or duplicated between the buffer and its readers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DevicesTestSupport.h"
#include "devices/AB525.h"
#include "devsim/simulator.hpp"

using namespace devicestest;
using namespace talvek::devsim;

namespace {
class PollShared : public WorkDirTest {};
}  // namespace

TEST_F(PollShared, PollLinesReachTheDrainOnceEachWhileEveryReaderRuns) {
    Options o;
    o.kind = DeviceKind::Drive;
    Simulator simA(o), simB(o);
    simA.start();
    simB.start();
    simA.setParameter(3, 200);
    simB.setParameter(3, 300);
    AB525 a("127.0.0.1:" + std::to_string(simA.tcpPort()), "A", "", "micro800", 1000);
    AB525 b("127.0.0.1:" + std::to_string(simB.tcpPort()), "B", "", "micro800", 1000);
    std::vector<VFD*> drives = {&a, &b};
    FaultValueSource::resolver() = [&drives](const std::string& ip, const std::string& name) -> std::optional<float> {
        for (VFD* d : drives)
            if (d->ipAddress() == ip) return d->latestCheckedValue(name);
        return std::nullopt;
    };
    ASSERT_TRUE(b.addFault("above A", "Output Current", ">", 0, false, a.ipAddress(), "Output Current"));
    std::atomic<int> events{0};
    b.onFaultEvent = [&](const FaultEvent&) { ++events; };

    constexpr int kCycles = 150;
    std::atomic<int> running{2};
    auto poller = [&](VFD& d) {
        for (int i = 0; i < kCycles; ++i) d.pollUpdate();
        --running;
    };
    std::thread pollA(poller, std::ref(a)), pollB(poller, std::ref(b));

    std::size_t drainedA = 0;
    std::int64_t lastTimestamp = 0;
    bool ordered = true;
    std::thread logThread([&] {
        while (running.load() > 0) {
            for (const auto& line : a.requestBuffer()) {
                ++drainedA;
                ordered = ordered && line.timestampMs >= lastTimestamp;
                lastTimestamp = line.timestampMs;
            }
            std::this_thread::yield();
        }
    });
    std::atomic<int> badPeeks{0};
    std::thread readers([&] {
        while (running.load() > 0) {
            auto peek = a.peekBuffer("GENERAL");
            if (!peek.values.empty() && peek.values.size() != 13) ++badPeeks;
            (void)a.history(0);
            (void)a.latestCheckedValue("INPUT_POWER");
            (void)b.listFaults();
            (void)b.recentFaultEvents(10);
        }
    });
    std::thread commands([&] {
        for (int i = 0; i < 5; ++i) {
            VFD::BufferLine edits;
            edits.values = {{"KT", static_cast<float>(i)}};
            a.changeInfo("CURRENT_MOTOR", edits);
            b.addFault("spare", "Output RPM", ">", 1e6f, false, "", "");
            b.removeFault("spare");
        }
    });
    pollA.join();
    pollB.join();
    logThread.join();
    readers.join();
    commands.join();
    drainedA += a.requestBuffer().size();
    EXPECT_EQ(drainedA, static_cast<std::size_t>(kCycles)) << "every line drained exactly once";
    EXPECT_TRUE(ordered);
    EXPECT_EQ(badPeeks.load(), 0);
    EXPECT_EQ(b.requestBuffer().size(), static_cast<std::size_t>(kCycles));
    // B's current (3 A) stays above A's (2 A) once A has values: one opening, never closed.
    EXPECT_EQ(events.load(), 1);
    EXPECT_EQ(b.recentFaultEvents(10).size(), 1u);
}

// With the control bar on, every poll cycle re-sends the chosen start or stop. A client's command that
// lands while a cycle is re-sending the previous one must still be the one the drive ends with and the
// one later cycles keep sending.
TEST_F(PollShared, ControlCommandsAreNotUndoneByThePollCycle) {
    Options o;
    o.kind = DeviceKind::Drive;
    Simulator sim(o);
    sim.start();
    AB525 d("127.0.0.1:" + std::to_string(sim.tcpPort()), "D", "", "micro800", 1000);
    d.toggleControlBar(true);
    d.setSpeed(30);
    std::atomic<bool> stop{false};
    std::atomic<long> cycles{0};
    std::thread poll([&] {
        while (!stop.load()) {
            d.pollUpdate();
            ++cycles;
        }
    });
    constexpr int kCommands = 300;
    int undone = 0;
    for (int i = 0; i < kCommands; ++i) {
        const bool start = i % 2 == 0;
        // At a different point of the cycle each time.
        std::this_thread::sleep_for(std::chrono::microseconds((i * 397) % 4000));
        EXPECT_TRUE(start ? d.startDrive() : d.stopDrive(false)) << d.lastError();
        const bool atOnce = sim.driveState().running;
        // Then two cycles later: one of them began after the command.
        const long seen = cycles.load();
        while (cycles.load() < seen + 2) std::this_thread::yield();
        if (atOnce != start || d.motorOn() != start || sim.driveState().running != start) ++undone;
    }
    stop = true;
    poll.join();
    EXPECT_EQ(undone, 0) << "commands of " << kCommands << " undone by the poll cycle";
}
