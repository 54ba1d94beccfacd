/*
 * Runs a real server on a loopback port inside the test process and talks to it through WebSocket
 * clients. A test calls startServer first, because it creates the server and sets the port that
 * connectClient uses. Text sent with ask reaches a bound handler, which answers the calling client
 * through the same server. The fixture owns server and clients, and TearDown ends the clients
 * before it destroys the server.
 */
#pragma once

#include "CommandFixture.h"

// A started server on 127.0.0.1 and a free port, with the account commands and a few test commands bound.
class LoopbackFixture : public ::testing::Test {
public:
    static unsigned short freePortForTests() { return freePort(); }

protected:
    static unsigned short freePort() {
        boost::asio::io_context io;
        // Port 0 lets the system choose. The acceptor closes on return, so another process can
        // take the port before the server opens it, which is why startServer tries up to five
        // ports.
        boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        return a.local_endpoint().port();
    }

    void startServer(bool withAccounts) {
        if (withAccounts) CommandFixture::provision(dir.path() / "auth.json");
        server = std::make_unique<Server>(dir.path());
        if (configure) configure(*server);
        bool started = false;
        for (int attempt = 0; attempt < 5 && !started; ++attempt) {
            port = freePort();
            started = server->start("http://127.0.0.1:" + std::to_string(port));
        }
        // A failed assertion leaves only this function, with no commands bound; the calling test
        // goes on.
        ASSERT_TRUE(started);
        _GeneralCommands::bindGeneralCommands(*server);
        WebserverBinds::bindCommand(*server, "listUsers", _GeneralCommands::listUsersHandler(*server));
        WebserverBinds::bindCommand(*server, "echo", [this](const Caller& caller, const std::string& payload) {
            server->sendTo(caller.client, "echoAck:" + payload);
        });
        WebserverBinds::bindCommand(*server, "size", [this](const Caller& caller, const std::string& payload) {
            server->sendTo(caller.client, "sizeAck:" + std::to_string(payload.size()));
        });
        // The payload is a count: burst:3 sends burstAck:0, burstAck:1 and burstAck:2 as separate
        // messages.
        WebserverBinds::bindCommand(*server, "burst", [this](const Caller& caller, const std::string& payload) {
            int n = std::stoi(payload);
            for (int i = 0; i < n; ++i) server->sendTo(caller.client, "burstAck:" + std::to_string(i));
        });
        WebserverBinds::bindCommand(*server, "boom",
                                    [](const Caller&, const std::string&) { throw std::runtime_error("boom"); });
    }

    void TearDown() override {
        for (auto& c : wsClients) {
            if (c->stream().is_open()) {
                c->send("logout");
                c->read(std::chrono::seconds(2));
            }
        }
        wsClients.clear();
        server.reset();
    }

    // The reference stays valid when more clients are added, since the vector holds pointers and
    // not the clients themselves.
    testsupport::WsClient& connectClient() {
        wsClients.push_back(std::make_unique<testsupport::WsClient>());
        EXPECT_TRUE(wsClients.back()->connect(port));
        return *wsClients.back();
    }

    // Sends one command and returns the next message.
    static std::string ask(testsupport::WsClient& c, const std::string& text) {
        if (!c.send(text)) return "<send failed>";
        auto r = c.read();
        return r ? *r : "<no reply>";
    }

    testsupport::TempDir dir;
    // Runs on the server before it starts (limits, schedules, console).
    std::function<void(Server&)> configure;
    std::unique_ptr<Server> server;
    unsigned short port = 0;
    std::vector<std::unique_ptr<testsupport::WsClient>> wsClients;
};
