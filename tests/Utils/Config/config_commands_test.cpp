// The config, deviceProfiles and bundle commands end to end: texts dispatched through external
// clients of a server that is never started, with the gate, login checks, replies and the logs.

#include "ConfigTestSupport.h"
#include "../Auth/AuthTestSupport.h"
#include "../../ThreadWaits.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "Utils/Auth/Auth.h"
#include "Utils/Config/Config.h"
#include "Utils/Config/ConfigCommands.h"
#include "Utils/Config/RunFlags.h"
#include "logger/Logger.h"
#include "server/DeviceProfiles.h"
#include "server/GeneralCommands.h"
#include "server/Server.h"

namespace {

namespace fs = std::filesystem;

using configtest::kDefaults;

// Fixture for driving the three commands. Each test calls start() itself to choose whether
// accounts exist, then addClient() and run(). TearDown takes the objects down in a fixed order,
// because the commands bound to the server work on the config, the profiles and the mutex held
// here.
class CommandsTest : public configtest::WorkDirTest {
protected:
    // One registered client and the replies its callback has gathered. The callback keeps a
    // reference to this object, so it must not move or die while the server lives.
    struct Client {
        unsigned long id = 0;
        std::vector<std::string> replies;
    };

    // With accounts: admin/adminpw holds every command; viewer/viewpw holds only "config".
    void start(bool withAccounts) {
        // The accounts file has to be on disk before loadAccounts() runs below. Without it,
        // commands are accepted with no login, which most tests here rely on.
        if (withAccounts) {
            ASSERT_NO_THROW(authtest::writeAccounts(
                fs::current_path() / "auth.json",
                {{"admin", "adminpw", true, {"deviceProfiles", "bundle"}}, {"viewer", "viewpw", false, {"config"}}}));
        }
        config = std::make_unique<Config>();
        profiles = std::make_unique<DeviceProfiles>("Logs");
        server = std::make_unique<Server>(fs::current_path());
        server->setConsole(console, console);
        server->loadAccounts();
        _GeneralCommands::bindGeneralCommands(*server);
        auto copy = [this] {
            flags.copyFrom(*config);
            ++flagCopies;
            // The bundle command holds the inventory mutex for its whole run.
            if (profilesMutex.try_lock()) {
                profilesMutex.unlock();
                copiedWhileUnlocked = true;
            }
        };
        ConfigCommands::bindConfigCommand(*server, *config, copy);
        ConfigCommands::bindDeviceProfilesCommand(*server, *profiles, profilesMutex);
        ConfigCommands::bindBundleCommand(*server, *config, *profiles, profilesMutex, copy);
        // Drop what startup printed, so that tests comparing exact log lines see only the output
        // of their own commands.
        takeOut();
        takeErr();
    }

    void TearDown() override {
        // The server is null when a test has already reset it, as the save-failure test does after
        // each round. Otherwise the server goes before the profiles and the config that its
        // commands were given.
        if (server)
            for (auto& c : clients) server->dispatchExternal(c.id, "logout");
        server.reset();
        profiles.reset();
        config.reset();
        WorkDirTest::TearDown();
    }

    Client& addClient() {
        // A deque keeps references to its elements valid when it grows at the end. With a vector,
        // adding a second client could leave the first client's callback writing to freed memory.
        clients.emplace_back();
        Client& c = clients.back();
        c.id = server->registerExternalClient([&c](const std::string& t) { c.replies.push_back(t); }, {});
        return c;
    }

    // The replies to one text, joined by "|".
    std::string run(Client& c, const std::string& text) {
        // Replies are cleared first, so the result holds only what this text produced. They are
        // read straight after the dispatch returns, so a command must answer before then to be
        // seen.
        c.replies.clear();
        server->dispatchExternal(c.id, text);
        std::string out;
        // The separator is added only once something has been collected: replies "a" and "b" give
        // "a|b", while an empty first reply followed by "b" gives just "b".
        for (const auto& r : c.replies) out += (out.empty() ? "" : "|") + r;
        return out;
    }

