// Motor profiles, parameter edits and show names of a drive against the simulated drive: what is
// written to the drive, what the motor, parameter and show-name logs hold, and what a restart brings back.
#include <gtest/gtest.h>

#include <algorithm>

#include "DrivePollSupport.h"
#include "devices/DataImport.h"

using namespace devicestest;
using namespace talvek::devsim;

namespace {

// Compares three places that must agree after a profile operation: the raw parameters in the
// simulator, the drive object's own rows, and the logs read back through separate Logger objects.
class Profiles : public SimulatedDrive {
protected:
    std::vector<VFD::MotorRecord> motorRows(const std::string& ip) {
        Logger log(ip, "Logs/Motors");
        return log.getData<VFD::MotorRecord>(0, std::numeric_limits<std::int64_t>::max());
    }
    std::vector<VFD::ParamChangeRecord> changes() {
        Logger log(drive->ipAddress(), "Logs/Parameters");
        return log.getData<VFD::ParamChangeRecord>(0, std::numeric_limits<std::int64_t>::max());
    }
    // Keeps the log order, so with several changes of one parameter the last element is the
    // newest.
    std::vector<VFD::ParamChangeRecord> changesOf(const std::string& group, const std::string& parameter) {
        std::vector<VFD::ParamChangeRecord> out;
        for (auto& r : changes())
            if (r.group == group && r.parameter == parameter) out.push_back(r);
        return out;
    }
    // Moves only the system clock, which stamps the log rows, so that successive steps get
    // distinct, rising timestamps. The steady clock used for the thermal model stays put.
    void tick() { fakeSystemMs += 1000; }
    // Wraps the values the way changeInfo() takes them, leaving the other fields of the line at
    // their defaults.
    static VFD::BufferLine edits(std::vector<VFD::outGoing> values) {
        VFD::BufferLine line;
        line.values = std::move(values);
        return line;
    }
    // The set requests of one parameter: "10 03 20 93 24 <n> ..." below 256, "10 04 20 93 25 00 <lo> <hi> ..." above.
    std::vector<std::string> rowsWritten(std::uint16_t number) {
        std::vector<std::string> out;
        for (const auto& q : sim->requests()) {
            // Service 0x10 is the CIP request that sets one attribute. The size check comes first
            // because bytes up to index 7 are read below.
            if (q.cip.size() < 8 || q.service != 0x10) continue;
            // Segment 0x24 has a one-byte instance number. Segment 0x25 has a pad byte and then
            // two bytes, low first: 13 02 is 0x0213, or 531. Another segment gives -1, which
            // matches no parameter.
            const int n = q.cip[4] == 0x24 ? q.cip[5] : q.cip[4] == 0x25 ? (q.cip[6] | q.cip[7] << 8) : -1;
            if (n == number) out.push_back(toHex(q.cip));
        }
        return out;
    }
};

// The marker is reserved because a log row carrying it declares a profile removed. Both names are
// refused before a row is written.
TEST_F(Profiles, SaveAsRefusesEmptyAndMarkerNames) {
    for (const std::string name : {"", "__removed__"}) {
        EXPECT_FALSE(drive->saveMotorAs(name));
        EXPECT_EQ(drive->lastError(), "invalid motor name: " + name);
    }
    EXPECT_TRUE(motorRows(drive->ipAddress()).empty());
    EXPECT_TRUE(drive->listMotors().empty());
}

TEST_F(Profiles, SavedProfilesAreListedUntilRemovedAndAgainAfterASave) {
    sim->setParameter(31, 480);
    ASSERT_TRUE(drive->saveMotorAs("Pump"));
    tick();
    ASSERT_TRUE(drive->saveMotorAs("Fan"));
    tick();
    auto rows = motorRows(drive->ipAddress());
    // Saving writes one log row for each row of CURRENT_MOTOR, so two saves give twice that
    // number.
    const std::size_t perSave = drive->groupRows("CURRENT_MOTOR").size();
    ASSERT_EQ(rows.size(), 2 * perSave);
    auto volts = std::find_if(rows.begin(), rows.end(), [](auto& r) { return r.parameter == "NAMEPLATE_VOLTAGE"; });
    ASSERT_NE(volts, rows.end());
    EXPECT_EQ(volts->value, 480.0f) << "captured from the drive under the profile name";
    EXPECT_EQ(drive->motor(), "<unknown>") << "saving as another name selects nothing";
    // Listed by name, not by time: Pump was saved first.
    EXPECT_EQ((std::vector<std::string>{"Fan", "Pump"}), drive->listMotors());

    {
        Logger log(drive->ipAddress(), "Logs/Motors");
        // A removal is one more row with the marker in the parameter column. The earlier rows
        // stay, and the profile counts as gone until a newer save.
        log.appendToFile(VFD::MotorRecord{fakeSystemMs, "Pump", "__removed__", 0});
    }
    // The clock must move on so that the save of Pump below is newer than its removal row.
    tick();
    EXPECT_EQ((std::vector<std::string>{"Fan"}), drive->listMotors());
    // Loading a removed profile fails and leaves the current selection as it was.
    EXPECT_FALSE(drive->loadMotor("Pump", false));
    EXPECT_EQ(drive->motor(), "<unknown>");
    ASSERT_TRUE(drive->saveMotorAs("Pump"));
    EXPECT_EQ((std::vector<std::string>{"Fan", "Pump"}), drive->listMotors());
    EXPECT_TRUE(drive->loadMotor("Pump", false));
    EXPECT_EQ(drive->motor(), "Pump");
    EXPECT_EQ(drive->lastSelectedMotor(), "Pump");
}

TEST_F(Profiles, ChangeMotorFromAnotherDriveCopiesAndApplies) {
    // A second simulated drive with its own address, and so with its own motor log to copy from.
    auto otherSim = startSimulator();
    auto other = makeDrive(*otherSim);
    otherSim->setParameter(31, 230);
    ASSERT_TRUE(other->saveMotorAs("Conveyor"));
    tick();

    sim->clearRequests();
    // With a source address the profile is read from that drive's log, saved under this drive and
    // applied. The profile selected until now is saved too, so switching back loses nothing.
    drive->changeMotor("Conveyor", true, true, true, other->ipAddress());
    EXPECT_EQ(drive->motor(), "Conveyor");
    EXPECT_EQ(sim->parameter(31), 230) << "applied to this drive";
    EXPECT_EQ(drive->lastSelectedMotor(), "Conveyor");
    auto own = motorRows(drive->ipAddress());
    EXPECT_TRUE(std::any_of(own.begin(), own.end(), [](auto& r) {
        return r.motorName == "Conveyor" && r.parameter == "NAMEPLATE_VOLTAGE" && r.value == 230.0f;
    })) << "the profile was copied into this drive's log";
    EXPECT_TRUE(std::any_of(own.begin(), own.end(), [](auto& r) { return r.motorName == "<unknown>"; }))
        << "the outgoing profile was kept";
    // A selection is logged as a parameter change: the group is SELECTED_MOTOR, the parameter is
    // the motor's name and the new value is 1.
    auto selection = changesOf("SELECTED_MOTOR", "Conveyor");
    ASSERT_EQ(selection.size(), 1u);
    EXPECT_EQ(selection[0].newValue, 1.0f);

    // Same name, no source: only applied, nothing saved.
    const std::size_t rows = motorRows(drive->ipAddress()).size();
    // Moves the drive away from the profile, so that a reading of 230 can only come from applying
    // it again.
    sim->setParameter(31, 100);
    drive->changeMotor("Conveyor", true, false, false, "");
    EXPECT_EQ(sim->parameter(31), 230);
    EXPECT_EQ(motorRows(drive->ipAddress()).size(), rows);
    other.reset();
}

TEST_F(Profiles, ChangeMotorToANewNameCreatesItFromTheDrive) {
    sim->setParameter(31, 415);
    drive->changeMotor("Mixer", true, true, true, "");
    EXPECT_EQ(drive->motor(), "Mixer");
    EXPECT_EQ(drive->virtualValue("CURRENT_MOTOR", "NAMEPLATE_VOLTAGE"), 415.0f);
    // The outgoing profile was saved as well, so the list holds it next to the new one.
    EXPECT_EQ(drive->listMotors(), (std::vector<std::string>{"<unknown>", "Mixer"}));
    EXPECT_EQ(drive->lastSelectedMotor(), "Mixer");
}

TEST_F(Profiles, ApplyClampsToTheTargetAndHonoursScopes) {
    drive->ensureMotorParameters();
    ASSERT_TRUE(drive->setVirtualValue("CURRENT_MOTOR", "NAMEPLATE_VOLTAGE", 900));
    ASSERT_TRUE(drive->setVirtualValue("CURRENT_MOTOR", "TIME_CONSTANT", 500));
    // The last flag is the temperature scope. It is off here and is the only one on in the second
    // call, so each call shows that the other rows are left alone.
    drive->applyMotorToDrive(true, true, false);
    EXPECT_EQ(sim->parameter(31), 655) << "written as the target's max";
    EXPECT_EQ(drive->virtualValue("TEMPERATURE", "TIME_CONSTANT"), 0.0f);
    EXPECT_TRUE(changesOf("TEMPERATURE", "TIME_CONSTANT").empty()) << "temperature scope off: neither set nor logged";
    // Logged under the group and name of the drive's own row, NPVolts, not under the profile's
    // NAMEPLATE_VOLTAGE.
    EXPECT_EQ(changesOf("NAMEPLATE", "NPVolts").size(), 1u);

    drive->applyMotorToDrive(false, false, true);
    EXPECT_EQ(drive->virtualValue("TEMPERATURE", "TIME_CONSTANT"), 500.0f);
    auto logged = changesOf("TEMPERATURE", "TIME_CONSTANT");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].newValue, 500.0f);
}

