// The PowerFlex 525 rows, checked as data: every field of every row against the table the
// operators' profiles and logs were built on, the group sizes, the motor mappings and the
// CURRENT_MOTOR rows that a drive adds for itself.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "DevicesTestSupport.h"
#include "devices/AB525.h"

using namespace devicestest;

namespace {

// The rows are compared with exact float equality, so decimals such as 0.05 and 65.535 must be
// rounded to the same nearest float here as in the tables under test.
#define F(x) static_cast<float>(x)

// An independent copy of one table row. It repeats the values instead of referring to the tables,
// so that an accidental edit there shows up as a difference.
struct Row {
    const char* group;
    const char* name;
    // For a device row this is the parameter number; for a virtual row it is the raw word the row
    // starts with. Torque Current's 382 at scale 100 is therefore a held value of 3.82.
    std::uint16_t number;
    // Raw word per displayed unit: at scale 100 a value of 400 is the word 40000.
    float scale;
    std::uint8_t type;
    // In displayed units, not raw ones. The sign of min also decides how the word is read:
    // unsigned from 0 up, two's complement when min is negative.
    float min, max;
    bool lockedWhileRunning, readOnly, isVirtual;
};

// In group order and row order, as published for the drive.
const Row kExpected[] = {
    {"GENERAL", "Set Frequency", 1, F(100), 0, F(0), F(500), true, true, false},
    {"GENERAL", "Commanded Frequency", 2, F(100), 0, F(0), F(500), true, true, false},
    {"GENERAL", "Output Current", 3, F(100), 0, F(0), F(10), true, true, false},
    {"GENERAL", "Output Voltage", 4, F(10), 0, F(0), F(655), true, true, false},
    {"GENERAL", "Output RPM", 15, F(1), 0, F(0), F(10000), true, true, false},
    {"GENERAL", "Output Power", 17, F(10), 0, F(0), F(50000), true, true, false},
    {"GENERAL", "Torque Current", 382, F(100), 0, F(0), F(10), true, true, true},
    {"GENERAL", "Motor Running", 0, F(1), 2, F(0), F(1), true, true, true},
    {"GENERAL", "Talvek Control Bar Enabled", 0, F(1), 2, F(0), F(1), true, true, true},
    {"GENERAL", "Motor Direction", 1, F(1), 2, F(0), F(1), true, true, true},
    {"GENERAL", "Torque", 0, F(10), 2, F(0), F(6553), true, true, true},
    {"GENERAL", "Input Power", 0, F(1), 2, F(0), F(65535), true, true, true},
    {"GENERAL", "Power Loss", 0, F(1), 2, F(-65535), F(65535), true, true, true},
    {"STARTSTOP", "Min Frequency", 43, F(100), 0, F(0), F(600), true, false, false},
    {"STARTSTOP", "Max Frequency", 44, F(100), 0, F(0), F(600), true, false, false},
    {"STARTSTOP", "Stop Mode", 45, F(1), 0, F(0), F(11), true, false, false},
    {"STARTSTOP", "Start Source", 46, F(1), 0, F(0), F(5), true, false, false},
    {"STARTSTOP", "Speed Reference", 47, F(1), 0, F(0), F(16), true, false, false},
    {"STARTSTOP", "Acceleration Time", 41, F(100), 0, F(0), F(600), true, false, false},
    {"STARTSTOP", "Deceleration Time", 42, F(100), 0, F(0), F(600), true, false, false},
    {"STARTSTOP", "Start Boost", 531, F(10), 0, F(0), F(25), false, false, false},
    {"STARTSTOP", "Breaking Voltage", 532, F(10), 0, F(0), F(100), false, false, false},
    {"STARTSTOP", "Break Frequency Threshold", 533, F(10), 0, F(0), F(500), false, false, false},
    {"STARTSTOP", "Current Loop", 580, F(10), 0, F(0), F(65535), false, false, false},
    {"STARTSTOP", "Stable 1", 583, F(1), 0, F(0), F(100), false, false, false},
    {"STARTSTOP", "Stable 2", 584, F(1), 0, F(0), F(100), false, false, false},
    {"STARTSTOP", "Step Load", 586, F(1), 0, F(0), F(10000), false, false, false},
    {"STARTSTOP", "Stable Break", 585, F(10), 0, F(0), F(100), false, false, false},
    {"TIMING", "Frequency Preset 0", 410, F(100), 0, F(0), F(500), true, false, false},
    {"TIMING", "Frequency Preset 1", 411, F(100), 0, F(0), F(500), true, false, false},
    {"TIMING", "Frequency Preset 2", 412, F(100), 0, F(0), F(500), true, false, false},
    {"TIMING", "Frequency Preset 3", 413, F(100), 0, F(0), F(500), true, false, false},
    {"TIMING", "Frequency Preset 4", 414, F(100), 0, F(0), F(500), true, false, false},
    {"TIMING", "Frequency Preset 5", 415, F(100), 0, F(0), F(500), true, false, false},
    {"TIMING", "Frequency Preset 6", 416, F(100), 0, F(0), F(500), true, false, false},
    {"TIMING", "Frequency Preset 7", 417, F(100), 0, F(0), F(500), true, false, false},
    {"TIMING", "Frequency Preset 8", 418, F(100), 0, F(0), F(500), true, false, false},
    {"TIMING", "Frequency Preset 9", 419, F(100), 0, F(0), F(500), true, false, false},
    {"TIMING", "Frequency Preset 10", 420, F(100), 0, F(0), F(500), true, false, false},
    {"TIMING", "Frequency Preset 11", 421, F(100), 0, F(0), F(500), true, false, false},
    {"TIMING", "Frequency Preset 12", 422, F(100), 0, F(0), F(500), true, false, false},
    {"TIMING", "Frequency Preset 13", 423, F(100), 0, F(0), F(500), true, false, false},
    {"TIMING", "Frequency Preset 14", 424, F(100), 0, F(0), F(500), true, false, false},
    {"TIMING", "Frequency Preset 15", 425, F(100), 0, F(0), F(500), true, false, false},
    {"TIMING", "Logic Preset 0", 180, F(1), 0, F(0), F(65535), true, false, false},
    {"TIMING", "Logic Preset 1", 181, F(1), 0, F(0), F(65535), true, false, false},
    {"TIMING", "Logic Preset 2", 182, F(1), 0, F(0), F(65535), true, false, false},
    {"TIMING", "Logic Preset 3", 183, F(1), 0, F(0), F(65535), true, false, false},
    {"TIMING", "Logic Preset 4", 184, F(1), 0, F(0), F(65535), true, false, false},
    {"TIMING", "Logic Preset 5", 185, F(1), 0, F(0), F(65535), true, false, false},
    {"TIMING", "Logic Preset 6", 186, F(1), 0, F(0), F(65535), true, false, false},
    {"TIMING", "Logic Preset 7", 187, F(1), 0, F(0), F(65535), true, false, false},
    {"TIMING", "Logic Time 0", 190, F(10), 0, F(0), F(999), true, false, false},
    {"TIMING", "Logic Time 1", 191, F(10), 0, F(0), F(999), true, false, false},
    {"TIMING", "Logic Time 2", 192, F(10), 0, F(0), F(999), true, false, false},
    {"TIMING", "Logic Time 3", 193, F(10), 0, F(0), F(999), true, true, false},
    {"TIMING", "Logic Time 4", 194, F(10), 0, F(0), F(999), true, false, false},
    {"TIMING", "Logic Time 5", 195, F(10), 0, F(0), F(999), true, false, false},
    {"TIMING", "Logic Time 6", 196, F(10), 0, F(0), F(999), true, false, false},
    {"TIMING", "Logic Time 7", 197, F(10), 0, F(0), F(999), true, false, false},
    {"NAMEPLATE", "NPVolts", 31, F(1), 0, F(0), F(655), true, false, false},
    {"NAMEPLATE", "NPHz", 32, F(1), 0, F(0), F(500), true, false, false},
    {"NAMEPLATE", "NPRPM", 36, F(1), 0, F(0), F(10000), true, false, false},
    {"NAMEPLATE", "OLCurrent", 33, F(10), 0, F(0), F(10), true, false, false},
    {"NAMEPLATE", "NPFLA", 34, F(10), 0, F(0), F(10), true, false, false},
    {"NAMEPLATE", "NPPOLES", 35, F(1), 0, F(0), F(40), true, false, false},
    {"NAMEPLATE", "NPPOWER", 37, F(100), 0, F(0), F(50000), true, false, false},
    {"CHARACTERISTIC", "IR Voltage", 501, F(100), 0, F(0), F(655), true, false, false},
    {"CHARACTERISTIC", "Ixd", 502, F(100), 0, F(0), F(655), true, false, false},
    {"CHARACTERISTIC", "Ixq", 503, F(100), 0, F(0), F(655), true, false, false},
    {"CHARACTERISTIC", "BEMF", 504, F(10), 0, F(0), F(600), true, false, false},
    {"CHARACTERISTIC", "Drive Mode", 39, F(1), 0, F(0), F(5), true, false, false},
    {"CONFIG", "Autotune", 40, F(1), 0, F(0), F(2), true, false, false},
    {"CONFIG", "Fault 1 Code", 7, F(1), 0, F(0), F(127), true, true, false},
    {"CONFIG", "Fault Status", 394, F(1), 0, F(0), F(999), true, true, false},
    {"CONFIG", "Bus Voltage", 5, F(1), 0, F(0), F(655), true, true, false},
    {"TEMPERATURE", "Current Temperature", 0, F(10), 2, F(-40), F(100), true, true, true},
    {"TEMPERATURE", "SURFACE_CONSTANT", 0, F(500), 2, F(0), F(100), true, false, true},
    {"TEMPERATURE", "TIME_CONSTANT", 0, F(0.05), 2, F(0), F(1000000), true, false, true},
    {"TEMPERATURE", "Cooling Factor", 0, F(1000), 2, F(0), F(65.535), true, false, true},
    {"TEMPERATURE", "Steady State Temperature", 0, F(10), 2, F(-655.35), F(655.35), true, true, true},
    {"TEMPERATURE", "Time to Rise (Seconds)", 0, F(10), 2, F(0), F(6553.5), true, true, true},
    {"CURRENT_MOTOR", "OVERLOAD_CURRENT", 0, F(100), 2, F(0), F(655), true, false, true},
    {"CURRENT_MOTOR", "NAMEPLATE_FLA", 0, F(100), 2, F(0), F(655), true, false, true},
    {"CURRENT_MOTOR", "POLES", 0, F(1), 2, F(0), F(65535), true, false, true},
    {"CURRENT_MOTOR", "NAMEPLATE_RPM", 0, F(1), 2, F(0), F(65535), true, false, true},
    {"CURRENT_MOTOR", "NAMEPLATE_POWER", 0, F(100), 2, F(0), F(655), true, false, true},
    {"CURRENT_MOTOR", "NAMEPLATE_VOLTAGE", 0, F(10), 2, F(0), F(6553), true, false, true},
    {"CURRENT_MOTOR", "NAMEPLATE_FREQUENCY", 0, F(100), 2, F(0), F(655), true, false, true},
    {"CURRENT_MOTOR", "IR_VOLTAGE", 0, F(10000), 2, F(0), F(6.5535), true, false, true},
    {"CURRENT_MOTOR", "IXQ_VOLTAGE", 0, F(10000), 2, F(0), F(6.5535), true, false, true},
    {"CURRENT_MOTOR", "BEMF", 0, F(100), 2, F(0), F(655), true, false, true},
    {"CURRENT_MOTOR", "KT", 0, F(100), 2, F(0), F(655), true, false, true},
    {"CURRENT_MOTOR", "KE", 0, F(100), 2, F(0), F(655), true, false, true},
    {"CURRENT_MOTOR", "Surface Constant", 0, F(500), 2, F(0), F(100), true, false, true},
    {"CURRENT_MOTOR", "Time Constant", 0, F(0.05), 2, F(0), F(1000000), true, false, true},
    {"CURRENT_MOTOR", "COOLING_FACTOR", 0, F(1000), 2, F(0), F(65.535), true, false, true},
};

#undef F

// Keeps the order of kExpected, because expectRows compares by position. A group name that matches
// no row gives an empty list.
std::vector<Row> expectedOf(const std::string& group) {
    std::vector<Row> rows;
    for (const auto& r : kExpected)
        if (group == r.group) rows.push_back(r);
    return rows;
}

// Compares by position, so a swapped pair of rows fails just like a changed field. Every field is
// checked even after one differs, which shows the whole damage to a row in one run.
void expectRows(const std::string& group, const std::vector<VFD::Parameter>& actual) {
    const auto expected = expectedOf(group);
    // Stops here on a different length, since the loop indexes actual by the length of expected.
    // The assertion leaves only this helper; the calling test goes on with its next group.
    ASSERT_EQ(actual.size(), expected.size()) << group;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& e = expected[i];
        const auto& a = actual[i];
        SCOPED_TRACE(group + " row " + std::to_string(i + 1) + " " + e.name);
        // Both names are C strings, so their text is compared and not their addresses.
        EXPECT_STREQ(a.name, e.name);
        EXPECT_EQ(a.number, e.number);
        EXPECT_EQ(a.scale, e.scale);
        EXPECT_EQ(a.type, e.type);
        EXPECT_EQ(a.min, e.min);
        EXPECT_EQ(a.max, e.max);
        EXPECT_EQ(a.lockedWhileRunning, e.lockedWhileRunning);
        EXPECT_EQ(a.readOnly, e.readOnly);
        EXPECT_EQ(a.isVirtual, e.isVirtual);
    }
}

