#include "server/HttpHost.h"

#include "server/HttpFiles.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#ifdef _WIN32
#include <cstdio>
#else
#include <sys/resource.h>
#endif

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Sockets bound to the io_context's own executor type rather than the type-erased default: every handler of a
// round trip is dispatched without the erasure's copies.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Stream = beast::basic_stream<tcp, Executor>;

namespace {

// Streams a slice of an open file, so single ranges need no copy in memory.
struct FileSliceBody {
    struct value_type {
        beast::file file;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };

    static std::uint64_t size(const value_type& v) { return v.length; }

    class writer {
    public:
        using const_buffers_type = asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(beast::error_code& ec) {
            remain_ = body_.length;
            body_.file.seek(body_.offset, ec);
        }

        boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
            std::size_t amount = remain_ < sizeof buf_ ? static_cast<std::size_t>(remain_) : sizeof buf_;
            if (amount == 0) {
                ec = {};
                return boost::none;
            }
            std::size_t n = body_.file.read(buf_, amount, ec);
            if (ec) return boost::none;
            if (n == 0) {
                // The file shrank under us: the promised length cannot be met, so end the connection.
                ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
                return boost::none;
            }
            remain_ -= n;
            return {{asio::const_buffer(buf_, n), remain_ > 0}};
        }

    private:
        value_type& body_;
        std::uint64_t remain_ = 0;
        char buf_[16384];
    };
};

class Session {
public:
    virtual ~Session() = default;
    // Closes the socket at once; pending operations end with an error and release the session.
    virtual void abort() = 0;
};

class HttpSession;
class WsSession;

using Clock = std::chrono::steady_clock;

}  // namespace

struct HttpHost::Impl {
    enum class Stage { Request, Reply, WebSocket };
    struct Conn {
        std::weak_ptr<Session> session;
        const void* owner = nullptr;
        Stage stage = Stage::Request;
        bool sentCommand = false;
        Clock::time_point lastActive;
        std::string address;
    };

    // Declared before the io_context: sessions that die with it still find these.
    std::map<unsigned long, Conn> conns;
    // Each open WebSocket's count of replies not yet written, kept by the session and read by any thread.
    mutable std::mutex queuedMutex;
    std::map<unsigned long, std::shared_ptr<std::atomic<std::size_t>>> queued;
    HttpHandler onHttp;
    MessageHandler onMessage;
    KeepHandler keep;
    LoginPendingHandler loginPending;
    NoticeHandler notice;
    ClosedHandler closed;
    WrittenHandler written;
    Limits limits;
    // Connections per source address, kept with `conns`.
    std::map<std::string, std::size_t> perAddress;
    // Bytes of every client's unfinished message, and the order in which those messages began.
    std::size_t unfinished = 0;
    unsigned long long messagesBegun = 0;
    // The listener counts as connection 1, so clients start at 2, and ids are never reused.
    unsigned long nextId = 2;
    // Set by stop(): the loop does not start again.
    std::atomic<bool> stopped{false};

    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    Acceptor acceptor{io};
    asio::steady_timer acceptRetry{io};
    // Open WebSockets, kept alive here while no read is pending (held or back-pressured), and requests waiting
    // for respond(). They hold sockets, so they go before the io_context does.
    std::map<unsigned long, std::shared_ptr<WsSession>> webSockets;
    std::map<unsigned long, std::shared_ptr<HttpSession>> deferred;

    void accept();
    void admit(Socket socket);
    bool displaceOne(const std::string& newcomer);
    void drop(std::map<unsigned long, Conn>::iterator it);
    void keepUnfinishedInBudget();

