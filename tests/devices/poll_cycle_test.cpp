// One poll cycle of a drive against the loopback simulator, with the clocks in the test's hands:
// derived values, the running flag, the thermal model, history window, buffer, statistics, the
// control-bar re-send and the pause of a suspended link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "DrivePollSupport.h"

using namespace devicestest;
using namespace talvek::devsim;

namespace {

using PollCycle = SimulatedDrive;

// One cycle's device outputs and the results expected from it. Torque is amps times kt cut down to
// 0.1, input is amps times volts times 1.73, and loss is input minus torque times rpm over 9.55.
struct DerivedCase {
    const char* what;
    float amps, volts, rpm, kt;
    // The position counts from 0, so 2 is Output Current and 4 is Output RPM.
    int failPosition;  // GENERAL row whose read fails this cycle, -1 none
    float torque, input, loss;
};

// Each case makes one poll cycle, and the buffer is left undrained until the end so that its lines
// can be matched to the cases by index. When the current cannot be read, torque, input and loss
// all come out as 0 instead of keeping the values of the cycle before.
TEST_F(PollCycle, DerivedValuesFromOneCycle) {
    const DerivedCase cases[] = {
        {"nameplate example", 2.00f, 400.0f, 1500, 1.50f, -1, 3.0f, 1384.0f, 1384.0f - 3.0f * 1500 / 9.55f},
        {"no current read", 2.00f, 400.0f, 1500, 1.50f, 2, 0.0f, 0.0f, 0.0f},
        {"no KT", 2.00f, 400.0f, 1500, 0.0f, -1, 0.0f, 1384.0f, 1384.0f},
        {"torque truncated to 0.1", 1.23f, 230.0f, 0, 1.0f, -1, 1.2f, 1.23f * 230.0f * 1.73f, 1.23f * 230.0f * 1.73f},
        {"mechanical above electrical", 1.00f, 10.0f, 3000, 2.0f, -1, 2.0f, 17.3f, 17.3f - 2.0f * 3000 / 9.55f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setOutputs(c.amps, c.volts, c.rpm);
        ASSERT_TRUE(drive->setVirtualValue("CURRENT_MOTOR", "KT", c.kt));
        // The read failure has to be in place before the poll and cleared right after it, or the
        // next case would lose its current as well.
        if (c.failPosition >= 0) failGeneralRead(c.failPosition);
        drive->pollUpdate();
        sim->clearFaults();
        EXPECT_NEAR(*drive->virtualValue("GENERAL", "Torque"), c.torque, 1e-4);
        EXPECT_NEAR(drive->lastInputPower(), c.input, 1e-2);
        EXPECT_NEAR(drive->lastPowerLoss(), c.loss, 1e-1);
        EXPECT_EQ(drive->latestCheckedValue("INPUT_POWER"), drive->lastInputPower());
        EXPECT_EQ(drive->latestCheckedValue("POWER_LOSS"), drive->lastPowerLoss());
        // The loop never moves the steady clock, so the thermal model sees no elapsed time and the
        // rise stays 0 even in the cases with a loss.
        EXPECT_EQ(drive->latestCheckedValue("CURRENT_TEMPERATURE"), 0.0f);
        // A value the device did not return is absent from the latest values, the others present.
        EXPECT_EQ(drive->latestCheckedValue("Output Current").has_value(), c.failPosition != 2);
        EXPECT_EQ(drive->latestCheckedValue("Output Voltage"), c.volts);
    }
    // The nameplate case in plain numbers: 2 A at 400 V gives 1384 W in, 3 Nm at 1500 rpm gives
    // about 471.2 W out, which leaves 912.8 W.
    EXPECT_NEAR(1384.0f - 3.0f * 1500 / 9.55f, 912.8f, 0.1f);
    auto lines = drive->requestBuffer();
    // One line per cycle, including the cycle whose current read failed: a single missing row does
    // not cost the line.
    ASSERT_EQ(lines.size(), std::size(cases));
    // The line holds the six device rows in row order, the missing one empty.
    ASSERT_EQ(lines[1].values.size(), 6u);
    EXPECT_EQ(lines[1].values[2].name, "Output Current");
    EXPECT_FALSE(lines[1].values[2].value);
    EXPECT_EQ(lines[0].values[4].name, "Output RPM");
    EXPECT_EQ(lines[0].values[4].value, 1500.0f);
    EXPECT_EQ(lines[0].timestampMs, fakeSystemMs.load());
    EXPECT_TRUE(drive->requestBuffer().empty()) << "taking the buffer empties it";
}

// With the bar off the flag is recomputed from the speed each cycle, and a failed speed read
// counts as not running even though the drive turns at 1500 rpm. With the bar on the flag is the
// operator's command, so the measured speed must leave it alone in both directions.
TEST_F(PollCycle, RunningFlagFollowsRpmOnlyWhileTheControlBarIsOff) {
    struct Case {
        bool bar;
        bool before;
        float rpm;
        // The GENERAL row whose read fails, 4 being Output RPM; -1 lets the reads succeed.
        int failRpm;
        bool after;
    } cases[] = {
        {false, true, 0, -1, false}, {false, false, 12, -1, true},   {false, true, 1500, 4, false},
        {true, true, 0, -1, true},   {true, false, 1500, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bar) + " " + std::to_string(c.rpm));
        drive->toggleControlBar(c.bar);
        drive->setMotorOn(c.before);
        // A tripped drive ignores the start the control bar sends, so its outputs stay as set.
        sim->setFault(c.bar ? 3 : 0);
        setOutputs(1.0f, 100.0f, c.rpm);
        if (c.failRpm >= 0) failGeneralRead(c.failRpm);
        drive->pollUpdate();
        sim->clearFaults();
        EXPECT_EQ(drive->motorOn(), c.after);
    }
}

TEST_F(PollCycle, ControlBarResendsTheLastCommandEveryCycle) {
    drive->toggleControlBar(true);
    drive->setSpeed(20.0f);
    drive->setMotorOn(true);
    // Counts the writes the simulator has received so far. Comparing two counts shows whether a
    // cycle commanded the drive, even when the command changes nothing in its state.
    auto pcccWrites = [&] { return sim->driveState().pcccWrites.size(); };
    // Taken after the speed and flag are set up, so that only writes made by the poll cycles are
    // counted below.
    std::size_t before = pcccWrites();
    for (int i = 0; i < 3; ++i) {
        drive->pollUpdate();
        EXPECT_TRUE(sim->driveState().running);
        const std::size_t now = pcccWrites();
        EXPECT_GT(now, before) << "cycle " << i << " sent the start again";
        // Moving the mark forward makes each cycle prove its own write; one early write could not
        // satisfy all three checks.
        before = now;
    }
    ASSERT_TRUE(drive->stopDrive(false));
    for (int i = 0; i < 2; ++i) {
        before = pcccWrites();
        drive->pollUpdate();
        EXPECT_FALSE(sim->driveState().running);
        EXPECT_FALSE(drive->motorOn());
        EXPECT_GT(pcccWrites(), before) << "cycle " << i << " sent the stop again";
    }
    drive->toggleControlBar(false);
    before = pcccWrites();
    drive->pollUpdate();
    EXPECT_EQ(pcccWrites(), before) << "with the bar off nothing is commanded";
}

// The window is measured against the system time of the newest cycle. A sample leaves when it is
// more than 300000 ms older, which the test shows by stepping exactly onto the limit and then 1 ms
// past it.
TEST_F(PollCycle, HistoryKeepsFiveMinutesOfCycleTime) {
    const std::int64_t t0 = fakeSystemMs;
    setOutputs(2.0f, 400.0f, 1500);
    drive->pollUpdate();
    fakeSystemMs += 300000;
    drive->pollUpdate();
    auto h = drive->history(0);
    ASSERT_EQ(h.size(), 2u) << "a sample exactly 300000 ms older stays";
    EXPECT_EQ(h[0].timestamp, t0);
    EXPECT_EQ(h[0].current, 2.0f);
    EXPECT_EQ(h[0].voltage, 400.0f);
    EXPECT_EQ(h[0].rpm, 1500.0f);
    fakeSystemMs += 1;
    drive->pollUpdate();
    h = drive->history(0);
    ASSERT_EQ(h.size(), 2u) << "one 300001 ms older is dropped";
    EXPECT_EQ(h[0].timestamp, t0 + 300000);
    EXPECT_EQ(h[1].timestamp, t0 + 300001);
    // Strictly newer than the time asked for.
    h = drive->history(t0 + 300000);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].timestamp, t0 + 300001);
    // Asking with the timestamp of the newest sample returns nothing, so a client that passes its
    // last timestamp gets no sample twice.
    EXPECT_TRUE(drive->history(t0 + 300001).empty());
}