class Tables : public WorkDirTest {};

}  // namespace

// Checks the static lists, before any drive object has copied them; the copies a drive holds get
// the same comparison in their own test.
TEST_F(Tables, EveryListMatchesItsTableFieldForField) {
    expectRows("GENERAL", AB525GeneralParams::getAllParameters());
    expectRows("STARTSTOP", AB525StartStopParams::getAllParameters());
    expectRows("TIMING", AB525TimingParams::getAllParameters());
    expectRows("NAMEPLATE", AB525NameplateParams::getAllParameters());
    expectRows("CHARACTERISTIC", AB525CharacteristicParams::getAllParameters());
    expectRows("CONFIG", AB525ConfigParams::getAllParameters());
    // These two groups are plain arrays of VFD, shared by drives and not specific to the AB525
    // classes, so they are copied into a vector for the comparison.
    expectRows("TEMPERATURE", {std::begin(VFD::TEMPERATURE), std::end(VFD::TEMPERATURE)});
    expectRows("CURRENT_MOTOR", {std::begin(VFD::CURRENT_MOTOR), std::end(VFD::CURRENT_MOTOR)});
}

// Counts written out by hand catch a row removed from both kExpected and the drive's list, which
// the field comparison would accept.
TEST_F(Tables, RowCountsPerGroup) {
    EXPECT_EQ(AB525GeneralParams::getAllParameters().size(), 13u);
    EXPECT_EQ(AB525StartStopParams::getAllParameters().size(), 15u);
    EXPECT_EQ(AB525TimingParams::getAllParameters().size(), 32u);
    EXPECT_EQ(AB525NameplateParams::getAllParameters().size(), 7u);
    EXPECT_EQ(AB525CharacteristicParams::getAllParameters().size(), 5u);
    EXPECT_EQ(AB525ConfigParams::getAllParameters().size(), 4u);
    // The three arrays make up the whole TIMING group: 16 + 8 + 8 = 32 rows.
    EXPECT_EQ(std::size(AB525TimingParams::PRESET_FREQ), 16u);
    EXPECT_EQ(std::size(AB525TimingParams::STP_LOGIC), 8u);
    EXPECT_EQ(std::size(AB525TimingParams::STP_LOGIC_TIME), 8u);
}