    void claim(unsigned long id, const std::shared_ptr<Session>& s, const void* owner, Stage stage) {
        auto it = conns.find(id);
        if (it == conns.end()) return;
        it->second.session = s;
        it->second.owner = owner;
        it->second.stage = stage;
    }
    void setStage(unsigned long id, Stage stage) {
        if (auto it = conns.find(id); it != conns.end()) it->second.stage = stage;
    }
    void touch(unsigned long id, bool command) {
        if (auto it = conns.find(id); it != conns.end()) {
            it->second.lastActive = Clock::now();
            it->second.sentCommand = it->second.sentCommand || command;
        }
    }
    void forget(unsigned long id, const void* owner) {
        if (auto it = conns.find(id); it != conns.end() && it->second.owner == owner) drop(it);
    }
    // The entry lives while the client is open, so a reply's way in and out changes a count, not the map.
    std::shared_ptr<std::atomic<std::size_t>> showQueued(unsigned long id) {
        auto count = std::make_shared<std::atomic<std::size_t>>(0);
        std::lock_guard<std::mutex> lock(queuedMutex);
        queued[id] = count;
        return count;
    }
    void forgetQueued(unsigned long id) {
        std::lock_guard<std::mutex> lock(queuedMutex);
        queued.erase(id);
    }
};

namespace {

// A message is read a piece at a time, at most this much, so what it holds grows with what has arrived rather
// than with what its frame heads announce, and the host can count it.
constexpr std::size_t kReadPiece = 64 * 1024;

class WsSession : public Session, public std::enable_shared_from_this<WsSession> {
public:
    WsSession(HttpHost::Impl& host, Socket&& socket, unsigned long id)
        : host_(host), ws_(std::move(socket)), id_(id), deadline_(ws_.get_executor()) {}
    ~WsSession() override {
        host_.forgetQueued(id_);
        host_.forget(id_, this);
    }

    void accept(HttpRequest&& req) {
        host_.claim(id_, shared_from_this(), this, HttpHost::Impl::Stage::Request);
        req_ = std::move(req);
        websocket::stream_base::timeout t{};
        // The upgrade is unfinished until the 101 has gone out; it has the request's deadline.
        t.handshake_timeout = host_.limits.requestDeadline;
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws_.set_option(t);
        std::string protocol(req_[http::field::sec_websocket_protocol]);
        ws_.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& res) {
            if (!protocol.empty()) res.set(http::field::sec_websocket_protocol, protocol);
        }));
        ws_.read_message_max(HttpHost::kMaxMessage);
        ws_.auto_fragment(false);
        ws_.text(true);
        ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
    }

    void send(const std::shared_ptr<const std::string>& text) {
        if (!open_) return;
        if (queuedBytes_ + text->size() > host_.limits.maxQueued) {
            closeWithNotice("more than " + std::to_string(host_.limits.maxQueued) + " bytes of replies not read");
            return;
        }
        queue_.push_back(text);
        queuedBytes_ += text->size();
        shown_->store(queuedBytes_);
        if (!writing_) doWrite();
    }

    void resume() {
        held_ = false;
        maybeRead();
    }

    void abort() override {
        shut();
        beast::error_code ec;
        ws_.next_layer().close(ec);
    }

    // 0 while no message is under way; otherwise lower for a message that began earlier.
    unsigned long long messageBegun() const { return begun_; }

    void closeWithNotice(const std::string& why) {
        if (host_.notice) host_.notice("[Server] Closed WebSocket client " + std::to_string(id_) + ": " + why);
        abort();
    }

