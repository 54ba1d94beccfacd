// The drive model on its own: rows, flags, group look-up, the link state machine on a clock the
// test moves, what the constructor takes from the drive's logs, and the start-up snapshot.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DevicesTestSupport.h"
#include "devices/AB525.h"

using namespace devicestest;

namespace {

// A drive of no known make that counts the device operations it is asked for.
class CountingDrive : public VFD {
public:
    // GENERAL is filled with the AB525 rows because the base leaves that group empty, and the
    // flag, read and snapshot tests need rows there. The other groups stay as the base builds
    // them.
    CountingDrive() : VFD("10.0.0.9", "Counting", "micro800", "", 1000) {
        generalParams.parameters = AB525GeneralParams::getAllParameters();
    }
    // Answers with the row's own parameter number, so an expected value shows which row was asked:
    // parameter 3 reads as 3.0. Both the call count and the sequence are kept, which lets a test
    // prove that a row was skipped.
    std::optional<float> readParameter(const Parameter& row) override {
        ++reads;
        order.push_back(row.number);
        return static_cast<float>(row.number);
    }
    // Counts the call before judging it, so a refused write still shows up in the total. Success
    // needs a scaled write of a positive value, which gives tests an easy way to provoke a
    // refusal.
    bool writeParameter(const Parameter&, float value, bool scaled) override {
        ++writes;
        return scaled && value > 0;
    }
    int reads = 0;
    int writes = 0;
    std::vector<int> order;
};

class Model : public WorkDirTest {
protected:
    // The fake clock is installed before a test builds its drive, and every test starts at
    // 5,000,000 ms. Time then stands still until a test adds to fakeSteadyMs, so retry delays can
    // be checked to the millisecond.
    void SetUp() override {
        WorkDirTest::SetUp();
        fakeSteadyMs = 5'000'000;
        VFD::setSteadyClock(fakeSteady);
    }
};

// Builds a virtual row whose leading field starts at 0. In such a row that field holds the raw
// value; in a drive row the same field is the parameter number.
VFD::Parameter virtualRow(float scale, float max = 100) {
    return {0, scale, VFD::Parameter::REAL32, "v", 0, max, true, false, true};
}

}  // namespace

// The raw value is value times scale, rounded and held within 0 to 65535, and reading divides it
// by the scale again. With scale 10, 1.25 becomes 12.5, is stored as 13 and reads back as 1.3.
// Going past the top saturates instead of wrapping: 1e9 is stored as 65535 and shown as 6553.5.
// Negative input and NaN both end at 0. A scale below 1 widens the range: at 0.05, 1,000,000 is
// stored as 50000.
TEST_F(Model, VirtualRowsHoldRoundedSaturatedRawValues) {
    struct Case {
        float scale;
        float value;
        std::uint16_t raw;
        float shown;
    } cases[] = {
        {10, 1.25f, 13, 1.3f},
        {1, 3.99f, 4, 4.0f},
        {10, 230.7f, 2307, 230.7f},
        {100, 0.29f, 29, 0.29f},
        {1000, 1.999f, 1999, 1.999f},
        {100, -0.5f, 0, 0.0f},
        {10, 1e9f, 65535, 6553.5f},
        {1, 65535.0f, 65535, 65535.0f},
        {0.05f, 1000000.0f, 50000, 1000000.0f},
        {0.05f, 20.0f, 1, 20.0f},
        {10, std::nanf(""), 0, 0.0f},
        {1, std::numeric_limits<float>::infinity(), 65535, 65535.0f},
    };
    for (const auto& c : cases) {
        // A new row for each case keeps one case's raw value from hiding a setValue that did
        // nothing in the next.
        VFD::Parameter row = virtualRow(c.scale);
        row.setValue(c.value);
        EXPECT_EQ(row.number, c.raw) << c.value;
        EXPECT_FLOAT_EQ(row.getValue(), c.shown) << c.value;
    }
    // Works on a copy, so the shared AB525 definition is not touched. Setting a value must not
    // overwrite the number, since that is what identifies the parameter on the drive.
    VFD::Parameter drive = AB525GeneralParams::OUTPUT_CURRENT;
    drive.setValue(4.0f);
    EXPECT_EQ(drive.number, 3);  // a drive row keeps its parameter number
    EXPECT_EQ(drive.getValue(), 0.0f);
}