// The order of a drive's groups is its own and differs from the order of kExpected, where
// STARTSTOP and TIMING follow GENERAL. No simulator runs here: constructing a drive and looking up
// its rows needs no answer from a device.
TEST_F(Tables, ADriveHoldsTheListsInItsGroupsInOrder) {
    AB525 drive("10.0.0.5", "Pump", "", "micro800", 1000);
    const char* order[] = {"GENERAL",   "NAMEPLATE", "CHARACTERISTIC", "CONFIG",
                           "STARTSTOP", "TIMING",    "TEMPERATURE",    "CURRENT_MOTOR"};
    // An assertion, because the loop below indexes eight groups.
    ASSERT_EQ(drive.groups.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(drive.groups[i]->groupId(), order[i]);
        expectRows(order[i], drive.groups[i]->parameters);
    }
    // Rows the rest of the program looks up by name, where they live.
    EXPECT_NE(drive.startStopParams.find("Speed Reference"), nullptr);
    EXPECT_EQ(drive.generalParams.find("Speed Reference"), nullptr);
    EXPECT_NE(drive.characteristicParams.find("Drive Mode"), nullptr);
    // The starting word of the virtual row read through its scale: 382 / 100 = 3.82.
    EXPECT_EQ(drive.syntheticValue(*drive.generalParams.find("Torque Current")), 3.82f);
    EXPECT_EQ(drive.virtualValue("GENERAL", "Motor Direction"), 1.0f);
    EXPECT_EQ(AB525ConfigParams::FAULT_STATUS.number, 394);
    EXPECT_EQ(AB525ConfigParams::FAULT1_CODE.number, 7);
    EXPECT_EQ(AB525StartStopParams::SPEED_REF.number, 47);
}

