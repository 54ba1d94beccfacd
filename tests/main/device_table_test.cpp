/*
 * Checks the device table by value: which two entries it holds and in what order, how text is
 * searched without regard to ASCII case, which entry and keyword an answer's name selects, and
 * what name is shown for a device that gave none. The tests share no state; those that need a
 * table build a fresh one. Order matters in the matching cases, because an answer can fit several
 * entries or keywords and the earlier one has to win.
 */
#include <gtest/gtest.h>

// Keeps in-process record logs off the host's USB storage.
#include "logger/testing/FakeUsbPlatform.h"

#include "app/DeviceTable.h"

namespace {

TEST(DeviceTable, TwoEntriesDriveFirst) {
    auto table = makeDeviceTable();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].name, "POWERFLEX525");
    EXPECT_EQ(table[0].type, "AB525");
    EXPECT_EQ(table[0].keywords, (std::vector<std::string>{"powerflex"}));
    EXPECT_EQ(table[1].name, "COMPACTLOGIX");
    EXPECT_EQ(table[1].type, "PLC");
    EXPECT_EQ(table[1].keywords, (std::vector<std::string>{"logix", "L32"}));
    EXPECT_EQ(deviceKind(table[0]), "VFD");
    EXPECT_EQ(deviceKind(table[1]), "PLC");
}

TEST(DeviceTable, ContainsIgnoreCase) {
    struct Case {
        std::string text, part;
        bool expected;
    };
    // An empty part is found in "abc" but not in an empty text. In "\xc4\xb0L32" the two leading
    // non-ASCII bytes must be stepped over unchanged for "l32" to be found behind them.
    const std::vector<Case> cases = {
        {"PowerFlex 525", "powerflex", true},
        {"POWERFLEX", "powerflex", true},
        {"pOwErFlEx", "POWERFLEX", true},
        {"Power Flex", "powerflex", false},
        {"abc", "", true},
        {"", "", false},
        {"", "a", false},
        {"ab", "abc", false},
        {"\xc4\xb0L32", "l32", true},
        {"\xc3\x84", "\xc3\xa4", false},  // only ASCII letters fold
    };
    for (const auto& c : cases)
        EXPECT_EQ(containsIgnoreCase(c.text, c.part), c.expected) << "'" << c.text << "' / '" << c.part << "'";
}

TEST(DeviceTable, MatchTable) {
    auto table = makeDeviceTable();
    struct Case {
        DeviceData answer;
        const char* type;  // nullptr: no match
        const char* keyword;
    };
    const std::vector<Case> cases = {
        {{"10.0.0.1", "PowerFlex 525 2P 480V"}, "AB525", "powerflex"},
        {{"10.0.0.2", "POWERFLEX 525"}, "AB525", "powerflex"},
        {{"10.0.0.3", "1769-L32E Logix5332E"}, "PLC", "logix"},  // "logix" is tried before "L32"
        {{"10.0.0.4", "1769-l32e"}, "PLC", "L32"},
        {{"10.0.0.5", "ACME Servo 9000"}, nullptr, ""},
        {{"10.0.0.6", ""}, nullptr, ""},                                      // the display name is the address
        {{"10.0.0.7", "PowerFlex with Logix inside"}, "AB525", "powerflex"},  // first entry wins
    };
    for (const auto& c : cases) {
        DeviceMatch m = matchDevice(table, c.answer);
        if (c.type == nullptr) {
            EXPECT_EQ(m.item, nullptr) << c.answer.name;
        } else {
            // Stops the test on a missing match, since the next lines dereference m.item. The
            // keyword is expected in the table's spelling: "POWERFLEX 525" yields "powerflex".
            ASSERT_NE(m.item, nullptr) << c.answer.name;
            EXPECT_EQ(m.item->type, c.type) << c.answer.name;
            EXPECT_EQ(m.keyword, c.keyword) << c.answer.name;
        }
    }
}

TEST(DeviceTable, DisplayNameFallsBackToTheAddress) {
    EXPECT_EQ(displayName({"10.1.2.3", ""}), "10.1.2.3");
    EXPECT_EQ(displayName({"10.1.2.3", "Drive"}), "Drive");
}

}  // namespace
