// The real program's "ethernet" and "timezone" commands over WebSocket, run in network, mount and
// PID namespaces of the test's own: the fakes of the host tools come first on PATH and cover their
// absolute paths, /etc and /usr/local are overlays on a tmpfs, and the interface is one end of a
// veth pair.
#include <gtest/gtest.h>

// Keeps in-process record logs off the host's USB storage.
#include "logger/testing/FakeUsbPlatform.h"

#include "../network/HostSandbox.h"
#include "../server/TestSupport.h"
#include "ProgramRunner.h"

using namespace hostnet_test;
using namespace main_test;
using network_test::sh;
using testsupport::WsClient;

namespace {

TEST(HostnetService, RunsInItsOwnNamespaces) { runInSandbox("HostnetServiceInside.*"); }

class HostnetServiceInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!insideSandbox()) GTEST_SKIP() << "runs inside the sandbox its outer test sets up";
        ASSERT_EQ(sandboxProblem(), "");
        // Made only now, on the sandbox's tmpfs.
        dir_.emplace();
        ASSERT_TRUE(Sandbox::rebootFakesInPlace()) << "the fakes of systemctl and /sbin/reboot are not in place";
        // The program writes the real paths: here they are overlays on the sandbox's tmpfs.
        for (const char* dir : {"/etc", "/usr/local"}) ASSERT_TRUE(Sandbox::overlay(dir)) << dir;
        if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) {
            std::filesystem::create_directories("/usr/share/zoneinfo");
            ASSERT_TRUE(Sandbox::overlay("/usr/share/zoneinfo"));
            ASSERT_TRUE(writeFile("/usr/share/zoneinfo/Europe/Berlin", "TZif"));
        }
        std::filesystem::create_directories("/usr/local/sbin");
        std::filesystem::create_directories("/etc/systemd/system");
        ASSERT_TRUE(writeFile("/etc/network/interfaces", "auto lo\niface lo inet loopback\n"));
        links.open(1);
        ASSERT_TRUE(links.ready());
        Sandbox::setResult("timedatectl", 0, "UTC\n");
    }
    void TearDown() override { links.close(); }

    static std::string reply(WsClient& ws, const std::string& request) {
        EXPECT_TRUE(ws.send(request)) << request;
        for (int i = 0; i < 10; ++i) {
            auto text = ws.read(std::chrono::seconds(30));
            if (!text) break;
            if (text->rfind("scanResult:", 0) != 0) return *text;
        }
        return "<no reply>";
    }

    network_test::PeerLinks links;
    std::optional<WorkDir> dir_;
};

TEST_F(HostnetServiceInside, EthernetAndTimezoneCommandsDriveTheHostTools) {
    ASSERT_EQ(
        runProgram({"--provision", "--admin-password", "Plant-42", "--server-port", "18190"}, dir_->str()).exitCode, 0);
    Service service({}, dir_->str());
    ASSERT_TRUE(service.waitFor("Serving on http://0.0.0.0:18190\n")) << service.output();
    // Commands are bound after the listener opens; the Bluetooth line comes after them.
    ASSERT_TRUE(service.waitFor("[Bluetooth] ")) << service.output();
    // The address comes after start-up, so discovery had nothing to broadcast from.
    ASSERT_TRUE(sh("ip addr add 192.168.80.1/24 dev gw0"));
    Sandbox::clearCalls();

    WsClient stranger;
    ASSERT_TRUE(stranger.connect(18190));
    EXPECT_EQ(reply(stranger, "ethernet:getEthernetData"), "authRequired:ethernet");
    EXPECT_EQ(reply(stranger, "timezone:getTimezone"), "authRequired:timezone");

    WsClient ws;
    ASSERT_TRUE(ws.connect(18190));
    EXPECT_EQ(reply(ws, "login:admin,Plant-42"), "loginAck:ok,admin");
    EXPECT_EQ(reply(ws, "ethernet:getEthernetData"), "ethernetData:\ngw0,192.168.80.1,255.255.255.0\n");
    EXPECT_EQ(reply(ws, "ethernet:getSubnetConflicts"), "subnetConflicts:1\n");
    EXPECT_EQ(reply(ws, "ethernet:changeEthernet,gw0,192.168.080.005,0"),
              "ethernetAck:changeEthernet,gw0,192.168.080.005,0");
    EXPECT_EQ(reply(ws, "ethernet:getEthernetData"), "ethernetData:\ngw0,192.168.80.5,255.255.255.0\n");
    EXPECT_EQ(readFile("/etc/network/interfaces"),
              "auto lo\niface lo inet loopback\nauto gw0\n"
              "# Managed by Talvek - regenerated on every address change.\n"
              "iface gw0 inet static\n        address 192.168.80.5\n        network 192.168.80.0\n"
              "        netmask 255.255.255.0\n        broadcast 192.168.80.255\n");
    EXPECT_EQ(readFile("/etc/network/interfaces.talvek-orig"), "auto lo\niface lo inet loopback\n");
    EXPECT_EQ(reply(ws, "ethernet:changeEthernet,gw0"), "ethernetError:malformed payload");
    EXPECT_EQ(reply(ws, "timezone:getTimezone"), "timezoneData:UTC");
    EXPECT_EQ(reply(ws, "timezone:changeTimezone,Europe/Berlin"), "timezoneAck:Europe/Berlin");
    EXPECT_EQ(reply(ws, "timezone:changeTimezone,-Europe"), "timezoneError:invalid timezone name");

    auto calls = Sandbox::calls();
    auto has = [&](const Sandbox::Call& call) { return std::find(calls.begin(), calls.end(), call) != calls.end(); };
    EXPECT_TRUE(has({"ip", "addr", "replace", "192.168.80.5/24", "dev", "gw0"}));
    EXPECT_TRUE(has({"ip", "addr", "del", "192.168.80.1/24", "dev", "gw0"}));
    EXPECT_TRUE(has({"nmcli", "connection", "reload"}));
    EXPECT_TRUE(has({"timedatectl", "show", "-p", "Timezone", "--value"}));
    EXPECT_TRUE(has({"timedatectl", "set-timezone", "Europe/Berlin"}));
    EXPECT_TRUE(Sandbox::calls("setsid").empty());
    EXPECT_NE(service.output().find("Malformed ethernet payload: changeEthernet,gw0\n"), std::string::npos)
        << service.output();
}

}  // namespace
