#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "logger/LoggerCore.h"

// One message recipient, a row of the "Users" record log.
struct User {
  bool allowText = false;   // always written false
  bool allowEmail = false;  // the address may be named and mentioned
  std::string email;
  std::string phoneNumber;  // always written empty

  static auto fields() {
    return std::make_tuple(Logger::field("allowText", &User::allowText), Logger::field("allowEmail", &User::allowEmail),
                           Logger::field("email", &User::email), Logger::field("phoneNumber", &User::phoneNumber));
  }
};

struct Message {
  std::string body;
  std::vector<User> recipients;

  void assignRecipients(const std::vector<User>& users) { recipients = users; }
};

// The outcome of one HTTP exchange; status 0 when no response arrived.
struct HttpResponse {
  int status = 0;
  std::string body;
  std::string error;  // transport error text, empty when the exchange completed

  bool transportOk() const { return error.empty(); }
};

// Chat senders. The recipient operations open the "Users" log for the length of one call.
class MessageManager {
 public:
  virtual ~MessageManager() = default;
  virtual void sendMessage(const Message& message) = 0;
  virtual HttpResponse httpPost(const std::string& url, const std::string& body,
                                const std::vector<std::string>& headers) = 0;

  std::vector<User> listUsers();
  // Each returns false when its change could not be stored.
  bool addUser(const User& user);
  // Puts `user` last in place of every earlier record of its address.
  bool replaceUser(const User& user);
  // True once no record of the address is left.
  bool removeUser(const std::string& email);
};

// Posts messages as Adaptive Cards to Microsoft Teams incoming webhooks.
class Teams : public MessageManager {
 public:
  using HttpResponse = ::HttpResponse;

  struct Config {
    std::vector<std::string> webhookUrls;
    std::string title = "TalvekC Alert";
    bool mentionRecipients = true;
    int timeoutSeconds = 15;
    int maxAttempts = 3;

    bool ready() const { return !webhookUrls.empty(); }
    static Config fromEnv();
  };

  struct Result {
    std::string url;  // masked
    bool delivered = false;
    int httpStatus = 0;
    std::size_t mentionCount = 0;
    std::string detail;
  };

  // At most this much of a response body is kept; the rest is read and dropped.
  static constexpr std::size_t kMaxResponseBody = 64 * 1024;

  explicit Teams(Config config);
  ~Teams() override;
  Teams(const Teams&) = delete;
  Teams& operator=(const Teams&) = delete;

  // The configuration is copied in and out under a lock of its own, so a replacement never
  // changes the settings of a send that is running: a send works on the copy it took at its start.
  void setConfig(Config config);
  Config config() const;

  void sendMessage(const Message& message) override;
  HttpResponse httpPost(const std::string& url, const std::string& body,
                        const std::vector<std::string>& headers) override;

  bool lastSendSucceeded() const;
  std::string lastResultsSummary() const;
  const std::vector<Result>& lastResults() const { return results_; }

  std::string buildPayload(const Message& message, std::size_t& mentionCount) const;
  Result postCard(const std::string& url, const std::string& payload, std::size_t mentionCount);
  HttpResponse postWithRetry(const std::string& url, const std::string& body, const std::vector<std::string>& headers);

  static bool worthRetrying(const HttpResponse& response);
  // Scheme, host and port followed by "/...", or "webhook" for a URL without "://".
  static std::string redactUrl(const std::string& url);

  // The wait between attempts; tests record the waits instead of sleeping.
  std::function<void(int milliseconds)> sleepMs;

 private:
  // The settings of the send in progress, else those in force.
  Config activeConfig() const;

  mutable std::mutex configMutex_;
  Config config_;
  Config sending_;
  bool inSend_ = false;
  std::vector<Result> results_;
};
