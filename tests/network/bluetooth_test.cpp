/*
 * Checks the static text helpers of the Bluetooth classes against tables of inputs, and then the
 * start of the RFCOMM server where the system offers no such sockets. The helpers cover the two
 * directions of message framing, the choice of messages that may be dropped, the check of names
 * for the shell and the parsing of paired devices. Only the last test builds a server, with one of
 * its socket hooks replaced.
 */
#include "network/Bluetooth.h"
#include "network/BluetoothServer.h"

#include <gtest/gtest.h>

// A newline ends a message, so frame turns one inside the text into 0x1e and unframe turns it
// back. The literals are split after \x1e because a hex escape takes in following hex digits, and
// 'b' is one.
TEST(BluetoothFraming, FrameUnframeAndSheddable) {
    EXPECT_EQ(BluetoothServer::frame("a\nb"),
              "a\x1e"
              "b\n");
    EXPECT_EQ(BluetoothServer::frame(""), "\n");
    EXPECT_EQ(BluetoothServer::frame("x\r"), "x\r\n");
    EXPECT_EQ(BluetoothServer::unframe("a\x1e"
                                       "b"),
              "a\nb");
    struct Case {
        const char* text;
        bool sheddable;
    };
    // The match is a case-sensitive prefix that includes the colon, so "info" and " tick:" are
    // both kept.
    for (const Case& c : {Case{"info:x", true}, Case{"infoAck:", true}, Case{"infoType:", true},
                          Case{"infoError:1", true}, Case{"ping:", true}, Case{"tick:9", true}, Case{"info", false},
                          Case{"Info:", false}, Case{"controlBarAck:", false}, Case{"", false}, Case{" tick:", false}})
        EXPECT_EQ(BluetoothServer::isSheddable(c.text), c.sheddable) << c.text;
}

TEST(BluetoothAdapter, ShellTokenTable) {
    struct Case {
        std::string name;
        bool ok;
    };
    // 64 characters is the longest accepted name. Spaces may stand inside a name but not at its
    // ends.
    for (const Case& c :
         {Case{"Talvek", true}, Case{"Line 3-a.b:c_d", true}, Case{std::string(64, 'n'), true}, Case{"", false},
          Case{std::string(65, 'n'), false}, Case{" lead", false}, Case{"trail ", false}, Case{"it's", false},
          Case{"a;b", false}, Case{"a$b", false}, Case{"a\nb", false}, Case{"caf\xc3\xa9", false}})
        EXPECT_EQ(Bluetooth::isSafeShellToken(c.name), c.ok) << c.name;
}

TEST(BluetoothAdapter, PairedListingParsing) {
    // Lines whose address is not exactly 17 bytes are dropped. One space is taken as the
    // separator, so a second one stays in the name, and a repeated address is listed again.
    auto d = Bluetooth::parsePaired(
        "Device AA:BB:CC:DD:EE:FF Phone one\n"
        "Device AA:BB:CC:DD:EE:F Short\n"   // 16 bytes
        "Device AA:BB:CC:DD:EE:FFF Long\n"  // 18 bytes
        "Device 11:22:33:44:55:66  two spaces\n"
        "Device 11:22:33:44:55:66 Phone one");
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].address, "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(d[0].name, "Phone one");
    EXPECT_EQ(d[1].name, " two spaces");
    EXPECT_EQ(d[2].name, "Phone one");
}

TEST(BluetoothServerRfcomm, StartFailsCleanlyWithoutBluetoothSockets) {
    // This kernel has no Bluetooth sockets: the real listener reports it and start changes nothing.
    BluetoothServer::Sockets s = BluetoothServer::rfcommSockets();
    // With the preparation reported as done, start gets as far as opening the real socket.
    s.prepare = [] { return true; };
    BluetoothServer server(s);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(server.start());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[Bluetooth] RFCOMM socket failed: ", 0), 0u) << err;
    EXPECT_FALSE(server.isRunning());
    EXPECT_EQ(server.clientCount(), 0u);
    server.stop();
}
