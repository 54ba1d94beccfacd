#include "server/HttpHost.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <map>
#include <optional>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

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

class WsSession;

}  // namespace

struct HttpHost::Impl {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    tcp::acceptor acceptor{io};
    asio::steady_timer acceptRetry{io};
    HttpHandler onHttp;
    MessageHandler onMessage;
    // The listener counts as connection 1, so clients start at 2, and ids are never reused.
    unsigned long nextId = 2;
    std::map<unsigned long, std::weak_ptr<WsSession>> webSockets;

    void accept();
};

namespace {

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(HttpHost::Impl& host, beast::tcp_stream&& stream, unsigned long id)
        : host_(host), ws_(std::move(stream)), id_(id) {}

    void accept(HttpRequest&& req) {
        req_ = std::move(req);
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::seconds(30);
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
        queue_.push_back(text);
        if (!writing_) doWrite();
    }

private:
    void onAccept(beast::error_code ec) {
        if (ec) return;
        open_ = true;
        host_.webSockets[id_] = weak_from_this();
        doRead();
    }

    void doRead() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        if (ec) {
            open_ = false;
            queue_.clear();
            host_.webSockets.erase(id_);
            return;
        }
        // Text and binary messages alike carry a command text.
        std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        if (host_.onMessage) host_.onMessage(id_, std::move(text));
        doRead();
    }

    void doWrite() {
        writing_ = true;
        ws_.async_write(asio::buffer(*queue_.front()),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
    }

    void onWrite(beast::error_code ec) {
        if (!queue_.empty()) queue_.pop_front();
        if (ec || queue_.empty()) {
            writing_ = false;
            if (ec) queue_.clear();
            return;
        }
        doWrite();
    }

    HttpHost::Impl& host_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    HttpRequest req_;
    unsigned long id_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    bool writing_ = false;
    bool open_ = false;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(HttpHost::Impl& host, tcp::socket&& socket, unsigned long id)
        : host_(host), stream_(std::move(socket)), id_(id) {}

    void run() { doRead(); }

private:
    void doRead() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(HttpHost::kMaxMessage));
        parser_->body_limit(HttpHost::kMaxMessage);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        if (ec) {
            close();
            return;
        }
        HttpRequest req = parser_->release();
        parser_.reset();
        auto target = req.target();
        if (HttpFiles::uriPath(std::string_view(target.data(), target.size())) == "/ws") {
            if (req.find(http::field::sec_websocket_key) == req.end()) {
                send(HttpFiles::textReply(426, "WS upgrade expected\n"), req.version(), false, false);
                return;
            }
            std::make_shared<WsSession>(host_, std::move(stream_), id_)->accept(std::move(req));
            return;
        }
        HttpReply reply;
        try {
            reply = host_.onHttp(req);
        } catch (const std::exception&) {
            reply = HttpFiles::textReply(500, "Internal error\n");
        }
        send(std::move(reply), req.version(), req.keep_alive(), req.method() == http::verb::head);
    }

    template <class Message>
    void write(std::shared_ptr<Message> res, bool keepAlive) {
        http::async_write(stream_, *res, [self = shared_from_this(), res, keepAlive](beast::error_code ec, std::size_t) {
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
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    unsigned long id_;
};

}  // namespace

void HttpHost::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors and the like: try again shortly rather than spin.
            acceptRetry.expires_after(std::chrono::milliseconds(50));
            acceptRetry.async_wait([this](beast::error_code e) {
                if (!e) accept();
            });
            return;
        }
        std::make_shared<HttpSession>(*this, std::move(socket), nextId++)->run();
        accept();
    });
}

HttpHost::HttpHost(HttpHandler onHttp, MessageHandler onMessage) : impl_(std::make_unique<Impl>()) {
    impl_->onHttp = std::move(onHttp);
    impl_->onMessage = std::move(onMessage);
}

HttpHost::~HttpHost() = default;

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

void HttpHost::poll(std::chrono::milliseconds maxWait) {
    if (impl_->io.stopped()) impl_->io.restart();
    impl_->io.run_for(maxWait);
}

void HttpHost::post(std::function<void()> fn) { asio::post(impl_->io, std::move(fn)); }

void HttpHost::sendText(unsigned long id, const std::shared_ptr<const std::string>& text,
                        const std::function<bool(unsigned long)>& accept) {
    auto& ws = impl_->webSockets;
    if (id == 0) {
        for (auto& [wsId, weak] : ws) {
            if (accept && !accept(wsId)) continue;
            if (auto s = weak.lock()) s->send(text);
        }
        return;
    }
    auto it = ws.find(id);
    if (it == ws.end()) return;
    if (auto s = it->second.lock()) s->send(text);
}

std::size_t HttpHost::webSocketCount() const { return impl_->webSockets.size(); }
