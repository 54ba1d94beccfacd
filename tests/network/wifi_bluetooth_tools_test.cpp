/*
 * Runs the WiFi and Bluetooth wrappers against fakes of nmcli, bluetoothctl and sdptool and
 * compares the argument lists that reach them. A test sets the output and exit code for an exact
 * argument list, calls the wrapper, then checks its result and the recorded calls. The fixtures
 * hold the fakes as a member, so each of their tests starts with new ones. When the interface name
 * is empty, the wrapper first asks nmcli for the wireless device, which puts one more call ahead
 * of the real command and shifts the indices into the call list.
 */
#include "network/Bluetooth.h"
#include "network/WiFi.h"
#include "FakeTools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using Argv = std::vector<std::string>;

namespace {

class WiFiTools : public ::testing::Test {
protected:
    // A command with no reply set counts as a success without output, which the join, hotspot and
    // disconnect tests depend on.
    FakeTools tools{{"nmcli"}};
    // Answers the device look-up so that an empty interface name becomes wlan0. The other two
    // entries show that the choice goes by the type and not by the position.
    void withWlan() {
        tools.reply({"nmcli", "-t", "-f", "DEVICE,TYPE", "device", "status"},
                    "eth0:ethernet\nlo:loopback\nwlan0:wifi\n");
    }
};

TEST(WiFiSplit, NmcliTerseFields) {
    struct Case {
        std::string line;
        std::vector<std::string> fields;
    };
    // An unescaped colon ends a field and a backslash keeps the character after it: Cafe\:Bar:60
    // gives Cafe:Bar and 60. A lone backslash at the end stays. n separators give n + 1 fields, so
    // an empty line is one empty field.
    for (const Case& c :
         {Case{"", {""}}, Case{"a:b", {"a", "b"}}, Case{"a:", {"a", ""}}, Case{"Cafe\\:Bar:60", {"Cafe:Bar", "60"}},
          Case{"back\\\\slash:x", {"back\\slash", "x"}}, Case{"end\\", {"end\\"}}, Case{"::", {"", "", ""}}})
        EXPECT_EQ(WiFi::splitNmcli(c.line), c.fields) << c.line;
    EXPECT_EQ(WiFi::modeToString(static_cast<WiFiMode>(7)), "unknown");
    EXPECT_EQ(WiFi::modeFromString("hotspot"), WiFiMode::Hotspot);
    EXPECT_EQ(WiFi::modeFromString("Client"), WiFiMode::Unknown);
}

TEST_F(WiFiTools, NoWirelessDeviceFailsEverything) {
    tools.reply({"nmcli", "-t", "-f", "DEVICE,TYPE", "device", "status"}, "eth0:ethernet\n");
    std::string err;
    EXPECT_TRUE(WiFi::scan("", &err).empty());
    EXPECT_EQ(err, "no wireless interface found");
    // Cleared before each call; otherwise a call that set no error would pass on the text left by
    // the one before.
    err.clear();
    EXPECT_FALSE(WiFi::joinNetwork("net", "", "", &err));
    EXPECT_EQ(err, "no wireless interface found");
    err.clear();
    EXPECT_FALSE(WiFi::disconnect("", &err));
    EXPECT_EQ(err, "no wireless interface found");
    WiFiStatus st = WiFi::status("");
    EXPECT_EQ(st.interfaceName, "");
    EXPECT_EQ(st.mode, WiFiMode::Unknown);
    // The joined text is empty only if all three fields are.
    EXPECT_EQ(st.ssid + st.ipAddress + st.netmask, "");
    EXPECT_EQ(WiFi::getMode(""), WiFiMode::Unknown);
    err.clear();
    // An interface is named here, so the refusal is about the mode and not about the missing
    // device.
    EXPECT_FALSE(WiFi::setMode(WiFiMode::Unknown, "n", "", "wlan0", &err));
    EXPECT_EQ(err, "cannot switch a wireless interface to an unknown mode");
}

TEST_F(WiFiTools, ScanSortsStrongestFirstAndKeepsOneEntryPerName) {
    withWlan();
    tools.reply(
        {"nmcli", "-t", "-f", "SSID,SIGNAL,SECURITY", "device", "wifi", "list", "ifname", "wlan0", "--rescan", "auto"},
        "Net:40:WPA2\nNet:75:--\nNet:75:WPA2\n:90:WPA2\nCafe\\:Bar:60:\nOdd: -5x:WEP\nshort:1\n");
    std::string err;
    // Seven lines give three entries: Net is reduced to its strongest signal, 75, the network
    // without a name is dropped in spite of its 90, and short:1 lacks the third field.
    auto list = WiFi::scan("", &err);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].ssid, "Net");
    EXPECT_EQ(list[0].signal, 75);
    EXPECT_FALSE(list[0].secured) << "the first entry at 75 wins";
    EXPECT_EQ(list[1].ssid, "Cafe:Bar");
    // An empty security field means an open network, just as the -- of the first entry does.
    EXPECT_FALSE(list[1].secured);
    EXPECT_EQ(list[2].ssid, "Odd");
    // The field is " -5x": the leading space and the trailing letter are ignored, and the negative
    // value sorts last.
    EXPECT_EQ(list[2].signal, -5);
    EXPECT_TRUE(list[2].secured);
    EXPECT_EQ(err, "");
    // A failing scan is an empty list without a reason.
    tools.reply(
        {"nmcli", "-t", "-f", "SSID,SIGNAL,SECURITY", "device", "wifi", "list", "ifname", "wlan0", "--rescan", "auto"},
        "Net:40:WPA2\n", 10);
    // The reply holds a line that would parse, but the exit code of 10 makes the scan drop it.
    EXPECT_TRUE(WiFi::scan("", &err).empty());
    EXPECT_EQ(err, "");
}

