/*
 * Implements the blocking test clients on top of asynchronous Asio and Beast operations, so that a
 * server that never answers cannot hang a test. Connecting is a plain blocking call to loopback;
 * what follows starts an operation whose handler sets a flag, and the io_context is run in short
 * slices until the flag or the deadline. The HTTP and raw helpers use a new connection per call,
 * while WsClient keeps its stream, buffer and pending read between calls.
 */
#include "TestSupport.h"

namespace testsupport {

HttpResult httpRequest(unsigned short port, http::verb method, const std::string& target,
                       std::vector<std::pair<std::string, std::string>> headers, std::chrono::milliseconds timeout) {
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
    // Beast's default limit for response bodies is 8 MiB; larger replies would end in an error
    // without this.
    parser.body_limit(64 * 1024 * 1024);
    // A reply to HEAD may announce a Content-Length but carries no body, so the parser would
    // otherwise wait for bytes that never come.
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

RawResult rawExchange(unsigned short port, const std::string& bytes, std::chrono::milliseconds timeout) {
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
        // At most one read is outstanding. The inner loop leaves either with a finished read or at
        // the deadline.
        if (!reading) {
            reading = true;
            got = false;
            sock.async_read_some(asio::buffer(buf), [&](beast::error_code e, std::size_t k) {
                ec = e;
                n = k;
                got = true;
            });
        }
        // An io_context that has run out of work stays stopped, and would run nothing more until
        // restarted.
        io.restart();
        while (!got && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(20));
        if (!got) break;
        reading = false;
        // Bytes are kept before the error is looked at. Any read error counts as closed, a reset
        // as well as an orderly end; a deadline leaves closed false.
        out.data.append(buf, n);
        if (ec) {
            out.closed = true;
            break;
        }
    }
    return out;
}

bool WsClient::connect(unsigned short port, const std::string& target) {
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

bool WsClient::send(const std::string& text, bool binary) {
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

std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
    // A read that timed out stays outstanding, and the next call waits for that one, because a
    // Beast stream allows only one read at a time. It may also complete while send runs io_; then
    // the loop below is skipped and the message returned at once.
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
    // async_read appends to the buffer, so without this the next message would begin with this
    // one.
    buffer_.consume(buffer_.size());
    return text;
}

WsClient::WsClient() = default;
WsClient::~WsClient() = default;

}  // namespace testsupport