TEST_F(Model, GroupLookupAndMotorScope) {
    CountingDrive d;
    // An empty, unknown or differently cased name gives nullptr, so callers have to check before
    // using the result.
    EXPECT_EQ(d.group(""), nullptr);
    EXPECT_EQ(d.group("SELECTED_MOTOR"), nullptr);
    EXPECT_EQ(d.group("general"), nullptr);
    // Comparing addresses proves that the look-up hands out the drive's own group, so a change
    // made through the pointer reaches the drive.
    EXPECT_EQ(d.group("TIMING"), &d.timingParams);
    EXPECT_EQ(d.group("CURRENT_MOTOR"), &d.currentMotorParams);
    EXPECT_EQ(VFD::motorScopeOf("TIMING"), 1);
    EXPECT_EQ(VFD::motorScopeOf("TEMPERATURE"), 2);
    EXPECT_EQ(VFD::motorScopeOf("GENERAL"), 0);
    EXPECT_EQ(VFD::motorScopeOf(""), 0);
    EXPECT_EQ(d.temperatureParams.calculator != nullptr, true);
    EXPECT_EQ(d.temperatureParams.parameters.size(), 6u);
    EXPECT_EQ(d.currentMotorParams.parameters.size(), 15u);
    EXPECT_EQ(d.motor(), "<unknown>");
}

TEST_F(Model, FlagsOnlyFromVirtualGeneralRows) {
    CountingDrive d;
    EXPECT_FALSE(d.motorOn());
    d.setMotorOn(true);
    EXPECT_TRUE(d.motorOn());
    EXPECT_FALSE(d.controlBarEnabled());
    d.toggleControlBar(true);
    EXPECT_TRUE(d.controlBarEnabled());
    d.toggleControlBar(false);
    EXPECT_FALSE(d.controlBarEnabled());
    EXPECT_TRUE(d.flag(VFD::GeneralParams::DIRECTION));  // starts at 1
    // A GENERAL row that reads from the drive is never a flag, whatever its number.
    EXPECT_FALSE(d.flag(AB525GeneralParams::OUTPUT_CURRENT));
    // "Torque Current" is virtual with a non-zero value.
    EXPECT_TRUE(d.flag(AB525GeneralParams::TORQUE_CURRENT));
    // Rows of other groups are not looked at.
    d.setFlag(AB525StartStopParams::STOP_MODE, true);
    // The row was just set to true and still reads false, so neither setFlag nor flag reaches
    // beyond GENERAL.
    EXPECT_FALSE(d.flag(AB525StartStopParams::STOP_MODE));
    // The base cannot swap direction, so the row stays.
    EXPECT_FALSE(d.setDirection(false));
    EXPECT_TRUE(d.flag(VFD::GeneralParams::DIRECTION));
}

TEST_F(Model, BaseDeviceOperationsFail) {
    VFD d("10.0.0.8", "Bare", "micro800", "", 1000);
    EXPECT_FALSE(d.connect());
    EXPECT_FALSE(d.isConnected());
    // The result is an optional, so this checks that there is no reading at all; a reading of 0.0
    // would count as true here.
    EXPECT_FALSE(d.readParameter(AB525GeneralParams::OUTPUT_CURRENT));
    EXPECT_FALSE(d.writeParameter(AB525StartStopParams::STOP_MODE, 1, false));
    EXPECT_FALSE(d.startDrive());
    EXPECT_FALSE(d.stopDrive(true));
    EXPECT_FALSE(d.resetDrive());
    EXPECT_FALSE(d.swapDirection(true));
    EXPECT_FALSE(d.readFaultCode());
    EXPECT_FALSE(d.motorOn());  // GENERAL is empty in the base
    EXPECT_EQ(d.pollRateHz(), 0.0f);
    // These same three rows are what initializeParameters later adds to the CURRENT_MOTOR group.
    EXPECT_EQ(d.motorMappings().size(), 3u);  // the three writable TEMPERATURE rows
}

