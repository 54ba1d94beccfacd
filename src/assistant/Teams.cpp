/*
 * Turns a message into one Adaptive Card, posts it to each configured webhook with retries, and
 * keeps the recipient list in a record log. sendMessage copies the settings, builds the payload
 * once and passes it through postCard, postWithRetry and httpPost for each URL, leaving the
 * outcomes in results_. The summary methods read those outcomes, so they describe the latest send.
 * The recipient methods share no state with the sender and open the log anew on each call.
 */
#include "assistant/Teams.h"

#include "logger/LoggerRead.h"
#include "logger/LoggerWrite.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unordered_map>

namespace {

constexpr const char* kSchemaUrl = "http://adaptivecards.io/schemas/adaptive-card.json";

// A variable that is set but empty counts as unset and gives the fallback.
std::string envOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return value;
}

std::string trimBlanks(const std::string& text) {
  const char* blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  // Text of blanks alone has no first character to keep, and substr would throw on npos.
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Pieces are trimmed and empty ones dropped, so "a, ,b," gives a and b. Empty text gives an empty
// list, which Config::ready then reports as not configured.
std::vector<std::string> splitCsv(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    std::string piece = trimBlanks(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// libcurl aborts the transfer when a write callback returns fewer bytes than it was given, so the
// full count is returned even for bytes that are dropped. With 65000 bytes held and 1000 arriving,
// 536 are kept to reach the cap of 65536.
size_t writeToString(char* data, size_t size, size_t count, void* userdata) {
  auto* out = static_cast<std::string*>(userdata);
  const size_t n = size * count;
  if (out->size() < Teams::kMaxResponseBody) out->append(data, std::min(n, Teams::kMaxResponseBody - out->size()));
  return n;
}

std::string jsonEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char ch : text) {
    // Where char is signed, the bytes of a UTF-8 sequence are negative and would pass the control
    // character test below; as unsigned they are copied through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

// Adds the surrounding quotes as well, so callers insert the result into the JSON as it is.
std::string jsonString(const std::string& text) { return "\"" + jsonEscape(text) + "\""; }

}  // namespace

Teams::Config Teams::Config::fromEnv() {
  Config cfg;
  cfg.webhookUrls = splitCsv(envOr("TEAMS_WEBHOOK_URL", ""));
  // The default title of Config serves as the fallback; fields not read from the environment keep
  // their defaults too.
  cfg.title = envOr("TEAMS_ALERT_TITLE", cfg.title);
  return cfg;
}

Teams::Teams(Config config) : config_(std::move(config)) {
  // Paired with the cleanup in the destructor; the copy operations are deleted, so each object
  // makes one such pair.
  curl_global_init(CURL_GLOBAL_ALL);
  sleepMs = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

Teams::~Teams() { curl_global_cleanup(); }

void Teams::setConfig(Config config) {
  std::lock_guard<std::mutex> lock(configMutex_);
  config_ = std::move(config);
}

Teams::Config Teams::config() const {
  std::lock_guard<std::mutex> lock(configMutex_);
  return config_;
}

// Inside a send this is the copy taken at its start, so payload, attempt count and timeout agree
// even if setConfig runs meanwhile. Outside a send, the public helpers use the settings in force.
Teams::Config Teams::activeConfig() const { return inSend_ ? sending_ : config(); }

// results_, sending_ and inSend_ are not locked, so sends on one object must not overlap, and
// results are to be read between sends.
void Teams::sendMessage(const Message& message) {
  results_.clear();
  sending_ = config();
  inSend_ = true;
  // Clears the flag on every way out, including the early return and an exception; otherwise
  // activeConfig would keep handing out the old copy.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{inSend_};
  // A missing URL is recorded as a failed result, so lastSendSucceeded returns false and the
  // summary gives the reason.
  if (!sending_.ready()) {
    results_.push_back(Result{"webhook", false, 0, 0, "Teams webhook URL not configured"});
    return;
  }
  std::size_t mentionCount = 0;
  const std::string payload = buildPayload(message, mentionCount);
  // A webhook that fails does not stop the ones after it.
  for (const auto& url : sending_.webhookUrls) results_.push_back(postCard(url, payload, mentionCount));
}

std::string Teams::buildPayload(const Message& message, std::size_t& mentionCount) const {
  const Config cfg = activeConfig();
  std::vector<std::string> mentions;
  if (cfg.mentionRecipients) {
    for (const auto& user : message.recipients) {
      // Recipients without an address are skipped and a repeated address is taken once, in order
      // of first appearance. The comparison is exact, so addresses differing in case count as two.
      if (user.email.empty()) continue;
      bool seen = false;
      for (const auto& m : mentions) seen = seen || m == user.email;
      if (!seen) mentions.push_back(user.email);
    }
  }
  mentionCount = mentions.size();

  std::string p =
      "{\"type\":\"message\",\"attachments\":[{\"contentType\":\"application/vnd.microsoft.card.adaptive\","
      "\"contentUrl\":null,\"content\":{\"$schema\":\"";
  p += kSchemaUrl;
  p += "\",\"type\":\"AdaptiveCard\",\"version\":\"1.4\",\"body\":[";
  p += "{\"type\":\"TextBlock\",\"size\":\"Large\",\"weight\":\"Bolder\",\"wrap\":true,\"text\":" +
       jsonString(cfg.title) + "}";
  p += ",{\"type\":\"TextBlock\",\"wrap\":true,\"text\":" + jsonString(message.body) + "}";
  if (!mentions.empty()) {
    std::string line;
    // Teams links a mention to its entity by text, so the tags written here must match the entity
    // texts below exactly.
    for (const auto& m : mentions) line += (line.empty() ? "" : " ") + ("<at>" + m + "</at>");
    p += ",{\"type\":\"TextBlock\",\"wrap\":true,\"isSubtle\":true,\"text\":" + jsonString(line) + "}";
  }
  p += "],\"msteams\":{\"width\":\"Full\"";
  if (!mentions.empty()) {
    p += ",\"entities\":[";
    for (std::size_t i = 0; i < mentions.size(); ++i) {
      if (i) p += ",";
      p += "{\"type\":\"mention\",\"text\":" + jsonString("<at>" + mentions[i] + "</at>") +
           ",\"mentioned\":{\"id\":" + jsonString(mentions[i]) + ",\"name\":" + jsonString(mentions[i]) + "}}";
    }
    p += "]";
  }
  p += "}}}]}";
  return p;
}

Teams::Result Teams::postCard(const std::string& url, const std::string& payload, std::size_t mentionCount) {
  Result r;
  // The path of a webhook URL grants the right to post, so only the masked form reaches the
  // results and the summary.
  r.url = redactUrl(url);
  r.mentionCount = mentionCount;
  const HttpResponse res = postWithRetry(url, payload, {"Content-Type: application/json"});
  r.httpStatus = res.status;
  // Tested before the status, which is 0 after a transport error and would otherwise be reported
  // as a refusal with a body.
  if (!res.transportOk()) {
    r.detail = "transport error: " + res.error;
  } else if (res.status < 200 || res.status >= 300) {
    r.detail = res.body;
  } else {
    r.delivered = true;
    r.detail = res.body.empty() ? "accepted" : res.body;
  }
  return r;
}

// Retries cover failed transfers, throttling and server errors. Another 4xx answer, such as 400,
// would come back the same for the same request.
bool Teams::worthRetrying(const HttpResponse& response) {
  return !response.transportOk() || response.status == 429 || (response.status >= 500 && response.status <= 599);
}

HttpResponse Teams::postWithRetry(const std::string& url, const std::string& body,
                                  const std::vector<std::string>& headers) {
  const Config cfg = activeConfig();
  // A limit of zero or less still makes one attempt. With three attempts the waits are 500 and
  // 1000 ms, and none follows the last one.
  const int attempts = std::max(1, cfg.maxAttempts);
  int wait = 500;
  HttpResponse last;
  for (int made = 1;; ++made) {
    last = httpPost(url, body, headers);
    if (!worthRetrying(last) || made >= attempts) break;
    sleepMs(wait);
    wait *= 2;
  }
  return last;
}

HttpResponse Teams::httpPost(const std::string& url, const std::string& body, const std::vector<std::string>& headers) {
  HttpResponse res;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    res.error = "curl_easy_init failed";
    return res;
  }
  const Config cfg = activeConfig();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Only web transfers, on the first request and on any redirect alike.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // libcurl keeps this pointer without copying, so body must live until the transfer ends. The
  // explicit size spares it a search for a terminating zero.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToString);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &res.body);
  // Limits each attempt as a whole: with the defaults one webhook can take 3 times 15 s plus 1.5 s
  // of waits, 46.5 s.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(cfg.timeoutSeconds));
  // Keeps libcurl from using signals for timeouts, which would be unsafe in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (list != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);

  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    res.error = curl_easy_strerror(rc);
    res.status = 0;
  } else {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    res.status = static_cast<int>(code);
  }
  // The handle refers to the header list during the transfer, so the list is freed only
  // afterwards.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return res;
}

bool Teams::lastSendSucceeded() const {
  // No results means that nothing has been sent yet, which does not count as success.
  if (results_.empty()) return false;
  for (const auto& r : results_)
    if (!r.delivered) return false;
  return true;
}

std::string Teams::lastResultsSummary() const {
  std::size_t delivered = 0;
  for (const auto& r : results_) delivered += r.delivered ? 1 : 0;
  std::string s = std::to_string(delivered) + "/" + std::to_string(results_.size()) + " delivered";
  for (const auto& r : results_) {
    if (r.delivered) continue;
    s += "\n  FAILED [teams] " + r.url + " (HTTP " + std::to_string(r.httpStatus) + "): " + r.detail;
  }
  return s;
}

std::string Teams::redactUrl(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return "webhook";
  // The search starts behind "://", or its own slashes would be taken for the end of the host.
  const auto end = url.find_first_of("/?#", scheme + 3);
  return url.substr(0, end) + "/...";
}

// ---- recipients ----

std::vector<User> MessageManager::listUsers() {
  Logger log("Users", "Logs");
  std::vector<User> users = log.getAllData<User>();
  // One entry per address, its newest record where that record stands: a replace whose removal of
  // the older record did not land must not list the address twice.
  std::unordered_map<std::string, std::size_t> newest;
  // Later records overwrite earlier ones, so the map ends with the last index of each address. For
  // addresses a, b, a it holds a at 2 and b at 1, and the list becomes b, a.
  for (std::size_t i = 0; i < users.size(); ++i) newest[users[i].email] = i;
  std::vector<User> unique;
  for (std::size_t i = 0; i < users.size(); ++i)
    if (newest[users[i].email] == i) unique.push_back(std::move(users[i]));
  return unique;
}

bool MessageManager::addUser(const User& user) {
  Logger log("Users", "Logs");
  return log.appendToFile(user);
}

bool MessageManager::replaceUser(const User& user) {
  Logger log("Users", "Logs");
  const auto users = log.getAllData<User>();
  // Counted before the append, so the loop below removes as many records as there were earlier
  // ones and the new one remains. If a removal fails the result is still true, as listUsers shows
  // only the newest record.
  const auto earlier = std::count_if(users.begin(), users.end(), [&](const User& u) { return u.email == user.email; });
  // The new record goes in first: a store that refuses it is left exactly as it was.
  if (!log.appendToFile(user)) return false;
  for (auto i = earlier; i > 0; --i)
    if (!log.removeRecord<User>([&user](const User& u) { return u.email == user.email; })) break;
  return true;
}

bool MessageManager::removeUser(const std::string& email) {
  Logger log("Users", "Logs");
  // Repeats until no removal succeeds, since an address may have several records. The log is then
  // read again, because a failed removal ends the loop just as a missing match does.
  while (log.removeRecord<User>([&email](const User& u) { return u.email == email; })) {}
  const auto left = log.getAllData<User>();
  return std::none_of(left.begin(), left.end(), [&email](const User& u) { return u.email == email; });
}
