/*
 * Tests the named queries, the rounds that ask them, and the history of answers. Rounds run on a
 * worker thread, so a test registers its callback, provider and queries first, then calls start
 * and runNow, and waits for records or for the end of the round. It calls stop before reading the
 * collected records, because those reads take no lock. The echo server repeats the prompt in its
 * answer, which ties each response to its query.
 */
#include <nlohmann/json.hpp>

#include "OllamaTestSupport.h"

using json = nlohmann::json;

namespace {

// Collects the records handed to the response callback.
struct Collected {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Ollama::ResponseRecord> records;
  // Called from the worker thread while the test thread may be waiting, hence the lock around the
  // push.
  void add(const Ollama::ResponseRecord& r) {
    std::lock_guard<std::mutex> lock(m);
    records.push_back(r);
    cv.notify_all();
  }
  // Returns false after 10 seconds. The condition is "at least n", so surplus records pass here;
  // tests that need an exact number compare the size after stop.
  bool waitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return records.size() >= n; });
  }
};

// Waits for the worker to note the end of its round; the limit only ends a broken run.
bool roundEnded(Ollama& o) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // 0 means that no round has ended yet, so this helper works for the first round of an object and
  // would return at once for a later one.
  while (o.status().lastRoundMs == 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Gives an empty string if the body has no prompt.
std::string promptOf(const StandIn::Request& r) { return json::parse(r.body).value("prompt", ""); }

// The model list gets a fixed reply; any other path gets one JSON line with the prompt behind "re:
// ".
StandIn::Reply echo(const StandIn::Request& r) {
  if (r.path == "/api/tags") return StandIn::Reply{200, {R"({"models":[{"name":"m"}]})"}};
  return StandIn::Reply{200, {json{{"response", "re: " + promptOf(r)}}.dump() + "\n"}};
}

}  // namespace

TEST_F(OllamaTest, SettingAndRemovingQueries) {
  Ollama o(configFor(1));
  // Name and prompt are both trimmed before storing, as the checks below show.
  EXPECT_TRUE(o.setQuery(" b ", " prompt b "));
  EXPECT_TRUE(o.setQuery("a", "first"));
  EXPECT_TRUE(o.setQuery("a", "second"));
  EXPECT_FALSE(o.setQuery("  \t", "x"));
  EXPECT_FALSE(o.setQuery("c", " \r\n"));
  auto q = o.queries();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].name, "a");
  EXPECT_EQ(q[0].prompt, "second");
  EXPECT_EQ(q[1].name, "b");
  EXPECT_EQ(q[1].prompt, "prompt b");

  EXPECT_TRUE(o.removeQuery(" a"));
  EXPECT_FALSE(o.removeQuery("a"));
  EXPECT_FALSE(o.removeQuery("never"));
  ASSERT_EQ(o.queries().size(), 1u);
  // A removed name can be used again and counts as a new entry.
  EXPECT_TRUE(o.setQuery("a", "third"));
  ASSERT_EQ(o.queries().size(), 2u);

  Logger log("ollama", "Logs/Ollama/Queries");
  auto rows = log.getData<Ollama::QueryRecord>(0, std::numeric_limits<std::int64_t>::max());
  // The rows are b, a "first", a "second", the removal of a, and a "third". Refused calls and
  // removals of unknown names write nothing.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_FALSE(rows[3].active);
  EXPECT_EQ(rows[3].prompt, "second");  // the removal repeats the last prompt
}

TEST_F(OllamaTest, RoundAsksInNameOrderAndStoresAnswers) {
  StandIn server(echo);
  Ollama o(configFor(server.port()));
  int prompts = 0;
  o.setContextProvider([&] {
    ++prompts;
    return std::string();
  });
  Collected got;
  o.onResponse([&](const Ollama::ResponseRecord& r) { got.add(r); });
  // Set out of order, so the sequence a, b, c below comes from sorting by name.
  o.setQuery("b", "qb");
  o.setQuery("a", "qa");
  o.setQuery("c", "qc");
  o.start();
  o.runNow();
  ASSERT_TRUE(got.waitFor(3));
  o.stop();
  EXPECT_EQ(prompts, 1);  // one system prompt per round
  ASSERT_EQ(got.records.size(), 3u);
  const char* names[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got.records[i].query, names[i]);
    EXPECT_EQ(got.records[i].prompt, std::string("q") + names[i]);
    EXPECT_EQ(got.records[i].response, std::string("re: q") + names[i]);
    EXPECT_TRUE(got.records[i].scheduled);
    EXPECT_EQ(got.records[i].model, "qwen2.5:0.5b");
  }
  auto h = o.history(2);
  // The limit keeps the newest records but returns them oldest first: of a, b, c the last two are
  // b and c.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].query, "b");
  EXPECT_EQ(h[1].query, "c");
  EXPECT_EQ(o.history(100).size(), 3u);
  EXPECT_TRUE(o.history(0).empty());
  auto s = o.status();
  EXPECT_GT(s.lastRoundMs, 0);
  EXPECT_GT(s.nextRoundMs, 0);
}

TEST_F(OllamaTest, EmptyRoundOnlyNotesItsEnd) {
  Ollama o(configFor(StandIn::closedPort()));
  int prompts = 0;
  o.setContextProvider([&] {
    ++prompts;
    return std::string();
  });
  o.start();
  o.runNow();
  // No query means no record to wait for, so the end of the round is read from the status.
  EXPECT_TRUE(roundEnded(o));
  o.stop();
  EXPECT_GT(o.status().lastRoundMs, 0);
  // Without queries the round does not even build the system prompt.
  EXPECT_EQ(prompts, 0);
  EXPECT_TRUE(o.history(10).empty());
}

