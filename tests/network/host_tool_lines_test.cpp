// Floods of the host-tool commands: what they start is held to the server's host-tool caps, one tool of a
// family at a time, everything beyond is told busy at once, the server's thread keeps answering while a
// tool is held, and the server joins every run when it goes.
#include "network/BluetoothServer.h"
#include "network/EthernetCommands.h"
#include "network/WirelessCommands.h"

#include "../server/CommandFixture.h"
#include "FakeTools.h"
#include "UnixSeam.h"

#include <condition_variable>
#include <fstream>
#include <map>

namespace host_tool_lines_test {

// Fake host tools first on PATH that log their start, wait until the test opens the gate, log their end and
// answer a fixed line.
class GatedTools {
public:
    explicit GatedTools(const std::vector<std::string>& names) {
        char tmpl[] = "/tmp/talvek-gated-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        const std::string script =
            "#!/bin/sh\n"
            "d='" +
            dir_ +
            "'\n"
            "n=$(basename \"$0\")\n"
            "echo \"+$n\" >> \"$d/log\"\n"
            "i=0; while [ ! -f \"$d/open\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
            "echo \"-$n\" >> \"$d/log\"\n"
            "[ \"$n\" = nmcli ] && echo 'wlan0:wifi'\n"
            "[ \"$n\" = timedatectl ] && echo 'Europe/Berlin'\n"
            "exit 0\n";
        oldPath_ = putToolsOnPath(dir_, names, script);
    }
    ~GatedTools() {
        open();
        takeToolsOffPath(dir_, oldPath_);
    }
    void open() { std::ofstream(dir_ + "/open") << "1"; }
    void close() { std::filesystem::remove(dir_ + "/open"); }
    void clearLog() { std::filesystem::remove(dir_ + "/log"); }
    struct Runs {
        int started = 0;
        int ended = 0;
        int mostAtOnce = 0;
    };
    // Per tool: how many started, ended, and the most that ran at once over all tools of that name.
    std::map<std::string, Runs> runs() const {
        std::map<std::string, Runs> out;
        std::map<std::string, int> now;
        std::ifstream in(dir_ + "/log");
        for (std::string line; std::getline(in, line);) {
            if (line.size() < 2) continue;
            const std::string name = line.substr(1);
            Runs& r = out[name];
            if (line[0] == '+') {
                ++r.started;
                r.mostAtOnce = std::max(r.mostAtOnce, ++now[name]);
            } else {
                ++r.ended;
                --now[name];
            }
        }
        return out;
    }
    int started() const {
        int n = 0;
        for (const auto& [name, r] : runs()) n += r.started;
        return n;
    }

private:
    std::string dir_;
    std::string oldPath_;
};

bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

class HostToolLinesTest : public CommandFixture {
protected:
    GatedTools tools{{"nmcli", "bluetoothctl", "timedatectl"}};
    std::string path = unixseam::tempSocketPath();
    BluetoothServer bt{unixseam::sockets(path)};

    struct Inbox {
        unsigned long id = 0;
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::string> texts;
        std::size_t count(const std::string& text) {
            std::lock_guard<std::mutex> lock(m);
            return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
        }
        std::size_t size() {
            std::lock_guard<std::mutex> lock(m);
            return texts.size();
        }
        bool waitFor(std::size_t n) {
            std::unique_lock<std::mutex> lock(m);
            return cv.wait_for(lock, std::chrono::seconds(60), [&] { return texts.size() >= n; });
        }
    };
    std::deque<Inbox> inboxes;

