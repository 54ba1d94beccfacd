// The real program in service mode, inside a network and mount namespace of the test's own with
// only loopback up (and, for discovery, veth pairs to simulated devices): start-up lines, the
// console page, login over WebSocket, bundles through the protocol, listen failures, and the
// discovered devices matched against the device table.
#include <gtest/gtest.h>

// Keeps in-process record logs off the host's USB storage.
#include "logger/testing/FakeUsbPlatform.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>

#include "../network/NamespaceLab.h"
#include "../server/TestSupport.h"
#include "ProgramRunner.h"
#include "Utils/Config/Config.h"
#include "server/DeviceProfiles.h"

using namespace main_test;
using namespace network_test;
using testsupport::WsClient;
namespace http = testsupport::http;

namespace {

// The ServiceInside cases use fixed ports and addresses; in a network namespace of their own these
// cannot clash with the host's.
TEST(Service, RunsInItsOwnNamespaces) {
    talvek_test::runInOwnNamespaces("ServiceInside.*", talvek_test::kNetworkAndMounts);
}

class ServiceInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!talvek_test::insideOwnNamespaces()) GTEST_SKIP() << "runs inside the namespace that Service sets up";
        // Puts the page files of the source tree under the directory the program runs in; the
        // start-up test compares the page served at "/" with the same index.html.
        std::filesystem::create_directory_symlink(std::filesystem::path(TALVEK_SOURCE_DIR) / "frontend-example",
                                                  dir_.path() / "frontend-example");
    }
    // Runs the program once with --provision in front of the given options and waits for its end.
    // The settings stay in dir_, where a service started later without arguments picks them up. A
    // failed ASSERT here leaves only this helper, not the test that called it.
    void provision(const std::vector<std::string>& options) {
        std::vector<std::string> args = {"--provision"};
        args.insert(args.end(), options.begin(), options.end());
        RunResult r = runProgram(args, dir_.str());
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    // The reply to one request; periodic scan broadcasts in between are passed over. A login derives a
    // key at the product's iterations, slow under a sanitizer on a loaded machine: only a broken run
    // waits a minute.
    static std::string reply(WsClient& ws, const std::string& request) {
        // The first message that is not a scan broadcast counts as the answer, so requests must be
        // sent one at a time on a connection. After ten reads, or when a read yields nothing, the
        // marker "<no reply>" makes the caller's comparison fail with a readable text.
        EXPECT_TRUE(ws.send(request)) << request;
        for (int i = 0; i < 10; ++i) {
            auto text = ws.read(std::chrono::seconds(60));
            if (!text) break;
            if (text->rfind("scanResult:", 0) != 0) return *text;
        }
        return "<no reply>";
    }

    WorkDir dir_;
};

// Returns the offset of the first match, for checks of order; some callers use it only to require
// that the text is present. A miss is reported here with the whole output, and the test goes on
// with npos.
std::size_t position(const std::string& text, const std::string& part) {
    std::size_t p = text.find(part);
    EXPECT_NE(p, std::string::npos) << "missing: " << part << "\nin:\n" << text;
    return p;
}