// Each failure doubles the delay from 1000 ms. After 256000 the next step would be 512000, so it
// is cut to 300000 and stays there.
TEST_F(Model, BackOffDoublesTo300SecondsWithOneLinePerChange) {
    CountingDrive d;
    // The last error is set first because the line printed on link loss quotes it in brackets.
    d.setLastError("raw CIP write failed: PLCTAG_ERR_TIMEOUT");
    const long long expected[] = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000, 300000, 300000};
    for (long long delay : expected) {
        d.noteLinkFailure();
        EXPECT_EQ(d.linkRetryDelayMs(), delay);
        EXPECT_TRUE(d.linkDown());
        EXPECT_TRUE(d.linkSuspended());
        EXPECT_EQ(d.linkRetryInMs(), delay);
        // Stops one millisecond short of the retry time to pin the boundary: still suspended with
        // 1 ms left, then open at exactly the full delay.
        fakeSteadyMs += delay - 1;
        EXPECT_TRUE(d.linkSuspended());
        EXPECT_EQ(d.linkRetryInMs(), 1);
        fakeSteadyMs += 1;  // the retry time itself lets the next exchange through
        EXPECT_FALSE(d.linkSuspended());
        EXPECT_EQ(d.linkRetryInMs(), 0);
    }
    // Twelve failures gave a single line, with the first delay in it. Taking the text also empties
    // the capture, so the later count of the new loss starts from nothing.
    EXPECT_EQ(takeErr(),
              "[VFD 10.0.0.9] unreachable, pausing polling for 1000 ms (raw CIP write failed: PLCTAG_ERR_TIMEOUT)\n");
    EXPECT_EQ(takeOut(), "");

    // The second success finds the link already up and must print nothing, hence one "reconnected"
    // line below.
    d.noteLinkSuccess();
    d.noteLinkSuccess();
    EXPECT_FALSE(d.linkDown());
    EXPECT_EQ(d.linkRetryDelayMs(), 0);
    EXPECT_EQ(d.linkRetryInMs(), 0);
    EXPECT_EQ(takeOut(), "[VFD 10.0.0.9] reconnected\n");

    // A new loss starts again at one second.
    d.noteLinkFailure();
    EXPECT_EQ(d.linkRetryDelayMs(), 1000);
    EXPECT_EQ(countLines(takeErr(), "unreachable, pausing polling for 1000 ms"), 1);
}

TEST_F(Model, FiveFailuresThenASuccess) {
    CountingDrive d;
    // The clock does not move between these calls, so a failure noted during a suspension still
    // doubles the delay: 1000, 2000, 4000, 8000, 16000.
    for (int i = 0; i < 5; ++i) d.noteLinkFailure();
    EXPECT_EQ(d.linkRetryDelayMs(), 16000);
    EXPECT_EQ(countLines(takeErr(), "unreachable"), 1);
    d.noteLinkSuccess();
    EXPECT_EQ(countLines(takeOut(), "reconnected"), 1);
}

