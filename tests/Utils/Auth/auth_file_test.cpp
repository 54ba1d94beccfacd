// "auth.json": the file written for a fresh store, round trips, unknown members, damaged and
// odd files, permission migration and the crash-safe replacement.
#include "Utils/Auth/Auth.h"

#include "AuthTestSupport.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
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

// The client these tests log in as.
constexpr long kFileClient = 880009;

// The one line of a file that exists but cannot be used: the file, the reason and how to recover.
std::string unusableLine(const std::string& path, const std::string& reason) {
    // Tests compare this line in full, so any change to the wording, the path or the reason shows
    // up as a failure.
    return "[Auth] Load config failed: " + path + ": " + reason +
           " - authentication stays on and nobody can log in. Restore the file from a backup, or move it away and "
           "run --provision with an administrator password to start a new one; it is never overwritten.\n";
}

// Member order matters: path is built from dir, and auth is given both streams, so they must exist
// first. Destruction runs in reverse, so the store goes before the streams and the directory.
// GoogleTest builds a new fixture for each test, so nothing carries over.
struct FileTest : testing::Test {
    TempDir dir;
    std::string path = dir.file("auth.json");
    std::ostringstream out, err;
    Auth auth{out, err};
};

TEST_F(FileTest, FreshStoreWritesThePlaceholderAdministrator) {
    ASSERT_TRUE(auth.init(path));
    EXPECT_EQ(out.str(), kRotated);
    EXPECT_EQ(err.str(), "");
    const std::string text = readFile(path);
    // The key is random, so it is read back from the file, checked for form, and then spliced into
    // the expected text.
    const std::string key = json::parse(text)["accounts"][0]["secret_key"];
    ASSERT_TRUE(authtest::isLowerHex(key, 64)) << text;
    // The exact bytes are pinned: members in alphabetical order, two-space indent and no newline
    // at the end.
    EXPECT_EQ(text,
              "{\n"
              "  \"accounts\": [\n"
              "    {\n"
              "      \"enabled\": false,\n"
              "      \"isAdmin\": true,\n"
              "      \"password_hash\": \"\",\n"
              "      \"permissions\": [],\n"
              "      \"secret_key\": \"" +
                  key +
                  "\",\n"
                  "      \"username\": \"admin\"\n"
                  "    }\n"
                  "  ]\n"
                  "}");
    EXPECT_EQ(authtest::modeOf(path), 0600u);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    // The listing tells whether a password is set but shows neither the hash nor the secret key.
    EXPECT_EQ(auth.listUsersJson(),
              R"([{"enabled":false,"isAdmin":true,"passwordSet":false,"permissions":[],"username":"admin"}])");
    // With the placeholder administrator disabled, authentication is off, so a client that has not
    // logged in counts as authenticated.
    EXPECT_TRUE(auth.clientIsAuthed(880001));
    EXPECT_FALSE(auth.isEnabled("admin"));
    // An empty stored hash matches no password, not even the empty one; otherwise the placeholder
    // could be logged in to with a blank password.
    for (const char* pw : {"", "admin", "password"}) EXPECT_FALSE(auth.login(kFileClient, "admin", pw));
    EXPECT_THAT(err.str(), HasSubstr("[Auth] Incorrect password for user 'admin'. Login failed.\n"));
}

