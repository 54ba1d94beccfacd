// Configuration bundles: the exact export text, import of each section, skipped members, every
// error text and the safe forms (addresses that become directories, listen ports).

#include "ConfigTestSupport.h"

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "Utils/Config/Bundle.h"
#include "Utils/Config/Config.h"
#include "devices/VFD.h"
#include "logger/Logger.h"
#include "server/DeviceProfiles.h"

namespace {

namespace fs = std::filesystem;
using Motor = VFD::MotorRecord;

// Wall-clock milliseconds since the epoch, the unit of the export's time and of the motor rows.
// The tests read it before and after a call and expect the stamp to lie between the two, ends
// included, so a system clock set back in between fails them.
long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Plays one gateway per test: a Config and a DeviceProfiles over "Logs" in the fresh working
// directory. Tests seed it through motorRows and profiles, run build or apply, then read the
// outcome back with inventory, motorLog or another build.
class BundleTest : public configtest::WorkDirTest {
protected:
    // The base class goes first because it changes the working directory. "Logs" is a relative
    // path, and objects made earlier would start out in the directory the test program was
    // launched from.
    void SetUp() override {
        WorkDirTest::SetUp();
        config = std::make_unique<Config>();
        profiles = std::make_unique<DeviceProfiles>("Logs");
    }
    // Reverse order of SetUp: both objects go while the streams are still captured and the
    // temporary directory is still current, so nothing their destruction prints or writes can land
    // outside the test.
    void TearDown() override {
        profiles.reset();
        config.reset();
        WorkDirTest::TearDown();
    }

    // Writes rows straight through a Logger, past Bundle, so a test can store rows an import would
    // refuse or stamp differently. The times are the ones given in the rows.
    static void motorRows(const std::string& ip, const std::vector<Motor>& rows) {
        Logger log(ip, "Logs/Motors");
        log.appendManyToFile(rows);
    }
    static Motor motor(long long t, const std::string& name, const std::string& param, float value = 0) {
        Motor m;
        m.timestamp = t;
        m.motorName = name;
        m.parameter = param;
        m.value = value;
        return m;
    }
    // Every stored row of one drive, file by file in name order, with nothing reduced to the
    // newest value. That lets a test count superseded and repeated rows. A drive without a
    // directory gives an empty list, since logFiles swallows the error.
    static std::vector<Motor> motorLog(const std::string& ip) {
        std::vector<Motor> out;
        for (const auto& f : logFiles(fs::path("Logs/Motors") / ip))
            for (auto& [t, r] : Logger::readAllRows<Motor>(f.string())) out.push_back(r);
        return out;
    }

    // The export with its time checked and replaced by 0.
    std::string build() {
        const long long before = nowMs();
        std::string text = Bundle::build(*config, *profiles, "Logs/Motors");
        const long long after = nowMs();
        // The line break and two-space indent tie the match to the top-level member. A device name
        // holding the same words cannot match, because JSON escapes its quotes and line breaks.
        const std::string key = "\n  \"exportedAt\": ";
        const std::size_t at = text.find(key);
        EXPECT_NE(at, std::string::npos);
        // EXPECT_NE records the failure but carries on, and ASSERT cannot be used in a function
        // that returns a value. Without this return the position arithmetic below would run on
        // npos.
        if (at == std::string::npos) return text;
        const std::size_t start = at + key.size();
        const std::size_t end = text.find(',', start);
        // The digits run up to the next comma. There always is one, because keys are written in
        // name order and "motors" follows "exportedAt".
        const long long stamp = std::stoll(text.substr(start, end - start));
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
        // Only the digits are swapped for 0, so the rest of the text stays exactly as exported and
        // can be compared byte for byte.
        return text.replace(start, end - start, "0");
    }

    Bundle::Result apply(const std::string& text) { return Bundle::apply(text, *config, *profiles, "Logs/Motors"); }

    std::string inventory() {
        std::string s;
        for (const auto& p : profiles->list())
            s += p.ipAddress + "," + p.deviceName + "," + p.driver + "," + p.kind + ";";
        return s;
    }

    // Held by pointer so that a test can drop both, delete "Logs" and make new ones, which stands
    // for moving to another gateway. Drop them before deleting the directory they work on.
    std::unique_ptr<Config> config;
    std::unique_ptr<DeviceProfiles> profiles;
};

// What build() returns for untouched defaults, hence the 0 as time. Keys are in name order because
// nlohmann::json keeps objects sorted. Of the 19 fields in kDefaults, 16 appear under settings,
// all as text, and the three identity fields appear under deviceInfo instead. A new setting or a
// changed default must be entered here too.
const std::string kEmptyExport = R"({
  "deviceInfo": {
    "firmwareVersion": "2.0.0",
    "model": "Talvek-C v2.0",
    "serialNumber": "N/A"
  },
  "deviceName": "TalvekC",
  "devices": [],
  "exportedAt": 0,
  "motors": [],
  "settings": {
    "deviceName": "TalvekC",
    "doWhatWhenFull": "overwrite",
    "enableBluetooth": "1",
    "enableEthernet": "1",
    "enablePeriodicScan": "0",
    "enableWiFi": "1",
    "isLoggingEnabled": "1",
    "logInterval": "60",
    "logLocation": "local",
    "logPLCs": "1",
    "logVFDs": "1",
    "scanInterval": "60",
    "serverIP": "0.0.0.0",
    "serverPort": "8000",
    "showPLCs": "1",
    "showVFDs": "1"
  },
  "talvekBundle": 1
})";

