/*
 * Runs a server and WebSocket clients against each other over the loopback interface, checking
 * framing, size limits, reply order, broadcasts and logins. A test calls startServer() first, with
 * true to turn authentication on, and then opens its clients. ask() pairs one command with one
 * reply, so an extra or missing message shows up as a wrong answer in a later check. Where a test
 * needs malformed frames, control frames or an abrupt disconnect, it goes below that helper to
 * stream() or the raw socket. Server work runs on other threads, so changes without a reply are
 * waited for.
 */
#include "LoopbackFixture.h"

#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

namespace websocket = boost::beast::websocket;
namespace beast = boost::beast;

class LoopbackWs : public LoopbackFixture {};

TEST_F(LoopbackWs, TextAndBinaryFramesRunAlike) {
    startServer(false);
    auto& c = connectClient();
    EXPECT_EQ(ask(c, "authStatus"), "authStatusAck:0,1,,0");
    // The \x01 escape ends at 'p' because that is no hex digit; a payload starting with a to f
    // would be swallowed into the escape.
    ASSERT_TRUE(c.send("echo:binary\x01payload", true));
    EXPECT_EQ(c.read(), std::optional<std::string>("echoAck:binary\x01payload"));
    // Replies are single text frames.
    EXPECT_TRUE(c.stream().got_text());
}

TEST_F(LoopbackWs, FragmentedMessagesAreReassembled) {
    startServer(false);
    auto& c = connectClient();
    beast::error_code ec;
    std::string a = "echo:frag", b = "mented", d = " message";
    c.stream().text(true);
    // Blocking writes are fine here: the server reads as we write.
    c.stream().write_some(false, boost::asio::buffer(a), ec);
    ASSERT_FALSE(ec);
    // Only the first frame carries the text opcode. This one goes out as a continuation, and the
    // true in the third write marks the end of the message.
    c.stream().write_some(false, boost::asio::buffer(b), ec);
    ASSERT_FALSE(ec);
    c.stream().write_some(true, boost::asio::buffer(d), ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(c.read(), std::optional<std::string>("echoAck:fragmented message"));
}

TEST_F(LoopbackWs, PingGetsPongAndCloseIsEchoed) {
    startServer(false);
    auto& c = connectClient();
    std::string pong;
    // The payload view is valid only during the callback, so its bytes are copied out.
    c.stream().control_callback([&](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) pong.assign(payload.data(), payload.size());
    });
    beast::error_code ec;
    c.stream().ping("are-you-there", ec);
    ASSERT_FALSE(ec);
    // Beast handles control frames only while a read is running, so this exchange is also what
    // lets the callback see the pong.
    EXPECT_EQ(ask(c, "echo:after ping"), "echoAck:after ping");
    EXPECT_EQ(pong, "are-you-there");
    // A blocking close returns cleanly only once the server's echoing close frame has arrived.
    c.stream().close(websocket::close_reason(websocket::close_code::normal, "bye"), ec);
    EXPECT_FALSE(ec) << ec.message();
    // reason() holds what the peer's close frame said, so this checks the echoed code and not the
    // one sent above.
    EXPECT_EQ(c.stream().reason().code, websocket::close_code::normal);
    EXPECT_FALSE(c.stream().is_open());
}

TEST_F(LoopbackWs, SubprotocolIsEchoed) {
    startServer(false);
    testsupport::WsClient c;
    // The decorator changes the upgrade request, so it must be set before the handshake; that is
    // why this test connects a client by hand.
    c.stream().set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::sec_websocket_protocol, "talvek.v1"); }));
    websocket::response_type res;
    beast::get_lowest_layer(c.stream()).socket().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    beast::error_code ec;
    c.stream().handshake(res, "127.0.0.1", "/ws", ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(res[beast::http::field::sec_websocket_protocol], "talvek.v1");
}

TEST_F(LoopbackWs, OversizedMessageClosesThatConnectionOnly) {
    startServer(false);
    auto& big = connectClient();
    auto& other = connectClient();
    // Just under the cap is one command like any other.
    std::string nearlyFull = "size:" + std::string(3 * 1024 * 1024 - 100, 'x');
    ASSERT_TRUE(big.send(nearlyFull));
    // 3145728 - 100 characters plus the 5 of "size:" make a message of 3145633 bytes; the reply
    // counts the payload alone, 3145628.
    EXPECT_EQ(big.read(), std::optional<std::string>("sizeAck:" + std::to_string(nearlyFull.size() - 5)));
    // This message has 5 + 3145729 = 3145734 bytes. The result of send() is left open, since the
    // server may close while the client is still writing.
    big.send("size:" + std::string(3 * 1024 * 1024 + 1, 'x'));
    EXPECT_FALSE(big.read(std::chrono::seconds(10)).has_value());
    EXPECT_TRUE(big.lastError());
    EXPECT_EQ(ask(other, "echo:unaffected"), "echoAck:unaffected");
}

