/*
 * Checks how Ollama talks to its HTTP service and where its settings come from. Most tests start a
 * StandIn server whose handler returns a status and a body in pieces, point an Ollama at its port,
 * and compare the answer, the error text and sometimes the recorded requests. Handlers that walk
 * through a case table rely on one request per call, in table order. The two settings tests use
 * process environment variables instead, and one of them also reads the settings log back from
 * disk.
 */
#include <nlohmann/json.hpp>

#include "OllamaTestSupport.h"

using json = nlohmann::json;

namespace {

// One row: the variables to set in an otherwise cleared environment, followed by the settings
// expected from them.
struct EnvCase {
  const char* what;
  std::vector<std::pair<const char*, const char*>> vars;
  std::string host;
  int port;
  int timeout;
  int threads;  // -1: the machine's default
  std::string model;
};

}  // namespace

TEST_F(OllamaTest, SettingsFromTheEnvironment) {
  // A port is read from its leading number: "8080x" gives 8080 and "  +81" gives 81, while no
  // digits or an overflow give the default 11434. A port inside OLLAMA_HOST beats OLLAMA_PORT. If
  // the part after the colon is missing or too large, the whole text stays the host, and for
  // "box:" the separate port 12 applies.
  const std::vector<EnvCase> cases = {
      {"nothing set", {}, "127.0.0.1", 11434, 0, -1, "qwen2.5:0.5b"},
      {"empty values keep defaults",
       {{"OLLAMA_PORT", ""}, {"OLLAMA_HOST", ""}, {"OLLAMA_MODEL", ""}},
       "127.0.0.1",
       11434,
       0,
       -1,
       "qwen2.5:0.5b"},
      {"digits then junk", {{"OLLAMA_PORT", "8080x"}}, "127.0.0.1", 8080, 0, -1, "qwen2.5:0.5b"},
      {"no number", {{"OLLAMA_PORT", "abc"}}, "127.0.0.1", 11434, 0, -1, "qwen2.5:0.5b"},
      {"out of range", {{"OLLAMA_PORT", "99999999999"}}, "127.0.0.1", 11434, 0, -1, "qwen2.5:0.5b"},
      {"blank and sign", {{"OLLAMA_PORT", "  +81"}}, "127.0.0.1", 81, 0, -1, "qwen2.5:0.5b"},
      {"host with port wins over port",
       {{"OLLAMA_HOST", "10.0.0.5:11500"}, {"OLLAMA_PORT", "1"}},
       "10.0.0.5",
       11500,
       0,
       -1,
       "qwen2.5:0.5b"},
      {"colon at the end stays", {{"OLLAMA_HOST", "box:"}, {"OLLAMA_PORT", "12"}}, "box:", 12, 0, -1, "qwen2.5:0.5b"},
      {"bracketed address", {{"OLLAMA_HOST", "[fd00::1]:8080"}}, "[fd00::1]", 8080, 0, -1, "qwen2.5:0.5b"},
      {"host port too large", {{"OLLAMA_HOST", "box:99999999999"}}, "box:99999999999", 11434, 0, -1, "qwen2.5:0.5b"},
      {"negative time-out, no threads, model verbatim",
       {{"OLLAMA_TIMEOUT_SECONDS", "-5"}, {"OLLAMA_THREADS", "0"}, {"OLLAMA_MODEL", " llama3 "}},
       "127.0.0.1",
       11434,
       -5,
       0,
       " llama3 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the machine or the previous case has set; otherwise a row that leaves a variable
    // out would not test its default.
    for (const char* v : {"OLLAMA_HOST", "OLLAMA_PORT", "OLLAMA_MODEL", "OLLAMA_TIMEOUT_SECONDS", "OLLAMA_THREADS"})
      ::unsetenv(v);
    for (const auto& [k, v] : c.vars) ::setenv(k, v, 1);
    auto cfg = Ollama::Config::fromEnv();
    EXPECT_EQ(cfg.host, c.host);
    EXPECT_EQ(cfg.port, c.port);
    EXPECT_EQ(cfg.timeoutSeconds, c.timeout);
    // The default depends on the machine, so -1 is swapped for it here. 0 is a value of its own
    // and must come through unchanged.
    EXPECT_EQ(cfg.threads, c.threads < 0 ? Ollama::Config::defaultThreads() : c.threads);
    EXPECT_EQ(cfg.model, c.model);
    // None of the variables in the table affects these two, so they hold for each row.
    EXPECT_EQ(cfg.numPredict, 300);
    EXPECT_EQ(cfg.keepAlive, "30m");
  }
  EXPECT_GE(Ollama::Config::defaultThreads(), 1);
  ::setenv("OLLAMA_HOST", "10.0.0.5:11500", 1);
  Ollama o(Ollama::Config::fromEnv());
  EXPECT_EQ(o.baseUrl(), "http://10.0.0.5:11500");
}

TEST_F(OllamaTest, StoredModelWinsOverTheEnvironmentOnRestart) {
  ::setenv("OLLAMA_MODEL", "from-env", 1);
  // Opens the log anew on each call and asks for the widest time range, so it sees what is on disk
  // and not what an Ollama holds in memory.
  auto settingsRows = [] {
    Logger log("ollama", "Logs/Ollama/Settings");
    return log.getData<Ollama::SettingRecord>(0, std::numeric_limits<std::int64_t>::max());
  };
  {
    Ollama o(Ollama::Config::fromEnv());
    EXPECT_EQ(o.model(), "from-env");
    o.setModel("  from-env ");  // the current model between blanks: nothing written
    EXPECT_TRUE(settingsRows().empty());
    // A name of blanks is ignored; the current model stays.
    o.setModel("   ");
    EXPECT_EQ(o.model(), "from-env");
    o.setModel(" chosen ");
    EXPECT_EQ(o.model(), "chosen");
  }
  auto rows = settingsRows();
  // Of the three calls to setModel only the last one changed anything, so there is one row,
  // holding the trimmed name.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key, "model");
  EXPECT_EQ(rows[0].value, "chosen");
  // The first object ended with its block, so this one stands for a restart. The environment still
  // says "from-env", but the stored row takes precedence.
  Ollama again(Ollama::Config::fromEnv());
  EXPECT_EQ(again.model(), "chosen");
  EXPECT_TRUE(std::filesystem::is_directory("Knowledge"));
}

TEST_F(OllamaTest, StreamedChunksSplitAtOddPlacesAreAssembled) {
  StandIn server([](const StandIn::Request& req) {
    StandIn::Reply r;
    if (req.path == "/api/tags") return StandIn::Reply{200, {"{\"models\":[]}"}};
    // Lines are put together across pieces, so "{\"respo" and "nse\":\"Hel\"}" form one object.
    // Blank lines, text that isn't JSON and a bare array are skipped. A field of the wrong type
    // adds nothing, and with "thinking":5 the response in the same object is dropped too. The last
    // line has no newline and still counts.
    r.pieces = {"{\"respo", "nse\":\"Hel\"}\n{\"thinking\":\"hm\",\"response\":\"lo\"}", "\n\n  \r\nnot json\n[1]\n",
                "{\"response\":7}\n{\"thi",
                "nking\":5,\"response\":\"lost\"}\r\n{\"response\":\" world \",\"done\":true}"};
    return r;
  });
  Ollama o(configFor(server.port()));
  // The flag is true for thinking text and false for answer text.
  std::vector<std::pair<std::string, bool>> chunks;
  auto a = o.generate("SYS", "why?", [&](const std::string& p, bool t) { chunks.emplace_back(p, t); });
  ASSERT_TRUE(a.ok) << a.error;
  // The parts add up to "Hello world " with a blank at the end; the final text is trimmed, while
  // the chunks below keep their blanks.
  EXPECT_EQ(a.text, "Hello world");
  EXPECT_EQ(a.thinking, "hm");
  EXPECT_EQ(a.model, "qwen2.5:0.5b");
  // The line that carries both fields reports its thinking before its response.
  std::vector<std::pair<std::string, bool>> want = {{"Hel", false}, {"hm", true}, {"lo", false}, {" world ", false}};
  EXPECT_EQ(chunks, want);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/generate");
  // The JSON library keeps object keys sorted, which makes the body predictable enough to compare
  // as a string.
  EXPECT_EQ(reqs[0].body,
            "{\"keep_alive\":\"30m\",\"model\":\"qwen2.5:0.5b\",\"options\":{\"num_predict\":300,\"num_thread\":2},"
            "\"prompt\":\"why?\",\"stream\":true,\"system\":\"SYS\"}");
  EXPECT_EQ(o.status().lastError, "");
}

TEST_F(OllamaTest, NoThreadOptionAndTextThatIsNotUtf8) {
  StandIn server([](const StandIn::Request&) { return StandIn::Reply{200, {"{\"response\":\"ok\"}\n"}}; });
  auto cfg = configFor(server.port());
  // With 0 threads the option is left out of the request, so the choice stays with the service.
  cfg.threads = 0;
  Ollama o(cfg);
  // A lone 0xff and a cut-off two-byte sequence are each replaced by U+FFFD, the bytes EF BF BD.
  // Without this the JSON library would throw while writing the body.
  auto a = o.generate("s\xff", "q\xc3", nullptr);
  EXPECT_TRUE(a.ok) << a.error;
  auto body = json::parse(server.requests().at(0).body);
  EXPECT_FALSE(body["options"].contains("num_thread"));
  EXPECT_EQ(body["system"], "s\xEF\xBF\xBD");
  EXPECT_EQ(body["prompt"], "q\xEF\xBF\xBD");
}

TEST_F(OllamaTest, ErrorReplies) {
  struct Case {
    int status;
    std::vector<std::string> pieces;
    std::string error;
  };
  // A string under "error" supplies the message; otherwise the raw body is used, and an empty body
  // leaves just the status. An error inside a 200 stream also fails the answer: the last one,
  // "model gone", wins over "first", and the partial text is discarded.
  const std::vector<Case> cases = {
      {404, {"{\"error\":\"E\"}"}, "HTTP 404: E"},
      {500, {}, "HTTP 500"},
      {502, {"Bad Gateway"}, "HTTP 502: Bad Gateway"},
      {500, {"{\"other\":1}"}, "HTTP 500: {\"other\":1}"},
      {500, {"{\"error\":3}"}, "HTTP 500: {\"error\":3}"},
      {200, {"{\"response\":\"partial\"}\n{\"error\":\"first\"}\n", "{\"error\":\"model gone\"}\n"}, "model gone"},
  };
  std::size_t next = 0;
  // Hands out the cases in step with the loop below. A second request for the same question would
  // shift each later case.
  StandIn server([&](const StandIn::Request&) {
    const auto& c = cases.at(next++);
    return StandIn::Reply{c.status, c.pieces};
  });
  Ollama o(configFor(server.port()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto a = o.generate("s", "q", nullptr);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(a.text, "");
  }
}

TEST_F(OllamaTest, HangingServerTimesOut) {
  StandIn server([](const StandIn::Request& r) {
    StandIn::Reply reply{200, {"{\"models\":[]}"}};
    // Only the generation hangs; the model list still answers, so status() below works normally.
    reply.hang = r.path == "/api/generate";
    return reply;
  });
  Ollama o(configFor(server.port(), 1));
  auto a = o.generate("s", "q", nullptr);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "ollama unreachable: Timeout was reached");
  auto s = o.status();
  EXPECT_FALSE(s.busy);
  // The model list succeeded in between and did not clear the error of the generation.
  EXPECT_EQ(s.lastError, "ollama unreachable: Timeout was reached");
}

TEST_F(OllamaTest, ServerDownIsUnreachable) {
  Ollama o(configFor(StandIn::closedPort()));
  auto a = o.generate("s", "q", nullptr);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "ollama unreachable: Couldn't connect to server");
  auto s = o.status();
  EXPECT_FALSE(s.reachable);
  EXPECT_TRUE(s.models.empty());
  // This text has no "ollama unreachable: " prefix: it comes from the failed model list inside
  // status(), which replaced the error left by generate.
  EXPECT_EQ(s.lastError, "Couldn't connect to server");
  // rfind with position 0 tests for a prefix; the port that follows differs between runs.
  EXPECT_EQ(s.baseUrl.rfind("http://127.0.0.1:", 0), 0u);
}

