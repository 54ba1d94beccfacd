// The device inventory: newest row per address, record/add/remove rules and their appends.

#include "ConfigTestSupport.h"

#include "logger/Logger.h"
#include "server/DeviceProfiles.h"

namespace {

using Profile = DeviceProfiles::Profile;

class Inventory : public configtest::WorkDirTest {
protected:
    // Every row of the Devices log, in append order.
    std::vector<Profile> rows() {
        std::vector<Profile> out;
        for (const auto& f : logFiles("Logs/Devices"))
            for (auto& [t, r] : Logger::readAllRows<Profile>(f.string())) out.push_back(r);
        return out;
    }

    static std::string show(const std::vector<Profile>& list) {
        std::string s;
        for (const auto& p : list)
            s += p.ipAddress + "," + p.deviceName + "," + p.driver + "," + p.kind + (p.removed ? ",removed" : "") + ";";
        return s;
    }
};

TEST_F(Inventory, EmptyLogHasNoDevices) {
    DeviceProfiles d("Logs");
    EXPECT_TRUE(d.latest().empty());
    EXPECT_TRUE(d.list().empty());
    EXPECT_FALSE(d.isRemoved("10.0.0.1"));
    // Removing an unknown address reports absent and appends no removal row, as the empty log
    // below confirms.
    EXPECT_EQ(d.remove("10.0.0.1"), DeviceProfiles::Removal::absent);
    EXPECT_TRUE(rows().empty());
}

TEST_F(Inventory, RecordAppendsOnlyWhatChanged) {
    DeviceProfiles d("Logs");
    // The first call appends a row and the identical second one does not. After that a change of
    // name, of driver or of kind is each enough for a new row, which makes four; the empty address
    // adds none.
    d.record("10.0.0.5", "PowerFlex 525", "AB525", "VFD");
    d.record("10.0.0.5", "PowerFlex 525", "AB525", "VFD");
    EXPECT_EQ(rows().size(), 1u);
    d.record("10.0.0.5", "PowerFlex 525 B", "AB525", "VFD");
    d.record("10.0.0.5", "PowerFlex 525 B", "PLC", "VFD");
    d.record("10.0.0.5", "PowerFlex 525 B", "PLC", "PLC");
    d.record("", "nobody", "AB525", "VFD");
    EXPECT_EQ(rows().size(), 4u);
    EXPECT_EQ(show(d.list()), "10.0.0.5,PowerFlex 525 B,PLC,PLC;");
    const auto all = rows();
    // Equal neighbours are allowed, because two appends can fall within the same millisecond.
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].timestamp, all[i].timestamp);
    EXPECT_GT(all[0].timestamp, 1'600'000'000'000LL);  // milliseconds, not seconds
}

TEST_F(Inventory, NewestRowPerAddressInAppendOrderSortedAsText) {
    DeviceProfiles d("Logs");
    d.record("192.168.1.5", "plc", "PLC", "PLC");
    d.record("10.0.0.2", "a", "AB525", "VFD");
    d.record("10.0.0.10", "b", "AB525", "VFD");
    // A row appended later with an older timestamp still wins: append order decides, not the time.
    Profile stale;
    stale.ipAddress = "10.0.0.2";
    stale.deviceName = "renamed";
    stale.driver = "AB525";
    stale.kind = "VFD";
    {
        // Writes through a plain Logger because add() replaces the timestamp and could not store
        // the 5. The inventory was created earlier and still shows this row, so its answers follow
        // the log.
        Logger raw("Devices", "Logs");
        stale.timestamp = 5;
        raw.appendToFile(stale);
    }
    EXPECT_EQ(show(d.list()), "10.0.0.10,b,AB525,VFD;10.0.0.2,renamed,AB525,VFD;192.168.1.5,plc,PLC,PLC;");
}

TEST_F(Inventory, RemovalIsStickyUntilAnAdd) {
    DeviceProfiles d("Logs");
    d.record("10.0.0.7", "drive", "AB525", "VFD");
    // A removal is itself an appended row: it repeats the name, driver and kind of the newest row
    // and sets the removed mark. latest() still shows it, while list() leaves it out.
    EXPECT_EQ(d.remove("10.0.0.7"), DeviceProfiles::Removal::removed);
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_EQ(show({rows().back()}), "10.0.0.7,drive,AB525,VFD,removed;");
    EXPECT_TRUE(d.isRemoved("10.0.0.7"));
    EXPECT_TRUE(d.list().empty());
    EXPECT_EQ(show(d.latest()), "10.0.0.7,drive,AB525,VFD,removed;");

    // While the newest row is a removal, a second remove() finds nothing to do and record() is
    // dropped, even with other values, so a device that is merely seen again does not return.
    EXPECT_EQ(d.remove("10.0.0.7"), DeviceProfiles::Removal::absent);
    d.record("10.0.0.7", "drive", "AB525", "VFD");
    d.record("10.0.0.7", "other", "PLC", "PLC");
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_TRUE(d.isRemoved("10.0.0.7"));

    Profile back;
    back.ipAddress = "10.0.0.7";
    back.deviceName = "returned";
    back.driver = "PLC";
    back.kind = "PLC";
    back.removed = true;  // ignored
    back.timestamp = 1;   // ignored
    // add() is the way back after a removal. Unlike record() it does not compare with the newest
    // row, so these two calls take the log from two rows to four.
    d.add(back);
    d.add(back);  // appended again even when equal
    EXPECT_EQ(rows().size(), 4u);
    EXPECT_GT(rows().back().timestamp, 1);
    EXPECT_FALSE(d.isRemoved("10.0.0.7"));
    EXPECT_EQ(show(d.list()), "10.0.0.7,returned,PLC,PLC;");

    // An empty address is refused by add() just as it is by record().
    Profile empty;
    d.add(empty);
    EXPECT_EQ(rows().size(), 4u);
    EXPECT_EQ(takeErr(), "");
}

TEST_F(Inventory, AddressesAreComparedExactly) {
    DeviceProfiles d("Logs");
    d.record("10.0.0.1", "x", "AB525", "VFD");
    // A leading space or an extra zero makes a different address; nothing is trimmed or
    // normalised, so neither call touches the stored device.
    EXPECT_EQ(d.remove(" 10.0.0.1"), DeviceProfiles::Removal::absent);
    EXPECT_EQ(d.remove("10.0.0.01"), DeviceProfiles::Removal::absent);
    EXPECT_FALSE(d.isRemoved("10.0.0.1"));
}

}  // namespace
