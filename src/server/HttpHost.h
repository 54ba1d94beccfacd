#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// Defined in HttpFiles.h, which brings Beast.
struct HttpReply;
struct HttpRequest;

// The network side of the server: HTTP keep-alive connections, the "/ws" upgrade and WebSocket framing on one
// io_context that only the thread calling poll() runs, so every socket operation and every message handler
// happens on that thread.
//
// Everything a client can make the host hold is bounded: the number of connections, the size and read time of
// a request, and the replies queued for a WebSocket client. A full house is shared out by source address: the
// address holding the most connections gives one up.
class HttpHost {
public:
    // Largest WebSocket message.
    static constexpr std::size_t kMaxMessage = 3 * 1024 * 1024;
    // Largest message from a client that has to log in first: enough for a login, and all a stranger gets.
    static constexpr std::size_t kMaxLoginMessage = 4 * 1024;

    struct Limits {
        // Open connections at most; 0 takes a share of the descriptor limit (connectionCapFor).
        std::size_t maxConnections = 0;
        // A request head (request line and headers) and a request body.
        std::size_t maxHead = 32 * 1024;
        std::size_t maxBody = 16 * 1024;
        // A whole request, the WebSocket upgrade included, must arrive within this time; an idle keep-alive
        // connection is closed after it. So must a message from a client that has to log in first, counted from
        // its first bytes.
        std::chrono::milliseconds requestDeadline{10000};
        // Replies waiting for one WebSocket client; beyond this the client is closed. Above the largest reply.
        std::size_t maxQueued = 16 * 1024 * 1024;
        // A WebSocket client with more than this waiting is not read from until it has taken its replies.
        std::size_t readHold = 256 * 1024;
        // Bytes of unfinished WebSocket messages held for all clients together; a message growing beyond it
        // closes the client whose unfinished message began first.
        std::size_t maxUnfinished = 64 * 1024 * 1024;
    };

    // The reply, or nothing when the handler answers later through respond().
    using HttpHandler = std::function<std::optional<HttpReply>(const HttpRequest&, unsigned long id)>;
    // False holds the client's further messages until resumeReading().
    using MessageHandler = std::function<bool(unsigned long id, std::string text)>;
    // True for a WebSocket connection that a new connection displaces last, and only for a newcomer of an
    // address holding fewer connections than its own.
    using KeepHandler = std::function<bool(unsigned long id, bool sentCommand)>;
    // True while a WebSocket client has to log in first; asked before each of its messages.
    using LoginPendingHandler = std::function<bool(unsigned long id)>;
    using NoticeHandler = std::function<void(const std::string& line)>;
    // A connection has left (closed or displaced): work queued for it can be dropped.
    using ClosedHandler = std::function<void(unsigned long id)>;

    HttpHost(HttpHandler onHttp, MessageHandler onMessage, Limits limits);
    ~HttpHost();
    HttpHost(const HttpHost&) = delete;
    HttpHost& operator=(const HttpHost&) = delete;

    // The connection cap for a descriptor limit: a quarter (at least 64) is kept for files and device sockets.
    static std::size_t connectionCapFor(unsigned long descriptorLimit);
    // Raises the soft descriptor limit to the hard one; returns the limit now in force.
    static unsigned long raiseDescriptorLimit();

    // Set before listen().
    void onKeep(KeepHandler keep);
    void onLoginPending(LoginPendingHandler pending);
    void onNotice(NoticeHandler notice);
    void onClosed(ClosedHandler closed);
    // A WebSocket client's queued replies have shrunk: one more was written to its socket. Polling thread.
    using WrittenHandler = std::function<void(unsigned long id)>;
    void onWritten(WrittenHandler written);

    // Binds a numeric address and listens; false on any error.
    bool listen(const std::string& address, unsigned short port);
    unsigned short localPort() const;
    const Limits& limits() const;
    // Runs I/O and handlers on the calling thread for at most `maxWait`.
    void poll(std::chrono::milliseconds maxWait);
    // Runs I/O and handlers on the calling thread until stop(); at once if stopped before.
    void run();
    // Any thread: ends run() and poll(), for good.
    void stop();
    // Runs `fn` on the polling thread at its next chance; callable from any thread.
    void post(std::function<void()> fn);
    // Polling thread only: hands a text to one WebSocket connection, or, when id is 0, to every one that
    // `accept` lets through (every one when it is empty).
    void sendText(unsigned long id, const std::shared_ptr<const std::string>& text,
                  const std::function<bool(unsigned long)>& accept = {});
    // Polling thread only: reads the next message of a client held by its message handler.
    void resumeReading(unsigned long id);
    // Polling thread only: the answer to a request whose handler returned nothing.
    void respond(unsigned long id, HttpReply reply);
    // Polling thread only: the peer address of a connection, empty when it has gone.
    std::string remoteAddress(unsigned long id) const;
    // Any thread: bytes of replies handed to a WebSocket client and not yet written to its socket.
    std::size_t queuedBytes(unsigned long id) const;
    // Polling thread only: the connection is still in the table.
    bool isOpen(unsigned long id) const;
    // Polling thread only.
    std::size_t webSocketCount() const;
    std::size_t connectionCount() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