private:
    void onAccept(beast::error_code ec) {
        if (ec) return;
        open_ = true;
        shown_ = host_.showQueued(id_);
        host_.webSockets[id_] = shared_from_this();
        host_.setStage(id_, HttpHost::Impl::Stage::WebSocket);
        host_.touch(id_, false);
        maybeRead();
    }

    // One message at a time, and none while the handler holds this client or its replies pile up unread:
    // a client that floods without reading stalls itself, not the server.
    void maybeRead() {
        if (!open_ || reading_ || held_ || queuedBytes_ > host_.limits.readHold) return;
        reading_ = true;
        // Asked afresh for every message: a login lifts the bound from the next one on.
        bounded_ = host_.loginPending && host_.loginPending(id_);
        ws_.read_message_max(bounded_ ? HttpHost::kMaxLoginMessage : HttpHost::kMaxMessage);
        readPiece();
    }

    void readPiece() {
        ws_.async_read_some(buffer_, kReadPiece,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        if (ec) {
            reading_ = false;
            shut();
            return;
        }
        if (!open_) {
            reading_ = false;
            return;
        }
        if (!ws_.is_message_done()) {
            grow();
            if (open_) readPiece();
            return;
        }
        reading_ = false;
        settle();
        host_.touch(id_, true);
        // Text and binary messages alike carry a command text.
        std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        if (host_.onMessage && !host_.onMessage(id_, std::move(text))) held_ = true;
        // After the reply has been handed to the socket, not before: the read then waits in the loop for the
        // client's next message, which completes it with no further turn.
        maybeRead();
    }

    // Counts what the unfinished message holds; a stranger's message has from now on the request deadline.
    void grow() {
        if (begun_ == 0) {
            begun_ = ++host_.messagesBegun;
            if (bounded_) {
                deadline_.expires_after(host_.limits.requestDeadline);
                deadline_.async_wait([self = shared_from_this(), begun = begun_](beast::error_code ec) {
                    if (ec || !self->open_ || self->begun_ != begun) return;
                    self->closeWithNotice("a message sent before logging in was unfinished after " +
                                          std::to_string(self->host_.limits.requestDeadline.count()) + " ms");
                });
            }
        }
        host_.unfinished += buffer_.size() - counted_;
        counted_ = buffer_.size();
        host_.keepUnfinishedInBudget();
    }

    // The message is whole or the client gone: nothing of it counts any more.
    void settle() {
        if (begun_ == 0) return;
        host_.unfinished -= counted_;
        counted_ = 0;
        begun_ = 0;
        if (bounded_) deadline_.cancel();
    }

    void doWrite() {
        writing_ = true;
        ws_.async_write(asio::buffer(*queue_.front()),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
    }

    void onWrite(beast::error_code ec) {
        writing_ = false;
        if (!open_) return;
        if (ec) {
            shut();
            return;
        }
        queuedBytes_ -= queue_.front()->size();
        queue_.pop_front();
        shown_->store(queuedBytes_);
        if (host_.written) host_.written(id_);
        if (!queue_.empty()) doWrite();
        maybeRead();
    }

    void shut() {
        if (!open_) return;
        open_ = false;
        settle();
        queue_.clear();
        queuedBytes_ = 0;
        host_.forgetQueued(id_);
        host_.webSockets.erase(id_);
    }

    HttpHost::Impl& host_;
    // On the bare socket: an open WebSocket has no stream deadline, and each read and write is one layer less.
    websocket::stream<Socket> ws_;
    beast::flat_buffer buffer_;
    HttpRequest req_;
    unsigned long id_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::size_t queuedBytes_ = 0;
    // queuedBytes_ as other threads see it; set once open.
    std::shared_ptr<std::atomic<std::size_t>> shown_;
    // The message under way: when it began (0: none), the bytes of it counted by the host, whether it has the
    // login bound, and its deadline.
    unsigned long long begun_ = 0;
    std::size_t counted_ = 0;
    bool bounded_ = false;
    asio::steady_timer deadline_;
    bool writing_ = false;
    bool reading_ = false;
    bool held_ = false;
    bool open_ = false;
};

class HttpSession : public Session, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(HttpHost::Impl& host, Socket&& socket, unsigned long id)
        : host_(host), stream_(std::move(socket)), id_(id) {}
    ~HttpSession() override { host_.forget(id_, this); }

    void run() {
        host_.claim(id_, shared_from_this(), this, HttpHost::Impl::Stage::Request);
        doRead();
    }

    void abort() override {
        beast::error_code ec;
        stream_.socket().close(ec);
    }

    void respond(HttpReply reply) { send(std::move(reply), version_, keepAlive_, headOnly_); }

private:
    void doRead() {
        host_.setStage(id_, HttpHost::Impl::Stage::Request);
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(host_.limits.maxHead));
        parser_->body_limit(host_.limits.maxBody);
        // The whole request within the deadline: a client that trickles its head, or idles between requests,
        // is closed rather than kept.
        stream_.expires_after(host_.limits.requestDeadline);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        if (ec) {
            close();
            return;
        }
        stream_.expires_never();
        host_.touch(id_, false);
        HttpRequest req = parser_->release();
        parser_.reset();
        auto target = req.target();
        if (HttpFiles::uriPath(std::string_view(target.data(), target.size())) == "/ws") {
            if (req.find(http::field::sec_websocket_key) == req.end()) {
                send(HttpFiles::textReply(426, "WS upgrade expected\n"), req.version(), false, false);
                return;
            }
            std::make_shared<WsSession>(host_, stream_.release_socket(), id_)->accept(std::move(req));
            return;
        }
        host_.setStage(id_, HttpHost::Impl::Stage::Reply);
        version_ = req.version();
        keepAlive_ = req.keep_alive();
        headOnly_ = req.method() == http::verb::head;
        std::optional<HttpReply> reply;
        try {
            reply = host_.onHttp(req, id_);
        } catch (const std::exception&) {
            reply = HttpFiles::textReply(500, "Internal error\n");
        }
        if (!reply) {
            // Waiting for its answer, it is as unfinished as a request still arriving, and displaced as one.
            host_.setStage(id_, HttpHost::Impl::Stage::Request);
            host_.deferred[id_] = shared_from_this();
            return;
        }
        send(std::move(*reply), version_, keepAlive_, headOnly_);
    }

    template <class Message>
    void write(std::shared_ptr<Message> res, bool keepAlive) {
        http::async_write(stream_, *res,
                          [self = shared_from_this(), res, keepAlive](beast::error_code ec, std::size_t) {
                              if (ec || !keepAlive) {
                                  self->close();
                                  return;
                              }
                              self->doRead();
                          });
    }

    template <class Message>
    void fill(Message& res, HttpReply& reply, unsigned version, bool keepAlive) {
        res.result(reply.status);
        res.version(version);
        for (auto& [k, v] : reply.headers) res.insert(k, v);
        res.keep_alive(keepAlive);
    }

    void send(HttpReply reply, unsigned version, bool keepAlive, bool headOnly) {
        if (headOnly) {
            auto res = std::make_shared<http::response<http::empty_body>>();
            fill(*res, reply, version, keepAlive);
            res->content_length(reply.contentLength());
            write(res, keepAlive);
        } else if (reply.hasFile) {
            auto res = std::make_shared<http::response<FileSliceBody>>();
            fill(*res, reply, version, keepAlive);
            res->body().file = std::move(reply.file);
            res->body().offset = reply.fileOffset;
            res->body().length = reply.fileLength;
            res->content_length(reply.fileLength);
            write(res, keepAlive);
        } else {
            auto res = std::make_shared<http::response<http::string_body>>();
            fill(*res, reply, version, keepAlive);
            res->body() = std::move(reply.body);
            res->content_length(res->body().size());
            write(res, keepAlive);
        }
    }

    void close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    HttpHost::Impl& host_;
    Stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    unsigned long id_;
    unsigned version_ = 11;
    bool keepAlive_ = false;
    bool headOnly_ = false;
};

}  // namespace