TEST_F(WiFiTools, ModeAndNetworkNameFromTheActiveConnection) {
    withWlan();
    const Argv state{"nmcli", "-t", "-f", "DEVICE,STATE", "device", "status"};
    tools.reply(state, "wlan0:connecting (configuring)\n");
    // The state begins with "connect" but is not "connected", so a loose comparison would give the
    // wrong mode.
    EXPECT_EQ(WiFi::getMode(""), WiFiMode::Disconnected);
    tools.reply(state, "eth0:connected\n");
    // The listing has no line for wlan0, so its state is not known; that is kept apart from being
    // disconnected.
    EXPECT_EQ(WiFi::getMode(""), WiFiMode::Unknown);
    tools.reply(state, "wlan0:connected\n");
    EXPECT_EQ(WiFi::getMode(""), WiFiMode::Client) << "connection not found";
    // This name is read from the output of nmcli and then goes into the next command, so it needs
    // the same quoting as a value typed by a user. It holds a colon, quotes, spaces and a command
    // substitution.
    const std::string name = "Hot:spot 'x' $(touch /tmp/talvek-pwned)";
    tools.reply({"nmcli", "-t", "-f", "NAME,DEVICE", "connection", "show", "--active"},
                "Wired:eth0\nHot\\:spot 'x' $(touch /tmp/talvek-pwned):wlan0\n");
    tools.reply({"nmcli", "-t", "-f", "802-11-wireless.mode,802-11-wireless.ssid", "connection", "show", "id", name},
                "802-11-wireless.mode:ap\n802-11-wireless.ssid:Hot\\:spot\n");
    // Follows a chain: the wireless device, its state, the active connection on it, then the mode
    // and SSID of that connection. The mode ap becomes Hotspot, and the escaped colons are undone
    // in both names.
    WiFiStatus st = WiFi::status("");
    EXPECT_EQ(st.interfaceName, "wlan0");
    EXPECT_EQ(st.mode, WiFiMode::Hotspot);
    EXPECT_EQ(st.ssid, "Hot:spot");
    EXPECT_FALSE(std::filesystem::exists("/tmp/talvek-pwned"));
    bool sawLookup = false;
    // The look-up has eight arguments with the name as the last. A name split at its spaces would
    // change the count, and the flag would stay false.
    for (auto& c : tools.calls())
        if (c.size() == 8 && c[6] == "id") sawLookup = c[7] == name;
    EXPECT_TRUE(sawLookup) << "the connection name read back arrives as one argument";
}