TEST_F(Profiles, RestartRestoresTheSelectionAndOnlyItsTemperatureRows) {
    drive->changeInfo("TEMPERATURE", edits({{"TIME_CONSTANT", 500.0f}, {"SURFACE_CONSTANT", 20.0f}}));
    // Saw is new, so it is created from the present values, including the time constant of 500,
    // and becomes the selected motor.
    drive->changeMotor("Saw", false, false, false, "");
    ASSERT_EQ(drive->motor(), "Saw");
    tick();
    // Changed after the profile was saved, so the parameter log now ends with 0 while the profile
    // still holds 500. The restart has to take the profile's value.
    drive->changeInfo("TEMPERATURE", edits({{"TIME_CONSTANT", 0.0f}}));
    sim->setParameter(31, 333);
    tick();

    // The old object goes before its successor is made, so the new one can know only what the logs
    // hold.
    drive.reset();
    drive = makeDrive(*sim);
    // Forgets requests made so far, so the check for writes below covers start-up alone.
    sim->clearRequests();
    drive->initializeParameters();
    EXPECT_EQ(drive->motor(), "Saw");
    EXPECT_EQ(drive->virtualValue("TEMPERATURE", "TIME_CONSTANT"), 500.0f);
    EXPECT_EQ(drive->virtualValue("TEMPERATURE", "SURFACE_CONSTANT"), 20.0f);
    EXPECT_EQ(sim->parameter(31), 333) << "nothing written to the drive at start-up";
    EXPECT_TRUE(rowsWritten(31).empty());
}

