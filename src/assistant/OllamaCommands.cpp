/*
 * Turns the text payloads of the "inquiry" command into calls on one shared Ollama instance and
 * sends the results back as prefixed messages, mostly JSON. Quick reads and changes are answered
 * inside the handler, while status fetches and questions become jobs on the server's assistant
 * lines, so their replies come later from another thread. StatusRounds merges waiting status
 * requests, and a shared counter limits the questions in flight. Records passed to the response
 * callback go out through server.send, separately from the replies to a single client. The Server
 * and the Ollama instance are held by reference and must outlive the handler and its jobs.
 */
#include "assistant/OllamaCommands.h"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "server/Server.h"
#include "server/WebserverBinds.h"

using json = nlohmann::json;

namespace _OllamaCommands {

namespace {

// Text that is not UTF-8 is repaired instead of ending the thread that writes the reply.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string queriesJson(Ollama& o) {
  json a = json::array();
  for (const auto& q : o.queries()) a.push_back({{"name", q.name}, {"prompt", q.prompt}});
  return dump(a);
}

std::string knowledgeJson(Ollama& o) {
  json files = json::array();
  for (const auto& f : o.knowledgeFiles()) files.push_back({{"bytes", f.bytes}, {"name", f.name}});
  return dump({{"files", files}, {"maxFileBytes", Ollama::kMaxKnowledgeFileBytes}, {"text", o.knowledge()}});
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// A worker that throws must still end cleanly.
void runLogged(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    std::cerr << "[Ollama] " << e.what() << std::endl;
  }
}

const char* kBusy = "inquiryError:too many requests in progress";

// Status requests share one job on the assistant's lines: those that arrive during a fetch are answered
// together by the next round, which starts after them and so sees their changes. The requests waiting are
// bounded per client and in all.
class StatusRounds : public std::enable_shared_from_this<StatusRounds> {
 public:
  // Only requests not yet picked up count. A client whose request is being fetched can have two
  // more waiting, and a third is refused until the next round takes them.
  static constexpr std::size_t kWaitingPerClient = 2;
  static constexpr std::size_t kWaiting = 64;

  StatusRounds(Server& server, Ollama& o) : server_(server), o_(o) {}

  // Queues the client, and starts a job only if none is running; otherwise the running job finds
  // the entry on its next pass.
  void request(unsigned long client) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (waiting_.size() >= kWaiting ||
          static_cast<std::size_t>(std::count(waiting_.begin(), waiting_.end(), client)) >= kWaitingPerClient) {
        server_.sendTo(client, kBusy);
        return;
      }
      waiting_.push_back(client);
      if (running_) return;
      running_ = true;
    }
    // Counted in the set only: the per-client bound is the one above. A key per round, as a round that has
    // just ended may still hold its line for a moment; running_ keeps them one at a time.
    auto self = shared_from_this();
    // The job holds a shared pointer to this object, so the object stays alive until the job ends.
    // The lock is already released here because serve() takes the same mutex.
    if (server_.runFor(Server::Work::assistant, "status " + std::to_string(++rounds_), 0, [self] { self->serve(); }))
      return;
    // No job will come for the queue, so everyone in it is refused, including clients who joined
    // after the lock was released. Resetting running_ lets a later request try again.
    std::vector<unsigned long> refused;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
      refused.swap(waiting_);
    }
    for (unsigned long c : refused) server_.sendTo(c, kBusy);
  }

 private:
  void serve() {
    for (;;) {
      std::vector<unsigned long> clients;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The empty check and the reset of running_ share one lock. A request therefore either
        // lands in the queue before the check and is served, or sees running_ false and starts a
        // new job; none is left stranded.
        if (waiting_.empty() || server_.stopping()) {
          waiting_.clear();
          running_ = false;
          return;
        }
        clients.swap(waiting_);
      }
      // The fetch and the sends run without the lock, so new requests can queue meanwhile. An
      // exception ends this pass only, and the loop still reaches the code that resets running_.
      runLogged([&] {
        const std::string text = "inquiryStatus:" + statusJson(o_.status());
        for (unsigned long client : clients) server_.sendTo(client, text);
      });
    }
  }

  Server& server_;
  Ollama& o_;
  // Guards waiting_ and running_, which must change together.
  std::mutex mutex_;
  std::vector<unsigned long> waiting_;
  bool running_ = false;
  // Under the dispatch lock.
  unsigned long long rounds_ = 0;
};