TEST_F(FileTest, RoundTripKeepsAccountsAndDropsUnknownMembers) {
    const std::string h = quickHash("pw");
    writeFile(path, json{{"version", 3},
                         {"accounts",
                          {{{"enabled", true},
                            {"username", "admin"},
                            {"password_hash", h},
                            {"secret_key", std::string(64, 'a')},
                            {"isAdmin", true},
                            {"permissions", {"listUsers", "faults"}},
                            {"lastLogin", "yesterday"}},
                           {{"username", "\xc3\xa9milie"}, {"enabled", false}, {"color", {1, 2}}}}}}
                        .dump());
    ASSERT_TRUE(auth.init(path));
    // Accounts and permissions keep the order of the file. The second account leaves out most
    // members, and they load as false or empty.
    EXPECT_EQ(auth.listUsersJson(),
              "[{\"enabled\":true,\"isAdmin\":true,\"passwordSet\":true,\"permissions\":[\"listUsers\",\"faults\"],"
              "\"username\":\"admin\"},{\"enabled\":false,\"isAdmin\":false,\"passwordSet\":false,\"permissions\":[],"
              "\"username\":\"\xc3\xa9milie\"}]");
    const std::string text = readFile(path);
    EXPECT_THAT(text, Not(HasSubstr("version")));
    EXPECT_THAT(text, Not(HasSubstr("lastLogin")));
    EXPECT_THAT(text, Not(HasSubstr("color")));
    EXPECT_THAT(text, HasSubstr("\"username\": \"\xc3\xa9milie\""));  // UTF-8, not escaped
    EXPECT_NE(text.back(), '\n');
    const json doc = json::parse(text);
    // The top level is rebuilt with "accounts" alone, so "version" is gone after the save.
    ASSERT_EQ(doc.size(), 1u);
    ASSERT_EQ(doc["accounts"].size(), 2u);
    EXPECT_EQ(doc["accounts"][0]["password_hash"], h);
    EXPECT_NE(doc["accounts"][0]["secret_key"], std::string(64, 'a'));           // rotated at start
    EXPECT_EQ(doc["accounts"][1]["secret_key"].get<std::string>().size(), 64u);  // made when missing
    // The six are enabled, isAdmin, password_hash, permissions, secret_key and username; a member
    // missing on load is written with its default or a new key.
    for (const auto& a : doc["accounts"]) EXPECT_EQ(a.size(), 6u);

    // A second store reads exactly what the first wrote.
    std::ostringstream out2, err2;
    Auth again(out2, err2);
    ASSERT_TRUE(again.init(path));
    // The listings are compared rather than the file text, because the second init rotates the
    // administrator's key again and so changes the file.
    EXPECT_EQ(again.listUsersJson(), auth.listUsersJson());
    EXPECT_TRUE(again.login(kFileClient, "admin", "pw"));
    EXPECT_EQ(err2.str(), "");
}

