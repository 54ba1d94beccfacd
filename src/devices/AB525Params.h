/*
 * Keeps the drive's parameters as compile-time rows in six classes, each extending one VFD
 * parameter group. Each class copies its rows into a fresh vector through its own
 * getAllParameters(), and AB525Params inherits all six, so the AB525 driver can use a row such as
 * STOP_MODE by its bare name. Since every one of those bases declares getAllParameters(), a call
 * through the driver has to name the class it wants. A constant does not enter a list by itself: a
 * new row must be declared and also be covered by its class's getAllParameters().
 */
#pragma once
// The PowerFlex 525 parameter rows. Row names are keys of stored profiles and logs: never
// rename one. List order is display and poll order.

#include <vector>

#include "devices/VFD.h"

namespace ab525rows {
// Marks a row as 16 bits on the wire. The encoder keeps the low 16 bits of the rounded value, so
// rows can run to 65535 (0xFFFF) although a signed 16-bit number ends at 32767.
inline constexpr std::uint8_t I16 = VFD::Parameter::INT16;
// Used by the three unnamed rows that close the general list, which hold floats and are not cut to
// 16 bits.
inline constexpr std::uint8_t R32 = VFD::Parameter::REAL32;
}  // namespace ab525rows

// Static constexpr members are implicitly inline, so the rows need no separate definition however
// many units include them. The initialisers go by position: two of the trailing flags swapped by
// mistake would still compile.
class AB525GeneralParams : public VFD::GeneralParams {
public:
    // The constant and the row text differ here: stored profiles and logs know this row as "Set
    // Frequency", not FREQ_CMD. COMMAND_FREQ has the same scale, range and flags, so number and
    // text are what tell the two apart.
    static constexpr VFD::Parameter FREQ_CMD{1, 100, ab525rows::I16, "Set Frequency", 0, 500, true, true, false};
    static constexpr VFD::Parameter COMMAND_FREQ{2,    100,  ab525rows::I16, "Commanded Frequency", 0, 500,
                                                 true, true, false};
    static constexpr VFD::Parameter OUTPUT_CURRENT{3, 100, ab525rows::I16, "Output Current", 0, 10, true, true, false};
    static constexpr VFD::Parameter OUTPUT_VOLTAGE{4, 10, ab525rows::I16, "Output Voltage", 0, 655, true, true, false};
    static constexpr VFD::Parameter OUTPUT_RPM{15, 1, ab525rows::I16, "Output RPM", 0, 10000, true, true, false};
    static constexpr VFD::Parameter OUTPUT_POWER{17, 10, ab525rows::I16, "Output Power", 0, 50000, true, true, false};
    // The one drive-numbered row written out here with its last flag set. Its number, 382
    // (0x017E), does not fit in one byte, which is why parameterPath() takes 16 bits.
    static constexpr VFD::Parameter TORQUE_CURRENT{382, 100, ab525rows::I16, "Torque Current", 0, 10, true, true, true};
    static std::vector<VFD::Parameter> getAllParameters();
};

