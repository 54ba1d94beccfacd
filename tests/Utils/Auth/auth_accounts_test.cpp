// Accounts, logins, client records and administration: every refusal with its console line,
// clients judged by their own logins, the legacy hash upgrade, updates and provisioning.
#include "Utils/Auth/Auth.h"

#include "AuthTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <sstream>

using authtest::quickHash;
using authtest::readFile;
using authtest::TempDir;
using authtest::writeFile;
using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

namespace {

using authtest::kRotated;

// Client ids of this file; the client records are process-wide.
constexpr long kAdminClient = 770001;
// SetUp logs this client in as alice, who is no administrator, so it is the caller in the cases
// where a logged-in user must still be refused.
constexpr long kAliceClient = 770002;
// The fixture gives this client no login. It shows what a caller without a session may do, both
// while authentication is on and while it is off.
constexpr long kNobody = 770003;
// Logs in only to see whether a password is taken.
constexpr long kChecker = 770005;

// Builds one entry of the account file by hand, so a test can store states of its choosing: a
// disabled account, an older hash, or an empty hash for an account without a password.
json account(const std::string& name, bool enabled, bool admin, const std::string& hash,
             std::vector<std::string> permissions) {
    // Each inner pair starts with a string, and that makes nlohmann::json read the outer braces as
    // an object. One element of another shape would turn the whole entry into an array.
    return {{"enabled", enabled},
            {"isAdmin", admin},
            {"password_hash", hash},
            {"permissions", permissions},
            {"secret_key", std::string(64, '0')},
            {"username", name}};
}

// Every test gets its own folder, streams and store, but the client records are shared by the
// whole process. That is why the logins made here have to be undone in TearDown and do not simply
// go away with the fixture.
struct AccountsTest : testing::Test {
    TempDir dir;
    // Members are initialized in the order they are declared, so dir has to stay above path, which
    // is built from it.
    std::string path = dir.file("auth.json");
    std::ostringstream out, err;
    // Declared after the streams it is given, so it is constructed when they exist and destroyed
    // before they are.
    Auth auth{out, err};