// The first interval is taken as it is, and a later one moves the result by a tenth: 0.9 * 100 +
// 0.1 * 200 = 110 ms. The rate is its inverse, 1000 / 110 = 9.09 Hz.
TEST_F(PollCycle, PollStatisticsAverageTheIntervals) {
    drive->pollUpdate();
    EXPECT_EQ(drive->pollIntervalMs(), 0.0f) << "one cycle measures no interval";
    EXPECT_EQ(drive->lastPollMs(), fakeSystemMs.load());
    fakeSteadyMs += 100;
    fakeSystemMs += 100;
    drive->pollUpdate();
    EXPECT_FLOAT_EQ(drive->pollIntervalMs(), 100.0f);
    // Only the steady clock moves here, so the interval of 200 ms can come from no other clock; a
    // change of the system time does not disturb the statistics.
    fakeSteadyMs += 200;
    drive->pollUpdate();
    EXPECT_FLOAT_EQ(drive->pollIntervalMs(), 110.0f);
    EXPECT_NEAR(drive->pollRateHz(), 9.09f, 0.01f);
}

// With surface constant 100 and time constant 500, tau is 500 / 100 = 5 s and the steady state is
// loss / 100. A loss of about 912.8 W heads for 9.13 degrees, and after one tau the rise is 63.2 %
// of that, about 5.77.
TEST_F(PollCycle, ThermalModelFollowsPowerLoss) {
    // The factors come from the TEMPERATURE rows the operator edits.
    VFD::BufferLine edits;
    edits.values = {{"SURFACE_CONSTANT", 100.0f}, {"TIME_CONSTANT", 500.0f}, {"Cooling Factor", 2.0f}};
    // The factors go in before the first cycle that sees the motor turning, because changeInfo
    // does not change them while it runs.
    drive->changeInfo("TEMPERATURE", edits);
    setOutputs(2.0f, 400.0f, 1500);
    ASSERT_TRUE(drive->setVirtualValue("CURRENT_MOTOR", "KT", 1.5f));
    drive->pollUpdate();
    EXPECT_EQ(drive->temperatureRise(), 0.0f) << "the first step has no elapsed time";
    fakeSteadyMs += 5000;
    drive->pollUpdate();
    const float loss = drive->lastPowerLoss();
    const float expected = loss / 100.0f * (1.0f - std::exp(-1.0f));
    EXPECT_NEAR(drive->temperatureRise(), expected, 1e-3);
    auto lines = drive->requestBuffer();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_FLOAT_EQ(lines[1].temperature, drive->temperatureRise());
    EXPECT_EQ(drive->latestCheckedValue("CURRENT_TEMPERATURE"), drive->temperatureRise());
    // Stopped: cools with tau / cooling factor = 2.5 s.
    setOutputs(0.0f, 0.0f, 0);
    fakeSteadyMs += 2500;
    // This one cycle both clears the running flag and cools by the stopped tau, so the flag must
    // be settled before the thermal step. With the running tau of 5 s the factor would be
    // exp(-0.5) instead of exp(-1).
    drive->pollUpdate();
    EXPECT_FALSE(drive->motorOn());
    EXPECT_NEAR(drive->temperatureRise(), expected * std::exp(-1.0f), 1e-3);
}

