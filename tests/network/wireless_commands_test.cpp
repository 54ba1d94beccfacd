/*
 * Drives the wifi and bluetooth commands the way a client would: text is dispatched to a server,
 * and the reply is read back from that client's inbox. The host programs are replaced by fakes
 * that return scripted output and record each argument list, so a test can compare both the reply
 * and the command lines behind it. The Bluetooth server listens on a temporary socket path instead
 * of a radio. A test has to call startServer first, then bind the handlers, then create inboxes,
 * because the later steps dereference the server.
 */
#include "network/BluetoothServer.h"
#include "network/WirelessCommands.h"

#include "../server/CommandFixture.h"
#include "FakeTools.h"
#include "UnixSeam.h"

#include <condition_variable>

using Argv = std::vector<std::string>;

namespace {

// Replies come from the server's host-tool lines: each client's collector is locked and waited on.
struct Inbox {
    // Assigned by registerExternalClient in inbox(); dispatching and the logout in TearDown
    // address the client by it.
    unsigned long id = 0;
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> texts;
    // The predicate is tested before waiting, so a reply that arrived before this call is still
    // found. After ten seconds the placeholder text is returned, which turns a lost reply into a
    // readable mismatch instead of a hang.
    std::string next() {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return !texts.empty(); })) return "<no reply>";
        std::string t = texts.front();
        texts.pop_front();
        return t;
    }
};

class WirelessCommandsTest : public CommandFixture {
protected:
    FakeTools tools{{"nmcli", "bluetoothctl", "sdptool"}};
    // Must stay declared above bt, whose initializer reads it; members are initialized in
    // declaration order.
    std::string path = unixseam::tempSocketPath();
    BluetoothServer bt{unixseam::sockets(path)};
    // A deque because the callbacks and the tests keep references to elements: emplace_back leaves
    // those valid, and an Inbox, holding a mutex, could not be moved by a growing vector.
    std::deque<Inbox> inboxes;

    // Makes wlan0 the wireless interface for every test; a test that wants another answer scripts
    // the same argument list again.
    void SetUp() override { tools.reply({"nmcli", "-t", "-f", "DEVICE,TYPE", "device", "status"}, "wlan0:wifi\n"); }
    // The Bluetooth server stops first, as its links run commands through the server's registry.
    // The logouts also need the server, so they come before the base teardown, and the null check
    // covers a test that ended before startServer.
    void TearDown() override {
        bt.stop();
        if (server)
            for (auto& in : inboxes) server->dispatchExternal(in.id, "logout");
        CommandFixture::TearDown();
    }
    void bind() {
        WebserverBinds::bindCommand(*server, "wifi", _WirelessCommands::wifiHandler(*server));
        WebserverBinds::bindCommand(*server, "bluetooth", _WirelessCommands::bluetoothHandler(*server, bt));
    }
    // Registers a new client that is not logged in. The callback captures the deque element by
    // reference and may run on another thread, hence the lock around the push.
    Inbox& inbox() {
        Inbox& in = inboxes.emplace_back();
        in.id = server->registerExternalClient(
            [&in](const std::string& t) {
                std::lock_guard<std::mutex> lock(in.m);
                in.texts.push_back(t);
                in.cv.notify_all();
            },
            {});
        return in;
    }
    // Takes the oldest queued text, so it relies on one reply per request: a surplus reply would
    // be handed to the next ask on the same inbox and shift the results after it.
    std::string ask(Inbox& in, const std::string& text) {
        server->dispatchExternal(in.id, text);
        return in.next();
    }
    struct Row {
        std::string request, reply;
    };
    // Rows run in order within one session, so earlier ones may affect later ones. A mismatch is
    // reported with its request and the remaining rows still run.
    void table(Inbox& in, const std::vector<Row>& rows) {
        for (const auto& r : rows) EXPECT_EQ(ask(in, r.request), r.reply) << r.request;
    }
    Inbox& admin() {
        Inbox& in = inbox();
        EXPECT_EQ(ask(in, "login:admin,adminpw"), "loginAck:ok,admin");
        return in;
    }
};

