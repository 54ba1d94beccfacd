// The saved configuration in its record log: first start, reload, newest row, older files with
// fewer columns, damaged files, and the run-time flag copy.

#include "ConfigTestSupport.h"

#include <tuple>

#include "Utils/Config/Config.h"
#include "Utils/Config/RunFlags.h"
#include "logger/Logger.h"
#include "pq/pq.h"

namespace {

using configtest::linesWith;
namespace fs = std::filesystem;

using configtest::kDefaults;

// The settings as an older version stored them: without the two drive and controller logging columns.
struct OldConfigData {
    // The port, the full-log action, the firmware version, the serial number and the model all
    // differ from what a fresh Config reports in the tests below (9001 against 8000, "stop"
    // against "overwrite"), so a loaded value cannot be mistaken for a default.
    std::string deviceName = "Old";
    std::string serverIP = "10.1.1.1";
    int serverPort = 9001;
    bool isLoggingEnabled = false;
    std::string logLocation = "usb";
    int logInterval = 30;
    std::string doWhatWhenFull = "stop";
    bool showPLCs = false;
    bool showVFDs = true;
    bool enableWiFi = false;
    bool enableEthernet = true;
    bool enableBluetooth = false;
    bool enablePeriodicScan = true;
    int scanInterval = 5;
    std::string firmwareVersion = "1.0.0";
    std::string serialNumber = "S1";
    std::string model = "M1";

    // The order of this tuple is the order of the columns in the file. The log puts its timestamp
    // in front, so these 17 fields make 18 columns.
    static auto fields() {
        using D = OldConfigData;
        return std::make_tuple(
            Logger::field("deviceName", &D::deviceName), Logger::field("serverIP", &D::serverIP),
            Logger::field("serverPort", &D::serverPort), Logger::field("isLoggingEnabled", &D::isLoggingEnabled),
            Logger::field("logLocation", &D::logLocation), Logger::field("logInterval", &D::logInterval),
            Logger::field("doWhatWhenFull", &D::doWhatWhenFull), Logger::field("showPLCs", &D::showPLCs),
            Logger::field("showVFDs", &D::showVFDs), Logger::field("enableWiFi", &D::enableWiFi),
            Logger::field("enableEthernet", &D::enableEthernet), Logger::field("enableBluetooth", &D::enableBluetooth),
            Logger::field("enablePeriodicScan", &D::enablePeriodicScan),
            Logger::field("scanInterval", &D::scanInterval), Logger::field("firmwareVersion", &D::firmwareVersion),
            Logger::field("serialNumber", &D::serialNumber), Logger::field("model", &D::model));
    }
};

class ConfigLog : public configtest::WorkDirTest {
protected:
    // Collects the rows of every file in the order logFiles lists them and drops the timestamps.
    // The tests index the result as first save, second save and so on, so they depend on files and
    // rows coming oldest first.
    std::vector<Config::ConfigData> savedRows() {
        std::vector<Config::ConfigData> rows;
        for (const auto& f : logFiles("Logs/Config"))
            for (auto& [t, r] : Logger::readAllRows<Config::ConfigData>(f.string())) rows.push_back(r);
        return rows;
    }
};

TEST_F(ConfigLog, FirstStartSavesTheDefaultsAndTheNextLoadsThem) {
    {
        // The inner block ends this Config before the next one is built, so the second can get its
        // settings from the log and not from a live object.
        Config c;
        EXPECT_EQ(linesWith(takeOut(), "Config: "),
                  "Config: no saved settings found, using defaults\nConfig: settings saved\n");
        EXPECT_EQ(c.toRecord(), kDefaults);
        EXPECT_EQ(c.exportConfig(), kDefaults);
    }
    // Constructing the Config was enough to write one row; the test has not called saveConfig().
    ASSERT_EQ(savedRows().size(), 1u);
    EXPECT_EQ(savedRows()[0].toRecord(), kDefaults);
    {
        Config c;
        EXPECT_EQ(linesWith(takeOut(), "Config: "), "Config: loaded settings from log\n");
        EXPECT_EQ(c.toRecord(), kDefaults);
    }
    // Loading appends nothing. A second row here would mean that every start makes the log grow.
    EXPECT_EQ(savedRows().size(), 1u);
    EXPECT_EQ(takeErr(), "");
}

TEST_F(ConfigLog, EverySaveAppendsAFullRowAndTheNewestIsLoaded) {
    {
        // The constructor saves the defaults as row 0, so the two explicit saves below become rows
        // 1 and 2.
        Config c;
        c.setDeviceName("first");
        c.saveConfig();
        // A record may name just some settings; those it leaves out keep their values, which is
        // why the port is still 8000 at the end.
        ASSERT_TRUE(c.fromRecord("deviceName=second;scanInterval=-4;logPLCs=0"));
        c.saveConfig();
        takeOut();
        c.setServerPort(8181);  // never saved
    }
    const auto rows = savedRows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].deviceName, "first");
    EXPECT_EQ(rows[2].deviceName, "second");
    Config c;
    EXPECT_EQ(c.getDeviceName(), "second");
    // The negative interval comes back as it was stored. Raising it to at least one happens in the
    // copy to RunFlags, not in the configuration.
    EXPECT_EQ(c.getScanInterval(), -4);
    EXPECT_FALSE(c.logPLCs());
    EXPECT_EQ(c.getServerPort(), 8000);
}