TEST_F(WiFiTools, JoinHotspotDisconnectCommandLinesAndInjectionTable) {
    withWlan();
    // Short enough that each hostile value is a valid network name.
    const std::string marker = "/tmp/tvk-i" + std::to_string(::getpid());
    std::filesystem::remove(marker);
    // The last value has no special character; it is the longest name allowed, 32 characters.
    const std::vector<std::string> hostile = {"it's",
                                              "$(touch " + marker + ")",
                                              "`touch " + marker + "`",
                                              "a; touch " + marker,
                                              "\"dq\" \\ $HOME *",
                                              std::string(32, 'x')};
    for (const auto& value : hostile) {
        tools.clearCalls();
        std::string err;
        // The value serves as network name and as password, so both places in the command line are
        // tested at once.
        EXPECT_TRUE(WiFi::joinNetwork(value, value, "", &err)) << value << err;
        EXPECT_TRUE(WiFi::startHotspot(value, value, "", &err)) << value << err;
        auto calls = tools.calls();
        ASSERT_EQ(calls.size(), 4u);  // device lookup before each
        EXPECT_EQ(calls[1], (Argv{"nmcli", "device", "wifi", "connect", value, "password", value, "ifname", "wlan0"}));
        EXPECT_EQ(calls[3],
                  (Argv{"nmcli", "device", "wifi", "hotspot", "ifname", "wlan0", "ssid", value, "password", value}));
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    tools.clearCalls();
    std::string err;
    // With the interface named there is no look-up, so the two calls are the commands themselves.
    // An empty password leaves out the word password as well, instead of passing an empty
    // argument.
    EXPECT_TRUE(WiFi::joinNetwork("open", "", "wlan1", &err));
    EXPECT_TRUE(WiFi::disconnect("wlan1", &err));
    auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (Argv{"nmcli", "device", "wifi", "connect", "open", "ifname", "wlan1"}));
    EXPECT_EQ(calls[1], (Argv{"nmcli", "device", "disconnect", "wlan1"}));
}

TEST_F(WiFiTools, RefusalsAndFailureReasons) {
    withWlan();
    struct Case {
        std::string ssid, password, reason;
    };
    const std::string badSsid = "invalid SSID: must be 1-32 characters and free of quotes and shell metacharacters";
    const std::string badPw = "invalid password: quotes and shell metacharacters are not allowed";
    // The names fail by length, 0 or 33, or by a byte outside printable ASCII: a line end, or the
    // two bytes of an accented letter. The passwords fail on the control bytes 0x01 and 0x7f,
    // while an empty one is accepted as an open network.
    for (const Case& c : {Case{"", "", badSsid}, Case{std::string(33, 'x'), "", badSsid}, Case{"a\nb", "", badSsid},
                          Case{"caf\xc3\xa9", "", badSsid}, Case{"ok", "pw\x01", badPw}, Case{"ok", "pw\x7f", badPw}}) {
        tools.clearCalls();
        std::string err;
        EXPECT_FALSE(WiFi::joinNetwork(c.ssid, c.password, "", &err));
        EXPECT_EQ(err, c.reason);
        // The device look-up has -t at index 1 and so may run; a join has device there.
        for (auto& call : tools.calls()) EXPECT_NE(call.at(1), "device") << "no join may run";
    }
    std::string err;
    EXPECT_FALSE(WiFi::disconnect("bad\x01name", &err));
    EXPECT_EQ(err, "invalid interface name: bad\x01name");
    // Without output the reason is a fixed text with the network name; with output, as in the next
    // reply, it is what nmcli printed, without the spaces and line end around it.
    tools.reply({"nmcli", "device", "wifi", "connect", "Net", "ifname", "wlan0"}, "", 4);
    EXPECT_FALSE(WiFi::joinNetwork("Net", "", "", &err));
    EXPECT_EQ(err, "nmcli could not join Net");
    tools.reply({"nmcli", "device", "wifi", "connect", "Net", "ifname", "wlan0"},
                "  Error: No network with SSID 'Net' found.\n", 10);
    EXPECT_FALSE(WiFi::joinNetwork("Net", "", "", &err));
    EXPECT_EQ(err, "Error: No network with SSID 'Net' found.");
    tools.reply({"nmcli", "device", "wifi", "hotspot", "ifname", "wlan0", "ssid", "Net"}, "", 1);
    EXPECT_FALSE(WiFi::startHotspot("Net", "", "", &err));
    // Names wlan0, the interface that the look-up found, and not the empty name that was passed
    // in.
    EXPECT_EQ(err, "nmcli could not start a hotspot on wlan0");
    tools.reply({"nmcli", "device", "disconnect", "wlan0"}, "", 1);
    EXPECT_FALSE(WiFi::disconnect("", &err));
    EXPECT_EQ(err, "nmcli could not disconnect wlan0");
}

