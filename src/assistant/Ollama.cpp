/*
 * Puts questions to an Ollama server over HTTP and keeps the model choice, queries, knowledge text
 * and answers as records appended to logs, where the latest record counts for the first three. A
 * question runs from query or a scheduled round through systemPrompt, generate and httpPost, which
 * streams the reply back line by line. One worker thread, framed by start and stop, runs the
 * active queries at each interval or when runNow wakes it. Separate mutexes guard the settings,
 * the last error, the callbacks and the wake flag, and a further one admits a single generation at
 * a time.
 */
#include "assistant/Ollama.h"

#include "logger/LoggerRead.h"
#include "logger/LoggerWrite.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include "platform/windows/PosixFiles.h"
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// In the names of knowledge files still being written; no stored name can hold it.
constexpr const char* kPartialMark = "~partial-";
constexpr const char* kQueryNotSaved = "the query could not be saved";

// addKnowledgeFile calls this before its rename, so that the final name does not come to stand for
// data that never reached the disk.
bool syncFile(int fd) {
#ifdef _WIN32
  return ::_commit(fd) == 0;
#else
  return ::fsync(fd) == 0;
#endif
}

// Unset, empty, non-numeric and overflowing values give the fallback. Trailing text is ignored, as
// std::stoi does: "80x" gives 80.
int envOr(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  try {
    return std::stoi(v, nullptr, 10);
  } catch (const std::exception&) {
    return fallback;
  }
}

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