void HttpHost::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, Socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors and the like: try again shortly rather than spin.
            acceptRetry.expires_after(std::chrono::milliseconds(50));
            acceptRetry.async_wait([this](beast::error_code e) {
                if (!e) accept();
            });
            return;
        }
        admit(std::move(socket));
        accept();
    });
}

void HttpHost::Impl::admit(Socket socket) {
    beast::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    std::string address = ec ? std::string() : peer.address().to_string();
    if (conns.size() >= limits.maxConnections && !displaceOne(address)) {
        // Every place is held by a client that must be kept.
        socket.close(ec);
        return;
    }
    // Replies are small and interactive: without this, one behind an unacknowledged broadcast waits for the
    // client's delayed acknowledgement (about 40 ms).
    socket.set_option(tcp::no_delay(true), ec);
    unsigned long id = nextId++;
    Conn& c = conns[id];
    c.lastActive = Clock::now();
    c.address = address;
    ++perAddress[address];
    std::make_shared<HttpSession>(*this, std::move(socket), id)->run();
}

void HttpHost::Impl::drop(std::map<unsigned long, Conn>::iterator it) {
    const unsigned long id = it->first;
    if (auto held = perAddress.find(it->second.address); held != perAddress.end() && --held->second == 0)
        perAddress.erase(held);
    conns.erase(it);
    if (closed) closed(id);
}