TEST_F(BundleTest, ExportOfAnEmptyGateway) {
    EXPECT_EQ(build(), kEmptyExport);
    // Exporting only reads: it must not create the motor log directory as a side effect.
    EXPECT_FALSE(fs::exists("Logs/Motors"));
}

TEST_F(BundleTest, ExportByteForByte) {
    // The name holds a quote, a two-byte UTF-8 letter and a backslash. The expected text escapes
    // the quote and the backslash and leaves the letter as it is.
    config->setDeviceName("Line \"4\" \xc3\xa9\\");
    // A pair is split at its first "=", so the serial number becomes "SN=1". The negative interval
    // shows that export writes a setting as stored, without judging it.
    ASSERT_TRUE(config->fromRecord("scanInterval=-3;serialNumber=SN=1;serverPort=8080"));
    profiles->record("10.0.0.2", "PowerFlex 525", "AB525", "VFD");
    profiles->record("10.0.0.10", "1769-L32E", "PLC", "PLC");
    profiles->record("10.0.0.3", "gone", "AB525", "VFD");
    profiles->remove("10.0.0.3");
    // Append order decides, not the time in the row: pump speed is written as 60, 61 and 62, and
    // 62 is expected although its time, 90, is the oldest. A "__removed__" row drops what came
    // before it, so "old" vanishes and fan keeps only the ramp written afterwards. The float 0.1f
    // is exported widened to double, as 0.10000000149011612.
    motorRows("10.0.0.2",
              {motor(100, "pump", "speed", 60), motor(100, "pump", "accel", 0.1f), motor(100, "fan", "speed", 30),
               motor(200, "fan", "__removed__"), motor(150, "old", "x", 1), motor(150, "old", "__removed__"),
               motor(300, "fan", "ramp", 2.5f), motor(100, "pump", "speed", 61), motor(90, "pump", "speed", 62)});
    // Three things that must add nothing to the export: a drive whose only row is a removal, a
    // drive directory with no log in it, and a plain file lying among the drive directories.
    motorRows("10.0.0.10", {motor(100, "m", "__removed__")});
    fs::create_directories("Logs/Motors/10.0.0.9");
    std::ofstream("Logs/Motors/stray-file") << "x";

    EXPECT_EQ(build(), R"({
  "deviceInfo": {
    "firmwareVersion": "2.0.0",
    "model": "Talvek-C v2.0",
    "serialNumber": "SN=1"
  },
  "deviceName": "Line \"4\" é\\",
  "devices": [
    {
      "driver": "PLC",
      "ip": "10.0.0.10",
      "kind": "PLC",
      "name": "1769-L32E"
    },
    {
      "driver": "AB525",
      "ip": "10.0.0.2",
      "kind": "VFD",
      "name": "PowerFlex 525"
    }
  ],
  "exportedAt": 0,
  "motors": [
    {
      "ip": "10.0.0.2",
      "name": "fan",
      "parameters": {
        "ramp": 2.5
      }
    },
    {
      "ip": "10.0.0.2",
      "name": "pump",
      "parameters": {
        "accel": 0.10000000149011612,
        "speed": 62.0
      }
    }
  ],
  "settings": {
    "deviceName": "Line \"4\" é\\",
    "doWhatWhenFull": "overwrite",
    "enableBluetooth": "1",
    "enableEthernet": "1",
    "enablePeriodicScan": "0",
    "enableWiFi": "1",
    "isLoggingEnabled": "1",
    "logInterval": "60",
    "logLocation": "local",
    "logPLCs": "1",
    "logVFDs": "1",
    "scanInterval": "-3",
    "serverIP": "0.0.0.0",
    "serverPort": "8080",
    "showPLCs": "1",
    "showVFDs": "1"
  },
  "talvekBundle": 1
})");
}

