/*
 * Sends command texts through the fixture's clients and compares the replies, and often the
 * console output, with exact strings. Most tests start the server with or without provisioned
 * accounts, add clients, log some of them in and then run a table of steps. Steps of a test share
 * one server and account store, so a row can depend on the rows before it. Together they pin down
 * the order of checks (login, permission, payload, administrator), what each account change does
 * to logins, and how the store behaves when its file is damaged or cannot be written.
 */
#include "CommandFixture.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace {

// Gives an empty string when the file cannot be opened, so a missing file shows up as a failed
// comparison.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Step {
    int client;           // index into the fixture's clients
    std::string text;     // request
    std::string reply;    // replies joined by "|"
    std::string console;  // exact console output of the step
};

class Commands : public CommandFixture {
protected:
    // Uses expectations and not assertions, so one wrong step does not hide the later ones; the
    // trace names the client and text that failed. A step with an empty console string demands
    // that nothing was printed.
    void runTable(const std::vector<Step>& steps) {
        for (const auto& s : steps) {
            SCOPED_TRACE("client " + std::to_string(s.client) + " sends " + s.text);
            EXPECT_EQ(run(clients[s.client], s.text), s.reply);
            EXPECT_EQ(lines, s.console);
        }
    }
};

TEST_F(Commands, GateJudgesEachClientByItsOwnLogin) {
    startServer(true);
    addClient();  // 0: admin
    addClient();  // 1: op
    addClient();  // 2: never logs in
    login(clients[0], "admin", "adminpw");
    login(clients[1], "op", "oppw");
    // A client without a login gets authRequired, and one whose account lacks the permission gets
    // permissionDenied. The fields of authStatusAck are authentication on, access granted, user
    // name and administrator flag: 1,1,op,0 is op logged in without administrator rights. Only the
    // first colon splits name from payload, so listLogs:a:b returns a:b. Client 2 asks for
    // listLogs again at the end to show that the other logins did not reach it.
    runTable({
        {2, "listLogs:x", "authRequired:listLogs", ""},
        {2, "listUsers", "authRequired:listUsers", ""},
        {2, "changePermission:viewer,{}", "authRequired:changePermission", ""},
        {2, "authStatus", "authStatusAck:1,0,,0", ""},
        {2, "logout", "logoutAck:ok", ""},
        {2, "login:admin", "loginAck:fail,malformed payload", ""},
        {0, "listLogs:a:b\nc", "listLogsAck:a:b\nc", ""},
        {0, "authStatus:whatever", "authStatusAck:1,1,admin,1", ""},
        // Administrators get no bypass: "bundle" is not in the provisioned list.
        {0, "bundle", "permissionDenied:bundle", ""},
        {1, "listLogs", "listLogsAck:", ""},
        {1, "authStatus", "authStatusAck:1,1,op,0", ""},
        {1, "bundle", "permissionDenied:bundle", ""},
        {2, "listLogs", "authRequired:listLogs", ""},
    });
}