TEST_F(Profiles, EditsAreCheckedClampedWrittenAndLogged) {
    // Each case gives the edits, the parameter to inspect, and the raw value and error expected
    // afterwards. Start Boost counts in tenths: 30.0 is held to the maximum of 25.0 and stored as
    // 250, while -5 is refused instead of raised to 0.
    struct Case {
        const char* what;
        bool running;
        std::vector<VFD::outGoing> edits;
        std::uint16_t number;
        std::optional<std::int16_t> stored;  // none: unchanged
        const char* error;
    } cases[] = {
        {"locked while running",
         true,
         {{"Stop Mode", 3.0f}},
         45,
         std::nullopt,
         "parameter is read-only while the motor runs: Stop Mode"},
        {"locked row, motor stopped", false, {{"Stop Mode", 3.0f}}, 45, 3, ""},
        {"above max", false, {{"Start Boost", 30.0f}}, 531, 250, ""},
        {"below the raw minimum",
         false,
         {{"Start Boost", -5.0f}},
         531,
         std::nullopt,
         "Start Boost value -5 is below the raw minimum 0 of the row"},
        {"read-only drive row",
         false,
         {{"Output Current", 5.0f}},
         3,
         std::nullopt,
         "parameter is read-only: Output Current"},
        {"no value, unknown name", false, {{"Start Boost", std::nullopt}, {"Nope", 1.0f}}, 531, std::nullopt, ""},
        {"two edits of one row", false, {{"Start Boost", 1.0f}, {"Start Boost", 2.0f}}, 531, 20, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases run on one drive, so "unchanged" means the value left by the case before, not
        // the initial one.
        const auto before = sim->parameter(c.number);
        drive->setMotorOn(c.running);
        // Clears the previous case's message. Edits without a value or with an unknown name are
        // skipped without an error, which could not be seen otherwise.
        drive->setLastError("");
        const std::string group = c.number == 3 ? "GENERAL" : "STARTSTOP";
        drive->changeInfo(group, edits(c.edits));
        EXPECT_EQ(sim->parameter(c.number), c.stored ? c.stored : before);
        EXPECT_EQ(drive->lastError(), c.error);
    }
    // The two edits went out in order.
    auto writes = rowsWritten(531);
    ASSERT_GE(writes.size(), 2u);
    // After the path come attribute 9 (30 09) and the value, low byte first: 0A 00 is 10, or 1.0
    // in tenths. The next write ends in 14 00, which is 20, or 2.0.
    EXPECT_EQ(writes[writes.size() - 2], "10 04 20 93 25 00 13 02 30 09 0A 00");
    EXPECT_EQ(writes.back(), "10 04 20 93 25 00 13 02 30 09 14 00");
    // A virtual read-only row is not changed either.
    drive->setMotorOn(false);
    drive->changeInfo("GENERAL", edits({{"Motor Running", 1.0f}}));
    EXPECT_FALSE(drive->motorOn());
    // An unknown group changes and records nothing.
    const std::size_t recorded = changes().size();
    drive->changeInfo("NOPE", edits({{"Start Boost", 3.0f}}));
    EXPECT_EQ(changes().size(), recorded);
}

TEST_F(Profiles, OnlyChangedValuesAreRecorded) {
    drive->changeInfo("STARTSTOP", edits({{"Start Boost", 5.0f}}));
    auto r = changesOf("STARTSTOP", "Start Boost");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].oldValue, 0.0f);
    EXPECT_EQ(r[0].newValue, 5.0f);
    // Counts the whole parameter log rather than one row's entries, so a stray record for another
    // row would show too.
    const std::size_t all = changes().size();
    tick();
    drive->changeInfo("STARTSTOP", edits({{"Start Boost", 5.0f}}));
    EXPECT_EQ(changes().size(), all) << "re-read unchanged: no record";
    tick();
    drive->changeInfo("STARTSTOP", edits({{"Start Boost", 5.1f}}));
    r = changesOf("STARTSTOP", "Start Boost");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].oldValue, 5.0f);
    EXPECT_EQ(r[1].newValue, 5.1f);
    // Only the row that changed was added, though the edit concerned a group with several rows.
    EXPECT_EQ(changes().size(), all + 1);
    // The start-up snapshot records every value, changed or not.
    drive->initializeParameters();
    // One entry from each of the two real changes and one from the snapshot.
    EXPECT_EQ(changesOf("STARTSTOP", "Start Boost").size(), 3u);
}