TEST_F(Model, NothingReachesTheDeviceWhileSuspended) {
    CountingDrive d;
    const VFD::Parameter* rows[] = {&AB525GeneralParams::OUTPUT_CURRENT, &AB525GeneralParams::OUTPUT_VOLTAGE,
                                    &AB525StartStopParams::START_BOOST};
    d.noteLinkFailure();
    // A suspended read still returns one entry per requested row, each empty, so callers can match
    // results to rows by position.
    auto read = d.readParameters({rows[0], rows[1], rows[2]});
    ASSERT_EQ(read.size(), 3u);
    for (const auto& v : read) EXPECT_FALSE(v);
    auto written = d.writeParameters({{rows[2], 1.0f, true}, {rows[2], 2.0f, true}});
    EXPECT_EQ(written, (std::vector<bool>{false, false}));
    EXPECT_EQ(d.reads + d.writes, 0);
    EXPECT_EQ(d.requestGroup("STARTSTOP").size(), 0u);  // the base has no STARTSTOP rows

    // Passing the first delay of 1000 ms is enough to let exchanges through again; no success has
    // to be noted first.
    fakeSteadyMs += 1000;
    read = d.readParameters({rows[0], rows[1], rows[2]});
    EXPECT_EQ(read, (std::vector<std::optional<float>>{3.0f, 4.0f, 531.0f}));
    EXPECT_EQ(d.order, (std::vector<int>{3, 4, 531}));
    // The second write is refused for its negative value and the third for being unscaled. All
    // three reach the device, so one refusal does not stop the rest of the batch.
    written = d.writeParameters({{rows[2], 1.0f, true}, {rows[2], -1.0f, true}, {rows[2], 1.0f, false}});
    EXPECT_EQ(written, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(d.writes, 3);
}

TEST_F(Model, RequestGroupReadsOnlyDriveRows) {
    CountingDrive d;
    auto temperature = d.requestGroup("TEMPERATURE");
    ASSERT_EQ(temperature.size(), 6u);
    // All six TEMPERATURE rows are virtual, so their values come from the rows themselves and the
    // device is left alone.
    EXPECT_EQ(d.reads, 0);
    EXPECT_EQ(temperature[0].name, "Current Temperature");
    EXPECT_TRUE(temperature[0].readOnlyNow);
    EXPECT_FALSE(temperature[1].readOnlyNow);
    EXPECT_EQ(temperature[1].value, 0.0f);
    EXPECT_TRUE(d.requestGroup("NOPE").empty());

    d.setMotorOn(true);
    auto general = d.requestGroup("GENERAL");
    ASSERT_EQ(general.size(), 13u);
    EXPECT_EQ(d.order, (std::vector<int>{1, 2, 3, 4, 15, 17}));  // virtual "Torque Current" is not asked
    EXPECT_EQ(general[2].value, 3.0f);
    // The counting drive answers with whole parameter numbers, so 3.82 can only be the value
    // stored in the virtual row.
    EXPECT_EQ(general[6].value, 3.82f);
    for (const auto& v : general) EXPECT_TRUE(v.readOnlyNow) << v.name;  // locked while running
    d.setMotorOn(false);
    auto temperatureStopped = d.requestGroup("TEMPERATURE");
    // This row is writable, and stopping the motor leaves it open for editing.
    EXPECT_FALSE(temperatureStopped[2].readOnlyNow);
}

TEST_F(Model, ConstructorTakesShowNameRulesAndOpenFaultsFromTheLogs) {
    {
        // With nothing logged for this address, the show name falls back to the constructor's name
        // and no rules are loaded.
        VFD fresh("10.0.0.7", "Conveyor", "micro800", "", 1000);
        EXPECT_EQ(fresh.showName(), "Conveyor");
        EXPECT_EQ(fresh.name(), "Conveyor");
        EXPECT_EQ(fresh.ipAddress(), "10.0.0.7");
        EXPECT_TRUE(fresh.faultConditions.snapshot().empty());
    }
    EXPECT_EQ(takeOut(), "");
    {
        // These loggers use the address of the drive built below, which is how its constructor
        // finds the records. Of the two show names, the later one wins.
        Logger names("10.0.0.7", "Logs/ShowName");
        names.appendToFile(VFD::ShowNameRecord{1, "Old name"});
        names.appendToFile(VFD::ShowNameRecord{2, "Line 3 conveyor"});
        FaultConditionList rules;
        rules.configure("10.0.0.7", "Logs/FaultConditions");
        FaultCondition hot;
        hot.name = "hot";
        hot.parameter = "Output Current";
        hot.operand = ">";
        hot.value = 5;
        rules.save(hot);
        // "hot" and the drive fault have no closing record, while "closed" is followed by one with
        // its first flag true. That leaves the two open faults reported below.
        Logger events("10.0.0.7", "Logs/FaultEvents");
        events.appendToFile(FaultEvent{10, "hot", "Output Current", ">", 5, 6, false, false});
        events.appendToFile(FaultEvent{11, "Powerflex 525 Fault", "Fault Code", "=", 12, 12, false, false});
        events.appendToFile(FaultEvent{12, "closed", "Output Current", ">", 5, 6, false, false});
        events.appendToFile(FaultEvent{13, "closed", "Output Current", ">", 5, 4, true, false});
        Logger parameters("10.0.0.7", "Logs/Parameters");
        parameters.appendToFile(VFD::ParamChangeRecord{FaultConditionList::nowMs() - 5000, "GENERAL", "x", 0, 1});
    }
    VFD d("10.0.0.7", "Conveyor", "micro800", "", 1000);
    EXPECT_EQ(d.showName(), "Line 3 conveyor");
    EXPECT_EQ(d.name(), "Conveyor");
    auto rules = d.faultConditions.snapshot();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].name, "hot");
    EXPECT_EQ(takeOut(), "10.0.0.7: 2 fault(s) still open from the previous run; rechecking on next poll\n");
    // Renaming changes name() alone; the show name taken from the log stays.
    d.changeName("Renamed");
    EXPECT_EQ(d.name(), "Renamed");
    EXPECT_EQ(d.showName(), "Line 3 conveyor");
}