    // Writes four accounts, loads them and logs two clients in. Tests rely on the positions, such
    // as index 1 for alice, and on what the lists leave out: admin has neither downloadFetch nor
    // bundle, which shows that an administrator is judged by the list too. One test calls this
    // again by hand to start over.
    void SetUp() override {
        writeFile(path,
                  json{{"accounts",
                        {account("admin", true, true, quickHash("adminpw"), {"createUser", "listUsers", "faults"}),
                         account("alice", true, false, quickHash("alicepw"), {"faults", "downloadFetch"}),
                         account("bob", false, false, quickHash("bobpw"), {"downloadFetch"}),
                         account("nopw", true, false, "", {"faults"})}}}
                      .dump());
        // init has to come before the logins, because a store that is not initialized refuses
        // them. A failed ASSERT here leaves SetUp, and GoogleTest then skips the test body.
        ASSERT_TRUE(auth.init(path));
        ASSERT_TRUE(auth.login(kAdminClient, "admin", "adminpw"));
        ASSERT_TRUE(auth.login(kAliceClient, "alice", "alicepw"));
        // Drops what loading and the two logins printed, so that tests can compare the complete
        // console text with only their own lines.
        clear();
    }
    // Logs out each shared client id, whether or not the test used it, so that no login reaches
    // the next test. An id that a test defines for itself is not covered and must be logged out
    // there.
    void TearDown() override {
        auth.logout(kAdminClient);
        auth.logout(kAliceClient);
        auth.logout(kNobody);
        auth.logout(kChecker);
    }
    // Empties only the text of both streams. The store and its logins stay as they are, so a test
    // can call this between two steps.
    void clear() {
        out.str("");
        err.str("");
    }
};

// All cases run against one store without a reset in between. This works because each of them must
// leave the file and the account list as they were, so no case depends on those before it. A new
// row that changes an account would break the rows after it.
TEST_F(AccountsTest, EveryRefusalAndItsLine) {
    // One refused operation with all it may show: its result and the complete text on both
    // streams. The texts are compared whole, so an additional line fails the case as much as a
    // missing one.
    struct Case {
        std::string name;
        long client;                          // whose command it is
        std::function<int(Auth&, long)> run;  // given the client; bool result as 0/1, -1 for operations without one
        int result;
        std::string errText;
        std::string outText;
    };
    // The value that v returns for an operation without a bool result. It differs from 0 and 1, so
    // a row that pairs the wrong wrapper with its expected result fails.
    const int kNone = -1;
    // Adapts an operation whose result is not looked at; the Auth::Change that createAccount
    // returns is dropped here. The closure captures f by value because it outlives this call and
    // is kept in the table.
    auto v = [](std::function<void(Auth&, long)> f) {
        return [f](Auth& a, long actor) {
            f(a, actor);
            return -1;
        };
    };
    // Adapts an operation that returns bool, giving 1 for true and 0 for false so that both kinds
    // of operation fit the same int field.
    auto b = [](std::function<bool(Auth&, long)> f) {
        return [f](Auth& a, long actor) { return f(a, actor) ? 1 : 0; };
    };
    // Some rows depend on exact bytes. "admin\0x" is given with length 7 (5 letters, the NUL and
    // x), since a plain literal would end at the NUL. In "{} {}" the second brace is byte 4. The
    // cut-off password text has 27 bytes, so the error is reported at byte 28, just past its end,
    // and the expected line holds the position but none of the password. The account nopw refuses
    // even an empty password.
    const std::vector<Case> cases = {
        {"login unknown user", kNobody, b([](Auth& a, long actor) { return a.login(actor, "zed", "x"); }), 0,
         "[Auth] No account found for user 'zed'. Login failed.\n", "[Auth] Attempting login for user 'zed'\n"},
        {"login wrong password", kNobody, b([](Auth& a, long actor) { return a.login(actor, "alice", "nope"); }), 0,
         "[Auth] Incorrect password for user 'alice'. Login failed.\n", "[Auth] Attempting login for user 'alice'\n"},
        {"login is case-sensitive", kNobody, b([](Auth& a, long actor) { return a.login(actor, "Alice", "alicepw"); }),
         0, "[Auth] No account found for user 'Alice'. Login failed.\n", "[Auth] Attempting login for user 'Alice'\n"},
        {"login disabled account", kNobody, b([](Auth& a, long actor) { return a.login(actor, "bob", "bobpw"); }), 0,
         "[Auth] Account 'bob' is disabled. Login failed.\n", "[Auth] Attempting login for user 'bob'\n"},
        {"login account without password", kNobody, b([](Auth& a, long actor) { return a.login(actor, "nopw", ""); }),
         0, "[Auth] Incorrect password for user 'nopw'. Login failed.\n", "[Auth] Attempting login for user 'nopw'\n"},
        {"create by non-admin", kAliceClient, v([](Auth& a, long actor) { a.createAccount(actor, "eve", "pw"); }),
         kNone, "[Auth] Only admin can create new accounts.\n", ""},
        {"create by nobody", kNobody, v([](Auth& a, long actor) { a.createAccount(actor, "eve", "pw"); }), kNone,
         "[Auth] Only admin can create new accounts.\n", ""},
        {"create existing", kAdminClient, v([](Auth& a, long actor) { a.createAccount(actor, "alice", "pw"); }), kNone,
         "[Auth] Account 'alice' already exists.\n", ""},
        // Names the file could not hold again: the next start would find it damaged.
        {"create with an empty name", kAdminClient, v([](Auth& a, long actor) { a.createAccount(actor, "", "pw"); }),
         kNone, "[Auth] Refusing an account name that is empty or holds a control character.\n", ""},
        {"create with a tab in the name", kAdminClient,
         v([](Auth& a, long actor) { a.createAccount(actor, "ev\te", "pw"); }), kNone,
         "[Auth] Refusing an account name that is empty or holds a control character.\n", ""},
        {"create admin with a NUL after it", kAdminClient,
         v([](Auth& a, long actor) { a.createAccount(actor, std::string("admin\0x", 7), "pw"); }), kNone,
         "[Auth] Refusing an account name that is empty or holds a control character.\n", ""},
        {"delete by non-admin", kAliceClient, v([](Auth& a, long actor) { a.deleteAccount(actor, "bob", "bobpw"); }),
         kNone, "[Auth] Only admin can delete accounts.\n", ""},
        {"delete missing", kAdminClient, v([](Auth& a, long actor) { a.deleteAccount(actor, "zed", "x"); }), kNone,
         "[Auth] Account 'zed' does not exist.\n", ""},
        {"delete wrong password", kAdminClient,
         v([](Auth& a, long actor) { a.deleteAccount(actor, "alice", "adminpw"); }), kNone,
         "[Auth] Incorrect password for account 'alice'.\n", ""},
        {"delete account without password", kAdminClient,
         v([](Auth& a, long actor) { a.deleteAccount(actor, "nopw", ""); }), kNone,
         "[Auth] Incorrect password for account 'nopw'.\n", ""},
        {"add permission by non-admin", kAliceClient,
         v([](Auth& a, long actor) { a.addPermission(actor, "alice", "config"); }), kNone,
         "[Auth] Only admin can add permissions.\n", ""},
        {"add permission to missing", kAdminClient,
         v([](Auth& a, long actor) { a.addPermission(actor, "zed", "config"); }), kNone,
         "[Auth] Account 'zed' does not exist.\n", ""},
        {"add permission already held", kAdminClient,
         v([](Auth& a, long actor) { a.addPermission(actor, "alice", "faults"); }), kNone, "", ""},
        {"remove permission by non-admin", kAliceClient,
         v([](Auth& a, long actor) { a.removePermission(actor, "alice", "faults"); }), kNone,
         "[Auth] Only admin can remove permissions.\n", ""},
        {"remove permission from missing", kAdminClient,
         v([](Auth& a, long actor) { a.removePermission(actor, "zed", "faults"); }), kNone,
         "[Auth] Account 'zed' does not exist.\n", ""},
        {"remove permission not held", kAdminClient,
         v([](Auth& a, long actor) { a.removePermission(actor, "alice", "config"); }), kNone, "", ""},
        {"set password by non-admin", kAliceClient,
         b([](Auth& a, long actor) { return a.setPassword(actor, "alice", "new"); }), 0,
         "[Auth] Only admin can change passwords.\n", ""},
        {"set empty password", kAdminClient, b([](Auth& a, long actor) { return a.setPassword(actor, "alice", ""); }),
         0, "[Auth] Refusing to set an empty password.\n", ""},
        {"set password of missing", kAdminClient,
         b([](Auth& a, long actor) { return a.setPassword(actor, "zed", "new"); }), 0,
         "[Auth] Account 'zed' does not exist.\n", ""},
        {"update missing account", kAdminClient,
         b([](Auth& a, long actor) { return a.updateConfig(actor, "zed", "{}"); }), 0, "", ""},
        {"update without current password", kAliceClient,
         b([](Auth& a, long actor) { return a.updateConfig(actor, "alice", R"({"enabled":false})"); }), 0, "", ""},
        {"update with wrong current password", kAdminClient, b([](Auth& a, long actor) {
             // The administrator's client sends this, yet a wrong current password is still
             // refused: for an account that has a password, the role does not replace it. The
             // refusal prints nothing on either stream.
             return a.updateConfig(actor, "alice", R"({"currentPassword":"x","newPassword":"y"})");
         }),
         0, "", ""},
        {"update disabled account without its password", kAdminClient,
         b([](Auth& a, long actor) { return a.updateConfig(actor, "bob", R"({"enabled":true})"); }), 0, "", ""},
        {"update passwordless account by non-admin", kAliceClient,
         b([](Auth& a, long actor) { return a.updateConfig(actor, "nopw", R"({"newPassword":"mine"})"); }), 0,
         "[Auth] Only admin can update an account without a password.\n", ""},
        {"update passwordless account by nobody", kNobody,
         b([](Auth& a, long actor) { return a.updateConfig(actor, "nopw", R"({"newPassword":"mine"})"); }), 0,
         "[Auth] Only admin can update an account without a password.\n", ""},
        {"rename onto another account", kAliceClient, b([](Auth& a, long actor) {
             // The current password is right, so the refusal can only come from the name. bob is
             // disabled, but a disabled account still occupies its name.
             return a.updateConfig(actor, "alice", R"({"currentPassword":"alicepw","username":"bob"})");
         }),
         0, "[Auth] Account 'bob' already exists.\n", ""},
        {"rename to a name holding a control character", kAliceClient, b([](Auth& a, long actor) {
             return a.updateConfig(actor, "alice", R"({"currentPassword":"alicepw","username":"al\u001bice"})");
         }),
         0, "[Auth] Refusing an account name that holds a control character.\n", ""},
        {"update with wrong type", kAdminClient,
         b([](Auth& a, long actor) { return a.updateConfig(actor, "nopw", R"({"enabled":"yes"})"); }), 0,
         "[Auth] Update config failed: [json.exception.type_error.302] type must be boolean, but is string\n", ""},
        {"update current password of wrong type", kAdminClient,
         b([](Auth& a, long actor) { return a.updateConfig(actor, "alice", R"({"currentPassword":5})"); }), 0,
         "[Auth] Update config failed: [json.exception.type_error.302] type must be string, but is number\n", ""},
        {"update with text after the object", kAdminClient,
         b([](Auth& a, long actor) { return a.updateConfig(actor, "nopw", R"({} {})"); }), 0,
         "[Auth] Update config failed: JSON syntax error at byte 4\n", ""},
        {"update with a cut-off password", kAdminClient,
         b([](Auth& a, long actor) { return a.updateConfig(actor, "alice", R"({"currentPassword":"hunter2)"); }), 0,
         "[Auth] Update config failed: JSON syntax error at byte 28\n", ""},
        {"provision empty username", kAdminClient, b([](Auth& a, long) { return a.provisionAdmin("", "pw", true); }), 0,
         "[Auth] Refusing to provision an account with no username.\n", ""},
        {"provision a name holding a newline", kAdminClient,
         b([](Auth& a, long) { return a.provisionAdmin("admin\n", "pw", true); }), 0,
         "[Auth] Refusing to provision an account name that holds a control character.\n", ""},
        {"provision empty password", kAdminClient, b([](Auth& a, long) { return a.provisionAdmin("admin", "", true); }),
         0, "[Auth] Refusing to provision an empty password.\n", ""},
        {"provision second administrator", kNobody,
         b([](Auth& a, long) { return a.provisionAdmin("root", "pw", false); }), 0,
         "[Auth] No account 'root' on this device, and 4 already exist. Refusing to add a second administrator by "
         "accident - pass --create-user if that is really what you want.\n",
         ""},
        {"permission without a current user", kNobody,
         b([](Auth& a, long actor) { return a.hasPermission(a.sessionUser(actor), "faults"); }), 0, "", ""},
        {"permission not held", kAliceClient,
         b([](Auth& a, long actor) { return a.hasPermission(a.sessionUser(actor), "createUser"); }), 0, "", ""},
        {"administrator without bundle", kAdminClient,
         b([](Auth& a, long actor) { return a.hasPermission(a.sessionUser(actor), "bundle"); }), 0, "", ""},
        {"credentials: wrong password", kNobody,
         b([](Auth& a, long) { return a.checkCredentials("alice", "x", "downloadFetch"); }), 0, "", ""},
        {"credentials: missing permission", kNobody,
         b([](Auth& a, long) { return a.checkCredentials("admin", "adminpw", "downloadFetch"); }), 0, "", ""},
        {"credentials: disabled account", kNobody,
         b([](Auth& a, long) { return a.checkCredentials("bob", "bobpw", "downloadFetch"); }), 0, "", ""},
        {"credentials: unknown account", kNobody,
         b([](Auth& a, long) { return a.checkCredentials("zed", "", "downloadFetch"); }), 0, "", ""},
    };
    // Two views are kept because either can change alone: the file shows what was saved, and the
    // list shows what the store holds in memory. A refusal that altered an account without saving
    // it would show up only in the second.
    const std::string fileBefore = readFile(path);
    const std::string usersBefore = auth.listUsersJson();
    // EXPECT is used throughout the loop, so a failing case is reported by name and the remaining
    // ones still run.
    for (const auto& c : cases) {
        // Without this the exact comparisons below would also see the text of the preceding cases.
        clear();
        EXPECT_EQ(c.run(auth, c.client), c.result) << c.name;
        EXPECT_EQ(err.str(), c.errText) << c.name;
        EXPECT_EQ(out.str(), c.outText) << c.name;
        // The file is compared byte for byte, so a new session key would also count as a change.
        EXPECT_EQ(readFile(path), fileBefore) << c.name;
        EXPECT_EQ(auth.listUsersJson(), usersBefore) << c.name;
    }
}

// The credentials are those that work in the fixture's own store. The refusals therefore come from
// the missing init and not from a wrong name or password.
TEST_F(AccountsTest, RefusalsOfAStoreThatIsNotInitialized) {
    // Separate streams keep the fixture's store out of the comparison and are passed to the second
    // store only.
    std::ostringstream o, e;
    Auth fresh(o, e);
    EXPECT_FALSE(fresh.login(kChecker, "admin", "adminpw"));
    EXPECT_EQ(o.str(), "[Auth] Attempting login for user 'admin'\n");
    EXPECT_EQ(e.str(), "[Auth] Auth module not initialized. Login failed.\n");
    // Only the error stream is emptied, because the output stream is not compared again after this
    // point.
    e.str("");
    EXPECT_FALSE(fresh.provisionAdmin("admin", "pw", true));
    EXPECT_EQ(e.str(), "[Auth] Not initialized - call init() before provisioning.\n");
    EXPECT_FALSE(fresh.checkCredentials("admin", "adminpw", "createUser"));
}

// Follows a login past the end of its account: first the account is deleted, then another one is
// created under the same name.
TEST_F(AccountsTest, CurrentUserWhoseAccountWentAway) {
    // Deleting takes the password of the account that goes, not the administrator's own; the table
    // above has the row where adminpw is refused for alice.
    auth.deleteAccount(kAdminClient, "alice", "alicepw");
    EXPECT_EQ(out.str(), "[Auth] Account 'alice' deleted.\n");
    // The record outlives the account, the login does not.
    EXPECT_EQ(auth.sessionUser(kAliceClient), "");
    // These two questions are asked by name and not by client, so they show that an unknown name
    // is simply answered with false.
    EXPECT_FALSE(auth.hasPermission("alice", "faults"));
    EXPECT_FALSE(auth.isAdmin("alice"));
    EXPECT_FALSE(auth.clientIsAuthed(kAliceClient));

    // The same name created again is a new account: the old login does not come back with it.
    EXPECT_EQ(auth.createAccount(kAdminClient, "alice", "newpw"), Auth::Change::applied);
    // The new account gets the permission that is asked for below. Without it the last check would
    // be false even if the old login had come back, and would prove nothing.
    auth.addPermission(kAdminClient, "alice", "faults");
    EXPECT_FALSE(auth.clientIsAuthed(kAliceClient));
    EXPECT_EQ(auth.sessionUser(kAliceClient), "");
    EXPECT_FALSE(auth.hasPermission(auth.sessionUser(kAliceClient), "faults"));
}

// Each change that must end an account's other logins, made by the administrator: the other client
// is logged out, the administrator stays logged in, and a fresh login with what holds now works.
TEST_F(AccountsTest, DisablingOrANewPasswordLogsTheAccountsOtherClientsOut) {
    // One way to end an account's logins. The change must return true, and passwordAfter also
    // decides whether the loop tries a fresh login.
    struct Case {
        std::string name;
        std::function<bool(Auth&, long actor)> change;
        std::string passwordAfter;  // empty: the account cannot log in any more
    };
    // The two updates have to carry alice's current password even though the administrator sends
    // them, while setPassword relies on the role alone. Both routes must end the logins in the
    // same way.
    const std::vector<Case> cases = {
        {"disabled",
         [](Auth& a, long actor) {
             // Disabling goes through the same update call as a new password, so the current
             // password is needed here as well.
             return a.updateConfig(actor, "alice", R"({"currentPassword":"alicepw","enabled":false})");
         },
         ""},
        {"password set by admin", [](Auth& a, long actor) { return a.setPassword(actor, "alice", "fresh"); }, "fresh"},
        {"password changed by update",
         [](Auth& a, long actor) {
             return a.updateConfig(actor, "alice", R"({"currentPassword":"alicepw","newPassword":"other"})");
         },
         "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Called by hand because the case before has disabled alice or changed her password. It
        // writes the four accounts again, reloads the same store and logs both clients in. In the
        // first round it only repeats what GoogleTest has already done.
        SetUp();
        // A second login to the same account shows that a change ends all of them, not just one.
        // TearDown does not know this id, so the loop logs it out itself.
        constexpr long kSecondAlice = 770004;
        ASSERT_TRUE(auth.login(kSecondAlice, "alice", "alicepw"));
        ASSERT_TRUE(auth.clientIsAuthed(kAliceClient));

        // The change comes from the administrator's client, so neither of alice's clients is the
        // one that asked. A client that changes its own account is treated differently, as the
        // next test shows.
        ASSERT_TRUE(c.change(auth, kAdminClient));
        EXPECT_FALSE(auth.clientIsAuthed(kAliceClient));
        EXPECT_FALSE(auth.clientIsAuthed(kSecondAlice));
        EXPECT_TRUE(auth.clientIsAuthed(kAdminClient));
        EXPECT_EQ(auth.sessionUser(kAliceClient), "");
        EXPECT_FALSE(auth.hasPermission(auth.sessionUser(kAliceClient), "faults"));
        // A disabled account has no password that would log it in, so the fresh login is tried
        // only for the two password changes.
        if (!c.passwordAfter.empty()) {
            EXPECT_TRUE(auth.login(kAliceClient, "alice", c.passwordAfter));
            EXPECT_TRUE(auth.clientIsAuthed(kAliceClient));
        }
        auth.logout(kSecondAlice);
        // Ends the logins of this round before the next SetUp makes new ones. GoogleTest calls it
        // once more after the test.
        TearDown();
    }
}

// An account that changes its own password stays logged in on the client that asked.
TEST_F(AccountsTest, TheClientThatChangedItsOwnPasswordStaysLoggedIn) {
    // Password and name change in one update, so the login has to survive both at once.
    ASSERT_TRUE(auth.updateConfig(kAliceClient, "alice",
                                  R"({"currentPassword":"alicepw","newPassword":"mine","username":"alicia"})"));
    EXPECT_TRUE(auth.clientIsAuthed(kAliceClient));
    // The client logged in as alice and was not asked to log in again, so the session follows the
    // account through the rename and does not keep the old name.
    EXPECT_EQ(auth.sessionUser(kAliceClient), "alicia");
    EXPECT_TRUE(auth.hasPermission(auth.sessionUser(kAliceClient), "faults"));
}

// Asks the same questions for an administrator, a plain user and a client without a login, to show
// that an answer depends on the client id passed in and not on who logged in last.
TEST_F(AccountsTest, TwoClientsAreJudgedEachByItsOwnLogin) {
    EXPECT_EQ(auth.sessionUser(kAdminClient), "admin");
    EXPECT_FALSE(auth.sessionUser(kAdminClient).empty());
    EXPECT_TRUE(auth.isAdmin(auth.sessionUser(kAdminClient)));
    EXPECT_TRUE(auth.hasPermission(auth.sessionUser(kAdminClient), "createUser"));
    // admin is an administrator, but SetUp left downloadFetch out of its list. The role does not
    // grant a command by itself.
    EXPECT_FALSE(auth.hasPermission(auth.sessionUser(kAdminClient), "downloadFetch"));

    EXPECT_EQ(auth.sessionUser(kAliceClient), "alice");
    EXPECT_FALSE(auth.sessionUser(kAliceClient).empty());
    EXPECT_FALSE(auth.isAdmin(auth.sessionUser(kAliceClient)));
    EXPECT_FALSE(auth.hasPermission(auth.sessionUser(kAliceClient), "createUser"));
    EXPECT_TRUE(auth.hasPermission(auth.sessionUser(kAliceClient), "downloadFetch"));
    // This attempt must also leave no account behind. Otherwise the administrator's createAccount
    // further down would find that eve already exists.
    auth.createAccount(kAliceClient, "eve", "evepw");
    EXPECT_EQ(err.str(), "[Auth] Only admin can create new accounts.\n");

    EXPECT_EQ(auth.sessionUser(kNobody), "");
    EXPECT_TRUE(auth.sessionUser(kNobody).empty());
    EXPECT_FALSE(auth.hasPermission(auth.sessionUser(kNobody), "faults"));
    EXPECT_TRUE(auth.isEnabled("admin"));
    // A client without a login is turned away only while the account "admin" is enabled, which the
    // line above establishes. Other tests here show the opposite with that account disabled or
    // deleted.
    EXPECT_FALSE(auth.clientIsAuthed(kNobody));
    EXPECT_TRUE(auth.clientIsAuthed(kAdminClient));
    EXPECT_TRUE(auth.clientIsAuthed(kAliceClient));

    // The administrator's client is still the administrator.
    clear();
    // Besides showing that the administrator kept its rights, this creates the account that
    // alice's client logs in to below.
    auth.createAccount(kAdminClient, "eve", "evepw");
    EXPECT_EQ(out.str(), "[Auth] Account 'eve' created.\n");
    EXPECT_EQ(err.str(), "");

    // A client that logs in as someone else has its record replaced; a failed login changes nothing.
    EXPECT_FALSE(auth.login(kAliceClient, "admin", "wrong"));
    // The failed attempt named another user, so this would read admin or nothing if the record
    // were touched before the password was checked.
    EXPECT_EQ(auth.sessionUser(kAliceClient), "alice");
    ASSERT_TRUE(auth.login(kAliceClient, "eve", "evepw"));
    EXPECT_EQ(auth.sessionUser(kAliceClient), "eve");

    // Logout forgets only that client.
    auth.logout(kAliceClient);
    EXPECT_FALSE(auth.clientIsAuthed(kAliceClient));
    EXPECT_TRUE(auth.clientIsAuthed(kAdminClient));
    EXPECT_EQ(auth.sessionUser(kAliceClient), "");
}

// Makes one change of each kind, then checks it in three places: the console, the file read back
// from disk, and fresh logins with the new and the old password.
TEST_F(AccountsTest, AdministrationChangesAreSaved) {
    auth.createAccount(kAdminClient, "eve", "");  // an empty password is a password like any other
    auth.addPermission(kAdminClient, "eve", "bundle");
    auth.addPermission(kAdminClient, "eve", "plcTags");  // not mapped when granted
    auth.removePermission(kAdminClient, "alice", "faults");
    EXPECT_TRUE(auth.setPassword(kAdminClient, "alice", "fresh"));
    // The text is compared whole and in order, so it also shows that each change prints exactly
    // one line.
    EXPECT_EQ(out.str(),
              "[Auth] Account 'eve' created.\n"
              "[Auth] Permission 'bundle' added to account 'eve'.\n"
              "[Auth] Permission 'plcTags' added to account 'eve'.\n"
              "[Auth] Permission 'faults' removed from account 'alice'.\n"
              "[Auth] Password changed for account 'alice'.\n");
    EXPECT_EQ(err.str(), "");

    // Parses the file again and does not ask the store, so the checks below see what a later start
    // would load.
    const json doc = json::parse(readFile(path));
    const auto& accs = doc["accounts"];
    // Four accounts from SetUp plus eve. A new account goes to the end, which is why eve is at
    // index 4 and alice stays at index 1.
    ASSERT_EQ(accs.size(), 5u);
    EXPECT_EQ(accs[4]["username"], "eve");
    EXPECT_EQ(accs[4]["enabled"], true);
    EXPECT_EQ(accs[4]["isAdmin"], false);
    EXPECT_EQ(accs[4]["permissions"], json({"bundle", "plcTags"}));
    EXPECT_EQ(accs[4]["secret_key"].get<std::string>().size(), 64u);
    // alice started with faults and downloadFetch, and only the removed one may be missing.
    EXPECT_EQ(accs[1]["permissions"], json({"downloadFetch"}));
    EXPECT_NE(accs[1]["secret_key"], std::string(64, '0'));
    // 14 characters of "pbkdf2$200000$", 32 of salt, one "$" and 64 of hash make 111. The
    // fixture's hash has the count 1 in place of 200000 and is five characters shorter, so it
    // would not pass.
    EXPECT_EQ(accs[1]["password_hash"].get<std::string>().size(), 111u);

    // Nothing secret leaks into the list or the console.
    const std::string users = auth.listUsersJson();
    // Looks for the prefix of the stored hashes and for the field name of the key, so the check
    // holds whatever values the accounts have.
    EXPECT_THAT(users, Not(HasSubstr("pbkdf2")));
    EXPECT_THAT(users, Not(HasSubstr("secret")));
    EXPECT_THAT(out.str() + err.str(), Not(HasSubstr("fresh")));

    clear();
    // One client id is enough for all these logins, since a later successful login replaces the
    // record of the earlier one.
    EXPECT_TRUE(auth.login(kChecker, "eve", ""));
    EXPECT_TRUE(auth.login(kChecker, "alice", "fresh"));
    EXPECT_FALSE(auth.login(kChecker, "alice", "alicepw"));
    EXPECT_TRUE(auth.checkCredentials("alice", "fresh", "downloadFetch"));

    // Deleting removes every account of that name; deleting "admin" switches authentication off.
    auth.deleteAccount(kAdminClient, "admin", "adminpw");
    EXPECT_FALSE(auth.isEnabled("admin"));
    // This client still has no login. With the account "admin" gone, authentication is off and
    // every client is let through.
    EXPECT_TRUE(auth.clientIsAuthed(kNobody));
    EXPECT_EQ(json::parse(readFile(path))["accounts"].size(), 4u);
}

// checkCredentials answers for a single request: password and permission are both needed, and
// neither a login nor a saved file comes of it.
TEST_F(AccountsTest, CheckCredentialsChangesNothing) {
    const std::string before = readFile(path);
    EXPECT_TRUE(auth.checkCredentials("alice", "alicepw", "downloadFetch"));
    EXPECT_FALSE(auth.checkCredentials("alice", "alicepw", "createUser"));
    EXPECT_TRUE(auth.checkCredentials("admin", "adminpw", "faults"));
    // The checks above also used admin's password, yet the client that was logged in as alice is
    // still alice.
    EXPECT_EQ(auth.sessionUser(kAliceClient), "alice");
    EXPECT_EQ(readFile(path), before);
    // Nothing is printed for an accepted check or for a refused one.
    EXPECT_EQ(out.str() + err.str(), "");
}

// The account "admin" doubles as the switch for authentication. Disabling it opens access, and
// unlike bob, whose login is refused when disabled, it can still log in.
TEST_F(AccountsTest, DisabledAdminStillLogsInAndMeansOpenAccess) {
    ASSERT_TRUE(auth.updateConfig(kAdminClient, "admin", R"({"currentPassword":"adminpw","enabled":false})"));
    EXPECT_FALSE(auth.isEnabled("admin"));
    EXPECT_TRUE(auth.clientIsAuthed(kNobody));
    EXPECT_TRUE(auth.login(kAdminClient, "admin", "adminpw"));
    // Open access and identity are separate: the client that logged in has a user name, while the
    // one that did not is let through without any.
    EXPECT_FALSE(auth.sessionUser(kAdminClient).empty());
    EXPECT_TRUE(auth.sessionUser(kNobody).empty());
}

// Sends all keys in one update and then looks for each effect in the file. Afterwards it sends
// updates that pass the password check but carry nothing to change.
TEST_F(AccountsTest, UpdateAppliesKeysRotatesTheKeyAndSaves) {
    const std::string keyBefore = json::parse(readFile(path))["accounts"][1]["secret_key"];
    // currentPassword comes last in the text, after newPassword. It must still be compared with
    // the old password, so the result may not depend on the order of the keys.
    ASSERT_TRUE(
        auth.updateConfig(kAliceClient, "alice",
                          R"({"newPassword":"next","username":"alice2","enabled":false,"currentPassword":"alicepw"})"));
    // The rotation line is all that a successful update prints; neither the rename nor the new
    // password is mentioned.
    EXPECT_EQ(out.str(), kRotated);
    const json a = json::parse(readFile(path))["accounts"][1];
    EXPECT_EQ(a["username"], "alice2");
    EXPECT_EQ(a["enabled"], false);
    EXPECT_NE(a["secret_key"], keyBefore);
    EXPECT_TRUE(Auth::verifyPassword("next", a["password_hash"]));

    // Renaming to its own name, empty values and a document that is not an object change nothing.
    clear();
    // The account was disabled by the update above, yet its right password is still accepted for
    // another update. An empty newPassword means no change, unlike setPassword, which refuses an
    // empty one.
    ASSERT_TRUE(auth.updateConfig(kAliceClient, "alice2",
                                  R"({"currentPassword":"next","username":"alice2","newPassword":""})"));
    ASSERT_TRUE(auth.updateConfig(kAliceClient, "alice2", R"({"currentPassword":"next","username":""})"));
    EXPECT_FALSE(auth.updateConfig(kAliceClient, "alice2", R"(["next"])"));  // no way to give the password
    EXPECT_TRUE(Auth::verifyPassword("next", json::parse(readFile(path))["accounts"][1]["password_hash"]));
    EXPECT_EQ(err.str(), "");
}

// There is no current password to compare for nopw, so the administrator's role takes its place.
// Once a password is set, the ordinary rule applies to the administrator as well.
TEST_F(AccountsTest, PasswordlessAccountWhileAuthenticationIsOnNeedsAnAdministrator) {
    ASSERT_TRUE(auth.updateConfig(kAdminClient, "nopw", R"({"newPassword":"given"})"));
    EXPECT_TRUE(auth.login(kChecker, "nopw", "given"));
    EXPECT_FALSE(auth.updateConfig(kAdminClient, "nopw", R"([1,2])"));  // it has a password now
}

// The first start: the placeholder has no password, authentication is off, and anyone may give
// "admin" its password and switch authentication on, once.
TEST(FreshStore, FirstPasswordThroughUpdate) {
    // No file is written first, so init starts from an empty folder and has to create the account
    // file itself.
    TempDir dir;
    std::ostringstream out, err;
    Auth auth(out, err);
    ASSERT_TRUE(auth.init(dir.file("auth.json")));
    const std::string fresh = readFile(dir.file("auth.json"));
    out.str("");
    EXPECT_TRUE(auth.updateConfig(kNobody, "admin", "[]"));  // not an object: only the key rotates
    EXPECT_EQ(out.str(), kRotated);
    const json before = json::parse(fresh)["accounts"][0];
    // Not const, because the key is put back below. With that one expected difference removed, the
    // two entries can be compared as a whole, and any other changed field would fail.
    json after = json::parse(readFile(dir.file("auth.json")))["accounts"][0];
    EXPECT_NE(after["secret_key"], before["secret_key"]);
    after["secret_key"] = before["secret_key"];
    EXPECT_EQ(after, before);
    EXPECT_FALSE(auth.updateConfig(kNobody, "admin", R"({"enabled":"on"})"));
    EXPECT_EQ(err.str(),
              "[Auth] Update config failed: [json.exception.type_error.302] type must be boolean, but is string\n");
    // Both keys are sent together. The client has no login, which is accepted because the
    // placeholder has no password and authentication is still off.
    ASSERT_TRUE(auth.updateConfig(kNobody, "admin", R"({"enabled":true,"newPassword":"first"})"));
    EXPECT_TRUE(auth.isEnabled("admin"));
    // The client that switched authentication on is not logged in by doing so and has to use the
    // new password like everyone else.
    EXPECT_FALSE(auth.clientIsAuthed(kNobody));
    EXPECT_TRUE(auth.login(kNobody, "admin", "first"));
    // The same kind of request that worked before is now refused, since the account has a password
    // and the request does not give it. The login below confirms that the first password still
    // holds.
    EXPECT_FALSE(auth.updateConfig(kNobody, "admin", R"({"newPassword":"taken over"})"));
    EXPECT_TRUE(auth.login(kNobody, "admin", "first"));
}

// Provisioning on a new store must turn the placeholder into the requested account, under the same
// name or under another one.
TEST(FreshStore, ProvisioningAdoptsThePlaceholder) {
    for (const char* n : {"admin", "operator"}) {
        const std::string name = n;
        TempDir dir;
        std::ostringstream out, err;
        Auth auth(out, err);
        ASSERT_TRUE(auth.init(dir.file("auth.json")));
        out.str("");
        // The last argument is false, so no additional account may be created. It still succeeds
        // for "operator", because the placeholder is taken over and not counted as an existing
        // administrator.
        ASSERT_TRUE(auth.provisionAdmin(name, "pw", false));
        EXPECT_EQ(out.str(), "[Auth] Provisioned admin account '" + name + "'.\n");
        const json accs = json::parse(readFile(dir.file("auth.json")))["accounts"];
        // One entry means the placeholder itself was changed. Two would mean it was left beside
        // the new account.
        ASSERT_EQ(accs.size(), 1u);
        EXPECT_EQ(accs[0]["username"], name);
        EXPECT_EQ(accs[0]["enabled"], true);
        EXPECT_EQ(accs[0]["isAdmin"], true);
        std::vector<std::string> all(Auth::kAllCommands.begin(), Auth::kAllCommands.end());
        EXPECT_EQ(accs[0]["permissions"], json(all));
        // Fixes the number of commands, so adding or removing one fails here until the number is
        // changed as well.
        EXPECT_EQ(all.size(), 39u);
        EXPECT_EQ(auth.isEnabled("admin"), name == "admin");  // another name leaves authentication off
        EXPECT_TRUE(auth.login(kChecker, name, "pw"));
    }
}

// Once a real administrator exists, another name is refused unless the last argument is true.
// Provisioning the same name again needs no such permission, because no account is added.
TEST(FreshStore, ProvisioningASecondAdministrator) {
    TempDir dir;
    const std::string path = dir.file("auth.json");
    std::ostringstream out, err;
    Auth auth(out, err);
    ASSERT_TRUE(auth.init(path));
    ASSERT_TRUE(auth.provisionAdmin("admin", "pw", false));
    const std::string before = readFile(path);
    // A misspelled name would look just like this call, so it must leave the file exactly as it
    // was.
    EXPECT_FALSE(auth.provisionAdmin("root", "pw2", false));
    EXPECT_THAT(err.str(), HasSubstr("and 1 already exist."));
    EXPECT_EQ(readFile(path), before);
    ASSERT_TRUE(auth.provisionAdmin("root", "pw2", true));
    EXPECT_EQ(json::parse(readFile(path))["accounts"].size(), 2u);
    // Provisioning an existing account replaces its password and its list.
    ASSERT_TRUE(auth.provisionAdmin("admin", "pw3", false));
    EXPECT_TRUE(auth.login(kChecker, "admin", "pw3"));
    // The old password has to stop working, which shows that the account was changed in place and
    // that no second "admin" was added.
    EXPECT_FALSE(auth.login(kChecker, "admin", "pw"));
}

// The instance outlives this test, so what the test sets on it stays in force unless it is put
// back.
TEST(FreshStore, ProcessWideInstanceServesProvisioning) {
    TempDir dir;
    std::ostringstream out, err;
    Auth& store = Auth::instance();
    EXPECT_EQ(&store, &Auth::instance());
    store.setConsole(out, err);
    ASSERT_TRUE(store.init(dir.file("auth.json")));
    EXPECT_TRUE(store.provisionAdmin("admin", "pw", false));
    EXPECT_THAT(out.str(), HasSubstr("[Auth] Provisioned admin account 'admin'.\n"));
    // The two local streams end with this test while the instance goes on. Left in place, its next
    // message would be written to a destroyed stream.
    store.setConsole(std::cout, std::cerr);
}

// An older store's hash logs in, is replaced by the current form and written once; the next
// login finds the current form and writes nothing.
TEST(LegacyUpgrade, SavedOnce) {
    TempDir dir;
    const std::string path = dir.file("auth.json");
    // The stored text is computed with the old method, so the test starts from an account as an
    // older store would have left it.
    const std::string legacy = authcrypto::legacyHash("oldpw");
    writeFile(path, json{{"accounts", {account("carol", true, false, legacy, {"faults"})}}}.dump());
    std::ostringstream out, err;
    Auth auth(out, err);
    ASSERT_TRUE(auth.init(path));
    const std::string loaded = readFile(path);  // no "admin": init does not rewrite it
    EXPECT_EQ(json::parse(loaded)["accounts"][0]["password_hash"], legacy);

    // Comes before the right password, so that the unchanged file shows a failed login does not
    // upgrade the hash.
    EXPECT_FALSE(auth.login(kChecker, "carol", "wrong"));
    EXPECT_EQ(readFile(path), loaded);

    out.str("");
    ASSERT_TRUE(auth.login(kChecker, "carol", "oldpw"));
    EXPECT_EQ(out.str(),
              "[Auth] Attempting login for user 'carol'\n"
              "[Auth] Upgraded stored password hash for 'carol'.\n"
              "[Auth] User 'carol' logged in successfully.\n");
    const std::string upgraded = readFile(path);
    const std::string stored = json::parse(upgraded)["accounts"][0]["password_hash"];
    // The new hash is checked by its form and by verifying the password against it, so the test
    // needs no fixed hash text.
    EXPECT_TRUE(authtest::isCurrentForm(stored));
    EXPECT_TRUE(Auth::verifyPassword("oldpw", stored));

    // Comparing the text would not notice a save that writes the same content again. The inode
    // number also shows whether the file was replaced by a new one.
    const auto inode = authtest::inodeOf(path);
    out.str("");
    ASSERT_TRUE(auth.login(kChecker, "carol", "oldpw"));
    EXPECT_THAT(out.str(), Not(HasSubstr("Upgraded")));
    EXPECT_EQ(authtest::inodeOf(path), inode);
    EXPECT_EQ(readFile(path), upgraded);

    // Another store reading the file sees the current form.
    std::ostringstream o2, e2;
    // A second store has only the file to go by, so this shows that the upgrade reached the disk
    // and not just the memory of the first store.
    Auth again(o2, e2);
    ASSERT_TRUE(again.init(path));
    ASSERT_TRUE(again.login(kChecker, "carol", "oldpw"));
    EXPECT_THAT(o2.str(), Not(HasSubstr("Upgraded")));
    // err has not been emptied since the start, so this covers the whole test: the one wrong
    // password is the only error either store reported.
    EXPECT_EQ(err.str() + e2.str(), "[Auth] Incorrect password for user 'carol'. Login failed.\n");
}

// Upgrading the hash belongs to login. A check of credentials must accept the older form but leave
// the file alone, as it does for any other account.
TEST(LegacyUpgrade, CheckCredentialsAcceptsButDoesNotUpgrade) {
    TempDir dir;
    const std::string path = dir.file("auth.json");
    writeFile(
        path,
        json{{"accounts", {account("carol", true, false, authcrypto::legacyHash("oldpw"), {"downloadFetch"})}}}.dump());
    std::ostringstream out, err;
    Auth auth(out, err);
    ASSERT_TRUE(auth.init(path));
    const std::string before = readFile(path);
    EXPECT_TRUE(auth.checkCredentials("carol", "oldpw", "downloadFetch"));
    // The hash is still the old one after a successful check, so the upgrade is left to the
    // account's next login.
    EXPECT_EQ(readFile(path), before);
}

}  // namespace
