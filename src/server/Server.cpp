#include "server/Server.h"

#include "server/HttpFiles.h"
#include "server/HttpHost.h"
#include "server/WebserverBinds.h"

#include <boost/asio/ip/address.hpp>

#include <nlohmann/json.hpp>

#include <iostream>
#include <thread>
#include <utility>

namespace {

constexpr const char* kDefaultUrl = "http://0.0.0.0:8000";
// The server whose poll loop runs on this thread, if any.
thread_local const Server* pollingServer = nullptr;

// "http://host:port" with an empty host, "localhost", numeric IPv4 or bracketed IPv6; no name look-up.
bool parseListenUrl(const std::string& url, std::string& address, unsigned short& port) {
    std::string_view s = url;
    if (auto scheme = s.find("://"); scheme != std::string_view::npos) {
        if (s.substr(0, scheme) != "http") return false;
        s.remove_prefix(scheme + 3);
    }
    std::string_view host, rest;
    if (!s.empty() && s.front() == '[') {
        auto close = s.find(']');
        if (close == std::string_view::npos) return false;
        host = s.substr(1, close - 1);
        rest = s.substr(close + 1);
    } else {
        auto colon = s.find(':');
        host = s.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : s.substr(colon);
    }
    if (rest.empty()) {
        port = 80;
    } else {
        // A port outside 1-65535 is refused rather than wrapped into another one.
        if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
        unsigned long value = 0;
        for (char c : rest.substr(1)) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<unsigned long>(c - '0');
        }
        if (value < 1 || value > 65535) return false;
        port = static_cast<unsigned short>(value);
    }
    if (host.empty())
        address = "0.0.0.0";
    else if (host == "localhost")
        address = "127.0.0.1";
    else
        address = std::string(host);
    boost::system::error_code ec;
    boost::asio::ip::make_address(address, ec);
    return !ec;
}

// "login:user,password"; the dispatcher splits it the same way.
bool parseLoginText(const std::string& text, std::string& user, std::string& password) {
    constexpr std::string_view kLogin = "login:";
    if (text.compare(0, kLogin.size(), kLogin) != 0) return false;
    auto comma = text.find(',', kLogin.size());
    if (comma == std::string::npos) return false;
    user = text.substr(kLogin.size(), comma - kLogin.size());
    password = text.substr(comma + 1);
    return true;
}

constexpr std::string_view kDownload = "/download/";

// The answer to a login whose check was refused for the caps: the usual failure, so it tells nothing.
constexpr const char* kLoginFailed = "loginAck:fail,invalid credentials";

// What a download waiting for its password check keeps of its request: the headers its reply reads, and only
// at sizes that can change the reply (an entity tag is short, and "gzip" is all that is looked for).
HttpRequest downloadEssentials(const HttpRequest& req) {
    namespace http = boost::beast::http;
    HttpRequest slim;
    slim.method(req.method());
    slim.version(req.version());
    auto encoding = req[http::field::accept_encoding];
    if (encoding.find("gzip") != boost::beast::string_view::npos) slim.set(http::field::accept_encoding, "gzip");
    for (auto field : {http::field::if_none_match, http::field::range}) {
        auto value = req[field];
        if (!value.empty() && value.size() <= 256) slim.set(field, value);
    }
    return slim;
}

std::string commandName(const std::string& text) {
    auto end = text.find_first_of(":\r\n");
    std::string name = text.substr(0, end);
    if (name.size() > 64) name.resize(64);
    return name;
}

}  // namespace

Server::Server(std::filesystem::path workDir) : workDir_(std::move(workDir)), out_(&std::cout), err_(&std::cerr) {
    // Caps per kind: jobs on one line (waiting and running), of one client, in the whole set. Threads are at most
    // one per busy line, so a set's total bounds its threads too.
    const auto caps = [](Work kind) -> work::Caps {
        switch (kind) {
            // Commands deferred to a lane (a device's exchanges, account changes that derive a key): one at a time per
            // lane, kLaneWaiting behind it. A client waits for its own command to run before its next is read, but its
            // job is counted out only after that, so a client gets a line's worth.
            case Work::lane: return {1 + kLaneWaiting, 1 + kLaneWaiting, 128};
            // A line per stream: logs, histories and file downloads, two per client.
            case Work::stream: return {1, 2, 6};
            // ZIP exports take the disk and a core: one at a time, a few waiting.
            case Work::exporting: return {4, 1, 4};
            // Host tools of one kind one at a time; a slow tool holds its line, not the server.
            case Work::hostTool: return {4, 2, 8};
            // Webhook sends share the sender: one line.
            case Work::message: return {1 + 8, 4, 9};
            // Questions to the model side by side, each on its own line.
            case Work::assistant: return {1, 2, 8};
        }
        return {1, 1, 1};
    };
    for (std::size_t k = 0; k < kWorkKinds; ++k)
        work_[k] = std::make_unique<work::WorkLines>(caps(static_cast<Work>(k)));
}

