// The Windows host bodies that wine can run: adapter listing, discovery over loopback, host commands,
// the Wi-Fi profile and lookups, the refusals and the absent Bluetooth.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "network/Bluetooth.h"
#include "network/BluetoothServer.h"
#include "network/EthernetDevice.h"
#include "network/HostCommand.h"
#include "network/InterfaceSettings.h"
#include "network/WiFi.h"
#include "network/WiFiPlatform.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace {

// Ties Winsock's startup to a scope. WSAStartup calls are counted by the system, so this pair can
// nest with other users of the library in the same process.
struct Winsock {
    Winsock() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Winsock() { WSACleanup(); }
};

// Feeds every listed name back into the lookup, so a name that can be listed but not resolved
// fails here. The all-zero and all-one masks are accepted before parseNetmask is consulted.
TEST(WindowsAdapters, EveryListedNameReadsBackAnAddressAndAContiguousMask) {
    const auto names = EthernetDevice::getInterfaceNames();
    if (names.empty()) GTEST_SKIP() << "wine reports no adapter with an IPv4 address";
    for (const auto& name : names) {
        std::string ip, mask;
        ASSERT_TRUE(EthernetDevice::getInterfaceConfig(name, &ip, &mask)) << name;
        std::uint32_t word = 0;
        EXPECT_TRUE(hostnet::parseIpv4(ip, &word)) << name << ": " << ip;
        EXPECT_TRUE(mask == "0.0.0.0" || mask == "255.255.255.255" || hostnet::parseNetmask(mask, &word))
            << name << ": " << mask;
    }
    // Discovery's own addresses come from adapters that are up, so each belongs to a listed adapter.
    std::vector<std::string> listed;
    // Collects the addresses alone; a null mask pointer is allowed when the caller does not need
    // that output.
    for (const auto& name : names) {
        std::string ip;
        EthernetDevice::getInterfaceConfig(name, &ip, nullptr);
        listed.push_back(ip);
    }
    // Checked in one direction only: a listed adapter may be absent from discovery, but discovery
    // may not produce an address that no listed adapter has.
    for (const auto& d : EthernetDevice::getNetworkInterfaces())
        EXPECT_NE(std::find(listed.begin(), listed.end(), d.ipAddress), listed.end()) << d.ipAddress;
}

TEST(WindowsAdapters, AnUnknownNameLeavesTheOutputsAlone) {
    // Covers an unknown name, an empty one and one with non-ASCII bytes. The outputs start as
    // "kept", so any write on the failure path shows up.
    for (const std::string name : {"no such adapter", "", "Ethernet 99 \xC3\xA9"}) {
        std::string ip = "kept", mask = "kept";
        EXPECT_FALSE(EthernetDevice::getInterfaceConfig(name, &ip, &mask)) << name;
        EXPECT_EQ(ip, "kept");
        EXPECT_EQ(mask, "kept");
    }
}

// The exact texts are compared because they are what the caller receives as the reason. The same
// string is reused, so each refusal has to replace the previous message.
TEST(WindowsRefusals, TimeZoneAndSourceRoutingAreRefusedWithTheirTexts) {
    std::string err;
    EXPECT_EQ(EthernetDevice::getTimezone(), "");
    EXPECT_FALSE(EthernetDevice::changeTimezone("Europe/Berlin", &err));
    EXPECT_EQ(err, "changing the timezone is not supported on Windows");
    EXPECT_FALSE(EthernetDevice::fixSubnetConflict(&err));
    EXPECT_EQ(err,
              "source-based routing is only implemented on Linux. On Windows, give the interface that should win "
              "this subnet the lower metric: Set-NetIPInterface -InterfaceAlias '<name>' -InterfaceMetric 5");
    EXPECT_FALSE(EthernetDevice::sourceRoutingActive());
    // The error pointer is optional, so a refusal without one must not dereference it.
    EXPECT_FALSE(EthernetDevice::changeTimezone("x", nullptr));
}

