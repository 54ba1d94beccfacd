/*
 * Tests how scan answers are recorded in the device inventory, and the loop that repeats the scan.
 * Recording is checked with a fixed list of answers. The loop runs on a simulated clock that moves
 * on only when the loop asks to sleep, so ten seconds pass without real waiting. Discovery,
 * broadcast, sleep and the end condition are handed to it as functions that note what happened and
 * when. The fixture changes into a directory of its own first, because the inventory path is
 * relative.
 */
#include <gtest/gtest.h>

// Keeps in-process record logs off the host's USB storage.
#include "logger/testing/FakeUsbPlatform.h"

#include <unistd.h>

#include <filesystem>

#include "ProgramRunner.h"
#include "Utils/Config/RunFlags.h"
#include "app/PeriodicScan.h"
#include "server/DeviceProfiles.h"

using main_test::WorkDir;

namespace {

// The inventory lives under Logs/ of the working directory.
class PeriodicScan : public ::testing::Test {
protected:
    void SetUp() override {
        // The working directory belongs to the whole process, so the old one is kept and restored
        // in TearDown, before dir_ is destroyed.
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }
    void TearDown() override { std::filesystem::current_path(previous_); }

    WorkDir dir_;
    std::filesystem::path previous_;
    std::vector<ItemMap> table_ = makeDeviceTable();
    std::mutex mutex_;
};

TEST_F(PeriodicScan, RecordsKnownTypesAndReportsOnlyNewDevices) {
    DeviceProfiles profiles("Logs");
    profiles.record("10.0.0.2", "1769-L32E", "PLC", "PLC");
    profiles.record("10.0.0.4", "PowerFlex old", "AB525", "VFD");
    ASSERT_EQ(profiles.remove("10.0.0.4"), DeviceProfiles::Removal::removed);

    const std::vector<DeviceData> answers = {
        {"10.0.0.1", "PowerFlex 525"},  // new drive
        {"10.0.0.2", "1769-L32E"},      // already in the inventory
        {"10.0.0.3", "ACME Servo"},     // no known type
        {"10.0.0.4", "PowerFlex 525"},  // removed from the inventory
        {"", "PowerFlex 525"},          // no address
        {"10.0.0.5", "CompactLogix 5380"},
    };
    // A value no count can have, so the check below proves that recordScan set it.
    int added = -1;
    EXPECT_EQ(recordScan(answers, table_, profiles, mutex_, added),
              "scanResult:6,2\n10.0.0.1,PowerFlex 525,AB525\n10.0.0.5,CompactLogix 5380,PLC\n");
    EXPECT_EQ(added, 2);

    auto list = profiles.list();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].ipAddress, "10.0.0.1");
    EXPECT_EQ(list[0].driver, "AB525");
    EXPECT_EQ(list[0].kind, "VFD");
    EXPECT_EQ(list[2].ipAddress, "10.0.0.5");
    EXPECT_EQ(list[2].kind, "PLC");
    EXPECT_TRUE(profiles.isRemoved("10.0.0.4"));

    EXPECT_EQ(recordScan(answers, table_, profiles, mutex_, added), "scanResult:6,0\n") << "seen before";
    EXPECT_EQ(recordScan({}, table_, profiles, mutex_, added), "scanResult:0,0\n");
}

struct Timeline {
    int second = 0;
    std::vector<int> scans;  // the second at which each discovery ran
    std::vector<std::string> sent;
};

// Runs the loop until the simulated clock reaches the given second. The hook atSecond is called
// right after the clock moves, so a flag it changes is in force when the loop goes on.
void runFor(DeviceProfiles& profiles, std::mutex& mutex, RunFlags& flags, const std::vector<ItemMap>& table,
            Timeline& t, int seconds, std::function<void(int)> atSecond = nullptr) {
    ScanSeams seams;
    seams.discover = [&] {
        t.scans.push_back(t.second);
        return std::vector<DeviceData>{{"10.0.0.9", "PowerFlex"}};
    };
    seams.broadcast = [&](const std::string& text) { t.sent.push_back(text); };
    seams.sleepOneSecond = [&] {
        ++t.second;
        if (atSecond) atSecond(t.second);
    };
    seams.running = [&] { return t.second < seconds; };
    runPeriodicScan(profiles, mutex, flags, table, seams);
}

TEST_F(PeriodicScan, ScansEveryIntervalAfterTheLastScanAndRestartsTheCountWhenSwitchedOff) {
    DeviceProfiles profiles("Logs");
    RunFlags flags;
    flags.periodicScan = true;
    flags.scanInterval = 3;
    Timeline t;
    runFor(profiles, mutex_, flags, table_, t, 10);
    // With an interval of 3 the next scan would fall at second 12, past the end of the run.
    EXPECT_EQ(t.scans, (std::vector<int>{3, 6, 9}));
    ASSERT_EQ(t.sent.size(), 3u);
    EXPECT_EQ(t.sent[0], "scanResult:1,1\n10.0.0.9,PowerFlex,AB525\n");
    EXPECT_EQ(t.sent[1], "scanResult:1,0\n");

    // Off at second 2 for one second: the count starts again from zero at second 3.
    Timeline off;
    // The hook clears the flag at second 2 only, and the two seconds counted so far are lost: the
    // scans come at 2 + 3 = 5 and at 8.
    runFor(profiles, mutex_, flags, table_, off, 10, [&](int s) { flags.periodicScan = s != 2; });
    EXPECT_EQ(off.scans, (std::vector<int>{5, 8}));
}

TEST_F(PeriodicScan, IntervalBelowOneScansEverySecondAndOffNeverScans) {
    DeviceProfiles profiles("Logs");
    RunFlags flags;
    flags.periodicScan = true;
    flags.scanInterval = 0;
    Timeline t;
    runFor(profiles, mutex_, flags, table_, t, 4);
    // An interval of 0 acts as 1; second 4 ends the run before another scan.
    EXPECT_EQ(t.scans, (std::vector<int>{1, 2, 3}));

    flags.periodicScan = false;
    flags.scanInterval = 1;
    Timeline never;
    runFor(profiles, mutex_, flags, table_, never, 6);
    EXPECT_TRUE(never.scans.empty());
    EXPECT_TRUE(never.sent.empty());
}

}  // namespace
