// The "ethernet" and "timezone" commands through the dispatcher: payload, reply and console line
// for each case, and who may run them. Host tools are the sandbox's fakes (ip: the real one, on veth
// interfaces of the test's own network namespace).
#include "logger/testing/FakeUsbPlatform.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "../server/CommandFixture.h"
#include "HostSandbox.h"
#include "network/EthernetCommands.h"
#include "network/EthernetDevice.h"
#include "network/InterfaceSettings.h"

using namespace hostnet_test;
using network_test::sh;

namespace {

TEST(EthernetCommands, RunInTheirOwnNamespaces) { runInSandbox("EthernetCommandsInside.*"); }

// One exchange: what a client sends, the exact reply, and the exact console text. client is an
// index in the order of the addClient calls, and an empty console means that nothing may be
// printed.
struct Step {
    int client;
    std::string text;
    std::string reply;
    std::string console;
};

// A test calls startServer first, because bind and addClient work on the server it creates. It
// then adds clients and feeds a table of steps through run. Both veth interfaces last for the
// whole suite, while their addresses and the fake host files are set anew for each test.
class EthernetCommandsInside : public CommandFixture {
protected:
    static void SetUpTestSuite() {
        // Nothing is opened when the sandbox is absent or faulty; SetUp then skips the test or
        // reports the problem.
        if (!insideSandbox() || !sandboxProblem().empty()) return;
        links.open(2);
    }
    static void TearDownTestSuite() { links.close(); }
    void SetUp() override {
        if (!insideSandbox()) GTEST_SKIP() << "runs inside the sandbox its outer test sets up";
        ASSERT_EQ(sandboxProblem(), "");
        // Tests below ask for a reboot. This check has to stop them before any command if the real
        // tools could be reached.
        ASSERT_TRUE(Sandbox::rebootFakesInPlace()) << "the fakes of systemctl and /sbin/reboot are not in place";
        ASSERT_TRUE(links.ready());
        resetSandboxState();
        ASSERT_TRUE(
            sh("ip addr flush dev gw0 && ip addr flush dev gw1 && ip addr add 192.168.60.1/24 dev gw0 && "
               "ip addr add 192.168.60.2/24 dev gw1"));
        ASSERT_TRUE(writeFile(Sandbox::root() + "/etc/network/interfaces", "auto lo\niface lo inet loopback\n"));
        // Europe/Berlin is the one zone this line puts under the sandbox root; Mars/Olympus is
        // later refused as unknown because it has no such file.
        ASSERT_TRUE(writeFile(Sandbox::root() + "/usr/share/zoneinfo/Europe/Berlin", "TZif"));
        Sandbox::setResult("timedatectl", 0, "Europe/Berlin\n");
        // Comes last, so that calls made during the setup are not counted as the test's own.
        Sandbox::clearCalls();
    }
    void TearDown() override {
        // Clients are logged out while the server is still there, before the base class tears down
        // its part.
        TearDownInboxes();
        CommandFixture::TearDown();
        // The host root and the root override hold for the whole process, so a test that sets one
        // would otherwise pass it on to the next.
        hostcmd::setHostRoot("");
        hostcmd::setRunsAsRootOverride(std::nullopt);
    }
    void bind() {
        _EthernetCommands::bindEthernetCommands(*server);
        WebserverBinds::bindCommand(*server, "timezone", _EthernetCommands::timezoneHandler(*server));
    }
    // Host-tool runs answer from the server's work lines: each client's replies are locked and waited on.
    struct Inbox {
        unsigned long id = 0;
        std::mutex m;
        std::condition_variable cv;
        std::deque<std::string> texts;
    };
    void addClient() {
        // The callback below keeps a reference to this entry for as long as the server knows the
        // client.
        Inbox& in = inboxes.emplace_back();
        in.id = server->registerExternalClient(
            [&in](const std::string& t) {
                // The callback can run on a work thread while the test thread waits in run, so the
                // queue is touched only under the lock.
                std::lock_guard<std::mutex> lock(in.m);
                in.texts.push_back(t);
                in.cv.notify_all();
            },
            {});
    }
    // The first reply to `text`, and the console lines of its command in `lines`.
    std::string run(int client, const std::string& text) {
        Inbox& in = inboxes[client];
        // The console is emptied before each command, so lines holds nothing from the one before.
        console.str("");
        server->dispatchExternal(in.id, text);
        // Taken as soon as dispatchExternal returns and before the wait for the reply, so it holds
        // what was printed up to then.
        lines = console.str();
        std::unique_lock<std::mutex> lock(in.m);
        // After 60 s without a reply a marker is returned. The comparison in the caller then fails
        // with the step's trace and the test does not hang.
        if (!in.cv.wait_for(lock, std::chrono::seconds(60), [&] { return !in.texts.empty(); })) return "<no reply>";
        std::string reply = in.texts.front();
        // Only the first reply is taken. A further one would stay queued and be returned for the
        // next command, so a step must cause exactly one.
        in.texts.pop_front();
        return reply;
    }
    void login(int client, const std::string& user, const std::string& pw) {
        // A failed assertion leaves only this helper; the test itself goes on.
        ASSERT_EQ(run(client, "login:" + user + "," + pw), "loginAck:ok," + user);
    }
    void runTable(const std::vector<Step>& steps) {
        for (const auto& s : steps) {
            SCOPED_TRACE("client " + std::to_string(s.client) + " sends " + s.text);
            // Expectations, not assertions, so a wrong step does not hide the ones after it. The
            // steps still build on each other, since a change made by one is seen by the next.
            EXPECT_EQ(run(s.client, s.text), s.reply);
            EXPECT_EQ(lines, s.console);
        }
    }
    void TearDownInboxes() {
        // TearDown also runs after SetUp has skipped the test, and then there is no server.
        if (server)
            for (auto& in : inboxes) server->dispatchExternal(in.id, "logout");
    }
    // A deque, because adding at its end leaves references to existing entries valid. In a vector,
    // growth would move the entries and break the references held by the callbacks.
    std::deque<Inbox> inboxes;
    static inline network_test::PeerLinks links;
};

TEST_F(EthernetCommandsInside, WhoMayRunThem) {
    // true turns the accounts on; the other tests pass false and need no login.
    startServer(true);
    bind();
    addClient();  // 0: admin, provisioned with both commands
    addClient();  // 1: op, without them
    addClient();  // 2: viewer, no permissions
    addClient();  // 3: never logs in
    login(0, "admin", "adminpw");
    login(1, "op", "oppw");
    login(2, "viewer", "viewpw");
    const std::vector<std::string> texts = {"ethernet:getEthernetData",
                                            "ethernet:getSubnetConflicts",
                                            "ethernet:changeEthernet,gw0,192.168.60.7",
                                            "ethernet:fixSubnetConflict",
                                            "ethernet:nonsense",
                                            "timezone:getTimezone",
                                            "timezone:changeTimezone,Europe/Berlin"};
    for (const auto& text : texts) {
        // A refusal names only the part before the colon: "ethernet:nonsense" is answered with
        // "permissionDenied:ethernet".
        const std::string name = text.substr(0, text.find(':'));
        // Even the unknown subcommand gets a refusal and not a message about the payload, so
        // permission is checked before the payload is looked at.
        runTable({{3, text, "authRequired:" + name, ""},
                  {2, text, "permissionDenied:" + name, ""},
                  {1, text, "permissionDenied:" + name, ""}});
    }
    // Seven texts were refused for three clients each, and none of them started a tool.
    EXPECT_TRUE(Sandbox::calls().empty()) << "nothing reached the host";
    // The same texts now succeed for the admin, so the refusals above came from the permissions
    // and not from the commands. The final 0 in the acknowledgement is the reboot flag.
    runTable({{0, "ethernet:changeEthernet,gw0,192.168.60.7", "ethernetAck:changeEthernet,gw0,192.168.60.7,0", ""},
              {0, "timezone:changeTimezone,Europe/Berlin", "timezoneAck:Europe/Berlin", ""},
              {0, "timezone:getTimezone", "timezoneData:Europe/Berlin", ""}});
    // The operator gets the command and may use it.
    runTable({{0, "addPermission:op,timezone", "addPermissionAck:ok,op",
               "[Auth] addPermission 'timezone' for user 'op'\n[Auth] Permission 'timezone' added to account 'op'.\n"},
              {1, "timezone:getTimezone", "timezoneData:Europe/Berlin", ""},
              {1, "ethernet:getEthernetData", "permissionDenied:ethernet", ""}});
}

TEST_F(EthernetCommandsInside, EthernetPayloadsRepliesAndConsole) {
    startServer(false);  // open access: every client reaches the handlers
    bind();
    addClient();
    runTable({
        {0, "ethernet:getEthernetData",
         "ethernetData:\ngw0,192.168.60.1,255.255.255.0\ngw1,192.168.60.2,255.255.255.0\n", ""},
        {0, "ethernet:getSubnetConflicts", "subnetConflicts:0\n192.168.60.0/24,gw0|192.168.60.1,gw1|192.168.60.2\n",
         ""},
        {0, "ethernet", "ethernetError:unknown command ", ""},
        {0, "ethernet:", "ethernetError:unknown command ", ""},
        {0, "ethernet:GetEthernetData", "ethernetError:unknown command GetEthernetData", ""},
        {0, "ethernet:getEthernetData ", "ethernetError:unknown command getEthernetData ", ""},
        {0, "ethernet:changeEthernet,gw0", "ethernetError:malformed payload",
         "Malformed ethernet payload: changeEthernet,gw0\n"},
        {0, "ethernet:changeSubnet,,255.255.0.0", "ethernetError:malformed payload",
         "Malformed ethernet payload: changeSubnet,,255.255.0.0\n"},
        {0, "ethernet:changeEthernet, gw0,192.168.1.5", "ethernetError:invalid interface name:  gw0", ""},
        {0, "ethernet:changeEthernet,gw0,192.168.60.300", "ethernetError:invalid IPv4 address: 192.168.60.300", ""},
        {0, "ethernet:changeEthernet,gw0,0.0.0.0,1", "ethernetError:invalid IPv4 address: 0.0.0.0", ""},
        {0, "ethernet:changeSubnet,gw0,255.0.255.0", "ethernetError:invalid subnet mask: 255.0.255.0", ""},
        {0, "ethernet:changeEthernet,nosuch0,10.0.0.1",
         "ethernetError:failed to apply 10.0.0.1/24 to nosuch0: Cannot find device \"nosuch0\"", ""},
        // Only "1" and "true" ask for a reboot; the reply carries the flag as asked.
        {0, "ethernet:changeEthernet,gw0,192.168.60.9,TRUE", "ethernetAck:changeEthernet,gw0,192.168.60.9,0", ""},
        {0, "ethernet:changeSubnet,gw0,255.255.0.0,yes", "ethernetAck:changeSubnet,gw0,255.255.0.0,0", ""},
        {0, "ethernet:changeEthernet,gw1,192.168.061.002,", "ethernetAck:changeEthernet,gw1,192.168.061.002,0", ""},
        {0, "ethernet:getEthernetData", "ethernetData:\ngw0,192.168.60.9,255.255.0.0\ngw1,192.168.61.2,255.255.255.0\n",
         ""},
        {0, "ethernet:getSubnetConflicts", "subnetConflicts:1\n", ""},
    });
    // The reboot is started through setsid, so the absence of that call shows that "TRUE", "yes"
    // and an empty flag did not ask for one.
    EXPECT_TRUE(Sandbox::calls("setsid").empty()) << "no reboot was asked for";
    // The saved settings hold the address without its leading zeros, as it was applied.
    EXPECT_NE(readFile(Sandbox::root() + "/etc/network/interfaces")
                  .find("iface gw1 inet static\n        address 192.168.61.2\n"),
              std::string::npos);
}

TEST_F(EthernetCommandsInside, NamesNoInterfaceCouldHaveReachNoToolAndNoFile) {
    startServer(false);
    bind();
    addClient();
    // ip answers success without running: a name let through would be acknowledged and written.
    Sandbox::setResult("ip", 0);
    const std::string file = Sandbox::root() + "/etc/network/interfaces";
    struct Case {
        std::string name;
        bool valid;
    };
    // The accepted name comes last: it writes the file and its backup.
    const std::vector<Case> cases = {
        {"-rf", false}, {"--help", false}, {"-", false},   {"", false},     {std::string(16, 'g'), false},
        {"a/b", false}, {"a b", false},    {"a:b", false}, {"a\tb", false}, {"..", false},
        {"gw0", true}};
    // Sixteen characters is one more than Linux allows in an interface name. Names with a leading
    // dash could be read as options by ip, and those with a slash or ".." could act as paths.
    for (const auto& c : cases) {
        for (const std::string sub : {"changeEthernet", "changeSubnet"}) {
            // The value is valid for its subcommand, so only the name can be the cause of a
            // refusal.
            const std::string value = sub == "changeEthernet" ? "192.168.60.7" : "255.255.0.0";
            SCOPED_TRACE(sub + " '" + c.name + "'");
            Sandbox::clearCalls();
            const std::string before = readFile(file);
            const std::string reply = run(0, "ethernet:" + sub + "," + c.name + "," + value);
            if (c.valid) {
                EXPECT_EQ(reply, "ethernetAck:" + sub + "," + c.name + "," + value + ",0");
                // The accepted name proves that the route to the tool and the file works in this
                // setup; without it, the empty call lists of the refused names would say little.
                EXPECT_FALSE(Sandbox::calls("ip").empty());
                EXPECT_NE(readFile(file).find("iface " + c.name + " inet static\n"), std::string::npos);
                continue;
            }
            // An empty name was already a malformed payload.
            EXPECT_EQ(reply, c.name.empty() ? "ethernetError:malformed payload"
                                            : "ethernetError:invalid interface name: " + c.name);
            // No tool at all may have run, not even one that only reads.
            EXPECT_EQ(Sandbox::calls(), std::vector<Sandbox::Call>{});
            EXPECT_EQ(readFile(file), before);
            // The backup is made by the first write to the file. Had an accepted name come
            // earlier, it would exist already and this check could not be used.
            EXPECT_FALSE(std::filesystem::exists(file + ".talvek-orig"));
        }
    }
}

// The loopback interface carries the host's own 127.0.0.1: an address change on it would cut the
// host's services off from each other and be written into the saved settings for the next boot.
TEST_F(EthernetCommandsInside, TheLoopbackInterfaceIsNeverReaddressed) {
    startServer(false);
    bind();
    addClient();
    // ip answers success without running: a change let through would be acknowledged and written.
    Sandbox::setResult("ip", 0);
    const std::string file = Sandbox::root() + "/etc/network/interfaces";
    const std::string before = readFile(file);
    for (const std::string text : {"changeEthernet,lo,192.168.60.7", "changeEthernet,lo,127.0.0.2,1",
                                   "changeSubnet,lo,255.255.255.0", "changeSubnet,lo,255.0.0.0,1"}) {
        SCOPED_TRACE(text);
        Sandbox::clearCalls();
        EXPECT_EQ(run(0, "ethernet:" + text), "ethernetError:the loopback interface lo is not readdressed");
        EXPECT_EQ(lines, "");
        EXPECT_EQ(Sandbox::calls(), std::vector<Sandbox::Call>{});
        // The file is compared as a whole, since a refused change must leave no trace for the next
        // boot.
        EXPECT_EQ(readFile(file), before);
        EXPECT_FALSE(std::filesystem::exists(file + ".talvek-orig"));
    }
    std::string ip;
    EXPECT_TRUE(EthernetDevice::getInterfaceConfig("lo", &ip, nullptr));
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_TRUE(hostnet::isLoopbackInterface("lo"));
    EXPECT_FALSE(hostnet::isLoopbackInterface("gw0"));
    // A name without an interface is not taken for the loopback, so it gets the ordinary error of
    // a missing device.
    EXPECT_FALSE(hostnet::isLoopbackInterface("nosuch0"));
}

// The flag is accepted as "1" and as "true", and is echoed as 1 in both cases.
TEST_F(EthernetCommandsInside, ARequestedRebootFollowsTheAcknowledgement) {
    ASSERT_TRUE(Sandbox::rebootFakesInPlace());
    startServer(false);
    bind();
    addClient();
    runTable({{0, "ethernet:changeSubnet,gw0,255.255.0.0,1", "ethernetAck:changeSubnet,gw0,255.255.0.0,1", ""}});
    // The reply comes before the reboot is started, so the call may not be recorded yet and has to
    // be waited for.
    ASSERT_TRUE(waitForCalls("systemctl", 1, std::chrono::seconds(20)));
    EXPECT_EQ(Sandbox::calls("systemctl"), (std::vector<Sandbox::Call>{{"systemctl", "reboot"}}));
    // The wait below counts calls from here on; without this, the first reboot would satisfy it at
    // once.
    Sandbox::clearCalls();
    runTable(
        {{0, "ethernet:changeEthernet,gw0,192.168.60.4,true", "ethernetAck:changeEthernet,gw0,192.168.60.4,1", ""}});
    ASSERT_TRUE(waitForCalls("systemctl", 1, std::chrono::seconds(20)));
}

TEST_F(EthernetCommandsInside, ChangeAppliedButRebootNotStartedIsAFailure) {
    startServer(false);
    bind();
    addClient();
    // Without root the commands go through sudo, which is what lets this test take the permission
    // away halfway.
    hostcmd::setRunsAsRootOverride(false);
    // Passwordless sudo holds for the change and is gone when the reboot asks.
    ASSERT_TRUE(writeFile(std::string(Sandbox::kDir) + "/conf/sudo.checks", "1\n"));
    // The client gets one failure for the whole request, although its first half was carried out.
    runTable({{0, "ethernet:changeEthernet,gw0,192.168.60.8,1", "ethernetError:change failed", ""}});
    std::string address;
    ASSERT_TRUE(EthernetDevice::getInterfaceConfig("gw0", &address, nullptr));
    EXPECT_EQ(address, "192.168.60.8") << "the change itself stays applied";
    EXPECT_TRUE(Sandbox::calls("setsid").empty());
    // The last use of sudo is the check itself, "sudo -n true". It was refused, so nothing was
    // started after it.
    EXPECT_EQ(Sandbox::calls("sudo").back(), (Sandbox::Call{"sudo", "-n", "true"}));
}

// Three outcomes of the fix are covered: the script ran, the script failed, and the script could
// not be written. Each must give exactly one kind of reply.
TEST_F(EthernetCommandsInside, TheFixAnswersOnlyWhenTheScriptHasRun) {
    startServer(false);
    bind();
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> replies;
    unsigned long id = server->registerExternalClient(
        [&](const std::string& t) {
            std::lock_guard<std::mutex> lock(m);
            replies.push_back(t);
            cv.notify_all();
        },
        {});
    auto waitReply = [&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return !replies.empty(); });
        std::string r = replies.empty() ? "<none>" : replies.front();
        replies.clear();
        return r;
    };
    EXPECT_TRUE(server->dispatchExternal(id, "ethernet:fixSubnetConflict"));
    // The acknowledgement keeps the form of the change commands, so the fields for interface and
    // value are there but empty.
    EXPECT_EQ(waitReply(), "ethernetAck:fixSubnetConflict,,,0");
    EXPECT_TRUE(server->dispatchExternal(id, "ethernet:getSubnetConflicts"));
    // The fix adds routing rules and leaves the addresses alone, so the shared subnet is still
    // listed. What changes is the leading number, which is 0 for the same addresses before the
    // fix.
    EXPECT_EQ(waitReply(), "subnetConflicts:1\n192.168.60.0/24,gw0|192.168.60.1,gw1|192.168.60.2\n");

    // ip now fails inside the script, so success cannot be reported just because the script was
    // written and started.
    Sandbox::setResult("ip", 1, "");
    EXPECT_TRUE(server->dispatchExternal(id, "ethernet:fixSubnetConflict"));
    EXPECT_EQ(waitReply(), "ethernetError:could not apply the routing rules");
    // ip has to work again, so that the next error can only come from the missing directory.
    Sandbox::clearResult("ip");
    std::filesystem::remove_all(Sandbox::root() + "/usr/local/sbin");
    EXPECT_TRUE(server->dispatchExternal(id, "ethernet:fixSubnetConflict"));
    EXPECT_EQ(waitReply(), "ethernetError:could not write /usr/local/sbin/talvek-subnet-split");
    // The rules stay in the network namespace after the test. The final true hides the error if
    // one of them does not exist.
    sh("ip rule del priority 1000; ip rule del priority 1001; true");
}