// A mapping pairs a drive row with the motor profile row that stores its value. The test collects
// the pairs whose two names differ and expects exactly eight: the seven nameplate rows and IR
// Voltage.
TEST_F(Tables, MotorMappingsRenameTheNameplateRowsAndNothingElse) {
    AB525 drive("10.0.0.5", "Pump", "", "micro800", 1000);
    std::map<std::string, std::string> renamed;
    std::size_t total = 0;
    for (const auto& m : drive.motorMappings()) {
        ++total;
        // Compares the text, since equal names may be stored at different addresses. The map is
        // keyed by the drive's name.
        if (std::strcmp(m.motorParameter, m.driveParameter) != 0) renamed[m.driveParameter] = m.motorParameter;
    }
    const std::map<std::string, std::string> expected = {
        {"OLCurrent", "OVERLOAD_CURRENT"}, {"NPFLA", "NAMEPLATE_FLA"},     {"NPPOLES", "POLES"},
        {"NPRPM", "NAMEPLATE_RPM"},        {"NPPOWER", "NAMEPLATE_POWER"}, {"NPVolts", "NAMEPLATE_VOLTAGE"},
        {"NPHz", "NAMEPLATE_FREQUENCY"},   {"IR Voltage", "IR_VOLTAGE"},
    };
    EXPECT_EQ(renamed, expected);  // "Ixq" and "Ixd" keep their names: the key is "ixq"
    // Writable rows of NAMEPLATE 7, CHARACTERISTIC 5, CONFIG 1, STARTSTOP 15, TIMING 31, TEMPERATURE 3.
    EXPECT_EQ(total, 62u);
    // GENERAL has only read-only rows, and CURRENT_MOTOR is the side being mapped to, so neither
    // can be a source. Logic Time 3 is the one read-only row in TIMING, which is why that group
    // gives 31 mappings and not 32.
    for (const auto& m : drive.motorMappings()) {
        EXPECT_NE(m.group, "GENERAL");
        EXPECT_NE(m.group, "CURRENT_MOTOR");
        EXPECT_NE(std::string(m.driveParameter), "Logic Time 3");
    }
}