std::string trim(const std::string& s) {
  const char* blanks = " \t\r\n";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// Cuts a stream that arrives in arbitrary chunks into lines. After the chunk "A\nB" the line A is
// delivered and B waits in pending until its newline comes.
struct LineSink {
  std::string* body;
  std::string pending;
  const std::function<void(const std::string&)>* onLine;

  void feed(const char* data, std::size_t size) {
    pending.append(data, size);
    std::size_t start = 0;
    for (auto nl = pending.find('\n', start); nl != std::string::npos; nl = pending.find('\n', start)) {
      (*onLine)(pending.substr(start, nl - start));
      start = nl + 1;
    }
    // Removed once after the loop, because the offsets used in it refer to the unshortened buffer.
    pending.erase(0, start);
  }
  // Delivers a last line that ended without a newline.
  void flush() {
    if (!pending.empty()) (*onLine)(pending);
    pending.clear();
  }
};

// curl treats a return value other than the size offered as a write error and ends the transfer.
size_t writeToString(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t writeLines(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<LineSink*>(user);
  // The raw body is kept besides the lines, because generate quotes it when the status is not 200.
  sink->body->append(data, size * n);
  sink->feed(data, size * n);
  return size * n;
}

// A nonzero result makes curl abandon the transfer with an error, which is how stop breaks off a
// long generation.
int abortCheck(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// Options every request shares: only http and https, no signals, aborted when the object stops.
void commonOptions(CURL* curl, const std::string& url, std::atomic<bool>* aborting) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Without this curl may use signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
  // The string form exists from libcurl 7.85.0, which is 0x075500: 0x55 is 85. Older headers only
  // have the bit mask.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
#endif
  // curl calls the progress function only when NOPROGRESS is off, so abortCheck depends on this
  // line.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortCheck);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, aborting);
}

// Separates transport errors from HTTP ones: a refused connection gives an error text and status
// 0, while a 404 gives status 404 and no error. Callers must test both.
void finish(CURL* curl, CURLcode rc, Ollama::Http& out) {
  if (rc != CURLE_OK) {
    out.error = curl_easy_strerror(rc);
    out.status = 0;
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  }
}

// Reads a regular file without following a link, at most `limit` bytes; false when it cannot be read.
bool readRegularFile(const fs::path& path, std::size_t limit, std::string& out) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the check below then rejects. That
  // check looks at the open descriptor, so the file tested is the file read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  out.clear();
  char buf[8192];
  // A longer file is cut at the limit and still reported as read.
  while (out.size() < limit) {
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (got < 0) {
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return true;
}

}  // namespace

// ---- settings ----

int Ollama::Config::defaultThreads() {
  // One hardware thread is left free: 8 gives 7. The library may report 0 when it does not know,
  // and that gives 1 as well.
  unsigned n = std::thread::hardware_concurrency();
  return n <= 1 ? 1 : static_cast<int>(n - 1);
}

Ollama::Config Ollama::Config::fromEnv() {
  Config c;
  c.port = envOr("OLLAMA_PORT", c.port);
  if (const char* m = std::getenv("OLLAMA_MODEL"); m != nullptr && *m != '\0') c.model = m;
  c.timeoutSeconds = envOr("OLLAMA_TIMEOUT_SECONDS", c.timeoutSeconds);
  c.threads = envOr("OLLAMA_THREADS", defaultThreads());
  // Handled after OLLAMA_PORT, so a port inside the host value wins: "box:9000" gives host box and
  // port 9000.
  if (const char* h = std::getenv("OLLAMA_HOST"); h != nullptr && *h != '\0') {
    c.host = h;
    auto colon = c.host.rfind(':');
    if (colon != std::string::npos) {
      std::string digits = c.host.substr(colon + 1);
      if (allDigits(digits)) {
        // Digits that do not fit an int leave host and port as they were.
        try {
          c.port = std::stoi(digits);
          c.host.erase(colon);
        } catch (const std::exception&) {}
      }
    }
  }
  return c;
}

Ollama::Ollama(Config cfg)
    : config(std::move(cfg)),
      queriesLog("ollama", "Logs/Ollama/Queries"),
      knowledgeLog("ollama", "Logs/Ollama/Knowledge"),
      settingsLog("ollama", "Logs/Ollama/Settings"),
      responsesLog("ollama", "Logs/Ollama/Responses") {
  curl_global_init(CURL_GLOBAL_ALL);
  // A model stored by setModel overrides the one from the environment.
  auto latest = settingsLog.peekLogLatest<SettingRecord>([](const SettingRecord& r) { return r.key; });
  if (auto it = latest.find("model"); it != latest.end() && !it->second.value.empty()) config.model = it->second.value;
  std::error_code ec;
  // A failure is not reported here; knowledgeFiles then returns an empty list, and
  // addKnowledgeFile tries again.
  fs::create_directories(kKnowledgeDirectory, ec);
}

Ollama::~Ollama() {
  // The worker must be joined first, since it may be inside a curl transfer.
  stop();
  curl_global_cleanup();
}

// Wall-clock time for stored records and round times; durations are measured with the steady clock
// instead.
std::int64_t Ollama::nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Ollama::baseUrl() const {
  std::lock_guard<std::mutex> lock(settingsMutex);
  return "http://" + config.host + ":" + std::to_string(config.port);
}

std::string Ollama::model() const {
  std::lock_guard<std::mutex> lock(settingsMutex);
  return config.model;
}

bool Ollama::setModel(const std::string& name) {
  std::string m = trim(name);
  // A blank or unchanged name counts as success without a new record. When the append fails, the
  // model in force stays.
  if (m.empty()) return true;
  // Held across the append, so that the stored order of changes is the order they take effect in.
  std::lock_guard<std::mutex> lock(settingsMutex);
  if (config.model == m) return true;
  if (!settingsLog.appendToFile(SettingRecord{nowMs(), "model", m})) return false;
  config.model = m;
  return true;
}

// ---- HTTP ----

Ollama::Http Ollama::httpGet(const std::string& path) {
  Http out;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    out.error = "curl_easy_init failed";
    return out;
  }
  commonOptions(curl, baseUrl() + path, &aborting);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToString);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  finish(curl, curl_easy_perform(curl), out);
  curl_easy_cleanup(curl);
  return out;
}

Ollama::Http Ollama::httpPost(const std::string& path, const std::string& body,
                              const std::function<void(const std::string&)>& onLine) {
  Http out;
  long timeout = 0;
  {
    std::lock_guard<std::mutex> lock(settingsMutex);
    // Negative values become 0, which curl takes as no limit on the whole request. Connecting
    // keeps its own limit of ten seconds.
    timeout = std::max(0, config.timeoutSeconds);
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    out.error = "curl_easy_init failed";
    return out;
  }
  commonOptions(curl, baseUrl() + path, &aborting);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // curl does not copy the body, so it must live until the transfer ends, as must the header list
  // freed below.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  LineSink sink{&out.body, {}, &onLine};
  if (onLine) {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeLines);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  } else {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToString);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  }
  CURLcode rc = curl_easy_perform(curl);
  finish(curl, rc, out);
  // Skipped after a failed transfer, whose last line may be torn.
  if (onLine && rc == CURLE_OK) sink.flush();
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