TEST_F(BundleTest, ASemicolonInANameIsRefusedSoExportNeverCutsIt) {
    // Each setter reports the refusal and leaves the old value, so the export below still shows
    // the defaults. The count of 16 would also expose a setting split in two.
    EXPECT_FALSE(config->setDeviceName("a;b"));
    EXPECT_FALSE(config->setServerIP("10.0.0.1;model=X"));
    EXPECT_FALSE(config->setLogLocation("usb\n"));
    const auto doc = nlohmann::json::parse(build());
    EXPECT_EQ(doc["deviceName"], "TalvekC");
    EXPECT_EQ(doc["settings"]["deviceName"], "TalvekC");
    EXPECT_EQ(doc["settings"]["serverIP"], "0.0.0.0");
    EXPECT_EQ(doc["settings"]["logLocation"], "local");
    EXPECT_EQ(doc["settings"].size(), 16u);
}

// Each setting is joined into one record; a ";" in a key or value would inject another setting.
TEST_F(BundleTest, ASettingThatWouldInjectAnotherIsRefused) {
    const std::string splits = "holds a ';' or a control character";
    const std::string badKey =
        "the settings section has a key that is too long or holds a ';', '=' or a control character";
    // In the sixth case the valid deviceName sorts before the bad key, so code that applied pairs
    // while checking them would already have stored "ok". Comparing the full record with the
    // defaults after each case catches that.
    const struct {
        nlohmann::json settings;
        std::string error;
    } cases[] = {
        {{{"deviceName", "North;model=Forged"}}, "settings value of deviceName " + splits},
        {{{"serverIP", "0.0.0.0;serverPort=1"}}, "settings value of serverIP " + splits},
        {{{"deviceName", "North\nmodel=Forged"}}, "settings value of deviceName " + splits},
        {{{"logLocation", "local\r"}}, "settings value of logLocation " + splits},
        {{{"deviceName", std::string(257, 'x')}}, "settings value of deviceName longer than 256 bytes"},
        {{{"deviceName", "ok"}, {"x;model", "Forged"}}, badKey},
        {{{"deviceName=North;model", "Forged"}}, badKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        const auto r = apply(nlohmann::json{{"talvekBundle", 1}, {"settings", c.settings}}.dump());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(config->toRecord(), configtest::kDefaults);
    }
    // An "=" is refused in a key but allowed in a value, because only the first one of a pair
    // separates key from value.
    const auto r = apply(R"({"talvekBundle":1,"settings":{"deviceName":"North=7"}})");
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(config->getDeviceName(), "North=7");
}

TEST_F(BundleTest, ExportReplacesBytesThatAreNotUtf8) {
    // The byte 0xff cannot occur in UTF-8, and a strict JSON dump would throw on it. The export is
    // expected to hold U+FFFD in its place, which is the bytes ef bf bd.
    config->setDeviceName("bad\xff");
    const auto doc = nlohmann::json::parse(build());
    EXPECT_EQ(doc["deviceName"], "bad\xef\xbf\xbd");
}

TEST_F(BundleTest, AnExportImportedElsewhereExportsTheSame) {
    ASSERT_TRUE(config->fromRecord("deviceName=North;logInterval=15;enableWiFi=0"));
    profiles->record("10.0.0.2", "PowerFlex 525", "AB525", "VFD");
    motorRows("10.0.0.2", {motor(100, "pump", "accel", 0.1f), motor(100, "pump", "speed", 1e-7f)});
    // Two exports of the same state: first has its time set to 0 and serves for comparison, while
    // text is the untouched export, with its real time, that gets imported.
    const std::string first = build();
    const std::string text = Bundle::build(*config, *profiles, "Logs/Motors");

    profiles.reset();
    config.reset();
    fs::remove_all("Logs");
    config = std::make_unique<Config>();
    profiles = std::make_unique<DeviceProfiles>("Logs");
    const auto r = apply(text);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(build(), first);
    const auto rows = motorLog("10.0.0.2");
    ASSERT_EQ(rows.size(), 2u);
    // Exact equality is intended. A float widened to double, written as JSON and narrowed again
    // comes back as the same float. The rows arrive as accel, then speed, because the JSON object
    // is sorted by name.
    EXPECT_EQ(rows[0].value, 0.1f);
    EXPECT_EQ(rows[1].value, 1e-7f);
}

TEST_F(BundleTest, ImportErrors) {
    // Asks the JSON library itself for its message, so most of the expected texts follow the
    // library's wording. If the text did parse, the dump is returned, and that would not match an
    // error.
    const auto parseMessage = [](const std::string& text) {
        try {
            const auto parsed = nlohmann::json::parse(text);
            return parsed.dump();
        } catch (const nlohmann::json::exception& e) {
            return std::string(e.what());
        }
    };
    const std::string marker = "not a Talvek bundle (no \"talvekBundle\" marker)";
    const std::string newer = "bundle was written by a newer Talvek than this one";
    // Any marker that is not a JSON integer counts as newer, even 1.0. The large numbers guard
    // against narrowing: 4294967297 is 2^32 + 1 and would turn into 1 in 32 bits, and
    // 18446744073709551615 would turn into -1 as a signed 64-bit value and be reported as below 1.
    const std::pair<std::string, std::string> cases[] = {
        {"", "not valid JSON: " + parseMessage("")},
        {"{\"talvekBundle\":1} x", "not valid JSON: " + parseMessage("{\"talvekBundle\":1} x")},
        {"{/*c*/\"talvekBundle\":1}", "not valid JSON: " + parseMessage("{/*c*/\"talvekBundle\":1}")},
        {"{'talvekBundle':1}", "not valid JSON: " + parseMessage("{'talvekBundle':1}")},
        // A number beyond double's range is refused like any malformed text, never thrown to the caller.
        {"{\"talvekBundle\":1,\"motors\":[{\"ip\":\"1.2.3.4\",\"parameters\":{\"a\":2e360}}]}",
         "not valid JSON: [json.exception.out_of_range.406] number overflow parsing '2e360'"},
        {"3", marker},
        {"[{\"talvekBundle\":1}]", marker},
        {"null", marker},
        {"\"talvekBundle\"", marker},
        {"{}", marker},
        {"{\"TalvekBundle\":1}", marker},
        {"{\"talvekBundle\":2}", newer},
        {"{\"talvekBundle\":\"1\"}", newer},
        {"{\"talvekBundle\":1.5}", newer},
        {"{\"talvekBundle\":1.0}", newer},
        {"{\"talvekBundle\":true}", newer},
        {"{\"talvekBundle\":null}", newer},
        {"{\"talvekBundle\":4294967297}", newer},
        {"{\"talvekBundle\":18446744073709551615}", newer},
        {"{\"talvekBundle\":0}", "bundle version 0 is below 1"},
        {"{\"talvekBundle\":-5}", "bundle version -5 is below 1"},
        {"{\"talvekBundle\":-9223372036854775808}", "bundle version -9223372036854775808 is below 1"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        const auto r = apply(text);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, error);
    }
    // Makes sure the helper really caught a parse error; otherwise the expectations built from it
    // would mean little.
    EXPECT_TRUE(parseMessage("").rfind("[json.exception.parse_error.101]", 0) == 0);
    for (const char* ok : {"{\"talvekBundle\":1}"}) {
        SCOPED_TRACE(ok);
        const auto r = apply(ok);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.error, "");
    }
    // None of the refused texts, nor the bundle with only a marker, may have changed anything.
    EXPECT_EQ(build(), kEmptyExport);
}