TEST_F(Profiles, TemperatureEditsRefactorTheThermalModelAtOnce) {
    drive->changeInfo("TEMPERATURE", edits({{"SURFACE_CONSTANT", 100.0f}, {"TIME_CONSTANT", 500.0f}}));
    setOutputs(2.0f, 400.0f, 1500);
    drive->pollUpdate();
    // The temperature rise builds up over steady time, so it takes two polls with time between
    // them before there is anything to see.
    fakeSteadyMs += 1000;
    drive->pollUpdate();
    EXPECT_GT(drive->temperatureRise(), 0.0f);
    drive->setMotorOn(false);  // the thermal rows are locked while the motor runs
    // With a time constant of 0 the rise has to be 0 at the very next poll. The heat already built
    // up must not linger from the old factors.
    drive->changeInfo("TEMPERATURE", edits({{"TIME_CONSTANT", 0.0f}}));
    fakeSteadyMs += 1000;
    drive->pollUpdate();
    EXPECT_EQ(drive->temperatureRise(), 0.0f);
}

TEST_F(Profiles, CurrentMotorEditSavesTheProfile) {
    // Editing the profile group writes two logs: the change itself, and the whole profile under
    // the selected name, here still "<unknown>".
    drive->changeInfo("CURRENT_MOTOR", edits({{"KT", 2.5f}}));
    auto rows = motorRows(drive->ipAddress());
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](auto& r) {
        return r.motorName == "<unknown>" && r.parameter == "KT" && r.value == 2.5f;
    }));
    EXPECT_EQ(changesOf("CURRENT_MOTOR", "KT").size(), 1u);
}