// The expected results are kept unrounded in double; shown() then applies the range and step of
// the row that displays them.
struct ShownCase {
    const char* what;
    float amps, volts, rpm, kt;
    int ms;                                 // since the previous cycle
    double input, loss, rise, steady, tau;  // before the row's range and 0.1 or 1 step
};

// Clamps before rounding, as a row does: 2401.24 W at scale 1 shows 2401, and a rise of 166.08 in
// a row ending at 100 shows 100.
double shown(double value, double min, double max, double scale) {
    return std::round(std::clamp(value, min, max) * scale) / scale;
}

// Follows one thermal history through six cycles and compares what three readers display: the
// GENERAL group, the buffered line and the TEMPERATURE group. Each rise starts from the one
// before, so the cases cannot be reordered or removed without recomputing the later ones.
TEST_F(PollCycle, VirtualRowsShowTheCycleResults) {
    VFD::BufferLine edits;
    edits.values = {{"SURFACE_CONSTANT", 100.0f}, {"TIME_CONSTANT", 500.0f}, {"Cooling Factor", 2.0f}};
    drive->changeInfo("TEMPERATURE", edits);
    const double e1 = 1.0 - std::exp(-1.0);  // one time constant: 5 s running, 2.5 s stopped
    const double loss1 = 5 * 400 * 1.73 - 7.5 * 1500 / 9.55;
    const double rise1 = loss1 / 100 * e1;
    const double loss2 = 4 * 347.0 * 1.73 - 6.0 * 1200 / 9.55;
    const double rise2 = rise1 + (loss2 / 100 - rise1) * e1;
    const double rise3 = rise2 * std::exp(-1.0);
    // Here the motor runs but its loss is negative, about -611 W. The steady state is then 0, not
    // negative, and the rise decays with the running tau of 5 s.
    const double rise4 = rise3 * std::exp(-1.0);
    const double hot = 20 * 480 * 1.73;
    // 60 s at a tau of 5 s is twelve time constants, so the rise practically reaches hot / 100 =
    // 166.08.
    const double rise5 = rise4 + (hot / 100 - rise4) * (1.0 - std::exp(-12.0));
    const ShownCase cases[] = {
        {"stopped and cold", 0, 0, 0, 1.5f, 0, 0, 0, 0, 0, 2.5},
        {"running 5 s", 5.0f, 400.0f, 1500, 1.5f, 5000, 5 * 400 * 1.73, loss1, rise1, loss1 / 100, 5},
        {"2.4 kW input", 4.0f, 347.0f, 1200, 1.5f, 5000, 4 * 347.0 * 1.73, loss2, rise2, loss2 / 100, 5},
        {"stopped, cooling", 0, 0, 0, 1.5f, 2500, 0, 0, rise3, 0, 2.5},
        {"mechanical above electrical", 1.0f, 10.0f, 3000, 2.0f, 5000, 17.3, 17.3 - 2.0 * 3000 / 9.55, rise4, 0, 5},
        {"hotter than the row's range", 20.0f, 480.0f, 1500, 0, 60000, hot, hot, rise5, hot / 100, 5},
    };
    // Guards the last case itself: it only tests the clamp while the computed rise is above the
    // row's maximum of 100.
    EXPECT_GT(rise5, 100.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setOutputs(c.amps, c.volts, c.rpm);
        // Unlike changeInfo, this direct setter takes the value while the motor is still running
        // from the case before.
        ASSERT_TRUE(drive->setVirtualValue("CURRENT_MOTOR", "KT", c.kt));
        fakeSteadyMs += c.ms;
        drive->pollUpdate();
        auto valueIn = [](const std::vector<VFD::outGoing>& values, std::string_view name) {
            for (const auto& v : values)
                if (v.name == name) return v.value;
            return std::optional<float>();
        };
        const std::vector<VFD::outGoing> general = drive->requestGroup("GENERAL");
        const std::vector<VFD::outGoing> buffered = drive->peekBuffer("GENERAL").values;
        const std::vector<VFD::outGoing> temperature = drive->requestGroup("TEMPERATURE");
        for (const auto* values : {&general, &buffered}) {
            EXPECT_FLOAT_EQ(*valueIn(*values, "Input Power"), shown(c.input, 0, 65535, 1));
            EXPECT_FLOAT_EQ(*valueIn(*values, "Power Loss"), shown(c.loss, -65535, 65535, 1));
        }
        EXPECT_NEAR(*valueIn(temperature, "Current Temperature"), shown(c.rise, -40, 100, 10), 1e-4);
        EXPECT_NEAR(*valueIn(temperature, "Steady State Temperature"), shown(c.steady, -655.35, 655.35, 10), 1e-4);
        EXPECT_NEAR(*valueIn(temperature, "Time to Rise (Seconds)"), shown(c.tau, 0, 6553.5, 10), 1e-4);
    }
    // Without a time constant the model holds nothing, whatever it held before.
    setOutputs(0, 0, 0);
    drive->pollUpdate();
    ASSERT_FALSE(drive->motorOn()) << "the factors are locked while running";
    edits.values = {{"TIME_CONSTANT", 0.0f}};
    drive->changeInfo("TEMPERATURE", edits);
    fakeSteadyMs += 1000;
    drive->pollUpdate();
    const std::vector<VFD::outGoing> temperature = drive->requestGroup("TEMPERATURE");
    EXPECT_EQ(temperature[0].name, "Current Temperature");
    for (std::size_t row : {0, 4, 5}) EXPECT_EQ(temperature[row].value, 0.0f) << temperature[row].name;
}

