// What an unauthenticated client on the network can make the server hold or wait for: connections, request
// heads, unread replies and password checks. Each case was a way to take the server down.
#include "LoopbackFixture.h"

#include "Utils/Auth/AuthCrypto.h"
#include "server/LoginGuard.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using testsupport::WsClient;

// Sends one text and takes the next message as its reply, so nothing else may be on its way to
// this client. A failed send or a missing reply comes back as text in angle brackets, which makes
// the caller's comparison fail with a readable value.
std::string askOn(WsClient& c, const std::string& text) {
    if (!c.send(text)) return "<send failed>";
    auto r = c.read();
    return r ? *r : "<no reply>";
}

// The server has ended the connection; whatever it sent before is read and dropped.
bool wsClosed(WsClient& c, std::chrono::milliseconds wait) {
    // read gives nothing both when the wait runs out and when the connection has ended; lastError
    // tells them apart, so a client that is merely silent yields false. The wait applies to each
    // read, not to the whole loop, and the count bounds a server that never stops sending.
    for (int i = 0; i < 100000; ++i) {
        if (!c.read(wait)) return static_cast<bool>(c.lastError());
    }
    return false;
}

// A bare TCP connection to 127.0.0.1 that can send any bytes and tell when the server has closed it. Linux
// routes all of 127.0.0.0/8 to lo, so `from` gives it another source address.
class RawConn {
public:
    // Never throws or asserts: a failed step only leaves ok_ false, so callers check ok() or the
    // result of send. A successful connect means that the kernel finished the TCP handshake; the
    // server may not have accepted the connection yet.
    explicit RawConn(unsigned short port, const char* from = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool bound = fd_ >= 0;
        if (bound && from) {
            sockaddr_in src{};
            src.sin_family = AF_INET;
            // The port in src stays 0, so the kernel picks a free one; only the source address is
            // fixed. This has to happen before connect, which would otherwise choose the address
            // itself.
            bound = ::inet_pton(AF_INET, from, &src.sin_addr) == 1 &&
                    ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = bound && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawConn() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // given to another socket.
    RawConn(const RawConn&) = delete;
    RawConn& operator=(const RawConn&) = delete;

    bool ok() const { return ok_; }

    // Blocks until the kernel has taken all the bytes, going on after partial writes. False means
    // the connection failed on the way, possibly after some of the bytes had gone out.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise
            // SIGPIPE and end the whole test program.
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // True once the server has ended the connection within `wait`; what it sent before is kept.
    bool closedWithin(std::chrono::milliseconds wait) {
        // A fixed point in time, so a server that keeps sending does not extend the wait with
        // every piece.
        auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // A negative timeout would make poll wait for ever, so a deadline already passed is
            // turned into 0, which only looks.
            int r = ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
            if (r > 0) {
                char buf[4096];
                ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
                // Zero is an orderly close. The next line also counts a reset as closed, but not
                // an interrupted call or a wakeup with nothing to read.
                if (n == 0) return true;
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
                if (n > 0) received_.append(buf, static_cast<std::size_t>(n));
                // The deadline is not checked while something is readable, so a close that lies
                // behind buffered data is still found.
                continue;
            }
            // left was taken before the poll. With a wait of 50 ms the first poll times out, and a
            // later round finds no time left, looks once more without waiting and then returns
            // false.
            if (left.count() <= 0) return false;
        }
    }

    // True once `text` has arrived within `wait`.
    bool waitFor(std::string_view text, std::chrono::milliseconds wait) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        // Text that an earlier call has already collected counts too, so a reply read by
        // closedWithin or drain is found at once.
        while (received_.find(text) == std::string::npos) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            // The server closed before the text came, so more waiting cannot bring it.
            if (n == 0) return false;
            if (n > 0) received_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Takes whatever has arrived, without waiting.
    void drain() {
        // Stops alike at an empty buffer, a close or an error, so it cannot tell whether the
        // connection is still open; closedWithin does that.
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            received_.append(buf, static_cast<std::size_t>(n));
    }

    const std::string& received() const { return received_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    // closedWithin, waitFor and drain all append here and nothing clears it, so a test can look at
    // the whole answer after the connection has ended.
    std::string received_;
};

// Raises the soft limit to the hard one for the test process. It has to come before the crowds are
// opened; ChildServer sets its own lower limit after the fork, so the server under test does not
// gain from it.
void raiseOwnDescriptorLimit() {
    rlimit rl{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
    rl.rlim_cur = rl.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
    ASSERT_GE(rl.rlim_cur, 600u) << "the test opens several hundred connections of its own";
}

// A server in a child process whose descriptor limit, soft and hard alike, is `limit`.
class ChildServer {
public:
    // Forks a server and returns once it is ready. The account file is written before the fork, so
    // the child finds it when it constructs its Server. The child sends the port it listens on
    // through a pipe; port stays 0 if the pipe, the fork or the start fails, so tests check it
    // first.
    ChildServer(const std::filesystem::path& dir, rlim_t limit, bool accounts) {
        if (accounts) CommandFixture::provision(dir / "auth.json");
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            rlimit rl{limit, limit};
            // The child leaves through _exit: exit would run the handlers and flush the buffers it
            // inherited from the test program.
            if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(2);
            static std::ostringstream quiet;
            // Static, so the echo handler can use it without a capture. It is never destroyed: the
            // child stays in the pause loop until it is killed.
            static Server server(dir);
            server.setConsole(quiet, quiet);
            // Another process may take the port between picking it and listening on it, so a
            // failed start tries again with a new one, ten times at most.
            for (int attempt = 0; attempt < 10; ++attempt) {
                unsigned short p = LoopbackFixture::freePortForTests();
                if (!server.start("http://127.0.0.1:" + std::to_string(p))) continue;
                _GeneralCommands::bindGeneralCommands(server);
                WebserverBinds::bindCommand(server, "echo", [](const Caller& caller, const std::string& payload) {
                    server.sendTo(caller.client, "echoAck:" + payload);
                });
                // Sent only after the commands are bound, so a parent that has the port can use
                // them straight away.
                if (::write(fds[1], &p, sizeof p) != sizeof p) _exit(3);
                for (;;) ::pause();
            }
            _exit(1);
        }
        ::close(fds[1]);
        // Blocks until the child reports. If the child exits early, its end of the pipe closes and
        // read returns 0 instead of hanging; for that the parent must have closed its own write
        // end first.
        if (pid_ > 0 && ::read(fds[0], &port, sizeof port) != sizeof port) port = 0;
        ::close(fds[0]);
    }
    // The child never leaves its loop by itself, so it is killed, then waited for so that no
    // zombie stays behind.
    ~ChildServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;

    unsigned short port = 0;

private:
    pid_t pid_ = -1;
};

TEST(ConnectionCap, IdleCrowdAtAServiceDescriptorLimitLeavesNewClientsServed) {
    raiseOwnDescriptorLimit();
    testsupport::TempDir dir;
    ChildServer child(dir.path(), 200, true);
    ASSERT_NE(child.port, 0);
    WsClient op;
    ASSERT_TRUE(op.connect(child.port));
    ASSERT_EQ(askOn(op, "login:admin,adminpw"), "loginAck:ok,admin");
    // A WebSocket that has not logged in. It must outlast the crowd as well as the operator does:
    // an upgraded connection is kept ahead of one that has sent no request.
    WsClient stranger;
    ASSERT_TRUE(stranger.connect(child.port));

    // Far more idle connections than the server has descriptors.
    std::vector<std::unique_ptr<RawConn>> crowd;
    for (int i = 0; i < 400; ++i) {
        crowd.push_back(std::make_unique<RawConn>(child.port));
        // This shows only that the TCP connect went through; connections the server has dropped
        // since then pass too.
        ASSERT_TRUE(crowd.back()->ok()) << i;
    }
    // Both kinds of newcomer are tried while the crowd is still open on this side: a plain HTTP
    // request here and a new WebSocket after it.
    auto status = testsupport::httpRequest(child.port, http::verb::get, "/status");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.res.result_int(), 200u);
    WsClient fresh;
    ASSERT_TRUE(fresh.connect(child.port));
    EXPECT_EQ(askOn(fresh, "authStatus"), "authStatusAck:1,0,,0");
    // The idle crowd made room, oldest first; both WebSockets are still there.
    EXPECT_TRUE(crowd.front()->closedWithin(5s));
    EXPECT_EQ(askOn(op, "authStatus"), "authStatusAck:1,1,admin,1");
    EXPECT_EQ(askOn(stranger, "authStatus"), "authStatusAck:1,0,,0");
}

TEST(ConnectionCap, WebSocketCrowdDisplacesNeitherOperatorsNorActiveOpenClients) {
    raiseOwnDescriptorLimit();
    for (bool accounts : {false, true}) {
        SCOPED_TRACE(accounts ? "authentication on" : "open access");
        testsupport::TempDir dir;
        ChildServer child(dir.path(), 200, accounts);
        ASSERT_NE(child.port, 0);
        // Kept: with accounts, the logged-in operator; in open access, a client that has sent a command.
        WsClient keeper;
        ASSERT_TRUE(keeper.connect(child.port));
        if (accounts)
            ASSERT_EQ(askOn(keeper, "login:admin,adminpw"), "loginAck:ok,admin");
        else
            ASSERT_EQ(askOn(keeper, "echo:mine"), "echoAck:mine");
        // Not kept: with accounts, a client that sent a command without logging in; in open access, a silent one.
        WsClient early;
        ASSERT_TRUE(early.connect(child.port));
        // In open access even authStatus would count as a command and make this client one to
        // keep, so there it stays silent.
        if (accounts) {
            ASSERT_EQ(askOn(early, "authStatus"), "authStatusAck:1,0,,0");
        }

        std::vector<std::unique_ptr<WsClient>> silent;
        // With keeper and early this makes 162 connections for a limit of 200 descriptors, and
        // early and the first silent one must already have been closed by then.
        for (int i = 0; i < 160; ++i) {
            silent.push_back(std::make_unique<WsClient>());
            ASSERT_TRUE(silent.back()->connect(child.port)) << i;
        }
        auto status = testsupport::httpRequest(child.port, http::verb::get, "/status");
        ASSERT_TRUE(status.ok);
        EXPECT_EQ(status.res.result_int(), 200u);
        EXPECT_TRUE(wsClosed(early, 5s));
        EXPECT_TRUE(wsClosed(*silent.front(), 5s));
        EXPECT_EQ(askOn(keeper, "authStatus"), accounts ? "authStatusAck:1,1,admin,1" : "authStatusAck:0,1,,0");
        // The newest are still connected and served.
        EXPECT_EQ(askOn(*silent.back(), "echo:late").substr(0, 4), accounts ? "auth" : "echo");
    }
}

// Runs the server inside the test process, so a test can drive clients over real sockets and also
// read the server's own counts, such as pendingBytes and the login guard's figures.
class HostileLoad : public LoopbackFixture {
protected:
    // Call it before startServer: it only stores a function in configure, to be run on the new
    // server. adjust starts from the default limits, so a test changes just the fields it names,
    // and an empty schedule leaves the server's own in place. A second call would replace the
    // first.
    void limit(std::function<void(HttpHost::Limits&)> adjust, LoginGuard::Schedule schedule = {}) {
        configure = [this, adjust, schedule](Server& s) {
            HttpHost::Limits l;
            adjust(l);
            s.setConnectionLimits(l);
            s.setConsole(console, console);
            if (schedule) s.setLoginSchedule(schedule);
        };
    }