void Server::stopWork() {
    stopping_ = true;
    {
        std::lock_guard<std::mutex> lock(clientEventMutex_);
        ++clientEvents_;
    }
    clientEvent_.notify_all();
    for (auto& set : work_) set->stop();
}

bool Server::runFor(Work kind, const std::string& key, unsigned long client, std::function<void()> job) {
    if (stopping_) return false;
    return work_[static_cast<std::size_t>(kind)]->submit(key, client, std::move(job));
}

const work::WorkLines& Server::workOf(Work kind) const { return *work_[static_cast<std::size_t>(kind)]; }

void Server::clientWritten() {
    {
        std::lock_guard<std::mutex> lock(clientEventMutex_);
        ++clientEvents_;
    }
    clientEvent_.notify_all();
}

void Server::clientGone(unsigned long client) {
    {
        std::lock_guard<std::mutex> lock(goneMutex_);
        if (gone_.insert(client).second) goneOrder_.push_back(client);
        // Long enough for any stream to notice; ids are never reused, so forgetting the oldest is safe enough.
        while (goneOrder_.size() > 4096) {
            gone_.erase(goneOrder_.front());
            goneOrder_.pop_front();
        }
    }
    clientWritten();
}

bool Server::clientConnected(unsigned long client) {
    if (client == 0) return true;
    if (client > kMaxWebSocketId) {
        std::lock_guard<std::mutex> lock(externalMutex_);
        return client >= nextExternalId_ || externalSend_.count(client) != 0;
    }
    std::lock_guard<std::mutex> lock(goneMutex_);
    return gone_.count(client) == 0;
}

bool Server::waitForClient(unsigned long client, std::size_t bytes, std::chrono::milliseconds max) {
    const auto deadline = std::chrono::steady_clock::now() + max;
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(clientEventMutex_);
            seen = clientEvents_;
        }
        if (stopping_ || !clientConnected(client)) return false;
        if (pendingBytes(client) <= bytes) return true;
        std::unique_lock<std::mutex> lock(clientEventMutex_);
        if (!clientEvent_.wait_until(lock, deadline, [&] { return clientEvents_ != seen; })) return false;
    }
}

void Server::setConsole(std::ostream& out, std::ostream& err) {
    out_ = &out;
    err_ = &err;
    auth_.setConsole(out, err);
}

Server::~Server() {
    // Work for clients reaches this server and its host, so it ends first.
    stopWork();
    running_ = false;
    if (host_) host_->stop();
    if (pollThread_.joinable()) pollThread_.join();
    // Checks in flight post to the host, so they end before it does.
    loginGuard_.stop();
    wakeTarget_ = nullptr;
    host_.reset();
    // The registry is keyed by address: a later server at this address must not inherit these handlers.
    std::lock_guard<std::mutex> lock(WebserverBinds::detail::registriesMutex());
    WebserverBinds::detail::registries().erase(this);
}

void Server::setConnectionLimits(const HttpHost::Limits& limits) { limits_ = limits; }

void Server::setLoginSchedule(LoginGuard::Schedule schedule) { loginGuard_.setSchedule(std::move(schedule)); }