// Declared in list order, not number order: 43 to 47 come before 41 and 42, and 586 before 585.
// Sorting these by number would change the order that getAllParameters() hands out.
class AB525StartStopParams : public VFD::StartStopParams {
public:
    static constexpr VFD::Parameter MIN_FREQUENCY{43, 100, ab525rows::I16, "Min Frequency", 0, 600, true, false, false};
    static constexpr VFD::Parameter MAX_FREQUENCY{44, 100, ab525rows::I16, "Max Frequency", 0, 600, true, false, false};
    // An option number, not a quantity, hence the scale of 1: a fraction has no meaning here, and
    // the encoder would round it to a neighbouring option.
    static constexpr VFD::Parameter STOP_MODE{45, 1, ab525rows::I16, "Stop Mode", 0, 11, true, false, false};
    static constexpr VFD::Parameter START_SOURCE{46, 1, ab525rows::I16, "Start Source", 0, 5, true, false, false};
    static constexpr VFD::Parameter SPEED_REF{47, 1, ab525rows::I16, "Speed Reference", 0, 16, true, false, false};
    // At a scale of 100, the upper limit of 600 becomes 60000 raw, which fits in 16 bits as an
    // unsigned number but not as a signed one.
    static constexpr VFD::Parameter ACCEL_TIME{41,   100,   ab525rows::I16, "Acceleration Time", 0, 600,
                                               true, false, false};
    static constexpr VFD::Parameter DECEL_TIME{42,   100,   ab525rows::I16, "Deceleration Time", 0, 600,
                                               true, false, false};
    // From here to STABLE_BREAK all three flags are false, unlike the seven rows above. A row
    // moved between the two runs needs its flags looked at again.
    static constexpr VFD::Parameter START_BOOST{531, 10, ab525rows::I16, "Start Boost", 0, 25, false, false, false};
    static constexpr VFD::Parameter BREAK_VOLTAGE{532,   10,    ab525rows::I16, "Breaking Voltage", 0, 100,
                                                  false, false, false};
    static constexpr VFD::Parameter TRANSITION_FREQ{533,   10,    ab525rows::I16, "Break Frequency Threshold", 0, 500,
                                                    false, false, false};
    static constexpr VFD::Parameter CURRENT_LOOP{580,   10,    ab525rows::I16, "Current Loop", 0,
                                                 65535, false, false,          false};
    static constexpr VFD::Parameter STABLE1{583, 1, ab525rows::I16, "Stable 1", 0, 100, false, false, false};
    static constexpr VFD::Parameter STABLE2{584, 1, ab525rows::I16, "Stable 2", 0, 100, false, false, false};
    static constexpr VFD::Parameter STEPLOAD{586, 1, ab525rows::I16, "Step Load", 0, 10000, false, false, false};
    static constexpr VFD::Parameter STABLE_BREAK{585, 10, ab525rows::I16, "Stable Break", 0, 100, false, false, false};
    static std::vector<VFD::Parameter> getAllParameters();
};

// The array index is the preset or step number, and the drive number is a fixed base plus that
// index. Keep each table contiguous so that this holds: PRESET_FREQ[7] is 410 + 7 = 417.
class AB525TimingParams : public VFD::TimingParams {
public:
    static constexpr VFD::Parameter PRESET_FREQ[16] = {
        {410, 100, ab525rows::I16, "Frequency Preset 0", 0, 500, true, false, false},
        {411, 100, ab525rows::I16, "Frequency Preset 1", 0, 500, true, false, false},
        {412, 100, ab525rows::I16, "Frequency Preset 2", 0, 500, true, false, false},
        {413, 100, ab525rows::I16, "Frequency Preset 3", 0, 500, true, false, false},
        {414, 100, ab525rows::I16, "Frequency Preset 4", 0, 500, true, false, false},
        {415, 100, ab525rows::I16, "Frequency Preset 5", 0, 500, true, false, false},
        {416, 100, ab525rows::I16, "Frequency Preset 6", 0, 500, true, false, false},
        {417, 100, ab525rows::I16, "Frequency Preset 7", 0, 500, true, false, false},
        {418, 100, ab525rows::I16, "Frequency Preset 8", 0, 500, true, false, false},
        {419, 100, ab525rows::I16, "Frequency Preset 9", 0, 500, true, false, false},
        {420, 100, ab525rows::I16, "Frequency Preset 10", 0, 500, true, false, false},
        {421, 100, ab525rows::I16, "Frequency Preset 11", 0, 500, true, false, false},
        {422, 100, ab525rows::I16, "Frequency Preset 12", 0, 500, true, false, false},
        {423, 100, ab525rows::I16, "Frequency Preset 13", 0, 500, true, false, false},
        {424, 100, ab525rows::I16, "Frequency Preset 14", 0, 500, true, false, false},
        {425, 100, ab525rows::I16, "Frequency Preset 15", 0, 500, true, false, false},
    };
    // Step i has its logic word at 180 + i and its time at 190 + i, so step 5 uses 185 and 195.
    // The words span the full 16 bits at scale 1, and a float carries whole numbers of that size
    // exactly.
    static constexpr VFD::Parameter STP_LOGIC[8] = {
        {180, 1, ab525rows::I16, "Logic Preset 0", 0, 65535, true, false, false},
        {181, 1, ab525rows::I16, "Logic Preset 1", 0, 65535, true, false, false},
        {182, 1, ab525rows::I16, "Logic Preset 2", 0, 65535, true, false, false},
        {183, 1, ab525rows::I16, "Logic Preset 3", 0, 65535, true, false, false},
        {184, 1, ab525rows::I16, "Logic Preset 4", 0, 65535, true, false, false},
        {185, 1, ab525rows::I16, "Logic Preset 5", 0, 65535, true, false, false},
        {186, 1, ab525rows::I16, "Logic Preset 6", 0, 65535, true, false, false},
        {187, 1, ab525rows::I16, "Logic Preset 7", 0, 65535, true, false, false},
    };
    // Must stay the same length as STP_LOGIC, since the two tables pair up by index. At a scale of
    // 10, a time of 99.9 is 999 raw.
    static constexpr VFD::Parameter STP_LOGIC_TIME[8] = {
        {190, 10, ab525rows::I16, "Logic Time 0", 0, 999, true, false, false},
        {191, 10, ab525rows::I16, "Logic Time 1", 0, 999, true, false, false},
        {192, 10, ab525rows::I16, "Logic Time 2", 0, 999, true, false, false},
        {193, 10, ab525rows::I16, "Logic Time 3", 0, 999, true, true, false},
        {194, 10, ab525rows::I16, "Logic Time 4", 0, 999, true, false, false},
        {195, 10, ab525rows::I16, "Logic Time 5", 0, 999, true, false, false},
        {196, 10, ab525rows::I16, "Logic Time 6", 0, 999, true, false, false},
        {197, 10, ab525rows::I16, "Logic Time 7", 0, 999, true, false, false},
    };
    static std::vector<VFD::Parameter> getAllParameters();
};

