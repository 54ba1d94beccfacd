// Status requests while questions hold every worker place: each is answered, questions beyond the
// limit are still refused, and status requests that arrive during a status fetch start no thread.
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "InquiryFixture.h"

using json = nlohmann::json;

namespace {

// Keeps the stand-in's replies of one kind back until the test opens it.
class Hold {
 public:
  // Runs on the stand-in's thread of a request.
  void pass() {
    std::unique_lock<std::mutex> lock(m_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool waitArrived(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= n; });
  }
  std::size_t arrived() {
    std::lock_guard<std::mutex> lock(m_);
    return arrived_;
  }
  void open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t arrived_ = 0;
  bool open_ = false;
};

std::ptrdiff_t threadCount() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
}

}  // namespace

TEST_F(InquiryTest, StatusIsAnsweredWhileQuestionsHoldEveryWorkerPlace) {
  Hold generation, tags;
  StandIn standIn([&](const StandIn::Request& r) {
    if (r.path == "/api/tags") {
      tags.pass();
      return StandIn::Reply{200, {R"({"models":[{"name":"m2"},{"name":"m1"}]})"}};
    }
    generation.pass();
    return StandIn::Reply{200, {R"({"response":"done"})"}};
  });
  // The stand-in joins its threads when it goes: they must not still be held then, however the test ends.
  struct OpenOnExit {
    Hold& a;
    Hold& b;
    ~OpenOnExit() {
      a.open();
      b.open();
    }
  } openOnExit{generation, tags};
  bind(false, standIn.port());

  // A client may have two questions in flight: the places are taken by several.
  std::vector<AsyncClient*> askers;
  for (int i = 0; i < _OllamaCommands::kMaxQuestions; ++i) {
    if (i % 2 == 0) askers.push_back(&addAsyncClient());
    ASSERT_TRUE(server->dispatchExternal(askers.back()->id, "inquiry:ask\nquestion " + std::to_string(i)));
  }
  ASSERT_TRUE(generation.waitArrived(1));

  std::vector<AsyncClient*> watchers;
  for (int i = 0; i < 4; ++i) watchers.push_back(&addAsyncClient());
  EXPECT_TRUE(server->dispatchExternal(watchers[0]->id, "inquiry:status"));
  const bool fetching = tags.waitArrived(1);
  EXPECT_TRUE(fetching) << "the status request did not reach the service";
  const auto threads = threadCount();
  for (std::size_t i = 1; i < watchers.size(); ++i)
    EXPECT_TRUE(server->dispatchExternal(watchers[i]->id, "inquiry:status"));
  // Counted while the first fetch is held, so that no thread of a request has ended yet.
  if (fetching) {
    EXPECT_EQ(threadCount(), threads);
  }
  tags.open();

  // Failures here go on: the questions must still finish before the server goes.
  for (AsyncClient* w : watchers) {
    EXPECT_TRUE(w->waitFor(1));
    std::lock_guard<std::mutex> lock(w->m);
    EXPECT_EQ(w->replies.size(), 1u);
    for (const auto& reply : w->replies) {
      if (reply.rfind("inquiryStatus:", 0) != 0) {
        ADD_FAILURE() << reply;
        continue;
      }
      auto s = json::parse(reply.substr(14));
      EXPECT_EQ(s["reachable"], true);
      EXPECT_EQ(s["busy"], true);
      EXPECT_EQ(s["models"], json::array({"m1", "m2"}));
    }
  }
  // The requests that waited were served together, not one fetch each.
  EXPECT_LE(tags.arrived(), 2u);

  AsyncClient& late = addAsyncClient();
  EXPECT_TRUE(server->dispatchExternal(late.id, "inquiry:ask\none more"));
  EXPECT_TRUE(late.waitFor(1));
  {
    std::lock_guard<std::mutex> lock(late.m);
    EXPECT_EQ(late.replies, std::vector<std::string>{"inquiryError:too many requests in progress"});
  }

  generation.open();
  // A streamed piece and the answer for each question.
  std::ptrdiff_t answers = 0;
  for (std::size_t i = 0; i < askers.size(); ++i) {
    const int asked = std::min(2, _OllamaCommands::kMaxQuestions - 2 * static_cast<int>(i));
    ASSERT_TRUE(askers[i]->waitFor(2 * static_cast<std::size_t>(asked)));
    std::lock_guard<std::mutex> lock(askers[i]->m);
    answers += std::count_if(askers[i]->replies.begin(), askers[i]->replies.end(),
                             [](const std::string& r) { return r.rfind("inquiryAnswer:", 0) == 0; });
  }
  EXPECT_EQ(answers, _OllamaCommands::kMaxQuestions);
}