// Drives the calculator without a drive: steady state 1000 / 100 = 10, tau 500 / 100 = 5 s. No
// fixture is used, so the test installs the fake clock itself.
TEST(ThermalModel, StepsOnTheInjectedClock) {
    fakeSteadyMs = 5'000'000;
    VFD::setSteadyClock(fakeSteady);
    TemperatureCalculator t(100, 500, 2);
    t.updateCalculator(true, 1000);
    EXPECT_FLOAT_EQ(t.getSteadyState(), 10.0f);
    EXPECT_FLOAT_EQ(t.getTau(), 5.0f);
    EXPECT_EQ(t.getTemperatureRise(), 0.0f);
    fakeSteadyMs += 5000;
    t.updateCalculator(true, 1000);
    EXPECT_NEAR(t.getTemperatureRise(), 6.3212f, 1e-3);
    fakeSteadyMs += 2500;
    // The loss is still passed as 1000, but a stopped motor has steady state 0 whatever the loss,
    // and tau is divided by the cooling factor: 5 / 2 = 2.5 s.
    t.updateCalculator(false, 1000);
    EXPECT_FLOAT_EQ(t.getTau(), 2.5f);
    EXPECT_EQ(t.getSteadyState(), 0.0f);
    EXPECT_NEAR(t.getTemperatureRise(), 6.3212f * std::exp(-1.0f), 1e-3);
    // Time constant 0: no rise whatever the loss.
    t.refactorCalculator(100, 0, 2);
    fakeSteadyMs += 1000;
    t.updateCalculator(true, 100000);
    EXPECT_EQ(t.getTemperatureRise(), 0.0f);
    // The clock belongs to VFD as a whole and not to this calculator, so it is taken out again
    // before other tests run.
    VFD::setSteadyClock(nullptr);
}