bool Server::start(const std::string& url) {
    if (running_) return false;
    listenUrl_ = url.empty() ? kDefaultUrl : url;
    std::string address;
    unsigned short port = 0;
    if (!parseListenUrl(listenUrl_, address, port)) return false;
    HttpHost::Limits limits = limits_;
    const unsigned long descriptors = HttpHost::raiseDescriptorLimit();
    if (limits.maxConnections == 0) limits.maxConnections = HttpHost::connectionCapFor(descriptors);
    auto host = std::make_unique<HttpHost>(
        [this](const HttpRequest& req, unsigned long id) { return onHttpRequest(req, id); },
        [this](unsigned long id, std::string text) { return onWebSocketMessage(id, std::move(text)); }, limits);
    // A full house displaces idle and unfinished connections first; a logged-in operator (or, while anyone may
    // use the gateway, a client that has been sending commands) goes last, and only to a newcomer of an address
    // holding fewer.
    host->onKeep([this](unsigned long id, bool sentCommand) {
        return isAuthEnabled() ? auth_.clientIsAuthed(static_cast<long>(id)) : sentCommand;
    });
    // Until a client has logged in, it can make the host hold no more than a login, and not for long.
    host->onLoginPending([this](unsigned long id) { return !auth_.clientIsAuthed(static_cast<long>(id)); });
    host->onNotice([this](const std::string& line) { *err_ << (line + "\n") << std::flush; });
    // A check for a connection that has gone would only spend a key derivation and a place; a login lasts as
    // long as its connection (an id is never reused, so a record left behind would only grow).
    host->onClosed([this](unsigned long id) {
        loginGuard_.cancel(id);
        auth_.logout(static_cast<long>(id));
        clientGone(id);
    });
    host->onWritten([this](unsigned long) { clientWritten(); });
    if (!host->listen(address, port)) return false;
    host_ = std::move(host);
    wakeTarget_ = host_.get();
    running_ = true;
    pollThread_ = std::thread([this] { pollLoop(); });
    loadAccounts();
    return true;
}

bool Server::loadAccounts() {
    bool ok = auth_.init((workDir_ / "auth.json").string());
    if (!ok) *err_ << "[Auth] Could not load auth.json - login will be refused.\n" << std::flush;
    *out_ << "[Auth] " << (isAuthEnabled() ? "enabled" : "disabled (open access)") << "\n" << std::flush;
    return ok;
}

unsigned short Server::boundPort() const { return host_ ? host_->localPort() : 0; }

void Server::pollLoop() {
    pollingServer = this;
    // Texts queued before the loop ran; every later one wakes it.
    broadcastPending();
    // Until the server stops, with no tick: nothing waits for one, and a timed wait would arm and cancel a
    // kernel timer on every sleep.
    host_->run();
    pollingServer = nullptr;
}

void Server::broadcastPending() {
    std::lock_guard<std::mutex> flush(flushMutex_);
    flushLocked(0, nullptr);
}

void Server::flushLocked(unsigned long client, std::shared_ptr<const std::string>* text) {
    {
        std::lock_guard<std::mutex> lock(outboundMutex_);
        // The batch goes back empty with its room, so a steady flow of replies allocates no queue.
        flushBatch_.swap(outbound_);
    }
    if (flushBatch_.empty() && text == nullptr) return;
    flushing_ = true;
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = false; }
    } done{flushing_};
    for (auto& entry : flushBatch_) handOver(entry.client, std::move(entry.text));
    flushBatch_.clear();
    // A burst's worth of room is not kept for ever.
    if (flushBatch_.capacity() > 1024) std::vector<Outbound>().swap(flushBatch_);
    if (text != nullptr) handOver(client, std::move(*text));
}

void Server::handOver(unsigned long client, std::shared_ptr<const std::string> text) {
    // While authentication is on, broadcasts reach only clients that have logged in.
    if (client == 0 && isAuthEnabled()) {
        host_->sendText(0, std::move(text),
                        [this](unsigned long id) { return auth_.clientIsAuthed(static_cast<long>(id)); });
        return;
    }
    host_->sendText(client, std::move(text));
}

void Server::enqueue(unsigned long client, std::shared_ptr<const std::string> text) {
    // On the poll thread (a command's reply) the text is handed to its socket at once, after what other
    // threads queued before it and before the loop looks at the sockets again. A text queued from inside a
    // flush waits for the next one.
    if (pollingServer == this && !flushing_) {
        std::lock_guard<std::mutex> flush(flushMutex_);
        flushLocked(client, &text);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(outboundMutex_);
        outbound_.push_back({client, std::move(text)});
    }
    // Elsewhere, wake the poll thread so the text leaves now rather than at the next tick; flushes run on that
    // thread and each takes the whole queue, so order is kept.
    if (HttpHost* host = wakeTarget_.load()) {
        if (!flushPosted_.exchange(true)) {
            host->post([this] {
                flushPosted_ = false;
                broadcastPending();
            });
        }
    }
}

void Server::send(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(hookMutex_);
        if (hook_) hook_(text);
    }
    enqueue(0, std::make_shared<const std::string>(text));
}

void Server::sendTo(unsigned long client, const std::string& text) {
    if (client > kMaxWebSocketId) {
        std::function<void(const std::string&)> fn;
        {
            std::lock_guard<std::mutex> lock(externalMutex_);
            auto it = externalSend_.find(client);
            if (it != externalSend_.end()) fn = it->second;
        }
        if (fn) fn(text);
        return;
    }
    enqueue(client, std::make_shared<const std::string>(text));
}