TEST_F(FileTest, DamagedFileIsReportedAndLeftAlone) {
    const std::string h = quickHash("pw");
    const std::string whole =
        json{{"accounts", {{{"username", "admin"}, {"enabled", true}, {"password_hash", h}}}}}.dump();
    // Cut inside the hash, as a crash of a plain truncating write would have left it.
    const std::string damaged = whole.substr(0, whole.find(h) + 20);
    writeFile(path, damaged);
    EXPECT_FALSE(auth.init(path));
    EXPECT_THAT(
        err.str(),
        testing::MatchesRegex(
            R"(\[Auth\] Load config failed: .*auth.json: JSON syntax error at byte [0-9]+ - authentication stays on .*
)"));
    // Characters 10 to 19 of the hash lie inside the 20 that remain in the file, so a message
    // quoting the text near the error would contain them.
    EXPECT_THAT(err.str(), Not(HasSubstr(h.substr(10, 10))));  // no piece of the hash is echoed
    EXPECT_EQ(readFile(path), damaged);
    err.str("");
    // The password is the right one; it is refused because a failed load leaves the store
    // uninitialised.
    EXPECT_FALSE(auth.login(kFileClient, "admin", "pw"));
    EXPECT_EQ(err.str(), "[Auth] Auth module not initialized. Login failed.\n");
    err.str("");
    // Provisioning saves the file, so it too has to refuse after a failed load, or it would
    // replace accounts that might still be recovered by hand.
    EXPECT_FALSE(auth.provisionAdmin("admin", "pw", false));
    EXPECT_EQ(err.str(), "[Auth] Not initialized - call init() before provisioning.\n");
    EXPECT_EQ(readFile(path), damaged);
}

// A file that names no account is damaged, not an older single-account file of defaults.
constexpr const char* kNoList = "\"accounts\" is not a list";
// One known key is enough to avoid this reason: an account holding just "password_hash" loads with
// defaults, while {"user":"v"} is refused.
constexpr const char* kNoKeys =
    "an account names none of enabled, isAdmin, password_hash, permissions, secret_key, username";

TEST_F(FileTest, OddFiles) {
    struct Case {
        std::string name;
        std::string text;
        bool ok;
        std::string reason;     // of the failure line; empty: no line at all
        std::string usersJson;  // after loading; nothing is kept of a file that failed
    };
    // Byte positions count from 1. In the trailing-text case the object ends at byte 31 and the
    // "t" at 33 starts a match for "true", which breaks at the "a", byte 35. In the two-value case
    // the first object ends at byte 50, so the second brace is reported at 51. An account without
    // a name is taken as "admin", which is why an unnamed one beside "admin" counts as a
    // duplicate. A wrong type under "accounts" is refused even when a "username" stands next to
    // it.
    const std::vector<Case> cases = {
        {"single account object", R"({"enabled":true,"isAdmin":true})", true, "",
         R"([{"enabled":true,"isAdmin":true,"passwordSet":false,"permissions":[],"username":"admin"}])"},
        {"text after the value", R"({"accounts":[{"username":"u"}]} trailing junk)", false,
         "JSON syntax error at byte 35", "[]"},
        {"a second value after the first", R"({"accounts":[{"username":"admin","enabled":true}]}{"accounts":[]})",
         false, "JSON syntax error at byte 51", "[]"},
        {"whitespace after the value", "{\"accounts\":[{\"username\":\"u\"}]} \n\t\r\n", true, "",
         R"([{"enabled":false,"isAdmin":false,"passwordSet":false,"permissions":[],"username":"u"}])"},
        {"empty name", R"({"accounts":[{"username":""}]})", false, "an account has an empty name", "[]"},
        {"empty name of a single account", R"({"username":"","enabled":true})", false, "an account has an empty name",
         "[]"},
        {"admin name holding a NUL", R"({"accounts":[{"username":"admin\u0000x","enabled":true}]})", false,
         "an account name holds a control character", "[]"},
        {"name holding a tab", R"({"accounts":[{"username":"admin"},{"username":"a\tb"}]})", false,
         "an account name holds a control character", "[]"},
        {"name holding DEL", R"({"accounts":[{"username":"a\u007f"}]})", false,
         "an account name holds a control character", "[]"},
        {"admin twice, the first disabled",
         R"({"accounts":[{"username":"admin","enabled":false},{"username":"admin","enabled":true}]})", false,
         "account name 'admin' is given twice", "[]"},
        {"other name twice", R"({"accounts":[{"username":"op"},{"username":"x"},{"username":"op"}]})", false,
         "account name 'op' is given twice", "[]"},
        {"unnamed account beside admin", R"({"accounts":[{"username":"admin","enabled":true},{"enabled":true}]})",
         false, "account name 'admin' is given twice", "[]"},
        {"names differing only in case", R"({"accounts":[{"username":"op"},{"username":"Op"}]})", true, "",
         R"([{"enabled":false,"isAdmin":false,"passwordSet":false,"permissions":[],"username":"op"},)"
         R"({"enabled":false,"isAdmin":false,"passwordSet":false,"permissions":[],"username":"Op"}])"},
        {"account with some keys missing", R"({"accounts":[{"password_hash":""}]})", true, "",
         R"([{"enabled":false,"isAdmin":false,"passwordSet":false,"permissions":[],"username":"admin"}])"},
        {"accounts not an array", R"({"accounts":5,"username":"x"})", false, kNoList, "[]"},
        {"accounts null", R"({"accounts":null})", false, kNoList, "[]"},
        {"accounts an object", R"({"accounts":{}})", false, kNoList, "[]"},
        {"accounts a string", R"({"accounts":"x"})", false, kNoList, "[]"},
        {"empty object", "{}", false, kNoKeys, "[]"},
        {"object of other members", R"({"other":1})", false, kNoKeys, "[]"},
        {"account of no keys", R"({"accounts":[{}]})", false, kNoKeys, "[]"},
        {"second account of no keys", R"({"accounts":[{"username":"u"},{"user":"v"}]})", false, kNoKeys, "[]"},
        {"empty account list", R"({"accounts":[]})", false, "no accounts", "[]"},
        {"top level array", R"([{"username":"u"}])", false, "account entry is not an object", "[]"},
        {"enabled is a string", R"({"accounts":[{"username":"a"},{"username":"b","enabled":"yes"}]})", false,
         "[json.exception.type_error.302] type must be boolean, but is string", "[]"},
        {"null username", R"({"accounts":[{"username":null}]})", false,
         "[json.exception.type_error.302] type must be string, but is null", "[]"},
        {"permission not a string", R"({"accounts":[{"permissions":["a",1]}]})", false,
         "[json.exception.type_error.302] type must be string, but is number", "[]"},
        {"empty file", "", false, "JSON syntax error at byte 1", "[]"},
        {"enabled admin before a bad entry", R"({"accounts":[{"username":"admin","enabled":true},{"isAdmin":1}]})",
         false, "[json.exception.type_error.302] type must be boolean, but is number", "[]"},
        {"a number", "5", false, "account entry is not an object", "[]"},
        {"binary garbage", std::string("\x00\xff\x01{", 4), false, "JSON syntax error at byte 1", "[]"},
    };
    for (const auto& c : cases) {
        // Each case gets its own directory, streams and store, so neither a file nor an error line
        // can leak into the next.
        TempDir d;
        const std::string p = d.file("auth.json");
        writeFile(p, c.text);
        std::ostringstream o, e;
        Auth a(o, e);
        EXPECT_EQ(a.init(p), c.ok) << c.name;
        if (c.reason.empty()) {
            EXPECT_EQ(e.str(), "") << c.name;
        } else {
            EXPECT_EQ(e.str(), unusableLine(p, c.reason)) << c.name;
        }
        // A failed load leaves the list empty even when valid entries come before the bad one, so
        // an enabled administrator ahead of a broken account is not half loaded.
        EXPECT_EQ(a.listUsersJson(), c.usersJson) << c.name;
        if (!c.ok) {
            EXPECT_EQ(readFile(p), c.text) << c.name;
            // Authentication stays on, and nothing can be saved over the file.
            EXPECT_TRUE(a.authenticationOn()) << c.name;
            EXPECT_FALSE(a.clientIsAuthed(880002)) << c.name;
            EXPECT_FALSE(a.provisionAdmin("admin", "pw", true)) << c.name;
            EXPECT_EQ(readFile(p), c.text) << c.name;
            EXPECT_FALSE(a.login(880002, "admin", "")) << c.name;
            // A substring check, since the stream already holds the load failure and the
            // provisioning refusal.
            EXPECT_THAT(e.str(), HasSubstr("[Auth] Auth module not initialized. Login failed.\n")) << c.name;
        }
    }
}

// A failed read must not be taken for a missing file: that would write the placeholder over the
// accounts and switch authentication off.
TEST_F(FileTest, UnreadableFileIsNotReplacedByThePlaceholder) {
    // A directory cannot be read as a file even by root, who would get past a file without read
    // permission, so the test behaves the same under any user.
    std::filesystem::create_directory(path);
    EXPECT_FALSE(auth.init(path));
    EXPECT_THAT(err.str(), testing::StartsWith("[Auth] Load config failed: " + path + ": "));
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(auth.listUsersJson(), "[]");
}

// Whatever sits at the path other than a regular file is refused at once (a FIFO would block a
// plain open for ever), and so is a file larger than the bound; each keeps authentication on.
TEST_F(FileTest, NoRegularFileOrTooLargeKeepsAuthenticationOn) {
    struct Case {
        std::string name;
        // Creates the object under test at the given path, inside a directory made for that case.
        std::function<void(const std::string&)> make;
        std::string reason;
    };
    // The administrator is disabled, so a successful load turns authentication off. That lets the
    // last check tell a load from the failures above it, which keep authentication on.
    const std::string valid = json{{"accounts", {{{"username", "admin"}, {"enabled", false}}}}}.dump();
    // Both link cases are judged by what the link points to. The oversized file is padded with
    // leading spaces, which JSON allows, so its content is valid and its size of one byte over the
    // bound is the sole reason to refuse it.
    const std::vector<Case> cases = {
        {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"link to a FIFO",
         [](const std::string& p) {
             ASSERT_EQ(::mkfifo((p + ".fifo").c_str(), 0600), 0);
             std::filesystem::create_symlink(p + ".fifo", p);
         },
         "not a regular file"},
        {"character device", [](const std::string& p) { std::filesystem::create_symlink("/dev/null", p); },
         "not a regular file"},
        {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }, "not a regular file"},
        {"one byte too large",
         [&](const std::string& p) { writeFile(p, std::string(Auth::kMaxFileBytes + 1 - valid.size(), ' ') + valid); },
         "larger than " + std::to_string(Auth::kMaxFileBytes) + " bytes"},
    };
    for (const auto& c : cases) {
        // Adds the case name to failure messages, including those from an assertion inside make,
        // which returns from the lambda alone and not from the test.
        SCOPED_TRACE(c.name);
        TempDir d;
        const std::string p = d.file("auth.json");
        c.make(p);
        std::ostringstream o, e;
        Auth a(o, e);
        EXPECT_FALSE(a.init(p));
        EXPECT_EQ(e.str(), unusableLine(p, c.reason));
        EXPECT_TRUE(a.authenticationOn());
        EXPECT_FALSE(a.clientIsAuthed(880003));
        // No temporary file may appear, because a refused file must not lead to a save.
        EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
    }
    // At the bound the file is read.
    writeFile(path, std::string(Auth::kMaxFileBytes - valid.size(), ' ') + valid);
    EXPECT_TRUE(auth.init(path));
    EXPECT_FALSE(auth.authenticationOn());
}