// A suspended poll sleeps for the remaining time but at most 250 ms, then returns without a
// request, a buffer line or a history sample. Once no time remains, it polls without sleeping.
TEST_F(PollCycle, SuspendedLinkPausesWithoutTouchingTheDrive) {
    drive->pollUpdate();
    ASSERT_EQ(drive->requestBuffer().size(), 1u);
    const std::int64_t lastPoll = drive->lastPollMs();
    sim->stop();  // power cut
    // Moves the system time so that a wrongly updated last poll time would differ, and so that the
    // successful cycle at the end gets a later one.
    fakeSystemMs += 10;
    const std::size_t samples = drive->history(0).size();
    drive->pollUpdate();  // the failing cycle: the link goes down for 1 s
    ASSERT_TRUE(drive->linkSuspended());
    EXPECT_TRUE(drive->requestBuffer().empty()) << "a cycle that lost the link gives no line";
    EXPECT_EQ(drive->history(0).size(), samples);
    EXPECT_EQ(drive->lastPollMs(), lastPoll);
    // The simulator answers again from here on, so the unchanged request count shows that the
    // drive object holds back, not that the link is dead.
    sim->start();
    const std::size_t requests = sim->requestCount();
    sleeps.clear();
    const long long remaining[] = {1000, 750, 1, 0};
    const long long expectedSleep[] = {250, 250, 1, -1};
    for (std::size_t i = 0; i < std::size(remaining); ++i) {
        SCOPED_TRACE(remaining[i]);
        // Places the clock exactly remaining[i] ms before the retry. With 1000 ms left and 750
        // wanted, it advances by 250.
        fakeSteadyMs = fakeSteadyMs + drive->linkRetryInMs() - remaining[i];
        sleeps.clear();
        drive->pollUpdate();
        if (expectedSleep[i] < 0) {
            EXPECT_TRUE(sleeps.empty());
        } else {
            ASSERT_EQ(sleeps.size(), 1u);
            EXPECT_EQ(sleeps[0], expectedSleep[i]);
            EXPECT_EQ(sim->requestCount(), requests) << "no exchange while suspended";
            EXPECT_TRUE(drive->requestBuffer().empty());
            EXPECT_EQ(drive->history(0).size(), samples);
        }
    }
    // The retry time came: the cycle ran and the drive answered.
    EXPECT_FALSE(drive->linkDown());
    EXPECT_EQ(drive->requestBuffer().size(), 1u);
    EXPECT_GT(drive->lastPollMs(), lastPoll);
}

