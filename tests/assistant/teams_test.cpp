// The sender without a network: settings from the environment, the card text, masking, the summary,
// and the retry rules over a scripted httpPost.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>

#include <nlohmann/json.hpp>

#include "assistant/Teams.h"

namespace {

User user(const std::string& email, bool allow = true) { return User{false, allow, email, ""}; }

TEST(TeamsConfig, FromEnvironment) {
    // One pair of variables and the settings expected from it. An unset variable and one set to ""
    // are separate inputs that must lead to the same defaults.
    struct Case {
        const char* urls;   // nullptr: unset
        const char* title;  // nullptr: unset
        std::vector<std::string> wantUrls;
        std::string wantTitle;
    };
    // The address list is split at commas, each part is trimmed of blanks, tabs and line ends, and
    // empty parts are dropped, so " , ," gives no address. Plain http is accepted as well as
    // https.
    const std::vector<Case> cases = {
        {nullptr, nullptr, {}, "TalvekC Alert"},
        {"", "", {}, "TalvekC Alert"},
        {" https://a.example/x ,\t, https://b.example/y\r\n",
         "Plant 7",
         {"https://a.example/x", "https://b.example/y"},
         "Plant 7"},
        {"http://plain.example/z", nullptr, {"http://plain.example/z"}, "TalvekC Alert"},
        {" , ,", nullptr, {}, "TalvekC Alert"},
    };
    // Each case sets or unsets both variables, so nothing carries over from the one before.
    for (const auto& c : cases) {
        if (c.urls)
            ::setenv("TEAMS_WEBHOOK_URL", c.urls, 1);
        else
            ::unsetenv("TEAMS_WEBHOOK_URL");
        if (c.title)
            ::setenv("TEAMS_ALERT_TITLE", c.title, 1);
        else
            ::unsetenv("TEAMS_ALERT_TITLE");
        const Teams::Config cfg = Teams::Config::fromEnv();
        // Streaming a null char pointer is undefined, hence the substitute text.
        EXPECT_EQ(cfg.webhookUrls, c.wantUrls) << (c.urls ? c.urls : "(unset)");
        EXPECT_EQ(cfg.title, c.wantTitle);
        EXPECT_TRUE(cfg.mentionRecipients);
        EXPECT_EQ(cfg.timeoutSeconds, 15);
        EXPECT_EQ(cfg.maxAttempts, 3);
        // ready() holds exactly when at least one address is left after parsing.
        EXPECT_EQ(cfg.ready(), !c.wantUrls.empty());
    }
    ::unsetenv("TEAMS_WEBHOOK_URL");
    ::unsetenv("TEAMS_ALERT_TITLE");
}

// The common start of each card, ending right before the value of the title. An expectation
// continues with the quoted title, so the order of the keys is fixed as well.
const std::string kHead =
    "{\"type\":\"message\",\"attachments\":[{\"contentType\":\"application/vnd.microsoft.card.adaptive\","
    "\"contentUrl\":null,\"content\":{\"$schema\":\"http://adaptivecards.io/schemas/adaptive-card.json\","
    "\"type\":\"AdaptiveCard\",\"version\":\"1.4\",\"body\":[{\"type\":\"TextBlock\",\"size\":\"Large\","
    "\"weight\":\"Bolder\",\"wrap\":true,\"text\":";

TEST(TeamsPayload, WithoutMentionsByteForByte) {
    Teams::Config cfg;
    cfg.title = "Line \"A\"";
    Teams teams(cfg);
    Message m;
    // Mixes quotes, a backslash, control bytes, DEL and UTF-8 to cover each way a character can be
    // written. The blank after \x7f also ends the hex escape, which would otherwise swallow the
    // "c" of the next word.
    m.body = std::string("Pump \"3\" \\ hot\tnow\x01\b\f\r\n\x7f caf\xC3\xA9");
    // Starts at a wrong value to show that buildPayload sets the count and doesn't add to it.
    std::size_t count = 99;
    const std::string payload = teams.buildPayload(m, count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(payload, kHead +
                           "\"Line \\\"A\\\"\"},{\"type\":\"TextBlock\",\"wrap\":true,\"text\":"
                           "\"Pump \\\"3\\\" \\\\ hot\\tnow\\u0001\\u0008\\u000c\\r\\n\x7f caf\xC3\xA9\"}],"
                           "\"msteams\":{\"width\":\"Full\"}}}]}");
    // An independent parser reads back the same texts.
    const auto doc = nlohmann::json::parse(payload);
    EXPECT_EQ(doc["attachments"][0]["content"]["body"][1]["text"], m.body);
    EXPECT_EQ(doc["attachments"][0]["content"]["body"][0]["text"], cfg.title);
}

TEST(TeamsPayload, WithMentionsByteForByte) {
    Teams teams(Teams::Config{});
    Message m;
    m.body = "Stop";
    m.assignRecipients({user("a@x.com"), user(""), user("b\"@x.com"), user("a@x.com")});
    std::size_t count = 0;
    const std::string payload = teams.buildPayload(m, count);
    EXPECT_EQ(count, 2u);
    // Each mention appears twice, as <at> text in the subtle block and as an entity with the same
    // text. Teams links the two by that text, so both must be escaped alike. The pieces split
    // inside "</at>" are joined by the compiler.
    EXPECT_EQ(payload, kHead +
                           "\"TalvekC Alert\"},{\"type\":\"TextBlock\",\"wrap\":true,\"text\":\"Stop\"},"
                           "{\"type\":\"TextBlock\",\"wrap\":true,\"isSubtle\":true,\"text\":\"<at>a@x.com</at> "
                           "<at>b\\\"@x.com</at>\"}],"
                           "\"msteams\":{\"width\":\"Full\",\"entities\":["
                           "{\"type\":\"mention\",\"text\":\"<at>a@x.com</"
                           "at>\",\"mentioned\":{\"id\":\"a@x.com\",\"name\":\"a@x.com\"}},"
                           "{\"type\":\"mention\",\"text\":\"<at>b\\\"@x.com</"
                           "at>\",\"mentioned\":{\"id\":\"b\\\"@x.com\",\"name\":\"b\\\"@x.com\"}}"
                           "]}}}]}");
    EXPECT_TRUE(nlohmann::json::accept(payload));
}

TEST(TeamsPayload, MentionsSwitchedOffLeaveNoTrace) {
    Teams::Config cfg;
    cfg.mentionRecipients = false;
    Teams teams(cfg);
    Message m;
    m.body = "x";
    m.assignRecipients({user("a@x.com"), user("b@x.com")});
    // Must be reset to 0 even though the message has two recipients.
    std::size_t count = 7;
    const std::string payload = teams.buildPayload(m, count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(payload.find("isSubtle"), std::string::npos);
    EXPECT_EQ(payload.find("entities"), std::string::npos);
    EXPECT_EQ(payload.find("a@x.com"), std::string::npos);
}

TEST(TeamsMask, RedactUrl) {
    // Scheme, host and port stay, and what follows from the first "/", "?" or "#" is replaced by
    // "/...". The path and query of a webhook address act as its key, so they must not reach logs
    // or summaries. Text without a scheme has no part known to be a host and becomes "webhook".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://outlook.office.com:443/webhook/abc/IncomingWebhook/def?x=1", "https://outlook.office.com:443/..."},
        {"https://host.example", "https://host.example/..."},
        {"https://host.example?token=1", "https://host.example/..."},
        {"https://host.example#frag", "https://host.example/..."},
        {"http://10.0.0.1:8080/", "http://10.0.0.1:8080/..."},
        {"host.example/path", "webhook"},
        {"", "webhook"},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(Teams::redactUrl(url), want) << url;
}

// httpPost answers from a script; the waits are recorded, not slept.
class ScriptedTeams : public Teams {
public:
    // Replaces the wait function with one that records the milliseconds, so the retry tests run
    // without delay. The lambda holds this, so a copy of the object would still write to the waits
    // of the first one.
    explicit ScriptedTeams(Config cfg, std::deque<HttpResponse> script)
        : Teams(std::move(cfg)), script_(std::move(script)) {
        sleepMs = [this](int ms) { waits.push_back(ms); };
    }
    HttpResponse httpPost(const std::string& url, const std::string& body,
                          const std::vector<std::string>& headers) override {
        posts.push_back(url);
        lastBody = body;
        lastHeaders = headers;
        // The last response stays in the script and repeats for further posts, so one entry can
        // stand for "always 429". The script must not be empty, because front() on an empty deque
        // is undefined.
        HttpResponse r = script_.front();
        if (script_.size() > 1) script_.pop_front();
        return r;
    }
    // One entry per attempt, retries included, in the order sent.
    std::vector<std::string> posts;
    std::vector<int> waits;
    std::string lastBody;
    std::vector<std::string> lastHeaders;

private:
    std::deque<HttpResponse> script_;
};

HttpResponse status(int s, std::string body = "") { return HttpResponse{s, std::move(body), ""}; }
// Status 0 with an error text stands for a request that got no HTTP response.
HttpResponse broken(std::string error) { return HttpResponse{0, "", std::move(error)}; }

TEST(TeamsRetry, WhichResponsesAreRetriedAndHowOften) {
    // The script plus what is expected from it: the number of posts, the waits between them, and
    // the result kept for the single webhook.
    struct Case {
        std::string name;
        int maxAttempts;
        std::deque<HttpResponse> script;
        std::size_t wantPosts;
        std::vector<int> wantWaits;
        bool wantDelivered;
        int wantStatus;
        std::string wantDetail;
    };
    // 429, 500 to 599 and transport errors are tried again; 199, 302, 404, 499 and 600 are final
    // at once. Waits double from 500 ms and none follows the last attempt, so four attempts wait
    // 500, 1000 and 2000. An attempt limit of 0 or less still sends once. The detail is the
    // response body, or "accepted" when a success has none.
    const std::vector<Case> cases = {
        {"204 empty", 3, {status(204)}, 1, {}, true, 204, "accepted"},
        {"200 body", 3, {status(200, "1")}, 1, {}, true, 200, "1"},
        {"429 always", 3, {status(429, "slow down")}, 3, {500, 1000}, false, 429, "slow down"},
        {"500 then 200", 3, {status(500, "oops"), status(200, "ok")}, 2, {500}, true, 200, "ok"},
        {"503 then 599", 3, {status(503), status(599, "edge")}, 3, {500, 1000}, false, 599, "edge"},
        {"404", 3, {status(404, "gone")}, 1, {}, false, 404, "gone"},
        {"400", 3, {status(400, "bad")}, 1, {}, false, 400, "bad"},
        {"499", 3, {status(499, "x")}, 1, {}, false, 499, "x"},
        {"600", 3, {status(600, "y")}, 1, {}, false, 600, "y"},
        {"302", 3, {status(302, "moved")}, 1, {}, false, 302, "moved"},
        {"199", 3, {status(199, "early")}, 1, {}, false, 199, "early"},
        {"transport",
         3,
         {broken("Couldn't connect to server")},
         3,
         {500, 1000},
         false,
         0,
         "transport error: Couldn't connect to server"},
        {"transport then 202", 3, {broken("Timeout was reached"), status(202)}, 2, {500}, true, 202, "accepted"},
        {"four attempts", 4, {status(502, "bad gateway")}, 4, {500, 1000, 2000}, false, 502, "bad gateway"},
        {"zero attempts", 0, {status(503, "busy")}, 1, {}, false, 503, "busy"},
        {"negative attempts", -2, {broken("x")}, 1, {}, false, 0, "transport error: x"},
    };
    for (const auto& c : cases) {
        Teams::Config cfg;
        cfg.webhookUrls = {"https://h.example/p"};
        cfg.maxAttempts = c.maxAttempts;
        ScriptedTeams teams(cfg, c.script);
        Message m;
        m.body = "hi";
        // One recipient, so the result must report one mention whether or not the delivery worked.
        m.assignRecipients({user("a@x.com")});
        teams.sendMessage(m);
        EXPECT_EQ(teams.posts.size(), c.wantPosts) << c.name;
        EXPECT_EQ(teams.waits, c.wantWaits) << c.name;
        // ASSERT, because the next line reads the first element. Retries do not add results; there
        // is one per webhook.
        ASSERT_EQ(teams.lastResults().size(), 1u) << c.name;
        const auto& r = teams.lastResults()[0];
        EXPECT_EQ(r.delivered, c.wantDelivered) << c.name;
        EXPECT_EQ(r.httpStatus, c.wantStatus) << c.name;
        EXPECT_EQ(r.detail, c.wantDetail) << c.name;
        // The result holds the masked address, while the post itself went to the full one.
        EXPECT_EQ(r.url, "https://h.example/...") << c.name;
        EXPECT_EQ(r.mentionCount, 1u) << c.name;
        EXPECT_EQ(teams.lastHeaders, std::vector<std::string>{"Content-Type: application/json"}) << c.name;
        EXPECT_EQ(teams.lastSendSucceeded(), c.wantDelivered) << c.name;
    }
}

TEST(TeamsSummary, EveryWebhookGetsItsResult) {
    Teams::Config cfg;
    cfg.webhookUrls = {"https://a.example/1", "https://b.example:8443/2?k=v", "no-scheme"};
    // The webhooks share one script: the first takes the 200, the second the 404, and the third
    // gets the transport error, which then repeats for its retries.
    ScriptedTeams teams(cfg, {status(200), status(404, "nope"), broken("Could not resolve host: no-scheme")});
    Message m;
    m.body = "hello";
    teams.sendMessage(m);
    // The transport failure is tried three times; one webhook's failure does not stop the others.
    EXPECT_EQ(teams.posts, (std::vector<std::string>{cfg.webhookUrls[0], cfg.webhookUrls[1], "no-scheme", "no-scheme",
                                                     "no-scheme"}));
    // One delivery out of three is not a success; each webhook has to accept the message.
    EXPECT_FALSE(teams.lastSendSucceeded());
    // The first line counts deliveries, and just the failures are listed after it, each with its
    // masked address, status and detail. "no-scheme" therefore appears as "webhook".
    EXPECT_EQ(teams.lastResultsSummary(),
              "1/3 delivered\n  FAILED [teams] https://b.example:8443/... (HTTP 404): nope"
              "\n  FAILED [teams] webhook (HTTP 0): transport error: Could not resolve host: no-scheme");

    // The next send starts afresh.
    Teams::Config two;
    two.webhookUrls = {"https://a.example/1", "https://c.example/3"};
    // A single scripted 200 serves both webhooks, since the last entry repeats.
    ScriptedTeams ok(two, {status(200)});
    ok.sendMessage(m);
    EXPECT_TRUE(ok.lastSendSucceeded());
    EXPECT_EQ(ok.lastResultsSummary(), "2/2 delivered");
    std::size_t n = 0;
    // Building the payload again from the same message and settings gives the bytes that were
    // posted, so it holds nothing that changes between calls, such as a time.
    EXPECT_EQ(ok.lastBody, ok.buildPayload(m, n));
}

TEST(TeamsSummary, NothingConfigured) {
    ScriptedTeams teams(Teams::Config{}, {status(200)});
    // With no results at all the answer is false, so "nothing sent yet" does not count as success.
    EXPECT_FALSE(teams.lastSendSucceeded());  // no send yet
    Message m;
    m.body = "hello";
    teams.sendMessage(m);
    // Nothing is posted, yet the send leaves one failed result with status 0. That entry is why
    // the summary says 0/1 and why the caller can learn the reason.
    EXPECT_TRUE(teams.posts.empty());
    EXPECT_FALSE(teams.lastSendSucceeded());
    EXPECT_EQ(teams.lastResultsSummary(),
              "0/1 delivered\n  FAILED [teams] webhook (HTTP 0): Teams webhook URL not configured");
}

// A replacement of the settings during a send does not reach that send.
TEST(TeamsConfig, SendKeepsTheSettingsItStartedWith) {
    Teams::Config cfg;
    cfg.webhookUrls = {"https://a.example/1", "https://b.example/2"};
    cfg.title = "first";
    // Replaces the settings from inside the first post, in the middle of the send. setConfig
    // therefore has to return while sendMessage is still running.
    struct Swapping : ScriptedTeams {
        using ScriptedTeams::ScriptedTeams;
        HttpResponse httpPost(const std::string& url, const std::string& body,
                              const std::vector<std::string>& h) override {
            // The new settings have no webhooks, so a send that read them again would lose its
            // second address.
            Config next;
            next.title = "second";
            setConfig(next);
            return ScriptedTeams::httpPost(url, body, h);
        }
    } teams(cfg, {status(200)});
    Message m;
    m.body = "x";
    teams.sendMessage(m);
    // Both original addresses were posted to, although the settings were already replaced during
    // the first post.
    EXPECT_EQ(teams.posts, cfg.webhookUrls);
    // lastBody belongs to the second post, which still carries the title from the start of the
    // send.
    EXPECT_NE(teams.lastBody.find("\"text\":\"first\""), std::string::npos);
    // The replacement did take effect on the object: its title is the new one, and without an
    // address it is no longer ready.
    EXPECT_EQ(teams.config().title, "second");
    EXPECT_FALSE(teams.config().ready());
}

}  // namespace
