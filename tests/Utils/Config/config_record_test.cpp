// The settings record text: writing, reading, every key, bad values and unknown keys.

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

#include "ConfigTestSupport.h"
#include "Utils/Config/Config.h"
#include "logger/testing/FakeUsbPlatform.h"

namespace {

using Data = Config::ConfigData;

using configtest::kDefaults;

// The defaults text with one pair replaced.
std::string defaultsWith(const std::string& key, const std::string& value, const std::string& base = kDefaults) {
    // The added semicolons let the first and last pairs be found like the others, and stop a key
    // from matching the tail of a longer one. With "a=1;b=2", key b and value 3, the text is
    // ";a=1;b=2;", the match is at 4 and the pair ends at 8, so the result is "a=1;b=3". The key
    // must be present in the base text.
    std::string text = ";" + base + ";";
    const std::size_t at = text.find(";" + key + "=");
    const std::size_t end = text.find(';', at + 1);
    text.replace(at + 1, end - at - 1, key + "=" + value);
    return text.substr(1, text.size() - 2);
}

// Applies a record to default settings with std::cerr captured.
struct Applied {
    bool ok;
    // The settings after the attempt, filled in even when the record failed, so tests can see what
    // had been applied by then.
    Data data;
    std::string err;
};

// The settings come in by value, so the caller's own copy stays as it was and can be compared with
// the result.
Applied applyTo(const std::string& record, Data data = {}) {
    std::ostringstream err;
    auto* old = std::cerr.rdbuf(err.rdbuf());
    const bool ok = data.applyRecord(record);
    // Restored before the local stream goes away, or std::cerr would be left pointing at a dead
    // buffer.
    std::cerr.rdbuf(old);
    return {ok, data, err.str()};
}

TEST(SettingsRecord, DefaultsText) {
    EXPECT_EQ(Data{}.toRecord(), kDefaults);
    EXPECT_EQ(kDefaults.back(), '0');  // no ";" after model's value
}

TEST(SettingsRecord, EveryKeyIsReadAndWrittenBack) {
    struct Case {
        std::string key, value, written;
    };
    const Case cases[] = {
        {"deviceName", "Line 4 gateway", "Line 4 gateway"},
        {"serverIP", "192.168.1.20", "192.168.1.20"},
        {"serverPort", "8080", "8080"},
        {"isLoggingEnabled", "0", "0"},
        {"logLocation", "usb", "usb"},
        {"logInterval", "-15", "-15"},
        {"doWhatWhenFull", "stop", "stop"},
        {"logVFDs", "0", "0"},
        {"logPLCs", "0", "0"},
        {"showPLCs", "0", "0"},
        {"showVFDs", "0", "0"},
        {"enableWiFi", "0", "0"},
        {"enableEthernet", "0", "0"},
        {"enableBluetooth", "0", "0"},
        {"enablePeriodicScan", "1", "1"},
        {"scanInterval", "0", "0"},
        {"firmwareVersion", "3.1.4", "3.1.4"},
        {"serialNumber", "SN-77", "SN-77"},
        {"model", "Other", "Other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto r = applyTo(c.key + "=" + c.value);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.err, "");
        // Compares the whole record and not just the one key, so a value stored in the wrong field
        // fails too.
        EXPECT_EQ(r.data.toRecord(), defaultsWith(c.key, c.written));
    }
}

TEST(SettingsRecord, AFullRecordRoundTrips) {
    Data d;
    d.deviceName = "é gateway=2";
    // Reading a record checks only that the port is an integer. The range of 1 to 65535 belongs to
    // the commands, so -1 survives here.
    d.serverPort = -1;
    d.scanInterval = 2147483647;
    // Written as a subtraction because 2147483648 does not fit an int, so its negation would not
    // be an int literal.
    d.logInterval = -2147483647 - 1;
    d.logPLCs = false;
    d.enablePeriodicScan = true;
    d.model = "";
    // Applied to default settings, so whatever differs from the defaults must have come through
    // the text.
    auto r = applyTo(d.toRecord());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.data.toRecord(), d.toRecord());
    EXPECT_EQ(r.data.deviceName, "é gateway=2");
    EXPECT_EQ(r.data.logInterval, -2147483647 - 1);
    EXPECT_EQ(r.data.model, "");
}

TEST(SettingsRecord, IntegersReadLikeStoi) {
    struct Case {
        std::string value;
        bool ok;
        int port;  // serverPort afterwards
    };
    // Leading spaces and one sign are accepted, and reading stops at the first character that is
    // not a decimal digit: "0x10" gives 0 and "12 34" gives 12. No digits at all, or a number
    // outside the int range, is a failure and leaves the default port of 8000.
    const Case cases[] = {
        {"80", true, 80},
        {" 81x", true, 81},
        {"  +7", true, 7},  // blanks other than spaces are control characters: the record is refused
        {"-0", true, 0},
        {"0x10", true, 0},
        {"12 34", true, 12},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"abc", false, 8000},
        {"", false, 8000},
        {" ", false, 8000},
        {"--1", false, 8000},
        {"+-1", false, 8000},
        {"x80", false, 8000},
        {"2147483648", false, 8000},
        {"-2147483649", false, 8000},
        {"99999999999", false, 8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("serverPort=" + c.value);
        auto r = applyTo("serverPort=" + c.value);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.data.serverPort, c.port);
        // Both kinds of failure print the same line, because the text after the colon is the
        // exception's own message.
        EXPECT_EQ(r.err, c.ok ? "" : "Config: failed to parse record: stoi\n");
    }
    // The other two integer keys fail in the same way and keep their values.
    for (const char* key : {"logInterval", "scanInterval"}) {
        SCOPED_TRACE(key);
        auto r = applyTo(std::string(key) + "=soon");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.data.toRecord(), kDefaults);
    }
}