void Server::sendTo(unsigned long client, std::shared_ptr<const std::string> text) {
    if (!text) return;
    if (client > kMaxWebSocketId) {
        sendTo(client, *text);
        return;
    }
    enqueue(client, std::move(text));
}

unsigned long Server::pendingBytes(unsigned long client) {
    if (client > kMaxWebSocketId) {
        std::function<unsigned long()> fn;
        {
            std::lock_guard<std::mutex> lock(externalMutex_);
            auto it = externalPending_.find(client);
            if (it != externalPending_.end()) fn = it->second;
        }
        return fn ? fn() : 0;
    }
    std::lock_guard<std::mutex> flush(flushMutex_);
    unsigned long total = 0;
    {
        std::lock_guard<std::mutex> lock(outboundMutex_);
        for (const auto& e : outbound_)
            if (e.client == 0 || e.client == client) total += e.text->size();
    }
    // Texts handed to the connection count until they are written to its socket.
    if (HttpHost* host = wakeTarget_.load()) total += host->queuedBytes(client);
    return total;
}

unsigned long Server::registerExternalClient(std::function<void(const std::string&)> send,
                                             std::function<unsigned long()> pending) {
    std::lock_guard<std::mutex> lock(externalMutex_);
    unsigned long id = nextExternalId_++;
    externalSend_[id] = std::move(send);
    if (pending) externalPending_[id] = std::move(pending);
    return id;
}

void Server::unregisterExternalClient(unsigned long client) {
    std::function<void(const std::string&)> send;
    std::function<unsigned long()> pending;
    {
        std::lock_guard<std::mutex> lock(externalMutex_);
        if (auto it = externalSend_.find(client); it != externalSend_.end()) {
            send = std::move(it->second);
            externalSend_.erase(it);
        }
        if (auto it = externalPending_.find(client); it != externalPending_.end()) {
            pending = std::move(it->second);
            externalPending_.erase(it);
        }
    }
    auth_.logout(static_cast<long>(client));
    clientWritten();
}

bool Server::dispatchExternal(unsigned long client, const std::string& text) {
    std::string user, password;
    if (!parseLoginText(text, user, password)) {
        // The client's own reader thread waits for a lane job, without the dispatch lock.
        Deferral deferral;
        const bool handled = runMessage(client, text, nullptr, &deferral);
        if (deferral.deferred) deferral.done.wait();
        return handled;
    }
    // The client's own reader thread waits and hashes; the dispatch lock is not held meanwhile. Each such client
    // has a place of its own, within the total.
    LoginGuard::Slot slot = loginGuard_.reserve("external " + std::to_string(client));
    if (!slot) {
        sendTo(client, kLoginFailed);
        return true;
    }
    auto delay = loginGuard_.delayFor(client, {});
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    LoginAttempt attempt = checkPassword(user, password, {});
    slot = LoginGuard::Slot();
    return runMessage(client, text, &attempt);
}

bool Server::onWebSocketMessage(unsigned long client, std::string text) {
    std::string user, password;
    if (!parseLoginText(text, user, password)) {
        Deferral deferral;
        runMessage(client, text, nullptr, &deferral);
        return !deferral.deferred;
    }
    // The password is checked on the guard's thread; the login command then runs here, and the client's
    // later messages are read only after it, so its replies keep their order. The text is rebuilt from its two
    // parts rather than kept a third time.
    std::string address = host_->remoteAddress(client);
    auto delay = loginGuard_.delayFor(client, address);
    const bool queued = loginGuard_.submit(client, address, delay, [this, client, user, password, address] {
        auto attempt = std::make_shared<LoginAttempt>(checkPassword(user, password, address));
        host_->post([this, client, attempt] {
            runMessage(client, "login:" + attempt->user + "," + attempt->password, attempt.get());
            // A client that left while its password was checked has been forgotten already; its login
            // must not be recorded after that.
            if (!host_->isOpen(client)) auth_.logout(static_cast<long>(client));
            host_->resumeReading(client);
        });
    });
    if (queued) return false;
    sendTo(client, kLoginFailed);
    return true;
}