TEST_F(Model, StartUpSnapshotAndChangeRecords) {
    CountingDrive d;
    d.initializeParameters();
    Logger log("10.0.0.9", "Logs/Parameters");
    auto rows = log.getAllData<VFD::ParamChangeRecord>();
    // Every value of every group, drive rows and virtual rows alike: 13 GENERAL, 6 TEMPERATURE and
    // the 15 CURRENT_MOTOR rows plus the 3 TEMPERATURE copies the base maps.
    EXPECT_EQ(rows.size(), 13u + 6u + 18u);
    // Construction leaves 15 rows here; initializeParameters brings in the three mapped
    // TEMPERATURE rows before the snapshot, so they are recorded too.
    EXPECT_EQ(d.currentMotorParams.parameters.size(), 18u);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].group, "GENERAL");
    EXPECT_EQ(rows[0].parameter, "Set Frequency");
    EXPECT_EQ(rows[0].newValue, 1.0f);

    // Later records only where a value moved, with the value last recorded as the old one.
    d.logParameterValues(
        "GENERAL",
        {{"Set Frequency", 1.0f, false}, {"Output Current", 2.5f, false}, {"Output Voltage", std::nullopt, false}},
        false);
    rows = log.getAllData<VFD::ParamChangeRecord>();
    // Of the three values only one adds a record to the 37: Set Frequency is unchanged at 1.0,
    // Output Current moves from 3.0 to 2.5, and Output Voltage has no value.
    ASSERT_EQ(rows.size(), 38u);
    EXPECT_EQ(rows.back().parameter, "Output Current");
    EXPECT_EQ(rows.back().oldValue, 3.0f);
    EXPECT_EQ(rows.back().newValue, 2.5f);
    // With the initial flag every present value is recorded again.
    d.logParameterValues("GENERAL", {{"Set Frequency", 1.0f, false}}, true);
    EXPECT_EQ(log.getAllData<VFD::ParamChangeRecord>().size(), 39u);
}
