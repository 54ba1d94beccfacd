// The "inquiry" command through the dispatcher: replies of every sub-command, the login rules and
// the answers that stream back from the stand-in service.
#include <fstream>

#include <nlohmann/json.hpp>

#include "InquiryFixture.h"

using json = nlohmann::json;

namespace {

// The model list is given as m2, m1 so that a sorted result can be told from a copied one. The
// prompt "fail" yields some text and then an error line. Other prompts are echoed after a thinking
// line; the first piece carries two JSON lines at once, and the last has no line end, so the
// client must also handle a final line that only the end of the stream closes.
StandIn::Reply service(const StandIn::Request& r) {
  if (r.path == "/api/tags") return StandIn::Reply{200, {R"({"models":[{"name":"m2"},{"name":"m1"}]})"}};
  std::string prompt = json::parse(r.body).value("prompt", "");
  if (prompt == "fail") return StandIn::Reply{200, {"{\"response\":\"par\"}\n", "{\"error\":\"bad model\"}\n"}};
  return StandIn::Reply{200,
                        {"{\"thinking\":\"hmm\"}\n{\"response\":\"It is \"}\n", json{{"response", prompt}}.dump()}};
}

}  // namespace

TEST_F(InquiryTest, SubCommandsOfALoggedInClient) {
  // Nothing listens on the port, so these replies have to come without the service. Even runNow is
  // acknowledged.
  bind(true, StandIn::closedPort());
  Client& c = addClient();
  login(c, "admin", "adminpw");
  struct Case {
    std::string payload;
    std::string reply;
  };
  const std::string emptyKnowledge = R"(inquiryKnowledge:{"files":[],"maxFileBytes":262144,"text":""})";
  // The cases share one client and run in order, so later ones depend on earlier ones. A query's
  // name and prompt lose their outer white space but keep inner line breaks, whereas removeQuery
  // looks for "nope\r" as sent. The file name "notes.txt\r" is stored as "notes.txt_", and
  // removeFile finds it because the same raw name leads to the same stored one. The bin.dat
  // payload is given its length of 19, since a plain literal would end at the zero byte.
  const std::vector<Case> cases = {
      {"queries", "inquiryQueries:[]"},
      {"queries\r\n", "inquiryQueries:[]"},
      {"setQuery\nshift \r\n  How many\nstops? \n", R"(inquiryQueries:[{"name":"shift","prompt":"How many\nstops?"}])"},
      {"setQuery\nonly name", "inquiryError:a query needs both a name and a prompt"},
      {"setQuery\n  \nprompt", "inquiryError:a query needs both a name and a prompt"},
      {"removeQuery\nnope\r", "inquiryError:no such query nope\r"},
      {"removeQuery\nshift", "inquiryQueries:[]"},
      {"knowledge", emptyKnowledge},
      {"setKnowledge\nline one\nline two",
       R"(inquiryKnowledge:{"files":[],"maxFileBytes":262144,"text":"line one\nline two"})"},
      {"setKnowledge", emptyKnowledge},
      {"addFile\nnotes.txt\r\nhello\nworld",
       R"(inquiryKnowledge:{"files":[{"bytes":11,"name":"notes.txt_"}],"maxFileBytes":262144,"text":""})"},
      {"removeFile\nnotes.txt\r", emptyKnowledge},
      {"removeFile\nnotes.txt\r", "inquiryError:no such file notes.txt\r"},
      {"addFile\n..\nx", "inquiryError:invalid file name"},
      {std::string("addFile\nbin.dat\na\0b", 19), "inquiryError:only text files are accepted"},
      {"ask", "inquiryError:empty prompt"},
      {"ask\n \n\t\r\n", "inquiryError:empty prompt"},
      {"runNow", "inquiryAck:runNow"},
      {"history", "inquiryHistory:[]"},
      {"", "inquiryError:unknown command "},
      {"frobnicate\nx", "inquiryError:unknown command frobnicate"},
  };
  for (const auto& k : cases) EXPECT_EQ(run(c, "inquiry:" + k.payload), k.reply) << k.payload;
}

TEST_F(InquiryTest, LoginMatrix) {
  bind(true, StandIn::closedPort());
  Client& anon = addClient();
  Client& admin = addClient();
  login(admin, "admin", "adminpw");
  Client& viewer = addClient();
  // This login succeeds but lacks the right to the command, which is why the viewer gets
  // permissionDenied where the client without a login gets authRequired.
  login(viewer, "viewer", "viewpw");
  // Without a login, or without the right, every sub-command is refused before it runs.
  const std::vector<std::string> cases = {"queries",
                                          "knowledge",
                                          "history\n3",
                                          "runNow",
                                          "setQuery\na\nb",
                                          "removeQuery\na",
                                          "setKnowledge\nx",
                                          "addFile\na.txt\nb",
                                          "removeFile\na.txt",
                                          "ask\nq",
                                          "setModel\nm",
                                          "",
                                          "other"};
  // The list includes an empty and an unknown sub-command. They get the same refusal as the real
  // ones, so the check comes before the sub-command is looked at.
  for (const auto& k : cases) {
    SCOPED_TRACE(k);
    EXPECT_EQ(run(anon, "inquiry:" + k), "authRequired:inquiry");
    EXPECT_EQ(run(viewer, "inquiry:" + k), "permissionDenied:inquiry");
  }
  // The loop sent setQuery, setKnowledge and setModel for both clients. Unchanged state shows that
  // the refusals were more than a different reply text.
  EXPECT_TRUE(ollama->queries().empty());
  EXPECT_EQ(ollama->knowledge(), "");
  EXPECT_EQ(ollama->model(), "qwen2.5:0.5b");
  // The same requests from a client that logged in are carried out.
  EXPECT_EQ(run(admin, "inquiry:setQuery\na\nb"), R"(inquiryQueries:[{"name":"a","prompt":"b"}])");
}