TEST_F(ServiceInside, StartsServesTheConsolePageAndKeepsRunning) {
    provision({"--server-port", "18100"});
    Service service({}, dir_.str());
    ASSERT_TRUE(service.waitFor("Serving on http://0.0.0.0:18100\n")) << service.output();
    // Commands are bound after the listener opens; the Bluetooth line comes after them.
    ASSERT_TRUE(service.waitFor("[Bluetooth] ")) << service.output();
    // One copy is taken after both waits, so that the positions compared below refer to the same
    // text.
    const std::string out = service.output();
    // In order; other components' lines may come between.
    std::size_t local = position(out, "Local IP Address: \n");
    // The heading and the first pass are searched as one string: with only loopback up, no
    // interface address may stand between them.
    std::size_t interfaces = position(out, "Network Interfaces:\nDiscovery pass 1: 0 replies, 0 new\n");
    std::size_t pass2 = position(out, "Discovery pass 2: 0 replies, 0 new\nDiscovered devices:\n");
    std::size_t serving = position(out, "Serving on http://0.0.0.0:18100\n");
    EXPECT_LT(local, interfaces);
    EXPECT_LT(interfaces, pass2);
    EXPECT_LT(pass2, serving);

    auto page = testsupport::httpRequest(18100, http::verb::get, "/");
    std::ifstream in(std::filesystem::path(TALVEK_SOURCE_DIR) / "frontend-example" / "index.html", std::ios::binary);
    std::string index((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(page.ok);
    EXPECT_EQ(page.res.result_int(), 200u);
    EXPECT_EQ(page.res.body(), index);
    auto status = testsupport::httpRequest(18100, http::verb::get, "/status");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.res.result_int(), 200u);

    // An empty result means that the process was still running after two seconds.
    EXPECT_FALSE(service.waitExit(std::chrono::seconds(2)).has_value()) << "the service ended by itself";
}

TEST_F(ServiceInside, EveryOtherFirstArgumentStartsTheService) {
    // In the fifth list --export-bundle is a real option but stands behind --work-dir, and the
    // service starts all the same: the first argument decides. Nothing was provisioned in this
    // test, so the service listens on port 8000.
    for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                  {"--helps"},
                                                                  {"-help"},
                                                                  {"--provisions"},
                                                                  {"--work-dir", "/x", "--export-bundle", "-"},
                                                                  {"export-bundle"},
                                                                  {"help"}}) {
        // The object goes out of scope at the end of each round, before the next service needs the
        // same port.
        Service service(args, dir_.str());
        EXPECT_TRUE(service.waitFor("Serving on http://0.0.0.0:8000\n")) << (args.empty() ? "(none)" : args[0]) << "\n"
                                                                         << service.output();
    }
}

TEST_F(ServiceInside, ProvisionThenLoginOverWebSocket) {
    provision({"--admin-password", "Plant-42", "--server-port", "18101"});
    Service service({}, dir_.str());
    ASSERT_TRUE(service.waitFor("Serving on http://0.0.0.0:18101\n")) << service.output();
    // Commands are bound after the listener opens; the Bluetooth line comes after them.
    ASSERT_TRUE(service.waitFor("[Bluetooth] ")) << service.output();
    WsClient ws;
    ASSERT_TRUE(ws.connect(18101));
    EXPECT_EQ(reply(ws, "listUsers:"), "authRequired:listUsers");
    // A failed login leaves the connection usable; the next request logs in on it.
    EXPECT_EQ(reply(ws, "login:admin,wrong"), "loginAck:fail,invalid credentials");
    EXPECT_EQ(reply(ws, "login:admin,Plant-42"), "loginAck:ok,admin");
    std::string users = reply(ws, "listUsers:");
    EXPECT_EQ(users.rfind("listUsersAck:ok,", 0), 0u) << users;
    EXPECT_NE(users.find("\"admin\""), std::string::npos) << users;

    // The administrator's provisioned permissions do not include the bundle command.
    EXPECT_EQ(reply(ws, "bundle:export"), "permissionDenied:bundle");
    // The administrator grants the permission to its own account, and it takes effect at once,
    // without a new login.
    EXPECT_EQ(reply(ws, "addPermission:admin,bundle"), "addPermissionAck:ok,admin");
    std::string exported = reply(ws, "bundle:export");
    ASSERT_EQ(exported.rfind("bundle:ok,", 0), 0u) << exported;
    // The prefix "bundle:ok," is ten characters long, so the JSON starts at offset 10. Settings
    // are exported as strings, numbers included.
    EXPECT_EQ(nlohmann::json::parse(exported.substr(10)).at("settings").at("serverPort"), "18101");

    // The first connection is still logged in at this point, and that must not help a second one.
    WsClient stranger;
    ASSERT_TRUE(stranger.connect(18101));
    EXPECT_EQ(reply(stranger, "bundle:export"), "authRequired:bundle") << "logins are per client";
}