// Answers every datagram on 127.0.0.1 with the scripted datagrams.
class Responder {
public:
    // The port is left at zero in the address, so the system picks a free one and getsockname
    // reads it back; parallel runs therefore do not collide. The thread starts last, once the
    // socket is bound and its timeout is set.
    explicit Responder(std::vector<std::string> answers) : answers_(std::move(answers)) {
        s_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int len = sizeof a;
        getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Winsock takes this timeout as a DWORD in milliseconds. It wakes the loop every 100 ms to
        // look at stop_; without it the thread could block in recvfrom forever and the
        // destructor's join would never return.
        const DWORD wait = 100;
        setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
        thread_ = std::thread([this] {
            char buf[512];
            while (!stop_) {
                sockaddr_in from{};
                int fromLen = sizeof from;
                // A timeout, an error and an empty datagram are treated alike: nothing is answered
                // and the stop flag is tested again.
                if (recvfrom(s_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen) <= 0) continue;
                // Every scripted datagram goes back to the sender in order, so one request can
                // draw several replies.
                for (const auto& d : answers_)
                    sendto(s_, d.data(), static_cast<int>(d.size()), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
            }
        });
    }
    // The socket is closed only after the join, because the thread uses it until its loop ends.
    ~Responder() {
        stop_ = true;
        thread_.join();
        closesocket(s_);
    }
    std::uint16_t port() const { return port_; }

private:
    // Declared first so that Winsock is started before the constructor body opens the socket, and
    // is cleaned up after the destructor body has closed it.
    Winsock winsock_;
    std::vector<std::string> answers_;
    SOCKET s_;
    std::uint16_t port_ = 0;
    // Atomic because the destructor sets it while the thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Builds the smallest reply these tests need: the name's length in byte 62, its text from byte 63
// and one zero byte after it. "Logix" gives 63 + 5 + 1 = 69 bytes with 5 in byte 62. The length
// has to fit in that single byte.
std::string identityReply(const std::string& name) {
    std::string d(63 + name.size() + 1, '\0');
    d[0] = 0x63;
    d[24] = 1;
    d[26] = 0x0c;
    d[62] = static_cast<char>(name.size());
    d.replace(63, name.size(), name);
    return d;
}

TEST(WindowsDiscovery, CountsEveryReplyListsOnlyNamedOnesAndPrintsItsLines) {
    // The ten-byte datagram is too short to hold a name, yet it counts as a reply: two are
    // reported as received and one device is returned.
    Responder responder({std::string(10, 'x'), identityReply("PowerFlex 525")});
    // The progress lines go to standard output and are part of what is checked, so capturing
    // starts before the call and ends before the assertions.
    testing::internal::CaptureStdout();
    const auto found =
        discovery::discoverFrom({{"127.0.0.1", ""}}, 300, "127.0.0.1", responder.port(), listenCapMs(300));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].ipAddress, "127.0.0.1");
    EXPECT_EQ(found[0].name, "PowerFlex 525");
    EXPECT_NE(out.find("[discoverDevices] 127.0.0.1: sent 24 bytes, listening 300ms...\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[discoverDevices] 127.0.0.1: got 10 bytes from 127.0.0.1 but couldn't parse a name\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[discoverDevices] 127.0.0.1: 2 reply(ies) received\n"), std::string::npos) << out;
    // The end of the listening window is the normal way out and must not be printed as a receive
    // error.
    EXPECT_EQ(out.find("recvfrom() error"), std::string::npos) << out;
    EXPECT_EQ(discovery::listIdentityNameAt("127.0.0.1", responder.port(), 300), "");  // first answer unusable
}

TEST(WindowsDiscovery, ABindFailureIsReportedAndTheNextAddressStillRuns) {
    Responder responder({identityReply("Logix")});
    testing::internal::CaptureStdout();
    const auto found = discovery::discoverFrom({{"300.1.2.3", ""}, {"127.0.0.1", ""}}, 200, "127.0.0.1",
                                               responder.port(), listenCapMs(200));
    const std::string out = testing::internal::GetCapturedStdout();
    // Matched only up to the equals sign, which leaves the error number open.
    EXPECT_NE(out.find("[discoverDevices] 300.1.2.3: bind() failed, WSAGetLastError="), std::string::npos) << out;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "Logix");
    EXPECT_EQ(discovery::listIdentityNameAt("127.0.0.1", responder.port(), 300), "Logix");
}

TEST(WindowsHostCommand, RunsWithoutAShellAndCapturesOutput) {
    std::string out;
    EXPECT_TRUE(hostcmd::runCommand("cmd /c echo hello", &out));
    // echo ends its line with a line break, and the captured text comes back without it.
    EXPECT_EQ(out, "hello");
    // Success means exit status 0: a nonzero status, a program that cannot be found and an empty
    // command line all return false. The output pointer may be null.
    EXPECT_FALSE(hostcmd::runCommand("cmd /c exit 3", &out));
    EXPECT_FALSE(hostcmd::runCommand("cmd /c exit 3", nullptr));
    EXPECT_TRUE(hostcmd::runCommand("cmd /c exit 0", nullptr));
    EXPECT_FALSE(hostcmd::runCommand("talvek-no-such-program.exe", &out));
    EXPECT_FALSE(hostcmd::runCommand("", nullptr));
}

TEST(WindowsHostCommand, QuotesArgumentsAndRefusesADoubleQuote) {
    struct Case {
        std::string value;
        std::optional<std::string> quoted;
    } cases[] = {{"Ethernet 2", "\"Ethernet 2\""},
                 {"a&b|c", "\"a&b|c\""},
                 {"", "\"\""},
                 {"say \"hi\"", std::nullopt},
                 {"key\\", "\"key\\\\\""},
                 {"a\\b\\\\", "\"a\\b\\\\\\\\\""},
                 {"\\", "\"\\\\\""}};
    for (const auto& c : cases) EXPECT_EQ(hostcmd::quoteArgument(c.value), c.quoted) << c.value;
}

