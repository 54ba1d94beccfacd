#pragma once

#include "Utils/Auth/Auth.h"
#include "server/Caller.h"
#include "server/HttpHost.h"
#include "server/LoginGuard.h"
#include "work/WorkLines.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <set>
#include <filesystem>
#include <functional>
#include <future>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The HTTP and WebSocket front door: routes, the outbound queue, external clients, the broadcast hook and the
// dispatch lock under which every command text runs. It owns the account store.
class Server {
public:
    struct Outbound {
        unsigned long client;  // 0: every WebSocket client
        std::shared_ptr<const std::string> text;
    };

    static constexpr unsigned long kFirstExternalId = 0x80000001UL;
    static constexpr unsigned long kMaxWebSocketId = 0x7fffffffUL;

    // `workDir` holds "auth.json", "frontend-example" and "Exports"; empty means the current directory.
    explicit Server(std::filesystem::path workDir = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Where console lines of the server, its commands and its account store go (std::cout/std::cerr unless set);
    // the streams must outlive the server.
    void setConsole(std::ostream& out, std::ostream& err);
    std::ostream& consoleOut() const { return *out_; }
    std::ostream& consoleErr() const { return *err_; }

    // Bounds on what clients can make the server hold; set before start. A connection cap of 0 takes a share of
    // the descriptor limit, which start raises to the hard limit.
    void setConnectionLimits(const HttpHost::Limits& limits);
    // The wait before a login or download password check after failures; any thread.
    void setLoginSchedule(LoginGuard::Schedule schedule);
    // Its caps and figures; any thread.
    LoginGuard& loginGuard() { return loginGuard_; }

    // Listens on "http://host:port" (default "http://0.0.0.0:8000"), starts the poll thread, loads the accounts.
    bool start(const std::string& url);
    // Loads "auth.json" and prints which access mode holds; `start` does this after listening.
    bool loadAccounts();
    // The port actually bound, 0 before a successful start.
    unsigned short boundPort() const;
    const std::string& listenUrl() const { return listenUrl_; }

    void pollLoop();
    void broadcastPending();

    void send(const std::string& text);
    void sendTo(unsigned long client, const std::string& text);
    // Sends `text` without copying it: the server holds it until it is written to the client's socket, so a
    // sender that finds itself the only holder again (use_count() == 1) may refill it.
    void sendTo(unsigned long client, std::shared_ptr<const std::string> text);
    unsigned long pendingBytes(unsigned long client);

    unsigned long registerExternalClient(std::function<void(const std::string&)> send,
                                         std::function<unsigned long()> pending);
    // The external client has gone: its functions and its login record are dropped.
    void unregisterExternalClient(unsigned long client);
    bool dispatchExternal(unsigned long client, const std::string& text);

    void onBroadcast(std::function<void(const std::string&)> hook);
    // Runs each command text under the dispatch lock, with the client that sent it.
    void onMessage(std::function<bool(unsigned long client, const std::string&)> handler);

    // Who `client` is now: its login record, judged as clientIsAuthed does.
    Caller callerFor(unsigned long client) const;

    // For a command running under the dispatch lock: runs `job` for its caller on the line named `lane`, one
    // job at a time per line in order of arrival and without the dispatch lock, so a device that does not
    // answer holds up only its own line. The client's later commands wait until the job has run, so its
    // replies keep their order. False, with nothing queued, when kLaneWaiting jobs already wait.
    bool deferToLane(const Caller& caller, const std::string& lane, const std::string& command,
                     std::function<void()> job);
    static constexpr std::size_t kLaneWaiting = 8;

    // What a client can start off the server's thread, by kind; each kind is one set of lines with its own caps
    // (Server.cpp), so nothing a client asks for creates a thread of its own or grows without bound.
    enum class Work { lane, stream, exporting, hostTool, message, assistant };
    // Runs `job` for `client` on the line `key` of the kind's set, after the jobs already on that line. False,
    // with nothing queued, beyond the kind's caps or once the server is stopping: the caller answers with its
    // command's busy form. The job must carry everything it needs (the caller is copied, never looked up).
    bool runFor(Work kind, const std::string& key, unsigned long client, std::function<void()> job);
    // The kind's set, for its figures.
    const work::WorkLines& workOf(Work kind) const;
    // True once the server has begun to stop: long jobs end early.
    bool stopping() const { return stopping_.load(); }
    // Waits until no more than `bytes` are queued for `client` (true), or the client has gone, the server is
    // stopping or `max` has passed (false). Woken by the client's writes and its going, not by a timer.
    bool waitForClient(unsigned long client, std::size_t bytes, std::chrono::milliseconds max);
    // False once the client is known to have gone.
    bool clientConnected(unsigned long client);
    // An external client's transport calls this when it has written to its peer, so waitForClient looks again.
    void clientWritten();
    // Sends "authRequired:<name>" to a caller that is not logged in, and says so.
    bool denyIfUnauthed(const Caller& caller, const std::string& name);
    bool checkLogin(const Caller& caller, std::string user, std::string password);
    bool logout(const Caller& caller);
    bool isAuthEnabled() const;

    bool hasPermission(const Caller& caller, const std::string& name) const;
    bool clientIsAuthed(long client);
    // Login records held, valid or not; each goes with its connection.
    std::size_t loginRecordCount() const;
    std::string listUsersJson() const;
    Auth::Change createAccount(const Caller& caller, const std::string& user, const std::string& password);
    Auth::Change deleteAccount(const Caller& caller, const std::string& user, const std::string& password);
    Auth::Change addPermission(const Caller& caller, const std::string& user, const std::string& name);
    Auth::Change removePermission(const Caller& caller, const std::string& user, const std::string& name);
    bool setPassword(const Caller& caller, const std::string& user, const std::string& password,
                     bool* notSaved = nullptr);
    bool updateConfig(const Caller& caller, const std::string& user, const std::string& json, bool* notSaved = nullptr);

private:
    // A login whose password was checked before its command runs.
    struct LoginAttempt {
        std::string user;
        std::string password;
        std::string address;
        Auth::PasswordVerdict verdict;
    };

    // What a command left to run on a lane: the client's reading waits for it (an external client's
    // dispatch waits on `done`).
    struct Deferral {
        bool deferred = false;
        std::future<void> done;
    };

    bool runMessage(unsigned long client, const std::string& text, const LoginAttempt* attempt = nullptr,
                    Deferral* deferral = nullptr);
    void reportFailure(const std::string& command, const char* what);
    bool onWebSocketMessage(unsigned long client, std::string text);
    std::optional<HttpReply> onHttpRequest(const HttpRequest& req, unsigned long connection);
    HttpReply downloadReply(const HttpRequest& req, std::string_view name, const Auth::PasswordVerdict* verdict,
                            const std::string& user, const std::string& password);
    LoginAttempt checkPassword(const std::string& user, const std::string& password, const std::string& address);
    void enqueue(unsigned long client, std::shared_ptr<const std::string> text);
    // Under the flush lock: hands every queued text to the connections, then `text` for `client` when given.
    void flushLocked(unsigned long client, std::shared_ptr<const std::string>* text);
    void handOver(unsigned long client, std::shared_ptr<const std::string> text);
    HttpReply route(const HttpRequest& req);

    std::filesystem::path workDir_;
    std::ostream* out_;
    std::ostream* err_;

    Auth auth_;
    HttpHost::Limits limits_;
    LoginGuard loginGuard_;
    // Under the dispatch lock: the login being run, when its password was checked beforehand.
    const LoginAttempt* attempt_ = nullptr;
    std::unique_ptr<HttpHost> host_;
    std::thread pollThread_;
    std::atomic<bool> running_{false};
    std::string listenUrl_;

    // Held while a batch passes from the outbound queue to the connections, so pendingBytes sees every text
    // either here or at its client. Taken before the outbound lock.
    std::mutex flushMutex_;
    std::mutex outboundMutex_;
    std::vector<Outbound> outbound_;
    // Under the flush lock: the batch being handed over.
    std::vector<Outbound> flushBatch_;
    // Set while a flush is posted to the poll thread, so a burst of replies wakes it once.
    std::atomic<bool> flushPosted_{false};
    // Set while broadcastPending hands a batch over.
    std::atomic<bool> flushing_{false};
    std::atomic<HttpHost*> wakeTarget_{nullptr};

    using MessageHandler = std::function<bool(unsigned long, const std::string&)>;
    std::mutex handlerMutex_;
    std::shared_ptr<const MessageHandler> handler_;

    std::mutex dispatchMutex_;
    // Under the dispatch lock: set by deferToLane for the command being run.
    Deferral deferral_;

    static constexpr std::size_t kWorkKinds = 6;
    std::array<std::unique_ptr<work::WorkLines>, kWorkKinds> work_;
    std::atomic<bool> stopping_{false};
    void stopWork();

    // Bumped whenever a client's queue shrinks or a client goes; waitForClient sleeps until it changes.
    std::mutex clientEventMutex_;
    std::condition_variable clientEvent_;
    std::uint64_t clientEvents_ = 0;
    // WebSocket clients that have gone, the latest few thousand (ids are never reused), for clientConnected.
    std::mutex goneMutex_;
    std::set<unsigned long> gone_;
    std::deque<unsigned long> goneOrder_;
    void clientGone(unsigned long client);

    std::mutex externalMutex_;
    std::map<unsigned long, std::function<void(const std::string&)>> externalSend_;
    std::map<unsigned long, std::function<unsigned long()>> externalPending_;
    unsigned long nextExternalId_ = kFirstExternalId;

    std::mutex hookMutex_;
    std::function<void(const std::string&)> hook_;
};
