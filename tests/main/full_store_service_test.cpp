// The real program on a record store that fills up (a small tmpfs as its Logs folder, inside a mount
// namespace of the test's own): a change that cannot be stored is answered with the command's error
// and, after a restart, the state from before the request is back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "../assistant/ollama/StandIn.h"
#include "../network/NamespaceLab.h"
#include "../server/TestSupport.h"
#include "ProgramRunner.h"

using namespace main_test;
using testsupport::WsClient;

namespace {

// This outer test hands the filter for the fixture below to a run inside network and mount
// namespaces, so the tmpfs mounts and veth links stay out of the host's own.
TEST(FullStoreService, RunsInItsOwnNamespaces) {
    talvek_test::runInOwnNamespaces("FullStoreServiceInside.*", talvek_test::kNetworkAndMounts);
}

// Provisioning and every client connection use this one port, so the two have to agree.
constexpr int kFullStorePort = 18157;

// Each test gets a freshly provisioned program folder whose Logs directory is a small tmpfs.
// `startAndLogIn` can be called again on the same folder, which is how the tests compare what the
// running program answers with what it reads back after a restart.
class FullStoreServiceInside : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves before anything is mounted. TearDown still runs after it, with
        // `service_` empty and `mounted_` false, so it has nothing to undo.
        if (!talvek_test::insideOwnNamespaces(talvek_test::kNetworkAndMounts))
            GTEST_SKIP() << "runs inside the namespaces that FullStoreService sets up";
        logs_ = dir_.path() / "Logs";
        std::filesystem::create_directories(logs_);
        // The mount comes before provisioning so that what the program writes under Logs lands on
        // the tmpfs. Mounting later would hide those files. The 2 MB limit makes filling it quick.
        ASSERT_EQ(::mount("tmpfs", logs_.c_str(), "tmpfs", 0, "size=2m"), 0) << std::strerror(errno);
        // Set only once the mount has succeeded, as the assertion above returns from SetUp on
        // failure and TearDown would otherwise unmount something that was never mounted.
        mounted_ = true;
        RunResult r =
            runProgram({"--provision", "--admin-password", "Plant-42", "--server-port", std::to_string(kFullStorePort)},
                       dir_.str());
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    void TearDown() override {
        // The program is stopped before its Logs folder is detached, so it does not lose the store
        // while running. `dir_` outlives both steps because members are destroyed after TearDown.
        service_.reset();
        if (mounted_) ::umount2(logs_.c_str(), MNT_DETACH);
    }

    // Starts the program with its assistant at a closed loopback port and logs in.
    void startAndLogIn(WsClient& ws) {
        ::setenv("OLLAMA_HOST", ("127.0.0.1:" + std::to_string(StandIn::closedPort())).c_str(), 1);
        // The variable is set only around this construction and removed right after, so programs
        // launched later from this process do not inherit it.
        service_ = std::make_unique<Service>(std::vector<std::string>{}, dir_.str());
        ::unsetenv("OLLAMA_HOST");
        // Commands are bound after the listener opens (after discovery and the devices' start-up reads);
        // the Bluetooth line comes after them.
        ASSERT_TRUE(service_->waitFor("[Bluetooth] ", std::chrono::seconds(120))) << service_->output();
        ASSERT_TRUE(ws.connect(kFullStorePort));
        ASSERT_EQ(answer(ws, "login:admin,Plant-42", "loginAck:"), "loginAck:ok,admin");
    }

    // The next text that starts with one of `prefixes`; broadcasts and other replies are passed over.
    static std::string answer(WsClient& ws, const std::string& request, const std::string& prefixes) {
        // `prefixes` is a list separated by '|'. For "messageRecipientAck:|messageError:" the bar
        // is at 20, so the first pass tests characters 0 to 19 and the second tests from 21 to the
        // end. Naming both the success and the error prefix makes an unexpected outcome show up in
        // the comparison instead of being passed over.
        EXPECT_TRUE(ws.send(request)) << request;
        // At most 50 texts are looked at, each waited for up to 60 seconds. A read that yields
        // nothing ends the search early, and "(none)" then fails the caller's comparison.
        for (int i = 0; i < 50; ++i) {
            auto text = ws.read(std::chrono::seconds(60));
            if (!text) break;
            for (std::size_t at = 0; at != std::string::npos;) {
                const auto bar = prefixes.find('|', at);
                const std::string prefix = prefixes.substr(at, bar == std::string::npos ? bar : bar - at);
                if (text->rfind(prefix, 0) == 0) return *text;
                at = bar == std::string::npos ? bar : bar + 1;
            }
        }
        return "(none)";
    }

    static std::string modelOf(const std::string& status) {
        // Any other text, such as an error reply, is returned whole so that it appears in the
        // failed comparison. The 14 below is the length of "inquiryStatus:", after which the JSON
        // begins.
        if (status.rfind("inquiryStatus:", 0) != 0) return status;
        return nlohmann::json::parse(status.substr(14)).value("model", "");
    }

