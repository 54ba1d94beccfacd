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
// Defined in TestSupport.cpp, like the WebSocket client: Beast's templates are then compiled once, not in
// every test file.
HttpResult httpRequest(unsigned short port, http::verb method, const std::string& target,
                       std::vector<std::pair<std::string, std::string>> headers = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sends raw bytes and collects everything the server sends until it closes or the deadline passes.
struct RawResult {
    std::string data;
    bool closed = false;
};

RawResult rawExchange(unsigned short port, const std::string& bytes,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A WebSocket client with deadlines on every read.
class WsClient {
public:
    WsClient();
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    bool connect(unsigned short port, const std::string& target = "/ws");

    bool send(const std::string& text, bool binary = false);

    // The next message, or nothing when none comes in time or the connection ends.
    std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));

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
