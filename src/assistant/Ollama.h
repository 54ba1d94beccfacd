#pragma once
// Client of the local language-model service: settings, streamed generation, knowledge that goes
// into the system prompt, scheduled queries answered in rounds by a worker thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger/LoggerCore.h"

class Ollama {
 public:
  struct Config {
    std::string host = "127.0.0.1";
    int port = 11434;
    std::string model = "qwen2.5:0.5b";
    int timeoutSeconds = 0;  // 0 or less: no overall limit
    int numPredict = 300;
    std::string keepAlive = "30m";
    int threads = 0;

    static Config fromEnv();
    static int defaultThreads();
  };

  struct SettingRecord {
    long long timestamp = 0;
    std::string key;
    std::string value;
    static auto fields() {
      return std::make_tuple(Logger::field("timestamp", &SettingRecord::timestamp),
                             Logger::field("key", &SettingRecord::key), Logger::field("value", &SettingRecord::value));
    }
  };

  struct KnowledgeRecord {
    long long timestamp = 0;
    std::string text;
    static auto fields() {
      return std::make_tuple(Logger::field("timestamp", &KnowledgeRecord::timestamp),
                             Logger::field("text", &KnowledgeRecord::text));
    }
  };

  struct QueryRecord {
    long long timestamp = 0;
    std::string name;
    std::string prompt;
    bool active = true;
    static auto fields() {
      return std::make_tuple(Logger::field("timestamp", &QueryRecord::timestamp),
                             Logger::field("name", &QueryRecord::name), Logger::field("prompt", &QueryRecord::prompt),
                             Logger::field("active", &QueryRecord::active));
    }
  };

  struct ResponseRecord {
    long long timestamp = 0;
    std::string query;
    std::string prompt;
    std::string response;
    std::string model;
    long long durationMs = 0;
    bool scheduled = false;
    static auto fields() {
      return std::make_tuple(
          Logger::field("timestamp", &ResponseRecord::timestamp), Logger::field("query", &ResponseRecord::query),
          Logger::field("prompt", &ResponseRecord::prompt), Logger::field("response", &ResponseRecord::response),
          Logger::field("model", &ResponseRecord::model), Logger::field("durationMs", &ResponseRecord::durationMs),
          Logger::field("scheduled", &ResponseRecord::scheduled));
    }
  };

  struct Http {
    long status = 0;
    std::string body;
    std::string error;
  };

  struct Answer {
    bool ok = false;
    std::string text;
    std::string thinking;
    std::string error;
    std::string model;
    std::int64_t durationMs = 0;
  };

  struct Status {
    std::string baseUrl;
    std::string model;
    std::vector<std::string> models;
    bool reachable = false;
    bool busy = false;
    std::int64_t lastRoundMs = 0;
    std::int64_t nextRoundMs = 0;
    std::string lastError;
  };

  struct Query {
    std::string name;
    std::string prompt;
  };

  struct KnowledgeFile {
    std::string name;
    std::uint64_t bytes = 0;
  };

  using ChunkFn = std::function<void(const std::string& piece, bool thinking)>;

  static constexpr std::chrono::milliseconds kRoundInterval{300000};
  static constexpr const char* kKnowledgeDirectory = "Knowledge";
  static constexpr std::size_t kMaxKnowledgeFileBytes = 262144;
  static constexpr std::size_t kPromptBudget = 2048;

  explicit Ollama(Config config);
  ~Ollama();
  Ollama(const Ollama&) = delete;
  Ollama& operator=(const Ollama&) = delete;

  static std::int64_t nowMs();

  std::string baseUrl() const;
  std::string model() const;
  // False when the new model could not be stored; the one in force then stays.
  bool setModel(const std::string& name);

  Http httpGet(const std::string& path);
  Http httpPost(const std::string& path, const std::string& body,
                const std::function<void(const std::string&)>& onLine);

  std::vector<std::string> listModels(std::string* error);
  Answer generate(const std::string& system, const std::string& prompt, const ChunkFn& onChunk);
  Status status();

  void start();
  void stop();

  // Knowledge and system prompt.
  std::string knowledge();
  // False when the text could not be stored.
  bool setKnowledge(const std::string& text);
  static std::string safeFileName(const std::string& requested);
  bool addKnowledgeFile(const std::string& requested, const std::string& content, std::string* error);
  bool removeKnowledgeFile(const std::string& requested);
  std::vector<KnowledgeFile> knowledgeFiles();
  void setContextProvider(std::function<std::string()> provider);
  std::string systemPrompt();

  // Questions, stored answers and scheduled queries.
  std::vector<Query> queries();
  // Both return false with the reason in `error`, when given: a missing name or prompt, a query
  // that does not exist, or a change that could not be stored.
  bool setQuery(const std::string& name, const std::string& prompt, std::string* error = nullptr);
  bool removeQuery(const std::string& name, std::string* error = nullptr);
  Answer query(const std::string& question, ChunkFn onChunk);
  Answer ask(const std::string& question, ChunkFn onChunk);
  void record(const std::string& queryName, const std::string& question, const Answer& answer, bool scheduled);
  std::vector<ResponseRecord> history(std::size_t count);
  void onResponse(std::function<void(const ResponseRecord&)> callback);
  void runNow();

 private:
  void workerLoop();
  void runRound();
  ResponseRecord makeResponse(const std::string& queryName, const std::string& question, const Answer& answer,
                              bool scheduled) const;

  Config config;
  mutable std::mutex settingsMutex;
  Logger queriesLog;
  Logger knowledgeLog;
  Logger settingsLog;
  Logger responsesLog;
  std::mutex generationMutex;
  std::thread worker;
  std::atomic<bool> running{false};
  std::mutex wakeMutex;
  std::condition_variable wakeCv;
  bool wake = false;
  std::atomic<bool> busy{false};
  std::atomic<std::int64_t> lastRoundMs{0};
  std::atomic<std::int64_t> nextRoundMs{0};
  std::mutex lastErrorMutex;
  std::string lastError;
  std::mutex callbacksMutex;
  std::function<std::string()> contextProvider;
  std::function<void(const ResponseRecord&)> responseCallback;
  // Set while stop() waits for the worker: a transfer without a time-out is aborted so that the
  // join cannot hang on a service that never answers.
  std::atomic<bool> aborting{false};
};