TEST_F(WiFiTools, InterfaceNamesNoInterfaceCouldHaveReachNoTool) {
    // Linux interface names have at most 15 characters, so 15 are accepted and 16 refused. A
    // leading dash would be read as an option.
    struct Case {
        std::string name;
        bool valid;
    };
    // An empty name picks the wireless device: no case here.
    for (const Case& c :
         {Case{"-rf", false}, Case{"--help", false}, Case{std::string(16, 'w'), false}, Case{"a/b", false},
          Case{"a b", false}, Case{"a:b", false}, Case{"wlan1", true}, Case{std::string(15, 'w'), true}}) {
        SCOPED_TRACE(c.name);
        tools.clearCalls();
        std::vector<std::string> errs(4);
        const bool joined = WiFi::joinNetwork("Net", "", c.name, &errs[0]);
        const bool hosted = WiFi::startHotspot("Net", "", c.name, &errs[1]);
        const bool dropped = WiFi::disconnect(c.name, &errs[2]);
        // The scan has no success flag, so its refusal shows only in the error text.
        WiFi::scan(c.name, &errs[3]);
        EXPECT_EQ(joined, c.valid);
        EXPECT_EQ(hosted, c.valid);
        EXPECT_EQ(dropped, c.valid);
        for (const auto& e : errs) EXPECT_EQ(e, c.valid ? "" : "invalid interface name: " + c.name);
        if (!c.valid) {
            // Not even the device look-up runs for a refused name.
            EXPECT_EQ(tools.calls(), std::vector<Argv>{});
            continue;
        }
        auto calls = tools.calls();
        ASSERT_EQ(calls.size(), 4u);
        EXPECT_EQ(calls[0], (Argv{"nmcli", "device", "wifi", "connect", "Net", "ifname", c.name}));
        EXPECT_EQ(calls[2], (Argv{"nmcli", "device", "disconnect", c.name}));
    }
}

class BluetoothTools : public ::testing::Test {
protected:
    FakeTools tools{{"bluetoothctl", "sdptool"}};
};

