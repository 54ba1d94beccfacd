// The messaging commands through the dispatcher, the configuration file and the start-up overlay.
// Sends go over real libcurl to a plain-HTTP receiver on 127.0.0.1.
#include <gtest/gtest.h>

// Keeps in-process record logs off the host's USB storage.
#include "logger/testing/FakeUsbPlatform.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "../server/CommandFixture.h"
#include "WebhookReceiver.h"
#include "assistant/MessagingCommands.h"

namespace fs = std::filesystem;
using webhook_test::Receiver;
using webhook_test::Reply;

namespace {

// Binary mode keeps the bytes exact for the comparisons below. A file that cannot be opened gives
// an empty string.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Takes the parser's own message, so the expected replies do not fix the wording of the library.
// Text that does parse returns a marked string that no error reply would match, so a wrong test
// input shows up.
std::string badJsonText(const std::string& text) {
    try {
        const auto doc = nlohmann::json::parse(text);
        return "(parsed) " + doc.dump();
    } catch (const nlohmann::json::exception& e) {
        return e.what();
    }
}

// The state of a sender that has not been configured. The keys stand in alphabetical order because
// the JSON library sorts object keys by default.
const std::string kEmptySnapshot =
    "{\"mentionRecipients\":true,\"teamsReady\":false,\"title\":\"TalvekC Alert\",\"webhookCount\":0,\"webhooks\":[]}";

// Each test works inside its own temporary folder as the current directory, because
// cloud_config.json and the Logs folder are relative paths. The server, the sender and the mutex
// between them live in the fixture, so they outlast the body of the test.
class MessagingCommands_ : public CommandFixture {
protected:
    void SetUp() override {
        fs::create_directories(dir.path() / "host" / "proc");
        // The only mount in this made-up host is proc, so no USB storage is listed in it.
        std::ofstream(dir.path() / "host" / "proc" / "mounts") << "proc /proc proc rw 0 0\n";
        FakeUsbPlatform::instance().reset(dir.path() / "host");
        // Remembered so that TearDown can leave the temporary folder again. Both environment
        // variables are cleared next, since values from the developer's shell would otherwise
        // reach the settings.
        previous = fs::current_path();
        fs::current_path(dir.path());
        ::unsetenv("TEAMS_WEBHOOK_URL");
        ::unsetenv("TEAMS_ALERT_TITLE");
    }
    void TearDown() override {
        // A send worker may still be releasing the mutex after its acknowledgement arrived.
        { std::lock_guard<std::mutex> wait(teamsMutex); }
        CommandFixture::TearDown();
        fs::current_path(previous);
    }
    // The server has to exist before the commands are bound to it. The empty sleepMs takes the
    // time out of any pause the sender makes through it, and the mutex is the same one TearDown
    // waits on.
    void start(bool withAccounts, Teams::Config cfg = {}) {
        startServer(withAccounts);
        teams = std::make_unique<Teams>(cfg);
        teams->sleepMs = [](int) {};
        MessagingCommands::bindMessagingCommands(*server, *teams, teamsMutex);
    }

    // When one command causes several replies, they stand in reply joined by "|". Leaving console
    // out means the command must print nothing.
    struct Row {
        std::string payload;
        std::string reply;
        std::string console = "";
    };
    // The rows share one server and one client, so each starts from the state the previous row
    // left and their order is part of the test.
    void runRows(Client& c, const std::vector<Row>& rows) {
        for (const auto& row : rows) {
            EXPECT_EQ(run(c, row.payload), row.reply) << row.payload;
            EXPECT_EQ(lines, row.console) << row.payload;
        }
    }

    // A client whose replies may come from a send worker.
    struct AsyncClient {
        unsigned long id = 0;
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::string> replies;
        // Finds the reply with the given zero-based position among those that start with the
        // prefix; others are not counted. With "loginAck:", "sendMessageAck:a" and
        // "sendMessageAck:b" stored, asking for "sendMessageAck:" and 1 gives the last. Replies
        // are not consumed, so the same one can be asked for again. After 60 seconds without a
        // match the result is empty.
        std::optional<std::string> waitFor(const std::string& prefix, std::size_t nth = 0) {
            std::unique_lock<std::mutex> lock(mutex);
            std::optional<std::string> found;
            cv.wait_for(lock, std::chrono::seconds(60), [&] {
                std::size_t seen = 0;
                for (const auto& r : replies)
                    if (r.rfind(prefix, 0) == 0 && seen++ == nth) found = r;
                return found.has_value();
            });
            return found;
        }
    };
    AsyncClient& addAsyncClient() {
        auto& c = async.emplace_back();
        // The callback may run on another thread, so it takes the client's mutex before storing a
        // reply and then wakes waitFor().
        c.id = server->registerExternalClient(
            [&c](const std::string& t) {
                std::lock_guard<std::mutex> lock(c.mutex);
                c.replies.push_back(t);
                c.cv.notify_all();
            },
            {});
        return c;
    }