TEST_F(BundleTest, ASettingsFailureStopsTheImportBeforeAnyWrite) {
    // A port that is not a number gets past the checks made up front, unlike 65536 in the listen
    // port test. It fails only when Config parses the record, by which time earlier pairs are in
    // memory.
    const auto r = apply(R"({"talvekBundle":1,
        "settings":{"deviceName":"Applied","serverPort":"none","logPLCs":"0"},
        "removeDevices":["10.0.0.1"],
        "devices":[{"ip":"10.9.9.9"}],
        "motors":[{"ip":"10.0.0.2","name":"m","parameters":{"a":1}}]})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "the settings section could not be parsed");
    EXPECT_EQ(config->getDeviceName(), "Applied");  // applied in memory before the failing pair
    EXPECT_FALSE(config->logPLCs());                // members are taken in name order: logPLCs comes before serverPort
    EXPECT_EQ(inventory(), "");
    EXPECT_FALSE(fs::exists("Logs/Motors"));
    // The cause goes to std::cerr in Config's words, while the result carries only the general
    // message about the section.
    EXPECT_NE(takeErr().find("Config: failed to parse record: stoi\n"), std::string::npos);
}

TEST_F(BundleTest, SettingsTakeOnlyTextMembersAndNeverTheIdentity) {
    // The number 30 and the value false are not text, so scanInterval stays 60 and enableWiFi
    // stays 1, while "15" is taken. Identity fields and the unknown key are passed over without an
    // error, and deviceInfo is not applied at all.
    const auto r = apply(R"({"talvekBundle":1,
        "settings":{"scanInterval":30,"logInterval":"15","enableWiFi":false,"model":"X","serialNumber":"Y",
                    "firmwareVersion":"Z","unknownKey":"1","deviceName":"a=c"},
        "deviceInfo":{"model":"Q"}})");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(config->toRecord(),
              "deviceName=a=c;serverIP=0.0.0.0;serverPort=8000;isLoggingEnabled=1;logLocation=local;logInterval=15;"
              "doWhatWhenFull=overwrite;logVFDs=1;logPLCs=1;showPLCs=1;showVFDs=1;enableWiFi=1;enableEthernet=1;"
              "enableBluetooth=1;enablePeriodicScan=0;scanInterval=60;firmwareVersion=2.0.0;serialNumber=N/A;"
              "model=Talvek-C v2.0");
    // Sections of the wrong type are skipped.
    const auto r2 = apply(R"({"talvekBundle":1,"settings":[1],"removeDevices":{},"devices":"x","motors":7})");
    EXPECT_TRUE(r2.ok);
}