TEST_F(OllamaTest, ModelList) {
  struct Case {
    int status;
    std::string body;
    std::vector<std::string> names;
    std::string errorPrefix;
  };
  // Names come back sorted, and entries with an empty or missing name are skipped. A name that
  // isn't a string ends the reading with an error, but the names before it are kept: z, c, 5 gives
  // c and z.
  const std::vector<Case> cases = {
      {200, R"({"models":[{"name":"b"},{"name":""},{"name":"a"},{"size":1}]})", {"a", "b"}, ""},
      {200, R"({})", {}, ""},
      {200, "not json", {}, "bad /api/tags reply: "},
      {200, R"({"models":[{"name":"z"},{"name":"c"},{"name":5}]})", {"c", "z"}, "bad /api/tags reply: "},
      {503, "", {}, "HTTP 503"},
  };
  std::size_t next = 0;
  StandIn server([&](const StandIn::Request& r) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/api/tags");
    const auto& c = cases.at(next++);
    return StandIn::Reply{c.status, {c.body}};
  });
  Ollama o(configFor(server.port()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A marker value, so the test can tell that a successful call does not write to the error
    // string at all.
    std::string err = "untouched";
    auto names = o.listModels(&err);
    EXPECT_EQ(names, c.names);
    if (c.errorPrefix.empty())
      EXPECT_EQ(err, "untouched");
    else
      EXPECT_EQ(err.rfind(c.errorPrefix, 0), 0u) << err;
  }
}