TEST_F(InquiryTest, WithoutAccountsNothingNeedsALogin) {
  bind(false, StandIn::closedPort());
  Client& c = addClient();
  EXPECT_EQ(run(c, "inquiry:runNow"), "inquiryAck:runNow");
  EXPECT_EQ(run(c, "inquiry:setQuery\na\nb"), R"(inquiryQueries:[{"name":"a","prompt":"b"}])");
}

TEST_F(InquiryTest, AskStreamsThenAnswersAndHistoryKeepsIt) {
  StandIn standIn(service);
  bind(true, standIn.port());
  // Two clients are used: run() on this one fetches the history as a direct reply, while the other
  // collects replies that arrive later from the streamed answers.
  Client& sync = addClient();
  login(sync, "admin", "adminpw");
  AsyncClient& c = addAsyncClient();
  ASSERT_TRUE(server->dispatchExternal(c.id, "login:admin,adminpw"));
  ASSERT_TRUE(c.waitFor(1));
  // The login reply is dropped so that the indexes and counts below start at the first reply to
  // the question.
  c.replies.clear();

  ASSERT_TRUE(server->dispatchExternal(c.id, "inquiry:ask\nthe\nanswer"));
  // Four replies are due: one thinking piece, two text pieces and the final answer.
  ASSERT_TRUE(c.waitFor(4));
  {
    // Replies can be added from another thread, so they are read under the client's lock. The
    // block ends the lock before the next question is sent and waited for.
    std::lock_guard<std::mutex> lock(c.m);
    EXPECT_EQ(c.replies[0], R"(inquiryStream:{"text":"hmm","thinking":true})");
    EXPECT_EQ(c.replies[1], R"(inquiryStream:{"text":"It is ","thinking":false})");
    EXPECT_EQ(c.replies[2], R"(inquiryStream:{"text":"the\nanswer","thinking":false})");
    ASSERT_EQ(c.replies[3].rfind("inquiryAnswer:", 0), 0u);
    auto a = json::parse(c.replies[3].substr(14));
    // The answer joins the text pieces "It is " and "the\nanswer"; the thinking piece "hmm" is
    // streamed but does not become part of it.
    EXPECT_EQ(a["response"], "It is the\nanswer");
    EXPECT_EQ(a["prompt"], "the\nanswer");
    EXPECT_EQ(a["query"], "");
    EXPECT_EQ(a["scheduled"], false);
    EXPECT_EQ(a["model"], "qwen2.5:0.5b");
    c.replies.clear();
  }
  ASSERT_TRUE(server->dispatchExternal(c.id, "inquiry:ask\nfail"));
  // A failed question ends with the error in place of an answer, after the piece that had already
  // been streamed.
  ASSERT_TRUE(c.waitFor(2));
  {
    std::lock_guard<std::mutex> lock(c.m);
    EXPECT_EQ(c.replies[0], R"(inquiryStream:{"text":"par","thinking":false})");
    EXPECT_EQ(c.replies[1], "inquiryError:bad model");
  }
  struct Case {
    std::string arg;
    std::size_t count;
  };
  // Two records exist by now. A count of 1 gives the newest, 0 gives an empty list, and a missing
  // or non-numeric count gives both. " 5x" also yields two, so text after a digit is not refused.
  for (const auto& k : std::vector<Case>{{"", 2}, {"\n1", 1}, {"\n0", 0}, {"\nabc", 2}, {"\n 5x", 2}}) {
    std::string reply = run(sync, "inquiry:history" + k.arg);
    ASSERT_EQ(reply.rfind("inquiryHistory:", 0), 0u);
    auto h = json::parse(reply.substr(15));
    ASSERT_EQ(h.size(), k.count) << k.arg;
    if (k.count > 0) {
      // A failed question is kept as well, with the error text as its response; the partial "par"
      // is not stored. The newest record comes last.
      EXPECT_EQ(h.back()["response"], "[error] bad model");
    }
    if (k.count == 2) {
      EXPECT_EQ(h[0]["response"], "It is the\nanswer");
    }
  }
}