// The drive adds a profile row for each mapped name the profile lacks. Of the 62 mappings, eight
// lead to renamed rows and BEMF already exists under the same name, which leaves 53 new rows on
// top of the 15 fixed ones.
TEST_F(Tables, EnsuredMotorRowsAreVirtualCopiesOfTheirSourceRows) {
    AB525 drive("10.0.0.5", "Pump", "", "micro800", 1000);
    drive.ensureMotorParameters();
    // A second call must add nothing; otherwise the 53 rows would be there twice and the count
    // would be 121.
    drive.ensureMotorParameters();  // once per drive
    const auto& rows = drive.currentMotorParams.parameters;
    // 15 own rows, then STARTSTOP 15, TIMING 31, Ixd, Ixq, Drive Mode, Autotune and the three
    // writable TEMPERATURE rows, whose names differ from the profile's.
    ASSERT_EQ(rows.size(), 68u);
    for (std::size_t i = 15; i < rows.size(); ++i) {
        const auto& r = rows[i];
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(r.isVirtual);
        // The copy starts with the word 0. Carrying over the source's parameter number would make
        // it look like a stored value, for example 410 at scale 100 as 4.1.
        EXPECT_EQ(r.number, 0);
        const VFD::Parameter* source = nullptr;
        // CURRENT_MOTOR is skipped because the search would otherwise find the copy itself and
        // compare it with itself.
        for (auto* g : drive.groups)
            if (g->groupId() != "CURRENT_MOTOR" && g->find(r.name)) source = g->find(r.name);
        ASSERT_NE(source, nullptr);
        // The same type and scale: the copy holds the source's 16 bits, so nothing is lost on the way
        // back (a scale reduced to fit the range would have dropped digits: 999.99994 for Cooling Factor).
        EXPECT_EQ(r.type, source->type);
        EXPECT_EQ(r.scale, source->scale);
        EXPECT_EQ(r.min, source->min);
        EXPECT_EQ(r.max, source->max);
        EXPECT_EQ(r.readOnly, source->readOnly);
        EXPECT_EQ(r.lockedWhileRunning, source->lockedWhileRunning);
    }
    EXPECT_NE(drive.currentMotorParams.find("Ixd"), nullptr);
    // Added although the profile has its own "Surface Constant": names are matched by their exact
    // text, so these are two separate rows.
    EXPECT_NE(drive.currentMotorParams.find("SURFACE_CONSTANT"), nullptr);
    // NPVolts is stored under its mapped name NAMEPLATE_VOLTAGE, so no row with the drive's name
    // is added.
    EXPECT_EQ(drive.currentMotorParams.find("NPVolts"), nullptr);
}