Server::LoginAttempt Server::checkPassword(const std::string& user, const std::string& password,
                                           const std::string& address) {
    LoginAttempt attempt{user, password, address, {}};
    try {
        attempt.verdict = auth_.verifyPasswordOf(user, password);
    } catch (const std::exception& e) {
        // An empty verdict: the command checks again itself and reports its own error.
        *err_ << (std::string("[Server] Password check failed: ") + e.what() + "\n") << std::flush;
    }
    return attempt;
}

bool Server::runMessage(unsigned long client, const std::string& text, const LoginAttempt* attempt,
                        Deferral* deferral) {
    std::shared_ptr<const MessageHandler> handler;
    {
        std::lock_guard<std::mutex> lock(handlerMutex_);
        handler = handler_;
    }
    std::lock_guard<std::mutex> dispatch(dispatchMutex_);
    attempt_ = attempt;
    bool handled = false;
    // A handler that throws must not take the poll thread (and with it every connection) down.
    try {
        if (handler && *handler) handled = (*handler)(client, text);
    } catch (const std::exception& e) {
        reportFailure(commandName(text), e.what());
        handled = true;
    } catch (...) {
        reportFailure(commandName(text), "unknown error");
        handled = true;
    }
    attempt_ = nullptr;
    Deferral left = std::exchange(deferral_, Deferral{});
    if (deferral) *deferral = std::move(left);
    return handled;
}

void Server::reportFailure(const std::string& command, const char* what) {
    *err_ << ("[Server] Command '" + command + "' failed: " + what + "\n") << std::flush;
}

bool Server::deferToLane(const Caller& caller, const std::string& lane, const std::string& command,
                         std::function<void()> job) {
    const unsigned long client = caller.client;
    // A job dropped unrun breaks the promise, which frees an external client that waits on it.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    const bool external = client >= kFirstExternalId;
    const bool queued = runFor(Work::lane, lane, client, [this, client, command, job = std::move(job), done, external] {
        // A job that throws must not take the line, and with it the device's commands, down.
        try {
            job();
        } catch (const std::exception& e) {
            reportFailure(command, e.what());
        } catch (...) {
            reportFailure(command, "unknown error");
        }
        if (external) {
            done->set_value();
        } else if (HttpHost* host = wakeTarget_.load(); host != nullptr && client != 0) {
            host->post([host, client] { host->resumeReading(client); });
        }
    });
    if (!queued) return false;
    deferral_.deferred = true;
    deferral_.done = std::move(finished);
    return true;
}

void Server::onBroadcast(std::function<void(const std::string&)> hook) {
    std::function<void(const std::string&)> old;
    std::lock_guard<std::mutex> lock(hookMutex_);
    old.swap(hook_);
    hook_ = std::move(hook);
}

void Server::onMessage(std::function<bool(unsigned long, const std::string&)> handler) {
    // Shared, so a command takes it with a count rather than a copy.
    auto fresh = std::make_shared<const MessageHandler>(std::move(handler));
    std::shared_ptr<const MessageHandler> old;
    std::lock_guard<std::mutex> lock(handlerMutex_);
    old.swap(handler_);
    handler_ = std::move(fresh);
}

Caller Server::callerFor(unsigned long client) const {
    Caller caller;
    caller.client = client;
    caller.user = auth_.sessionUser(static_cast<long>(client));
    caller.admin = auth_.isAdmin(caller.user);
    return caller;
}

bool Server::denyIfUnauthed(const Caller& caller, const std::string& name) {
    if (auth_.clientIsAuthed(static_cast<long>(caller.client))) return false;
    sendTo(caller.client, "authRequired:" + name);
    return true;
}

bool Server::checkLogin(const Caller& caller, std::string user, std::string password) {
    const LoginAttempt* checked =
        attempt_ && attempt_->user == user && attempt_->password == password ? attempt_ : nullptr;
    const long client = static_cast<long>(caller.client);
    bool ok = checked ? auth_.login(client, user, password, checked->verdict) : auth_.login(client, user, password);
    loginGuard_.record(caller.client, checked ? checked->address : std::string(), ok);
    sendTo(caller.client, ok ? "loginAck:ok," + user : std::string("loginAck:fail,invalid credentials"));
    return ok;
}

bool Server::logout(const Caller& caller) {
    auth_.logout(static_cast<long>(caller.client));
    sendTo(caller.client, "logoutAck:ok");
    return true;
}