// An INT16 row whose minimum is 0 holding a word above 32767 reads it unsigned; it is captured into a profile
// and written back as the same 16 bits, and a thermal factor keeps its value, however often the motor is switched.
TEST_F(Profiles, MotorSwitchesKeepRawWordsAndFactors) {
    // The simulator stores signed words, so 40000 goes in as -25536. Both are the bits 9C40, and
    // the row must read them as 40000.
    ASSERT_TRUE(sim->setParameter(180, static_cast<std::int16_t>(40000)));
    ASSERT_EQ(drive->readParameter(AB525TimingParams::STP_LOGIC[0]), 40000.0f);
    // NPPOWER (INT16, scale 100) goes through the profile row NAMEPLATE_POWER: 400.00 kW.
    ASSERT_TRUE(sim->setParameter(37, static_cast<std::int16_t>(40000)));
    ASSERT_EQ(drive->readParameter(AB525NameplateParams::NP_POWER), 400.0f);
    drive->changeInfo("TEMPERATURE", edits({{"Cooling Factor", 2.0f}}));
    ASSERT_EQ(drive->virtualValue("TEMPERATURE", "Cooling Factor"), 2.0f);
    // Back to unsigned for the comparison. A parameter the simulator does not have becomes 0 and
    // fails the check.
    const auto raw180 = [&] { return static_cast<std::uint16_t>(sim->parameter(180).value_or(0)); };

    ASSERT_TRUE(drive->saveMotorAs("M1"));
    tick();
    sim->clearRequests();
    ASSERT_TRUE(drive->changeMotor("M2", true, true, true, ""));  // new: the drive's values, M1 kept
    tick();
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        // Even rounds select M1 and odd ones M2. Each round saves the outgoing profile and applies
        // the incoming one, so a small conversion error would add up over the six rounds.
        ASSERT_TRUE(drive->changeMotor(i % 2 == 0 ? "M1" : "M2", true, true, true, ""));
        tick();
        EXPECT_EQ(raw180(), 40000);
        EXPECT_EQ(static_cast<std::uint16_t>(sim->parameter(37).value_or(0)), 40000);
        EXPECT_EQ(drive->virtualValue("CURRENT_MOTOR", "NAMEPLATE_POWER"), 400.0f);
        EXPECT_EQ(drive->virtualValue("TEMPERATURE", "Cooling Factor"), 2.0f);
        EXPECT_EQ(drive->virtualValue("CURRENT_MOTOR", "Cooling Factor"), 2.0f);
    }
    // Every selection wrote Logic Preset 0 with the same 16 bits, and none wrote 0.
    const auto writes = rowsWritten(180);
    // One write from creating M2 and one from each of the six switches.
    EXPECT_EQ(writes.size(), 7u);
    // B4 is 180, and 40 9C is 0x9C40 with the low byte first, or 40000. The power row below has
    // instance 25, which is 37, and the same value bytes.
    for (const auto& w : writes) EXPECT_EQ(w, "10 03 20 93 24 B4 30 09 40 9C");
    const auto powerWrites = rowsWritten(37);
    EXPECT_EQ(powerWrites.size(), 7u);
    for (const auto& w : powerWrites) EXPECT_EQ(w, "10 03 20 93 24 25 30 09 40 9C");
    const std::string console = takeOut();
    // The console must show the unsigned reading as well, not -25536.
    EXPECT_EQ(countLines(console, "Writing parameter 180 (Logic Preset 0) with value 40000"), 7);
    EXPECT_EQ(countLines(console, "Writing parameter 180 (Logic Preset 0) with value 0"), 0);

    // The logs hold the factor unchanged and the preset's 16 bits.
    for (const auto& r : motorRows(drive->ipAddress())) {
        SCOPED_TRACE(r.motorName + "/" + r.parameter);
        if (r.parameter == "Cooling Factor") {
            EXPECT_EQ(r.value, 2.0f);
        }
        if (r.parameter == "Logic Preset 0") {
            EXPECT_EQ(r.value, 40000.0f);
        }
    }
    for (const auto& r : changesOf("TEMPERATURE", "Cooling Factor")) EXPECT_EQ(r.newValue, 2.0f);
    for (const auto& r : changesOf("TIMING", "Logic Preset 0"))
        EXPECT_EQ(r.newValue, 40000.0f) << "as the row reads it";
    // The last round, i = 5, selected M2.
    EXPECT_EQ(drive->motor(), "M2");
}