// The round trip of raw values: every 16-bit word, at every scale of the tables, signed and unsigned,
// comes back unchanged through the value a client sees, both in a virtual row and on the wire.
TEST_F(Tables, EveryRawWordSurvivesRawValueRawAtEveryScale) {
    AB525 drive("10.0.0.5", "Pump", "", "micro800", 1000);
    // The scales that occur in the tables. 0.05 is the one below 1, where a single raw step is
    // worth 20 displayed units.
    for (const float scale : {1.0f, 10.0f, 100.0f, 1000.0f, 10000.0f, 500.0f, 0.05f}) {
        for (const std::uint8_t type : {VFD::Parameter::INT16, VFD::Parameter::UINT16, VFD::Parameter::REAL32})
            for (const bool signedRow : {false, true}) {
                SCOPED_TRACE("scale " + std::to_string(scale) + " type " + std::to_string(type) +
                             (signedRow ? " signed" : " unsigned"));
                // The range chooses the reading: from the lowest raw value of the reading to its highest.
                const float lo = signedRow ? static_cast<float>(-32768.0 / scale) : 0.0f;
                // At scale 10 the signed row runs from -3276.8 to 3276.7 and the unsigned one from
                // 0 to 6553.5, so no word falls outside the row's range and the limit further down
                // has no reason to move any.
                const float hi = static_cast<float>((signedRow ? 32767.0 : 65535.0) / scale);
                // The wire row has to be a 16-bit type for the two-byte comparison below, so INT16
                // takes the place of REAL32. The held row keeps the real type.
                const VFD::Parameter wire{410,   scale, type == VFD::Parameter::REAL32 ? VFD::Parameter::INT16 : type,
                                          "w",   lo,    hi,
                                          false, false, false};
                VFD::Parameter held{0, scale, type, "v", lo, hi, false, false, true};
                int wrong = 0;
                // The counter is wider than the word: a 16-bit one would wrap from 0xFFFF to 0 and
                // never end the loop. Five failures are enough to show a broken combination
                // without printing thousands.
                for (std::uint32_t w = 0; w <= 0xFFFF && wrong < 5; ++w) {
                    const auto word = static_cast<std::uint16_t>(w);
                    held.number = word;
                    const float value = held.getValue();
                    VFD::Parameter back = held;
                    back.setValue(value);
                    if (back.number != word) {
                        ++wrong;
                        ADD_FAILURE() << "virtual word " << w << " came back as " << back.number;
                    }
                    // What a drive row reads is what a virtual row shows, and goes back out as the same bytes.
                    const Bytes bytes{static_cast<std::uint8_t>(w & 0xFF), static_cast<std::uint8_t>(w >> 8)};
                    // Decodes the same word from its two bytes, low byte first.
                    const auto read = drive.decodeParameterValue(wire, bytes.data(), bytes.size());
                    // Left out for REAL32, where the wire row has another type than the held one.
                    if (type != VFD::Parameter::REAL32 && read != value) {
                        ++wrong;
                        ADD_FAILURE() << "word " << w << " reads " << *read << ", held " << value;
                    }
                    // encodeParameterValue takes the raw number and not the displayed value, so
                    // the scale is applied here, in double to keep the product from losing digits.
                    const auto sent = AB525::encodeParameterValue(wire, static_cast<double>(*read) * wire.exactScale());
                    if (!sent || *sent != bytes) {
                        ++wrong;
                        ADD_FAILURE() << "word " << w << " was sent changed";
                    }
                    // Within the row's range a write leaves it as it is.
                    VFD::Parameter limitedBack = held;
                    // The fallback gives the comparison below a value to work on when limited
                    // returns nothing.
                    limitedBack.setValue(held.limited(value).value_or(-1.0f));
                    if (limitedBack.number != word) {
                        ++wrong;
                        ADD_FAILURE() << "word " << w << " was limited";
                    }
                }
            }
    }
}

// Every row of every group, its motor-profile copies included: a dense sample of words survives the row's
// own conversion, and a word within the row's range is not moved by the limit of a write.
TEST_F(Tables, EveryTableRowKeepsItsWords) {
    AB525 drive("10.0.0.5", "Pump", "", "micro800", 1000);
    // Has to come before the loop, so that the rows copied into the motor profile are covered as
    // well.
    drive.ensureMotorParameters();
    for (auto* g : drive.groups) {
        // Taken by value: the test overwrites the word and the virtual flag of its copy, and the
        // drive's rows stay as they were.
        for (VFD::Parameter row : g->parameters) {
            SCOPED_TRACE(std::string(g->groupId()) + "/" + row.name);
            // A device row's number names a parameter. Marked virtual, the copy treats it as the
            // held word, so one conversion check serves both kinds of row.
            row.isVirtual = true;
            const bool unsignedReading = row.min >= 0;
            // The row's limits as raw words. Start Boost, 0 to 25 at scale 10, gives 0 to 250.
            const double lo = std::round(static_cast<double>(row.min) * row.exactScale());
            const double hi = std::round(static_cast<double>(row.max) * row.exactScale());
            int wrong = 0;
            // Checks every word near both ends, where the limits and the sign change matter, and
            // every seventh one between, which keeps the run short over all rows.
            for (std::uint32_t w = 0; w <= 0xFFFF && wrong < 5; w += (w < 300 || w > 65235) ? 1 : 7) {
                row.number = static_cast<std::uint16_t>(w);
                const float value = row.getValue();
                VFD::Parameter back = row;
                back.setValue(value);
                if (back.number != w) {
                    ++wrong;
                    ADD_FAILURE() << "word " << w << " came back as " << back.number;
                }
                const double reading = unsignedReading ? w : static_cast<std::int16_t>(w);
                // The round trip above holds for words outside the row's range too; only the limit
                // is skipped for them, because it is meant to move them. For Start Boost the word
                // 250 is still checked and 251 is not.
                if (reading < lo || reading > hi) continue;
                back.setValue(row.limited(value).value_or(-1.0f));
                if (back.number != w) {
                    ++wrong;
                    ADD_FAILURE() << "word " << w << " within range was limited";
                }
            }
        }
    }
}

