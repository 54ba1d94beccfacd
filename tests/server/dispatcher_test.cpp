/*
 * Runs commands through the server's dispatcher for registered external clients and checks what
 * handlers receive, what goes back and what is printed. The tests start the server with accounts
 * off or on, apart from one that builds a bare Server, then add clients and bind handlers of their
 * own. run sends one text as a client and returns its reply; it leaves the dispatch result in
 * handled and that command's console output in lines. The handlers capture locals of the test by
 * reference, so no command may run once the test body has ended.
 */
#include "CommandFixture.h"

#include <future>
#include <stdexcept>

namespace {

class Dispatcher : public CommandFixture {};

TEST_F(Dispatcher, SplitsAtTheFirstColonAndRunsTheLastBinding) {
    startServer(false);
    Client& c = addClient();
    std::vector<std::string> seen;
    WebserverBinds::bindCommand(*server, "echo",
                                [&](const Caller&, const std::string& p) { seen.push_back("first:" + p); });
    // A second binding under the same name replaces the first: nothing starting with "first:" may
    // reach seen, and the name is listed once.
    WebserverBinds::bindCommand(*server, "echo", [&](const Caller&, const std::string& p) { seen.push_back(p); });
    // Later colons, newlines and commas belong to the payload: the name is "echo" and the handler
    // gets "a:b\nc,d".
    run(c, "echo:a:b\nc,d");
    // No colon and a colon with nothing behind it both give an empty payload, so a handler cannot
    // tell the two apart.
    run(c, "echo");
    run(c, "echo:");
    EXPECT_EQ(seen, (std::vector<std::string>{"a:b\nc,d", "", ""}));
    auto names = WebserverBinds::commandNames(*server);
    EXPECT_EQ(std::count(names.begin(), names.end(), "echo"), 1);
    // Names sort by byte value, so a capital P comes before the e of "echo"; a sort that ignored
    // case would not put it first.
    WebserverBinds::bindCommand(*server, "PLCTag", [](const Caller&, const std::string&) {});
    names = WebserverBinds::commandNames(*server);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "PLCTag");
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(Dispatcher, NothingBoundMeansNothingHandled) {
    // Built directly, because after startServer commands such as authStatus already answer. With
    // nothing bound, the text is reported as not handled and draws no reply, not even an error.
    server = std::make_unique<Server>(dir.path());
    server->setConsole(console, console);
    Client& c = addClient();
    EXPECT_FALSE(server->dispatchExternal(c.id, "login:admin,x"));
    EXPECT_TRUE(c.replies.empty());
    EXPECT_TRUE(WebserverBinds::commandNames(*server).empty());
}

// Each command is given the client that sent it and that client's own login, whoever ran before it.
TEST_F(Dispatcher, EachHandlerIsGivenItsOwnCaller) {
    startServer(true);
    Client& a = addClient();
    Client& b = addClient();
    Client& c = addClient();
    EXPECT_EQ(a.id, Server::kFirstExternalId);
    EXPECT_EQ(b.id, Server::kFirstExternalId + 1);
    login(a, "admin", "adminpw");
    login(c, "viewer", "viewpw");
    // The grants need a's admin login, so they come after it; they let both accounts reach the
    // handler bound below.
    ASSERT_EQ(run(a, "addPermission:viewer,who"), "addPermissionAck:ok,viewer");
    ASSERT_EQ(run(a, "addPermission:admin,who"), "addPermissionAck:ok,admin");
    Caller seen;
    WebserverBinds::bindCommand(*server, "who", [&](const Caller& caller, const std::string&) { seen = caller; });
    struct Case {
        Client* client;
        std::string user;
        bool admin;
    };
    // The third case returns to a after c has run, so a caller remembered from the previous
    // command would show.
    for (const Case& k : {Case{&a, "admin", true}, Case{&c, "viewer", false}, Case{&a, "admin", true}}) {
        // Cleared so that a handler that did not run leaves client 0 instead of the last caller's
        // values.
        seen = Caller{};
        run(*k.client, "who");
        EXPECT_EQ(seen.client, k.client->id);
        EXPECT_EQ(seen.user, k.user);
        EXPECT_EQ(seen.admin, k.admin);
    }
    // A client with no login is refused before its handler runs.
    seen = Caller{};
    EXPECT_EQ(run(b, "who"), "authRequired:who");
    EXPECT_EQ(seen.client, 0u);
    // After a logout the same client is nobody.
    run(a, "logout");
    EXPECT_EQ(run(a, "authStatus"), "authStatusAck:1,0,,0");
}

// An external client that goes takes its login record and its reply functions with it.
TEST_F(Dispatcher, AnExternalClientThatGoesLeavesNoLoginBehind) {
    startServer(true);
    Client& a = addClient();
    Client& b = addClient();
    // Taken after both clients are registered, so the differences below count logins alone.
    const std::size_t before = server->loginRecordCount();
    login(a, "admin", "adminpw");
    login(b, "viewer", "viewpw");
    EXPECT_EQ(server->loginRecordCount(), before + 2);
    ASSERT_TRUE(server->clientIsAuthed(static_cast<long>(a.id)));
    server->unregisterExternalClient(a.id);
    EXPECT_EQ(server->loginRecordCount(), before + 1);
    EXPECT_FALSE(server->clientIsAuthed(static_cast<long>(a.id)));
    EXPECT_TRUE(server->clientIsAuthed(static_cast<long>(b.id)));
    // Nothing reaches it any more, and a text naming its id runs as nobody's.
    a.replies.clear();
    server->sendTo(a.id, "late");
    EXPECT_TRUE(a.replies.empty());
    // True means the text was handled, not that anyone could be given the reply.
    EXPECT_EQ(server->dispatchExternal(a.id, "listUsers"), true);
    EXPECT_TRUE(a.replies.empty());
    EXPECT_FALSE(server->clientIsAuthed(static_cast<long>(a.id)));
}

TEST_F(Dispatcher, AThrowingHandlerIsReportedAndTheServerGoesOn) {
    startServer(false);
    Client& c = addClient();
    WebserverBinds::bindCommand(*server, "boom",
                                [](const Caller&, const std::string&) { throw std::runtime_error("disk on fire"); });
    // An int carries no message, unlike the std::exception above, whose what() is printed; it must
    // be caught all the same.
    WebserverBinds::bindCommand(*server, "boom2", [](const Caller&, const std::string&) { throw 42; });
    EXPECT_EQ(run(c, "boom:secret payload"), "");
    EXPECT_TRUE(handled);
    // The exact match also shows that the payload stays out of the console line.
    EXPECT_EQ(lines, "[Server] Command 'boom' failed: disk on fire\n");
    run(c, "boom2");
    EXPECT_EQ(lines, "[Server] Command 'boom2' failed: unknown error\n");
    // The dispatch lock was released: another thread can run a command.
    auto next = std::async(std::launch::async, [&] { return server->dispatchExternal(c.id, "authStatus"); });
    // Asked from a second thread, since a recursive lock would let this thread in again even if it
    // were still held.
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
    unsigned long withBacklog =
        server->registerExternalClient([&](const std::string& t) { viaPending.push_back(t); }, [&] { return backlog; });

    server->send("fault:1");        // hook and every WebSocket client
    server->sendTo(0, "scan:all");  // every WebSocket client, not the hook
    server->sendTo(5, "only5");
    server->sendTo(6, "only6");
    EXPECT_EQ(hooked, (std::vector<std::string>{"fault:1"}));
    // An id counts the broadcasts and its own texts: 7 + 8 + 5 = 20 bytes for 5, and 15 for 7,
    // which was sent nothing of its own.
    EXPECT_EQ(server->pendingBytes(5), std::string("fault:1scan:allonly5").size());
    EXPECT_EQ(server->pendingBytes(7), std::string("fault:1scan:all").size());

    server->sendTo(c.id, "direct");
    // Neither broadcast above is here: send and sendTo(0) do not reach external clients.
    EXPECT_EQ(c.replies, (std::vector<std::string>{"direct"}));
    EXPECT_EQ(server->pendingBytes(c.id), 0u);  // no backlog function
    EXPECT_EQ(server->pendingBytes(withBacklog), 77u);
    server->sendTo(0x90000000UL, "nobody");  // never registered
    EXPECT_EQ(server->pendingBytes(0x90000000UL), 0u);
    server->sendTo(withBacklog, "x");
    EXPECT_EQ(viaPending, (std::vector<std::string>{"x"}));
}

}  // namespace