TEST_F(ServiceInside, BundleThroughCommandLineAndProtocol) {
    // Exported on the command line from one install...
    WorkDir source;
    // The device name and the interval of 45 serve as marks that can be recognised after each
    // transfer.
    ASSERT_EQ(runProgram({"--provision", "--device-name", "Source", "--scan-interval", "45"}, source.str()).exitCode,
              0);
    RunResult exported = runProgram({"--export-bundle", "-"}, source.str());
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    nlohmann::json bundle = nlohmann::json::parse(exported.out);
    // The device is added to the exported JSON by hand, which gives the import an inventory entry
    // to carry.
    bundle["devices"] =
        nlohmann::json::array({{{"driver", "AB525"}, {"ip", "10.7.0.5"}, {"kind", "VFD"}, {"name", "Pump drive"}}});
    // The import replaces settings too, so the port is set to the one that the running service was
    // provisioned with.
    bundle["settings"]["serverPort"] = "18102";

    // ...imported through the protocol into a running service...
    provision({"--server-port", "18102"});
    Service service({}, dir_.str());
    ASSERT_TRUE(service.waitFor("Serving on http://0.0.0.0:18102\n")) << service.output();
    // Commands are bound after the listener opens; the Bluetooth line comes after them.
    ASSERT_TRUE(service.waitFor("[Bluetooth] ")) << service.output();
    WsClient ws;
    ASSERT_TRUE(ws.connect(18102));
    // No administrator password was provisioned here, and the commands are accepted without a
    // login, unlike in the login test above.
    EXPECT_EQ(reply(ws, "bundle:import:" + bundle.dump()), "bundle:ok");
    std::string inventory = reply(ws, "deviceProfiles:list");
    EXPECT_NE(inventory.find("10.7.0.5"), std::string::npos) << inventory;
    // The bundle is read back from the running service, which shows that the import reached its
    // settings and inventory.
    std::string back = reply(ws, "bundle:export");
    ASSERT_EQ(back.rfind("bundle:ok,", 0), 0u) << back;
    nlohmann::json served = nlohmann::json::parse(back.substr(10));
    EXPECT_EQ(served.at("settings").at("deviceName"), "Source");
    EXPECT_EQ(served.at("settings").at("scanInterval"), "45");
    EXPECT_EQ(served.at("devices"), bundle.at("devices"));
    // Only the prefix is checked, since the rest of the message depends on the JSON parser.
    std::string broken = reply(ws, "bundle:import:{broken");
    EXPECT_EQ(broken.rfind("bundleError:", 0), 0u) << broken;
    EXPECT_EQ(reply(ws, "bundle:nothing"), "bundleError:unknown action nothing");
    service.stop();

    // ...and read back on the command line in a third install.
    WorkDir target;
    // The dash makes the program read the bundle from standard input, which is given as the last
    // argument here.
    RunResult imported =
        runProgram({"--import-bundle", "-", "--work-dir", target.str()}, target.str(), back.substr(10));
    EXPECT_EQ(imported.exitCode, 0) << imported.err;
    RunResult last = runProgram({"--export-bundle", "-"}, target.str());
    nlohmann::json final = nlohmann::json::parse(last.out);
    // The comparison is with what the service exported, so the settings and devices must survive
    // the second transfer unchanged.
    EXPECT_EQ(final.at("settings"), served.at("settings"));
    EXPECT_EQ(final.at("devices"), served.at("devices"));
}