// A profile saved by the old conversion with a value one step low is not lowered any further.
TEST_F(Profiles, AValueAlreadyLowDoesNotDriftFurther) {
    drive->ensureMotorParameters();
    {
        Logger log(drive->ipAddress(), "Logs/Motors");
        // Appended straight to the log, so the values get there without passing through the
        // drive's own conversion. As floats both lie slightly below their decimals, so cutting
        // digits off at each pass would lower them step by step.
        log.appendToFile(VFD::MotorRecord{fakeSystemMs, "Old", "Cooling Factor", 1.999f});
        log.appendToFile(VFD::MotorRecord{fakeSystemMs, "Old", "NAMEPLATE_VOLTAGE", 230.7f});
    }
    tick();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(drive->changeMotor(i % 2 == 0 ? "Old" : "Other", true, true, true, ""));
        tick();
    }
    // The loop ends on Other, so this selects Old once more after it has been saved and reloaded
    // several times.
    ASSERT_TRUE(drive->changeMotor("Old", true, true, true, ""));
    EXPECT_EQ(drive->virtualValue("TEMPERATURE", "Cooling Factor"), 1.999f);
    EXPECT_EQ(drive->virtualValue("CURRENT_MOTOR", "NAMEPLATE_VOLTAGE"), 230.7f);
    // Looks at each saved copy of the factor, not just the newest, so a value that dropped in
    // between would also be found.
    for (const auto& r : motorRows(drive->ipAddress())) {
        if (r.motorName == "Old" && r.parameter == "Cooling Factor") {
            EXPECT_EQ(r.value, 1.999f);
        }
    }
}

// Decimal text a client sends for a profile row is stored, logged and saved as written.
TEST_F(Profiles, ProfileEditsStoreTheDecimalsAsWritten) {
    // Each text line is a row name and a value. The parsed line goes to changeInfo() just as the
    // edits built by hand do.
    const DataImport import("NAMEPLATE_VOLTAGE,230.7\nOVERLOAD_CURRENT,0.29\nIR_VOLTAGE,0.0003",
                            DataImport::RecordsOnly);
    ASSERT_TRUE(import.ok()) << import.error();
    ASSERT_TRUE(drive->changeInfo("CURRENT_MOTOR", import.line()));
    EXPECT_EQ(drive->virtualValue("CURRENT_MOTOR", "NAMEPLATE_VOLTAGE"), 230.7f);
    EXPECT_EQ(drive->virtualValue("CURRENT_MOTOR", "OVERLOAD_CURRENT"), 0.29f);
    EXPECT_EQ(drive->virtualValue("CURRENT_MOTOR", "IR_VOLTAGE"), 0.0003f);
    auto logged = changesOf("CURRENT_MOTOR", "NAMEPLATE_VOLTAGE");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].newValue, 230.7f);
    auto rows = motorRows(drive->ipAddress());
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                            [](auto& r) { return r.parameter == "OVERLOAD_CURRENT" && r.value == 0.29f; }));
    // On a drive row as well: 0.29 Hz goes out as 29 hundredths.
    ASSERT_TRUE(drive->changeInfo("TIMING", edits({{"Frequency Preset 0", 0.29f}})));
    // The float nearest to 0.29 is slightly smaller, so the value in hundredths has to be rounded.
    // Cutting off 28.99999 would send 28.
    EXPECT_EQ(sim->parameter(410), 29);
    EXPECT_EQ(drive->readParameter(AB525TimingParams::PRESET_FREQ[0]), 0.29f);
}

