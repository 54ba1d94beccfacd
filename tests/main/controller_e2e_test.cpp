// The real program in service mode against a simulated drive and a simulated controller on veth
// addresses, inside network and mount namespaces of the test's own: both are discovered at start-up,
// then an external WebSocket client drives the device commands and the simulators show the effect.
#include <gtest/gtest.h>

// Keeps in-process record logs off the host's USB storage.
#include "logger/testing/FakeUsbPlatform.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <thread>

#include "../network/NamespaceLab.h"
#include "../server/TestSupport.h"
#include "ProgramRunner.h"
#include "devsim/simulator.hpp"

using namespace main_test;
using namespace network_test;
using namespace talvek::devsim;

namespace {

TEST(ControllerE2E, RunsInItsOwnNamespaces) {
    talvek_test::runInOwnNamespaces("ControllerE2EInside.*", talvek_test::kNetworkAndMounts);
}

class ControllerE2EInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!talvek_test::insideOwnNamespaces()) GTEST_SKIP() << "runs inside the namespace that ControllerE2E sets up";
    }
    WorkDir dir_;
};

// The simulator runs in this process, so the test reads the drive's state and changes the controller's
// tags; its sockets are made by a thread that joined the device namespace, and stay in it.
bool startInNamespace(Simulator& sim, const std::string& nsPath) {
    bool started = false;
    std::thread([&] {
        const int fd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (!joined) return;
        try {
            sim.start();
            started = true;
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }).join();
    return started;
}

Options deviceAt(DeviceKind kind, const std::string& address) {
    Options o;
    o.kind = kind;
    o.address = address;
    o.tcpPort = 44818;
    o.udp = true;
    o.udpPort = 44818;
    return o;
}

Bytes realBytes(float v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// A WebSocket client that waits for the message it expects: broadcasts (replies to other clients, scan
// results, fault events) arrive in between and are kept for a later wait.
class Peer {
public:
    explicit Peer(unsigned short port) { connected_ = ws_.connect(port); }
    bool connected() const { return connected_; }

    // The reply to `text` that starts with `prefix`.
    std::string ask(const std::string& text, const std::string& prefix) {
        if (!ws_.send(text)) return "<send failed: " + text + ">";
        return next(prefix);
    }
    // The first message, kept or new, that starts with `prefix`; the wait only keeps a broken build from hanging.
    std::string next(const std::string& prefix) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if (it->rfind(prefix, 0) == 0) {
                std::string found = *it;
                kept_.erase(it);
                return found;
            }
        for (int i = 0; i < 1000; ++i) {
            auto text = ws_.read(std::chrono::seconds(120));
            if (!text) break;
            if (text->rfind(prefix, 0) == 0) return *text;
            kept_.push_back(*text);
        }
        return "<nothing starting with " + prefix + ">";
    }

private:
    testsupport::WsClient ws_;
    bool connected_ = false;
    std::deque<std::string> kept_;
};

void contains(const std::string& text, const std::string& part) {
    EXPECT_NE(text.find(part), std::string::npos) << "missing: " << part << "\nin:\n" << text;
}

const char* kControllerTags = R"({"tags": [
  {"name": "Speed", "type": "REAL", "value": 30.5},
  {"name": "Counts", "type": "DINT", "dims": [3], "value": [7, 8, 9]},
  {"name": "Recipe", "type": "STRUCT", "template": 4046, "handle": 4660, "data": "0a0b0c0d"}]})";