TEST(WindowsWiFi, ProfileIsTheExactDocumentWithEscapedNameAndKey) {
    // An empty key selects the open, unencrypted profile without a sharedKey block. The whole
    // document is compared here, CRLF line ends included, and the escaped name must appear in both
    // places.
    const std::string open = wifiplatform::wifiProfileXml("Cafe & <Bar>", "");
    EXPECT_EQ(open,
              "<?xml version=\"1.0\"?>\r\n"
              "<WLANProfile xmlns=\"http://www.microsoft.com/networking/WLAN/profile/v1\">\r\n"
              "  <name>Cafe &amp; &lt;Bar&gt;</name>\r\n"
              "  <SSIDConfig><SSID><name>Cafe &amp; &lt;Bar&gt;</name></SSID></SSIDConfig>\r\n"
              "  <connectionType>ESS</connectionType>\r\n"
              "  <connectionMode>auto</connectionMode>\r\n"
              "  <MSM><security>\r\n"
              "    <authEncryption>\r\n"
              "      <authentication>open</authentication>\r\n"
              "      <encryption>none</encryption>\r\n"
              "      <useOneX>false</useOneX>\r\n"
              "    </authEncryption>\r\n"
              "  </security></MSM>\r\n"
              "</WLANProfile>\r\n");
    // A key switches the profile to WPA2PSK with AES. Between them the name and key contain all
    // five characters XML predefines entities for, so an unescaped one would break the markup.
    const std::string secured = wifiplatform::wifiProfileXml("Plant's \"net\"", "k<&>'\"");
    EXPECT_NE(secured.find("  <name>Plant&apos;s &quot;net&quot;</name>\r\n"), std::string::npos) << secured;
    EXPECT_NE(secured.find("      <authentication>WPA2PSK</authentication>\r\n      <encryption>AES</encryption>\r\n"),
              std::string::npos);
    EXPECT_NE(
        secured.find("    <sharedKey>\r\n      <keyType>passPhrase</keyType>\r\n      <protected>false</protected>\r\n"
                     "      <keyMaterial>k&lt;&amp;&gt;&apos;&quot;</keyMaterial>\r\n    </sharedKey>\r\n"),
        std::string::npos)
        << secured;
}

TEST(WindowsWiFi, WithoutAWirelessAdapterEveryOperationSaysSo) {
    // The expected errors arise only when no default interface is found, so a machine with a
    // wireless adapter skips the test.
    if (!WiFi::defaultInterface().empty()) GTEST_SKIP() << "this host has a wireless adapter";
    std::string err;
    EXPECT_EQ(WiFi::status("").interfaceName, "");
    EXPECT_TRUE(WiFi::scan("", &err).empty());
    EXPECT_EQ(err, "no wireless interface found");
    // Cleared so that the text checked next must come from joinNetwork and not be left over from
    // the scan.
    err.clear();
    EXPECT_FALSE(WiFi::joinNetwork("plant", "secret123", "", &err));
    EXPECT_EQ(err, "no wireless interface found");
    EXPECT_EQ(WiFi::getMode("Wi-Fi 7"), WiFiMode::Unknown);  // a named adapter that is not there
}

TEST(WindowsWiFi, HotspotWithoutKeyIsRefusedBeforeAnythingRuns) {
    std::string err;
    EXPECT_FALSE(wifiplatform::platformHotspot("Wi-Fi", "plant", "", &err));
    EXPECT_EQ(err, "the Windows hosted network requires a key");
    // This call has a key, so it gets past the first check and is stopped by the quote in the
    // SSID, which cannot be quoted for the command line.
    EXPECT_FALSE(wifiplatform::platformHotspot("Wi-Fi", "pl\"ant", "secret123", &err));
    EXPECT_EQ(err, "a double quote cannot be passed to netsh");
}

TEST(WindowsBluetooth, NothingIsThereAndTheServerNeverStarts) {
    EXPECT_FALSE(Bluetooth::adapterAvailable());
    EXPECT_EQ(Bluetooth::adapterAddress(), "");
    EXPECT_FALSE(Bluetooth::powerOn());
    EXPECT_FALSE(Bluetooth::setDeviceName("Talvek"));
    EXPECT_FALSE(Bluetooth::setDiscoverable(true));
    EXPECT_TRUE(Bluetooth::pairedDevices().empty());
    EXPECT_FALSE(Bluetooth::registerSerialService(12));
    BluetoothServer server;
    // Capturing covers just the next two calls, start() and makeConnectable(), which together
    // print the message twice.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(server.start());
    EXPECT_FALSE(Bluetooth::makeConnectable("Talvek", 12));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Bluetooth] not supported on Windows builds\n[Bluetooth] not supported on Windows builds\n");
    // A server that never started still has to accept these calls: sending does nothing visible,
    // an unknown client has zero pending bytes and receive() returns no value.
    server.send("info:x");
    EXPECT_FALSE(server.isRunning());
    EXPECT_EQ(server.clientCount(), 0u);
    EXPECT_EQ(server.pendingBytes(1), 0u);
    EXPECT_FALSE(server.receive().has_value());
}

}  // namespace
