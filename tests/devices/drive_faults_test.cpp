// Fault evaluation in the poll cycle against the simulated drive: rules opening and closing events
// with their rows and callbacks, the drive's own fault code, thresholds from another drive, the
// forced stop, and events left open by the previous run.
#include <gtest/gtest.h>

#include "DrivePollSupport.h"

using namespace devicestest;
using namespace talvek::devsim;

namespace {

// Runs real poll cycles against the simulator and collects the events handed to the callback in
// seen, next to the rows the drive reads back, so that a test can compare the two.
class DriveFaults : public SimulatedDrive {
protected:
    void SetUp() override {
        SimulatedDrive::SetUp();
        listen(*drive);
    }
    // The callback belongs to one drive object, so it must be attached again whenever a test
    // builds a new drive.
    void listen(VFD& d) {
        d.onFaultEvent = [this](const FaultEvent& e) { seen.push_back(e); };
    }
    // One cycle with the drive's output current at `amps`.
    void cycleAt(float amps) {
        setOutputs(amps, 400.0f, 0);
        drive->pollUpdate();
        fakeSystemMs += 1000;
    }
    std::vector<FaultEvent> rows() { return drive->recentFaultEvents(1000); }

    std::vector<FaultEvent> seen;
};

// Four cycles at 40, 60, 70 and 45 A against a limit of 50. The second opens the event at t0 +
// 1000, the third adds nothing, and the fourth closes it at t0 + 3000. The closing row holds the
// value that ended it, 45, not the highest one seen.
TEST_F(DriveFaults, RuleOpensOnceAndClosesWhenTheValueRecovers) {
    ASSERT_TRUE(drive->addFault("hot", "Output Current", ">", 50, false, "", ""));
    const std::int64_t t0 = fakeSystemMs;
    cycleAt(40);
    EXPECT_TRUE(rows().empty());
    cycleAt(60);
    EXPECT_EQ(drive->lastError(), "fault condition tripped: hot (Output Current > 50.000000)");
    cycleAt(70);
    EXPECT_EQ(rows().size(), 1u) << "no row while the rule keeps firing";
    cycleAt(45);
    auto r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].timestamp, t0 + 1000);
    EXPECT_EQ(r[0].name, "hot");
    EXPECT_EQ(r[0].parameter, "Output Current");
    EXPECT_EQ(r[0].operand, ">");
    EXPECT_EQ(r[0].threshold, 50.0f);
    EXPECT_EQ(r[0].measured, 60.0f);
    EXPECT_FALSE(r[0].ended);
    EXPECT_EQ(r[1].timestamp, t0 + 3000);
    EXPECT_EQ(r[1].measured, 45.0f);
    EXPECT_TRUE(r[1].ended);
    EXPECT_FALSE(r[1].clearedByRestart);
    ASSERT_EQ(seen.size(), 2u) << "every row is handed to the callback";
    EXPECT_EQ(seen[0].measured, 60.0f);
    EXPECT_TRUE(seen[1].ended);
}

TEST_F(DriveFaults, TwoRulesOneValueAndAValueThatWasNotRead) {
    ASSERT_TRUE(drive->addFault("high", "Output Current", ">", 50, false, "", ""));
    ASSERT_TRUE(drive->addFault("higher", "Output Current", ">=", 55, false, "", ""));
    cycleAt(60);
    ASSERT_EQ(rows().size(), 2u) << "one event per rule";
    // The drive refuses the current: nothing shows the rules stopped firing, both events stay open.
    failGeneralRead(2);
    cycleAt(40);
    sim->clearFaults();
    EXPECT_EQ(rows().size(), 2u);
    cycleAt(61);
    EXPECT_EQ(rows().size(), 2u) << "back and still violating: the same events";
    cycleAt(40);
    auto r = rows();
    ASSERT_EQ(r.size(), 4u);
    // Both rules stop firing at 40 A in the same cycle, and each closes its own event.
    for (int i : {2, 3}) {
        EXPECT_TRUE(r[i].ended);
        EXPECT_EQ(r[i].measured, 40.0f);
    }
}

TEST_F(DriveFaults, StopRuleStopsTheDriveOnceAtOpening) {
    ASSERT_TRUE(drive->addFault("trip", "Output Current", ">", 50, true, "", ""));
    // Counts the control writes the simulated drive has received, so it measures what arrived and
    // not what the driver believes it sent.
    auto writes = [&] { return sim->driveState().pcccWrites.size(); };
    cycleAt(40);
    EXPECT_EQ(writes(), 0u);
    cycleAt(60);
    const std::size_t afterOpen = writes();
    EXPECT_GT(afterOpen, 0u) << "forced stop sent although the control bar is off";
    const DriveState state = sim->driveState();
    EXPECT_EQ(state.pcccWrites.back().file, 41);
    cycleAt(70);
    cycleAt(80);
    // The stop belongs to the opening of the event. Repeating it in every cycle would keep working
    // against an operator who restarts the drive.
    EXPECT_EQ(writes(), afterOpen) << "no stop while the event stays open";
}