TEST_F(ConfigLog, AnOlderFileLoadsTheMissingSettingsAsDefaultsAndIsUpgradedByTheNextSave) {
    {
        // The old rows go to the same log name and folder that Config uses. The block destroys
        // this Logger before the file is opened for reading.
        Logger old("Config", "Logs");
        old.appendToFile(OldConfigData{});
    }
    auto files = logFiles("Logs/Config");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(talvek::pq::FileReader::OpenFile(files[0].string())->metadata()->num_columns(), 18);
    takeOut();

    Config c;
    EXPECT_EQ(linesWith(takeOut(), "Config: "), "Config: loaded settings from log\n");
    // Read by position: each older column lands in its own setting, the two missing ones are true.
    EXPECT_EQ(c.toRecord(),
              "deviceName=Old;serverIP=10.1.1.1;serverPort=9001;isLoggingEnabled=0;logLocation=usb;logInterval=30;"
              "doWhatWhenFull=stop;logVFDs=1;logPLCs=1;showPLCs=0;showVFDs=1;enableWiFi=0;enableEthernet=1;"
              "enableBluetooth=0;enablePeriodicScan=1;scanInterval=5;firmwareVersion=1.0.0;serialNumber=S1;model=M1");

    // True is what the old row yields for this absent column, so saving false shows that the new
    // row really stores the setting and does not fall back to the default.
    c.setLogVFDs(false);
    c.saveConfig();
    files = logFiles("Logs/Config");
    // Still one file: the save with the wider row has not left a second file beside the old one.
    ASSERT_EQ(files.size(), 1u);
    auto meta = talvek::pq::FileReader::OpenFile(files[0].string())->metadata();
    ASSERT_EQ(meta->num_columns(), 20);
    // The two added columns stand at the end of the file, although toRecord() prints them after
    // doWhatWhenFull. Reading goes by position, so putting a new column in the middle would shift
    // the values of older files into the wrong settings.
    const char* names[] = {"timestamp",        "deviceName",
                           "serverIP",         "serverPort",
                           "isLoggingEnabled", "logLocation",
                           "logInterval",      "doWhatWhenFull",
                           "showPLCs",         "showVFDs",
                           "enableWiFi",       "enableEthernet",
                           "enableBluetooth",  "enablePeriodicScan",
                           "scanInterval",     "firmwareVersion",
                           "serialNumber",     "model",
                           "logVFDs",          "logPLCs"};
    for (int i = 0; i < 20; ++i) EXPECT_EQ(meta->column(i).name, names[i]) << i;

    // The old row survives the upgrade with its own values and reads true for the added column,
    // while the new row keeps its stored false.
    const auto rows = savedRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].logVFDs);
    EXPECT_EQ(rows[0].deviceName, "Old");
    EXPECT_FALSE(rows[1].logVFDs);
    EXPECT_EQ(takeErr(), "");
}