TEST_F(LoopbackWs, BadFramesCloseThatConnectionOnly) {
    startServer(false);
    auto& other = connectClient();
    // The lengths are given explicitly because the fourth frame contains a zero byte, at which a
    // plain C string would end.
    const std::vector<std::string> frames = {
        std::string("\x83\x80\x01\x02\x03\x04", 6),          // reserved opcode 3, masked, empty
        std::string("\x81\x05hello", 7),                     // unmasked client frame
        std::string("\xf1\x80\x01\x02\x03\x04", 6),          // reserved bits set
        std::string("\x89\xfe\x01\x00\x01\x02\x03\x04", 8),  // control frame longer than 125
        std::string("\x81\xff\x7f\xff\xff\xff\xff\xff\xff\xff\x01\x02\x03\x04", 14),  // absurd length
    };
    // Each frame gets a fresh connection, while the same other client has to survive all of them.
    for (const auto& f : frames) {
        SCOPED_TRACE(testing::PrintToString(f));
        testsupport::WsClient bad;
        ASSERT_TRUE(bad.connect(port));
        beast::error_code ec;
        // Writing to the socket under the WebSocket stream keeps Beast from framing and masking
        // the bytes itself.
        boost::asio::write(beast::get_lowest_layer(bad.stream()).socket(), boost::asio::buffer(f), ec);
        EXPECT_FALSE(bad.read(std::chrono::seconds(10)).has_value());
        EXPECT_TRUE(bad.lastError());
        EXPECT_EQ(ask(other, "echo:ok"), "echoAck:ok");
    }
}

TEST_F(LoopbackWs, ManyQueuedRepliesKeepTheirOrder) {
    startServer(false);
    auto& c = connectClient();
    ASSERT_TRUE(c.send("burst:3000"));
    for (int i = 0; i < 3000; ++i) {
        auto r = c.read();
        ASSERT_TRUE(r.has_value()) << "at " << i;
        ASSERT_EQ(*r, "burstAck:" + std::to_string(i));
    }
    // Texts queued from another thread arrive in their order too, between commands.
    std::thread worker([&] {
        // Client id 0 addresses every receiver, which here is the single connection.
        for (int i = 0; i < 500; ++i) server->sendTo(0, "tick:" + std::to_string(i));
    });
    // Join before the first ASSERT below: a failing one returns from the test, and destroying a
    // joinable thread terminates the process.
    worker.join();
    for (int i = 0; i < 500; ++i) ASSERT_EQ(c.read(), std::optional<std::string>("tick:" + std::to_string(i)));
    EXPECT_EQ(ask(c, "echo:end"), "echoAck:end");
}

// A text handed over shared is sent as it is, and once it has been written the server holds it no more: the
// sender may fill it again for its next message.
TEST_F(LoopbackWs, SharedTextIsReleasedOnceWritten) {
    startServer(false);
    std::atomic<unsigned long> id{0};
    WebserverBinds::bindCommand(*server, "who", [&](const Caller& caller, const std::string&) { id = caller.client; });
    auto& c = connectClient();
    ASSERT_TRUE(c.send("who"));
    // The "who" handler sends nothing back. Commands of one connection run in order, so the echo's
    // answer proves that id has been set.
    ASSERT_EQ(ask(c, "echo:y"), "echoAck:y");
    ASSERT_NE(id.load(), 0u);
    auto text = std::make_shared<std::string>();
    for (int round = 0; round < 3; ++round) {
        // The rounds send 262144, 524288 and 1048576 bytes of 'a', 'b' and 'c'. Refilling the
        // string is allowed only because the previous round ended with this pointer as its sole
        // owner.
        text->assign(std::size_t{1} << (18 + round), static_cast<char>('a' + round));
        const std::string sent = *text;
        server->sendTo(id, std::shared_ptr<const std::string>(text));
        EXPECT_EQ(c.read(), std::optional<std::string>(sent)) << round;
        // The client can have the whole text before the server has finished its side of the write,
        // so the owner count means something only after this wait.
        ASSERT_TRUE(server->waitForClient(id, 0, std::chrono::seconds(10))) << round;
        EXPECT_EQ(text.use_count(), 1) << "written, and still held by the server: " << round;
    }
}

TEST_F(LoopbackWs, AThrowingHandlerLeavesTheServerServing) {
    startServer(false);
    auto& c = connectClient();
    ASSERT_TRUE(c.send("boom"));
    // The first message read is the echo's, so the throwing command neither sent a reply nor cost
    // the client its connection.
    EXPECT_EQ(ask(c, "echo:after"), "echoAck:after");
    auto& d = connectClient();
    EXPECT_EQ(ask(d, "authStatus"), "authStatusAck:0,1,,0");
}