// One client that floods questions and status requests holds two questions and two waiting status requests;
// the rest are refused at once, and no request starts a thread of its own.
TEST_F(InquiryTest, AFloodFromOneClientHoldsItsCap) {
  Hold generation, tags;
  StandIn standIn([&](const StandIn::Request& r) {
    if (r.path == "/api/tags") {
      tags.pass();
      return StandIn::Reply{200, {R"({"models":[{"name":"m1"}]})"}};
    }
    generation.pass();
    return StandIn::Reply{200, {R"({"response":"done"})"}};
  });
  struct OpenOnExit {
    Hold& a;
    Hold& b;
    ~OpenOnExit() {
      a.open();
      b.open();
    }
  } openOnExit{generation, tags};
  bind(false, standIn.port());
  const std::string busy = "inquiryError:too many requests in progress";
  const work::WorkLines& lines = server->workOf(Server::Work::assistant);

  AsyncClient& flooder = addAsyncClient();
  constexpr std::size_t kAsks = 100;
  for (std::size_t i = 0; i < kAsks; ++i)
    ASSERT_TRUE(server->dispatchExternal(flooder.id, "inquiry:ask\nq" + std::to_string(i)));
  ASSERT_TRUE(generation.waitArrived(1));
  ASSERT_TRUE(flooder.waitFor(kAsks - 2));
  EXPECT_EQ(lines.jobsOf(flooder.id), 2u);
  EXPECT_LE(lines.threads(), 2u);

  AsyncClient& watcher = addAsyncClient();
  constexpr std::size_t kStatus = 50;
  ASSERT_TRUE(server->dispatchExternal(watcher.id, "inquiry:status"));
  ASSERT_TRUE(tags.waitArrived(1));
  const auto threads = threadCount();
  for (std::size_t i = 1; i < kStatus; ++i) ASSERT_TRUE(server->dispatchExternal(watcher.id, "inquiry:status"));
  // One round is fetching, two requests wait for the next, the rest are refused.
  ASSERT_TRUE(watcher.waitFor(kStatus - 3));
  EXPECT_EQ(threadCount(), threads);
  {
    std::lock_guard<std::mutex> lock(flooder.m);
    EXPECT_EQ(static_cast<std::size_t>(std::count(flooder.replies.begin(), flooder.replies.end(), busy)), kAsks - 2);
  }
  {
    std::lock_guard<std::mutex> lock(watcher.m);
    EXPECT_EQ(static_cast<std::size_t>(std::count(watcher.replies.begin(), watcher.replies.end(), busy)), kStatus - 3);
  }
  tags.open();
  generation.open();
  ASSERT_TRUE(watcher.waitFor(kStatus));
  ASSERT_TRUE(flooder.waitFor(kAsks - 2 + 2 * 2));
  for (int i = 0; i < 500 && lines.jobs() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(lines.jobs(), 0u);
  std::lock_guard<std::mutex> lock(watcher.m);
  EXPECT_EQ(std::count_if(watcher.replies.begin(), watcher.replies.end(),
                          [](const std::string& r) { return r.rfind("inquiryStatus:", 0) == 0; }),
            3);
}