TEST_F(EthernetCommandsInside, TimezonePayloadsAndReplies) {
    startServer(false);
    bind();
    addClient();
    // getTimezone repeats what the fake timedatectl was told to print in SetUp, so it does not
    // show whether a change took effect. "-Europe" and "../etc/passwd" are refused for their form;
    // Mars/Olympus is well formed and fails only because the zone does not exist.
    runTable({
        {0, "timezone:getTimezone", "timezoneData:Europe/Berlin", ""},
        {0, "timezone:getTimezone,ignored", "timezoneData:Europe/Berlin", ""},
        {0, "timezone:changeTimezone", "timezoneError:malformed payload", ""},
        {0, "timezone:changeTimezone,", "timezoneError:malformed payload", ""},
        {0, "timezone:changeTimezone,Europe/Berlin", "timezoneAck:Europe/Berlin", ""},
        {0, "timezone:changeTimezone,Mars/Olympus", "timezoneError:unknown timezone Mars/Olympus", ""},
        {0, "timezone:changeTimezone,-Europe", "timezoneError:invalid timezone name", ""},
        {0, "timezone:changeTimezone,../etc/passwd", "timezoneError:invalid timezone name", ""},
        {0, "timezone:x", "timezoneError:unknown command x", ""},
        {0, "timezone", "timezoneError:unknown command ", ""},
    });
    // From here on timedatectl fails and prints nothing. The change reports an error, while the
    // query answers with an empty zone.
    Sandbox::setResult("timedatectl", 1, "");
    Sandbox::clearCalls();
    runTable({{0, "timezone:changeTimezone,Europe/Berlin", "timezoneError:failed to set timezone", ""},
              {0, "timezone:getTimezone", "timezoneData:", ""}});
    // The exact list also shows that the zone is passed as an argument of its own and that the
    // failed change is not repeated.
    EXPECT_EQ(Sandbox::calls(), (std::vector<Sandbox::Call>{{"timedatectl", "set-timezone", "Europe/Berlin"},
                                                            {"timedatectl", "show", "-p", "Timezone", "--value"}}));
}