// The address holding the most connections gives one up, and while any address holds more than an even share
// (the cap over the addresses present, the newcomer's included) only such an address does: a crowd from one
// address cannot push out anyone else. Within that, clients that need not be kept go before kept ones (a
// logged-in operator last); then the oldest connection still on its request or waiting for its answer, then the
// least recently active WebSocket, then one busy sending a reply. A kept client gives way only to a newcomer of an
// address that would still hold fewer.
bool HttpHost::Impl::displaceOne(const std::string& newcomer) {
    const std::size_t addresses = perAddress.size() + (perAddress.count(newcomer) != 0 ? 0 : 1);
    auto overShare = [&](std::size_t held) { return held * addresses > limits.maxConnections; };
    bool anyOver = false;
    for (const auto& entry : perAddress) anyOver = anyOver || overShare(entry.second);

    std::map<unsigned long, Conn>::iterator victim = conns.end();
    bool bestKept = true;
    std::size_t bestHeld = 0;
    int bestRank = 3;
    Clock::time_point bestTime{};
    for (auto it = conns.begin(); it != conns.end(); ++it) {
        const Conn& c = it->second;
        auto counted = perAddress.find(c.address);
        const std::size_t held = counted == perAddress.end() ? 0 : counted->second;
        if (anyOver && !overShare(held)) continue;
        bool kept = false;
        int rank = 0;
        if (c.stage == Stage::WebSocket) {
            kept = keep && keep(it->first, c.sentCommand);
            rank = 1;
        } else if (c.stage == Stage::Reply) {
            rank = 2;
        }
        bool better;
        if (victim == conns.end())
            better = true;
        else if (kept != bestKept)
            better = !kept;
        else if (held != bestHeld)
            better = held > bestHeld;
        else if (rank != bestRank)
            better = rank < bestRank;
        else
            better = c.lastActive < bestTime;
        if (better) {
            victim = it;
            bestKept = kept;
            bestHeld = held;
            bestRank = rank;
            bestTime = c.lastActive;
        }
    }
    if (victim == conns.end()) return false;
    if (bestKept) {
        // Only to even out the shares: the kept client's address must hold more than the newcomer's would.
        auto mine = perAddress.find(newcomer);
        const std::size_t newcomerWouldHold = (mine == perAddress.end() ? 0 : mine->second) + 1;
        if (bestHeld <= newcomerWouldHold) return false;
    }
    const unsigned long id = victim->first;
    auto session = victim->second.session.lock();
    drop(victim);
    // A request waiting for its answer is let go with its connection.
    deferred.erase(id);
    if (session) session->abort();
    return true;
}

// Beyond the budget, the client whose unfinished message began first goes: it has held its share longest.
void HttpHost::Impl::keepUnfinishedInBudget() {
    while (unfinished > limits.maxUnfinished) {
        std::shared_ptr<WsSession> oldest;
        for (auto& entry : webSockets) {
            auto begun = entry.second->messageBegun();
            if (begun != 0 && (!oldest || begun < oldest->messageBegun())) oldest = entry.second;
        }
        if (!oldest) return;
        oldest->closeWithNotice("oldest unfinished message while more than " + std::to_string(limits.maxUnfinished) +
                                " bytes were held in unfinished messages");
    }
}

HttpHost::HttpHost(HttpHandler onHttp, MessageHandler onMessage, Limits limits) : impl_(std::make_unique<Impl>()) {
    impl_->onHttp = std::move(onHttp);
    impl_->onMessage = std::move(onMessage);
    if (limits.maxConnections == 0) limits.maxConnections = connectionCapFor(raiseDescriptorLimit());
    impl_->limits = limits;
}

HttpHost::~HttpHost() = default;

