// The real program's "wifi" and "bluetooth" commands over WebSocket, in a network and mount
// namespace of the test's own with only loopback up, and fake nmcli, bluetoothctl and sdptool first
// on PATH. This kernel has no Bluetooth sockets, so start-up reports the RFCOMM server disabled.
#include <gtest/gtest.h>

// Keeps in-process record logs off the host's USB storage.
#include "logger/testing/FakeUsbPlatform.h"

#include "../network/FakeTools.h"
#include "../network/NamespaceLab.h"
#include "../server/TestSupport.h"
#include "ProgramRunner.h"

using namespace main_test;
using namespace network_test;
using testsupport::WsClient;

namespace {

TEST(WirelessService, RunsInItsOwnNamespaces) {
    talvek_test::runInOwnNamespaces("WirelessServiceInside.*", talvek_test::kNetworkAndMounts);
}

std::string reply(WsClient& ws, const std::string& request) {
    EXPECT_TRUE(ws.send(request)) << request;
    for (int i = 0; i < 10; ++i) {
        auto text = ws.read(std::chrono::seconds(30));
        if (!text) break;
        if (text->rfind("scanResult:", 0) != 0) return *text;
    }
    return "<no reply>";
}

TEST(WirelessServiceInside, WifiAndBluetoothCommandsDriveTheHostTools) {
    if (!talvek_test::insideOwnNamespaces()) GTEST_SKIP() << "runs inside the namespace its outer test sets up";
    WorkDir dir;
    ASSERT_EQ(runProgram({"--provision", "--admin-password", "Plant-42", "--server-port", "18195"}, dir.str()).exitCode,
              0);
    FakeTools tools({"nmcli", "bluetoothctl", "sdptool"});
    tools.reply({"nmcli", "-t", "-f", "DEVICE,TYPE", "device", "status"}, "wlan0:wifi\n");
    tools.reply(
        {"nmcli", "-t", "-f", "SSID,SIGNAL,SECURITY", "device", "wifi", "list", "ifname", "wlan0", "--rescan", "auto"},
        "Plant\\:A:70:WPA2\n");
    tools.reply({"bluetoothctl", "list"}, "Controller 00:1A:7D:DA:71:13 gw [default]\n");
    Service service({}, dir.str());
    ASSERT_TRUE(service.waitFor("[Bluetooth] disabled (no adapter or unsupported platform)\n")) << service.output();
    // Standard error arrives on its own pipe, so it may come after the line above.
    EXPECT_TRUE(service.waitFor("[Bluetooth] RFCOMM socket failed: ")) << service.output();
    auto calls = tools.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), std::vector<std::string>{"bluetoothctl", "system-alias", "Talvek"}),
              calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), std::vector<std::string>{"sdptool", "add", "--channel=12", "SP"}),
              calls.end());

    WsClient stranger;
    ASSERT_TRUE(stranger.connect(18195));
    EXPECT_EQ(reply(stranger, "wifi:scanWifi"), "authRequired:wifi");
    WsClient ws;
    ASSERT_TRUE(ws.connect(18195));
    EXPECT_EQ(reply(ws, "login:admin,Plant-42"), "loginAck:ok,admin");
    tools.clearCalls();
    EXPECT_EQ(reply(ws, "wifi:scanWifi"), "wifiNetworks:\n70,1,Plant:A\n");
    EXPECT_EQ(reply(ws, "wifi:connect\nPlant:A\nse'cret $(x)"), "wifiAck:connect");
    EXPECT_EQ(reply(ws, "bluetooth:getBluetoothStatus"), "bluetoothStatus:1\n00:1A:7D:DA:71:13\nTalvek\n12\n0\n0");
    EXPECT_EQ(reply(ws, "bluetooth:start"), "bluetoothError:no adapter, or channel already in use");
    calls = tools.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        std::vector<std::string>{"nmcli", "device", "wifi", "connect", "Plant:A", "password",
                                                 "se'cret $(x)", "ifname", "wlan0"}),
              calls.end());
}

}  // namespace