TEST_F(DriveFaults, DriveFaultCodeOpensAndClosesItsOwnEvent) {
    // The row count is cumulative and the other columns describe the newest row. A repeated code
    // 12 adds nothing, and an unreadable status leaves the event open even though the simulator
    // has already gone back to 0. The next readable cycle closes it.
    struct Step {
        int code;
        bool unreadable;
        std::size_t rows;
        bool ended;
        float measured;
    } steps[] = {
        {0, false, 0, false, 0},   {12, false, 1, false, 12}, {12, false, 1, false, 12}, {0, false, 2, true, 0},
        {12, false, 3, false, 12}, {0, true, 3, false, 12},   {0, false, 4, true, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::to_string(s.code) + (s.unreadable ? " unreadable" : ""));
        sim->setFault(static_cast<std::int16_t>(s.code));
        if (s.unreadable) failGeneralRead(6);  // the fault status read follows the six rows
        drive->pollUpdate();
        sim->clearFaults();
        auto r = rows();
        ASSERT_EQ(r.size(), s.rows);
        if (r.empty()) continue;
        EXPECT_EQ(r.back().name, "Powerflex 525 Fault");
        EXPECT_EQ(r.back().parameter, "Fault Code");
        EXPECT_EQ(r.back().operand, "=");
        // The threshold column holds the code that opened the event, in the closing row as well,
        // while measured has dropped to 0 there.
        EXPECT_EQ(r.back().threshold, 12.0f);
        EXPECT_EQ(r.back().ended, s.ended);
        EXPECT_EQ(r.back().measured, s.measured);
    }
    EXPECT_EQ(seen.size(), 4u);
}

TEST_F(DriveFaults, ThresholdFromAnotherDrive) {
    auto otherSim = startSimulator();
    auto other = makeDrive(*otherSim);
    std::vector<VFD*> drives = {other.get(), drive.get()};
    // Looks a drive up by address and returns its latest checked value. The list is captured by
    // reference, so removing a drive from it later takes effect at once.
    FaultValueSource::resolver() = [&drives](const std::string& ip, const std::string& name) -> std::optional<float> {
        for (VFD* d : drives)
            if (d->ipAddress() == ip) return d->latestCheckedValue(name);
        return std::nullopt;
    };
    ASSERT_TRUE(drive->addFault("above other", "Output Current", ">", 0, false, other->ipAddress(), "Output Current"));
    auto otherAt = [&](float amps) {
        // Parameter 3 is held in hundredths, so 5 A is stored as 500. The other drive must then be
        // polled before its value can serve as a threshold.
        otherSim->setParameter(3, static_cast<std::int16_t>(amps * 100));
        other->pollUpdate();
    };
    cycleAt(6);
    EXPECT_TRUE(rows().empty()) << "the other drive has no values yet";
    otherAt(5);
    cycleAt(6);
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].threshold, 5.0f) << "the threshold used is the other drive's value";
    EXPECT_EQ(r[0].measured, 6.0f);
    // The measured current stays at 6 A. The event closes because the threshold rises from 5 to 7.
    otherAt(7);
    cycleAt(6);
    r = rows();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(r[1].ended);
    // A threshold that cannot be looked up never fires.
    drives.erase(drives.begin());
    cycleAt(100);
    EXPECT_EQ(rows().size(), 2u);
    other.reset();
}

