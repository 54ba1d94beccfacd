#include "assistant/OllamaCommands.h"

#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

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

std::atomic<int> pendingWorkers{0};

// A worker that throws must still end cleanly.
void runLogged(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    std::cerr << "[Ollama] " << e.what() << std::endl;
  }
}

// Runs `work` on a detached thread unless too many are pending already.
bool startWorker(std::function<void()> work) {
  if (pendingWorkers.fetch_add(1) >= kMaxPendingWorkers) {
    pendingWorkers.fetch_sub(1);
    return false;
  }
  std::thread([work = std::move(work)] {
    runLogged(work);
    pendingWorkers.fetch_sub(1);
  }).detach();
  return true;
}

// Status requests are never refused, so they share one thread: those that arrive during a fetch
// are answered together by the next one, which starts after them and so sees their changes.
class StatusWorker : public std::enable_shared_from_this<StatusWorker> {
 public:
  StatusWorker(Server& server, Ollama& o) : server_(server), o_(o) {}

  void request(unsigned long client) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      waiting_.push_back(client);
      if (running_) return;
      running_ = true;
    }
    try {
      std::thread([self = shared_from_this()] { self->serve(); }).detach();
    } catch (...) {
      // Otherwise no later request would start a thread either.
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
      throw;
    }
  }

 private:
  void serve() {
    for (;;) {
      std::vector<unsigned long> clients;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiting_.empty()) {
          running_ = false;
          return;
        }
        clients.swap(waiting_);
      }
      runLogged([&] {
        const std::string text = "inquiryStatus:" + statusJson(o_.status());
        for (unsigned long client : clients) server_.sendTo(client, text);
      });
    }
  }

  Server& server_;
  Ollama& o_;
  std::mutex mutex_;
  std::vector<unsigned long> waiting_;
  bool running_ = false;
};

}  // namespace

Ollama& assistant() {
  static Ollama instance(Ollama::Config::fromEnv());
  return instance;
}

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

CommandHandler inquiryHandler(Server& server, Ollama& o) {
  auto statusWorker = std::make_shared<StatusWorker>(server, o);
  return [&server, &o, statusWorker](const Caller& caller, const std::string& payload) {
    const auto nl = payload.find('\n');
    std::string sub = payload.substr(0, nl);
    sub.erase(sub.find_last_not_of(" \t\r") + 1);
    const std::string rest = nl == std::string::npos ? "" : payload.substr(nl + 1);
    const auto nl2 = rest.find('\n');
    const std::string arg = rest.substr(0, nl2);
    const std::string tail = nl2 == std::string::npos ? "" : rest.substr(nl2 + 1);
    const unsigned long client = caller.client;
    auto reply = [&](const std::string& text) { server.sendTo(client, text); };

    if (sub == "status") return statusWorker->request(client);
    if (sub == "queries") return reply("inquiryQueries:" + queriesJson(o));
    if (sub == "knowledge") return reply("inquiryKnowledge:" + knowledgeJson(o));
    if (sub == "history") {
      std::size_t count = 100;
      if (!arg.empty()) {
        try {
          count = std::stoul(arg);
        } catch (const std::exception&) {
        }
      }
      json a = json::array();
      for (const auto& r : o.history(count)) a.push_back(json::parse(responseJson(r)));
      return reply("inquiryHistory:" + dump(a));
    }
    if (server.denyIfUnauthed(caller, "inquiry")) return;

    if (sub == "ask") {
      if (blank(rest)) return reply("inquiryError:empty prompt");
      bool started = startWorker([&server, &o, client, question = rest] {
        auto answer = o.ask(question, [&server, client](const std::string& piece, bool thinking) {
          server.sendTo(client, "inquiryStream:" + dump({{"text", piece}, {"thinking", thinking}}));
        });
        if (answer.ok) {
          Ollama::ResponseRecord r{Ollama::nowMs(), "", question, answer.text, answer.model, answer.durationMs, false};
          server.sendTo(client, "inquiryAnswer:" + responseJson(r));
        } else {
          server.sendTo(client, "inquiryError:" + answer.error);
        }
      });
      if (!started) reply("inquiryError:too many requests in progress");
      return;
    }
    if (sub == "setModel") {
      if (!o.setModel(arg)) return reply("inquiryError:the model could not be saved");
      return statusWorker->request(client);
    }
    if (sub == "runNow") {
      o.runNow();
      return reply("inquiryAck:runNow");
    }
    if (sub == "setQuery" || sub == "removeQuery") {
      std::string err;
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
  o.setContextProvider(deviceStateProvider(drives, controllers));
  o.onResponse(responseBroadcaster(server));
  WebserverBinds::bindCommand(server, "inquiry", inquiryHandler(server, o));
  o.start();
}

}  // namespace _OllamaCommands
