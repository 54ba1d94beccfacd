#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A fresh directory under the system temp folder, removed at the end of the test.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("talvek-server-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

    void write(const std::string& rel, const std::string& content) const {
        auto p = path_ / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }

private:
    std::filesystem::path path_;
};

// Runs one asynchronous operation on `io` for at most `timeout`; false when it did not finish.
template <class Start>
bool runWithTimeout(asio::io_context& io, std::chrono::milliseconds timeout, Start start) {
    bool done = false;
    start(done);
    io.restart();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(20));
    return done;
}

struct HttpResult {
    bool ok = false;
    http::response<http::string_body> res;
};

// One request on a fresh connection; the reply is read with a deadline.
inline HttpResult httpRequest(unsigned short port, http::verb method, const std::string& target,
                              std::vector<std::pair<std::string, std::string>> headers = {},
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    HttpResult out;
    beast::error_code ec;
    stream.socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return out;
    http::request<http::empty_body> req(method, target, 11);
    req.set(http::field::host, "127.0.0.1");
    for (auto& [k, v] : headers) req.set(k, v);
    http::write(stream, req, ec);
    if (ec) return out;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    if (method == http::verb::head) parser.skip(true);
    bool finished = runWithTimeout(io, timeout, [&](bool& done) {
        http::async_read(stream, buffer, parser, [&](beast::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
    });
    if (!finished || ec) return out;
    out.ok = true;
    out.res = parser.release();
    return out;
}

// Sends raw bytes and collects everything the server sends until it closes or the deadline passes.
struct RawResult {
    std::string data;
    bool closed = false;
};

inline RawResult rawExchange(unsigned short port, const std::string& bytes,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    asio::io_context io;
    tcp::socket sock(io);
    RawResult out;
    beast::error_code ec;
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return out;
    asio::write(sock, asio::buffer(bytes), ec);
    // A server that closes while we still write is fine: the point is what it does next.
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool reading = false, got = false;
    std::size_t n = 0;
    for (;;) {
        if (!reading) {
            reading = true;
            got = false;
            sock.async_read_some(asio::buffer(buf), [&](beast::error_code e, std::size_t k) {
                ec = e;
                n = k;
                got = true;
            });
        }
        io.restart();
        while (!got && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(20));
        if (!got) break;
        reading = false;
        out.data.append(buf, n);
        if (ec) {
            out.closed = true;
            break;
        }
    }
    return out;
}

// A WebSocket client with deadlines on every read.
class WsClient {
public:
    bool connect(unsigned short port, const std::string& target = "/ws") {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (ec) return false;
        bool finished = runWithTimeout(io_, std::chrono::seconds(10), [&](bool& done) {
            ws_.async_handshake("127.0.0.1", target, [&](beast::error_code e) {
                ec = e;
                done = true;
            });
        });
        return finished && !ec;
    }

    bool send(const std::string& text, bool binary = false) {
        ws_.binary(binary);
        beast::error_code ec;
        bool finished = runWithTimeout(io_, std::chrono::seconds(10), [&](bool& done) {
            ws_.async_write(asio::buffer(text), [&](beast::error_code e, std::size_t) {
                ec = e;
                done = true;
            });
        });
        return finished && !ec;
    }

    // The next message, or nothing when none comes in time or the connection ends.
    std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (!pendingRead_) {
            readDone_ = false;
            pendingRead_ = true;
            ws_.async_read(buffer_, [this](beast::error_code e, std::size_t) {
                lastError_ = e;
                readDone_ = true;
            });
        }
        io_.restart();
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!readDone_ && std::chrono::steady_clock::now() < deadline) io_.run_one_for(std::chrono::milliseconds(20));
        if (!readDone_) return std::nullopt;
        pendingRead_ = false;
        if (lastError_) return std::nullopt;
        std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        return text;
    }

    beast::error_code lastError() const { return lastError_; }
    websocket::stream<beast::tcp_stream>& stream() { return ws_; }
    asio::io_context& io() { return io_; }

private:
    asio::io_context io_;
    websocket::stream<beast::tcp_stream> ws_{io_};
    beast::flat_buffer buffer_;
    bool pendingRead_ = false;
    bool readDone_ = false;
    beast::error_code lastError_;
};

}  // namespace testsupport