TEST_F(BundleTest, RemovalsRunBeforeAdditions) {
    profiles->record("10.0.0.1", "one", "AB525", "VFD");
    profiles->record("10.0.0.2", "two", "AB525", "VFD");
    const auto r = apply(R"({"talvekBundle":1,
        "removeDevices":["10.0.0.1", 5, null, "10.0.0.2", "10.0.0.99"],
        "devices":[{"ip":"10.0.0.2","name":"two again","driver":"PLC","kind":"PLC"},
                   {"name":"no address"}, "text", 4, {"ip":""}, {"ip":7,"name":"numeric ip"},
                   {"ip":"10.0.0.4","name":5,"extra":"x"}]})");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(inventory(), "10.0.0.2,two again,PLC,PLC;10.0.0.4,,,;");
    EXPECT_TRUE(profiles->isRemoved("10.0.0.1"));
}

TEST_F(BundleTest, MotorRowsAreAppendedPerDriveWithTheImportTime) {
    const long long before = nowMs();
    const auto r = apply(R"({"talvekBundle":1,"motors":[
        {"ip":"10.0.0.2","name":"pump","parameters":{"speed":50,"accel":0.1,"label":"x","on":true}},
        {"ip":"10.0.0.3","name":"m","parameters":7},
        {"ip":"10.0.0.2","name":"fan","parameters":[1,"a",2.5,null]},
        {"ip":"10.0.0.3","name":"n","parameters":null},
        {"ip":"10.0.0.3","name":"s","parameters":"text"},
        {"ip":"","name":"x","parameters":{"a":1}},
        {"ip":"10.0.0.3","name":"","parameters":{"a":1}},
        {"ip":"10.0.0.3","name":"z"},
        {"ip":"10.0.0.3","name":4,"parameters":{"a":1}},
        "not an object"]})");
    const long long after = nowMs();
    ASSERT_TRUE(r.ok) << r.error;

    const auto two = motorLog("10.0.0.2");
    ASSERT_EQ(two.size(), 4u);
    // Object members come in name order, so accel precedes speed, and the text and boolean members
    // are dropped. For an array the index becomes the parameter name: in [1,"a",2.5,null] only
    // positions 0 and 2 are numbers, giving "0" and "2".
    const std::pair<std::string, float> expected[] = {
        {"pump/accel", 0.1f}, {"pump/speed", 50}, {"fan/0", 1}, {"fan/2", 2.5f}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(two[i].motorName + "/" + two[i].parameter, expected[i].first);
        EXPECT_EQ(two[i].value, expected[i].second);
        // One import uses one time for all its rows, across motors and, as checked further down,
        // across drives.
        EXPECT_EQ(two[i].timestamp, two[0].timestamp);
    }
    EXPECT_GE(two[0].timestamp, before);
    EXPECT_LE(two[0].timestamp, after);
    EXPECT_EQ(logFiles("Logs/Motors/10.0.0.2").size(), 1u);

    const auto three = motorLog("10.0.0.3");
    // Only the entry with the bare number 7 yields a row, under an empty parameter name. Null or
    // text as parameters, and entries lacking a usable address, name or parameters, are skipped.
    ASSERT_EQ(three.size(), 1u);
    EXPECT_EQ(three[0].motorName, "m");
    EXPECT_EQ(three[0].parameter, "");
    EXPECT_EQ(three[0].value, 7.0f);
    EXPECT_EQ(three[0].timestamp, two[0].timestamp);
}

TEST_F(BundleTest, ImportedParametersAreNewerThanRemovalsAndKeepTheRest) {
    // Ten seconds back, so that the stored rows, including the removal at t + 1, are older than
    // the time the import stamps on its own.
    const long long t = nowMs() - 10'000;
    motorRows("10.0.0.2",
              {motor(t, "pump", "speed", 10), motor(t, "pump", "accel", 1), motor(t + 1, "pump", "__removed__"),
               motor(t, "fan", "speed", 5), motor(t, "fan", "ramp", 3)});
    const auto r = apply(R"({"talvekBundle":1,"motors":[
        {"ip":"10.0.0.2","name":"pump","parameters":{"speed":20}},
        {"ip":"10.0.0.2","name":"fan","parameters":{"speed":6}}]})");
    ASSERT_TRUE(r.ok) << r.error;
    const auto doc = nlohmann::json::parse(build());
    // The pump was removed, so only the imported speed 20 shows and the old accel stays hidden.
    // The fan was not, so its ramp 3 survives while speed goes from 5 to 6.
    EXPECT_EQ(doc["motors"].dump(), R"([{"ip":"10.0.0.2","name":"fan","parameters":{"ramp":3.0,"speed":6.0}},)"
                                    R"({"ip":"10.0.0.2","name":"pump","parameters":{"speed":20.0}}])");
}