TEST_F(FileTest, SaveFailureIsReported) {
    // The folder "gone" does not exist, so the file counts as missing and init tries to write a
    // fresh store. That first save fails, and init has to return false instead of running on
    // accounts that are not on disk.
    const std::string missingDir = dir.file("gone/auth.json");
    EXPECT_FALSE(auth.init(missingDir));
    EXPECT_EQ(err.str(), "[Auth] Cannot write config file: " + missingDir + "\n");
}

TEST_F(FileTest, RenamedPermissionsAreMigratedAndSaved) {
    writeFile(path,
              R"({"accounts":[{"username":"op","permissions":["faults","plcTags","PLCTag","plcReadTag","faults"]}]})");
    ASSERT_TRUE(auth.init(path));
    EXPECT_EQ(out.str(), "[Auth] Migrated renamed command permissions.\n");  // no "admin": no rotation
    // Five entries become two: "plcTags" and "plcReadTag" both turn into "PLCTag" and merge with
    // the one already there, and the second "faults" is dropped. The order of first appearance
    // stays.
    EXPECT_EQ(json::parse(readFile(path))["accounts"][0]["permissions"], json({"faults", "PLCTag"}));
}

TEST_F(FileTest, PlainDuplicatesAreDroppedWithoutASave) {
    // The account already has a secret key and is not "admin", so neither key creation nor
    // rotation can cause a save; a rewrite could come from the duplicate alone.
    const std::string text = R"({"accounts":[{"username":"op","secret_key":"k","permissions":["a","b","a"]}]})";
    writeFile(path, text);
    ASSERT_TRUE(auth.init(path));
    EXPECT_EQ(out.str(), "");
    // The file keeps its duplicate byte for byte while the list in memory has lost it.
    EXPECT_EQ(readFile(path), text);
    EXPECT_THAT(auth.listUsersJson(), HasSubstr(R"("permissions":["a","b"])"));
}