// Currents here have a scale of 10, but OUTPUT_CURRENT has 100: 2.5 is 25 raw in NP_FLA and 250
// raw there. Compare such rows after scaling, not by their raw values.
class AB525NameplateParams : public VFD::NameplateParams {
public:
    static constexpr VFD::Parameter NP_VOLTS{31, 1, ab525rows::I16, "NPVolts", 0, 655, true, false, false};
    static constexpr VFD::Parameter NP_HZ{32, 1, ab525rows::I16, "NPHz", 0, 500, true, false, false};
    static constexpr VFD::Parameter NP_RPM{36, 1, ab525rows::I16, "NPRPM", 0, 10000, true, false, false};
    static constexpr VFD::Parameter OL_CURRENT{33, 10, ab525rows::I16, "OLCurrent", 0, 10, true, false, false};
    static constexpr VFD::Parameter NP_FLA{34, 10, ab525rows::I16, "NPFLA", 0, 10, true, false, false};
    static constexpr VFD::Parameter NP_POLES{35, 1, ab525rows::I16, "NPPOLES", 0, 40, true, false, false};
    static constexpr VFD::Parameter NP_POWER{37, 100, ab525rows::I16, "NPPOWER", 0, 50000, true, false, false};
    static std::vector<VFD::Parameter> getAllParameters();
};

// Scales differ inside the group: 1.5 is 150 raw for IXD but 15 raw for BEMF. TORQUE_PERF appears
// to users and in logs as "Drive Mode".
class AB525CharacteristicParams : public VFD::CharacteristicParams {
public:
    static constexpr VFD::Parameter IR_VOLTAGE{501, 100, ab525rows::I16, "IR Voltage", 0, 655, true, false, false};
    static constexpr VFD::Parameter IXD{502, 100, ab525rows::I16, "Ixd", 0, 655, true, false, false};
    static constexpr VFD::Parameter IXQ{503, 100, ab525rows::I16, "Ixq", 0, 655, true, false, false};
    static constexpr VFD::Parameter BEMF{504, 10, ab525rows::I16, "BEMF", 0, 600, true, false, false};
    static constexpr VFD::Parameter TORQUE_PERF{39, 1, ab525rows::I16, "Drive Mode", 0, 5, true, false, false};
    static std::vector<VFD::Parameter> getAllParameters();
};