// Decimal text as a client types it stores as that decimal, not one step below.
TEST_F(Tables, DecimalTextStoresAsWritten) {
    AB525 drive("10.0.0.5", "Pump", "", "micro800", 1000);
    // Needed for the cases "Cooling Factor", "Current Loop" and "Logic Preset 0", which are in
    // CURRENT_MOTOR only once the copies have been added.
    drive.ensureMotorParameters();
    struct Case {
        const char* row;
        const char* text;
        float shown;
    } cases[] = {{"NAMEPLATE_VOLTAGE", "230.7", 230.7f}, {"OVERLOAD_CURRENT", "0.29", 0.29f},
                 {"IR_VOLTAGE", "0.0003", 0.0003f},      {"COOLING_FACTOR", "1.999", 1.999f},
                 {"Cooling Factor", "2", 2.0f},          {"Time Constant", "20", 20.0f},
                 {"Current Loop", "123.4", 123.4f},      {"Logic Preset 0", "40000", 40000.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        // The nearest float to 0.29 lies slightly below it, so times 100 it is just under 29.
        // Cutting that off would store 28 and show 0.28; storing has to round to the nearest step.
        const float typed = std::strtof(c.text, nullptr);
        ASSERT_TRUE(drive.setVirtualValue("CURRENT_MOTOR", c.row, typed));
        const float stored = *drive.virtualValue("CURRENT_MOTOR", c.row);
        // Exact equality is intended: a stored word shown again must give the same float as the
        // decimal the client typed.
        EXPECT_EQ(stored, c.shown);
        // Stored again, it stays.
        ASSERT_TRUE(drive.setVirtualValue("CURRENT_MOTOR", c.row, stored));
        EXPECT_EQ(*drive.virtualValue("CURRENT_MOTOR", c.row), c.shown);
    }
}

// A row whose minimum is not negative reads its word unsigned, whatever its type code; one whose minimum is
// negative reads it as two's complement. Each has one raw range, and a refusal names the bound it broke.
TEST_F(Tables, TheRawRangeOfARow) {
    const VFD::Parameter& preset = AB525TimingParams::STP_LOGIC[0];
    const VFD::Parameter& freq = AB525TimingParams::PRESET_FREQ[0];
    // The row "Cooling Factor", whose scale of 1000 puts the largest word at 65.535, the same as
    // its own maximum.
    const VFD::Parameter& cooling = VFD::TEMPERATURE[3];
    const VFD::Parameter around{1, 1, VFD::Parameter::INT16, "around", -100, 100, false, false, false};
    // Its type code says unsigned, but the negative minimum makes the word signed, so it holds
    // -3276.8 to 3276.7.
    const VFD::Parameter tenths{1, 10, VFD::Parameter::UINT16, "tenths", -50, 50, false, false, false};
    // A row holds a value when the scaled value, rounded, fits its 16-bit reading; min and max
    // play no part. Frequency Preset 0 therefore holds 655.35 although its maximum is 500.
    // Rounding sets the edges: 65535.4 still becomes 65535, while 65535.5 becomes 65536 and is
    // refused.
    struct Holds {
        const VFD::Parameter* row;
        float value;
        bool held;
    } holds[] = {
        {&preset, 40000.0f, true},   {&preset, 65535.4f, true},       {&preset, 0.0f, true},
        {&preset, -0.4f, true},      {&preset, 65535.5f, false},      {&preset, -1.0f, false},
        {&preset, -32768.0f, false}, {&preset, std::nanf(""), false}, {&freq, 655.35f, true},
        {&freq, -0.01f, false},      {&freq, 1000.0f, false},         {&cooling, 65.535f, true},
        {&cooling, 65.536f, false},  {&cooling, -0.001f, false},      {&around, -32768.0f, true},
        {&around, 32767.0f, true},   {&around, 32768.0f, false},      {&around, -32769.0f, false},
        {&around, 40000.0f, false},  {&tenths, -3276.8f, true},       {&tenths, 3276.7f, true},
        {&tenths, 3276.8f, false},
    };
    for (const auto& h : holds) EXPECT_EQ(h.row->holds(h.value), h.held) << h.row->name << " " << h.value;

    // The bound in the text is the raw end divided by the scale, in the units the client typed:
    // 65535 / 100 = 655.35. Infinity is reported as above the maximum, and NaN, which lies on
    // neither side, has a text of its own.
    struct Refusal {
        const VFD::Parameter* row;
        float value;
        const char* reason;
    } refusals[] = {
        {&preset, 70000.0f, "Logic Preset 0 value 70000 is above the raw maximum 65535 of the row"},
        {&preset, -1.0f, "Logic Preset 0 value -1 is below the raw minimum 0 of the row"},
        {&freq, 1000.0f, "Frequency Preset 0 value 1000 is above the raw maximum 655.35 of the row"},
        {&freq, -3.0f, "Frequency Preset 0 value -3 is below the raw minimum 0 of the row"},
        {&cooling, 70.0f, "Cooling Factor value 70 is above the raw maximum 65.535 of the row"},
        {&around, -40000.0f, "around value -40000 is below the raw minimum -32768 of the row"},
        {&around, 40000.0f, "around value 40000 is above the raw maximum 32767 of the row"},
        {&preset, std::nanf(""), "Logic Preset 0 value nan is not a number"},
        {&preset, std::numeric_limits<float>::infinity(),
         "Logic Preset 0 value inf is above the raw maximum 65535 of the row"},
    };
    for (const auto& r : refusals) EXPECT_EQ(r.row->outsideRawRange(r.value), r.reason);

    // The words of each reading: the bits are the same, the value is that of the row's reading.
    struct Word {
        const VFD::Parameter* row;
        std::uint16_t word;
        float value;
    } words[] = {
        {&preset, 40000, 40000.0f}, {&preset, 65535, 65535.0f},   {&freq, 0x9C40, 400.0f},
        {&around, 65535, -1.0f},    {&around, 0x8000, -32768.0f}, {&tenths, 0xFFFB, -0.5f},
    };
    // The same bits under each row's reading: 0x9C40 is 40000, at scale 100 it shows 400; 0xFFFB
    // is -5 in two's complement, at scale 10 it shows -0.5.
    for (const auto& w : words) EXPECT_EQ(w.row->valueOfWord(w.word), w.value) << w.row->name << " " << w.word;

    // The limit of a write: held to min..max in the row's one reading.
    EXPECT_EQ(preset.limited(40000.0f), 40000.0f);
    EXPECT_EQ(preset.limited(70000.0f), 65535.0f) << "beyond the raw range: the nearer end";
    EXPECT_EQ(preset.limited(-40000.0f), 0.0f);
    EXPECT_EQ(preset.limited(-1.0f), 0.0f) << "no other reading of the same bits";
    // Start Boost is limited by its own range of 0 to 25, long before the raw range would end at
    // 6553.5.
    EXPECT_EQ(AB525StartStopParams::START_BOOST.limited(30.0f), 25.0f);
    EXPECT_EQ(AB525StartStopParams::START_BOOST.limited(-5.0f), 0.0f);
    // 65500 has the same 16 bits as -36, which would lie within the range. The value is limited as
    // the number it is, so it ends at the maximum of 100.
    EXPECT_EQ(around.limited(65500.0f), 100.0f);
    EXPECT_EQ(around.limited(-200.0f), -100.0f);
    EXPECT_EQ(around.limited(-36.0f), -36.0f);
    // 12.34 at scale 10 is 123.4, which rounds to the word 123 and shows 12.3.
    EXPECT_EQ(AB525StartStopParams::START_BOOST.limited(12.34f), 12.3f) << "to the nearest step";
    EXPECT_EQ(freq.limited(0.29f), 0.29f);
    // There is no nearest value for infinity, so the result is empty instead of the row's maximum;
    // callers have to handle that.
    EXPECT_FALSE(freq.limited(std::numeric_limits<float>::infinity()));

    // A virtual row with a negative minimum keeps a negative value.
    VFD::Parameter held = around;
    // From here the number field is the held word and no longer parameter number 1.
    held.isVirtual = true;
    held.setValue(-36.0f);
    // 65536 - 36 = 65500, which is 0xFFDC.
    EXPECT_EQ(held.number, 0xFFDC);
    EXPECT_EQ(held.getValue(), -36.0f);
}

TEST_F(Tables, LogicPresetTravelsAsItsLow16BitsAndReadsBackUnsigned) {
    // 40000 goes out as its low 16 bits and reads back as 40000: the row's minimum is 0.
    auto data = AB525::encodeParameterValue(AB525TimingParams::STP_LOGIC[0], 40000.0f);
    // Asserted first, because the lines below dereference the result.
    ASSERT_TRUE(data);
    // 40000 is 0x9C40, and the low byte goes out first.
    EXPECT_EQ(toHex(*data), "40 9C");
    AB525 drive("10.0.0.5", "Pump", "", "micro800", 1000);
    // Read as a signed word the same two bytes would give -25536.
    EXPECT_EQ(drive.decodeParameterValue(AB525TimingParams::STP_LOGIC[0], data->data(), data->size()), 40000.0f);
    // The acceleration time of 400 s is raw 40000 on the wire, and reads back 400.
    data = AB525::encodeParameterValue(AB525StartStopParams::ACCEL_TIME, 40000.0);
    ASSERT_TRUE(data);
    // Encoding took the raw 40000 as it was, while decoding applies the scale: 40000 / 100 = 400.
    // A signed reading would have shown -255.36 s here.
    EXPECT_EQ(drive.decodeParameterValue(AB525StartStopParams::ACCEL_TIME, data->data(), data->size()), 400.0f);
}