// Whatever config:set keeps, an export carries and an import takes back: every setting at the edge of
// what is accepted (the longest values, multi-byte text, "=" and JSON's escaped characters, the
// integer extremes), while a value with a control character is refused at config:set, as the import
// would refuse it.
TEST_F(ServiceInside, SettingsAtTheirBoundsExportAndImport) {
    provision({"--server-port", "18160"});
    // The longest text values are 256 bytes each, built in different ways. A std::map keeps its
    // keys sorted, so the record below starts with deviceName whatever the order here.
    const std::map<std::string, std::string> edges = {
        {"deviceName",
         [] {
             std::string s;
             // The character takes two bytes in UTF-8, so 128 of them make 256 bytes.
             for (int i = 0; i < 128; ++i) s += "\xc3\xa9";
             return s;
         }()},
        {"serverIP", std::string(256, '9')},
        {"serverPort", "65535"},
        {"isLoggingEnabled", "0"},
        {"logLocation", "=" + std::string(254, 'l') + "="},
        {"logInterval", "-2147483648"},
        {"doWhatWhenFull",
         [] {
             // The pattern is repeated until it reaches at least 256 bytes and is then cut to
             // exactly 256. It leaves out ';' because that character separates the settings in the
             // record.
             std::string s;
             while (s.size() < 256) s += " !\"#$%&'()*+,-./09:<=>?@AZ[\\]^_`az{|}~";
             return s.substr(0, 256);
         }()},
        {"logVFDs", "0"},
        {"logPLCs", "0"},
        {"showPLCs", "0"},
        {"showVFDs", "0"},
        {"enableWiFi", "0"},
        {"enableEthernet", "0"},
        {"enableBluetooth", "0"},
        {"enablePeriodicScan", "1"},
        {"scanInterval", "2147483647"},
    };
    std::string record;
    // Joins the settings as key=value with ';' between them. The value of logLocation itself
    // begins with '=', which gives "logLocation==l", so only the first '=' of a setting can be the
    // separator.
    for (const auto& [key, value] : edges) record += (record.empty() ? "" : ";") + key + "=" + value;
    {
        // The inner block ends the service before the command line exports from the same
        // directory.
        Service service({}, dir_.str());
        ASSERT_TRUE(service.waitFor("Serving on http://0.0.0.0:18160\n")) << service.output();
        ASSERT_TRUE(service.waitFor("[Bluetooth] ")) << service.output();
        WsClient ws;
        ASSERT_TRUE(ws.connect(18160));
        EXPECT_EQ(reply(ws, "config:set:" + record), "config:ok");
        // A tab, the DEL character and a carriage return, each in a different text setting. The
        // error names the setting, so the key is cut out of the request at its first '='.
        for (const std::string refused : {"deviceName=Line\t7", "logLocation=a\x7f", "serverIP=10.0.0.1\r"}) {
            SCOPED_TRACE(refused);
            const std::string key = refused.substr(0, refused.find('='));
            EXPECT_EQ(reply(ws, "config:set:" + refused),
                      "config:error," + key + " holds a ';' or a control character");
        }
        service.stop();
    }
    const std::string file = (dir_.path() / "bundle.json").string();
    RunResult exported = runProgram({"--export-bundle", file}, dir_.str());
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    // An export can succeed and still report a setting it left out, so the exit code alone would
    // not be enough.
    EXPECT_EQ(exported.err.find("left out"), std::string::npos) << exported.err;
    std::ifstream written(file, std::ios::binary);
    const nlohmann::json settings = nlohmann::json::parse(written).at("settings");
    // Each value must come back as the same string, with the integer extremes neither rounded nor
    // clamped.
    for (const auto& [key, value] : edges) EXPECT_EQ(settings.at(key), value) << key;

    WorkDir target;
    RunResult imported = runProgram({"--import-bundle", file, "--work-dir", target.str()}, target.str());
    ASSERT_EQ(imported.exitCode, 0) << imported.out << imported.err;
    RunResult again = runProgram({"--export-bundle", "-"}, target.str());
    ASSERT_EQ(again.exitCode, 0) << again.err;
    // The whole settings objects are compared, so settings that are not in the table above must
    // survive the import too.
    EXPECT_EQ(nlohmann::json::parse(again.out).at("settings"), settings);
}

TEST_F(ServiceInside, ListenFailuresEndWithExitCodeOne) {
    // A port that is taken.
    testsupport::asio::io_context io;
    // Listens on the port on every IPv4 address and stays open until the test ends, so the service
    // cannot bind it.
    testsupport::tcp::acceptor taken(io, testsupport::tcp::endpoint(testsupport::tcp::v4(), 18103));
    provision({"--server-port", "18103"});
    {
        Service service({}, dir_.str());
        // The service has to end by itself; an empty result means it was still running after a
        // minute.
        auto code = service.waitExit(std::chrono::seconds(60));
        ASSERT_TRUE(code.has_value()) << service.output();
        EXPECT_EQ(*code, 1);
        EXPECT_NE(service.output().find("Failed to start server on http://0.0.0.0:18103\n"), std::string::npos)
            << service.output();
        EXPECT_EQ(service.output().find("Serving on"), std::string::npos);
    }
    // A saved port outside 1-65535 (written by another program: every writer here refuses one)
    // is never wrapped into another port.
    for (int port : {70000, 0, 65536 + 18106}) {
        {
            auto previous = std::filesystem::current_path();
            // Config is saved relative to the working directory, so the test steps into the
            // service's directory for the write and back again afterwards.
            std::filesystem::current_path(dir_.path());
            Config config;
            config.setServerPort(port);
            config.saveConfig();
            std::filesystem::current_path(previous);
        }
        Service service({}, dir_.str());
        auto code = service.waitExit(std::chrono::seconds(60));
        ASSERT_TRUE(code.has_value()) << service.output();
        EXPECT_EQ(*code, 1);
        // Two messages are expected: one that names the bad port, and the usual listen failure
        // with the port as it was saved.
        EXPECT_NE(service.output().find("The saved server port " + std::to_string(port) + " is outside 1-65535"),
                  std::string::npos)
            << service.output();
        EXPECT_NE(service.output().find("Failed to start server on http://0.0.0.0:" + std::to_string(port) + "\n"),
                  std::string::npos);
        // The third port is 65536 + 18106 = 83642, which cut to 16 bits would become 18106. A
        // service that answered there would have wrapped the number.
        EXPECT_EQ(testsupport::httpRequest(18106, http::verb::get, "/status").ok, false) << "wrapped to 18106";
    }
    // An address that is not the host's.
    provision({"--server-port", "18104", "--server-ip", "10.9.9.9"});
    {
        // Provisioning again has replaced the last bad port, so the address is the only reason
        // left for the failure: no interface in the namespace has 10.9.9.9.
        Service service({}, dir_.str());
        auto code = service.waitExit(std::chrono::seconds(60));
        ASSERT_TRUE(code.has_value()) << service.output();
        EXPECT_EQ(*code, 1);
        EXPECT_NE(service.output().find("Failed to start server on http://10.9.9.9:18104\n"), std::string::npos)
            << service.output();
    }
}

