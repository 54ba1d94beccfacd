/*
 * Puts 200 WebSocket clients on one server at the same moment and checks that every command is
 * answered once and in order. All clients share one io_context that the test's own thread runs, so
 * their handlers never overlap and their fields need no lock. The test moves in phases: connect
 * everyone, fire all commands, compare the replies, then send one last command to reveal any
 * surplus reply. Errors are stored in the client and asserted later, outside the handlers.
 */
#include "LoopbackFixture.h"

#include <set>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// One client of the crowd: connects, sends its commands back to back, collects replies.
struct CrowdClient : std::enable_shared_from_this<CrowdClient> {
    // Create it through make_shared: start, sendNext and read call shared_from_this, which throws
    // when no shared_ptr owns the object.
    CrowdClient(asio::io_context& io, int index, int commands) : ws(io), index(index), commands(commands) {}

    // Connects over TCP, then does the WebSocket handshake, and sets connected only after both.
    // The captured self keeps the client alive while an operation is pending.
    void start(unsigned short port) {
        beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                  [self = shared_from_this()](beast::error_code ec) {
                                                      if (ec) return self->fail("connect");
                                                      self->ws.async_handshake("127.0.0.1", "/ws",
                                                                               [self](beast::error_code e) {
                                                                                   if (e)
                                                                                       return self->fail("handshake");
                                                                                   self->connected = true;
                                                                               });
                                                  });
    }

    // Sends every command at once (writes chained), and reads until all replies are in.
    void fire() {
        // One write chain and one read chain may run side by side on a Beast stream, but two
        // writes or two reads may not.
        sendNext(0);
        read();
    }

    void sendNext(int k) {
        if (k == commands) return;
        // The buffer passed to async_write must live until the write completes, so the text is a
        // member. It is overwritten only when the completion handler starts the next command.
        out = "echo:" + std::to_string(index) + "-" + std::to_string(k);
        ws.async_write(asio::buffer(out), [self = shared_from_this(), k](beast::error_code ec, std::size_t) {
            if (ec) return self->fail("write");
            self->sendNext(k + 1);
        });
    }

    void read() {
        ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->fail("read");
            std::string text = beast::buffers_to_string(self->buffer.data());
            // Without this the next message would be appended to the previous one. The chain stops
            // after the expected number of replies, leaving no read pending, so the test can call
            // read() again later.
            self->buffer.consume(self->buffer.size());
            self->replies.push_back(text);
            if (static_cast<int>(self->replies.size()) < self->commands) self->read();
        });
    }

    void fail(const char* where) { error = where; }

    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::string out;
    int index;
    int commands;
    bool connected = false;
    std::string error;
    std::vector<std::string> replies;
};

class Load : public LoopbackFixture {};

TEST_F(Load, TwoHundredClientsEachAnsweredExactlyOnce) {
    startServer(false);
    constexpr int kClients = 200;
    constexpr int kCommands = 20;
    asio::io_context io;
    std::vector<std::shared_ptr<CrowdClient>> crowd;
    for (int i = 0; i < kClients; ++i) {
        crowd.push_back(std::make_shared<CrowdClient>(io, i, kCommands));
        crowd.back()->start(port);
    }
    // Runs handlers on this thread until done() holds or 120 seconds pass. An io_context that has
    // run out of work stays stopped, so a later phase needs restart() before it can run anything.
    // The 50 ms slices let the deadline be checked even when nothing happens.
    auto runUntil = [&](auto done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        io.restart();
        while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
        return done();
    };
    ASSERT_TRUE(runUntil([&] {
        // A failed client counts as finished, which ends the wait early and leaves the report to
        // the assertion on its error.
        for (auto& c : crowd)
            if (!c->connected && c->error.empty()) return false;
        return true;
    }));
    for (auto& c : crowd) ASSERT_EQ(c->error, "") << "client " << c->index;
    for (auto& c : crowd) c->fire();
    ASSERT_TRUE(runUntil([&] {
        for (auto& c : crowd)
            if (static_cast<int>(c->replies.size()) < kCommands && c->error.empty()) return false;
        return true;
    }));
    for (auto& c : crowd) {
        SCOPED_TRACE("client " + std::to_string(c->index));
        ASSERT_EQ(c->error, "");
        ASSERT_EQ(c->replies.size(), static_cast<std::size_t>(kCommands));
        // Each client's replies come back in the order it sent its commands, each exactly once.
        for (int k = 0; k < kCommands; ++k)
            EXPECT_EQ(c->replies[k], "echoAck:" + std::to_string(c->index) + "-" + std::to_string(k));
    }
    // Nothing further is in flight for anyone: a last command's reply is the very next message.
    for (auto& c : crowd) {
        // With commands set to 1, read() stops after a single message. If the server had sent some
        // command a second reply, that one would arrive here in place of "echoAck:last".
        c->replies.clear();
        c->commands = 1;
        c->out = "echo:last";
        c->ws.async_write(asio::buffer(c->out), [c](beast::error_code ec, std::size_t) {
            if (ec) c->fail("write");
        });
        c->read();
    }
    ASSERT_TRUE(runUntil([&] {
        for (auto& c : crowd)
            if (c->replies.empty() && c->error.empty()) return false;
        return true;
    }));
    for (auto& c : crowd) EXPECT_EQ(c->replies, std::vector<std::string>{"echoAck:last"});

    // Still serving afterwards, over HTTP and WebSocket.
    crowd.clear();
    auto status = testsupport::httpRequest(port, beast::http::verb::get, "/status");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.res.result_int(), 200u);
    auto& fresh = connectClient();
    EXPECT_EQ(ask(fresh, "authStatus"), "authStatusAck:0,1,,0");
}

}  // namespace