TEST_F(BluetoothTools, CommandLines) {
    EXPECT_TRUE(Bluetooth::setDiscoverable(true));
    EXPECT_TRUE(Bluetooth::setDiscoverable(false));
    EXPECT_TRUE(Bluetooth::setDeviceName("Line 3-a.b:c_d"));
    // Empty, a quote, a semicolon, a leading space, and 65 characters; none of these names may
    // turn up in the call list below.
    for (const std::string& bad : std::vector<std::string>{"", "it's", "a;b", " x", std::string(65, 'n')})
        EXPECT_FALSE(Bluetooth::setDeviceName(bad));
    // RFCOMM channels go from 1 to 30, so the values just outside are refused and both ends are
    // accepted.
    EXPECT_FALSE(Bluetooth::registerSerialService(0));
    EXPECT_FALSE(Bluetooth::registerSerialService(31));
    EXPECT_TRUE(Bluetooth::registerSerialService(1));
    EXPECT_TRUE(Bluetooth::registerSerialService(30));
    // One list for the whole test checks the order and also that the refusals ran nothing.
    // Switching on takes three calls, because the timeout of 0 keeps the adapter discoverable
    // without a time limit; switching off needs only two.
    EXPECT_EQ(tools.calls(), (std::vector<Argv>{
                                 {"bluetoothctl", "pairable", "on"},
                                 {"bluetoothctl", "discoverable", "on"},
                                 {"bluetoothctl", "discoverable-timeout", "0"},
                                 {"bluetoothctl", "pairable", "off"},
                                 {"bluetoothctl", "discoverable", "off"},
                                 {"bluetoothctl", "system-alias", "Line 3-a.b:c_d"},
                                 {"sdptool", "add", "--channel=1", "SP"},
                                 {"sdptool", "add", "--channel=30", "SP"},
                             }));
    // Both steps run even when the first fails.
    tools.clearCalls();
    tools.reply({"bluetoothctl", "pairable", "on"}, "", 1);
    EXPECT_FALSE(Bluetooth::setDiscoverable(true));
    EXPECT_EQ(tools.calls().size(), 3u);
}

TEST_F(BluetoothTools, AdapterAndPairedListings) {
    // No reply is set yet, so the listing is empty, which means no adapter.
    EXPECT_FALSE(Bluetooth::adapterAvailable());
    EXPECT_EQ(Bluetooth::adapterAddress(), "");
    tools.reply({"bluetoothctl", "list"}, "Controller 00:1A:7D:DA:71:13 talvek [default]\n");
    EXPECT_TRUE(Bluetooth::adapterAvailable());
    EXPECT_EQ(Bluetooth::adapterAddress(), "00:1A:7D:DA:71:13");
    // Nothing from the new form: the old command's listing is read.
    tools.reply({"bluetoothctl", "devices", "Paired"}, "Invalid command\n");
    tools.reply({"bluetoothctl", "paired-devices"}, "Device AA:BB:CC:DD:EE:FF Phone\n");
    // The new form gave text but no device line, and no failing exit code was set for it, so the
    // fallback depends on finding no devices and not on an error.
    auto d = Bluetooth::pairedDevices();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].address, "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(d[0].name, "Phone");
}

TEST_F(BluetoothTools, MakeConnectableSteps) {
    tools.reply({"bluetoothctl", "power", "on"}, "", 1);
    // Reading the captured text also ends the capture, so it has to be started again before each
    // call.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Bluetooth::makeConnectable("Talvek", 12));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Bluetooth] no adapter (bluetoothctl power on failed)\n");
    EXPECT_EQ(tools.calls().size(), 1u) << "no alias after a failed power-on";
    tools.reply({"bluetoothctl", "power", "on"}, "");
    tools.reply({"sdptool", "add", "--channel=12", "SP"}, "", 1);
    tools.clearCalls();
    testing::internal::CaptureStderr();
    // A missing SDP record is only a warning: the message goes to stderr and the result stays
    // true.
    EXPECT_TRUE(Bluetooth::makeConnectable("Talvek", 12));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Bluetooth] SDP record not published - is bluetoothd running with -C (compat)?\n");
    EXPECT_EQ(tools.calls().at(1), (Argv{"bluetoothctl", "system-alias", "Talvek"}));
    tools.reply({"bluetoothctl", "discoverable", "on"}, "", 1);
    testing::internal::CaptureStderr();
    // Here the failure counts. sdptool is still set to fail, yet its warning is absent from the
    // output, so the call returns before it gets to the SDP record.
    EXPECT_FALSE(Bluetooth::makeConnectable("Talvek", 12));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Bluetooth] could not make adapter discoverable\n");
}

}  // namespace