// A client flooding the commands that run host tools holds two runs of the "ethernet" line, one tool at a
// time; the rest are told busy at once while ip is held, and the server's thread answers meanwhile.
TEST_F(EthernetCommandsInside, AFloodOfHostToolRunsHoldsTheCaps) {
    startServer(false);
    bind();
    addClient();
    addClient();
    const std::string ip = Sandbox::bin() + "/ip";
    const std::string fake = readFile(ip);
    const std::string log = std::string(Sandbox::kDir) + "/gate.log";
    const std::string gate = std::string(Sandbox::kDir) + "/gate.open";
    // The gate must be closed before the new ip is in place, or the first run would pass straight
    // through.
    std::filesystem::remove(gate);
    ASSERT_TRUE(writeFile(log, ""));
    ASSERT_TRUE(writeFile(ip,
                          "#!/bin/sh\necho + >> " + log + "\ni=0; while [ ! -f " + gate +
                              " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\necho - >> " + log + "\nexec " +
                              Sandbox::kDir + "/real-ip \"$@\"\n",
                          0755));
    // Opens the gate and puts the fake back on any way out, including a failed assertion. The gate
    // comes first so that a script still waiting can end.
    struct Restore {
        std::string ip, fake, gate;
        ~Restore() {
            writeFile(gate, "1");
            writeFile(ip, fake, 0755);
        }
    } restore{ip, fake, gate};
    Inbox& flooder = inboxes[0];
    constexpr std::size_t kSent = 100;
    // Even numbers ask for the conflicts and odd ones for the fix. The first two are therefore one
    // of each, and those are the two runs the server keeps.
    for (std::size_t i = 0; i < kSent; ++i)
        server->dispatchExternal(flooder.id, i % 2 ? "ethernet:fixSubnetConflict" : "ethernet:getSubnetConflicts");
    auto replies = [&flooder] {
        std::lock_guard<std::mutex> lock(flooder.m);
        return std::vector<std::string>(flooder.texts.begin(), flooder.texts.end());
    };
    // Replays the log and returns the highest number of tools that ran at once and the number
    // running now: "+-+" gives {1, 1}, while "++" would give {2, 2}.
    auto running = [&log] {
        int most = 0, now = 0;
        for (char c : readFile(log)) {
            if (c == '+') most = std::max(most, ++now);
            if (c == '-') --now;
        }
        return std::pair<int, int>{most, now};
    };
    // The two accepted runs cannot answer while the gate is closed, so only kSent - 2 = 98 replies
    // are waited for, for up to 6 s.
    for (int i = 0; i < 600 && replies().size() < kSent - 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto busy = replies();
    EXPECT_EQ(busy, std::vector<std::string>(kSent - 2, "ethernetError:busy"));
    EXPECT_EQ(server->workOf(Server::Work::hostTool).jobsOf(flooder.id), 2u);
    // The worker may not have reached ip yet, so its first '+' is waited for before the count is
    // checked.
    for (int i = 0; i < 600 && running().first == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(running(), (std::pair<int, int>{1, 1})) << "one ip held";
    // The second client is answered while ip is still held, so this query does not wait behind the
    // flooder's runs.
    runTable({{1, "ethernet:getEthernetData",
               "ethernetData:\ngw0,192.168.60.1,255.255.255.0\ngw1,192.168.60.2,255.255.255.0\n", ""}});
    writeFile(gate, "1");
    for (int i = 0; i < 1200 && replies().size() < kSent; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto all = replies();
    ASSERT_EQ(all.size(), kSent);
    // The busy replies came first, so the two kept runs are last, in the order they were sent. The
    // leading 0 shows that the conflicts were read before the fix was applied.
    EXPECT_EQ(all[kSent - 2], "subnetConflicts:0\n192.168.60.0/24,gw0|192.168.60.1,gw1|192.168.60.2\n");
    EXPECT_EQ(all[kSent - 1], "ethernetAck:fixSubnetConflict,,,0");
    // Checked again at the end, because the highest count now covers all ip calls of both runs and
    // not just the first one held.
    EXPECT_EQ(running().first, 1) << "never two runs of the line at once";
    sh("ip rule del priority 1000; ip rule del priority 1001; true");
}

}  // namespace