// ---- models, generation, status ----

std::vector<std::string> Ollama::listModels(std::string* error) {
  std::vector<std::string> names;
  Http h = httpGet("/api/tags");
  if (!h.error.empty()) {
    if (error) *error = h.error;
    return names;
  }
  if (h.status != 200) {
    if (error) *error = "HTTP " + std::to_string(h.status);
    return names;
  }
  try {
    json doc = json::parse(h.body);
    json models = doc.contains("models") ? doc.at("models") : json::array();
    for (const auto& m : models) {
      std::string name = m.contains("name") ? m.at("name").get<std::string>() : std::string();
      if (!name.empty()) names.push_back(std::move(name));
    }
  } catch (const std::exception& e) {
    if (error) *error = std::string("bad /api/tags reply: ") + e.what();
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Reads the settings once, so the answer names the model that was really asked even if setModel
// runs meanwhile. The reply's lines are gathered into text and thinking as they arrive, and the
// outcome is judged after the transfer.
Ollama::Answer Ollama::generate(const std::string& system, const std::string& prompt, const ChunkFn& onChunk) {
  Answer a;
  json req;
  {
    std::lock_guard<std::mutex> lock(settingsMutex);
    a.model = config.model;
    req["keep_alive"] = config.keepAlive;
    req["options"]["num_predict"] = config.numPredict;
    // At 0 or below the option is left out and the choice stays with the server.
    if (config.threads > 0) req["options"]["num_thread"] = config.threads;
  }
  req["model"] = a.model;
  req["prompt"] = prompt;
  req["stream"] = true;
  req["system"] = system;
  // Bytes that are not UTF-8 become U+FFFD rather than failing the whole question.
  const std::string body = req.dump(-1, ' ', false, json::error_handler_t::replace);

  // Callers queue here, and the clock starts afterwards, so durationMs excludes the wait. onChunk
  // runs with this mutex held and must not start another generation on its own thread.
  std::lock_guard<std::mutex> generation(generationMutex);
  busy = true;
  const auto started = std::chrono::steady_clock::now();
  std::string streamError, thinking, text;
  auto onLine = [&](const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    // Parsed without exceptions, which must not pass through curl's C code; a line that is no JSON
    // object is skipped.
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return;
    if (auto e = j.find("error"); e != j.end()) {
      if (e->is_string()) streamError = e->get<std::string>();
      return;
    }
    // Returns false only for a member that is present but no string, and then the response of that
    // line is not read. A missing or empty member counts as fine.
    auto piece = [&](const char* key, std::string& into, bool isThinking) {
      auto it = j.find(key);
      if (it == j.end()) return true;
      if (!it->is_string()) return false;
      const auto& s = it->get_ref<const std::string&>();
      if (s.empty()) return true;
      into += s;
      if (onChunk) onChunk(s, isThinking);
      return true;
    };
    if (piece("thinking", thinking, true)) piece("response", text, false);
  };
  Http h = httpPost("/api/generate", body, onLine);
  a.durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  busy = false;

  if (!h.error.empty()) {
    // runRound compares the start of this text to end a round early, so the two must change
    // together.
    a.error = "ollama unreachable: " + h.error;
  } else if (h.status != 200) {
    a.error = "HTTP " + std::to_string(h.status);
    json j = json::parse(h.body, nullptr, false);
    // A string in the body's "error" member is quoted by itself, as in "HTTP 404: no such model";
    // otherwise the whole body is.
    if (!j.is_discarded() && j.is_object() && !j.contains("error")) {
      a.error += ": " + h.body;
    } else if (!j.is_discarded() && j.is_object() && j["error"].is_string()) {
      a.error += ": " + j["error"].get<std::string>();
    } else if (!h.body.empty()) {
      a.error += ": " + h.body;
    }
  } else if (!streamError.empty()) {
    a.error = streamError;
  } else {
    a.ok = true;
    a.text = trim(text);
    a.thinking = trim(thinking);
  }
  {
    std::lock_guard<std::mutex> lock(lastErrorMutex);
    // A success stores an empty text and so clears the previous error.
    lastError = a.error;
  }
  if (!a.ok) std::cerr << "[Ollama] " << a.error << std::endl;
  return a;
}

Ollama::Status Ollama::status() {
  Status s;
  s.baseUrl = baseUrl();
  s.model = model();
  std::string err;
  // Reachability is tested by a live request, so this call can block for as long as httpGet does.
  // A new error from it takes precedence over that of the last generation.
  s.models = listModels(&err);
  s.reachable = err.empty();
  s.busy = busy.load();
  s.lastRoundMs = lastRoundMs.load();
  s.nextRoundMs = nextRoundMs.load();
  if (!err.empty()) {
    s.lastError = err;
  } else {
    std::lock_guard<std::mutex> lock(lastErrorMutex);
    s.lastError = lastError;
  }
  return s;
}

void Ollama::start() {
  // The exchange makes a second start do nothing while the worker runs.
  if (running.exchange(true)) return;
  aborting = false;
  worker = std::thread([this] { workerLoop(); });
}

void Ollama::stop() {
  if (!running.exchange(false)) return;
  // Every request shares this flag, so questions asked on other threads are broken off too, not
  // just the worker's.
  aborting = true;
  { std::lock_guard<std::mutex> lock(wakeMutex); }
  // Passing through wakeMutex after clearing running closes a gap: the worker either sees the
  // change in its check or is already waiting and gets this notification.
  wakeCv.notify_all();
  if (worker.joinable()) worker.join();
  // Lowered again so that direct questions still work without the worker.
  aborting = false;
}

// ---- knowledge and system prompt ----

std::string Ollama::knowledge() {
  auto r = knowledgeLog.peekLog<KnowledgeRecord>();
  return r ? r->text : std::string();
}

// Appends a whole new text; since knowledge reads the latest record, an empty text clears it.
bool Ollama::setKnowledge(const std::string& text) { return knowledgeLog.appendToFile(KnowledgeRecord{nowMs(), text}); }

std::string Ollama::safeFileName(const std::string& requested) {
#ifdef _WIN32
  // Windows also splits at "\\" and after a drive prefix ("C:x.txt" is x.txt in drive C's current folder).
  std::size_t start = 0;
  if (requested.size() >= 2 && requested[1] == ':' && std::isalpha(static_cast<unsigned char>(requested[0]))) start = 2;
  const auto slash = requested.find_last_of("/\\");
  if (slash != std::string::npos && slash >= start) start = slash + 1;
  std::string name = requested.substr(start);
#else
  auto slash = requested.rfind('/');
  std::string name = slash == std::string::npos ? requested : requested.substr(slash + 1);
#endif
  // Every other byte becomes an underscore, one for each byte of a multi-byte character.
  // "docs/a?b.txt" ends up as a_b.txt, and the tilde of kPartialMark cannot get through.
  for (char& c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    bool ok = (u < 0x80 && std::isalnum(u)) || c == ' ' || c == '-' || c == '.' || c == '_';
    if (!ok) c = '_';
  }
  auto first = name.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  name = name.substr(first, name.find_last_not_of(' ') - first + 1);
  // An empty result means refused; callers must test it before building a path.
  if (name == "." || name == ".." || name.size() > 128) return {};
  return name;
}

bool Ollama::addKnowledgeFile(const std::string& requested, const std::string& content, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  std::string name = safeFileName(requested);
  if (name.empty()) return fail("invalid file name");
  if (content.size() > kMaxKnowledgeFileBytes) return fail("file exceeds 256 KB");
  if (content.find('\0') != std::string::npos) return fail("only text files are accepted");
  std::error_code ec;
  // An error here is left to show when the open below fails.
  fs::create_directories(kKnowledgeDirectory, ec);
  const fs::path path = fs::path(kKnowledgeDirectory) / name;
  // Written beside the target under a name no stored file can have, and renamed over it only once
  // complete: a failed write leaves the folder as it was.
  static std::atomic<unsigned> serial{0};
  const fs::path temp = fs::path(kKnowledgeDirectory) /
                        (name + kPartialMark + std::to_string(::getpid()) + "-" + std::to_string(serial++));
  // O_EXCL refuses a name that already exists, while the process id and the serial number keep
  // simultaneous writers apart.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail("could not write " + name);
  std::size_t done = 0;
  // write may accept only part of the data, so it is repeated; an error ends the loop and shows as
  // a short count.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bool ok = done == content.size() && syncFile(fd);
  // close comes first in the expression, so the descriptor is released even when the write has
  // failed.
  ok = ::close(fd) == 0 && ok;
  // The rename replaces a planted link itself, never what it points to.
  if (ok) fs::rename(temp, path, ec);
  if (!ok || ec) {
    ::unlink(temp.c_str());
    return fail("could not write " + name);
  }
  return true;
}

bool Ollama::removeKnowledgeFile(const std::string& requested) {
  // Cleans the name as addKnowledgeFile does, so the name used for adding also removes. A file
  // that is not there gives false.
  std::string name = safeFileName(requested);
  if (name.empty()) return false;
  std::error_code ec;
  bool removed = fs::remove(fs::path(kKnowledgeDirectory) / name, ec);
  return removed && !ec;
}

std::vector<Ollama::KnowledgeFile> Ollama::knowledgeFiles() {
  std::vector<KnowledgeFile> out;
  std::error_code ec;
  fs::directory_iterator it(kKnowledgeDirectory, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    std::error_code e2;
    // Links are not listed: the prompt never reads a file outside the directory.
    auto st = entry.symlink_status(e2);
    if (e2 || !fs::is_regular_file(st)) continue;
    // A leftover of an interrupted write is not offered as knowledge.
    if (entry.path().filename().string().find(kPartialMark) != std::string::npos) continue;
    auto size = entry.file_size(e2);
    if (e2) continue;
    out.push_back({entry.path().filename().string(), size});
  }
  // Directory order is unspecified; sorting keeps the prompt, and the files that fit its budget,
  // the same from call to call.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

void Ollama::setContextProvider(std::function<std::string()> provider) {
  std::lock_guard<std::mutex> lock(callbacksMutex);
  contextProvider = std::move(provider);
}

// Joins the fixed instructions, general knowledge, files and live state in that order. The budget
// cuts from the end, so the earlier parts survive.
std::string Ollama::systemPrompt() {
  std::string p =
      "You are an assistant embedded in Talvek, an industrial controller that monitors variable-frequency drives "
      "and PLCs. Answer concisely and only from the information provided. If the information does not cover the "
      "question, say so.\n";
  if (std::string k = knowledge(); !k.empty()) p += "\n## General knowledge\n" + k + "\n";
  for (const auto& f : knowledgeFiles()) {
    // Tested before each file, so the last one added may overshoot; the cut below deals with that.
    if (p.size() >= kPromptBudget) break;
    std::string contents;
    if (!readRegularFile(fs::path(kKnowledgeDirectory) / f.name, kMaxKnowledgeFileBytes, contents)) continue;
    p += "\n## File: " + f.name + "\n" + contents + "\n";
  }
  std::function<std::string()> provider;
  {
    std::lock_guard<std::mutex> lock(callbacksMutex);
    // Copied so that the provider runs without the lock and may itself call setContextProvider.
    provider = contextProvider;
  }
  if (provider) {
    if (std::string state = provider(); !state.empty()) p += "\n## Live device state\n" + state + "\n";
  }
  if (p.size() > kPromptBudget) {
    // This may split a UTF-8 character; generate replaces the broken bytes when it writes the
    // request. The marker comes on top of the budget.
    p.resize(kPromptBudget);
    p += "\n[truncated]\n";
  }
  return p;
}

// ---- questions, answers, scheduled queries ----

std::vector<Ollama::Query> Ollama::queries() {
  // Only the newest record of a name counts, so a query whose last record is inactive is gone.
  auto latest = queriesLog.peekLogLatest<QueryRecord>([](const QueryRecord& r) { return r.name; });
  std::vector<Query> out;
  for (auto& [name, r] : latest)
    if (r.active) out.push_back({name, r.prompt});
  std::sort(out.begin(), out.end(), [](const Query& a, const Query& b) { return a.name < b.name; });
  return out;
}

bool Ollama::setQuery(const std::string& name, const std::string& prompt, std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return false;
  };
  std::string n = trim(name), p = trim(prompt);
  if (n.empty() || p.empty()) return fail("a query needs both a name and a prompt");
  // The same name again replaces the prompt, and also revives a removed query.
  if (!queriesLog.appendToFile(QueryRecord{nowMs(), n, p, true})) return fail(kQueryNotSaved);
  return true;
}

bool Ollama::removeQuery(const std::string& name, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  std::string n = trim(name);
  auto latest = queriesLog.peekLogLatest<QueryRecord>([](const QueryRecord& r) { return r.name; });
  auto it = latest.find(n);
  if (it == latest.end() || !it->second.active) return fail("no such query " + name);
  // Removal appends an inactive record with the old prompt; nothing is erased from the log.
  if (!queriesLog.appendToFile(QueryRecord{nowMs(), n, it->second.prompt, false})) return fail(kQueryNotSaved);
  return true;
}

// Leaves no trace in the response log, unlike ask.
Ollama::Answer Ollama::query(const std::string& question, ChunkFn onChunk) {
  return generate(systemPrompt(), question, onChunk);
}

Ollama::Answer Ollama::ask(const std::string& question, ChunkFn onChunk) {
  Answer a = query(question, std::move(onChunk));
  // An empty query name and a false scheduled flag tell a direct question from a scheduled one.
  record("", question, a, false);
  return a;
}

// A failed answer is stored too, as its error text behind an "[error] " prefix.
Ollama::ResponseRecord Ollama::makeResponse(const std::string& queryName, const std::string& question,
                                            const Answer& answer, bool scheduled) const {
  return ResponseRecord{nowMs(),      queryName,         question, answer.ok ? answer.text : "[error] " + answer.error,
                        answer.model, answer.durationMs, scheduled};
}

void Ollama::record(const std::string& queryName, const std::string& question, const Answer& answer, bool scheduled) {
  responsesLog.appendToFile(makeResponse(queryName, question, answer, scheduled));
}

std::vector<Ollama::ResponseRecord> Ollama::history(std::size_t count) {
  auto all = responsesLog.getData<ResponseRecord>(0, std::numeric_limits<std::int64_t>::max());
  // Keeps the end of the list: with 10 records and a count of 3 the first 7 go. A count at or
  // above the size returns them all.
  if (count < all.size()) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(count));
  return all;
}

void Ollama::onResponse(std::function<void(const ResponseRecord&)> callback) {
  std::lock_guard<std::mutex> lock(callbacksMutex);
  responseCallback = std::move(callback);
}

void Ollama::runNow() {
  {
    std::lock_guard<std::mutex> lock(wakeMutex);
    // The flag outlasts a round in progress, so a request made then starts another one right after
    // it; several requests in that time merge into one.
    wake = true;
  }
  wakeCv.notify_all();
}

void Ollama::workerLoop() {
  while (running) {
    nextRoundMs = nowMs() + kRoundInterval.count();
    {
      std::unique_lock<std::mutex> lock(wakeMutex);
      // Waiting comes first, so the first round starts one interval after start unless runNow
      // comes sooner.
      wakeCv.wait_for(lock, kRoundInterval, [this] { return wake || !running; });
      wake = false;
    }
    if (!running) return;
    runRound();
  }
}

void Ollama::runRound() {
  auto list = queries();
  if (list.empty()) {
    // A round without queries still counts as done.
    lastRoundMs = nowMs();
    return;
  }
  // Built once, so all queries of the round see the same knowledge and device state.
  const std::string system = systemPrompt();
  std::function<void(const ResponseRecord&)> callback;
  {
    std::lock_guard<std::mutex> lock(callbacksMutex);
    callback = responseCallback;
  }
  for (const auto& q : list) {
    // A stop between two queries leaves the loop without updating lastRoundMs.
    if (!running) return;
    Answer a = generate(system, q.prompt, nullptr);
    ResponseRecord r = makeResponse(q.name, q.prompt, a, true);
    responsesLog.appendToFile(r);
    if (callback) callback(r);
    // With no connection the remaining queries would most likely fail as well, each after its own
    // wait. Other errors, such as an HTTP status, concern one query and the round goes on.
    if (!a.ok && a.error.rfind("ollama unreachable", 0) == 0) break;
  }
  lastRoundMs = nowMs();
}