    fs::path previous;
    std::unique_ptr<Teams> teams;
    std::mutex teamsMutex;
    // A deque because the callbacks hold references to their clients: adding at the end does not
    // move existing elements, and an element with a mutex could not be moved anyway.
    std::deque<AsyncClient> async;
};

TEST_F(MessagingCommands_, LoginMatrix) {
    start(true);
    Client& anon = addClient();
    Client& viewer = addClient();
    Client& op = addClient();
    Client& admin = addClient();
    login(viewer, "viewer", "viewpw");
    login(op, "op", "oppw");
    login(admin, "admin", "adminpw");
    struct Case {
        std::string payload;
        std::string name;
        std::string adminReply;
    };
    // The administrator's commands really run, so later cases see what earlier ones did. An empty
    // "set" document leaves the snapshot as it was but still writes the file, and removing an
    // unknown recipient is acknowledged all the same.
    const std::vector<Case> cases = {
        {"messageConfig:get", "messageConfig", "messageConfig:" + kEmptySnapshot},
        {"messageConfig:set\n{}", "messageConfig", "messageConfig:" + kEmptySnapshot},
        {"messageRecipients:list", "messageRecipients", "messageRecipients:"},
        {"messageRecipients:remove\nx@y", "messageRecipients", "messageRecipients:|messageRecipientAck:remove,x@y"},
        {"sendMessage:\nhello", "sendMessage", "messageError:no Teams webhook configured"},
    };
    // The three refusals come before the administrator's turn, so a refused command that acted
    // anyway could show up in the administrator's reply.
    for (const auto& c : cases) {
        EXPECT_EQ(run(anon, c.payload), "authRequired:" + c.name) << c.payload;
        EXPECT_EQ(run(viewer, c.payload), "permissionDenied:" + c.name) << c.payload;
        EXPECT_EQ(run(op, c.payload), "permissionDenied:" + c.name) << c.payload;
        EXPECT_EQ(run(admin, c.payload), c.adminReply) << c.payload;
        EXPECT_EQ(lines, "") << c.payload;
    }
    // Refused commands changed nothing: only the administrator's "set" wrote the file.
    EXPECT_TRUE(fs::exists("cloud_config.json"));
}

TEST_F(MessagingCommands_, WithoutAccountsEveryoneMayUseThem) {
    // With accounts switched off, a client that has not logged in may change settings and
    // recipients. The last row gets past the permission check and fails for want of a webhook.
    start(false);
    Client& c = addClient();
    runRows(c,
            {
                {"messageConfig:set\n{\"title\":\"Open\"}",
                 "messageConfig:{\"mentionRecipients\":true,\"teamsReady\":false,\"title\":\"Open\",\"webhookCount\":0,"
                 "\"webhooks\":[]}"},
                {"messageRecipients:add\nz@x", "messageRecipients:\nz@x,1|messageRecipientAck:add,z@x"},
                {"sendMessage:\nhi", "messageError:no Teams webhook configured"},
            });
}

TEST_F(MessagingCommands_, MessageConfigSequence) {
    start(true);
    Client& a = addClient();
    login(a, "admin", "adminpw");
    // Another subsystem's content of the file survives every rewrite.
    std::ofstream("cloud_config.json") << "{\"zeta\":{\"keep\":[1,2]},\"alpha\":\"caf\xC3\xA9\"}";
    const std::string two =
        "messageConfig:{\"mentionRecipients\":true,\"teamsReady\":true,\"title\":\"TalvekC Alert\",\"webhookCount\":2,"
        "\"webhooks\":[\"https://hooks.example:8443/\xE2\x80\xA6\",\"https://other.example/\xE2\x80\xA6\"]}";
    // An empty title is a real value and replaces the old one, while a title of the wrong type
    // leaves it alone.
    const std::string twoQuiet =
        "messageConfig:{\"mentionRecipients\":false,\"teamsReady\":true,\"title\":\"\",\"webhookCount\":2,"
        "\"webhooks\":[\"https://hooks.example:8443/\xE2\x80\xA6\",\"https://other.example/\xE2\x80\xA6\"]}";
    const std::string noneQuiet =
        "messageConfig:{\"mentionRecipients\":false,\"teamsReady\":false,\"title\":\"\",\"webhookCount\":0,"
        "\"webhooks\":[]}";
    // The rows fix how "set" merges. A non-empty list replaces the URLs after numbers, nulls and
    // empty strings are dropped; a list with nothing left changes nothing. Clearing takes
    // clearWebhooks with the boolean true, as "yes" is ignored, and it wins over URLs in the same
    // document. JSON that is not an object is accepted without effect, while a second value after
    // the first is an error. The https check is case-sensitive.
    runRows(
        a,
        {
            {"messageConfig:get", "messageConfig:" + kEmptySnapshot},
            {"messageConfig:", "messageError:unknown action "},
            {"messageConfig:put\n{}", "messageError:unknown action put"},
            {"messageConfig:set", "messageError:malformed payload"},
            {"messageConfig:set\n{\"title\":", "messageError:bad json " + badJsonText("{\"title\":")},
            {"messageConfig:set\n{} {}", "messageError:bad json " + badJsonText("{} {}")},
            {"messageConfig:set\n{\"webhookUrls\":[\"https://hooks.example:8443/webhook/SECRET?sig=1\",7,\"\","
             "\"https://other.example#x\"]}",
             two},
            // One plain-http URL refuses the whole document: the title is not taken either.
            {"messageConfig:set\n{\"title\":\"T\",\"webhookUrls\":[\"https://new.example/a\",\"http://x.example/b\"]}",
             "messageError:webhook URL must start with https://"},
            {"messageConfig:set\n{\"webhookUrls\":[\"HTTPS://upper.example/a\"]}",
             "messageError:webhook URL must start with https://"},
            {"messageConfig:set\n{\"webhookUrls\":[]}", two},
            {"messageConfig:set\n{\"webhookUrls\":[\"\",null]}", two},
            {"messageConfig:set\n{\"clearWebhooks\":\"yes\"}", two},
            {"messageConfig:set\n[1,2]", two},
            {"messageConfig:set\n42", two},
            {"messageConfig:set\n{\"title\":\"\",\"mentionRecipients\":false,\"other\":1}", twoQuiet},
            {"messageConfig:set\n{\"title\":5,\"mentionRecipients\":\"true\"}", twoQuiet},
            {"messageConfig:set\n{\"clearWebhooks\":true,\"webhookUrls\":[\"https://kept.example/a\"]}", noneQuiet},
        });
    // The whole text is compared: sorted keys, two-space indentation, unescaped non-ASCII text and
    // a final newline. Only the three settings are stored, not derived values such as teamsReady.
    EXPECT_EQ(readFile("cloud_config.json"),
              "{\n  \"alpha\": \"caf\xC3\xA9\",\n  \"messaging\": {\n    \"mentionRecipients\": false,\n    \"title\": "
              "\"\",\n"
              "    \"webhookUrls\": []\n  },\n  \"zeta\": {\n    \"keep\": [\n      1,\n      2\n    ]\n  }\n}\n");
    struct stat st {};
    ASSERT_EQ(::stat("cloud_config.json", &st), 0);
    // The file holds complete webhook URLs with their tokens, so only its owner may read it. The
    // mask drops the file type and keeps the permission bits. The test made the file with ordinary
    // permissions, so the rewrite must set the mode and not inherit it.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists("cloud_config.json.tmp"));
}

TEST_F(MessagingCommands_, FileHoldsTheWholeUrlButNoReplyDoes) {
    start(true);
    Client& a = addClient();
    login(a, "admin", "adminpw");
    const std::string reply = run(
        a, "messageConfig:set\n{\"webhookUrls\":[\"https://hooks.example/webhookb2/SECRET-TOKEN\"],\"title\":\"L1\"}");
    // Neither the reply nor the console may contain the token, although the file and the running
    // sender need the complete URL.
    EXPECT_EQ(reply.find("SECRET"), std::string::npos) << reply;
    EXPECT_EQ(lines, "");
    const auto doc = nlohmann::json::parse(readFile("cloud_config.json"));
    EXPECT_EQ(doc["messaging"]["webhookUrls"][0], "https://hooks.example/webhookb2/SECRET-TOKEN");
    EXPECT_EQ(teams->config().webhookUrls, std::vector<std::string>{"https://hooks.example/webhookb2/SECRET-TOKEN"});
    EXPECT_EQ(teams->config().title, "L1");
    // The timeout and the number of attempts are not part of the document and keep the sender's
    // defaults.
    EXPECT_EQ(teams->config().timeoutSeconds, 15);
    EXPECT_EQ(teams->config().maxAttempts, 3);
}

TEST_F(MessagingCommands_, UnwritableFileChangesNothing) {
    // A webhook set before the failing command gives the test something to lose: the command asks
    // to clear it and change the title.
    Teams::Config cfg;
    cfg.webhookUrls = {"https://before.example/x"};
    start(true, cfg);
    Client& a = addClient();
    login(a, "admin", "adminpw");
    // A file cannot be renamed over a directory, and that holds for root too, whereas taking away
    // write permission would not stop root.
    fs::create_directory("cloud_config.json");  // the rename over it fails
    EXPECT_EQ(run(a, "messageConfig:set\n{\"clearWebhooks\":true,\"title\":\"new\"}"),
              "messageError:cannot write cloud_config.json");
    // The old settings are still in use, so the new ones take effect only once the file has been
    // written. The temporary file is removed as well.
    EXPECT_EQ(teams->config().webhookUrls, cfg.webhookUrls);
    EXPECT_EQ(teams->config().title, "TalvekC Alert");
    EXPECT_TRUE(fs::is_directory("cloud_config.json"));
    EXPECT_FALSE(fs::exists("cloud_config.json.tmp"));
}

TEST_F(MessagingCommands_, DamagedFileIsRewrittenAndSaysSo) {
    start(true);
    Client& a = addClient();
    login(a, "admin", "adminpw");
    // The text breaks off inside a string, so no part of it can be parsed.
    std::ofstream("cloud_config.json") << "{\"half";
    EXPECT_EQ(run(a, "messageConfig:set\n{\"title\":\"x\"}"),
              "messageConfig:{\"mentionRecipients\":true,\"teamsReady\":false,\"title\":\"x\",\"webhookCount\":0,"
              "\"webhooks\":[]}");
    // The warning goes to the console, while the client gets the normal snapshot. The rewritten
    // file then holds the messaging section alone, as nothing else could be recovered.
    EXPECT_EQ(lines, "[Messaging] cloud_config.json is damaged or unreadable; writing it anew\n");
    EXPECT_EQ(
        readFile("cloud_config.json"),
        "{\n  \"messaging\": {\n    \"mentionRecipients\": true,\n    \"title\": \"x\",\n    \"webhookUrls\": []\n"
        "  }\n}\n");
}

TEST_F(MessagingCommands_, StartupOverlay) {
    // Each case combines an environment value and a file, and states the settings and the console
    // text that must result.
    struct Case {
        std::string name;
        const char* envUrls;  // nullptr: unset
        const char* file;     // nullptr: no file
        std::vector<std::string> wantUrls;
        std::string wantTitle;
        bool wantMentions;
        std::string wantConsole;
    };
    // Shared by the cases that end with a single webhook. A damaged file puts its own line in
    // front of this one.
    const std::string ready1 = "[Messaging] Teams ready (1 webhook(s))\n";
    const std::string damaged =
        "[Messaging] cloud_config.json is damaged or unreadable; keeping the settings from the environment\n";
    // A valid setting in the file beats the environment, one at a time; a wrong type leaves the
    // environment's value in place. An array of URLs replaces the environment's list even when it
    // is empty, unlike "set", which ignores an empty list. The file may also hold a plain http URL
    // and text after its first value, both of which the command refuses. The environment list is
    // split at commas and loses the space after them.
    const std::vector<Case> cases = {
        {"nothing", nullptr, nullptr, {}, "TalvekC Alert", true, "[Messaging] Teams not configured (0 webhook(s))\n"},
        {"env only",
         "https://e.example/1, https://e.example/2",
         nullptr,
         {"https://e.example/1", "https://e.example/2"},
         "TalvekC Alert",
         true,
         "[Messaging] Teams ready (2 webhook(s))\n"},
        {"file without messaging",
         "https://e.example/1",
         "{\"other\":1}",
         {"https://e.example/1"},
         "TalvekC Alert",
         true,
         ready1},
        {"file empties env urls",
         "https://e.example/1",
         "{\"messaging\":{\"webhookUrls\":[]}}",
         {},
         "TalvekC Alert",
         true,
         "[Messaging] Teams not configured (0 webhook(s))\n"},
        {"file overrides",
         "https://e.example/1",
         "{\"messaging\":{\"webhookUrls\":[\"http://plain.example/"
         "f\",3,\"\"],\"title\":\"F\",\"mentionRecipients\":false}}",
         {"http://plain.example/f"},
         "F",
         false,
         ready1},
        {"wrong types ignored",
         "https://e.example/1",
         "{\"messaging\":{\"webhookUrls\":\"https://x.example\",\"title\":1,\"mentionRecipients\":0}}",
         {"https://e.example/1"},
         "TalvekC Alert",
         true,
         ready1},
        {"messaging not an object",
         "https://e.example/1",
         "{\"messaging\":[1]}",
         {"https://e.example/1"},
         "TalvekC Alert",
         true,
         ready1},
        {"text after the first value",
         nullptr,
         "{\"messaging\":{\"title\":\"T\"}} trailing",
         {},
         "T",
         true,
         "[Messaging] Teams not configured (0 webhook(s))\n"},
        {"damaged",
         "https://e.example/1",
         "{\"messaging\":",
         {"https://e.example/1"},
         "TalvekC Alert",
         true,
         damaged + ready1},
        {"not an object",
         "https://e.example/1",
         "[{\"messaging\":{}}]",
         {"https://e.example/1"},
         "TalvekC Alert",
         true,
         damaged + ready1},
    };
    for (const auto& c : cases) {
        // The variable is set or cleared on every round, so a value from the previous case cannot
        // reach this one.
        if (c.envUrls)
            ::setenv("TEAMS_WEBHOOK_URL", c.envUrls, 1);
        else
            ::unsetenv("TEAMS_WEBHOOK_URL");
        std::error_code ec;
        // The first round has no file to remove; the error_code form keeps that from throwing.
        fs::remove("cloud_config.json", ec);
        if (c.file) std::ofstream("cloud_config.json") << c.file;
        // A fresh sender for each case, so whatever it ends up with came from the environment, the
        // file or its own defaults.
        Teams t(Teams::Config{});
        std::ostringstream out;
        MessagingCommands::applyStartupConfig(t, out);
        EXPECT_EQ(t.config().webhookUrls, c.wantUrls) << c.name;
        EXPECT_EQ(t.config().title, c.wantTitle) << c.name;
        EXPECT_EQ(t.config().mentionRecipients, c.wantMentions) << c.name;
        EXPECT_EQ(out.str(), c.wantConsole) << c.name;
        // Start-up only reads the file.
        if (c.file) {
            EXPECT_EQ(readFile("cloud_config.json"), c.file) << c.name;
        }
    }
    ::unsetenv("TEAMS_WEBHOOK_URL");
}

TEST_F(MessagingCommands_, RecipientsSequence) {
    start(true);
    Client& a = addClient();
    login(a, "admin", "adminpw");
    runRows(a,
            {
                {"messageRecipients:list", "messageRecipients:"},
                {"messageRecipients:list\nextra", "messageRecipients:"},
                {"messageRecipients:purge", "messageError:unknown action purge"},
                {"messageRecipients:", "messageError:unknown action "},
                {"messageRecipients:add", "messageError:recipient email is required"},
                {"messageRecipients:add\n", "messageError:recipient email is required"},
                {"messageRecipients:remove\n\nx", "messageError:recipient email is required"},
                {"messageRecipients:add\na@x.com\n0", "messageRecipients:\na@x.com,0|messageRecipientAck:add,a@x.com"},
                {"messageRecipients:add\nb@x.com",
                 "messageRecipients:\na@x.com,0\nb@x.com,1|messageRecipientAck:add,b@x.com"},
                {"messageRecipients:add\n c@x.com \nno",
                 "messageRecipients:\na@x.com,0\nb@x.com,1\n c@x.com ,1|messageRecipientAck:add, c@x.com "},
                // Adding again replaces the flag and moves the address to the end.
                {"messageRecipients:add\na@x.com\n1",
                 "messageRecipients:\nb@x.com,1\n c@x.com ,1\na@x.com,1|messageRecipientAck:add,a@x.com"},
                {"messageRecipients:add\nb@x.com\n0",
                 "messageRecipients:\n c@x.com ,1\na@x.com,1\nb@x.com,0|messageRecipientAck:add,b@x.com"},
                {"messageRecipients:remove\nnobody@x.com",
                 "messageRecipients:\n c@x.com ,1\na@x.com,1\nb@x.com,0|messageRecipientAck:remove,nobody@x.com"},
                {"messageRecipients:remove\nc@x.com",
                 "messageRecipients:\n c@x.com ,1\na@x.com,1\nb@x.com,0|messageRecipientAck:remove,c@x.com"},
                {"messageRecipients:remove\n c@x.com ",
                 "messageRecipients:\na@x.com,1\nb@x.com,0|messageRecipientAck:remove, c@x.com "},
            });
    // Several records of one address (as an older version might have left) all go.
    teams->addUser(User{false, true, "a@x.com", ""});
    // Calling the sender directly skips the command's replacement of the earlier entry, so both
    // addresses now have two records. The second flag is the one shown after the comma, here false
    // and listed as 0.
    teams->addUser(User{false, false, "b@x.com", ""});
    // Listed once each, as their newest records stand.
    EXPECT_EQ(run(a, "messageRecipients:list"), "messageRecipients:\na@x.com,1\nb@x.com,0");
    // One surviving record would bring the address back into the list, so a removal has to cover
    // every record of it.
    EXPECT_EQ(run(a, "messageRecipients:remove\na@x.com"),
              "messageRecipients:\nb@x.com,0|messageRecipientAck:remove,a@x.com");
    // The list lives in the record log and survives the sender.
    Teams other(Teams::Config{});
    // A second sender starts with no memory of the first, so what it lists comes from the log.
    ASSERT_EQ(other.listUsers().size(), 1u);
    EXPECT_EQ(other.listUsers()[0].email, "b@x.com");
    EXPECT_FALSE(other.listUsers()[0].allowText);
    EXPECT_EQ(other.listUsers()[0].phoneNumber, "");
}

// A record store that cannot be written (a plain file where the Logs folder belongs) refuses an
// added or replaced recipient; the next start lists what was there before.
TEST_F(MessagingCommands_, RecipientsTheStoreRefusesAreNotAcknowledged) {
    start(true);
    Client& a = addClient();
    login(a, "admin", "adminpw");
    ASSERT_EQ(run(a, "messageRecipients:add\na@x.com"),
              "messageRecipients:\na@x.com,1|messageRecipientAck:add,a@x.com");
    // Moving the folder aside keeps the good records, and the plain file in its place makes any
    // path below Logs unusable.
    fs::rename("Logs", "Logs.kept");
    std::ofstream("Logs") << "not a folder";
    // One new address and one replacement. The second is the delicate one, because a failed
    // replacement must not cost the entry it was to replace.
    for (const std::string payload : {"messageRecipients:add\nb@x.com", "messageRecipients:add\na@x.com\n0"})
        EXPECT_EQ(run(a, payload), "messageError:recipients could not be saved") << payload;
    // The plain file has to go first, since a directory cannot be renamed over it.
    fs::remove("Logs");
    fs::rename("Logs.kept", "Logs");
    Teams restarted(Teams::Config{});
    const auto users = restarted.listUsers();
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].email, "a@x.com");
    // Still true although the refused command asked for 0, so the stored entry was neither changed
    // nor lost.
    EXPECT_TRUE(users[0].allowEmail);
}

