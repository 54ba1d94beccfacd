#pragma once

#include "server/GeneralCommands.h"
#include "server/Server.h"
#include "server/WebserverBinds.h"

#include "TestSupport.h"
#include "../Utils/Auth/AuthTestSupport.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>

// A server that is never started: commands arrive through external clients, replies are collected per client
// and console lines of the commands and the account store land in one stream, in order.
class CommandFixture : public ::testing::Test {
public:
    // admin/adminpw with the provisioned list, op/oppw (account permissions but not an administrator),
    // viewer/viewpw (no permissions).
    static void provision(const std::filesystem::path& file) {
        std::vector<std::string> opPermissions = {"createUser",  "deleteUser",   "addPermission", "removePermission",
                                                  "setPassword", "listCommands", "listUsers",     "changePermission",
                                                  "listLogs",    "echo"};
        ASSERT_NO_THROW(authtest::writeAccounts(
            file,
            {{"admin", "adminpw", true, {}}, {"op", "oppw", false, opPermissions}, {"viewer", "viewpw", false, {}}}));
    }

protected:
    struct Client {
        unsigned long id = 0;
        std::vector<std::string> replies;
    };

    void startServer(bool withAccounts) {
        if (withAccounts) provision(dir.path() / "auth.json");
        server = std::make_unique<Server>(dir.path());
        server->setConsole(console, console);
        server->loadAccounts();
        _GeneralCommands::bindGeneralCommands(*server);
        WebserverBinds::bindCommand(*server, "listUsers", _GeneralCommands::listUsersHandler(*server));
        WebserverBinds::bindCommand(*server, "listLogs", [this](const Caller& caller, const std::string& payload) {
            server->sendTo(caller.client, "listLogsAck:" + payload);
        });
        WebserverBinds::bindCommand(*server, "bundle", [this](const Caller& caller, const std::string&) {
            server->sendTo(caller.client, "bundleAck:ok");
        });
        console.str("");
    }

    Client& addClient() {
        clients.emplace_back();
        Client& c = clients.back();
        c.id = server->registerExternalClient([&c](const std::string& t) { c.replies.push_back(t); }, {});
        return c;
    }

    // Runs one text; returns its replies joined by "|" and leaves its console lines in `lines`.
    std::string run(Client& c, const std::string& text) {
        c.replies.clear();
        console.str("");
        handled = server->dispatchExternal(c.id, text);
        lines = console.str();
        std::string out;
        for (const auto& r : c.replies) out += (out.empty() ? "" : "|") + r;
        return out;
    }

    void login(Client& c, const std::string& user, const std::string& pw) {
        ASSERT_EQ(run(c, "login:" + user + "," + pw), "loginAck:ok," + user);
    }

    void TearDown() override {
        // Login records are process-wide: leave none behind for the next test in this process.
        if (server)
            for (auto& c : clients) server->dispatchExternal(c.id, "logout");
        server.reset();
    }

    testsupport::TempDir dir;
    std::ostringstream console;
    std::unique_ptr<Server> server;
    std::deque<Client> clients;
    bool handled = false;
    std::string lines;
};