// Every case leaves two events open, the rule's and the drive's own fault 9, then replaces the
// drive object to stand for a restart. Events that no longer hold at the first poll are closed and
// marked as cleared by the restart. One that still holds stays open without a new row and later
// closes in the ordinary way.
TEST_F(DriveFaults, EventsLeftOpenAreRecheckedAfterARestart) {
    struct Case {
        const char* what;
        bool removeRule;
        float firstAmps;
        bool closesAtFirstCycle;
        bool clearedByRestart;
    } cases[] = {
        {"still firing", false, 60, false, false},
        {"recovered while stopped", false, 40, true, true},
        {"rule removed", true, 60, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The drive is released before its log folder is deleted, so the next one starts with
        // neither rules nor open events.
        drive.reset();
        std::filesystem::remove_all("Logs");
        drive = makeDrive(*sim);
        listen(*drive);
        ASSERT_TRUE(drive->addFault("R", "Output Current", ">", 50, false, "", ""));
        cycleAt(60);
        sim->setFault(9);
        setOutputs(60, 400, 0);
        drive->pollUpdate();
        // The fault disappears before the old drive polls again, so only the new drive can notice
        // it.
        sim->setFault(0);
        ASSERT_EQ(rows().size(), 2u);
        // Removing a rule writes no closing row: the count is still 2 after the restart, and the
        // first poll closes the event.
        if (c.removeRule) {
            ASSERT_TRUE(drive->removeFault("R"));
        }

        takeOut();
        drive.reset();  // the program stops
        drive = makeDrive(*sim);
        listen(*drive);
        EXPECT_EQ(countLines(takeOut(), drive->ipAddress() +
                                            ": 2 fault(s) still open from the previous run; rechecking on next poll"),
                  1);
        EXPECT_EQ(rows().size(), 2u) << "restoring writes nothing";
        seen.clear();
        cycleAt(c.firstAmps);
        auto r = rows();
        // The drive fault cleared while stopped: closed, cleared by the restart.
        ASSERT_GE(r.size(), 3u);
        EXPECT_EQ(r[2].name, "Powerflex 525 Fault");
        EXPECT_TRUE(r[2].ended);
        EXPECT_TRUE(r[2].clearedByRestart);
        EXPECT_EQ(r.size(), c.closesAtFirstCycle ? 4u : 3u);
        // Only the rule that was still firing gets here. The cycle at 40 A ends it, so its closing
        // row does not carry the restart mark.
        if (!c.closesAtFirstCycle) {
            cycleAt(40);
            r = rows();
            ASSERT_EQ(r.size(), 4u);
        }
        EXPECT_EQ(r[3].name, "R");
        EXPECT_TRUE(r[3].ended);
        EXPECT_EQ(r[3].clearedByRestart, c.clearedByRestart);
        // Both closing rows reach the callback of the new drive, whichever cycle wrote them.
        EXPECT_EQ(seen.size(), 2u);
    }
}

TEST_F(DriveFaults, RecentEventsKeepTheNewest) {
    EXPECT_TRUE(drive->recentFaultEvents(200).empty());
    // Appends rows straight to the drive's event log, using the index as the timestamp, so the
    // first and last timestamps show which part was returned.
    auto write = [&](int from, int count) {
        std::vector<FaultEvent> batch;
        for (int i = from; i < from + count; ++i)
            batch.push_back({i, "e" + std::to_string(i), "x", ">", 1, 2, false, false});
        Logger log(drive->ipAddress(), "Logs/FaultEvents");
        log.appendManyToFile(batch);
    };
    write(0, 150);
    auto r = drive->recentFaultEvents(200);
    ASSERT_EQ(r.size(), 150u);
    EXPECT_EQ(r.front().timestamp, 0);
    EXPECT_EQ(r.back().timestamp, 149);
    EXPECT_TRUE(drive->recentFaultEvents(0).empty());
    write(150, 100);
    // 250 rows exist and 200 are asked for: 0 to 49 are left out, and the rest come back oldest
    // first.
    r = drive->recentFaultEvents(200);
    ASSERT_EQ(r.size(), 200u);
    EXPECT_EQ(r.front().timestamp, 50);
    EXPECT_EQ(r.back().timestamp, 249);
}

TEST_F(DriveFaults, AddValidatesNameParameterAndOperand) {
    for (const auto& c : kFaultRuleCases) {
        SCOPED_TRACE(c.op);
        // Cleared before each case so that a message from an earlier refusal cannot pass for this
        // one.
        drive->setLastError("");
        EXPECT_EQ(drive->addFault(c.name, c.parameter, c.op, 1, false, "", ""), c.ok);
        if (!c.ok) {
            EXPECT_EQ(drive->lastError(),
                      std::string("invalid fault condition: ") + c.name + " (" + c.parameter + " " + c.op + ")");
        }
    }
    auto list = drive->listFaults();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "d");
    EXPECT_EQ(list[1].name, "e");
    EXPECT_TRUE(drive->removeFault("d"));
    EXPECT_FALSE(drive->removeFault("d"));
    EXPECT_EQ(drive->listFaults().size(), 1u);
    ASSERT_TRUE(drive->removeFault("e"));
    // The rule that names no value never fires.
    ASSERT_TRUE(drive->addFault("never", "No Such Value", ">", -1e9f, false, "", ""));
    drive->pollUpdate();
    EXPECT_TRUE(rows().empty());
}

}  // namespace