TEST_F(MessagingCommands_, SendMessageRefusals) {
    Teams::Config cfg;
    // A webhook is configured so that the refusals below are about the payload and not about a
    // missing webhook.
    cfg.webhookUrls = {"http://127.0.0.1:1/never"};
    start(true, cfg);
    Client& a = addClient();
    login(a, "admin", "adminpw");
    // The first line break separates the recipients from the body. Without one the payload is
    // malformed; with one and nothing after it, the body is empty. An empty recipient part is no
    // error in itself, as the next test shows.
    runRows(a, {
                   {"sendMessage:", "messageError:malformed payload"},
                   {"sendMessage:a@x.com", "messageError:malformed payload"},
                   {"sendMessage:a@x.com\n", "messageError:message body is empty"},
               });
    // Without webhooks a well-formed message is still refused, and the answer comes straight back
    // through run(), without a worker.
    teams->setConfig(Teams::Config{});
    runRows(a, {{"sendMessage:\nbody", "messageError:no Teams webhook configured"}});
}

TEST_F(MessagingCommands_, SendMessageChoosesRecipients) {
    // The single scripted reply repeats, so it serves all the sends of this test.
    Receiver rx({Reply{200, "1"}});
    Teams::Config cfg;
    cfg.webhookUrls = {rx.url()};
    start(true, cfg);
    Client& a = addClient();
    login(a, "admin", "adminpw");
    run(a, "messageRecipients:add\na@x.com");
    run(a, "messageRecipients:add\nb@x.com");
    // Listed with its flag off, to show that naming a recipient does not override the flag.
    run(a, "messageRecipients:add\nc@x.com\n0");
    // The acknowledgement comes from a send worker after the command has returned, so this needs a
    // client that can wait. It is a separate client and has to log in itself.
    AsyncClient& s = addAsyncClient();
    ASSERT_TRUE(server->dispatchExternal(s.id, "login:admin,adminpw"));

    struct Case {
        std::string selection;
        std::vector<std::string> wantMentions;
    };
    // An empty selection means every recipient whose flag is on, but a lone comma selects nobody.
    // Otherwise the mentions follow the order of the selection, each address once; unknown names,
    // untrimmed names and recipients with the flag off are left out. The message itself is still
    // delivered in each case.
    const std::vector<Case> cases = {
        {"", {"a@x.com", "b@x.com"}},
        {"b@x.com", {"b@x.com"}},
        {"c@x.com", {}},
        {" b@x.com", {}},
        {"b@x.com,a@x.com,b@x.com,nobody", {"b@x.com", "a@x.com"}},
        {",", {}},
    };
    // Each send is awaited before the next one starts, so acknowledgement i and request i belong
    // to case i.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        ASSERT_TRUE(server->dispatchExternal(s.id, "sendMessage:" + c.selection + "\nline one\nline two"));
        const auto ack = s.waitFor("sendMessageAck:", i);
        ASSERT_TRUE(ack) << c.selection;
        EXPECT_EQ(*ack, "sendMessageAck:ok\n1/1 delivered") << c.selection;
        const auto reqs = rx.requests();
        ASSERT_EQ(reqs.size(), i + 1);
        const auto card = nlohmann::json::parse(reqs[i].body);
        // Only the first line break ends the selection; later ones belong to the message and
        // arrive unchanged.
        EXPECT_EQ(card["attachments"][0]["content"]["body"][1]["text"], "line one\nline two");
        std::vector<std::string> mentioned;
        // A card without mentions may have no "entities" at all, and the default turns that into
        // an empty list.
        for (const auto& e : card["attachments"][0]["content"]["msteams"].value("entities", nlohmann::json::array()))
            mentioned.push_back(e["mentioned"]["id"]);
        EXPECT_EQ(mentioned, c.wantMentions) << c.selection;
    }
}

