#pragma once
// WebSocket clients of the benchmarks, all to a server on 127.0.0.1 at path /ws.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "BenchCommon.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Connects and upgrades `ws`; `noDelay` sends each message at once rather than wait for the peer's ack.
template <typename Stream>
void connectWs(websocket::stream<Stream>& ws, unsigned short port, bool noDelay = false) {
    auto& socket = beast::get_lowest_layer(ws);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    if (noDelay) {
        if constexpr (std::is_same_v<Stream, tcp::socket>)
            socket.set_option(tcp::no_delay(true));
        else
            socket.socket().set_option(tcp::no_delay(true));
    }
    ws.handshake("127.0.0.1", "/ws");
}

// A blocking client on its own io_context.
struct WsClient {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buffer;

    void connect(unsigned short port, bool noDelay = false) { connectWs(ws, port, noDelay); }
    void send(const std::string& text) { ws.write(asio::buffer(text)); }
    // The next message as text.
    std::string read() {
        buffer.clear();
        ws.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }
};

// Sends `cmd` and waits for its reply, `remaining` times in a row, on the caller's io_context; each round trip's
// microseconds go to `latencies`. An error, or a reply other than `expected` where that is set, fails it.
struct RoundTripClient : std::enable_shared_from_this<RoundTripClient> {
    explicit RoundTripClient(asio::io_context& io) : ws(io) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::string cmd;
    std::string expected;
    Clock::time_point sent;
    int remaining = 0;
    std::vector<double>* latencies = nullptr;
    bool failed = false;

    void roundTrip() {
        if (remaining-- <= 0) return;
        sent = Clock::now();
        ws.async_write(asio::buffer(cmd), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->failed = true;
                return;
            }
            self->ws.async_read(self->buffer, [self](beast::error_code e, std::size_t) {
                if (e || (!self->expected.empty() && beast::buffers_to_string(self->buffer.data()) != self->expected)) {
                    self->failed = true;
                    return;
                }
                self->latencies->push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - self->sent).count());
                self->buffer.consume(self->buffer.size());
                self->roundTrip();
            });
        });
    }
};

// `count` clients on `io` that send `cmd`, connected and upgraded, their round trips going to `latencies`.
inline std::vector<std::shared_ptr<RoundTripClient>> connectRoundTripClients(asio::io_context& io, unsigned short port,
                                                                             int count, const std::string& cmd,
                                                                             std::vector<double>& latencies,
                                                                             bool noDelay = false) {
    std::vector<std::shared_ptr<RoundTripClient>> all;
    for (int i = 0; i < count; ++i) {
        auto c = std::make_shared<RoundTripClient>(io);
        connectWs(c->ws, port, noDelay);
        c->cmd = cmd;
        c->latencies = &latencies;
        all.push_back(c);
    }
    return all;
}

// Every client makes `count` round trips, all side by side; returns when they are done and `io` can run again.
inline void runRoundTrips(asio::io_context& io, const std::vector<std::shared_ptr<RoundTripClient>>& all, int count) {
    for (auto& c : all) c->remaining = count;
    for (auto& c : all) c->roundTrip();
    io.run();
    io.restart();
}
