#include "network/BluetoothBinds.h"
#include "network/BluetoothServer.h"

#include "../server/LoopbackFixture.h"
#include "UnixSeam.h"

using unixseam::Peer;
using unixseam::waitFor;

namespace {

class BluetoothBindsTest : public LoopbackFixture {
protected:
    std::string path = unixseam::tempSocketPath();
    std::unique_ptr<BluetoothServer> bt = std::make_unique<BluetoothServer>(unixseam::sockets(path));

    void join(bool accounts) {
        startServer(accounts);
        ASSERT_TRUE(bt->start());
        BluetoothBinds::mirrorWebserver(*bt, *server);
    }
    void TearDown() override {
        bt->stop();
        LoopbackFixture::TearDown();
    }
    static std::string askBt(Peer& p, const std::string& line) {
        p.write(line + "\n");
        return p.readFrame();
    }
    std::size_t externalIdCount() {
        bool created = false;
        auto reg = BluetoothBinds::detail::registryFor(*bt, created);
        std::lock_guard<std::mutex> lock(reg->idsMutex);
        return reg->externalIds.size();
    }
};

TEST_F(BluetoothBindsTest, BluetoothClientBesideWebSocketJudgedByItsOwnLogin) {
    join(true);
    auto& ws = connectClient();
    Peer a(path), b(path);
    ASSERT_TRUE(waitFor([&] { return bt->clientCount() == 2; }));

    // A line without a colon is dispatched whole, answered as over WebSocket.
    const std::string wsStatus = ask(ws, "authStatus");
    EXPECT_EQ(askBt(a, "authStatus"), wsStatus);
    EXPECT_EQ(askBt(a, "echo:x"), "authRequired:echo");
    EXPECT_EQ(ask(ws, "login:admin,adminpw").rfind("login", 0), 0u);

    // Before A logs in, a broadcast reaches the logged-in WebSocket client only.
    server->send("fault:early");
    EXPECT_EQ(ws.read().value_or("<none>"), "fault:early");
    std::string loginReply = askBt(a, "login:op,oppw");
    EXPECT_EQ(loginReply.rfind("login", 0), 0u) << loginReply;
    EXPECT_EQ(loginReply.find("fault:"), std::string::npos);
    // A multi-line payload travels as 0x1E both ways; replies go to the requester only.
    EXPECT_EQ(askBt(a, "echo:one\x1etwo"), "echoAck:one\x1etwo");
    // B has not logged in: its own login state, not A's, is judged.
    EXPECT_EQ(askBt(b, "echo:y"), "authRequired:echo");
    EXPECT_EQ(externalIdCount(), 2u);

    server->send("fault:late\nsecond");
    EXPECT_EQ(a.readFrame(), "fault:late\x1esecond");
    EXPECT_EQ(ws.read().value_or("<none>"), "fault:late\nsecond");
    // B's next frame is its own reply, not the broadcast.
    EXPECT_EQ(askBt(b, "echo:z"), "authRequired:echo");

    // A reconnecting client is a new external client and must log in again.
    {
        Peer again(path);
        EXPECT_EQ(askBt(again, "echo:q"), "authRequired:echo");
        EXPECT_EQ(externalIdCount(), 3u);
    }
    // Once it has gone, so has its external client.
    EXPECT_TRUE(waitFor([&] { return externalIdCount() == 2u; }));
    // Pending bytes of an external id are the Bluetooth queue's unsheddable bytes (nothing waiting now).
    EXPECT_EQ(askBt(a, "echo:still"), "echoAck:still");
    EXPECT_EQ(externalIdCount(), 2u);
}

// A Bluetooth client that ends takes its login with it; the others keep theirs.
TEST_F(BluetoothBindsTest, ALoginGoesWithItsBluetoothClient) {
    join(true);
    auto stays = std::make_unique<Peer>(path);
    auto leaves = std::make_unique<Peer>(path);
    ASSERT_TRUE(waitFor([&] { return bt->clientCount() == 2; }));
    EXPECT_EQ(askBt(*stays, "login:op,oppw"), "loginAck:ok,op");
    EXPECT_EQ(askBt(*leaves, "login:op,oppw"), "loginAck:ok,op");
    EXPECT_EQ(server->loginRecordCount(), 2u);
    leaves.reset();
    EXPECT_TRUE(waitFor([&] { return server->loginRecordCount() == 1u; }));
    EXPECT_TRUE(waitFor([&] { return externalIdCount() == 1u; }));
    EXPECT_EQ(askBt(*stays, "echo:x"), "echoAck:x");
    // A client that comes next, whatever its number, has not logged in.
    Peer next(path);
    EXPECT_EQ(askBt(next, "echo:y"), "authRequired:echo");
}

TEST_F(BluetoothBindsTest, SecondMirrorKeepsOneDispatcherAndOneHook) {
    join(false);
    BluetoothBinds::mirrorWebserver(*bt, *server);
    Peer a(path);
    ASSERT_TRUE(waitFor([&] { return bt->clientCount() == 1; }));
    // With logins off every Bluetooth client gets broadcasts, even before it has sent a line.
    server->send("scanResult:1");
    EXPECT_EQ(a.readFrame(), "scanResult:1");
    EXPECT_EQ(askBt(a, "echo:once"), "echoAck:once");
    server->send("scanResult:2");
    EXPECT_EQ(a.readFrame(), "scanResult:2");
    // Exactly one copy of each: the next frame answers the next request.
    EXPECT_EQ(askBt(a, "echo:next"), "echoAck:next");
    EXPECT_FALSE(bt->receive().has_value());
}

TEST_F(BluetoothBindsTest, LinesBeforeTheLinkStayQueuedAndStopStartKeepsTheLink) {
    startServer(false);
    ASSERT_TRUE(bt->start());
    {
        Peer early(path);
        early.write("echo:early\n");
        std::optional<std::string> line;
        ASSERT_TRUE(waitFor([&] { return (line = bt->receive()).has_value(); }));
        EXPECT_EQ(*line, "echo:early");
    }
    BluetoothBinds::mirrorWebserver(*bt, *server);
    bt->stop();
    ASSERT_TRUE(bt->start());
    Peer later(path);
    EXPECT_EQ(askBt(later, "echo:after restart"), "echoAck:after restart");
    server->send("fault:f");
    EXPECT_EQ(later.readFrame(), "fault:f");
}

}  // namespace