TEST_F(OllamaTest, ServiceDownEndsTheRoundAfterTheFirstQuery) {
  Ollama o(configFor(StandIn::closedPort()));
  Collected got;
  o.onResponse([&](const Ollama::ResponseRecord& r) { got.add(r); });
  for (const char* n : {"a", "b", "c"}) o.setQuery(n, "q");
  o.start();
  o.runNow();
  ASSERT_TRUE(got.waitFor(1));
  // One record alone would not prove that b and c were skipped; they could still be on their way
  // until the round has ended.
  EXPECT_TRUE(roundEnded(o));
  o.stop();
  ASSERT_EQ(got.records.size(), 1u);
  // A failed question is stored like an answer, with the reason behind "[error] ".
  EXPECT_EQ(got.records[0].response, "[error] ollama unreachable: Couldn't connect to server");
  EXPECT_EQ(o.history(10).size(), 1u);
  EXPECT_GT(o.status().lastRoundMs, 0);
}

TEST_F(OllamaTest, HttpErrorsDoNotEndTheRound) {
  // The service does answer, only with an error, so the round goes on and each of the three
  // queries gets its record.
  StandIn server([](const StandIn::Request&) { return StandIn::Reply{500, {}}; });
  Ollama o(configFor(server.port()));
  Collected got;
  o.onResponse([&](const Ollama::ResponseRecord& r) { got.add(r); });
  for (const char* n : {"a", "b", "c"}) o.setQuery(n, "q");
  o.start();
  o.runNow();
  ASSERT_TRUE(got.waitFor(3));
  o.stop();
  for (const auto& r : got.records) EXPECT_EQ(r.response, "[error] HTTP 500");
}

TEST_F(OllamaTest, RunNowDuringARoundRunsAnotherRound) {
  std::atomic<int> generated{0};
  StandIn server([&](const StandIn::Request& r) {
    auto reply = echo(r);
    // Holds back the first reply for 300 ms so that the second runNow arrives while the round is
    // still busy.
    if (generated++ == 0) reply.pause = std::chrono::milliseconds(300);
    return reply;
  });
  Ollama o(configFor(server.port()));
  Collected got;
  o.onResponse([&](const Ollama::ResponseRecord& r) { got.add(r); });
  o.setQuery("a", "qa");
  o.setQuery("b", "qb");
  o.start();
  o.runNow();
  ASSERT_TRUE(server.waitForRequests(1));
  o.runNow();  // arrives while the first generation streams
  // Two rounds of two queries: a, b, a, b. The second request is kept until the first round is
  // over and is not lost.
  ASSERT_TRUE(got.waitFor(4));
  o.stop();
  EXPECT_EQ(got.records.size(), 4u);
  EXPECT_EQ(got.records[2].query, "a");
  EXPECT_EQ(got.records[3].query, "b");
}

TEST_F(OllamaTest, StopEndsAGenerationThatNeverAnswers) {
  StandIn server([](const StandIn::Request&) {
    StandIn::Reply r;
    r.hang = true;
    return r;
  });
  Ollama o(configFor(server.port()));  // no time-out at all
  Collected got;
  o.onResponse([&](const Ollama::ResponseRecord& r) { got.add(r); });
  o.setQuery("a", "q");
  o.setQuery("b", "q");
  o.start();
  o.runNow();
  // Makes sure that the generation is under way; otherwise stop might find an idle worker and
  // prove nothing.
  ASSERT_TRUE(server.waitForRequests(1));
  o.stop();  // must return although the service never answers
  ASSERT_EQ(got.records.size(), 1u);
  // Just the prefix is compared, as the rest is the transport's own wording for an aborted
  // transfer.
  EXPECT_EQ(got.records[0].response.rfind("[error] ollama unreachable: ", 0), 0u);
  EXPECT_EQ(server.requests().size(), 1u);  // b is not asked after the stop
}

TEST_F(OllamaTest, OperatorQuestionsAreStored) {
  StandIn server(echo);
  Ollama o(configFor(server.port()));
  std::string streamed;
  auto a = o.ask("how hot?", [&](const std::string& p, bool) { streamed += p; });
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(streamed, "re: how hot?");
  // query returns an answer like ask does but leaves no record, which is why the history below has
  // two entries and not three.
  EXPECT_FALSE(o.query("not stored", nullptr).text.empty());
  Ollama down(configFor(StandIn::closedPort()));
  auto failed = down.ask("and now?", nullptr);
  EXPECT_FALSE(failed.ok);
  auto h = o.history(10);
  // The failed question went through the other object, yet it appears in the history of this one:
  // both read the same stored records.
  ASSERT_EQ(h.size(), 2u);
  // An empty query name together with scheduled being false marks a question from an operator.
  EXPECT_EQ(h[0].query, "");
  EXPECT_EQ(h[0].prompt, "how hot?");
  EXPECT_EQ(h[0].response, "re: how hot?");
  EXPECT_FALSE(h[0].scheduled);
  EXPECT_EQ(h[1].prompt, "and now?");
  EXPECT_EQ(h[1].response, "[error] ollama unreachable: Couldn't connect to server");
  EXPECT_FALSE(h[1].scheduled);
}