TEST_F(InquiryTest, StatusAndSetModel) {
  StandIn standIn(service);
  bind(true, standIn.port());
  AsyncClient& c = addAsyncClient();
  ASSERT_TRUE(server->dispatchExternal(c.id, "login:admin,adminpw"));
  ASSERT_TRUE(c.waitFor(1));
  c.replies.clear();
  // The blanks and the carriage return around the name are removed before it is stored, as the
  // plain "m1" below shows. The reply is a full status, which needs a fetch from the service, so
  // it is awaited on an asynchronous client.
  ASSERT_TRUE(server->dispatchExternal(c.id, "inquiry:setModel\n m1 \r"));
  ASSERT_TRUE(c.waitFor(1));
  std::lock_guard<std::mutex> lock(c.m);
  ASSERT_EQ(c.replies[0].rfind("inquiryStatus:", 0), 0u) << c.replies[0];
  auto s = json::parse(c.replies[0].substr(14));
  EXPECT_EQ(s["model"], "m1");
  // The service listed m2 first, so the status sorts the names.
  EXPECT_EQ(s["models"], json::array({"m1", "m2"}));
  EXPECT_EQ(s["reachable"], true);
  EXPECT_EQ(s["roundIntervalMs"], 300000);
  EXPECT_EQ(s["baseUrl"], "http://127.0.0.1:" + std::to_string(standIn.port()));
  EXPECT_EQ(ollama->model(), "m1");
}

TEST_F(InquiryTest, StatusWithTheServiceDown) {
  bind(false, StandIn::closedPort());
  AsyncClient& c = addAsyncClient();
  ASSERT_TRUE(server->dispatchExternal(c.id, "inquiry:status"));
  ASSERT_TRUE(c.waitFor(1));
  std::lock_guard<std::mutex> lock(c.m);
  auto s = json::parse(c.replies[0].substr(14));
  EXPECT_EQ(s["reachable"], false);
  // With the service down the list is an empty array, not null or a missing key, so a reader can
  // loop over it without a special case.
  EXPECT_EQ(s["models"], json::array());
  EXPECT_EQ(s["lastError"], "Couldn't connect to server");
  EXPECT_EQ(s["busy"], false);
}

TEST(InquiryJson, ResponseObjectKeepsKeyOrderAndRepairsBadText) {
  // The byte 0xff cannot occur in UTF-8. It comes out as EF BF BD, the replacement character
  // U+FFFD, where a strict JSON dump would throw. The keys are in alphabetical order, not in the
  // order of the record's fields.
  Ollama::ResponseRecord r{12, "q", "p\xff", "r", "m", 34, true};
  EXPECT_EQ(_OllamaCommands::responseJson(r),
            "{\"durationMs\":34,\"model\":\"m\",\"prompt\":\"p\xEF\xBF\xBD\",\"query\":\"q\",\"response\":\"r\","
            "\"scheduled\":true,\"timestampMs\":12}");
}

// A record store that cannot be written (a plain file where the Logs folder belongs) refuses each
// change with the command's error form; memory and the next start keep the state from before.
TEST_F(InquiryTest, ChangesTheStoreRefusesAreAnsweredAsErrorsAndForgotten) {
  bind(true, StandIn::closedPort());
  Client& c = addClient();
  login(c, "admin", "adminpw");
  // The model is set on the object directly, while the query and the knowledge go through the
  // command. Together they form the stored state that has to survive the refused changes.
  ollama->setModel("m1");
  ASSERT_EQ(run(c, "inquiry:setQuery\nq1\np1"), R"(inquiryQueries:[{"name":"q1","prompt":"p1"}])");
  const std::string before = R"(inquiryKnowledge:{"files":[],"maxFileBytes":262144,"text":"old"})";
  ASSERT_EQ(run(c, "inquiry:setKnowledge\nold"), before);

  // The folder is moved aside instead of deleted, so the records written so far can be put back
  // for the restart below.
  std::filesystem::rename("Logs", "Logs.kept");
  std::ofstream("Logs") << "not a folder";
  struct Case {
    std::string payload;
    std::string reply;
  };
  // The query is tried both as a new entry and as a change of an existing one, since a refused
  // overwrite must bring back the old prompt and a refused addition must leave no entry.
  const std::vector<Case> cases = {
      {"setModel\nm2", "inquiryError:the model could not be saved"},
      {"setQuery\nq2\np2", "inquiryError:the query could not be saved"},
      {"setQuery\nq1\nchanged", "inquiryError:the query could not be saved"},
      {"setKnowledge\nnew", "inquiryError:the knowledge could not be saved"},
  };
  for (const auto& k : cases) EXPECT_EQ(run(c, "inquiry:" + k.payload), k.reply) << k.payload;
  EXPECT_EQ(ollama->model(), "m1");

  // The plain file has to go first, because a folder cannot be renamed onto it.
  std::filesystem::remove("Logs");
  std::filesystem::rename("Logs.kept", "Logs");
  // The running object is destroyed before a second one opens the same folder, so what follows is
  // read from the stored records and not from shared memory.
  ollama.reset();
  Ollama restarted(Ollama::Config{});
  EXPECT_EQ(restarted.model(), "m1");
  // One query is left, so q2 did not reach the store, and its prompt is still p1, so the refused
  // "changed" did not either.
  ASSERT_EQ(restarted.queries().size(), 1u);
  EXPECT_EQ(restarted.queries()[0].prompt, "p1");
  EXPECT_EQ(restarted.knowledge(), "old");
}