TEST_F(BundleTest, MotorAddressesMustBeDottedQuads) {
    profiles->record("10.0.0.1", "one", "AB525", "VFD");
    const char* bad[] = {"10.0.0.256", "..",       "../../etc",  "1.2.3",     "01.2.3.4",
                         "1.2.3.4 ",   " 1.2.3.4", "a.b.c.d",    "1.2.3.4.5", "1..2.3",
                         "1.2.3.4/x",  "1.2.3.-4", "1234.1.1.1", "::1",       "1.2.3.4\n"};
    for (const char* ip : bad) {
        SCOPED_TRACE(ip);
        // The bad address comes after a valid motor and next to settings, a removal and a device
        // that would all be accepted. Checking while writing would leave a trace of one of them,
        // and the expectations below look for each.
        nlohmann::json doc = {{"talvekBundle", 1},
                              {"settings", {{"deviceName", "changed"}}},
                              {"removeDevices", {"10.0.0.1"}},
                              {"devices", {{{"ip", "10.0.0.5"}}}},
                              {"motors",
                               {{{"ip", "10.0.0.2"}, {"name", "ok"}, {"parameters", {{"a", 1}}}},
                                {{"ip", ip}, {"name", "m"}, {"parameters", {{"a", 1}}}}}}};
        const auto r = apply(doc.dump());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, std::string("motors entry has an IP address that is not a dotted-quad IPv4 address: ") + ip);
        EXPECT_EQ(config->getDeviceName(), "TalvekC");
        EXPECT_EQ(inventory(), "10.0.0.1,one,AB525,VFD;");
        EXPECT_FALSE(fs::exists("Logs/Motors"));
    }
    for (const char* ip : {"0.0.0.0", "255.255.255.255", "10.0.0.2", "192.168.100.1"}) {
        SCOPED_TRACE(ip);
        EXPECT_TRUE(Bundle::isDottedQuad(ip));
    }
}

TEST_F(BundleTest, ListenPortsOutsideTheRangeAreRefused) {
    // The ports are text because settings that are not text are skipped. 65536 is one past the
    // top, and 2147483647 still fits an int, so it is the range check that must refuse it, not the
    // number parsing.
    for (const char* port : {"0", "-1", "65536", "2147483647"}) {
        SCOPED_TRACE(port);
        nlohmann::json doc = {{"talvekBundle", 1},
                              {"settings", {{"deviceName", "changed"}, {"serverPort", port}}},
                              {"devices", {{{"ip", "10.0.0.5"}}}}};
        const auto r = apply(doc.dump());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, std::string("the settings section has a serverPort outside 1-65535: ") + port);
        EXPECT_EQ(config->getServerPort(), 8000);
        EXPECT_EQ(inventory(), "");
    }
    for (const char* port : {"1", "65535"}) {
        SCOPED_TRACE(port);
        nlohmann::json doc = {{"talvekBundle", 1}, {"settings", {{"serverPort", port}}}};
        EXPECT_TRUE(apply(doc.dump()).ok);
        EXPECT_EQ(std::to_string(config->getServerPort()), port);
    }
}

TEST_F(BundleTest, DrivesWhoseLogsAreOnUsbStorageAreExported) {
    // Written before the disk exists, so these rows go to the local directory.
    motorRows("10.0.0.2", {motor(100, "local", "a", 1)});
    // A removable disk with one partition; the scan mounts it at the program's own mount point.
    const fs::path disk = base / "host/sys/block/sdb";
    fs::create_directories(disk / "queue");
    fs::create_directories(disk / "sdb1");
    std::ofstream(disk / "removable") << "1\n";
    std::ofstream(disk / "sdb1/partition") << "1\n";
    // Moves the fake platform's clock on, so that the next use of the logger scans again and finds
    // the disk.
    FakeUsbPlatform::instance().advance(std::chrono::seconds(5));
    motorRows("10.0.0.7", {motor(100, "usb", "b", 2)});
    // Confirms that the rows really went to the USB mount and not to the local directory. Without
    // this the export could pass without ever reading the disk.
    ASSERT_TRUE(fs::is_directory(base / "host/media/talvek-usb/Logs/Motors/10.0.0.7"));
    ASSERT_FALSE(fs::exists("Logs/Motors/10.0.0.7"));

    const auto doc = nlohmann::json::parse(build());
    EXPECT_EQ(doc["motors"].dump(), R"([{"ip":"10.0.0.2","name":"local","parameters":{"a":1.0}},)"
                                    R"({"ip":"10.0.0.7","name":"usb","parameters":{"b":2.0}}])");
}

