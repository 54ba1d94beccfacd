#pragma once
// A server that is never started with the "inquiry" command bound to an assistant of its own, and
// clients whose replies may come from the assistant's worker threads.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Keeps in-process record logs off the host's USB storage.
#include "logger/testing/FakeUsbPlatform.h"

#include "../../server/CommandFixture.h"
#include "StandIn.h"
#include "assistant/OllamaCommands.h"

class InquiryTest : public CommandFixture {
 protected:
  void SetUp() override {
    oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
  }
  void TearDown() override {
    CommandFixture::TearDown();
    ollama.reset();
    std::filesystem::current_path(oldCwd);
  }
  void bind(bool withAccounts, int port) {
    startServer(withAccounts);
    Ollama::Config c;
    c.port = port;
    c.threads = 0;
    ollama = std::make_unique<Ollama>(c);
    WebserverBinds::bindCommand(*server, "inquiry", _OllamaCommands::inquiryHandler(*server, *ollama));
  }

  // A client whose replies may come from worker threads.
  struct AsyncClient {
    unsigned long id = 0;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> replies;
    bool waitFor(std::size_t n) {
      std::unique_lock<std::mutex> lock(m);
      return cv.wait_for(lock, std::chrono::seconds(10), [&] { return replies.size() >= n; });
    }
  };
  AsyncClient& addAsyncClient() {
    async.emplace_back();
    AsyncClient& c = async.back();
    c.id = server->registerExternalClient(
        [&c](const std::string& t) {
          std::lock_guard<std::mutex> lock(c.m);
          c.replies.push_back(t);
          c.cv.notify_all();
        },
        {});
    return c;
  }

  std::filesystem::path oldCwd;
  std::unique_ptr<Ollama> ollama;
  std::deque<AsyncClient> async;
};