    // Writes a filler until the store has no room left.
    void fillStore() {
        const int fd = ::open((logs_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        // A short write still counts as progress, so the last partial block is used too. The loop
        // ends when write returns 0 or -1, as it does when the tmpfs is full.
        while (::write(fd, block.data(), block.size()) > 0) {}
        ::close(fd);
    }

    WorkDir dir_;
    std::filesystem::path logs_;
    bool mounted_ = false;
    std::unique_ptr<Service> service_;
};

TEST_F(FullStoreServiceInside, RefusedChangesAreAnsweredAsErrorsAndGoneAfterARestart) {
    {
        WsClient ws;
        // A fatal assertion inside the helper only returns from the helper, so this wrapper is
        // needed to stop the test as well.
        ASSERT_NO_FATAL_FAILURE(startAndLogIn(ws));
        // These two changes are made while there is still room. They are the state that has to
        // survive both the refusals and the restart.
        ASSERT_EQ(answer(ws, "messageRecipients:add\nop@plant.example", "messageRecipientAck:|messageError:"),
                  "messageRecipientAck:add,op@plant.example");
        ASSERT_EQ(modelOf(answer(ws, "inquiry:setModel\nkept-model", "inquiryStatus:|inquiryError:")), "kept-model");

        fillStore();
        struct Row {
            std::string request;
            std::string prefixes;
            std::string reply;
        };
        // The rows cover a new entry, a change to an existing one, a removal and a replaced
        // setting. None may take effect, so every row starts from the same state.
        const std::vector<Row> rows = {
            {"messageRecipients:add\nnew@plant.example",
             "messageRecipientAck:|messageError:", "messageError:recipients could not be saved"},
            {"messageRecipients:add\nop@plant.example\n0",
             "messageRecipientAck:|messageError:", "messageError:recipients could not be saved"},
            {"messageRecipients:remove\nop@plant.example",
             "messageRecipientAck:|messageError:", "messageError:recipients could not be saved"},
            {"inquiry:setModel\nlost-model",
             "inquiryStatus:|inquiryError:", "inquiryError:the model could not be saved"},
        };
        for (const auto& row : rows) EXPECT_EQ(answer(ws, row.request, row.prefixes), row.reply) << row.request;
        // The running program is asked first, which shows that a refused change did not linger in
        // memory.
        EXPECT_EQ(modelOf(answer(ws, "inquiry:status", "inquiryStatus:")), "kept-model");
        // The trailing 1 shows that the refused request ending in 0 left the entry as it was, and
        // the single line that nothing was added or removed.
        EXPECT_EQ(answer(ws, "messageRecipients:list", "messageRecipients:"), "messageRecipients:\nop@plant.example,1");
    }
    // The program stops before the filler is deleted, so it never sees the freed room and cannot
    // store a refused change late. The restart then reads only what had been stored by that point.
    service_.reset();
    std::filesystem::remove(logs_ / "filler");

    WsClient ws;
    ASSERT_NO_FATAL_FAILURE(startAndLogIn(ws));
    EXPECT_EQ(answer(ws, "messageRecipients:list", "messageRecipients:"), "messageRecipients:\nop@plant.example,1");
    EXPECT_EQ(modelOf(answer(ws, "inquiry:status", "inquiryStatus:")), "kept-model");
}

// Device settings kept in the record store: names shown, motor profiles, fault rules and tracked
// controller tags. A simulated drive and controller sit on veth addresses of the test's own.
TEST_F(FullStoreServiceInside, RefusedDeviceChangesAreAnsweredAsErrorsAndGoneAfterARestart) {
    network_test::Lab lab;
    const int devices = lab.addNamespace();
    // One end of the link, gw4, stays on the program's side and dev4 goes into the devices'
    // namespace. Both device addresses sit on dev4 in the same /24 as gw4, so they are reached
    // without a route of their own.
    ASSERT_TRUE(lab.link("gw4", devices, "dev4") && network_test::sh("ip addr add 10.99.4.1/24 dev gw4") &&
                lab.inside(devices, "ip addr add 10.99.4.10/24 dev dev4 && ip addr add 10.99.4.11/24 dev dev4"));
    const std::string symbols = dir_.str() + "/symbols.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the simulator is given its path.
    std::ofstream(symbols) << R"({"tags": [{"name": "Level", "type": "DINT", "value": 7},
                                         {"name": "Pressure", "type": "DINT", "value": 9}]})";
    const std::string drive = "10.99.4.10", plc = "10.99.4.11";
    // Both simulated devices can use port 44818 because each binds its own address.
    ASSERT_TRUE(lab.simulator(
        devices,
        {"--drive",   "--bind", drive, "--port", "44818", "--udp-port", "44818", "--name", "PowerFlex 525",
         "--logix",   "--bind", plc,   "--port", "44818", "--udp-port", "44818", "--name", "1769-L32E/A LOGIX5332E",
         "--symbols", symbols},
        2));
    // The expected replies are shared by the checks before and after the restart. The 50 would
    // read 60 if the refused second `add` of hot had replaced the rule, and the 1 and 0 behind the
    // tags mark Level as tracked and Pressure as not.
    const std::string kept = "faultsData:" + drive + "\nhot,Output Current,>,50,0,,\n";
    const std::string tags = "PLCTag:" + plc + ",list\nLevel,DINT,1\nPressure,DINT,0\n";
    auto initOf = [&](WsClient& ws) { return answer(ws, "init", "initAck:"); };
    {
        WsClient ws;
        ASSERT_NO_FATAL_FAILURE(startAndLogIn(ws));
        const std::string base = initOf(ws);
        // Both devices have to be listed before any setting is sent, since the later requests
        // address them by these addresses.
        ASSERT_NE(base.find("vfd," + drive + ","), std::string::npos) << base << service_->output();
        ASSERT_NE(base.find("plc," + plc + ","), std::string::npos) << base << service_->output();
        // The bare prefix "changeInit" matches both changeInitAck and changeInitError, so no '|'
        // list is needed. "faults" and "PLCTag" work the same way below.
        ASSERT_EQ(answer(ws, "changeInit:" + drive + ",showName,Kept Drive", "changeInit"),
                  "changeInitAck:" + drive + ",showName");
        ASSERT_EQ(answer(ws, "changeInit:" + plc + ",showName,Kept PLC", "changeInit"),
                  "changeInitAck:" + plc + ",showName");
        ASSERT_EQ(answer(ws, "faults:" + drive + ",add,hot,Output Current,>,50", "faults"),
                  "faultsAck:" + drive + ",add,hot");
        ASSERT_EQ(answer(ws, "PLCTag:track," + plc + ",Level", "PLCTag"),
                  "PLCTag:" + plc + ",track\nLevel,DINT,1\nPressure,DINT,0\n");

        fillStore();
        struct Row {
            std::string request;
            std::string prefix;
            std::string reply;
        };
        const std::vector<Row> rows = {
            {"changeInit:" + drive + ",showName,Lost Drive", "changeInit",
             "changeInitError:show name could not be saved"},
            {"changeInit:" + plc + ",showName,Lost PLC", "changeInit", "changeInitError:show name could not be saved"},
            {"changeInit:" + drive + ",saveMotorAs,M9", "changeInit",
             "changeInitError:motor profile M9 could not be saved"},
            {"faults:" + drive + ",add,cold,Output Current,<,1", "faults",
             "faultsError:fault condition cold could not be saved"},
            {"faults:" + drive + ",add,hot,Output Current,>,60", "faults",
             "faultsError:fault condition hot could not be saved"},
            {"faults:" + drive + ",remove,hot", "faults", "faultsError:fault condition hot could not be saved"},
            {"PLCTag:track," + plc + ",Pressure", "PLCTag", "PLCTagError:" + plc + ",tag Pressure could not be saved"},
            {"PLCTag:untrack," + plc + ",Level", "PLCTag", "PLCTagError:" + plc + ",tag Level could not be saved"},
        };
        // EXPECT lets the remaining rows run after a mismatch, and the request is printed to tell
        // them apart.
        for (const auto& row : rows) EXPECT_EQ(answer(ws, row.request, row.prefix), row.reply) << row.request;
        // Nothing of it in memory either.
        const std::string now = initOf(ws);
        EXPECT_NE(now.find("," + drive + ",PowerFlex 525,"), std::string::npos) << now;
        // The newline ties the match to the end of an entry, so the whole shown name has to be the
        // kept one.
        EXPECT_NE(now.find(",Kept Drive\n"), std::string::npos) << now;
        EXPECT_NE(now.find(",Kept PLC\n"), std::string::npos) << now;
        EXPECT_EQ(answer(ws, "faults:" + drive + ",showFaults", "faults"), kept);
        EXPECT_EQ(answer(ws, "PLCTag:list," + plc, "PLCTag"), tags);
    }
    service_.reset();
    std::filesystem::remove(logs_ / "filler");

    WsClient ws;
    ASSERT_NO_FATAL_FAILURE(startAndLogIn(ws));
    const std::string after = initOf(ws);
    EXPECT_NE(after.find(",Kept Drive\n"), std::string::npos) << after;
    EXPECT_NE(after.find(",Kept PLC\n"), std::string::npos) << after;
    EXPECT_EQ(answer(ws, "faults:" + drive + ",showFaults", "faults"), kept);
    EXPECT_EQ(answer(ws, "PLCTag:list," + plc, "PLCTag"), tags);
    const std::string motors = answer(ws, "listMotors:" + drive, "motorsList");
    // The header is checked as well because a missing reply, "(none)", would also contain no M9
    // and satisfy the next check.
    EXPECT_EQ(motors.rfind("motorsList:" + drive + "\n", 0), 0u) << motors;
    EXPECT_EQ(motors.find("M9"), std::string::npos) << motors;
}

}  // namespace