TEST_F(WirelessCommandsTest, WifiRepliesAndCommandLines) {
    startServer(true);
    bind();
    Inbox& a = admin();
    // In nmcli's terse output a colon separates fields and a backslash escapes one inside a value,
    // so the second line names Open:Cafe. Net appears at 40 and 80 and must be merged into one row
    // with the stronger signal. Rows come back strongest first, with 1 for WPA2 and 0 for "--".
    tools.reply(
        {"nmcli", "-t", "-f", "SSID,SIGNAL,SECURITY", "device", "wifi", "list", "ifname", "wlan0", "--rescan", "auto"},
        "Net:40:WPA2\nOpen\\:Cafe:75:--\nNet:80:WPA2\n");
    // The last argument is the exit status; a nonzero one makes the join to Bad fail.
    tools.reply({"nmcli", "device", "wifi", "connect", "Bad", "ifname", "wlan0"}, "", 4);
    // Command words are compared exactly: a trailing carriage return or a capital letter makes
    // them unknown, and the reply echoes the word unchanged. A connect without an SSID line is
    // refused by validation.
    table(a, {
                 {"wifi:scanWifi", "wifiNetworks:\n80,1,Net\n75,0,Open:Cafe\n"},
                 {"wifi:scanWifi\r", "wifiError:unknown command scanWifi\r"},
                 {"wifi:", "wifiError:unknown command "},
                 {"wifi:ScanWifi", "wifiError:unknown command ScanWifi"},
                 {"wifi:connect\nNet", "wifiAck:connect"},
                 {"wifi:connect\nNet\nit's $(x)", "wifiAck:connect"},
                 {"wifi:hotspot\nGate\npw", "wifiAck:hotspot"},
                 {"wifi:disconnect", "wifiAck:disconnect"},
                 {"wifi:connect\nBad", "wifiError:nmcli could not join Bad"},
                 {"wifi:connect",
                  "wifiError:invalid SSID: must be 1-32 characters and free of quotes and shell "
                  "metacharacters"},
             });
    std::vector<Argv> changes;
    // Drops the status and list queries and keeps what changes the device. The size test comes
    // first so that c[3] exists; the disconnect line, with four elements, just passes.
    for (auto& c : tools.calls())
        if (c.size() > 3 && c[1] == "device" && c[2] != "status" && c[3] != "list") changes.push_back(c);
    // The password with a quote and $(x) arrives as one untouched argument. The connect without an
    // SSID has no entry here, so it was refused before nmcli ran.
    EXPECT_EQ(changes, (std::vector<Argv>{
                           {"nmcli", "device", "wifi", "connect", "Net", "ifname", "wlan0"},
                           {"nmcli", "device", "wifi", "connect", "Net", "password", "it's $(x)", "ifname", "wlan0"},
                           {"nmcli", "device", "wifi", "hotspot", "ifname", "wlan0", "ssid", "Gate", "password", "pw"},
                           {"nmcli", "device", "disconnect", "wlan0"},
                           {"nmcli", "device", "wifi", "connect", "Bad", "ifname", "wlan0"},
                       }));
    // No wireless device at all.
    tools.reply({"nmcli", "-t", "-f", "DEVICE,TYPE", "device", "status"}, "eth0:ethernet\n");
    // Status still answers without a device, leaving the interface line empty, while scanning and
    // disconnecting report an error.
    table(a, {{"wifi:getWifiStatus", "wifiStatus:\nunknown\n\n\n"},
              {"wifi:scanWifi", "wifiError:no wireless interface found"},
              {"wifi:disconnect", "wifiError:no wireless interface found"}});
}