TEST_F(MessagingCommands_, FailedSendIsAcknowledgedWithTheSummary) {
    Receiver good({Reply{200, ""}});
    Receiver bad({Reply{403, "Forbidden: token expired"}});
    Teams::Config cfg;
    // One webhook accepts and one refuses. A single failure makes the whole acknowledgement
    // "fail", even though the other delivery is counted as done.
    cfg.webhookUrls = {good.url(), bad.url("/hook/SECRET")};
    start(true, cfg);
    Client& a = addClient();
    login(a, "admin", "adminpw");
    AsyncClient& s = addAsyncClient();
    ASSERT_TRUE(server->dispatchExternal(s.id, "login:admin,adminpw"));
    // Two sends in quick succession: each acknowledgement carries its own summary.
    ASSERT_TRUE(server->dispatchExternal(s.id, "sendMessage:\nfirst"));
    // Sent without waiting for the first acknowledgement, so the second send can be queued while
    // the first still runs.
    ASSERT_TRUE(server->dispatchExternal(s.id, "sendMessage:\nsecond"));
    const auto one = s.waitFor("sendMessageAck:", 0);
    const auto two = s.waitFor("sendMessageAck:", 1);
    ASSERT_TRUE(one && two);
    // The summary lists the failed webhook with the status and the text it returned, but shortens
    // the URL, so "/hook/SECRET" does not appear.
    const std::string want =
        "sendMessageAck:fail\n1/2 delivered\n  FAILED [teams] http://127.0.0.1:" + std::to_string(bad.port()) +
        "/... (HTTP 403): Forbidden: token expired";
    EXPECT_EQ(*one, want);
    EXPECT_EQ(*two, want);
    EXPECT_EQ(bad.requests().size(), 2u);  // 403 is not retried
    EXPECT_EQ(good.requests().size(), 2u);
}