std::size_t HttpHost::connectionCapFor(unsigned long descriptorLimit) {
    constexpr unsigned long kMinReserve = 64, kFloor = 16, kCeiling = 2048;
    unsigned long reserve = std::max(kMinReserve, descriptorLimit / 4);
    unsigned long cap = descriptorLimit > reserve + kFloor ? descriptorLimit - reserve : kFloor;
    return std::min(cap, kCeiling);
}

unsigned long HttpHost::raiseDescriptorLimit() {
#ifdef _WIN32
    // Sockets have no descriptor limit there; the C runtime's stream table (one stream per file being
    // served) does.
    const int streams = ::_setmaxstdio(8192);
    return static_cast<unsigned long>(streams > 0 ? streams : ::_getmaxstdio());
#else
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    constexpr rlim_t kLarge = 1UL << 20;
    return static_cast<unsigned long>(rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > kLarge ? kLarge : rl.rlim_cur);
#endif
}

void HttpHost::onKeep(KeepHandler keep) { impl_->keep = std::move(keep); }
void HttpHost::onLoginPending(LoginPendingHandler pending) { impl_->loginPending = std::move(pending); }
void HttpHost::onNotice(NoticeHandler notice) { impl_->notice = std::move(notice); }
void HttpHost::onClosed(ClosedHandler closed) { impl_->closed = std::move(closed); }
void HttpHost::onWritten(WrittenHandler written) { impl_->written = std::move(written); }

bool HttpHost::listen(const std::string& address, unsigned short port) {
    beast::error_code ec;
    auto addr = asio::ip::make_address(address, ec);
    if (ec) return false;
    tcp::endpoint ep(addr, port);
    auto& a = impl_->acceptor;
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        beast::error_code ignored;
        a.close(ignored);
        return false;
    }
    impl_->accept();
    return true;
}

unsigned short HttpHost::localPort() const {
    beast::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

const HttpHost::Limits& HttpHost::limits() const { return impl_->limits; }

void HttpHost::poll(std::chrono::milliseconds maxWait) {
    if (impl_->stopped) return;
    if (impl_->io.stopped()) impl_->io.restart();
    impl_->io.run_for(maxWait);
}

void HttpHost::run() { impl_->io.run(); }

void HttpHost::stop() {
    impl_->stopped = true;
    impl_->io.stop();
}

void HttpHost::post(std::function<void()> fn) { asio::post(impl_->io, std::move(fn)); }

void HttpHost::sendText(unsigned long id, const std::shared_ptr<const std::string>& text,
                        const std::function<bool(unsigned long)>& accept) {
    auto& ws = impl_->webSockets;
    if (id == 0) {
        // Collected first: a client closed for an overfull queue leaves the map while we walk it.
        std::vector<std::shared_ptr<WsSession>> targets;
        for (auto& [wsId, session] : ws) {
            if (accept && !accept(wsId)) continue;
            targets.push_back(session);
        }
        for (auto& s : targets) s->send(text);
        return;
    }
    auto it = ws.find(id);
    if (it == ws.end()) return;
    auto session = it->second;
    session->send(text);
}

void HttpHost::resumeReading(unsigned long id) {
    auto it = impl_->webSockets.find(id);
    if (it == impl_->webSockets.end()) return;
    auto session = it->second;
    session->resume();
}

void HttpHost::respond(unsigned long id, HttpReply reply) {
    auto it = impl_->deferred.find(id);
    if (it == impl_->deferred.end()) return;
    auto session = std::move(it->second);
    impl_->deferred.erase(it);
    session->respond(std::move(reply));
}

std::string HttpHost::remoteAddress(unsigned long id) const {
    auto it = impl_->conns.find(id);
    return it == impl_->conns.end() ? std::string() : it->second.address;
}

std::size_t HttpHost::queuedBytes(unsigned long id) const {
    std::lock_guard<std::mutex> lock(impl_->queuedMutex);
    auto it = impl_->queued.find(id);
    return it == impl_->queued.end() ? 0 : it->second->load();
}

bool HttpHost::isOpen(unsigned long id) const { return impl_->conns.count(id) != 0; }

std::size_t HttpHost::webSocketCount() const { return impl_->webSockets.size(); }
std::size_t HttpHost::connectionCount() const { return impl_->conns.size(); }