TEST_F(WirelessCommandsTest, BluetoothRepliesAndCommandLines) {
    startServer(true);
    bind();
    Inbox& a = admin();
    // The name is everything after the address, so "Phone 1" keeps its space.
    tools.reply({"bluetoothctl", "devices", "Paired"},
                "Device AA:BB:CC:DD:EE:FF Phone 1\nDevice 11:22:33:44:55:66 Tab\n");
    table(a, {
                 {"bluetooth:getBluetoothStatus", "bluetoothStatus:0\n\nTalvek\n12\n0\n0"},
                 {"bluetooth:getPairedDevices", "bluetoothPaired:\nAA:BB:CC:DD:EE:FF,Phone 1\n11:22:33:44:55:66,Tab\n"},
                 {"bluetooth:setName\nLine 3", "bluetoothAck:setName"},
                 {"bluetooth:setName\nit's", "bluetoothError:name rejected (letters, digits, . _ - and spaces only)"},
                 {"bluetooth:setName", "bluetoothError:name rejected (letters, digits, . _ - and spaces only)"},
                 {"bluetooth:bogus", "bluetoothError:unknown command bogus"},
             });
    // "true" and "1" switch on; anything else, exactly compared, switches off.
    for (const auto& [arg, word] : std::vector<std::pair<std::string, std::string>>{
             {"true", "on"}, {"1", "on"}, {"TRUE", "off"}, {"", "off"}, {"0", "off"}, {"yes", "off"}}) {
        // Forgets the calls of the previous round so that index 1 below belongs to this request.
        tools.clearCalls();
        EXPECT_EQ(ask(a, "bluetooth:discoverable\n" + arg), "bluetoothAck:discoverable");
        auto calls = tools.calls();
        // Fatal on purpose, since calls[1] would be read out of range otherwise. The discoverable
        // command is the second call of the request.
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[1], (Argv{"bluetoothctl", "discoverable", word})) << arg;
    }
    tools.reply({"bluetoothctl", "discoverable", "on"}, "", 1);
    EXPECT_EQ(ask(a, "bluetooth:discoverable\n1"), "bluetoothError:discoverable failed");
    // Supplies the controller address that the status reply reports further down.
    tools.reply({"bluetoothctl", "list"}, "Controller 00:1A:7D:DA:71:13 gw [default]\n");
    // start, start again while running (still links and acknowledges), stop.
    EXPECT_EQ(ask(a, "bluetooth:start"), "bluetoothAck:start");
    EXPECT_TRUE(bt.isRunning());
    EXPECT_EQ(ask(a, "bluetooth:start"), "bluetoothAck:start");
    {
        unixseam::Peer peer(path);
        // The connection is accepted asynchronously, so the count is polled before the status is
        // compared; its last two fields then read 1 and 1, where they were 0 and 0 before the
        // start.
        ASSERT_TRUE(unixseam::waitFor([&] { return bt.clientCount() == 1; }));
        EXPECT_EQ(ask(a, "bluetooth:getBluetoothStatus"), "bluetoothStatus:1\n00:1A:7D:DA:71:13\nTalvek\n12\n1\n1");
        // The link is in place: the peer's own line runs through the same registry.
        peer.write("bluetooth:getBluetoothStatus\n");
        // The peer has a session of its own, so the admin login made through the inbox does not
        // cover it.
        EXPECT_EQ(peer.readFrame(), "authRequired:bluetooth");
    }
    EXPECT_EQ(ask(a, "bluetooth:stop"), "bluetoothAck:stop");
    EXPECT_FALSE(bt.isRunning());
}

TEST_F(WirelessCommandsTest, ABluetoothNameNeverReachesTheToolAsAnOption) {
    startServer(true);
    bind();
    Inbox& a = admin();
    const std::string refused = "bluetoothError:name rejected (must not start with -)";
    for (const auto& [name, reply] :
         std::vector<std::pair<std::string, std::string>>{{"-rf", refused},
                                                          {"--help", refused},
                                                          {"-", refused},
                                                          {"- x", refused},
                                                          {"Line-3", "bluetoothAck:setName"},
                                                          {"Line 3 -x", "bluetoothAck:setName"}}) {
        SCOPED_TRACE(name);
        tools.clearCalls();
        EXPECT_EQ(ask(a, "bluetooth:setName\n" + name), reply);
        const std::vector<Argv> alias = {{"bluetoothctl", "system-alias", name}};
        // A refused name must cause no tool call whatsoever, and an accepted one exactly one call
        // with the name as a single argument, spaces included.
        EXPECT_EQ(tools.calls(), reply == refused ? std::vector<Argv>{} : alias);
    }
}