bool Server::isAuthEnabled() const { return auth_.authenticationOn(); }
bool Server::hasPermission(const Caller& caller, const std::string& name) const {
    return auth_.hasPermission(caller.user, name);
}
bool Server::clientIsAuthed(long client) { return auth_.clientIsAuthed(client); }
std::size_t Server::loginRecordCount() const { return auth_.sessionCount(); }
std::string Server::listUsersJson() const { return auth_.listUsersJson(); }
Auth::Change Server::createAccount(const Caller& caller, const std::string& user, const std::string& password) {
    return auth_.createAccount(static_cast<long>(caller.client), user, password);
}
Auth::Change Server::deleteAccount(const Caller& caller, const std::string& user, const std::string& password) {
    return auth_.deleteAccount(static_cast<long>(caller.client), user, password);
}
Auth::Change Server::addPermission(const Caller& caller, const std::string& user, const std::string& name) {
    return auth_.addPermission(static_cast<long>(caller.client), user, name);
}
Auth::Change Server::removePermission(const Caller& caller, const std::string& user, const std::string& name) {
    return auth_.removePermission(static_cast<long>(caller.client), user, name);
}
bool Server::setPassword(const Caller& caller, const std::string& user, const std::string& password, bool* notSaved) {
    return auth_.setPassword(static_cast<long>(caller.client), user, password, notSaved);
}
bool Server::updateConfig(const Caller& caller, const std::string& user, const std::string& json, bool* notSaved) {
    return auth_.updateConfig(static_cast<long>(caller.client), user, json, notSaved);
}

std::optional<HttpReply> Server::onHttpRequest(const HttpRequest& req, unsigned long connection) {
    auto target = req.target();
    std::string_view path = HttpFiles::uriPath(std::string_view(target.data(), target.size()));
    std::string user, password;
    auto header = req[boost::beast::http::field::authorization];
    bool download =
        path.substr(0, kDownload.size()) == kDownload && path.find('/', kDownload.size()) == std::string_view::npos;
    if (!download || !isAuthEnabled() ||
        !HttpFiles::parseBasicAuth(std::string_view(header.data(), header.size()), user, password))
        return route(req);
    // Credentials are checked like a login: on the guard's thread, after the wait its failures have earned.
    // A name no file can have is kept as one that fails the same way.
    std::string name(path.substr(kDownload.size()));
    if (name.size() > 255) name.clear();
    std::string address = host_->remoteAddress(connection);
    auto request = std::make_shared<const HttpRequest>(downloadEssentials(req));
    const bool queued = loginGuard_.submit(
        connection, address, loginGuard_.delayFor(connection, address),
        [this, connection, request, name, user, password, address] {
            auto attempt = std::make_shared<LoginAttempt>(checkPassword(user, password, address));
            host_->post([this, connection, request, name, attempt] {
                bool valid = auth_.checkPassword(attempt->user, attempt->password, attempt->verdict);
                loginGuard_.record(connection, attempt->address, valid);
                host_->respond(connection,
                               downloadReply(*request, name, &attempt->verdict, attempt->user, attempt->password));
            });
        });
    if (!queued) return downloadReply(req, name, nullptr, {}, {});
    return std::nullopt;
}

HttpReply Server::route(const HttpRequest& req) {
    auto target = req.target();
    std::string_view path = HttpFiles::uriPath(std::string_view(target.data(), target.size()));
    if (path == "/status") {
        return HttpFiles::textReply(200, "{\"status\": \"Talvek server online\"}\n",
                                    {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", "*"}});
    }
    if (path.substr(0, kDownload.size()) == kDownload && path.find('/', kDownload.size()) == std::string_view::npos)
        return downloadReply(req, path.substr(kDownload.size()), nullptr, {}, {});
    return HttpFiles::serveDir(req, (workDir_ / "frontend-example").string());
}

// Without a verdict, credentials there were none or they did not parse.
HttpReply Server::downloadReply(const HttpRequest& req, std::string_view name, const Auth::PasswordVerdict* verdict,
                                const std::string& user, const std::string& password) {
    if (isAuthEnabled()) {
        if (!verdict || !auth_.checkCredentials(user, password, "downloadFetch", *verdict)) {
            if (verdict && auth_.checkPassword(user, password, *verdict))
                return HttpFiles::textReply(403, "Forbidden\n");
            return HttpFiles::textReply(401, "Unauthorized\n", {{"WWW-Authenticate", "Basic realm=\"Talvek\""}});
        }
    }
    if (!HttpFiles::isValidDownloadName(name)) return HttpFiles::textReply(404, "not found\n");
    return HttpFiles::serveFile(req, (workDir_ / "Exports" / std::string(name)).string(),
                                {{"Content-Disposition", "attachment"}},
                                "csv=text/csv,parquet=application/octet-stream");
}
