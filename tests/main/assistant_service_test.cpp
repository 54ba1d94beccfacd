// The real program with its assistant pointed at a stand-in language-model service on loopback:
// the start-up line, a question answered over WebSocket, scheduled answers broadcast only to
// clients that logged in, and every sub-command of "inquiry" answered in its own form.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <regex>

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

// Provisions `dir` with an administrator and starts the program there, its assistant at the stand-in
// with the model "tiny"; null when provisioning failed.
std::unique_ptr<Service> startWithAssistant(WorkDir& dir, int serverPort, const StandIn& standIn) {
  if (runProgram({"--provision", "--admin-password", "Plant-42", "--server-port", std::to_string(serverPort)},
                 dir.str())
          .exitCode != 0)
    return nullptr;
  ::setenv("OLLAMA_HOST", ("127.0.0.1:" + std::to_string(standIn.port())).c_str(), 1);
  ::setenv("OLLAMA_MODEL", "tiny", 1);
  auto service = std::make_unique<Service>(std::vector<std::string>{}, dir.str());
  ::unsetenv("OLLAMA_HOST");
  ::unsetenv("OLLAMA_MODEL");
  return service;
}

TEST(AssistantServiceInside, AsksAndBroadcastsThroughTheRealProgram) {
  if (!insideTestNamespace()) GTEST_SKIP() << "runs inside the namespace that AssistantService sets up";
  StandIn standIn([](const StandIn::Request& r) {
    if (r.path == "/api/tags") return StandIn::Reply{200, {R"({"models":[{"name":"tiny"}]})"}};
    auto prompt = nlohmann::json::parse(r.body).value("prompt", "");
    return StandIn::Reply{200, {"{\"response\":\"ans", "wer to " + prompt + "\"}\n"}};
  });
  WorkDir dir;
  auto started = startWithAssistant(dir, 18140, standIn);
  ASSERT_TRUE(started);
  Service& service = *started;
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
}

// A reply pattern: the text as written, except that <n> stands for a decimal number.
std::regex replyPattern(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  std::string escaped = std::regex_replace(text, special, R"(\$&)");
  return std::regex(std::regex_replace(escaped, std::regex("<n>"), R"(\d+)"));
}

TEST(AssistantServiceInside, EverySubCommandOfInquiryGetsItsReply) {
  if (!insideTestNamespace()) GTEST_SKIP() << "runs inside the namespace that AssistantService sets up";
  std::mutex mutex;
  std::string system;
  StandIn standIn([&](const StandIn::Request& r) {
    if (r.path == "/api/tags") return StandIn::Reply{200, {R"({"models":[{"name":"tiny"}]})"}};
    auto request = nlohmann::json::parse(r.body);
    {
      std::lock_guard<std::mutex> lock(mutex);
      system = request.value("system", "");
    }
    return StandIn::Reply{200, {"{\"response\":\"answer to " + request.value("prompt", "") + "\"}\n"}};
  });
  WorkDir dir;
  auto service = startWithAssistant(dir, 18141, standIn);
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->waitFor("[Bluetooth] ")) << service->output();

  WsClient ws;
  ASSERT_TRUE(ws.connect(18141));
  ASSERT_TRUE(ws.send("login:admin,Plant-42"));
  ASSERT_EQ(next(ws), "loginAck:ok,admin");

  const std::string status = R"(inquiryStatus:{"baseUrl":"http://127.0.0.1:)" + std::to_string(standIn.port()) +
                             R"(","busy":false,"lastError":"","lastRoundMs":<n>,"model":")";
  const std::string rest = R"(","models":["tiny"],"nextRoundMs":<n>,"reachable":true,"roundIntervalMs":300000})";
  const std::string answer =
      R"({"durationMs":<n>,"model":"tiny","prompt":"valves","query":"","response":"answer to valves",)"
      R"("scheduled":false,"timestampMs":<n>})";
  const std::string knowledge = R"(,"maxFileBytes":262144,"text":"Pumps run at night."})";
  struct Case {
    std::string payload;
    std::vector<std::string> replies;
  };
  // Queries are added and removed before "runNow", so its round broadcasts nothing.
  const Case cases[] = {
      {"status", {status + "tiny" + rest}},
      {"queries", {"inquiryQueries:[]"}},
      {"knowledge", {R"(inquiryKnowledge:{"files":[],"maxFileBytes":262144,"text":""})"}},
      {"ask\nvalves", {R"(inquiryStream:{"text":"answer to valves","thinking":false})", "inquiryAnswer:" + answer}},
      {"history\n1", {"inquiryHistory:[" + answer + "]"}},
      {"setModel\nsmall", {status + "small" + rest}},
      {"setQuery\nnight\ncheck", {R"(inquiryQueries:[{"name":"night","prompt":"check"}])"}},
      {"removeQuery\nnight", {"inquiryQueries:[]"}},
      {"runNow", {"inquiryAck:runNow"}},
      {"setKnowledge\nPumps run at night.", {R"(inquiryKnowledge:{"files":[])" + knowledge}},
      {"addFile\nnotes.txt\nvalve 3 sticks",
       {R"(inquiryKnowledge:{"files":[{"bytes":14,"name":"notes.txt"}])" + knowledge}},
      {"removeFile\nnotes.txt", {R"(inquiryKnowledge:{"files":[])" + knowledge}},
      {"frobnicate", {"inquiryError:unknown command frobnicate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    ASSERT_TRUE(ws.send("inquiry:" + c.payload));
    for (const auto& expected : c.replies) {
      std::string got = next(ws);
      EXPECT_TRUE(std::regex_match(got, replyPattern(expected))) << got << "\nexpected " << expected;
    }
  }
  // The question went out with the live device state in its system prompt.
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_NE(system.find("\n## Live device state\nSnapshot taken "), std::string::npos) << system;
}

}  // namespace