// nmcli has no "--" for its positional values: one starting with "-" would be read as an option
// ("connect --help" prints help and exits 0, and the join would be acknowledged).
TEST_F(WirelessCommandsTest, AnSsidOrPasswordNeverReachesTheToolAsAnOption) {
    startServer(true);
    bind();
    Inbox& a = admin();
    const std::string ssid = "wifiError:invalid SSID: must not start with -";
    const std::string password = "wifiError:invalid password: must not start with -";
    const std::vector<Row> rows = {
        {"wifi:connect\n--help", ssid},
        {"wifi:connect\n-\npw", ssid},
        {"wifi:connect\n-a\npw", ssid},
        {"wifi:connect\nNet\n--help", password},
        {"wifi:connect\nNet\n-a", password},
        {"wifi:hotspot\n--help\npw", ssid},
        {"wifi:hotspot\nGate\n-ifname", password},
        {"wifi:connect\nLine-3\npw-1", "wifiAck:connect"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.request);
        tools.clearCalls();
        EXPECT_EQ(ask(a, r.request), r.reply);
        std::vector<Argv> changes;
        // Only "device wifi" commands are compared, so a "device status" lookup does not count as
        // a change.
        for (auto& c : tools.calls())
            if (c.size() > 2 && c[1] == "device" && c[2] == "wifi") changes.push_back(c);
        if (r.reply == "wifiAck:connect") {
            EXPECT_EQ(changes, (std::vector<Argv>{{"nmcli", "device", "wifi", "connect", "Line-3", "password", "pw-1",
                                                   "ifname", "wlan0"}}));
        } else {
            EXPECT_EQ(changes, std::vector<Argv>{});
        }
    }
}

TEST_F(WirelessCommandsTest, StartFailureIsAnError) {
    startServer(true);
    BluetoothServer::Sockets none = unixseam::sockets(path);
    // A listener that cannot be opened makes start() fail without involving a real adapter. The
    // handler is bound to this failing server here, which is why bind() is not used.
    none.openListener = [] { return -1; };
    BluetoothServer failing(none);
    WebserverBinds::bindCommand(*server, "bluetooth", _WirelessCommands::bluetoothHandler(*server, failing));
    Inbox& a = admin();
    EXPECT_EQ(ask(a, "bluetooth:start"), "bluetoothError:no adapter, or channel already in use");
    EXPECT_FALSE(failing.isRunning());
}

TEST_F(WirelessCommandsTest, LoginMatrix) {
    startServer(true);
    bind();
    Inbox& a = admin();
    Inbox& none = inbox();
    Inbox& viewer = inbox();
    Inbox& op = inbox();
    EXPECT_EQ(ask(viewer, "login:viewer,viewpw"), "loginAck:ok,viewer");
    EXPECT_EQ(ask(op, "login:op,oppw"), "loginAck:ok,op");
    const std::vector<std::string> texts = {"wifi:getWifiStatus",
                                            "wifi:scanWifi",
                                            "wifi:connect\nNet",
                                            "wifi:hotspot\nNet",
                                            "wifi:disconnect",
                                            "bluetooth:getBluetoothStatus",
                                            "bluetooth:getPairedDevices",
                                            "bluetooth:setName\nX",
                                            "bluetooth:discoverable\n1",
                                            "bluetooth:stop"};
    // Cleared after the logins, so the emptiness check after the loop covers just the refused
    // requests.
    tools.clearCalls();
    for (const auto& text : texts) {
        // The refusal names the command, which is the text before the first colon:
        // "wifi:connect\nNet" gives "wifi".
        const std::string name = text.substr(0, text.find(':'));
        EXPECT_EQ(ask(none, text), "authRequired:" + name) << text;
        EXPECT_EQ(ask(viewer, text), "permissionDenied:" + name) << text;
        EXPECT_EQ(ask(op, text), "permissionDenied:" + name) << text;
    }
    EXPECT_TRUE(tools.calls().empty()) << "nothing reached the host";
    // Granted the permission, the operator may use them.
    EXPECT_EQ(ask(a, "addPermission:op,wifi"), "addPermissionAck:ok,op");
    EXPECT_EQ(ask(op, "wifi:disconnect"), "wifiAck:disconnect");
    EXPECT_EQ(ask(op, "bluetooth:getBluetoothStatus"), "permissionDenied:bluetooth");
}

TEST_F(WirelessCommandsTest, OpenAccessReachesEveryHandlerWithoutALogin) {
    // Passing false starts the server without required logins, so a fresh inbox reaches the
    // handlers directly.
    startServer(false);
    bind();
    Inbox& c = inbox();
    table(c, {{"wifi:getWifiStatus", "wifiStatus:wlan0\nunknown\n\n\n"},
              {"wifi:connect\nNet", "wifiAck:connect"},
              {"bluetooth:getPairedDevices", "bluetoothPaired:\n"},
              {"bluetooth:start", "bluetoothAck:start"}});
    EXPECT_TRUE(bt.isRunning());
}

}  // namespace
