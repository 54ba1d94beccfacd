// Posts over real libcurl to HTTPS receivers on 127.0.0.1, inside a network and mount namespace of the
// test's own in which the test CA is the system's trusted bundle.
#include <gtest/gtest.h>

#include <chrono>

#include "TrustedCa.h"
#include "WebhookReceiver.h"
#include "assistant/Teams.h"

using namespace webhook_test;

namespace {

// Sends messages through Teams to a scripted HTTPS receiver and checks what arrived, what was
// reported and which pauses were asked for between attempts. The one test here runs the
// WebhookTlsInside tests in namespaces of their own; started elsewhere, those skip themselves. A
// test there hands send() an address, then compares the result with the receiver's record and the
// recorded waits.
TEST(WebhookTls, RunsInItsOwnNamespaces) {
    talvek_test::runInOwnNamespaces("WebhookTlsInside.*", talvek_test::kNetworkAndMounts);
}

class WebhookTlsInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!talvek_test::insideOwnNamespaces()) GTEST_SKIP() << "runs inside the namespace that WebhookTls sets up";
        // An empty string means the test CA is trusted; other text is the reason it is not, and
        // ends the test before a send could fail for the wrong cause.
        const std::string why = trustTestCaInsideNamespace();
        ASSERT_EQ(why, "");
    }
    // Sends one message to `url` and returns the one result; waits are not slept.
    Teams::Result send(const std::string& url, int timeoutSeconds = 15, int maxAttempts = 3) {
        Teams::Config cfg;
        cfg.webhookUrls = {url};
        cfg.timeoutSeconds = timeoutSeconds;
        cfg.maxAttempts = maxAttempts;
        teams = std::make_unique<Teams>(cfg);
        // Set before sendMessage so that retry pauses land in waits. The list grows over several
        // sends, so a test that sends more than once has to clear it before comparing it.
        teams->sleepMs = [this](int ms) { waits.push_back(ms); };
        Message m;
        m.body = "Line 2 stopped: \"overcurrent\"";
        m.assignRecipients({User{false, true, "op@plant.example", ""}});
        teams->sendMessage(m);
        // Built from the same message by the same object, so a match with the received body shows
        // that transport changed nothing, not that the card itself is right.
        expectedBody = teams->buildPayload(m, mentions);
        // gtest's ASSERT macros need a void function, so the count is only expected here, and an
        // empty list yields a default Result instead of an index out of range.
        EXPECT_EQ(teams->lastResults().size(), 1u);
        return teams->lastResults().empty() ? Teams::Result{} : teams->lastResults()[0];
    }
    std::unique_ptr<Teams> teams;
    std::vector<int> waits;
    std::string expectedBody;
    std::size_t mentions = 0;
};

TEST_F(WebhookTlsInside, DeliveredCardArrivesByteForByte) {
    Receiver rx({Reply{204, ""}}, "good");
    const auto r = send(rx.url());
    EXPECT_TRUE(r.delivered) << r.detail;
    EXPECT_EQ(r.httpStatus, 204);
    EXPECT_EQ(r.detail, "accepted");
    EXPECT_EQ(r.mentionCount, 1u);
    // The reported address keeps host and port but replaces the path and query, which hold the
    // token.
    EXPECT_EQ(r.url, "https://127.0.0.1:" + std::to_string(rx.port()) + "/...");
    EXPECT_EQ(teams->lastResultsSummary(), "1/1 delivered");
    const auto reqs = rx.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].head.rfind("POST /webhook/secret-token?sig=abc HTTP/1.1\r\n", 0), 0u) << reqs[0].head;
    EXPECT_NE(reqs[0].head.find("\r\nContent-Type: application/json"), std::string::npos) << reqs[0].head;
    EXPECT_EQ(reqs[0].body, expectedBody);
    EXPECT_TRUE(waits.empty());
}