// Values a row's 16 bits cannot hold are refused whole, before anything is written, saved or selected.
TEST_F(Profiles, ValuesOutsideTheRawRangeAreRefused) {
    // Known starting values, so an edit that was made after all can be told from one that was
    // refused.
    sim->setParameter(180, 7);
    sim->setParameter(410, 100);
    sim->clearRequests();
    // The first edit alone would be valid. It must not be made either, which means the whole set
    // is checked before the first write.
    const ChangeResult refused =
        drive->changeInfo("TIMING", edits({{"Frequency Preset 0", 20.0f}, {"Logic Preset 0", 70000.0f}}));
    EXPECT_FALSE(refused);
    // The limit is 65535 rather than 32767 because this row reads its 16 bits unsigned.
    EXPECT_EQ(refused.reason, "Logic Preset 0 value 70000 is above the raw maximum 65535 of the row");
    EXPECT_EQ(drive->lastError(), refused.reason);
    EXPECT_EQ(sim->parameter(180), 7);
    EXPECT_EQ(sim->parameter(410), 100) << "the edit in range was not made either";
    EXPECT_TRUE(rowsWritten(410).empty());

    EXPECT_FALSE(drive->changeInfo("TEMPERATURE", edits({{"Cooling Factor", 70.0f}})));
    EXPECT_EQ(drive->virtualValue("TEMPERATURE", "Cooling Factor"), 0.0f);
    EXPECT_FALSE(drive->changeInfo("CURRENT_MOTOR", edits({{"KT", 1e9f}})));
    EXPECT_TRUE(motorRows(drive->ipAddress()).empty()) << "nothing saved";
    // Within the raw range but beyond max: held to max, as before.
    EXPECT_TRUE(drive->changeInfo("TIMING", edits({{"Frequency Preset 0", 600.0f}})));
    // The maximum of 500.00 Hz is 50000 hundredths. The simulator holds signed words, so the same
    // bits read as -15536.
    EXPECT_EQ(sim->parameter(410), 50000 - 65536);

    // A saved profile holding such a value is not selected.
    {
        Logger log(drive->ipAddress(), "Logs/Motors");
        // Written to the log directly, because changeInfo() refuses such a value, as shown above.
        log.appendToFile(VFD::MotorRecord{fakeSystemMs, "Huge", "KT", 1e9f});
        log.appendToFile(VFD::MotorRecord{fakeSystemMs, "Huge", "NAMEPLATE_VOLTAGE", 400.0f});
    }
    tick();
    sim->clearRequests();
    const ChangeResult notSelected = drive->changeMotor("Huge", true, true, true, "");
    EXPECT_FALSE(notSelected);
    // 655.35 is the largest raw word, 65535, at the row's scale of 100.
    EXPECT_EQ(notSelected.reason, "motor Huge: KT value 1e+09 is above the raw maximum 655.35 of the row");
    EXPECT_EQ(drive->motor(), "<unknown>");
    EXPECT_EQ(drive->lastSelectedMotor(), "");
    // Just the two rows appended above. The check therefore comes before the step that saves the
    // outgoing profile.
    EXPECT_EQ(motorRows(drive->ipAddress()).size(), 2u) << "the outgoing profile was not saved either";
    for (const auto& q : sim->requests()) EXPECT_NE(q.service, 0x10) << "nothing written";
}

TEST_F(Profiles, ShowNameIsKeptAcrossARestart) {
    // The name shown until a user has set one.
    EXPECT_EQ(drive->showName(), "PowerFlex 525");
    drive->changeShowName("Line 3 pump");
    EXPECT_EQ(drive->showName(), "Line 3 pump");
    drive.reset();
    drive = makeDrive(*sim);
    EXPECT_EQ(drive->showName(), "Line 3 pump");
    drive->changeShowName("");
    drive.reset();
    drive = makeDrive(*sim);
    // An empty name is a choice that is kept like any other. It does not bring the default name
    // back after a restart.
    EXPECT_EQ(drive->showName(), "");
}

}  // namespace