// A gateway with things import refuses: a stray directory under the motor logs (with rows in it), a
// value that is not finite, an inventory address that is no IPv4 address, names over the bound.
// Export leaves each out with a line, and what it writes imports on a fresh gateway.
TEST_F(BundleTest, ExportLeavesOutWhatImportRefusesSoItAlwaysRoundTrips) {
    const std::string longName(Bundle::kMaxStringBytes + 1, 'n');
    motorRows("old-drive-backup", {motor(100, "pump", "speed", 5)});
    motorRows("10.0.0.2",
              {motor(100, "pump", "speed", 60), motor(100, "pump", "bad", INFINITY), motor(100, "pump", "nan", NAN),
               motor(100, longName, "speed", 1), motor(100, "fan", longName, 2)});
    ASSERT_TRUE(profiles->record("10.0.0.2", "PowerFlex 525", "AB525", "VFD"));
    ASSERT_TRUE(profiles->record("../../etc", "planted", "AB525", "VFD"));
    ASSERT_TRUE(profiles->record("10.0.0.4", longName, "AB525", "VFD"));
    // Throws away whatever the set-up printed, so that the lines checked below come from the
    // export alone.
    takeErr();
    const std::string text = Bundle::build(*config, *profiles, "Logs/Motors");
    const std::string err = takeErr();
    for (const char* line : {"Bundle: left out Logs/Motors/old-drive-backup of the export: not an IPv4 address\n",
                             "Bundle: left out inventory entry ../../etc of the export: ",
                             "Bundle: left out inventory entry 10.0.0.4 of the export: ",
                             "Bundle: left out parameter bad of motor pump of 10.0.0.2 of the export: ",
                             "Bundle: left out parameter nan of motor pump of 10.0.0.2 of the export: "}) {
        EXPECT_NE(err.find(line), std::string::npos) << line << "\nin:\n" << err;
    }
    const auto doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc["devices"].dump(), R"([{"driver":"AB525","ip":"10.0.0.2","kind":"VFD","name":"PowerFlex 525"}])");
    // The fan stays with an empty parameter object: its only parameter has a name one byte too
    // long, and leaving that out does not drop the motor. The motor whose own name is too long is
    // missing altogether.
    EXPECT_EQ(doc["motors"].dump(), R"([{"ip":"10.0.0.2","name":"fan","parameters":{}},)"
                                    R"({"ip":"10.0.0.2","name":"pump","parameters":{"speed":60.0}}])");

    profiles.reset();
    config.reset();
    fs::remove_all("Logs");
    config = std::make_unique<Config>();
    profiles = std::make_unique<DeviceProfiles>("Logs");
    const auto r = apply(text);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(inventory(), "10.0.0.2,PowerFlex 525,AB525,VFD;");
}