    // Needs bindId first. "idAck:" is six characters long, so "idAck:7" gives 7. It returns 0 when
    // the answer is anything else; tests must check that, because sendTo treats 0 as every
    // WebSocket client.
    unsigned long clientId(WsClient& c) {
        std::string r = ask(c, "id");
        return r.rfind("idAck:", 0) == 0 ? std::stoul(r.substr(6)) : 0;
    }

    // Binds a command that tells a client its own id, which the tests need for sendTo and
    // pendingBytes.
    void bindId() {
        WebserverBinds::bindCommand(*server, "id", [this](const Caller& caller, const std::string&) {
            server->sendTo(caller.client, "idAck:" + std::to_string(caller.client));
        });
    }

    // pendingBytes once it has stopped moving.
    unsigned long settledPending(unsigned long id) {
        // Settled means two equal readings 100 ms apart. After 100 rounds, about ten seconds, the
        // last reading is returned even if the count still moves.
        unsigned long last = server->pendingBytes(id);
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(100ms);
            unsigned long now = server->pendingBytes(id);
            if (now == last) return now;
            last = now;
        }
        return last;
    }

    // Polls for up to 200 times 50 ms, ten seconds in all; the final reading decides, so a count
    // that reaches zero in the last pause still passes.
    bool waitPendingZero(unsigned long id) {
        for (int i = 0; i < 200 && server->pendingBytes(id) != 0; ++i) std::this_thread::sleep_for(50ms);
        return server->pendingBytes(id) == 0;
    }

    // A client whose kernel buffer takes little, so unread replies stay with the server.
    WsClient& smallBufferClient() {
        // The fixture owns the client through a pointer, so the returned reference stays valid
        // while later clients are added.
        wsClients.push_back(std::make_unique<WsClient>());
        auto& sock = beast::get_lowest_layer(wsClients.back()->stream()).socket();
        sock.open(tcp::v4());
        // Set between open and connect, because a TCP socket's buffer size must be fixed before
        // connecting for it to shape the receive window.
        sock.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
        EXPECT_TRUE(wsClients.back()->connect(port));
        return *wsClients.back();
    }

    // A WebSocket client from another address of 127.0.0.0/8.
    WsClient& clientFrom(const char* from) {
        wsClients.push_back(std::make_unique<WsClient>());
        auto& sock = beast::get_lowest_layer(wsClients.back()->stream()).socket();
        beast::error_code ec;
        sock.open(tcp::v4(), ec);
        // Port 0 leaves the port to the kernel. The socket must be open to be bound, and bound
        // before it connects, for the server to see this source address.
        if (!ec) sock.bind(tcp::endpoint(asio::ip::make_address(from), 0), ec);
        EXPECT_FALSE(ec) << from;
        EXPECT_TRUE(wsClients.back()->connect(port)) << from;
        return *wsClients.back();
    }

    // Waits until the guard has taken or refused `checks` more than `base`; the limit only ends a broken run.
    LoginGuard::Figures checksSettled(const LoginGuard::Figures& base, std::size_t checks) {
        // The figures are running totals, so they are compared with base. This waits for checks to
        // be let in or turned away, not for them to finish: those let in may still be queued when
        // it returns.
        auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            auto f = server->loginGuard().figures();
            if (f.admitted + f.refused >= base.admitted + base.refused + checks ||
                std::chrono::steady_clock::now() > deadline)
                return f;
            std::this_thread::sleep_for(10ms);
        }
    }

    // Written by the poll thread; read only once the server is gone.
    std::ostringstream console;
};