// GENERAL comes from memory and never from the drive: the newest cycle's line, whether or not the record
// log has drained the buffer; before the first cycle, and from a lost link to the next good cycle, its rows
// with no drive value.
TEST_F(PollCycle, PeekBufferServesTheNewestCycleFromMemory) {
    auto valueOf = [](const VFD::BufferLine& line, std::string_view name) {
        for (const auto& v : line.values)
            if (v.name == name) return v.value;
        return std::optional<float>();
    };
    std::size_t requests = sim->requestCount();
    VFD::BufferLine peek = drive->peekBuffer("GENERAL");
    EXPECT_EQ(sim->requestCount(), requests) << "nothing read for GENERAL";
    ASSERT_EQ(peek.values.size(), 13u);
    EXPECT_EQ(peek.timestampMs, fakeSystemMs.load());
    EXPECT_FALSE(valueOf(peek, "Output Current")) << "no cycle yet";
    EXPECT_EQ(valueOf(peek, "Motor Running"), 0.0f) << "a flag is held in memory";

    setOutputs(2.0f, 400.0f, 1500);
    drive->pollUpdate();
    const std::int64_t pollTime = fakeSystemMs;
    // Separates the time of the cycle from the time of the peek, so the timestamp tells which of
    // the two the line carries.
    fakeSystemMs += 5000;
    peek = drive->peekBuffer("GENERAL");
    EXPECT_EQ(peek.timestampMs, pollTime);
    ASSERT_EQ(peek.values.size(), 13u) << "six polled rows and the seven virtual ones";
    EXPECT_EQ(peek.values[2].name, "Output Current");
    EXPECT_TRUE(peek.values[2].readOnlyNow);
    EXPECT_EQ(peek.values[2].value, 2.0f);
    EXPECT_EQ(peek.values[7].name, "Motor Running");
    EXPECT_EQ(peek.values[7].value, 1.0f);
    EXPECT_EQ(peek.values[10].name, "Torque");

    // Drained into the record log, the buffer is empty; GENERAL still shows the newest cycle, read from nowhere.
    requests = sim->requestCount();
    ASSERT_EQ(drive->requestBuffer().size(), 1u);
    // Changed without a poll: a peek that went to the drive would show 3 A, while memory still
    // holds 2 A.
    setOutputs(3.0f, 400.0f, 1500);
    peek = drive->peekBuffer("GENERAL");
    EXPECT_EQ(sim->requestCount(), requests);
    EXPECT_EQ(peek.timestampMs, pollTime);
    EXPECT_EQ(valueOf(peek, "Output Current"), 2.0f);

    // A command's read loses the link: nothing the drive gave before is current any more, even once a command
    // has brought the link back, until the next good cycle.
    sim->stop();
    EXPECT_FALSE(drive->readParameter(AB525GeneralParams::OUTPUT_CURRENT));
    ASSERT_TRUE(drive->linkDown());
    peek = drive->peekBuffer("GENERAL");
    ASSERT_EQ(peek.values.size(), 13u);
    EXPECT_EQ(peek.timestampMs, fakeSystemMs.load());
    for (const char* name : {"Output Current", "Output RPM", "Torque", "Input Power", "Power Loss"})
        EXPECT_FALSE(valueOf(peek, name)) << name;
    EXPECT_EQ(valueOf(peek, "Motor Running"), 1.0f);
    sim->start();
    // The read is only attempted once the retry time has come, so the clock is moved there first.
    fakeSteadyMs = fakeSteadyMs + drive->linkRetryInMs();
    ASSERT_TRUE(drive->readParameter(AB525GeneralParams::OUTPUT_CURRENT));
    ASSERT_FALSE(drive->linkDown());
    EXPECT_FALSE(valueOf(drive->peekBuffer("GENERAL"), "Output Current"));
    drive->pollUpdate();
    EXPECT_EQ(valueOf(drive->peekBuffer("GENERAL"), "Output Current"), 3.0f);

    // Another group is always read now; an unknown one is empty.
    EXPECT_EQ(drive->peekBuffer("TEMPERATURE").values.size(), 6u);
    EXPECT_TRUE(drive->peekBuffer("NOPE").values.empty());
}

}  // namespace