// A webhook that takes the request and never answers holds one send; a few more wait their turn and
// the rest are told at once, with no thread each. One client may have four sends in the line.
TEST_F(MessagingCommands_, SendsBeyondTheWaitingLineAreBusy) {
    // Held by pointer so that the test can end it half-way, which is how the stuck send gets
    // released.
    auto rx = std::make_unique<Receiver>(std::vector<Reply>{Reply{200, "", "", true}});
    Teams::Config cfg;
    cfg.webhookUrls = {rx->url()};
    // Far longer than the 60 second waits in this test, so the held send cannot end by timing out
    // while the line is being counted.
    cfg.timeoutSeconds = 600;
    start(true, cfg);
    std::vector<AsyncClient*> senders;
    for (int i = 0; i < 3; ++i) {
        senders.push_back(&addAsyncClient());
        ASSERT_TRUE(server->dispatchExternal(senders.back()->id, "login:admin,adminpw"));
        // Waiting for the login answer makes it the first reply of each client, and the exact
        // counts further down include it.
        ASSERT_TRUE(senders.back()->waitFor("loginAck:"));
    }
    AsyncClient& s = *senders[0];
    // Linux lists one entry per thread in this folder, so the distance is the number of threads in
    // the test program. The count before the first send already includes the receiver's thread.
    auto threads = [] { return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}); };
    const auto before = threads();
    ASSERT_TRUE(server->dispatchExternal(s.id, "sendMessage:\nheld"));
    // Polls for up to 60 seconds (6000 times 10 ms). The first send must have left the waiting
    // line before more follow, or it would take one of the eight places and upset the counts.
    for (int i = 0; i < 6000 && rx->requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(rx->requests().size(), 1u) << "the first send reaches the webhook";
    // The held send does not use a waiting place but does count towards its client's share. Client
    // 0 therefore has one held and three waiting, client 1 has four waiting and client 2 has one:
    // 3 + 4 + 1 = 8.
    const std::size_t waiting = 8;
    const std::size_t perClient = 4;
    // The first client's fifth send is beyond its own share; the second fills the line but for one place,
    // which the third takes: its three others are beyond the line.
    for (std::size_t i = 0; i < perClient; ++i)
        ASSERT_TRUE(server->dispatchExternal(s.id, "sendMessage:\nmore " + std::to_string(i)));
    for (std::size_t i = 0; i < perClient; ++i)
        ASSERT_TRUE(server->dispatchExternal(senders[1]->id, "sendMessage:\nsecond " + std::to_string(i)));
    for (std::size_t i = 0; i < perClient; ++i)
        ASSERT_TRUE(server->dispatchExternal(senders[2]->id, "sendMessage:\nthird " + std::to_string(i)));
    // The first acknowledgement this client gets is the refusal of its fifth send, although that
    // was sent last: the other four cannot be answered while the webhook is silent.
    const auto busy = s.waitFor("sendMessageAck:", 0);
    ASSERT_TRUE(busy);
    EXPECT_EQ(*busy, "sendMessageAck:fail\nbusy");
    for (std::size_t i = 0; i < 3; ++i) {
        const auto beyond = senders[2]->waitFor("sendMessageAck:", i);
        ASSERT_TRUE(beyond);
        EXPECT_EQ(*beyond, "sendMessageAck:fail\nbusy");
    }
    for (std::size_t c = 0; c < senders.size(); ++c) {
        std::lock_guard<std::mutex> lock(senders[c]->mutex);
        // Client 0 has its login and one refusal, client 1 its login alone, client 2 its login and
        // three refusals. The lock is needed because a worker could add a reply at any time.
        EXPECT_EQ(senders[c]->replies.size(), std::vector<std::size_t>({2, 1, 4})[c]) << "login and the busy answers";
    }
    EXPECT_LE(threads() - before, 1) << "one worker for every send";

    // The webhook goes away: the held send and the waiting ones fail in turn, each with its answer.
    rx.reset();
    // For each client, the position of its first real answer and how many there are. Refusals came
    // earlier and take the lower positions: one for client 0, none for client 1 and three for
    // client 2.
    const std::vector<std::pair<std::size_t, std::size_t>> answered = {{1, perClient}, {0, perClient}, {3, 1}};
    std::size_t acks = 0;
    for (std::size_t c = 0; c < senders.size(); ++c) {
        for (std::size_t i = answered[c].first; i < answered[c].first + answered[c].second; ++i) {
            const auto ack = senders[c]->waitFor("sendMessageAck:", i);
            ASSERT_TRUE(ack) << c << " " << i;
            // Only the start is compared, because the reason can differ between the send that was
            // cut off and those that find the port closed.
            EXPECT_EQ(ack->rfind("sendMessageAck:fail\n0/1 delivered", 0), 0u) << *ack;
            ++acks;
        }
    }
    // The held send and the eight waiting ones, 4 + 4 + 1 = 9: no accepted send goes without an
    // answer.
    EXPECT_EQ(acks, 1 + waiting);
}

}  // namespace
