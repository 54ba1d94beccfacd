// The real program with its assistant pointed at a stand-in language-model service on loopback:
// the start-up line, a question answered over WebSocket, and scheduled answers broadcast only to
// clients that logged in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../assistant/ollama/StandIn.h"
#include "../network/NamespaceLab.h"
#include "../server/TestSupport.h"
#include "ProgramRunner.h"

using namespace main_test;
using namespace network_test;
using testsupport::WsClient;

namespace {

TEST(AssistantService, RunsInItsOwnNamespaces) {
  if (insideTestNamespace()) GTEST_SKIP() << "the outer run only";
  std::string why = namespaceUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(runSelfInNamespace(std::string(TALVEK_BINARY_DIR) + "/tests/main/main_assistant_service_test",
                               "AssistantServiceInside.*", true),
            0)
      << "a test inside the namespace failed (its output is above)";
}

// The next text that is not a periodic scan broadcast.
std::string next(WsClient& ws, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  for (int i = 0; i < 20; ++i) {
    auto text = ws.read(timeout);
    if (!text) break;
    if (text->rfind("scanResult:", 0) != 0) return *text;
  }
  return "<no reply>";
}

TEST(AssistantServiceInside, AsksAndBroadcastsThroughTheRealProgram) {
  if (!insideTestNamespace()) GTEST_SKIP() << "runs inside the namespace that AssistantService sets up";
  StandIn standIn([](const StandIn::Request& r) {
    if (r.path == "/api/tags") return StandIn::Reply{200, {R"({"models":[{"name":"tiny"}]})"}};
    auto prompt = nlohmann::json::parse(r.body).value("prompt", "");
    return StandIn::Reply{200, {"{\"response\":\"ans", "wer to " + prompt + "\"}\n"}};
  });
  WorkDir dir;
  ASSERT_EQ(runProgram({"--provision", "--admin-password", "Plant-42", "--server-port", "18140"}, dir.str()).exitCode,
            0);
  ::setenv("OLLAMA_HOST", ("127.0.0.1:" + std::to_string(standIn.port())).c_str(), 1);
  ::setenv("OLLAMA_MODEL", "tiny", 1);
  Service service({}, dir.str());
  ASSERT_TRUE(service.waitFor("Serving on http://0.0.0.0:18140\n")) << service.output();
  // Commands are bound after the listener opens; the Bluetooth line comes after them.
  ASSERT_TRUE(service.waitFor("[Bluetooth] ")) << service.output();
  ASSERT_TRUE(service.waitFor("[Ollama] http://127.0.0.1:" + std::to_string(standIn.port()) + " model tiny\n"))
      << service.output();

  WsClient admin, stranger;
  ASSERT_TRUE(admin.connect(18140));
  ASSERT_TRUE(stranger.connect(18140));
  ASSERT_TRUE(admin.send("inquiry:queries"));
  EXPECT_EQ(next(admin), "authRequired:inquiry");
  ASSERT_TRUE(admin.send("login:admin,Plant-42"));
  EXPECT_EQ(next(admin), "loginAck:ok,admin");

  ASSERT_TRUE(admin.send("inquiry:ask\npumps"));
  EXPECT_EQ(next(admin), R"(inquiryStream:{"text":"answer to pumps","thinking":false})");
  std::string answer = next(admin);
  ASSERT_EQ(answer.rfind("inquiryAnswer:", 0), 0u) << answer;
  EXPECT_EQ(nlohmann::json::parse(answer.substr(14)).at("response"), "answer to pumps");

  ASSERT_TRUE(admin.send("inquiry:setQuery\nmorning\nstatus"));
  EXPECT_EQ(next(admin), R"(inquiryQueries:[{"name":"morning","prompt":"status"}])");
  ASSERT_TRUE(admin.send("inquiry:runNow"));
  EXPECT_EQ(next(admin), "inquiryAck:runNow");
  std::string broadcast = next(admin);
  ASSERT_EQ(broadcast.rfind("inquiryResponse:", 0), 0u) << broadcast;
  auto r = nlohmann::json::parse(broadcast.substr(16));
  EXPECT_EQ(r.at("query"), "morning");
  EXPECT_EQ(r.at("response"), "answer to status");
  EXPECT_EQ(r.at("scheduled"), true);
  // The client that never logged in hears nothing of it.
  EXPECT_EQ(next(stranger, std::chrono::milliseconds(1500)), "<no reply>");
  ::unsetenv("OLLAMA_HOST");
  ::unsetenv("OLLAMA_MODEL");
}

}  // namespace