TEST_F(FileTest, SaveReplacesTheFileAndNeverWritesThroughAStaleTemporary) {
    ASSERT_TRUE(auth.init(path));
    const std::string victim = dir.file("victim");
    writeFile(victim, "keep me");
    // The link sits at an obvious name for a temporary file. A save that opened that name for
    // writing would follow the link and overwrite the victim.
    std::filesystem::create_symlink(victim, path + ".tmp");
    const auto before = authtest::inodeOf(path);
    ASSERT_TRUE(auth.init(path));  // rotates the admin key: one more save
    EXPECT_EQ(readFile(victim), "keep me");
    // Writing in place would keep the inode, so a different one shows that the old file stayed
    // whole until the rename.
    EXPECT_NE(authtest::inodeOf(path), before);               // a new file was renamed over the old one
    EXPECT_TRUE(std::filesystem::is_symlink(path + ".tmp"));  // not this save's name: left alone
    // The planted link is the one ".tmp" entry allowed; any other would be a temporary left behind
    // by a save.
    for (const auto& e : std::filesystem::directory_iterator(dir.file("")))
        EXPECT_TRUE(e.path().extension() != ".tmp" || e.path().filename() == "auth.json.tmp") << e.path();
    EXPECT_EQ(authtest::modeOf(path), 0600u);
    EXPECT_NO_THROW(json::parse(readFile(path)));
}