TEST_F(WebhookTlsInside, StatusesRetriedOrNot) {
    struct Case {
        std::vector<Reply> script;
        std::size_t wantPosts;
        bool wantDelivered;
        int wantStatus;
        std::string wantDetail;
    };
    // send() allows three attempts. The single 429 reply is expected for all three posts, while
    // 503 followed by 200 stops at the second post and reports that last answer. The 404 and 400
    // rows end after one post.
    const std::vector<Case> cases = {
        {{Reply{200, "1"}}, 1, true, 200, "1"},
        {{Reply{429, "Too many"}}, 3, false, 429, "Too many"},
        {{Reply{503, "busy"}, Reply{200, "ok"}}, 2, true, 200, "ok"},
        {{Reply{404, "no such webhook"}}, 1, false, 404, "no such webhook"},
        {{Reply{400, "bad card"}}, 1, false, 400, "bad card"},
        // Redirects are not followed, whatever they point at.
        {{Reply{302, "moved", "Location: ftp://127.0.0.1/x\r\n"}}, 1, false, 302, "moved"},
        {{Reply{307, "moved", "Location: /elsewhere\r\n"}}, 1, false, 307, "moved"},
    };
    for (const auto& c : cases) {
        Receiver rx(c.script, "good");
        waits.clear();
        const auto r = send(rx.url());
        EXPECT_EQ(rx.requests().size(), c.wantPosts) << c.wantDetail;
        EXPECT_EQ(r.delivered, c.wantDelivered) << c.wantDetail;
        EXPECT_EQ(r.httpStatus, c.wantStatus) << c.wantDetail;
        EXPECT_EQ(r.detail, c.wantDetail);
    }
}

TEST_F(WebhookTlsInside, CertificatesThatMustFail) {
    for (const char* cert : {"wronghost", "self"}) {
        Receiver rx({Reply{200, "should not arrive"}}, cert);
        waits.clear();
        const auto r = send(rx.url());
        EXPECT_FALSE(r.delivered) << cert;
        // The handshake fails before any HTTP is sent, so there is no status and no recorded
        // request, although the receiver counts three connections.
        EXPECT_EQ(r.httpStatus, 0) << cert;
        EXPECT_EQ(r.detail.rfind("transport error: ", 0), 0u) << r.detail;
        EXPECT_NE(r.detail.find("SSL"), std::string::npos) << r.detail;
        EXPECT_TRUE(rx.requests().empty()) << cert;
        EXPECT_EQ(rx.connections(), 3) << cert;  // a transport failure is retried
        // Three attempts have two pauses between them, the second twice the first.
        EXPECT_EQ(waits, (std::vector<int>{500, 1000})) << cert;
    }
}

TEST_F(WebhookTlsInside, OnlyWebProtocols) {
    for (const std::string url : {"ftp://127.0.0.1:1/x", "file:///etc/hostname", "gopher://127.0.0.1/x"}) {
        // One attempt is enough, as the scheme itself is refused; a connection error here would
        // mean that libcurl had accepted it and gone on to the host.
        const auto r = send(url, 15, 1);
        EXPECT_FALSE(r.delivered) << url;
        EXPECT_EQ(r.detail, "transport error: Unsupported protocol") << url;
    }
}

TEST_F(WebhookTlsInside, NobodyListening) {
    int port = 0;
    {
        // The receiver lives just long enough to be given a port; leaving the block destroys it,
        // so the later connection finds that port closed.
        Receiver gone({}, "good");
        port = gone.port();
    }
    const auto r = send("https://127.0.0.1:" + std::to_string(port) + "/w");
    EXPECT_EQ(r.detail, "transport error: Couldn't connect to server");
    EXPECT_EQ(waits, (std::vector<int>{500, 1000}));
    EXPECT_EQ(teams->lastResultsSummary(), "0/1 delivered\n  FAILED [teams] https://127.0.0.1:" + std::to_string(port) +
                                               "/... (HTTP 0): transport error: Couldn't connect to server");
}

TEST_F(WebhookTlsInside, HangingReceiverIsCutOff) {
    Receiver rx({Reply{200, "", "", true}}, "good");
    const auto start = std::chrono::steady_clock::now();
    const auto r = send(rx.url(), 1, 2);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.delivered);
    EXPECT_EQ(r.detail, "transport error: Timeout was reached");
    EXPECT_EQ(rx.requests().size(), 2u);  // a time-out is retried
    EXPECT_EQ(waits, std::vector<int>{500});
    // Two one-second attempts, far below the 15 s default; generous for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