TEST(SettingsRecord, OnlyOneMeansTrue) {
    const std::pair<std::string, bool> cases[] = {
        {"1", true},   {"0", false},  {"true", false}, {"", false},  {" 1", false},
        {"1 ", false}, {"01", false}, {"yes", false},  {"2", false},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE("logVFDs=" + value);
        Data start;
        // Starts from the opposite of what is expected, so the test fails if the value is ignored
        // instead of stored.
        start.logVFDs = !expected;
        auto r = applyTo("logVFDs=" + value, start);
        // Unlike a bad integer, an odd flag value is no error: it is stored as false and the
        // record still succeeds.
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.data.logVFDs, expected);
    }
}

TEST(SettingsRecord, PiecesKeysAndOrder) {
    struct Case {
        std::string record, expected;
    };
    // A record is split at each ";" and a pair at its first "=", so "a=b" can be a value. When a
    // key comes twice, the last one wins. Keys must match exactly, including case and blanks.
    const Case cases[] = {
        {"", kDefaults},
        {";;;", kDefaults},
        {"deviceName", kDefaults},  // no "=": skipped
        {"deviceName=a=b", defaultsWith("deviceName", "a=b")},
        {"deviceName=", defaultsWith("deviceName", "")},
        {"=x;deviceName=B", defaultsWith("deviceName", "B")},
        {"deviceName=A;deviceName=B", defaultsWith("deviceName", "B")},
        {"scanInterval=5;junk;serverIP=10.0.0.1",
         defaultsWith("serverIP", "10.0.0.1", defaultsWith("scanInterval", "5"))},
        // Unknown keys and keys that differ in case or blanks are ignored.
        {"foo=1;DeviceName=x; deviceName=y;deviceName =z;serverport=1", kDefaults},
        {"model=M;", defaultsWith("model", "M")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        auto r = applyTo(c.record);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.data.toRecord(), c.expected);
        // Skipped pieces and unknown keys are passed over silently, with no line on std::cerr.
        EXPECT_EQ(r.err, "");
    }
}

TEST(SettingsRecord, PairsBeforeAFailureStayApplied) {
    // Pairs are applied from left to right and reading stops at the first bad one: the name is
    // already changed, while logPLCs is never reached and stays true.
    auto r = applyTo("deviceName=A;serverPort=abc;logPLCs=0");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.data.deviceName, "A");
    EXPECT_TRUE(r.data.logPLCs);
    EXPECT_EQ(r.err, "Config: failed to parse record: stoi\n");
}

// A value given on its own is refused when it would end its pair and start another setting.
TEST(SettingsRecord, AValueThatWouldSplitItsPairIsRefused) {
    const std::string kSplits = "holds a ';' or a control character";
    const std::string kLong = "longer than 256 bytes";
    const struct {
        std::string value, why;
    } cases[] = {
        {"left;right", kSplits},     {"North;model=Forged", kSplits}, {";", kSplits},
        {"a\nmodel=X", kSplits},     {"tab\there", kSplits},          {std::string("nul\0x", 5), kSplits},
        {"del\x7f", kSplits},        {std::string(257, 'x'), kLong},  {"a=b", ""},
        {std::string(256, 'x'), ""}, {"N\xc3\xb6rd 7", ""},           {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(Config::refusedValue(c.value), c.why);
        // A refused value has been checked by now. An accepted one must also survive being written
        // into a record and read back.
        if (!c.why.empty()) continue;
        Data d;
        d.deviceName = c.value;
        auto r = applyTo(d.toRecord());
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.data.deviceName, c.value);
    }
}

// A record whose value is too long or holds a control character is refused whole: nothing of it is
// applied (a bundle export would carry the value, and the import refuses it).
TEST(SettingsRecord, AnOverlongValueRefusesTheRecord) {
    const std::string big(3 << 20, 'n');
    const struct {
        // In each case serverPort=9 comes before the bad value and would be valid on its own, so
        // keeping the defaults shows that the whole record is checked before any pair is applied.
        // A known key is named in the reason, and an unknown one is only called "a value".
        std::string record, why;
    } cases[] = {
        {"serverPort=9;deviceName=" + big, "deviceName longer than 256 bytes"},
        {"serverPort=9;model=" + std::string(257, 'm') + ";logPLCs=0", "model longer than 256 bytes"},
        {"serverPort=9;other=" + std::string(257, 'o'), "a value longer than 256 bytes"},
        {"serverPort=9;deviceName=Line\t7", "deviceName holds a ';' or a control character"},
        {"serverPort=9;model=M\x7f;logPLCs=0", "model holds a ';' or a control character"},
        {"serverPort=9;logLocation=" + std::string("a\0b", 3), "logLocation holds a ';' or a control character"},
        {"serverPort=9;other=\r", "a value holds a ';' or a control character"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Config::refusedRecord(c.record), c.why);
        auto r = applyTo(c.record);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.data.toRecord(), kDefaults);
        EXPECT_EQ(r.err, "Config: refused record: " + c.why + "\n");
    }
    // The limit covers the value and not the pair: this text is 267 bytes long with its key and is
    // still accepted.
    EXPECT_EQ(Config::refusedRecord("deviceName=" + std::string(256, 'x')), "");
}

}  // namespace
