#pragma once

#include "server/HttpFiles.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

// The network side of the server: HTTP keep-alive connections, the "/ws" upgrade and WebSocket framing on one
// io_context that only the thread calling poll() runs, so every socket operation and every message handler
// happens on that thread.
class HttpHost {
public:
    using HttpHandler = std::function<HttpReply(const HttpRequest&)>;
    using MessageHandler = std::function<void(unsigned long id, std::string text)>;
    // Largest WebSocket message and largest HTTP request head or body.
    static constexpr std::size_t kMaxMessage = 3 * 1024 * 1024;

    HttpHost(HttpHandler onHttp, MessageHandler onMessage);
    ~HttpHost();
    HttpHost(const HttpHost&) = delete;
    HttpHost& operator=(const HttpHost&) = delete;

    // Binds a numeric address and listens; false on any error.
    bool listen(const std::string& address, unsigned short port);
    unsigned short localPort() const;
    // Runs I/O and handlers on the calling thread for at most `maxWait`.
    void poll(std::chrono::milliseconds maxWait);
    // Runs `fn` on the polling thread at its next chance; callable from any thread.
    void post(std::function<void()> fn);
    // Polling thread only: hands a text to one WebSocket connection, or, when id is 0, to every one that
    // `accept` lets through (every one when it is empty).
    void sendText(unsigned long id, const std::shared_ptr<const std::string>& text,
                  const std::function<bool(unsigned long)>& accept = {});
    // Polling thread only: open WebSocket connections.
    std::size_t webSocketCount() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