// Every bound and every value that cannot be stored refuses the whole bundle before anything changes.
TEST_F(BundleTest, BoundsAndUnstorableValuesRefuseTheWholeBundle) {
    const std::string n = std::to_string(Bundle::kMaxEntries);
    const std::string b = std::to_string(Bundle::kMaxStringBytes);
    const std::string tooLong(Bundle::kMaxStringBytes + 1, 'x');
    // The loop runs to kMaxEntries inclusive, which makes one entry more than allowed.
    auto many = [](nlohmann::json one) {
        nlohmann::json list = nlohmann::json::array();
        for (std::size_t i = 0; i <= Bundle::kMaxEntries; ++i) list.push_back(one);
        return list;
    };
    // Also one over the limit, but with numbered keys, because equal keys in a JSON object would
    // overwrite each other and the count would stay at 1.
    auto manyMembers = [] {
        nlohmann::json o = nlohmann::json::object();
        for (std::size_t i = 0; i <= Bundle::kMaxEntries; ++i) o["k" + std::to_string(i)] = 1;
        return o;
    };
    const nlohmann::json goodMotor = {{"ip", "10.0.0.2"}, {"name", "m"}, {"parameters", {{"a", 1}}}};
    struct Case {
        std::string name;
        nlohmann::json section;
        const char* key;
        std::string error;
    };
    // Both numbers near the end are finite as doubles but not as floats, whose largest value is
    // about 3.4028e38. Their expected text comes from the JSON library's dump, so it matches
    // however the library prints them.
    const std::vector<Case> cases = {
        {"settings", manyMembers(), "settings", "the settings section has more than " + n + " entries"},
        {"removeDevices", many("10.0.0.1"), "removeDevices",
         "the removeDevices section has more than " + n + " entries"},
        {"devices", many({{"ip", "10.0.0.5"}}), "devices", "the devices section has more than " + n + " entries"},
        {"motors", many(goodMotor), "motors", "the motors section has more than " + n + " entries"},
        {"parameters",
         {{{"ip", "10.0.0.2"}, {"name", "m"}, {"parameters", manyMembers()}}},
         "motors",
         "motor m has more than " + n + " parameters"},
        {"device address",
         {{{"ip", "../../etc"}}},
         "devices",
         "devices entry has an IP address that is not a dotted-quad IPv4 address: ../../etc"},
        {"device address with a zero",
         {{{"ip", "10.0.0.05"}}},
         "devices",
         "devices entry has an IP address that is not a dotted-quad IPv4 address: 10.0.0.05"},
        {"device name",
         {{{"ip", "10.0.0.5"}, {"name", tooLong}}},
         "devices",
         "devices entry name longer than " + b + " bytes"},
        {"device driver",
         {{{"ip", "10.0.0.5"}, {"driver", tooLong}}},
         "devices",
         "devices entry driver longer than " + b + " bytes"},
        {"removed address", {tooLong}, "removeDevices", "removeDevices has an entry longer than " + b + " bytes"},
        {"motor name",
         {{{"ip", "10.0.0.2"}, {"name", tooLong}, {"parameters", {{"a", 1}}}}},
         "motors",
         "motors entry name longer than " + b + " bytes"},
        {"parameter name",
         {{{"ip", "10.0.0.2"}, {"name", "m"}, {"parameters", {{tooLong, 1}}}}},
         "motors",
         "a parameter name of motor m longer than " + b + " bytes"},
        {"value beyond a float",
         {{{"ip", "10.0.0.2"}, {"name", "m"}, {"parameters", {{"a", 1e308}}}}},
         "motors",
         "motor m parameter a is not a finite number: " + nlohmann::json(1e308).dump()},
        {"negative value beyond a float",
         {{{"ip", "10.0.0.2"}, {"name", "m"}, {"parameters", {{"a", -3.5e38}}}}},
         "motors",
         "motor m parameter a is not a finite number: " + nlohmann::json(-3.5e38).dump()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every section except settings travels with a valid new device name. If settings were
        // applied before the later sections had been checked, the name below would read "changed".
        nlohmann::json doc = {{"talvekBundle", 1}, {"settings", {{"deviceName", "changed"}}}};
        if (std::string(c.key) == "settings") {
            doc["settings"] = c.section;
        } else {
            doc[c.key] = c.section;
        }
        const auto r = apply(doc.dump());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(config->getDeviceName(), "TalvekC");
        EXPECT_EQ(inventory(), "");
        EXPECT_FALSE(fs::exists("Logs/Motors"));
    }
    // Valid JSON with the right marker and a member the import does not use, so only its size can
    // be the reason. The padding alone is kMaxTextBytes long, and the text around it pushes the
    // total over.
    const auto big = apply("{\"talvekBundle\":1,\"x\":\"" + std::string(Bundle::kMaxTextBytes, ' ') + "\"}");
    EXPECT_FALSE(big.ok);
    EXPECT_EQ(big.error, "bundle is larger than " + std::to_string(Bundle::kMaxTextBytes) + " bytes");

    // At the bounds a bundle imports.
    nlohmann::json params = nlohmann::json::object();
    // Makes kMaxEntries - 1 short names; the next line adds the last one, with a name of exactly
    // the longest allowed length and the value 3.4e38, just inside the float range.
    for (std::size_t i = 0; i + 1 < Bundle::kMaxEntries; ++i) params["p" + std::to_string(i)] = 1;
    params[std::string(Bundle::kMaxStringBytes, 'p')] = 3.4e38;
    const std::string longest(Bundle::kMaxStringBytes, 'm');
    nlohmann::json doc = {{"talvekBundle", 1},
                          {"devices", {{{"ip", "10.0.0.5"}, {"name", longest}}}},
                          {"motors", {{{"ip", "10.0.0.2"}, {"name", longest}, {"parameters", params}}}}};
    const auto r = apply(doc.dump());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(motorLog("10.0.0.2").size(), Bundle::kMaxEntries);
}

// An import cut short (the process killed) is run again: every reader takes the newest row of its
// key, so rows written twice leave the same settings, inventory and motors as one run.
TEST_F(BundleTest, RunningAnImportAgainGivesTheSameState) {
    const std::string text = R"({"talvekBundle":1,"settings":{"deviceName":"Again"},
        "devices":[{"ip":"10.0.0.5","name":"d","driver":"AB525","kind":"VFD"}],
        "motors":[{"ip":"10.0.0.2","name":"m","parameters":{"a":1.5,"b":2}}]})";
    ASSERT_TRUE(apply(text).ok);
    const std::string once = build();
    ASSERT_TRUE(apply(text).ok);
    EXPECT_EQ(build(), once);
    // Two parameters written by two runs make four rows. This shows that the second run did
    // append, so the equal exports come from readers taking the newest row and not from the second
    // import doing nothing.
    EXPECT_EQ(motorLog("10.0.0.2").size(), 4u);
}

}  // namespace