TEST_F(ServiceInside, DiscoveredDevicesAreMatchedRecordedAndRescanned) {
    // The lab holds the simulated devices in a second namespace, joined to this one by the pair
    // gw0 and dev0. All the device addresses sit on the one interface dev0.
    Lab lab;
    int devices = lab.addNamespace();
    ASSERT_TRUE(lab.link("gw0", devices, "dev0") && sh("ip addr add 10.99.1.1/24 dev gw0") &&
                lab.inside(devices,
                           "ip addr add 10.99.1.10/24 dev dev0 && ip addr add 10.99.1.11/24 dev dev0 && "
                           "ip addr add 10.99.1.12/24 dev dev0 && ip addr add 10.99.1.13/24 dev dev0 && "
                           "ip addr add 10.99.1.14/24 dev dev0"));
    // Four devices start now, at .10, .11, .12 and .14. The address .13 exists already, but
    // nothing answers there until the test starts a drive on it later.
    ASSERT_TRUE(lab.simulator(
        devices,
        {"--drive", "--no-tcp", "--bind", "10.99.1.10", "--udp-port", "44818", "--name", "PowerFlex 525 2P 480V",
         "--logix", "--no-tcp", "--bind", "10.99.1.11", "--udp-port", "44818", "--name", "1769-L32E/A LOGIX5332E",
         "--drive", "--no-tcp", "--bind", "10.99.1.12", "--udp-port", "44818", "--name", "ACME Servo 9000",
         "--logix", "--no-tcp", "--bind", "10.99.1.14", "--udp-port", "44818", "--name", "CompactLogix L33ER"},
        4));
    {
        // An operator removed 10.99.1.14 from the inventory earlier.
        auto previous = std::filesystem::current_path();
        // The inventory path is relative, so the removal has to be recorded from within the
        // directory in which the service will run.
        std::filesystem::current_path(dir_.path());
        DeviceProfiles profiles("Logs");
        // The entry is recorded first so that there is something to remove; the removal is what
        // must outlast the start of the service.
        profiles.record("10.99.1.14", "CompactLogix L33ER", "PLC", "PLC");
        ASSERT_EQ(profiles.remove("10.99.1.14"), DeviceProfiles::Removal::removed);
        std::filesystem::current_path(previous);
    }
    // An interval of one second keeps the waits for the periodic scans below short.
    provision({"--server-port", "18105", "--periodic-scan", "on", "--scan-interval", "1"});
    Service service({}, dir_.str());
    ASSERT_TRUE(service.waitFor("Serving on http://0.0.0.0:18105\n", std::chrono::seconds(90))) << service.output();
    // Commands are bound after the listener opens; the Bluetooth line comes after them.
    ASSERT_TRUE(service.waitFor("[Bluetooth] ")) << service.output();
    const std::string out = service.output();
    // The first pass counts all four devices as new, the removed and the unknown one included. The
    // second pass hears the same four again and finds nothing new.
    position(out, "Network Interfaces:\n  10.99.1.1\nDiscovery pass 1: 4 replies, 4 new\n");
    position(out, "Discovery pass 2: 4 replies, 0 new\nDiscovered devices:\n");
    position(out, "  10.99.1.14 (CompactLogix L33ER)\n    skipped - removed from the saved inventory\n");
    // The removed device may be listed, as checked above, but the matching line with its address
    // must not appear.
    EXPECT_EQ(out.find("at IP: 10.99.1.14"), std::string::npos) << "a removed device is not matched";
    position(out,
             "  10.99.1.10 (PowerFlex 525 2P 480V)\n"
             "Found matching device: powerflex at IP: 10.99.1.10 (name: PowerFlex 525 2P 480V)\n");
    position(out,
             "  10.99.1.11 (1769-L32E/A LOGIX5332E)\n"
             "Found matching device: logix at IP: 10.99.1.11 (name: 1769-L32E/A LOGIX5332E)\n");
    position(out, "  10.99.1.12 (ACME Servo 9000)\n");
    EXPECT_EQ(out.find("at IP: 10.99.1.12"), std::string::npos) << "a product name of no known type is only listed";

    WsClient ws;
    ASSERT_TRUE(ws.connect(18105));
    std::string inventory = reply(ws, "deviceProfiles:list");
    EXPECT_NE(inventory.find("10.99.1.10"), std::string::npos) << inventory;
    EXPECT_NE(inventory.find("10.99.1.11"), std::string::npos) << inventory;
    // Neither the device of unknown type nor the removed one may enter the inventory, although
    // both answered the discovery.
    EXPECT_EQ(inventory.find("10.99.1.12"), std::string::npos) << inventory;
    EXPECT_EQ(inventory.find("10.99.1.14"), std::string::npos) << inventory;

    // The periodic scan: nothing new at first, then a drive that came up after start-up, once.
    auto nextScan = [&] {
        for (int i = 0; i < 10; ++i) {
            auto text = ws.read(std::chrono::seconds(30));
            if (!text) return std::string("<none>");
            if (text->rfind("scanResult:", 0) == 0) return *text;
        }
        return std::string("<none>");
    };
    // The two known devices were recorded at start-up, so the scan counts them among the four
    // answers but not as new.
    EXPECT_EQ(nextScan(), "scanResult:4,0\n") << "every answer counts, removed and unknown ones too";
    ASSERT_TRUE(lab.simulator(
        devices, {"--drive", "--no-tcp", "--bind", "10.99.1.13", "--udp-port", "44818", "--name", "PowerFlex 755"}, 1));
    std::string found = nextScan();
    if (found == "scanResult:4,0\n") found = nextScan();  // a scan that began before the drive came up
    // Five answers with one new device, listed with its address, its product name and the driver
    // chosen for it.
    EXPECT_EQ(found, "scanResult:5,1\n10.99.1.13,PowerFlex 755,AB525\n");
    // The scan before has put the drive into the inventory, so from now on it only raises the
    // number of answers.
    EXPECT_EQ(nextScan(), "scanResult:5,0\n") << "reported once";
    EXPECT_TRUE(service.waitFor("Periodic scan found 1 new device(s); restart to begin polling them\n"));
    // Scans go on every second, so broadcasts can arrive before this answer; the reply helper
    // skips them.
    inventory = reply(ws, "deviceProfiles:list");
    EXPECT_NE(inventory.find("10.99.1.13"), std::string::npos) << inventory;
}

