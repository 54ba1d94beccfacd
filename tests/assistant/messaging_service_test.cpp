// The real program sends a message to an HTTPS receiver, inside a network and mount namespace of the
// test's own (only loopback up, the test CA standing in for the system bundle).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "../main/ProgramRunner.h"
#include "../server/TestSupport.h"
#include "TrustedCa.h"
#include "WebhookReceiver.h"

using namespace main_test;
using namespace webhook_test;
using testsupport::WsClient;
namespace fs = std::filesystem;

namespace {

TEST(MessagingService, RunsInItsOwnNamespaces) {
    talvek_test::runInOwnNamespaces("MessagingServiceInside.*", talvek_test::kNetworkAndMounts);
}

class MessagingServiceInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!talvek_test::insideOwnNamespaces())
            GTEST_SKIP() << "runs inside the namespace that MessagingService sets up";
        ASSERT_EQ(trustTestCaInsideNamespace(), "");
        RunResult r = runProgram({"--provision", "--admin-password", "Plant-42", "--server-port", "18124"}, dir_.str());
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    // The next text that starts with `prefix`; periodic scan broadcasts and other replies are passed over.
    static std::string until(WsClient& ws, const std::string& prefix) {
        for (int i = 0; i < 50; ++i) {
            auto text = ws.read(std::chrono::seconds(60));
            if (!text) break;
            if (text->rfind(prefix, 0) == 0) return *text;
        }
        return "(none)";
    }
    static std::string reply(WsClient& ws, const std::string& request, const std::string& prefix) {
        EXPECT_TRUE(ws.send(request)) << request;
        return until(ws, prefix);
    }
    WorkDir dir_;
};

TEST_F(MessagingServiceInside, SendsToTheWebhookOverVerifiedTls) {
    Receiver good({Reply{200, "1"}}, "good");
    Receiver wrongHost({Reply{200, "1"}}, "wronghost");
    ::setenv("TEAMS_WEBHOOK_URL", (" " + good.url() + " ,").c_str(), 1);
    ::setenv("TEAMS_ALERT_TITLE", "Plant 42", 1);
    Service service({}, dir_.str());
    ::unsetenv("TEAMS_WEBHOOK_URL");
    ::unsetenv("TEAMS_ALERT_TITLE");
    ASSERT_TRUE(service.waitFor("[Messaging] Teams ready (1 webhook(s))\n")) << service.output();
    ASSERT_TRUE(service.waitFor("Serving on http://0.0.0.0:18124\n")) << service.output();
    // Commands are bound after the listener opens; the Bluetooth line comes after them.
    ASSERT_TRUE(service.waitFor("[Bluetooth] ")) << service.output();

    WsClient ws;
    ASSERT_TRUE(ws.connect(18124));
    EXPECT_EQ(reply(ws, "sendMessage:\nx", "authRequired:"), "authRequired:sendMessage");
    EXPECT_EQ(reply(ws, "login:admin,Plant-42", "loginAck:"), "loginAck:ok,admin");
    EXPECT_EQ(reply(ws, "messageRecipients:add\nop@plant.example", "messageRecipientAck:"),
              "messageRecipientAck:add,op@plant.example");
    EXPECT_EQ(reply(ws, "messageRecipients:add\nquiet@plant.example\n0", "messageRecipientAck:"),
              "messageRecipientAck:add,quiet@plant.example");
    EXPECT_EQ(reply(ws, "messageConfig:get", "messageConfig:"),
              "messageConfig:{\"mentionRecipients\":true,\"teamsReady\":true,\"title\":\"Plant 42\",\"webhookCount\":1,"
              "\"webhooks\":[\"https://127.0.0.1:" +
                  std::to_string(good.port()) + "/\xE2\x80\xA6\"]}");

    EXPECT_EQ(reply(ws, "sendMessage:\nConveyor 3 stopped", "sendMessageAck:"), "sendMessageAck:ok\n1/1 delivered");
    auto reqs = good.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto card = nlohmann::json::parse(reqs[0].body);
    const auto& content = card["attachments"][0]["content"];
    EXPECT_EQ(content["body"][0]["text"], "Plant 42");
    EXPECT_EQ(content["body"][1]["text"], "Conveyor 3 stopped");
    EXPECT_EQ(content["body"][2]["text"], "<at>op@plant.example</at>");
    ASSERT_EQ(content["msteams"]["entities"].size(), 1u);

    // A receiver whose certificate names another host is refused.
    const std::string set = "messageConfig:set\n{\"webhookUrls\":[\"" + wrongHost.url() + "\"]}";
    EXPECT_EQ(
        reply(ws, set, "messageConfig:").rfind("messageConfig:{\"mentionRecipients\":true,\"teamsReady\":true", 0), 0u);
    const std::string failed = reply(ws, "sendMessage:op@plant.example\nagain", "sendMessageAck:");
    EXPECT_EQ(failed.rfind("sendMessageAck:fail\n0/1 delivered\n  FAILED [teams] https://127.0.0.1:" +
                               std::to_string(wrongHost.port()) + "/... (HTTP 0): transport error: SSL",
                           0),
              0u)
        << failed;
    EXPECT_TRUE(wrongHost.requests().empty());
    EXPECT_EQ(good.requests().size(), 1u);

    struct stat st {};
    ASSERT_EQ(::stat((dir_.path() / "cloud_config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The webhook paths (the secret part of a webhook URL) never reach the console.
    EXPECT_EQ(service.output().find("secret-token"), std::string::npos) << service.output();
}

// The file's settings stand over the environment's at the next start.
TEST_F(MessagingServiceInside, FileOverridesEnvironmentAtStart) {
    std::ofstream(dir_.path() / "cloud_config.json") << "{\"messaging\":{\"webhookUrls\":[]}}";
    ::setenv("TEAMS_WEBHOOK_URL", "https://127.0.0.1:9/w", 1);
    Service service({}, dir_.str());
    ::unsetenv("TEAMS_WEBHOOK_URL");
    ASSERT_TRUE(service.waitFor("[Messaging] Teams not configured (0 webhook(s))\n")) << service.output();
    WsClient ws;
    ASSERT_TRUE(service.waitFor("Serving on http://0.0.0.0:18124\n")) << service.output();
    // Commands are bound after the listener opens; the Bluetooth line comes after them.
    ASSERT_TRUE(service.waitFor("[Bluetooth] ")) << service.output();
    ASSERT_TRUE(ws.connect(18124));
    EXPECT_EQ(reply(ws, "login:admin,Plant-42", "loginAck:"), "loginAck:ok,admin");
    EXPECT_EQ(reply(ws, "sendMessage:\nhello", "messageError:"), "messageError:no Teams webhook configured");
}

}  // namespace