TEST_F(HostileLoad, RequestsMustArriveWithinTheDeadline) {
    limit([](HttpHost::Limits& l) { l.requestDeadline = 300ms; });
    startServer(false);
    struct Case {
        const char* name;
        std::string start;
        bool trickle;  // one header byte every 50 ms after `start`, never finishing the head
    };
    const Case cases[] = {
        {"slow head", "GET /status HTTP/1.1\r\nHost: a\r\n", true},
        {"slow upgrade", "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n", true},
        {"silence after connecting", "", false},
        {"idle keep-alive after a reply", "GET /status HTTP/1.1\r\nHost: a\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConn conn(port);
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(conn.send(c.start));
        bool closed = false;
        if (c.trickle) {
            ASSERT_TRUE(conn.send("X-Slow: "));
            // A byte goes out about every 50 ms, well inside the 300 ms deadline, so a deadline
            // that began anew with each byte would never end this. The loop gives up after 100
            // rounds, about five seconds.
            for (int i = 0; i < 100 && !closed; ++i) closed = !conn.send("y") || conn.closedWithin(50ms);
        } else {
            closed = conn.closedWithin(5s);
        }
        EXPECT_TRUE(closed);
        // Only the last case holds a blank line, which completes its head, so it alone must have
        // been answered before the close.
        if (c.start.find("\r\n\r\n") != std::string::npos) {
            EXPECT_NE(conn.received().find("Talvek server online"), std::string::npos);
        }
    }
    // The server itself is as it was.
    auto status = testsupport::httpRequest(port, http::verb::get, "/status");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.res.result_int(), 200u);
}

TEST_F(HostileLoad, RequestHeadsAndBodiesAreBoundedInSize) {
    // Far longer than the five seconds the checks below wait, so a close must come from the size
    // and not from the time.
    limit([](HttpHost::Limits& l) { l.requestDeadline = 60s; });
    startServer(false);
    struct Case {
        const char* name;
        std::string bytes;
        bool answered;
    };
    // The cases put the bound on a head between 20 and 40 KiB, for plain requests and upgrades
    // alike, and show that a body of 64 KiB is refused even though its head is small and complete.
    const Case cases[] = {
        {"a 20 KiB head", "GET /status HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(20 * 1024, 'b') + "\r\n\r\n",
         true},
        {"an unfinished 40 KiB head", "GET /status HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(40 * 1024, 'b'),
         false},
        {"an unfinished 40 KiB upgrade",
         "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nX-Big: " + std::string(40 * 1024, 'b'), false},
        {"a 64 KiB body", "POST /status HTTP/1.1\r\nHost: a\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'p'),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConn conn(port);
        ASSERT_TRUE(conn.ok());
        conn.send(c.bytes);  // the server may close before all of it is taken
        if (c.answered) {
            // The result is not used: the connection may stay open for another request, so this
            // call only collects the reply for up to a second.
            conn.closedWithin(1s);
            EXPECT_EQ(conn.received().rfind("HTTP/1.1 200", 0), 0u);
        } else {
            EXPECT_TRUE(conn.closedWithin(5s));
            // A request over the bound is cut off without any answer.
            EXPECT_EQ(conn.received(), "");
        }
    }
}

TEST_F(HostileLoad, PendingBytesCountsRepliesNotYetWrittenToTheSocket) {
    // Twice the 32 MiB sent below, so the client is never closed for its backlog and the whole
    // count can be watched.
    limit([](HttpHost::Limits& l) { l.maxQueued = 64 * 1024 * 1024; });
    startServer(false);
    bindId();
    auto& c = smallBufferClient();
    unsigned long id = clientId(c);
    ASSERT_NE(id, 0u);
    const std::string chunk(256 * 1024, 'q');
    constexpr int kTexts = 128;  // 32 MiB, far beyond what the sockets take
    // The number in front makes each text different, so a lost, repeated or swapped one is noticed
    // when they are read back.
    for (int i = 0; i < kTexts; ++i) server->sendTo(id, std::to_string(i) + ":" + chunk);
    unsigned long pending = settledPending(id);
    // At least half of the 32 MiB must still be with the server; the sockets on both sides hold
    // the rest.
    EXPECT_GT(pending, 16u * 1024 * 1024);
    // The longest prefix is "127:", four characters, so no text is longer than the chunk plus 4.
    EXPECT_LE(pending, kTexts * (chunk.size() + 4));
    // Every text arrives whole and in order, and the count falls to nothing as they are read.
    for (int i = 0; i < kTexts; ++i) {
        auto r = c.read();
        ASSERT_TRUE(r.has_value()) << i;
        ASSERT_EQ(*r, std::to_string(i) + ":" + chunk);
        // By now 65 of the 128 texts have been read, so the count must have dropped from its
        // settled value, not only at the very end.
        if (i == kTexts / 2) {
            EXPECT_LT(server->pendingBytes(id), pending);
        }
    }
    EXPECT_TRUE(waitPendingZero(id));
}

TEST_F(HostileLoad, AClientOverItsQueueBoundIsClosedWithOneLine) {
    // Sixteen chunks of 256 KiB fill this bound. 128 are sent, so it is passed even after the
    // sockets have taken their part.
    limit([](HttpHost::Limits& l) { l.maxQueued = 4 * 1024 * 1024; });
    startServer(false);
    bindId();
    auto& slow = smallBufferClient();
    auto& other = connectClient();
    unsigned long id = clientId(slow);
    ASSERT_NE(id, 0u);
    const std::string chunk(256 * 1024, 'q');
    for (int i = 0; i < 128; ++i) server->sendTo(id, chunk);
    // Closing the client drops its queue: nothing was read, yet the count falls to zero.
    EXPECT_TRUE(waitPendingZero(id));
    EXPECT_TRUE(wsClosed(slow, 10s));
    // Nothing more is held for it.
    server->sendTo(id, chunk);
    server->send("fault:everyone");
    EXPECT_EQ(other.read(), std::optional<std::string>("fault:everyone"));
    EXPECT_TRUE(waitPendingZero(id));
    EXPECT_EQ(ask(other, "echo:still here"), "echoAck:still here");
    // The clients and then the server go before console is read, since the server's thread may
    // write to it until the server is destroyed.
    wsClients.clear();
    server.reset();
    std::string lines = console.str();
    std::string expected = "[Server] Closed WebSocket client " + std::to_string(id) + ": more than 4194304 bytes";
    auto first = lines.find(expected);
    EXPECT_NE(first, std::string::npos) << lines;
    // Many texts were sent after the bound was passed, but the line may appear only once.
    EXPECT_EQ(lines.find(expected, first + 1), std::string::npos) << lines;
}

// Sends a stream of commands without reading, then reads every reply.
struct Flooder : std::enable_shared_from_this<Flooder> {
    // Create it with make_shared: the handlers hold a shared pointer to it, so the object and its
    // buffers live until the last pending operation is done. Everything runs on the one thread
    // that runs io, so the counters need no lock.
    Flooder(asio::io_context& io, int count, std::size_t size) : ws(io), count(count), payload(size, 'f') {}

    void write(int k) {
        if (k == count) return;
        // Kept in a member because async_write uses the bytes until its handler runs. The next
        // text is built only in that handler, so it never overwrites one still being written.
        out = "echo:" + std::to_string(k) + ":" + payload;
        ws.async_write(asio::buffer(out), [self = shared_from_this(), k](beast::error_code ec, std::size_t) {
            if (ec) return self->fail();
            // Counts commands that the socket has accepted; the server may not have read them yet.
            self->written = k + 1;
            self->write(k + 1);
        });
    }

    void read() {
        // One read and one write may be pending on the stream at the same time, so reading can
        // start while a write is stalled.
        ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->fail();
            std::string text = beast::buffers_to_string(self->buffer.data());
            self->buffer.consume(self->buffer.size());
            // The replies are expected in the order of the commands, so the count of replies so
            // far is also the number the next one must carry. A mismatch is only noted, and
            // reading goes on.
            if (text != "echoAck:" + std::to_string(self->replies) + ":" + self->payload) self->outOfOrder = true;
            if (++self->replies < self->count) self->read();
        });
    }

    void fail() { failed = true; }

    websocket::stream<beast::tcp_stream> ws;
    int count;
    std::string payload;
    std::string out;
    beast::flat_buffer buffer;
    int written = 0;
    int replies = 0;
    bool failed = false;
    bool outOfOrder = false;
};