// Mixes one setting with readings: AUTOTUNE has its second flag clear, while the two fault rows
// and the bus voltage have it set.
class AB525ConfigParams : public VFD::ConfigParams {
public:
    static constexpr VFD::Parameter AUTOTUNE{40, 1, ab525rows::I16, "Autotune", 0, 2, true, false, false};
    static constexpr VFD::Parameter FAULT1_CODE{7, 1, ab525rows::I16, "Fault 1 Code", 0, 127, true, true, false};
    static constexpr VFD::Parameter FAULT_STATUS{394, 1, ab525rows::I16, "Fault Status", 0, 999, true, true, false};
    static constexpr VFD::Parameter BUS_VOLTAGE{5, 1, ab525rows::I16, "Bus Voltage", 0, 655, true, true, false};
    static std::vector<VFD::Parameter> getAllParameters();
};

// Holds no rows at run time: the drive puts each getAllParameters() list into its own groups.
class AB525Params : public AB525GeneralParams,
                    public AB525NameplateParams,
                    public AB525CharacteristicParams,
                    public AB525ConfigParams,
                    public AB525StartStopParams,
                    public AB525TimingParams {};

inline std::vector<VFD::Parameter> AB525GeneralParams::getAllParameters() {
    using ab525rows::R32;
    // The last three rows carry number 0, so a number does not identify a row in this list and a
    // search for 0 would stop at the first match. They have no constants either, which leaves the
    // text as their key. "Power Loss" is the one row written out here whose range goes below zero.
    return {FREQ_CMD,
            COMMAND_FREQ,
            OUTPUT_CURRENT,
            OUTPUT_VOLTAGE,
            OUTPUT_RPM,
            OUTPUT_POWER,
            TORQUE_CURRENT,
            VFD::GeneralParams::MOTOR_ON,
            VFD::GeneralParams::ENABLE_CONTROL_BAR,
            VFD::GeneralParams::DIRECTION,
            {0, 10, R32, "Torque", 0, 6553, true, true, true},
            {0, 1, R32, "Input Power", 0, 65535, true, true, true},
            {0, 1, R32, "Power Loss", -65535, 65535, true, true, true}};
}

inline std::vector<VFD::Parameter> AB525StartStopParams::getAllParameters() {
    // The vector holds copies, so a caller may alter its list without touching the constants. The
    // same is true of the other groups.
    return {MIN_FREQUENCY, MAX_FREQUENCY,   STOP_MODE,    START_SOURCE, SPEED_REF, ACCEL_TIME, DECEL_TIME,  START_BOOST,
            BREAK_VOLTAGE, TRANSITION_FREQ, CURRENT_LOOP, STABLE1,      STABLE2,   STEPLOAD,   STABLE_BREAK};
}

inline std::vector<VFD::Parameter> AB525TimingParams::getAllParameters() {
    // Gives 16 + 8 + 8 = 32 rows: presets at 0 to 15, logic words at 16 to 23, times at 24 to 31.
    // STP_LOGIC_TIME[2] is therefore at 24 + 2 = 26. The bounds come from the arrays, so a longer
    // table needs no change here, but a size raised without new initialisers would add blank rows.
    std::vector<VFD::Parameter> rows(std::begin(PRESET_FREQ), std::end(PRESET_FREQ));
    rows.insert(rows.end(), std::begin(STP_LOGIC), std::end(STP_LOGIC));
    rows.insert(rows.end(), std::begin(STP_LOGIC_TIME), std::end(STP_LOGIC_TIME));
    return rows;
}

inline std::vector<VFD::Parameter> AB525NameplateParams::getAllParameters() {
    // Poles follow the currents as in the declarations, although NP_RPM (36) stands before
    // OL_CURRENT (33).
    return {NP_VOLTS, NP_HZ, NP_RPM, OL_CURRENT, NP_FLA, NP_POLES, NP_POWER};
}

inline std::vector<VFD::Parameter> AB525CharacteristicParams::getAllParameters() {
    return {IR_VOLTAGE, IXD, IXQ, BEMF, TORQUE_PERF};
}

inline std::vector<VFD::Parameter> AB525ConfigParams::getAllParameters() {
    return {AUTOTUNE, FAULT1_CODE, FAULT_STATUS, BUS_VOLTAGE};
}