TEST_F(ConfigLog, ADamagedFileIsReportedAndTheDefaultsAreSavedAnew) {
    // The stream below does not create folders, so the folder has to exist first. The temporary
    // stream is closed at the end of its statement, before Config looks for files.
    fs::create_directories("Logs/Config");
    std::ofstream("Logs/Config/000000_1_1.parquet") << "this is not a parquet file at all";
    Config c;
    EXPECT_EQ(c.toRecord(), kDefaults);
    EXPECT_EQ(linesWith(takeOut(), "Config: "),
              "Config: no saved settings found, using defaults\nConfig: settings saved\n");
    // The check asks for at least one such line on the error stream and leaves the rest of its
    // text open.
    EXPECT_EQ(linesWith(takeErr(), "Logger::peekLog failed for Config: ").empty(), false);
}

TEST_F(ConfigLog, WritersSetOneSettingEach) {
    // Fifteen settings are written and the whole record is compared, so a setter that touched a
    // neighbouring setting would show. The full-log action, firmware version, serial number and
    // model are not set here and keep their defaults.
    Config c;
    c.setDeviceName("n");
    c.setServerIP("127.0.0.1");
    c.setLogLocation("usb");
    c.setServerPort(1);
    c.setLogInterval(2);
    c.setScanInterval(3);
    c.setLoggingEnabled(false);
    c.setLogVFDs(false);
    c.setLogPLCs(false);
    c.setShowPLCs(false);
    c.setShowVFDs(false);
    c.setWiFiEnabled(false);
    c.setEthernetEnabled(false);
    c.setBluetoothEnabled(false);
    c.setPeriodicScanEnabled(true);
    EXPECT_EQ(c.toRecord(),
              "deviceName=n;serverIP=127.0.0.1;serverPort=1;isLoggingEnabled=0;logLocation=usb;logInterval=2;"
              "doWhatWhenFull=overwrite;logVFDs=0;logPLCs=0;showPLCs=0;showVFDs=0;enableWiFi=0;enableEthernet=0;"
              "enableBluetooth=0;enablePeriodicScan=1;scanInterval=3;firmwareVersion=2.0.0;serialNumber=N/A;"
              "model=Talvek-C v2.0");
    EXPECT_EQ(c.getServerIP(), "127.0.0.1");
    EXPECT_FALSE(c.isLoggingEnabled());
    EXPECT_TRUE(c.isPeriodicScanEnabled());
}

TEST_F(ConfigLog, FlagCopyTakesFiveSettingsAndKeepsTheIntervalAtLeastOne) {
    Config c;
    RunFlags flags;
    // Pairs of stored and copied interval: 1 is the lowest value that passes unchanged, while 0
    // and -7 both become 1.
    const std::pair<int, int> intervals[] = {{30, 30}, {1, 1}, {0, 1}, {-7, 1}};
    for (auto [saved, copied] : intervals) {
        c.setScanInterval(saved);
        flags.copyFrom(c);
        EXPECT_EQ(flags.scanInterval.load(), copied) << saved;
    }
    // The record does not name scanInterval, so the -7 from the last round of the loop stays in
    // the configuration for the final check.
    ASSERT_TRUE(c.fromRecord("isLoggingEnabled=0;logVFDs=0;logPLCs=1;enablePeriodicScan=1"));
    flags.copyFrom(c);
    EXPECT_FALSE(flags.loggingEnabled.load());
    EXPECT_FALSE(flags.logVFDs.load());
    EXPECT_TRUE(flags.logPLCs.load());
    EXPECT_TRUE(flags.periodicScan.load());
    EXPECT_EQ(c.getScanInterval(), -7);  // stored unchanged
}

}  // namespace