TEST_F(LoopbackWs, TwoClientsWithDifferentLogins) {
    startServer(true);
    auto& admin = connectClient();
    auto& op = connectClient();
    auto& stranger = connectClient();
    EXPECT_EQ(ask(admin, "login:admin,adminpw"), "loginAck:ok,admin");
    EXPECT_EQ(ask(op, "login:op,oppw"), "loginAck:ok,op");
    // The fields are: authentication on, access granted, user name, admin. An anonymous client
    // reads 1,0,,0 here, and 0,1,,0 on a server without authentication.
    EXPECT_EQ(ask(admin, "authStatus"), "authStatusAck:1,1,admin,1");
    EXPECT_EQ(ask(op, "authStatus"), "authStatusAck:1,1,op,0");
    EXPECT_EQ(ask(stranger, "authStatus"), "authStatusAck:1,0,,0");
    EXPECT_EQ(ask(stranger, "echo:x"), "authRequired:echo");
    EXPECT_EQ(ask(op, "echo:x"), "echoAck:x");
    // Being admin does not include every command: echo is open to op and refused to admin.
    EXPECT_EQ(ask(admin, "echo:x"), "permissionDenied:echo");
    EXPECT_EQ(ask(op, "listUsers"), "listUsersAck:fail,admin only");
    // Only the first 17 characters, up to and including the bracket, are compared; the list itself
    // is left open.
    EXPECT_EQ(ask(admin, "listUsers").substr(0, 17), "listUsersAck:ok,[");

    // Broadcasts reach logged-in clients only while authentication is on.
    server->send("fault:pump 3");
    EXPECT_EQ(admin.read(), std::optional<std::string>("fault:pump 3"));
    EXPECT_EQ(op.read(), std::optional<std::string>("fault:pump 3"));
    // Had the broadcast reached this client, it would be read here in place of the status reply.
    EXPECT_EQ(ask(stranger, "authStatus"), "authStatusAck:1,0,,0");

    EXPECT_EQ(ask(op, "logout"), "logoutAck:ok");
    EXPECT_EQ(ask(op, "echo:x"), "authRequired:echo");
    EXPECT_EQ(ask(admin, "authStatus"), "authStatusAck:1,1,admin,1");
}

TEST_F(LoopbackWs, BroadcastsReachEveryoneWhileAccessIsOpen) {
    startServer(false);
    auto& a = connectClient();
    auto& b = connectClient();
    // An answered command from each client shows that the server has both connections; a broadcast
    // sent right after the handshake could miss one.
    EXPECT_EQ(ask(a, "authStatus"), "authStatusAck:0,1,,0");
    EXPECT_EQ(ask(b, "authStatus"), "authStatusAck:0,1,,0");
    std::vector<std::string> hooked;
    server->onBroadcast([&](const std::string& t) { hooked.push_back(t); });
    server->send("scanResult:1");
    server->sendTo(0, "scanResult:2");
    for (auto* c : {&a, &b}) {
        EXPECT_EQ(c->read(), std::optional<std::string>("scanResult:1"));
        EXPECT_EQ(c->read(), std::optional<std::string>("scanResult:2"));
    }
    // sendTo() with id 0 reaches the same clients as send() but does not trigger the broadcast
    // hook.
    EXPECT_EQ(hooked, std::vector<std::string>{"scanResult:1"});
}

// Waits (bounded) until the server holds `n` login records.
bool loginRecordsBecome(Server& server, std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The count must match exactly, so one that drops past n also ends in the timeout.
    while (server.loginRecordCount() != n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A login lasts as long as its connection, however the connection ends; the others keep theirs.
TEST_F(LoopbackWs, ALoginGoesWithItsConnection) {
    startServer(true);
    auto& stays = connectClient();
    auto& closes = connectClient();
    auto& drops = connectClient();
    for (auto* c : {&stays, &closes, &drops}) ASSERT_EQ(ask(*c, "login:op,oppw"), "loginAck:ok,op");
    EXPECT_EQ(server->loginRecordCount(), 3u);

    beast::error_code ec;
    closes.stream().close(websocket::close_code::normal, ec);
    EXPECT_TRUE(loginRecordsBecome(*server, 2));
    // Closing the raw socket skips the WebSocket close handshake, so the server has to notice the
    // loss by itself.
    beast::get_lowest_layer(drops.stream()).socket().close(ec);
    EXPECT_TRUE(loginRecordsBecome(*server, 1));
    EXPECT_EQ(ask(stays, "authStatus"), "authStatusAck:1,1,op,0");
    EXPECT_EQ(ask(stays, "echo:x"), "echoAck:x");
}

// A client that leaves while its password is being checked keeps no login once it has gone.
TEST_F(LoopbackWs, ALoginCheckedAfterItsConnectionClosedIsNotKept) {
    configure = [](Server& s) {
        // A 300 ms schedule, whatever the arguments, leaves time to close the socket before the
        // login is answered.
        s.setLoginSchedule([](unsigned, unsigned) { return std::chrono::milliseconds(300); });
    };
    startServer(true);
    auto& leaves = connectClient();
    auto& waits = connectClient();
    ASSERT_TRUE(leaves.send("login:op,oppw"));
    beast::error_code ec;
    beast::get_lowest_layer(leaves.stream()).socket().close(ec);
    // A later login on another connection has been checked, so the earlier one has been too.
    EXPECT_EQ(ask(waits, "login:admin,adminpw"), "loginAck:ok,admin");
    // The one record left belongs to the second client; a login kept for the departed one would
    // hold the count at 2.
    EXPECT_TRUE(loginRecordsBecome(*server, 1));
    EXPECT_EQ(ask(waits, "authStatus"), "authStatusAck:1,1,admin,1");
}

}  // namespace