TEST_F(FileTest, FileThatWasTooWideOpenIsWrittenBackPrivate) {
    // The administrator has no secret key here, so init has to save, and the mode of the new file
    // can be checked.
    writeFile(path, R"({"accounts":[{"username":"admin"}]})");
    std::filesystem::permissions(path, std::filesystem::perms::all);
    ASSERT_TRUE(auth.init(path));
    // The replacement gets its own mode rather than copying the 0777 of the file it replaces.
    EXPECT_EQ(authtest::modeOf(path), 0600u);
}

TEST_F(FileTest, InvalidUtf8IsAFailedSave) {
    // "enabled" is left out and so loads as false, yet the login below must still succeed with the
    // right password.
    writeFile(path,
              R"({"accounts":[{"username":"admin","isAdmin":true,"password_hash":")" + quickHash("pw") + R"("}]})");
    ASSERT_TRUE(auth.init(path));
    ASSERT_TRUE(auth.login(kFileClient, "admin", "pw"));
    // Taken after init has rotated the key, so a later difference could come from the failed
    // change alone.
    const std::string before = readFile(path);
    err.str("");
    auth.addPermission(kFileClient, "admin", "bad\xff");
    // "bad" fills indexes 0 to 2, so the stray byte is reported at index 3. The JSON serialiser
    // throws on it, and the exception's text ends up in the error line.
    EXPECT_EQ(err.str(),
              "[Auth] Save config failed: [json.exception.type_error.316] invalid UTF-8 byte at index 3: 0xFF\n");
    EXPECT_EQ(readFile(path), before);
    // What could not be saved is not kept in memory either.
    EXPECT_THAT(auth.listUsersJson(), Not(HasSubstr("bad")));
    // The same call again must report notSaved: the first failure was undone, so the permission is
    // not treated as already granted.
    EXPECT_EQ(auth.addPermission(kFileClient, "admin", "bad\xff"), Auth::Change::notSaved);
}

TEST_F(FileTest, LaterInitReadsTheFileAgain) {
    ASSERT_TRUE(auth.init(path));
    writeFile(path, "{");
    // An init that succeeded earlier does not hide the damage: the file is read again and the
    // result is a failure.
    EXPECT_FALSE(auth.init(path));
    writeFile(path, R"({"username":"x"})");
    // The failure does not stick either; once the file is usable, the same store loads it. This is
    // the single-account form, without an "accounts" list.
    EXPECT_TRUE(auth.init(path));
    EXPECT_THAT(auth.listUsersJson(), HasSubstr(R"("username":"x")"));
}

}  // namespace