    // Counts saved settings rows over all the files in the log directory, so a row still counts if
    // it lands in a new file. Tests compare the count before and after a command.
    std::size_t configRows() {
        std::size_t n = 0;
        for (const auto& f : logFiles("Logs/Config")) n += Logger::readAllRows<Config::ConfigData>(f.string()).size();
        return n;
    }

    std::ostringstream console;
    std::unique_ptr<Config> config;
    std::unique_ptr<DeviceProfiles> profiles;
    std::unique_ptr<Server> server;
    std::mutex profilesMutex;
    RunFlags flags;
    // Raised on each call of the copy callback. Tests compare it before and after a command to see
    // whether the running flags were refreshed.
    int flagCopies = 0;
    bool copiedWhileUnlocked = false;
    // Declared after the server, so plain member destruction would end the clients first. The
    // reset in TearDown makes sure the server, with its callbacks into them, is gone by then.
    std::deque<Client> clients;
};

TEST_F(CommandsTest, ConfigActions) {
    start(false);
    Client& a = addClient();
    Client& other = addClient();
    // rowsAdded and copied go together: an accepted change saves one row and refreshes the flags
    // once, while a read or a refusal does neither.
    struct Step {
        std::string text, reply;
        int rowsAdded;
        bool copied;
    };
    // The steps share one config and run in order, so a new step changes what later ones start
    // from. A set with no text, or with only an unknown key, still counts as a change and saves a
    // row. The length limit is 256 bytes, so 257 is the shortest refused value.
    const Step steps[] = {
        {"config:get", "config:ok," + kDefaults, 0, false},
        {"config:export", "config:ok," + kDefaults, 0, false},
        {"config:get:ignored", "config:ok," + kDefaults, 0, false},
        {"config:set:serverPort=8080", "config:ok", 1, true},
        {"config:set", "config:ok", 1, true},
        {"config:set:", "config:ok", 1, true},
        {"config:set:noSuchKey=1", "config:ok", 1, true},
        {"config:set:logVFDs=true;enablePeriodicScan=1;scanInterval=0", "config:ok", 1, true},
        {"config:set:deviceName=A;serverPort=abc;logPLCs=0", "config:error,invalid record", 0, false},
        {"config:import:deviceName=B:C", "config:ok", 1, true},
        {"config:import:logInterval=x", "config:error,import failed", 0, false},
        {"config:set:serverPort=0", "config:error,serverPort must be 1-65535, not 0", 0, false},
        {"config:import:serverPort=65536;deviceName=D", "config:error,serverPort must be 1-65535, not 65536", 0, false},
        {"config:set:serverPort=65535", "config:ok", 1, true},
        {"config:set:serverPort=9;deviceName=" + std::string(3 << 20, 'n'),
         "config:error,deviceName longer than 256 bytes", 0, false},
        {"config:import:model=" + std::string(257, 'm'), "config:error,model longer than 256 bytes", 0, false},
        {"config:set:serverPort=9;deviceName=Line\t7", "config:error,deviceName holds a ';' or a control character", 0,
         false},
        {"config:import:serverIP=10.0.0.1\n", "config:error,serverIP holds a ';' or a control character", 0, false},
        {"config:", "config:error,unknown action: ", 0, false},
        {"config", "config:error,unknown action: ", 0, false},
        {"config:GET", "config:error,unknown action: GET", 0, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.text);
        // Both counts are taken before the command, so each step is judged by what it adds and not
        // by totals that depend on earlier steps.
        const std::size_t rows = configRows();
        const int copies = flagCopies;
        EXPECT_EQ(run(a, s.text), s.reply);
        EXPECT_EQ(configRows(), rows + s.rowsAdded);
        EXPECT_EQ(flagCopies, copies + (s.copied ? 1 : 0));
    }
    // run() was never called for this client, so its replies were never cleared. One stray reply
    // from any step above would still be here.
    EXPECT_TRUE(other.replies.empty());
    EXPECT_EQ(run(a, "config:get"),
              "config:ok,deviceName=D;serverIP=0.0.0.0;serverPort=65535;isLoggingEnabled=1;logLocation=local;"
              "logInterval=60;doWhatWhenFull=overwrite;logVFDs=0;logPLCs=1;showPLCs=1;showVFDs=1;enableWiFi=1;"
              "enableEthernet=1;enableBluetooth=1;enablePeriodicScan=1;scanInterval=0;firmwareVersion=2.0.0;"
              "serialNumber=N/A;model=Talvek-C v2.0");
    // The step above sent logVFDs=true, which reads as false because only "1" means true.
    EXPECT_FALSE(flags.logVFDs.load());
    EXPECT_TRUE(flags.periodicScan.load());
    // The record keeps the interval of 0 as it was sent, but the flag copy holds 1.
    EXPECT_EQ(flags.scanInterval.load(), 1);
    // Only the two values that are not numbers, "abc" and "x", leave a line here. The refusals for
    // port range, length and control characters answer the client without one.
    EXPECT_EQ(configtest::linesWith(takeErr(), "Config: "),
              "Config: failed to parse record: stoi\nConfig: failed to parse record: stoi\n");
    std::string saved;
    // One line for each of the seven steps above that add a row. Adding an accepted step to the
    // table means raising this number.
    for (int i = 0; i < 7; ++i) saved += "Config: settings saved\n";
    EXPECT_EQ(configtest::linesWith(takeOut(), "Config: "), saved);
}

// The gate gives two different answers: authRequired to a client that has not logged in, and
// permissionDenied to one that has but whose account lacks the command. Both name the command and
// not its action.
TEST_F(CommandsTest, LoginAndPermissionGate) {
    start(true);
    Client& anon = addClient();
    Client& viewer = addClient();
    Client& admin = addClient();
    ASSERT_EQ(run(viewer, "login:viewer,viewpw"), "loginAck:ok,viewer");
    ASSERT_EQ(run(admin, "login:admin,adminpw"), "loginAck:ok,admin");
    // Taken after the logins, so the comparison below covers only the refused commands.
    const std::size_t rows = configRows();
    EXPECT_EQ(run(anon, "config:set:deviceName=X"), "authRequired:config");
    EXPECT_EQ(run(anon, "config:import:deviceName=X"), "authRequired:config");
    EXPECT_EQ(run(anon, "deviceProfiles:remove:10.0.0.1"), "authRequired:deviceProfiles");
    EXPECT_EQ(run(anon, "bundle:import:{\"talvekBundle\":1}"), "authRequired:bundle");
    EXPECT_EQ(run(viewer, "deviceProfiles:list"), "permissionDenied:deviceProfiles");
    EXPECT_EQ(run(viewer, "bundle:export"), "permissionDenied:bundle");
    // A refused command must have no effect at all: no row was saved and the flags were never
    // copied since start().
    EXPECT_EQ(configRows(), rows);
    EXPECT_EQ(flagCopies, 0);
    // The same kind of change the anonymous client was refused goes through here, so it was the
    // login that made the difference.
    EXPECT_EQ(run(viewer, "config:set:deviceName=V"), "config:ok");
    EXPECT_EQ(run(admin, "deviceProfiles:list"), "deviceProfiles:ok\n");
    EXPECT_EQ(run(admin, "bundle:import:{\"talvekBundle\":1,\"settings\":{\"deviceName\":\"W\"}}"), "bundle:ok");
    EXPECT_EQ(config->getDeviceName(), "W");
}

TEST_F(CommandsTest, DeviceProfilesActions) {
    start(false);
    Client& a = addClient();
    EXPECT_EQ(run(a, "deviceProfiles:list"), "deviceProfiles:ok\n");
    // Recorded directly on the object, since the command can list and remove devices but has no
    // action to add one.
    profiles->record("192.168.1.5", "1769-L32E", "PLC", "PLC");
    profiles->record("10.0.0.2", "PowerFlex 525", "AB525", "VFD");
    profiles->record("10.0.0.10", "name, with\nbreak", "AB525", "VFD");
    const std::pair<std::string, std::string> steps[] = {
        {"deviceProfiles:list",
         "deviceProfiles:ok\n10.0.0.10,name, with\nbreak,AB525,VFD\n10.0.0.2,PowerFlex 525,AB525,VFD\n"
         "192.168.1.5,1769-L32E,PLC,PLC\n"},
        {"deviceProfiles:list:whatever",
         "deviceProfiles:ok\n10.0.0.10,name, with\nbreak,AB525,VFD\n10.0.0.2,PowerFlex 525,AB525,VFD\n"
         "192.168.1.5,1769-L32E,PLC,PLC\n"},
        {"deviceProfiles:remove:10.0.0.10",
         "deviceProfiles:ok\n10.0.0.2,PowerFlex 525,AB525,VFD\n192.168.1.5,1769-L32E,PLC,PLC\n"},
        {"deviceProfiles:remove:10.0.0.10", "deviceProfilesError:no saved device at 10.0.0.10"},
        {"deviceProfiles:remove:10.9.9.9", "deviceProfilesError:no saved device at 10.9.9.9"},
        {"deviceProfiles:remove", "deviceProfilesError:remove needs an address"},
        {"deviceProfiles:remove:", "deviceProfilesError:remove needs an address"},
        {"deviceProfiles:LIST", "deviceProfilesError:unknown action LIST"},
        {"deviceProfiles", "deviceProfilesError:unknown action "},
    };
    for (const auto& [text, reply] : steps) {
        SCOPED_TRACE(text);
        EXPECT_EQ(run(a, text), reply);
    }
    // A removed device is not just absent: the profiles remember that the address was removed.
    EXPECT_TRUE(profiles->isRemoved("10.0.0.10"));
}

TEST_F(CommandsTest, DeviceProfilesWaitsForTheInventoryMutex) {
    start(false);
    Client& a = addClient();
    // Taken before the thread starts, so the command cannot get through first.
    std::unique_lock<std::mutex> held(profilesMutex);
    std::atomic<bool> done{false};
    // The command needs a thread of its own, because on this one it would wait for a mutex that
    // this same thread holds.
    std::thread t([&] {
        server->dispatchExternal(a.id, "deviceProfiles:list");
        done = true;
    });
    // Once the command waits for the mutex, or has replied without it.
    EXPECT_TRUE(talvek_test::waitForWaiter(profilesMutex, [&] { return done.load(); }));
    EXPECT_FALSE(done.load());
    // The mutex must be released before the join, or the two threads would wait for each other
    // forever.
    held.unlock();
    t.join();
    // The other thread writes the replies, so they are read only after the join.
    ASSERT_EQ(a.replies.size(), 1u);
    EXPECT_EQ(a.replies[0], "deviceProfiles:ok\n");
}

TEST_F(CommandsTest, BundleActions) {
    start(false);
    Client& a = addClient();
    profiles->record("10.0.0.2", "PowerFlex 525", "AB525", "VFD");

    const std::string exported = run(a, "bundle:export");
    ASSERT_EQ(exported.rfind("bundle:ok,{\n  \"deviceInfo\": {", 0), 0u) << exported;
    // Skips the ten characters of "bundle:ok," to leave the JSON document alone.
    const auto doc = nlohmann::json::parse(exported.substr(10));
    EXPECT_EQ(doc["devices"][0]["ip"], "10.0.0.2");
    EXPECT_EQ(doc["talvekBundle"], 1);
    EXPECT_EQ(run(a, "bundle:export:ignored text").rfind("bundle:ok,{", 0), 0u);

    struct Step {
        std::string text, reply;
        int rowsAdded;
        bool copied;
    };
    // The message the JSON library itself gives for empty text. Taking it from the library keeps
    // the expected replies right when its wording changes.
    const std::string notJson = [] {
        try {
            const auto parsed = nlohmann::json::parse("");
            return parsed.dump();
        } catch (const nlohmann::json::parse_error& e) {
            return std::string(e.what());
        }
    }();
    // Only the first two colons separate command, action and text, so the colons inside the JSON
    // reach the parser. Settings values are strings, even for numbers. A bundle with nothing but
    // the marker is accepted and still saves a row.
    const Step steps[] = {
        {"bundle:import:{\"talvekBundle\":1}", "bundle:ok", 1, true},
        {"bundle:import", "bundleError:not valid JSON: " + notJson, 0, false},
        {"bundle:import:", "bundleError:not valid JSON: " + notJson, 0, false},
        {"bundle:import:[1]", "bundleError:not a Talvek bundle (no \"talvekBundle\" marker)", 0, false},
        {"bundle:import:{\"talvekBundle\":2}", "bundleError:bundle was written by a newer Talvek than this one", 0,
         false},
        {"bundle:import:{\"talvekBundle\":1,\"settings\":{\"deviceName\":\"N\",\"serverPort\":\"x\"}}",
         "bundleError:the settings section could not be parsed", 0, false},
        {"bundle:import:{\"talvekBundle\":1,\"motors\":[{\"ip\":\"../x\",\"name\":\"m\",\"parameters\":{\"a\":1}}]}",
         "bundleError:motors entry has an IP address that is not a dotted-quad IPv4 address: ../x", 0, false},
        {"bundle:import:{\"talvekBundle\":1,\"settings\":{\"serverPort\":\"70000\"}}",
         "bundleError:the settings section has a serverPort outside 1-65535: 70000", 0, false},
        {"bundle:import:{\"talvekBundle\":1,\"settings\":{\"deviceName\":\"M:1\",\"scanInterval\":\"-2\"},"
         "\"removeDevices\":[\"10.0.0.2\"],\"motors\":[{\"ip\":\"10.0.0.3\",\"name\":\"m\",\"parameters\":{\"a\":1}}]}",
         "bundle:ok", 1, true},
        {"bundle:EXPORT", "bundleError:unknown action EXPORT", 0, false},
        {"bundle:", "bundleError:unknown action ", 0, false},
        {"bundle", "bundleError:unknown action ", 0, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.text);
        const std::size_t rows = configRows();
        const int copies = flagCopies;
        EXPECT_EQ(run(a, s.text), s.reply);
        EXPECT_EQ(configRows(), rows + s.rowsAdded);
        EXPECT_EQ(flagCopies, copies + (s.copied ? 1 : 0));
    }
    EXPECT_FALSE(copiedWhileUnlocked);
    EXPECT_EQ(config->getDeviceName(), "M:1");
    // The last import sent -2, and the flag copy holds 1, just as it does for an interval of 0.
    EXPECT_EQ(flags.scanInterval.load(), 1);
    // The device recorded at the start is gone because the last import named it in removeDevices.
    EXPECT_EQ(run(a, "deviceProfiles:list"), "deviceProfiles:ok\n");
    EXPECT_TRUE(fs::is_directory("Logs/Motors/10.0.0.3"));
    // Seen from Logs/Motors, the refused address "../x" would lead to Logs/x, so nothing may exist
    // there.
    EXPECT_FALSE(fs::exists("Logs/x"));
}

// A log whose directory is a file or a dangling link: the change is refused with the command's own
// error form, memory keeps what is stored, and a restart shows what the client was told.
TEST_F(CommandsTest, ChangesThatCannotBeSavedAreRefusedAndTakenBack) {
    enum Kind { file, danglingLink, readableOnly };
    struct Breakage {
        std::string name;
        std::string path;  // the log directory broken
        Kind kind;
    };
    // readableOnly: a directory where each file's temporary copy would go, so the log still reads
    // but no write lands, as on a full disk.
    const Breakage breakages[] = {{"Logs/Config a file", "Logs/Config", file},
                                  {"Logs/Config a dangling link", "Logs/Config", danglingLink},
                                  {"Logs/Config readable only", "Logs/Config", readableOnly},
                                  {"Logs/Devices a file", "Logs/Devices", file},
                                  {"Logs/Devices readable only", "Logs/Devices", readableOnly},
                                  {"Logs/Motors a file", "Logs/Motors", file}};
    struct Step {
        std::string text, failure;
        std::string breaks;  // the log it writes
        bool needsReads;     // fails only when the log can still be read
    };
    const Step steps[] = {
        {"config:set:deviceName=Changed;serverPort=9000", "config:error,settings could not be saved", "Logs/Config",
         false},
        {"config:import:deviceName=Changed", "config:error,settings could not be saved", "Logs/Config", false},
        {"bundle:import:{\"talvekBundle\":1,\"settings\":{\"deviceName\":\"Changed\"}}",
         "bundleError:the settings could not be saved", "Logs/Config", false},
        {"deviceProfiles:remove:10.0.0.2", "deviceProfilesError:the inventory could not be saved", "Logs/Devices",
         true},
        {"bundle:import:{\"talvekBundle\":1,\"settings\":{\"deviceName\":\"Changed\"},\"devices\":[{\"ip\":\"10.0.0."
         "7\"}]}",
         "bundleError:the inventory could not be saved", "Logs/Devices", false},
        {"bundle:import:{\"talvekBundle\":1,\"settings\":{\"deviceName\":\"Changed\"},"
         "\"motors\":[{\"ip\":\"10.0.0.3\",\"name\":\"m\",\"parameters\":{\"a\":1}}]}",
         "bundleError:the motors of 10.0.0.3 could not be saved", "Logs/Motors", false},
    };
    // Each breakage is paired only with the steps that write the broken log. That gives 13 rounds:
    // nine for Logs/Config, three for Logs/Devices and one for Logs/Motors.
    for (const auto& b : breakages) {
        for (const auto& step : steps) {
            if (step.breaks != b.path || (step.needsReads && b.kind != readableOnly)) continue;
            SCOPED_TRACE(b.name + ": " + step.text);
            // Each round starts with empty logs, a new server and a new client, so no damage
            // carries over from the round before.
            fs::remove_all("Logs");
            start(false);
            Client& c = addClient();
            ASSERT_TRUE(profiles->record("10.0.0.2", "PowerFlex 525", "AB525", "VFD"));
            // Taken while the logs are still whole. These are the states that memory and a restart
            // are compared with later.
            const std::string record = config->toRecord();
            const std::string inventory = run(c, "deviceProfiles:list");
            if (b.kind == readableOnly) {
                fs::create_directories(b.path);
                for (const auto& f : logFiles(b.path)) fs::create_directory(f.string() + ".tmp");
            } else {
                // The real directory has to go first, since neither a file nor a link can be
                // created under a name already in use.
                fs::remove_all(b.path);
                if (b.kind == danglingLink) {
                    fs::create_symlink("nowhere", b.path);
                } else {
                    // The stream is a temporary, so the file is written and closed before the
                    // command runs.
                    std::ofstream(b.path) << "x";
                }
            }
            const int copies = flagCopies;
            EXPECT_EQ(run(c, step.text), step.failure);
            // The new name must not stay in memory after the failure, even when the bundle's
            // settings could be saved and only its devices or motors could not.
            EXPECT_EQ(config->toRecord(), record);
            EXPECT_EQ(flagCopies, copies);
            EXPECT_NE(takeErr().find("Logger::appendManyToFile failed for "), std::string::npos);
            // Mended, the logs show what the client was told.
            if (b.kind == readableOnly) {
                for (const auto& f : logFiles(b.path)) fs::remove(f.string() + ".tmp");
            } else {
                // Removing a link removes the link itself, so this clears both the file and the
                // dangling link.
                fs::remove_all(b.path);
            }
            // When Logs/Devices was replaced by a file, the saved inventory was deleted with it,
            // so there is nothing left to compare.
            if (b.path != "Logs/Devices") {
                EXPECT_EQ(run(c, "deviceProfiles:list"), inventory);
            }
            Config restarted;
            // This also holds where Logs/Config was deleted, because the settings were still the
            // defaults, which is what a config without saved rows starts with.
            EXPECT_EQ(restarted.toRecord(), record);
            // The next start() replaces the config and the profiles, so the server whose commands
            // use them must be gone first. It also leaves nothing for TearDown to log out.
            server.reset();
        }
    }
}

}  // namespace