TEST_F(ControllerE2EInside, DiscoveredDevicesAreDrivenOverWebSocket) {
    Lab lab;
    const int devices = lab.addNamespace();
    ASSERT_TRUE(lab.link("gw3", devices, "dev3") && sh("ip addr add 10.99.3.1/24 dev gw3") &&
                lab.inside(devices, "ip addr add 10.99.3.10/24 dev dev3 && ip addr add 10.99.3.11/24 dev dev3"));
    const std::string d = "10.99.3.10", p = "10.99.3.11";
    Simulator drive(deviceAt(DeviceKind::Drive, d));
    // Raw presets: frequencies x100, current x100.
    ASSERT_TRUE(drive.setParameter(1, 5000) && drive.setParameter(3, 250) && drive.setParameter(41, 1000));
    Options controllerOptions = deviceAt(DeviceKind::Logix, p);
    controllerOptions.logix = parseSymbolTable(kControllerTags);
    Simulator controller(controllerOptions);
    ASSERT_TRUE(startInNamespace(drive, lab.nsPath(devices)));
    ASSERT_TRUE(startInNamespace(controller, lab.nsPath(devices)));

    ASSERT_EQ(
        runProgram({"--provision", "--admin-password", "Plant-42", "--server-port", "18130"}, dir_.str()).exitCode, 0);
    Service service({}, dir_.str());
    ASSERT_TRUE(service.waitFor("Serving on http://0.0.0.0:18130\n", std::chrono::seconds(300))) << service.output();
    // Commands are bound after the listener opens; the Bluetooth line comes after them.
    ASSERT_TRUE(service.waitFor("[Bluetooth] ")) << service.output();
    contains(service.output(), "Found matching device: powerflex at IP: " + d + " (name: PowerFlex 525)\n");
    contains(service.output(), "Found matching device: logix at IP: " + p + " (name: 1769-L32E/B LOGIX5332E)\n");

    Peer stranger(18130);
    ASSERT_TRUE(stranger.connected());
    EXPECT_EQ(stranger.ask("controlBar:" + d + ",startDrive", "authRequired:"), "authRequired:controlBar");
    EXPECT_EQ(stranger.ask("faults:" + p + ",add,x,Speed,>,1", "authRequired:"), "authRequired:faults");
    EXPECT_FALSE(drive.driveState().running);

    Peer ws(18130);
    ASSERT_TRUE(ws.connected());
    ASSERT_EQ(ws.ask("login:admin,Plant-42", "loginAck:"), "loginAck:ok,admin");
    EXPECT_EQ(ws.ask("changeInit:" + p + ",showName,Press", "changeInit"), "changeInitAck:" + p + ",showName");
    EXPECT_EQ(ws.ask("init:e2e", "initAck:"), "initAck:vfd," + d + ",PowerFlex 525,<unknown>,PowerFlex 525\nplc," + p +
                                                  ",1769-L32E/B LOGIX5332E,,Press\n");

    // The drive's newest poll line, once its poll thread has made one.
    std::string general;
    for (int i = 0; i < 600; ++i) {
        general = ws.ask("requestInfo:" + d + ",GENERAL", "info");
        if (general.rfind("info:", 0) == 0) break;
        EXPECT_EQ(general, "infoError:" + d + ",GENERAL");
        EXPECT_EQ(ws.next("infoAck:"), "infoAck:" + d + ",GENERAL");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(general.rfind("info:" + d + ",GENERAL,", 0), 0u) << general;
    contains(general, "\nSet Frequency,50,1\n");
    contains(general, "\nOutput Current,2.5,1\n");
    EXPECT_EQ(ws.next("infoType:"), "infoType:GENERAL");
    EXPECT_EQ(ws.next("infoAck:"), "infoAck:" + d + ",GENERAL");

    // A parameter edit is written to the drive, and read back in its group.
    EXPECT_EQ(ws.ask("changeInfo:" + d + ",STARTSTOP,Acceleration Time,7.5", "change"),
              "changeAck:" + d + ",STARTSTOP");
    EXPECT_EQ(drive.parameter(41), 750);
    const std::string startStop = ws.ask("requestInfo:" + d + ",STARTSTOP", "info:");
    contains(startStop, "\nAcceleration Time,7.5,0\n");
    EXPECT_EQ(ws.next("infoAck:"), "infoAck:" + d + ",STARTSTOP");

    // Control commands act on the drive before the acknowledgement goes out.
    struct Control {
        std::string action;
        bool running;
    };
    const Control controls[] = {
        {"enableControl,1", false},
        {"setSpeed,42.5", false},
        {"startDrive", true},
        {"stopDrive", false},
    };
    for (const auto& c : controls) {
        const std::string action = c.action.substr(0, c.action.find(','));
        EXPECT_EQ(ws.ask("controlBar:" + d + "," + c.action, "controlBar"), "controlBarAck:" + d + "," + action);
        const DriveState state = drive.driveState();
        EXPECT_EQ(state.running, c.running) << c.action;
        if (c.running) {
            // The speed reference is that of the start blocks: each poll cycle's re-send zeroes it in between.
            auto start = std::find_if(state.pcccWrites.rbegin(), state.pcccWrites.rend(), [](const PcccWrite& w) {
                return w.file == 41 && w.element == 0 && w.words.size() == 3 && w.words[0] == 2;
            });
            ASSERT_NE(start, state.pcccWrites.rend());
            EXPECT_EQ(start->words[2], 4250) << "42.5 Hz in hundredths";
        }
    }

    const std::string directory = "\nSpeed,REAL,0\nCounts,DINT[],0\nRecipe,STRUCT,0\n";
    EXPECT_EQ(ws.ask("PLCTag:list," + p, "PLCTag"), "PLCTag:" + p + ",list" + directory);
    EXPECT_EQ(ws.ask("PLCTag:track," + p + ",Speed", "PLCTag"),
              "PLCTag:" + p + ",track\nSpeed,REAL,1\nCounts,DINT[],0\nRecipe,STRUCT,0\n");
    // The controller's poll thread samples the tracked tag.
    std::string tags;
    for (int i = 0; i < 600; ++i) {
        tags = ws.ask("requestInfo:" + p + ",TAGS", "info:");
        EXPECT_EQ(ws.next("infoAck:"), "infoAck:" + p + ",TAGS");
        if (tags.find("\nSpeed,") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    contains(tags, "\nSpeed,30.5,0,REAL\n");

    // Rules on both devices; the drive's never opens (its current is 2.5 A).
    EXPECT_EQ(ws.ask("faults:" + d + ",add,overload,Output Current,>,9", "faults"), "faultsAck:" + d + ",add,overload");
    EXPECT_EQ(ws.ask("faults:" + p + ",add,hot,Speed,>,50", "faults"), "faultsAck:" + p + ",add,hot");
    EXPECT_EQ(ws.ask("faults:" + d + ",showFaults", "faults"),
              "faultsData:" + d + "\noverload,Output Current,>,9,0,,\n");
    EXPECT_EQ(ws.ask("faults:" + p + ",showFaults", "faults"), "faultsData:" + p + "\nhot,Speed,>,50,0,,\n");
    EXPECT_EQ(ws.ask("requestFaults", "faultsHistory:"), "faultsHistory:\n");

    // The controller's value crosses the threshold and falls back: one event opens, then closes.
    ASSERT_TRUE(controller.setTagData("Speed", realBytes(61.25f)));
    const std::string opened = ws.next("fault:" + p + ",hot,");
    EXPECT_EQ(opened.rfind("fault:" + p + ",hot,Speed,>,50,61.25,", 0), 0u) << opened;
    EXPECT_EQ(opened.substr(opened.size() - 4), ",0,0") << opened;
    ASSERT_TRUE(controller.setTagData("Speed", realBytes(20.0f)));
    const std::string closed = ws.next("fault:" + p + ",hot,");
    EXPECT_EQ(closed.rfind("fault:" + p + ",hot,Speed,>,50,", 0), 0u) << closed;
    EXPECT_EQ(closed.substr(closed.size() - 4), ",1,0") << closed;
    EXPECT_EQ(ws.ask("requestFaults", "faultsHistory:"),
              "faultsHistory:\n" + opened.substr(6) + "\n" + closed.substr(6) + "\n");
    EXPECT_FALSE(drive.driveState().running) << "a controller rule never stops a drive";

    const std::string out = service.output();
    contains(out, "init requested: e2e\n");
    contains(out, "changeInfo requested: " + d + ",STARTSTOP,Acceleration Time,7.5\n");
    EXPECT_EQ(out.find("unreachable"), std::string::npos) << out;
}

}  // namespace