    void SetUp() override {
        startServer(true);
        WebserverBinds::bindCommand(*server, "wifi", _WirelessCommands::wifiHandler(*server));
        WebserverBinds::bindCommand(*server, "bluetooth", _WirelessCommands::bluetoothHandler(*server, bt));
        WebserverBinds::bindCommand(*server, "timezone", _EthernetCommands::timezoneHandler(*server));
    }
    void TearDown() override {
        tools.open();
        if (server)
            for (auto& in : inboxes) server->dispatchExternal(in.id, "logout");
        CommandFixture::TearDown();
        bt.stop();
    }
    // An administrator's session whose replies are only collected, never read from a socket.
    Inbox& admin() {
        Inbox& in = inboxes.emplace_back();
        in.id = server->registerExternalClient(
            [&in](const std::string& t) {
                std::lock_guard<std::mutex> lock(in.m);
                in.texts.push_back(t);
                in.cv.notify_all();
            },
            {});
        server->dispatchExternal(in.id, "login:admin,adminpw");
        EXPECT_TRUE(in.waitFor(1));
        EXPECT_EQ(in.texts.front(), "loginAck:ok,admin");
        return in;
    }
    const work::WorkLines& hostTools() { return server->workOf(Server::Work::hostTool); }
};

struct Flood {
    std::string text;
    std::string tool;
    std::string busy;
};

const std::vector<Flood> kFloods = {
    {"wifi:scanWifi", "nmcli", "wifiError:busy"},
    {"wifi:connect\nNet\npw", "nmcli", "wifiError:busy"},
    {"bluetooth:getPairedDevices", "bluetoothctl", "bluetoothError:busy"},
    {"bluetooth:setName\nGate", "bluetoothctl", "bluetoothError:busy"},
    {"timezone:getTimezone", "timedatectl", "timezoneError:busy"},
};

// One client sends far more than it may start: two runs are taken, the rest are told busy at once, while the
// first run still holds its tool, and another client's commands are answered meanwhile.
TEST_F(HostToolLinesTest, AFloodFromOneClientHoldsItsCapAndIsToldBusy) {
    const std::size_t perClient = hostTools().caps().perClient;
    ASSERT_EQ(perClient, 2u);
    for (const auto& f : kFloods) {
        SCOPED_TRACE(f.text);
        tools.close();
        tools.clearLog();
        Inbox& flooder = admin();
        Inbox& other = admin();
        constexpr std::size_t kSent = 200;
        for (std::size_t i = 0; i < kSent; ++i) server->dispatchExternal(flooder.id, f.text);
        ASSERT_TRUE(flooder.waitFor(1 + kSent - perClient));
        EXPECT_EQ(flooder.count(f.busy), kSent - perClient);
        EXPECT_EQ(hostTools().jobsOf(flooder.id), perClient);
        EXPECT_LE(hostTools().threads(), 1u) << "one line for the family";
        ASSERT_TRUE(eventually([&] { return tools.started() >= 1; }));
        // The server's thread is free while the tool is held.
        server->dispatchExternal(other.id, "listLogs:x");
        ASSERT_TRUE(other.waitFor(2));
        EXPECT_EQ(other.texts[1], "listLogsAck:x");
        auto held = tools.runs()[f.tool];
        EXPECT_EQ(held.started, 1) << "the family's second run waits for the first";
        EXPECT_EQ(held.ended, 0);

        tools.open();
        ASSERT_TRUE(flooder.waitFor(1 + kSent));
        EXPECT_EQ(flooder.count(f.busy), kSent - perClient) << "the runs taken are answered, not refused";
        ASSERT_TRUE(eventually([&] { return hostTools().jobs() == 0; }));
        const auto ran = tools.runs()[f.tool];
        EXPECT_EQ(ran.mostAtOnce, 1);
        EXPECT_EQ(ran.started, ran.ended);
    }
}

// Many clients at once: each family's line holds at most its cap, the set at most its total, and the
// families do not wait for each other.
TEST_F(HostToolLinesTest, ManyClientsAreHeldToTheLineAndTheTotal) {
    tools.close();
    tools.clearLog();
    const auto caps = hostTools().caps();
    std::vector<Inbox*> clients;
    for (int i = 0; i < 12; ++i) clients.push_back(&admin());
    // Each client starts with another family, so all three are asked for before the total is reached.
    const std::vector<Flood> families = {kFloods[0], kFloods[2], kFloods[4]};
    std::size_t sent = 0;
    for (std::size_t i = 0; i < clients.size(); ++i)
        for (std::size_t k = 0; k < families.size(); ++k) {
            server->dispatchExternal(clients[i]->id, families[(i + k) % families.size()].text);
            ++sent;
        }
    EXPECT_LE(hostTools().jobs(), caps.total);
    std::size_t busy = 0;
    for (Inbox* c : clients)
        for (const auto& f : families) busy += c->count(f.busy);
    EXPECT_EQ(busy, sent - hostTools().jobs()) << "every request not taken was told busy at once";
    EXPECT_EQ(hostTools().jobs(), caps.total);
    // wifi, bluetooth and timezone each run one tool now, side by side.
    ASSERT_TRUE(eventually([&] { return tools.started() == 3; }));
    for (const auto& [name, r] : tools.runs()) EXPECT_EQ(r.mostAtOnce, 1) << name;
    EXPECT_LE(hostTools().threads(), 3u);
    tools.open();
    ASSERT_TRUE(eventually([&] { return hostTools().jobs() == 0; }));
    for (const auto& [name, r] : tools.runs()) {
        EXPECT_EQ(r.mostAtOnce, 1) << name;
        EXPECT_EQ(r.started, r.ended) << name;
    }
}

// The server going away joins the runs it took: none is still running, or still to reply, afterwards.
TEST_F(HostToolLinesTest, DestroyingTheServerJoinsEveryRun) {
    tools.close();
    tools.clearLog();
    Inbox& a = admin();
    Inbox& b = admin();
    for (int i = 0; i < 5; ++i) {
        server->dispatchExternal(a.id, "wifi:scanWifi");
        server->dispatchExternal(b.id, "timezone:getTimezone");
    }
    ASSERT_TRUE(eventually([&] { return tools.started() == 2; }));
    tools.open();
    for (auto& in : inboxes) server->dispatchExternal(in.id, "logout");
    server.reset();
    const auto runs = tools.runs();
    for (const auto& [name, r] : runs) EXPECT_EQ(r.started, r.ended) << name << " still running after the server went";
}

}  // namespace host_tool_lines_test
