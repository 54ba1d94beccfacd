#include "CommandFixture.h"

#include <future>
#include <stdexcept>

namespace {

class Dispatcher : public CommandFixture {};

TEST_F(Dispatcher, SplitsAtTheFirstColonAndRunsTheLastBinding) {
    startServer(false);
    Client& c = addClient();
    std::vector<std::string> seen;
    WebserverBinds::bindCommand(*server, "echo", [&](const std::string& p) { seen.push_back("first:" + p); });
    WebserverBinds::bindCommand(*server, "echo", [&](const std::string& p) { seen.push_back(p); });
    run(c, "echo:a:b\nc,d");
    run(c, "echo");
    run(c, "echo:");
    EXPECT_EQ(seen, (std::vector<std::string>{"a:b\nc,d", "", ""}));
    auto names = WebserverBinds::commandNames(*server);
    EXPECT_EQ(std::count(names.begin(), names.end(), "echo"), 1);
    WebserverBinds::bindCommand(*server, "PLCTag", [](const std::string&) {});
    names = WebserverBinds::commandNames(*server);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "PLCTag");
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(Dispatcher, NothingBoundMeansNothingHandled) {
    server = std::make_unique<Server>(dir.path());
    server->setConsole(console, console);
    Client& c = addClient();
    EXPECT_FALSE(server->dispatchExternal(c.id, "login:admin,x"));
    EXPECT_TRUE(c.replies.empty());
    EXPECT_TRUE(WebserverBinds::commandNames(*server).empty());
}

TEST_F(Dispatcher, CurrentClientHoldsOnlyWhileTheHandlerRuns) {
    startServer(false);
    Client& a = addClient();
    Client& b = addClient();
    EXPECT_EQ(a.id, Server::kFirstExternalId);
    EXPECT_EQ(b.id, Server::kFirstExternalId + 1);
    unsigned long seen = 0;
    WebserverBinds::bindCommand(*server, "who", [&](const std::string&) { seen = server->currentClient(); });
    run(b, "who");
    EXPECT_EQ(seen, b.id);
    EXPECT_EQ(server->currentClient(), 0u);
}

TEST_F(Dispatcher, AThrowingHandlerIsReportedAndTheServerGoesOn) {
    startServer(false);
    Client& c = addClient();
    WebserverBinds::bindCommand(*server, "boom", [](const std::string&) { throw std::runtime_error("disk on fire"); });
    WebserverBinds::bindCommand(*server, "boom2", [](const std::string&) { throw 42; });
    EXPECT_EQ(run(c, "boom:secret payload"), "");
    EXPECT_TRUE(handled);
    EXPECT_EQ(lines, "[Server] Command 'boom' failed: disk on fire\n");
    EXPECT_EQ(server->currentClient(), 0u);
    run(c, "boom2");
    EXPECT_EQ(lines, "[Server] Command 'boom2' failed: unknown error\n");
    // The dispatch lock was released: another thread can run a command.
    auto next = std::async(std::launch::async, [&] { return server->dispatchExternal(c.id, "authStatus"); });
    ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(next.get());
    EXPECT_EQ(c.replies.back(), "authStatusAck:0,1,,0");
}

TEST_F(Dispatcher, RepliesBroadcastsAndBacklogs) {
    startServer(false);
    std::vector<std::string> hooked;
    server->onBroadcast([&](const std::string& t) { hooked.push_back(t); });
    unsigned long backlog = 77;
    Client& c = addClient();
    std::vector<std::string> viaPending;
    unsigned long withBacklog = server->registerExternalClient(
        [&](const std::string& t) { viaPending.push_back(t); }, [&] { return backlog; });

    server->send("fault:1");        // hook and every WebSocket client
    server->sendTo(0, "scan:all");  // every WebSocket client, not the hook
    server->sendTo(5, "only5");
    server->sendTo(6, "only6");
    EXPECT_EQ(hooked, (std::vector<std::string>{"fault:1"}));
    EXPECT_EQ(server->pendingBytes(5), std::string("fault:1scan:allonly5").size());
    EXPECT_EQ(server->pendingBytes(7), std::string("fault:1scan:all").size());

    server->sendTo(c.id, "direct");
    EXPECT_EQ(c.replies, (std::vector<std::string>{"direct"}));
    EXPECT_EQ(server->pendingBytes(c.id), 0u);  // no backlog function
    EXPECT_EQ(server->pendingBytes(withBacklog), 77u);
    server->sendTo(0x90000000UL, "nobody");     // never registered
    EXPECT_EQ(server->pendingBytes(0x90000000UL), 0u);
    server->sendTo(withBacklog, "x");
    EXPECT_EQ(viaPending, (std::vector<std::string>{"x"}));
}

}  // namespace