TEST_F(Commands, UnknownNamesAndEmptyTextsGetNoReply) {
    startServer(true);
    addClient();
    login(clients[0], "admin", "adminpw");
    // Command names are case-sensitive, and a text that starts with a colon has an empty name.
    for (const std::string text : {"nosuch:x", "LISTLOGS", "ListLogs:x", "", ":payload"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(run(clients[0], text), "");
        EXPECT_FALSE(handled);
    }
    // A known command from the same client must still be answered and set the flag, which shows
    // that the silence above came from the texts and not from a dead client.
    EXPECT_EQ(run(clients[0], "listLogs"), "listLogsAck:");
    EXPECT_TRUE(handled);
}

TEST_F(Commands, AccountCommandsOfAnAdministrator) {
    startServer(true);
    addClient();
    login(clients[0], "admin", "adminpw");
    // The rows follow new1 from creation to deletion, so their order matters. An ok in these
    // replies does not tell the outcome; the console line does: deleteUser with a wrong password
    // answers ok, and the account is still there for the next row to delete. Adding a permission
    // twice, or removing one already gone, prints only the attempt line. setPassword is stricter
    // and answers fail for an empty password or an unknown account. changePermission answers under
    // the name updateUserAck. The listCommands reply is the full sorted list, so binding another
    // command in the fixture changes it.
    runTable({
        {0, "createUser:new1,pw,1", "createUserAck:ok,new1",
         "[Auth] createUser attempt for user 'new1'\n[Auth] Account 'new1' created.\n"},
        {0, "createUser:new1,other", "createUserAck:ok,new1",
         "[Auth] createUser attempt for user 'new1'\n[Auth] Account 'new1' already exists.\n"},
        {0, "addPermission:new1,listLogs", "addPermissionAck:ok,new1",
         "[Auth] addPermission 'listLogs' for user 'new1'\n[Auth] Permission 'listLogs' added to account 'new1'.\n"},
        {0, "addPermission:new1,listLogs", "addPermissionAck:ok,new1",
         "[Auth] addPermission 'listLogs' for user 'new1'\n"},
        {0, "addPermission:ghost,listLogs", "addPermissionAck:ok,ghost",
         "[Auth] addPermission 'listLogs' for user 'ghost'\n[Auth] Account 'ghost' does not exist.\n"},
        {0, "removePermission:new1,listLogs", "removePermissionAck:ok,new1",
         "[Auth] removePermission 'listLogs' for user 'new1'\n[Auth] Permission 'listLogs' removed from account "
         "'new1'.\n"},
        {0, "removePermission:new1,listLogs", "removePermissionAck:ok,new1",
         "[Auth] removePermission 'listLogs' for user 'new1'\n"},
        {0, "setPassword:new1,", "setPasswordAck:fail,could not set password",
         "[Auth] setPassword for user 'new1'\n[Auth] Refusing to set an empty password.\n"},
        {0, "setPassword:ghost,pw", "setPasswordAck:fail,could not set password",
         "[Auth] setPassword for user 'ghost'\n[Auth] Account 'ghost' does not exist.\n"},
        {0, "setPassword:new1,pw2", "setPasswordAck:ok,new1",
         "[Auth] setPassword for user 'new1'\n[Auth] Password changed for account 'new1'.\n"},
        {0, "deleteUser:new1,pw,1", "deleteUserAck:ok,new1",
         "[Auth] deleteUser attempt for user 'new1'\n[Auth] Incorrect password for account 'new1'.\n"},
        {0, "deleteUser:new1,pw2", "deleteUserAck:ok,new1",
         "[Auth] deleteUser attempt for user 'new1'\n[Auth] Account 'new1' deleted.\n"},
        {0, "deleteUser:new1,pw2", "deleteUserAck:ok,new1",
         "[Auth] deleteUser attempt for user 'new1'\n[Auth] Account 'new1' does not exist.\n"},
        {0, "createUser:nocomma", "createUserAck:fail,malformed payload", ""},
        {0, "deleteUser:nocomma", "deleteUserAck:fail,malformed payload", ""},
        {0, "setPassword:nocomma", "setPasswordAck:fail,malformed payload", ""},
        {0, "addPermission:nocomma", "addPermissionAck:fail,malformed payload", ""},
        {0, "removePermission:nocomma", "removePermissionAck:fail,malformed payload", ""},
        {0, "changePermission:nocomma", "updateUserAck:fail,malformed payload", ""},
        {0, "listCommands:ignored",
         "listCommandsAck:ok,addPermission,authStatus,bundle,changePermission,createUser,deleteUser,listCommands,"
         "listLogs,listUsers,login,logout,removePermission,setPassword",
         ""},
    });
    // A password set through the command logs in; the old one does not.
    EXPECT_EQ(run(clients[0], "createUser:new2,first"), "createUserAck:ok,new2");
    EXPECT_EQ(run(clients[0], "setPassword:new2,second"), "setPasswordAck:ok,new2");
    Client& other = addClient();
    EXPECT_EQ(run(other, "login:new2,first"), "loginAck:fail,invalid credentials");
    EXPECT_EQ(run(other, "login:new2,second"), "loginAck:ok,new2");
}

TEST_F(Commands, NonAdministratorsAreRefusedWithAttemptLinesOnlyWhereTheyComeFirst) {
    startServer(true);
    addClient();  // 0: admin, logged in so that another client's admin login is around
    addClient();  // 1: op, holds the permissions but is not an administrator
    login(clients[0], "admin", "adminpw");
    login(clients[1], "op", "oppw");
    // Since op holds the permissions, these requests pass the gate and are refused by the
    // handlers. createUser, deleteUser and setPassword print their attempt line before the
    // administrator test, the permission commands test first and print nothing. A malformed
    // payload is refused before either, which is why createUser:nocomma leaves the console empty.
    runTable({
        {1, "createUser:new1,pw", "createUserAck:fail,admin only", "[Auth] createUser attempt for user 'new1'\n"},
        {1, "deleteUser:viewer,viewpw", "deleteUserAck:fail,admin only",
         "[Auth] deleteUser attempt for user 'viewer'\n"},
        {1, "setPassword:viewer,x", "setPasswordAck:fail,admin only", "[Auth] setPassword for user 'viewer'\n"},
        {1, "addPermission:viewer,listLogs", "addPermissionAck:fail,admin only", ""},
        {1, "removePermission:viewer,listLogs", "removePermissionAck:fail,admin only", ""},
        {1, "listCommands", "listCommandsAck:fail,admin only", ""},
        {1, "listUsers", "listUsersAck:fail,admin only", ""},
        // The payload is checked before the administrator test.
        {1, "createUser:nocomma", "createUserAck:fail,malformed payload", ""},
        {1, "addPermission:nocomma", "addPermissionAck:fail,malformed payload", ""},
    });
    // Nothing changed: viewer still logs in with its old password and has no new permission.
    Client& v = addClient();
    login(v, "viewer", "viewpw");
    // permissionDenied rather than authRequired also proves that the login with the old password
    // worked.
    EXPECT_EQ(run(v, "listLogs"), "permissionDenied:listLogs");
}

TEST_F(Commands, ListUsersGivesTheStoreJson) {
    startServer(true);
    addClient();
    login(clients[0], "admin", "adminpw");
    std::string reply = run(clients[0], "listUsers");
    const std::string prefix = "listUsersAck:ok,";
    ASSERT_EQ(reply.substr(0, prefix.size()), prefix);
    // What follows the prefix must be valid JSON on its own; parse throws otherwise and fails the
    // test.
    auto users = nlohmann::json::parse(reply.substr(prefix.size()));
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(users[0]["username"], "admin");
    // The count and the order of the users mirror the provisioned accounts, so a change to those
    // needs a change here.
    EXPECT_EQ(users[0]["permissions"].size(), 39u);
    EXPECT_EQ(users[1]["username"], "op");
    EXPECT_EQ(users[2]["username"], "viewer");
    // The whole reply text is searched, not the parsed objects, so the key names are found at any
    // depth.
    EXPECT_EQ(reply.find("secret_key"), std::string::npos);
    EXPECT_EQ(reply.find("password_hash"), std::string::npos);
}

TEST_F(Commands, ChangePermissionNeedsThePresentPassword) {
    startServer(true);
    addClient();
    login(clients[0], "op", "oppw");
    // op is no administrator and may still change viewer, provided that viewer's own password is
    // given. The second row sets that password to v2, which the last row must then use to get as
    // far as the wrongly typed "enabled" value; the JSON library's exception is printed and
    // answered as an invalid config. The key rotation does not log op out, since the later rows
    // still pass the gate.
    runTable({
        {0, "changePermission:viewer,{\"enabled\":false,\"currentPassword\":\"wrong\"}",
         "updateUserAck:fail,invalid config", "[Auth] updateUser attempt for user 'viewer'\n"},
        {0, "changePermission:viewer,{\"enabled\":false,\"currentPassword\":\"viewpw\",\"newPassword\":\"v2\"}",
         "updateUserAck:ok,viewer",
         "[Auth] updateUser attempt for user 'viewer'\n[Auth] Session key rotated \xE2\x80\x94 all active sessions "
         "invalidated.\n"},
        {0, "changePermission:ghost,{}", "updateUserAck:fail,invalid config",
         "[Auth] updateUser attempt for user 'ghost'\n"},
        {0, "changePermission:viewer,{\"currentPassword\":\"v2\",\"enabled\":\"yes\"}",
         "updateUserAck:fail,invalid config",
         "[Auth] updateUser attempt for user 'viewer'\n[Auth] Update config failed: [json.exception.type_error.302] "
         "type "
         "must be boolean, but is string\n"},
    });
}

TEST_F(Commands, OpenAccessUntilThePlaceholderAdministratorIsEnabled) {
    startServer(false);
    addClient();  // 0
    addClient();  // 1
    // With authentication off, the status is 0,1,,0 and gated commands run without a login, but
    // createUser still needs an administrator, which nobody is. Enabling the admin account needs
    // no currentPassword here and turns authentication on at once for both clients: client 0 loses
    // its access although it made the change, and client 1 can no longer switch authentication
    // back off.
    runTable({
        {0, "authStatus", "authStatusAck:0,1,,0", ""},
        {0, "listLogs:x", "listLogsAck:x", ""},
        {0, "bundle", "bundleAck:ok", ""},
        {0, "createUser:x,y", "createUserAck:fail,admin only", "[Auth] createUser attempt for user 'x'\n"},
        {0, "logout", "logoutAck:ok", ""},
        {0, "changePermission:admin,{\"enabled\":true,\"newPassword\":\"pw\"}", "updateUserAck:ok,admin",
         "[Auth] updateUser attempt for user 'admin'\n[Auth] Session key rotated \xE2\x80\x94 all active sessions "
         "invalidated.\n"},
        {0, "authStatus", "authStatusAck:1,0,,0", ""},
        {1, "listLogs", "authRequired:listLogs", ""},
        {1, "changePermission:admin,{\"enabled\":false}", "authRequired:changePermission", ""},
    });
    // The placeholder has no permissions: logged in, it reaches only login, logout and authStatus.
    login(clients[1], "admin", "pw");
    EXPECT_EQ(run(clients[1], "authStatus"), "authStatusAck:1,1,admin,1");
    EXPECT_EQ(run(clients[1], "listUsers"), "permissionDenied:listUsers");
    // The login of client 1 must not carry over to client 0.
    EXPECT_EQ(run(clients[0], "authStatus"), "authStatusAck:1,0,,0");
}

// A file write of the account store that cannot land: every account command says so, and what it
// would have changed is not kept (the old password still works, the account is still there).
TEST_F(Commands, AccountChangesThatCannotBeSavedAreRefusedAndTakenBack) {
    startServer(true);
    addClient();
    login(clients[0], "admin", "adminpw");
    // A file cannot be renamed over a directory: with one in the file's place every save fails.
    const auto file = dir.path() / "auth.json";
    const std::string before = readText(file.string());
    std::filesystem::rename(file, dir.path() / "auth.json.kept");
    // The entry inside keeps the directory from being empty, so a plain remove cannot clear it
    // away; the check after the loop shows that the failed saves left it alone.
    std::filesystem::create_directories(file / "inside");
    // Taken once the file is already blocked, as the state that the account list must return to
    // after each refused command.
    const std::string users = run(clients[0], "listUsers");
    const std::string fail = "accounts could not be saved";
    const std::pair<std::string, std::string> cases[] = {
        {"createUser:newbie,pw", "createUserAck:fail," + fail},
        {"deleteUser:viewer,viewpw", "deleteUserAck:fail," + fail},
        {"addPermission:viewer,listLogs", "addPermissionAck:fail," + fail},
        {"removePermission:op,listLogs", "removePermissionAck:fail," + fail},
        {"setPassword:viewer,other", "setPasswordAck:fail," + fail},
        {"changePermission:viewer,{\"currentPassword\":\"viewpw\",\"newPassword\":\"v3\"}",
         "updateUserAck:fail," + fail},
    };
    for (const auto& [text, reply] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(run(clients[0], text), reply);
        // The attempt lines may stand in the same output, so this searches for the message and
        // does not compare the whole text.
        EXPECT_NE(lines.find("[Auth] Cannot write config file: "), std::string::npos) << lines;
        EXPECT_EQ(run(clients[0], "listUsers"), users);
    }
    EXPECT_TRUE(std::filesystem::is_directory(file / "inside"));
    // The directory has to go first, for the same reason that the saves failed: the file cannot be
    // renamed over it.
    std::filesystem::remove_all(file);
    std::filesystem::rename(dir.path() / "auth.json.kept", file);
    EXPECT_EQ(readText(file.string()), before);
    // No temporary file of a failed save is left behind.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    addClient();
    // The user list shows no passwords, so only this login proves that neither "other" nor "v3"
    // was kept by the refused changes.
    login(clients[1], "viewer", "viewpw");
}

// An account deleted, disabled or given a new password is logged out on every other client; the
// same name created again does not bring an old login back.
TEST_F(Commands, ChangedAccountsAreLoggedOutOnOtherClients) {
    startServer(true);
    addClient();  // 0: admin
    addClient();  // 1: op
    addClient();  // 2: op again
    login(clients[0], "admin", "adminpw");
    // Each round logs both op clients in, applies one change as admin and expects both logins
    // gone. The rounds build on each other: the first sets the password to "fresh", which the next
    // two need.
    const std::vector<std::pair<std::string, std::string>> changes = {
        {"setPassword:op,fresh", "setPasswordAck:ok,op"},
        {"changePermission:op,{\"currentPassword\":\"fresh\",\"enabled\":false}", "updateUserAck:ok,op"},
        {"deleteUser:op,fresh", "deleteUserAck:ok,op"},
    };
    std::string password = "oppw";
    for (const auto& [text, reply] : changes) {
        SCOPED_TRACE(text);
        // The round before left op disabled, so it is enabled again here; otherwise the logins
        // before the deletion would fail.
        if (text.rfind("deleteUser", 0) == 0) {
            ASSERT_EQ(run(clients[0], "changePermission:op,{\"currentPassword\":\"fresh\",\"enabled\":true}"),
                      "updateUserAck:ok,op");
        }
        login(clients[1], "op", password);
        login(clients[2], "op", password);
        // Shows that the login works right before the change, so the refusal afterwards can only
        // come from the change.
        ASSERT_EQ(run(clients[1], "listLogs:a"), "listLogsAck:a");
        ASSERT_EQ(run(clients[0], text), reply);
        EXPECT_EQ(run(clients[1], "listLogs:a"), "authRequired:listLogs");
        EXPECT_EQ(run(clients[2], "authStatus"), "authStatusAck:1,0,,0");
        EXPECT_EQ(run(clients[0], "authStatus"), "authStatusAck:1,1,admin,1");
        // The first round logs in with "oppw", the later ones with the password that round set.
        password = "fresh";
    }
    ASSERT_EQ(run(clients[0], "createUser:op,again"), "createUserAck:ok,op");
    // The new account gets the permission before the old client tries again, so the authRequired
    // that follows is about the lost login and not about a missing permission. The new login then
    // succeeds with the same command.
    ASSERT_EQ(run(clients[0], "addPermission:op,listLogs"), "addPermissionAck:ok,op");
    EXPECT_EQ(run(clients[1], "listLogs:a"), "authRequired:listLogs");
    login(clients[1], "op", "again");
    EXPECT_EQ(run(clients[1], "listLogs:a"), "listLogsAck:a");
}

// An accounts file that exists but cannot be used: authentication on, nobody can log in, every gated
// command refused, the file left as it was.
TEST_F(Commands, AnUnusableAccountsFileKeepsEveryoneOut) {
    // JSON cut off in the middle of a value, as after an interrupted write.
    const std::string damaged = "{\"accounts\":[{\"username\":\"admin\",\"enabled\":tr";
    {
        std::ofstream f(dir.path() / "auth.json", std::ios::binary);
        f << damaged;
    }
    // Called without provisioning, so that the damaged file stays in place for the server to read.
    startServer(false);
    addClient();
    // The first field is 1, unlike a start without accounts, where the same call leaves access
    // open. Commands that would create or enable an account are refused too, so no client can get
    // in by repairing the store from outside.
    runTable({
        {0, "authStatus", "authStatusAck:1,0,,0", ""},
        {0, "listLogs:x", "authRequired:listLogs", ""},
        {0, "bundle", "authRequired:bundle", ""},
        {0, "createUser:x,y", "authRequired:createUser", ""},
        {0, "changePermission:admin,{\"enabled\":false}", "authRequired:changePermission", ""},
    });
    // An empty password must not match an account that has none set.
    EXPECT_EQ(run(clients[0], "login:admin,"), "loginAck:fail,invalid credentials");
    EXPECT_EQ(run(clients[0], "listLogs:x"), "authRequired:listLogs");
    // Compared byte for byte, so that writing defaults over the damaged file would fail the test.
    EXPECT_EQ(readText((dir.path() / "auth.json").string()), damaged);
}

}  // namespace