// An accounts file that exists but cannot be used: the service starts (a FIFO does not hang it),
// says which file and how to recover, keeps authentication on with nobody able to log in, refuses
// every gated command, and leaves the file as it was.
TEST_F(ServiceInside, AnUnusableAccountsFileKeepsAuthenticationOn) {
    const std::string auth = (dir_.path() / "auth.json").string();
    // Each case is a name for the trace and an action that puts the unusable file in place. The
    // action is stored and runs later, once the round has cleaned up and provisioned.
    struct Case {
        std::string name;
        std::function<void()> make;
    };
    auto write = [&](const std::string& text) {
        // The text is captured by value because the parameter is gone when the stored action runs;
        // auth is captured by reference and outlives the list of cases.
        return [&auth, text] { std::ofstream(auth, std::ios::binary) << text; };
    };
    std::vector<Case> cases = {
        {"truncated", write("{\"accounts\":[{\"username\":\"admin\",\"enabled\":true,\"password_hash\":\"pbk")},
        {"garbage", write("\x01\x02garbage")},
        {"empty", write("")},
        {"wrong type", write("[1,2]")},
        {"directory", [&] { std::filesystem::create_directory(auth); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(auth.c_str(), 0600), 0); }},
    };
    // Adds the shared samples of damaged accounts files to the cases written out above.
    for (const auto& [name, text] : kDamagedAccountsFiles) cases.push_back({name, write(text)});
    auto contents = [&] {
        std::ifstream in(auth, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // Each case gets a port of its own, so no round depends on the previous one having released
    // its port.
    int port = 18110;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This removes a file, a directory with its contents and a FIFO alike, whichever the
        // previous case left behind.
        std::filesystem::remove_all(auth);
        std::filesystem::remove_all(dir_.path() / "Logs");
        // Provisioning comes before the damage, so that it meets no unusable file and the service
        // finds a saved port.
        provision({"--server-port", std::to_string(port)});
        c.make();
        // Contents are read only from a regular file: opening a FIFO for reading would block until
        // something opened it for writing.
        const bool regular = std::filesystem::is_regular_file(auth);
        const std::string before = regular ? contents() : std::string();
        Service service({}, dir_.str());
        ASSERT_TRUE(service.waitFor("Serving on http://0.0.0.0:" + std::to_string(port) + "\n")) << service.output();
        // Commands are bound after the listener opens; the Bluetooth line comes after them.
        ASSERT_TRUE(service.waitFor("[Bluetooth] ")) << service.output();
        ASSERT_TRUE(service.waitFor("[Auth] enabled\n")) << service.output();
        const std::string out = service.output();
        EXPECT_NE(out.find("[Auth] Load config failed: auth.json: "), std::string::npos) << out;
        EXPECT_NE(out.find("move it away and run --provision"), std::string::npos) << out;
        // The first and the last match are the same one, so the failure is reported exactly once.
        EXPECT_EQ(out.find("[Auth] Load config failed"), out.rfind("[Auth] Load config failed")) << out;
        EXPECT_EQ(out.find("[Auth] disabled"), std::string::npos) << out;
        auto status = testsupport::httpRequest(static_cast<unsigned short>(port), http::verb::get, "/status");
        ASSERT_TRUE(status.ok);
        EXPECT_EQ(status.res.result_int(), 200u);

        WsClient ws;
        ASSERT_TRUE(ws.connect(static_cast<unsigned short>(port)));
        EXPECT_EQ(reply(ws, "authStatus"), "authStatusAck:1,0,,0");
        // This request and the bundle import below both try to change serverIP; the export after
        // the stop shows whether either of them got through.
        EXPECT_EQ(reply(ws, "config:set:serverIP=127.0.0.2"), "authRequired:config");
        EXPECT_EQ(reply(ws, "bundle:import:{\"talvekBundle\":1,\"settings\":{\"serverIP\":\"127.0.0.2\"}}"),
                  "authRequired:bundle");
        EXPECT_EQ(reply(ws, "createUser:x,y"), "authRequired:createUser");
        // An empty password must not open the account either, and gets the same answer as wrong
        // credentials.
        EXPECT_EQ(reply(ws, "login:admin,"), "loginAck:fail,invalid credentials");
        EXPECT_EQ(reply(ws, "config:get"), "authRequired:config");
        service.stop();
        RunResult exported = runProgram({"--export-bundle", "-"}, dir_.str());
        ASSERT_EQ(exported.exitCode, 0) << exported.err;
        // The provisioned address is still there, so the refused requests changed nothing on disk.
        EXPECT_EQ(nlohmann::json::parse(exported.out).at("settings").at("serverIP"), "0.0.0.0");
        if (regular) {
            // The file must be the same byte for byte, with no temporary file left beside it by an
            // attempt to rewrite it.
            EXPECT_EQ(contents(), before);
            EXPECT_FALSE(temporaryLeftBeside(auth));
        } else {
            // For the directory and the FIFO only their presence is checked. The status is read
            // without opening them, so the FIFO cannot block the test.
            EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(auth)));
        }
        ++port;
    }
}

}  // namespace