// Questions in flight, counted down when their job ends or is dropped unrun.
class QuestionSlot {
 public:
  explicit QuestionSlot(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) { ++*count_; }
  ~QuestionSlot() { --*count_; }
  QuestionSlot(const QuestionSlot&) = delete;
  QuestionSlot& operator=(const QuestionSlot&) = delete;

 private:
  std::shared_ptr<std::atomic<int>> count_;
};

}  // namespace

// Built on the first call, which is when the environment is read; later calls return the same
// object.
Ollama& assistant() {
  static Ollama instance(Ollama::Config::fromEnv());
  return instance;
}

// Local time in whole seconds: 1999 ms counts as second 1. localtime_r fills the caller's own
// struct, so threads do not share a buffer.
std::string formatTimestampMs(long long ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string responseJson(const Ollama::ResponseRecord& r) {
  return dump({{"durationMs", r.durationMs},
               {"model", r.model},
               {"prompt", r.prompt},
               {"query", r.query},
               {"response", r.response},
               {"scheduled", r.scheduled},
               {"timestampMs", r.timestamp}});
}

std::string statusJson(const Ollama::Status& s) {
  return dump({{"baseUrl", s.baseUrl},
               {"busy", s.busy},
               {"lastError", s.lastError},
               {"lastRoundMs", s.lastRoundMs},
               {"model", s.model},
               {"models", s.models},
               {"nextRoundMs", s.nextRoundMs},
               {"reachable", s.reachable},
               {"roundIntervalMs", Ollama::kRoundInterval.count()}});
}

std::function<void(const Ollama::ResponseRecord&)> responseBroadcaster(Server& server) {
  return [&server](const Ollama::ResponseRecord& r) { server.send("inquiryResponse:" + responseJson(r)); };
}

// The counters and the status queue sit behind shared pointers, so copies of the returned handler
// work on the same state.
CommandHandler inquiryHandler(Server& server, Ollama& o) {
  auto statusRounds = std::make_shared<StatusRounds>(server, o);
  auto questions = std::make_shared<std::atomic<int>>(0);
  auto asked = std::make_shared<unsigned long long>(0);
  return [&server, &o, statusRounds, questions, asked](const Caller& caller, const std::string& payload) {
    const auto nl = payload.find('\n');
    std::string sub = payload.substr(0, nl);
    // For a blank first line find_last_not_of gives npos, and adding 1 wraps to 0, so the whole
    // string is erased.
    sub.erase(sub.find_last_not_of(" \t\r") + 1);
    const std::string rest = nl == std::string::npos ? "" : payload.substr(nl + 1);
    const auto nl2 = rest.find('\n');
    const std::string arg = rest.substr(0, nl2);
    const std::string tail = nl2 == std::string::npos ? "" : rest.substr(nl2 + 1);
    const unsigned long client = caller.client;
    auto reply = [&](const std::string& text) { server.sendTo(client, text); };

    if (sub == "status") return statusRounds->request(client);
    if (sub == "queries") return reply("inquiryQueries:" + queriesJson(o));
    if (sub == "knowledge") return reply("inquiryKnowledge:" + knowledgeJson(o));
    if (sub == "history") {
      std::size_t count = 100;
      if (!arg.empty()) {
        try {
          // Text that is not a number, or one too large, throws and leaves the count at 100.
          count = std::stoul(arg);
        } catch (const std::exception&) {}
      }
      json a = json::array();
      // Parsed back so that each record nests as an object instead of a quoted string.
      for (const auto& r : o.history(count)) a.push_back(json::parse(responseJson(r)));
      return reply("inquiryHistory:" + dump(a));
    }
    // The subcommands above answer without this check. A new one that changes state or starts
    // generation belongs below it.
    if (server.denyIfUnauthed(caller, "inquiry")) return;

    if (sub == "ask") {
      if (blank(rest)) return reply("inquiryError:empty prompt");
      // One place of the assistant's lines stays free for the status rounds.
      const int cap =
          std::min<int>(kMaxQuestions, static_cast<int>(server.workOf(Server::Work::assistant).caps().total) - 1);
      // With a total of 4 lines, at most 3 questions run or wait, fewer if kMaxQuestions is lower.
      if (questions->load() >= cap) return reply(kBusy);
      // Shared because the job may be copied: the count rises once and falls when the last copy is
      // gone.
      auto slot = std::make_shared<QuestionSlot>(questions);
      // A line per question, so a few are answered side by side within the caps.
      const bool started =
          server.runFor(Server::Work::assistant, "ask " + std::to_string(++*asked), client,
                        [&server, &o, client, question = rest, slot] {
                          // A job may leave the queue only after shutdown has begun.
                          if (server.stopping()) return;
                          runLogged([&] {
                            auto answer = o.ask(question, [&server, client](const std::string& piece, bool thinking) {
                              server.sendTo(client, "inquiryStream:" + dump({{"text", piece}, {"thinking", thinking}}));
                            });
                            if (answer.ok) {
                              // Filled by position, so the order must match the fields of
                              // ResponseRecord; swapped strings would still compile. The query
                              // name is empty because the question belongs to no stored query.
                              Ollama::ResponseRecord r{Ollama::nowMs(),   "",   question, answer.text, answer.model,
                                                       answer.durationMs, false};
                              server.sendTo(client, "inquiryAnswer:" + responseJson(r));
                            } else {
                              server.sendTo(client, "inquiryError:" + answer.error);
                            }
                          });
                        });
      if (!started) reply(kBusy);
      return;
    }
    if (sub == "setModel") {
      if (!o.setModel(arg)) return reply("inquiryError:the model could not be saved");
      return statusRounds->request(client);
    }
    if (sub == "runNow") {
      o.runNow();
      return reply("inquiryAck:runNow");
    }
    if (sub == "setQuery" || sub == "removeQuery") {
      std::string err;
      // Success returns the full list, so the client needs no second request.
      if (sub == "setQuery" ? o.setQuery(arg, tail, &err) : o.removeQuery(arg, &err))
        return reply("inquiryQueries:" + queriesJson(o));
      return reply("inquiryError:" + err);
    }
    if (sub == "setKnowledge") {
      if (!o.setKnowledge(rest)) return reply("inquiryError:the knowledge could not be saved");
      return reply("inquiryKnowledge:" + knowledgeJson(o));
    }
    if (sub == "addFile") {
      std::string err;
      if (o.addKnowledgeFile(arg, tail, &err)) return reply("inquiryKnowledge:" + knowledgeJson(o));
      return reply("inquiryError:" + err);
    }
    if (sub == "removeFile") {
      if (o.removeKnowledgeFile(arg)) return reply("inquiryKnowledge:" + knowledgeJson(o));
      return reply("inquiryError:no such file " + arg);
    }
    reply("inquiryError:unknown command " + sub);
  };
}

void bindOllamaCommands(Server& server, std::vector<VFD*>* drives, std::vector<PLC*>* controllers) {
  Ollama& o = assistant();
  std::cout << "[Ollama] " << o.baseUrl() << " model " << o.model() << std::endl;
  // The context provider and the callback are set before start(), so the worker has both from its
  // first round.
  o.setContextProvider(deviceStateProvider(drives, controllers));
  o.onResponse(responseBroadcaster(server));
  WebserverBinds::bindCommand(server, "inquiry", inquiryHandler(server, o));
  o.start();
}

}  // namespace _OllamaCommands