TEST_F(HostileLoad, AClientFloodingWithoutReadingStallsOnlyItself) {
    constexpr std::size_t kHold = 64 * 1024, kPayload = 32 * 1024;
    limit([](HttpHost::Limits& l) {
        // The server is to stop reading from a client that has this much unread. The queue bound
        // is far higher, so pausing, not closing, is what gets tested.
        l.readHold = kHold;
        l.maxQueued = 64 * 1024 * 1024;
    });
    startServer(false);
    bindId();
    asio::io_context io;
    constexpr int kCount = 4096;  // 128 MiB of commands
    auto f = std::make_shared<Flooder>(io, kCount, kPayload);
    auto& sock = beast::get_lowest_layer(f->ws).socket();
    sock.open(tcp::v4());
    sock.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    f->ws.handshake("127.0.0.1", "/ws");
    f->ws.write(asio::buffer(std::string("id")));
    f->ws.read(f->buffer);
    unsigned long id = std::stoul(beast::buffers_to_string(f->buffer.data()).substr(6));
    // The buffer is emptied before the flood, because read appends to it and takes all of it as
    // one reply.
    f->buffer.consume(f->buffer.size());

    f->write(0);
    // Runs io in slices of 50 ms so that the condition and the deadline are looked at even when
    // nothing happens. restart is needed because an io_context that ran out of work stays stopped.
    // It returns silently on a timeout, so the caller checks the outcome.
    auto until = [&](auto done, std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        io.restart();
        while (!done() && !f->failed && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
    };
    // Expected to run into its four seconds: nothing is being read, so the writes stall long
    // before the last command.
    until([&] { return f->written == kCount; }, 4s);
    ASSERT_FALSE(f->failed);
    // The server stopped reading it long before its commands ran out, holding only a little for it.
    EXPECT_LT(f->written, kCount / 2);
    // Allows the hold plus four replies to commands that were already taken in: 65536 + 4 * 32800
    // = 196736 bytes. The 32 covers "echoAck:", the number and the colon.
    EXPECT_LE(server->pendingBytes(id), kHold + 4 * (kPayload + 32));
    auto& bystander = connectClient();
    EXPECT_EQ(ask(bystander, "echo:meanwhile"), "echoAck:meanwhile");

    // Once it reads, every command is answered, in order.
    f->read();
    // Both counts have to be complete: the stalled writes go on only as the replies are read.
    until([&] { return f->replies == kCount && f->written == kCount; }, 120s);
    EXPECT_FALSE(f->failed);
    EXPECT_EQ(f->written, kCount);
    EXPECT_EQ(f->replies, kCount);
    EXPECT_FALSE(f->outOfOrder);
}

// The head of a masked client text frame of `length` bytes; a zero mask leaves the payload as it is, so a
// test can send a message in pieces and stop wherever it likes.
std::string textFrameHead(std::size_t length) {
    // The first byte marks a final text frame. The second has the mask bit and either the length
    // or a marker for the two or eight length bytes that follow, high byte first: 10 gives 8a,
    // 1000 gives fe 03 e8. Clients must mask their frames, so the four mask bytes are there even
    // though they are zero.
    std::string head = "\x81";
    if (length < 126) {
        head += static_cast<char>(0x80 | length);
    } else if (length < 65536) {
        head += '\xfe';
        for (int shift = 8; shift >= 0; shift -= 8) head += static_cast<char>((length >> shift) & 0xff);
    } else {
        head += '\xff';
        for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((length >> shift) & 0xff);
    }
    return head + std::string(4, '\0');
}

// Writes below the WebSocket layer, so the bytes go out as they are and the caller supplies the
// frame head. True means that all of them were written.
bool sendRaw(WsClient& c, const std::string& bytes) {
    beast::error_code ec;
    asio::write(beast::get_lowest_layer(c.stream()).socket(), asio::buffer(bytes), ec);
    return !ec;
}

TEST_F(HostileLoad, BeforeALoginAMessageIsBoundedToWhatALoginNeeds) {
    startServer(true);
    auto& op = connectClient();
    ASSERT_EQ(ask(op, "login:op,oppw"), "loginAck:ok,op");
    auto& stranger = connectClient();
    constexpr std::size_t kLoginBound = 4 * 1024;
    // size is the whole message with its five characters "echo:", so echoOf(4096) is exactly 4096
    // bytes long and lands right on the bound.
    auto echoOf = [](std::size_t size) { return "echo:" + std::string(size - 5, 'e'); };
    struct Case {
        const char* name;
        WsClient* client;
        std::string text;
        std::optional<std::string> reply;  // none: the connection is closed
    };
    // The order matters: the last case costs stranger its connection, so its accepted message must
    // come first. Exactly 4096 bytes still get an answer; 4097 do not.
    const Case cases[] = {
        {"the bound before logging in", &stranger, echoOf(kLoginBound), "authRequired:echo"},
        {"a MiB after logging in", &op, echoOf(1024 * 1024), "echoAck:" + std::string(1024 * 1024 - 5, 'e')},
        {"a byte over the bound before logging in", &stranger, echoOf(kLoginBound + 1), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.client->send(c.text);  // the server may close before all of it is taken
        auto reply = c.client->read();
        EXPECT_EQ(reply, c.reply);
        // No reply could also mean that the server is just slow, so the error must show that the
        // connection has ended.
        if (!c.reply) {
            EXPECT_TRUE(c.client->lastError());
        }
    }
    EXPECT_EQ(ask(op, "echo:still here"), "echoAck:still here");
}

TEST_F(HostileLoad, AMessageBegunBeforeALoginMustBeFinishedWithinTheDeadline) {
    // No wait after failed logins, so the deadline is the only timing in play.
    limit([](HttpHost::Limits& l) { l.requestDeadline = 500ms; }, [](unsigned, unsigned) { return 0ms; });
    startServer(true);
    // An operator who has the login page open and has typed nothing yet.
    auto& idle = connectClient();
    auto& op = connectClient();
    ASSERT_EQ(ask(op, "login:op,oppw"), "loginAck:ok,op");
    const std::string opText = "echo:" + std::string(8000, 'o');
    // Begun before stalled begins, so once stalled has been closed, this message has been
    // unfinished for even longer. The deadline does not apply to it because op has logged in.
    ASSERT_TRUE(sendRaw(op, textFrameHead(opText.size()) + opText.substr(0, 1000)));
    auto& stalled = connectClient();
    // 2012 bytes in all, below the 4 KiB allowed before a login, so its size is no reason to close
    // the connection.
    const std::string login = "login:admin," + std::string(2000, 'p');
    ASSERT_TRUE(sendRaw(stalled, textFrameHead(login.size()) + login.substr(0, 1000)));
    EXPECT_TRUE(wsClosed(stalled, 10s));
    // Both were there before it, silent or unfinished, for longer than the deadline.
    EXPECT_EQ(ask(idle, "authStatus"), "authStatusAck:1,0,,0");
    ASSERT_TRUE(sendRaw(op, opText.substr(1000)));
    EXPECT_EQ(op.read(), std::optional<std::string>("echoAck:" + opText.substr(5)));
}

TEST_F(HostileLoad, UnfinishedMessagesShareOneBudgetAndTheOldestGivesWay) {
    // One part of 40 KiB fits in the budget, but two make 80 KiB and do not.
    constexpr std::size_t kBudget = 64 * 1024, kPart = 40 * 1024;
    limit([](HttpHost::Limits& l) { l.maxUnfinished = kBudget; });
    startServer(false);
    auto& first = connectClient();
    auto& second = connectClient();
    // The size command answers with the length of its payload, which is five less than the
    // message: 51200 bytes bring back "sizeAck:51195".
    auto sizeOf = [](std::size_t size) { return "size:" + std::string(size - 5, 's'); };
    auto ackOf = [](std::size_t size) { return std::optional<std::string>("sizeAck:" + std::to_string(size - 5)); };
    const std::string text = sizeOf(50 * 1024);
    // The echo comes back once the server has begun on the message behind it, so `first` began first.
    const std::string echo = textFrameHead(10) + "echo:first";
    // Both frames go out in one write, so the echo is answered while the second message is already
    // begun.
    ASSERT_TRUE(sendRaw(first, echo + textFrameHead(text.size()) + text.substr(0, 1000)));
    ASSERT_EQ(first.read(), std::optional<std::string>("echoAck:first"));
    ASSERT_TRUE(sendRaw(first, text.substr(1000, kPart - 1000)));
    // Together over the budget, each under it.
    ASSERT_TRUE(sendRaw(second, textFrameHead(text.size()) + text.substr(0, kPart)));
    // The one that began first is closed, although the newer message is what broke the budget;
    // second can then be completed.
    EXPECT_TRUE(wsClosed(first, 10s));
    ASSERT_TRUE(sendRaw(second, text.substr(kPart)));
    EXPECT_EQ(second.read(), ackOf(text.size()));
    // A finished message leaves nothing counted: the next may take nearly the whole budget.
    const std::string nearlyAll = sizeOf(kBudget - 1024);
    // 63 KiB now and 50 KiB before would not fit together, so this passes only if the finished
    // message was taken off the count.
    ASSERT_TRUE(sendRaw(second, textFrameHead(nearlyAll.size()) + nearlyAll.substr(0, kPart)));
    ASSERT_TRUE(sendRaw(second, nearlyAll.substr(kPart)));
    EXPECT_EQ(second.read(), ackOf(nearlyAll.size()));
}

TEST_F(HostileLoad, CommandsSentAfterALoginAreAnsweredAfterIt) {
    limit([](HttpHost::Limits&) {}, [](unsigned, unsigned) { return 0ms; });
    startServer(true);
    auto& c = connectClient();
    // The answers prove the order: each authStatus reflects the login sent just before it. The
    // last pair also shows that a failed login leaves an earlier successful one on the same
    // connection in force.
    const std::pair<const char*, const char*> steps[] = {
        {"login:admin,wrong", "loginAck:fail,invalid credentials"},
        {"authStatus", "authStatusAck:1,0,,0"},
        {"login:admin,adminpw", "loginAck:ok,admin"},
        {"authStatus", "authStatusAck:1,1,admin,1"},
        {"login:nobody,x", "loginAck:fail,invalid credentials"},
        {"authStatus", "authStatusAck:1,1,admin,1"},
    };
    // All sent before any reply is read.
    for (const auto& s : steps) ASSERT_TRUE(c.send(s.first));
    // Logins derive keys, slow under a sanitizer on a loaded machine: only a broken run waits a minute.
    for (const auto& s : steps)
        EXPECT_EQ(c.read(std::chrono::seconds(60)), std::optional<std::string>(s.second)) << s.first;
}

TEST_F(HostileLoad, LoginFloodLeavesBystandersServedAndMakesGuessersWait) {
    std::mutex seenMutex;
    std::vector<std::pair<unsigned, unsigned>> seen;
    // A failed connection waits an hour: long enough that its next attempt is still pending at the end.
    limit([](HttpHost::Limits&) {},
          [&](unsigned connection, unsigned address) {
              // The server calls this from its own side while the test goes on, so seen is shared
              // and both take the lock.
              std::lock_guard<std::mutex> lock(seenMutex);
              seen.emplace_back(connection, address);
              return connection > 0 ? std::chrono::milliseconds(3600s) : 0ms;
          });
    startServer(true);
    // From one address with the bystander: fewer than that address may have checks waiting, so it has a place.
    constexpr unsigned kGuessers = LoginGuard::kPerAddress - 1;
    std::vector<std::unique_ptr<WsClient>> guessers;
    for (unsigned i = 0; i < kGuessers; ++i) {
        guessers.push_back(std::make_unique<WsClient>());
        ASSERT_TRUE(guessers.back()->connect(port));
        // All three are sent without reading. The first guess is checked at once, since the
        // connection has no failure yet; the second gets the hour's wait.
        for (const char* t : {"login:admin,guess1", "login:admin,guess2", "authStatus"})
            ASSERT_TRUE(guessers.back()->send(t));
    }
    for (auto& g : guessers) EXPECT_EQ(g->read(), std::optional<std::string>("loginAck:fail,invalid credentials"));

    auto& bystander = connectClient();
    // Logged in at once although its address already has failures: this schedule makes only a
    // connection's own failures wait.
    EXPECT_EQ(ask(bystander, "login:op,oppw"), "loginAck:ok,op");
    EXPECT_EQ(ask(bystander, "echo:hello"), "echoAck:hello");
    // Each guesser's second attempt waits, and its later command waits behind it.
    for (auto& g : guessers) EXPECT_FALSE(g->read(300ms).has_value());
    std::lock_guard<std::mutex> lock(seenMutex);
    unsigned waited = 0;
    bool bystanderSawAddressFailures = false;
    for (auto [connection, address] : seen) {
        // A pair with one earlier failure on its connection is a guesser's second attempt; there
        // must be one from each guesser.
        if (connection == 1) ++waited;
        // The bystander's login shows as no failure of its own together with one for each guesser,
        // since they all share its address.
        if (connection == 0 && address == kGuessers) bystanderSawAddressFailures = true;
    }
    EXPECT_EQ(waited, kGuessers);
    EXPECT_TRUE(bystanderSawAddressFailures);
    guessers.clear();
}

TEST_F(HostileLoad, EveryPasswordCheckCostsOneKeyDerivationKnownNameOrNot) {
    nlohmann::json accounts = nlohmann::json::array();
    auto account = [&](const std::string& name, const std::string& hash, bool admin) {
        accounts.push_back(
            {{"username", name},
             {"enabled", true},
             {"isAdmin", admin},
             {"password_hash", hash},
             {"permissions", admin ? nlohmann::json::array({"downloadFetch"}) : nlohmann::json::array()}});
    };
    // Three kinds of stored password: a current hash, one in the older form and none at all. A
    // shortcut for any of them would show in the count below.
    account("admin", Auth::hashPassword("adminpw"), true);
    account("legacy", authcrypto::legacyHash("oldpw"), false);
    account("nopw", "", false);
    dir.write("auth.json", nlohmann::json{{"accounts", accounts}}.dump());
    dir.write("Exports/a.csv", "a\n");
    limit([](HttpHost::Limits&) {}, [](unsigned, unsigned) { return 0ms; });
    // The accounts were written by hand above, so none are set up here; the server still checks
    // passwords against that file, as the 401 cases show.
    startServer(false);
    auto& ws = connectClient();
    std::vector<std::string> external;
    unsigned long ext = server->registerExternalClient([&](const std::string& t) { external.push_back(t); }, {});

    struct Case {
        const char* via;
        std::string user, password, expected;
    };
    // The cases cover all three ways to give a password. legacy with the right one gets 403, not
    // 401: the login holds, but the account has no downloadFetch permission.
    const Case cases[] = {
        {"ws", "admin", "wrong", "loginAck:fail,invalid credentials"},
        {"ws", "nobody", "x", "loginAck:fail,invalid credentials"},
        {"ws", "legacy", "wrong", "loginAck:fail,invalid credentials"},
        {"ws", "nopw", "x", "loginAck:fail,invalid credentials"},
        {"ws", "admin", "adminpw", "loginAck:ok,admin"},
        {"external", "nobody", "x", "loginAck:fail,invalid credentials"},
        {"external", "admin", "wrong", "loginAck:fail,invalid credentials"},
        {"download", "nobody", "x", "401"},
        {"download", "admin", "wrong", "401"},
        {"download", "legacy", "oldpw", "403"},
        {"download", "admin", "adminpw", "200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.via) + " " + c.user);
        auto before = authcrypto::keyDerivations();
        std::string got;
        if (std::string(c.via) == "ws") {
            got = ask(ws, "login:" + c.user + "," + c.password);
        } else if (std::string(c.via) == "external") {
            external.clear();
            server->dispatchExternal(ext, "login:" + c.user + "," + c.password);
            got = external.empty() ? "<no reply>" : external.front();
        } else {
            std::string credentials = c.user + ":" + c.password;
            // Base64 turns every three bytes, or a last part of them, into four characters:
            // "admin:wrong" has 11 bytes, so 4 * (13 / 3) = 16.
            std::string encoded(4 * ((credentials.size() + 2) / 3), '\0');
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                            reinterpret_cast<const unsigned char*>(credentials.data()),
                            static_cast<int>(credentials.size()));
            auto r = testsupport::httpRequest(port, http::verb::get, "/download/a.csv",
                                              {{"Authorization", "Basic " + encoded}});
            got = r.ok ? std::to_string(r.res.result_int()) : "<no reply>";
        }
        EXPECT_EQ(got, c.expected);
        // One derivation in every case, whether the name is unknown, the hash is missing or old,
        // or the password is right, so the cost of an answer does not reveal which names exist.
        // The counter can be read here because the server runs in this process.
        EXPECT_EQ(authcrypto::keyDerivations() - before, 1u);
    }
}

std::string basicAuthHeader(const std::string& user, const std::string& password) {
    std::string credentials = user + ":" + password;
    // EVP_EncodeBlock also writes a zero after the last character; it falls on the string's own
    // terminator, so no extra room is needed.
    std::string encoded(4 * ((credentials.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                    reinterpret_cast<const unsigned char*>(credentials.data()), static_cast<int>(credentials.size()));
    return "Authorization: Basic " + encoded + "\r\n";
}

// A download with credentials, padded with `padding` bytes of other headers, as a flood sends it.
std::string downloadWithCredentials(const std::string& user, const std::string& password, std::size_t padding,
                                    bool close = false) {
    std::string pad;
    // Adds whole header lines until the sum reaches padding, so it can go over by part of a line:
    // 30 KiB takes 31 lines, 31362 bytes. The numbers keep the header names different.
    for (int i = 0; pad.size() < padding; ++i)
        pad += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
    // Without "Connection: close" the server may keep the connection after its reply. With it, a
    // test can take the close as the end of the reply.
    return "GET /download/a.csv HTTP/1.1\r\nHost: a\r\n" + basicAuthHeader(user, password) + pad +
           (close ? "Connection: close\r\n" : "") + "\r\n";
}

// Upgrades a raw connection and sends one text message; the replies are left unread.
bool sendWsMessageRaw(RawConn& conn, const std::string& text) {
    // The message waits for the blank line that ends the handshake reply, so the server has
    // switched to frames before the first one arrives.
    return conn.send(
               "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n") &&
           conn.waitFor("\r\n\r\n", 10s) && conn.send(textFrameHead(text.size()) + text);
}

// Makes each waiting request heavy to hold, yet stays under the bound on request heads: requests
// padded like this still get their 401.
constexpr std::size_t kFloodPadding = 30 * 1024;

TEST_F(HostileLoad, ACheckFloodFromOneAddressStaysInItsShareAndAnotherAddressLogsIn) {
    raiseOwnDescriptorLimit();
    dir.write("Exports/a.csv", "a\n");
    // Nothing is slowed down: only the caps keep the flood's checks from piling up ahead of the operator's.
    limit([](HttpHost::Limits&) {}, [](unsigned, unsigned) { return 0ms; });
    startServer(true);
    // Later counts are compared with these figures, so checks from before the flood do not matter.
    const auto base = server->loginGuard().figures();
    constexpr int kEach = 150;
    std::vector<std::unique_ptr<RawConn>> flood;
    // 300 checks in all, half as downloads and half as WebSocket logins, from one address, to show
    // that both kinds draw on the same share. The connections stay open and their replies unread.
    for (int i = 0; i < kEach; ++i) {
        flood.push_back(std::make_unique<RawConn>(port, "127.0.0.1"));
        ASSERT_TRUE(flood.back()->send(downloadWithCredentials("admin", "wrong" + std::to_string(i), kFloodPadding)));
        flood.push_back(std::make_unique<RawConn>(port, "127.0.0.1"));
        ASSERT_TRUE(sendWsMessageRaw(*flood.back(), "login:nobody,wrong" + std::to_string(i)));
    }
    // Goes on only when all 300 have been let in or refused, so the operator arrives with the
    // flood's share of the queue at its fullest.
    checksSettled(base, 2 * kEach);

    // Behind at most one address's share of key derivations: well within a read's ten seconds.
    auto& op = clientFrom("127.0.0.2");
    EXPECT_EQ(ask(op, "login:admin,adminpw"), "loginAck:ok,admin");
    RawConn download(port, "127.0.0.2");
    ASSERT_TRUE(download.send(downloadWithCredentials("admin", "adminpw", 0, true)));
    EXPECT_TRUE(download.closedWithin(10s));
    EXPECT_EQ(download.received().rfind("HTTP/1.1 200", 0), 0u) << download.received().substr(0, 200);

    auto f = server->loginGuard().figures();
    EXPECT_LE(f.peakPerKey, LoginGuard::kPerAddress);
    // The two beyond the flood's share are the operator's own checks, the login and the download
    // from 127.0.0.2.
    EXPECT_LE(f.peakInFlight, LoginGuard::kPerAddress + 2);
    // Makes sure that the flood really ran into the cap; otherwise the limits above would prove
    // nothing.
    EXPECT_GT(f.refused, base.refused);
}

TEST_F(HostileLoad, ChecksRefusedForTheCapsCostNoKeyDerivationAndAnswerAsFailures) {
    dir.write("Exports/a.csv", "a\n");
    constexpr std::size_t kPerAddress = 4, kTotal = 8;
    // After one failure an address waits an hour, so its admitted checks stay queued to the end.
    limit([](HttpHost::Limits&) {},
          [](unsigned, unsigned address) { return address > 0 ? std::chrono::milliseconds(3600s) : 0ms; });
    // limit has already filled configure, so its function is kept in inner and called first;
    // assigning a new one alone would lose the schedule and the console.
    configure = [inner = configure](Server& s) {
        inner(s);
        s.loginGuard().setCaps(kPerAddress, kTotal);
    };
    startServer(true);
    // One failure for each address starts the hour's wait for whatever follows from it. It must
    // happen before the baselines are taken, because these two checks do run.
    for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
        auto& first = clientFrom(from);
        EXPECT_EQ(ask(first, "login:admin,wrong"), "loginAck:fail,invalid credentials") << from;
    }

    const auto base = server->loginGuard().figures();
    const auto derivations = authcrypto::keyDerivations();
    constexpr int kEach = 10;
    std::vector<std::unique_ptr<RawConn>> downloads, logins;
    for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
        // Each address sends 20 checks, ten of each kind, all with the right password, so a
        // failure answer can come only from the caps.
        for (int i = 0; i < kEach; ++i) {
            downloads.push_back(std::make_unique<RawConn>(port, from));
            ASSERT_TRUE(downloads.back()->send(downloadWithCredentials("admin", "adminpw", kFloodPadding)));
            logins.push_back(std::make_unique<RawConn>(port, from));
            ASSERT_TRUE(sendWsMessageRaw(*logins.back(), "login:admin,adminpw"));
        }
    }
    auto f = checksSettled(base, 4 * kEach);
    // Four places for each of two addresses fill the total of eight; the other 32 of the 40 checks
    // are refused.
    EXPECT_EQ(f.admitted - base.admitted, kTotal);
    EXPECT_EQ(f.refused - base.refused, 4 * kEach - kTotal);
    EXPECT_EQ(f.inFlight, kTotal);
    EXPECT_EQ(f.peakPerKey, kPerAddress);

    // The refused are answered at once, as a wrong password is; the admitted wait for their turn.
    const std::string unauthorized = "HTTP/1.1 401", challenge = "WWW-Authenticate: Basic realm=\"Talvek\"";
    const std::string loginFailed = "loginAck:fail,invalid credentials";
    std::size_t answered = 0;
    for (auto end = std::chrono::steady_clock::now() + 10s;
         answered < 4 * kEach - kTotal && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(20ms);
        // Counted afresh in each round, because received keeps everything and an answered
        // connection would otherwise be counted again.
        answered = 0;
        for (auto& d : downloads) {
            d->drain();
            if (!d->received().empty()) {
                // Whatever a download has received must be the 401. The ones let in have received
                // nothing yet and are not counted.
                EXPECT_EQ(d->received().rfind(unauthorized, 0), 0u) << d->received().substr(0, 200);
                EXPECT_NE(d->received().find(challenge), std::string::npos);
                ++answered;
            }
        }
        for (auto& l : logins) {
            l->drain();
            if (l->received().find(loginFailed) != std::string::npos) ++answered;
        }
    }
    // Exactly 32: had one of the eight queued checks been answered as well, the count would be
    // higher.
    EXPECT_EQ(answered, 4 * kEach - kTotal);

    // With every place taken, another address and a Bluetooth-like client are refused the same way.
    auto& third = clientFrom("127.0.0.3");
    // This address has no check waiting, so it is the total that turns it away and not its own
    // share.
    EXPECT_EQ(ask(third, "login:admin,adminpw"), loginFailed);
    std::vector<std::string> external;
    unsigned long ext = server->registerExternalClient([&](const std::string& t) { external.push_back(t); }, {});
    EXPECT_TRUE(server->dispatchExternal(ext, "login:admin,adminpw"));
    EXPECT_EQ(external, std::vector<std::string>{loginFailed});

    // Not one of them derived a key, nor did the guard begin a check.
    EXPECT_EQ(authcrypto::keyDerivations(), derivations);
    // started counts checks that the guard actually began. It has not moved, so the eight let in
    // are still waiting and the refused never ran.
    EXPECT_EQ(server->loginGuard().figures().started, base.started);
}

TEST_F(HostileLoad, ADownloadWaitingForItsCheckCountsAsUnfinishedAndTakesItsCheckAlong) {
    dir.write("Exports/a.csv", "a\n");
    constexpr std::size_t kCap = 8;
    limit(
        [](HttpHost::Limits& l) {
            l.maxConnections = kCap;
            // Longer than the waits below, so the connections are closed to make room and not
            // because their time ran out.
            l.requestDeadline = 60s;
        },
        [](unsigned, unsigned address) { return address > 0 ? std::chrono::milliseconds(3600s) : 0ms; });
    startServer(true);
    {
        RawConn first(port);
        // Its failure puts the address on the hour's wait, so the downloads that follow stay
        // queued with their checks.
        ASSERT_TRUE(first.send(downloadWithCredentials("admin", "wrong", 0, true)));
        ASSERT_TRUE(first.closedWithin(30s));
        ASSERT_EQ(first.received().rfind("HTTP/1.1 401", 0), 0u);
    }
    const auto base = server->loginGuard().figures();
    std::vector<std::unique_ptr<RawConn>> waiting;
    for (std::size_t i = 0; i < LoginGuard::kPerAddress; ++i) {
        waiting.push_back(std::make_unique<RawConn>(port));
        ASSERT_TRUE(waiting.back()->send(downloadWithCredentials("admin", "adminpw", kFloodPadding)));
    }
    auto f = checksSettled(base, waiting.size());
    // All of them must hold a place in the guard before the newcomers arrive, or the zero at the
    // end would mean nothing.
    ASSERT_EQ(f.inFlight, waiting.size());

    // Newer idle connections take their places, oldest first, and their checks go with them.
    std::vector<std::unique_ptr<RawConn>> idle;
    for (std::size_t i = 0; i < kCap; ++i) {
        idle.push_back(std::make_unique<RawConn>(port));
        ASSERT_TRUE(idle.back()->ok());
    }
    for (auto& w : waiting) {
        EXPECT_TRUE(w->closedWithin(10s));
        // Closed without an answer: a waiting download is dropped like an unfinished request.
        EXPECT_EQ(w->received(), "");
    }
    f = server->loginGuard().figures();
    // The places come back although the checks were never run, which the next line confirms.
    EXPECT_EQ(f.inFlight, 0u);
    EXPECT_EQ(f.started, base.started);
}

TEST_F(HostileLoad, OneAddressFillingTheConnectionCapCannotPushOutAnother) {
    constexpr std::size_t kCap = 8;
    limit([](HttpHost::Limits& l) {
        l.maxConnections = kCap;
        l.requestDeadline = 60s;
    });
    startServer(true);
    // The first to go by age and stage alone: silent since it connected, before everyone else.
    RawConn quiet(port, "127.0.0.2");
    ASSERT_TRUE(quiet.ok());
    auto& stranger = clientFrom("127.0.0.2");
    std::vector<std::unique_ptr<RawConn>> crowd;
    // Three times the cap from one address, so that address has to give up its own connections
    // again and again.
    for (std::size_t i = 0; i < 3 * kCap; ++i) {
        crowd.push_back(std::make_unique<RawConn>(port, "127.0.0.1"));
        ASSERT_TRUE(crowd.back()->ok());
    }
    // Connections are taken in order: once this is answered, the crowd has been let in.
    RawConn status(port, "127.0.0.1");
    ASSERT_TRUE(status.send("GET /status HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(status.closedWithin(10s));
    EXPECT_NE(status.received().find("Talvek server online"), std::string::npos);

    // Room is made within the crowding address, oldest first, and its newest connection stays.
    EXPECT_TRUE(crowd.front()->closedWithin(10s));
    EXPECT_FALSE(crowd.back()->closedWithin(200ms));
    // By its age alone this one would have been closed first; it stays because its address holds
    // far fewer connections than the crowd's.
    EXPECT_FALSE(quiet.closedWithin(200ms));
    EXPECT_EQ(ask(stranger, "authStatus"), "authStatusAck:1,0,,0");
}

TEST_F(HostileLoad, KeptClientsOfACrowdingAddressGiveWayOnlyToAnAddressHoldingFewer) {
    constexpr std::size_t kCap = 6;
    limit([](HttpHost::Limits& l) { l.maxConnections = kCap; });
    startServer(false);
    // In open access a client that has sent a command is kept; one address takes every place that way.
    std::vector<WsClient*> crowd;
    for (std::size_t i = 0; i < kCap; ++i) {
        crowd.push_back(&clientFrom("127.0.0.1"));
        // The command is what makes the client one to keep. Asking one after the other also sets
        // their order of activity, so the first is the least recently active.
        ASSERT_EQ(ask(*crowd.back(), "echo:" + std::to_string(i)), "echoAck:" + std::to_string(i));
    }
    // Its own newcomer finds no place; another address's does, and the crowd's least recently active gives way.
    WsClient own;
    // Its address holds all six places, so nobody there has to yield to one more from the same
    // address, and the connect fails.
    EXPECT_FALSE(own.connect(port));
    auto& other = clientFrom("127.0.0.2");
    EXPECT_EQ(ask(other, "echo:other"), "echoAck:other");
    EXPECT_TRUE(wsClosed(*crowd.front(), 5s));
    for (std::size_t i = 1; i < kCap; ++i) EXPECT_EQ(ask(*crowd[i], "echo:still"), "echoAck:still") << i;
}

TEST(LoginGuardSchedule, DefaultWaitsGrowPerConnectionAndPerAddress) {
    struct Case {
        unsigned connection, address;
        long ms;
    };
    // On a connection the first failure is free, then the wait starts at 1000 ms and doubles; on
    // an address five are free, then it starts at 250 ms. The larger of the two applies: 2 and 6
    // give 1000, not 1250. Very high counts stay at 30000.
    const Case cases[] = {
        {0, 0, 0}, {1, 0, 0},   {2, 0, 1000}, {3, 0, 2000}, {4, 0, 4000}, {40, 0, 30000},
        {0, 5, 0}, {0, 6, 250}, {0, 7, 500},  {1, 6, 250},  {2, 6, 1000}, {0, 100000, 30000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoginGuard::defaultSchedule(c.connection, c.address).count(), c.ms)
            << c.connection << "," << c.address;
}

TEST(LoginGuardSchedule, FailuresCountPerConnectionAndAddressAndASuccessClearsOnlyItsConnection) {
    LoginGuard guard;
    // Puts both counts into one number: 2003 ms means two failures on the connection and three on
    // the address.
    guard.setSchedule(
        [](unsigned connection, unsigned address) { return std::chrono::milliseconds(connection * 1000 + address); });
    EXPECT_EQ(guard.delayFor(2, "10.0.0.1").count(), 0);
    guard.record(2, "10.0.0.1", false);
    guard.record(2, "10.0.0.1", false);
    guard.record(3, "10.0.0.1", false);
    // The address part counts the failures of both connections, two from 2 and one from 3; the
    // connection part counts only its own.
    EXPECT_EQ(guard.delayFor(2, "10.0.0.1").count(), 2003);
    EXPECT_EQ(guard.delayFor(3, "10.0.0.1").count(), 1003);
    EXPECT_EQ(guard.delayFor(4, "10.0.0.2").count(), 0);
    EXPECT_EQ(guard.delayFor(4, "").count(), 0);
    guard.record(2, "10.0.0.1", true);
    // Only the address's three failures are left, so a success on one connection does not reset
    // the waits for the others at that address.
    EXPECT_EQ(guard.delayFor(2, "10.0.0.1").count(), 3);
    // A client without an address (Bluetooth) is counted by its connection alone.
    guard.record(0x80000001UL, "", false);
    // Just the connection's one failure: the empty address adds nothing, so clients without an
    // address do not slow each other down.
    EXPECT_EQ(guard.delayFor(0x80000001UL, "").count(), 1000);
}

TEST(LoginGuardSchedule, ChecksRunByDueTimeAndNotAfterStop) {
    LoginGuard guard;
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> done{0};
    // Submitted first but due last, so the expected order 1, 2 can come only from the due times.
    guard.submit(1, "a", 200ms, [&] {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(2);
        ++done;
    });
    guard.submit(2, "a", 0ms, [&] {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(1);
        ++done;
    });
    // The guard's thread runs both; the limit only ends a broken run.
    for (const auto end = std::chrono::steady_clock::now() + 60s; done < 2 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(guard.submit(3, "a", 3600s, [&] { ++done; }));
    // The check due in an hour is dropped unrun, which leaves done at 2, and a later submit is
    // refused. It comes before the results are read, so that no check is still to change them.
    guard.stop();
    EXPECT_FALSE(guard.submit(4, "a", 0ms, [&] { ++done; }));
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(done.load(), 2);
}

TEST(LoginGuardSchedule, PlacesAreCappedPerKeyAndInTotalAndFreedWhenChecksEndOrAreCancelled) {
    LoginGuard guard;
    guard.setCaps(2, 3);
    std::atomic<int> ran{0};
    auto later = [&] { ++ran; };
    // Held for an hour unless cancelled.
    struct Step {
        unsigned long connection;
        const char* key;
        bool admitted;
        std::size_t inFlight;
    };
    // Connection 12 is refused because its key already has two checks, and 21 because three are
    // held in total although its key has none. A refused check leaves the count as it was.
    const Step steps[] = {
        {10, "10.0.0.1", true, 1}, {11, "10.0.0.1", true, 2},  {12, "10.0.0.1", false, 2},
        {20, "10.0.0.2", true, 3}, {21, "10.0.0.3", false, 3},
    };
    for (const auto& st : steps) {
        EXPECT_EQ(guard.submit(st.connection, st.key, 3600s, later), st.admitted) << st.connection;
        EXPECT_EQ(guard.figures().inFlight, st.inFlight) << st.connection;
    }
    // A reservation without a check counts against the same total, so it is refused too.
    EXPECT_FALSE(guard.reserve("external 1"));
    // A cancelled check gives its place back; one running holds it until it ends.
    guard.cancel(11);
    EXPECT_EQ(guard.figures().inFlight, 2u);
    // Keeps the check below running until the test lets it go, so its place can be examined while
    // the work is under way.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> began{false};
    EXPECT_TRUE(guard.submit(30, "10.0.0.3", 0ms, [&] {
        began = true;
        released.wait();
    }));
    for (const auto end = std::chrono::steady_clock::now() + 60s; !began && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(began);
    // Cancelling has no effect on a check that has begun: its place is still taken, as the refusal
    // on the next line shows.
    guard.cancel(30);
    EXPECT_FALSE(guard.reserve("10.0.0.4"));
    release.set_value();
    // The place is given back only after the check has returned on the guard's thread, a little
    // after the release, so the count is polled.
    for (const auto end = std::chrono::steady_clock::now() + 60s;
         guard.figures().inFlight != 2 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(5ms);
    {
        // The place lasts as long as slot does: three are held inside this block and two again
        // after it.
        auto slot = guard.reserve("10.0.0.4");
        EXPECT_TRUE(slot);
        EXPECT_EQ(guard.figures().inFlight, 3u);
    }
    auto f = guard.figures();
    EXPECT_EQ(f.inFlight, 2u);
    EXPECT_EQ(f.peakInFlight, 3u);
    EXPECT_EQ(f.peakPerKey, 2u);
    // Only connection 30 was ever begun; a reservation is not counted as a start.
    EXPECT_EQ(f.started, 1u);
    // Connections 10, 11, 20 and 30 and the reservation held by slot. The four refused are 12, 21
    // and the two failed reservations.
    EXPECT_EQ(f.admitted, 5u);
    EXPECT_EQ(f.refused, 4u);
    // Connections 10 and 20 are still waiting for their hour; stopping gives their places back
    // without running them, so ran stays 0.
    guard.stop();
    EXPECT_EQ(guard.figures().inFlight, 0u);
    EXPECT_EQ(ran.load(), 0);
}

}  // namespace
