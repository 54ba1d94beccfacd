/*
 * Runs a scripted web server on one background thread inside the test program. The constructor
 * loads the certificate if one is named, binds a loopback port and starts the thread; run() then
 * accepts connections one at a time and passes each to serve(), which reads one request, stores
 * it, answers and returns. The number of stored requests selects the next reply, so one mutex
 * covers both, while the stop flag and the connection count are atomic. The destructor raises the
 * flag and joins the thread before it releases the socket and the TLS context.
 */
#pragma once

// A webhook receiver on 127.0.0.1 for the sender's tests: plain HTTP or HTTPS (OpenSSL), answering each
// request from a script, recording what arrived. Certificates are made at test time with the openssl tool.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace webhook_test {

// A CA, a leaf for 127.0.0.1 signed by it, a leaf signed by it for another host, and a self-signed leaf
// for 127.0.0.1. Made once per test program.
class Certificates {
public:
    // The static is built on the first call, so a program that uses plain HTTP alone does not run
    // openssl. Its destructor deletes the folder at program exit.
    static const Certificates& get() {
        static Certificates certs;
        return certs;
    }
    std::filesystem::path dir;
    // True when the script ended with status 0. Otherwise error holds what openssl printed, so
    // test it before using the paths.
    bool ok = false;
    std::string error;

    std::string caCert() const { return (dir / "ca.crt").string(); }
    std::string cert(const std::string& name) const { return (dir / (name + ".crt")).string(); }
    std::string key(const std::string& name) const { return (dir / (name + ".key")).string(); }

    ~Certificates() {
        // The error_code form reports a failed removal without throwing, which a destructor must
        // not do.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

private:
    Certificates() {
        // The process id and a random number keep test programs that run at the same time out of
        // each other's folders.
        std::random_device rd;
        dir = std::filesystem::temp_directory_path() /
              ("talvek-webhook-certs-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(dir);
        const std::string d = "'" + dir.string() + "'";
        // -nodes leaves the keys unencrypted, so neither openssl nor the receiver asks for a
        // passphrase.
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        // Writes the extension file at once but merely returns the shell commands, which run later
        // as part of the script. The alternative name goes in through that file at signing,
        // because that is where a client looks for the host or address.
        auto leaf = [&](const std::string& name, const std::string& san) {
            std::ofstream(dir / (name + ".ext")) << "subjectAltName=" << san << "\n";
            return "openssl req" + ec + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name +
                   ".csr -subj /CN=" + name + " && openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d +
                   "/ca.crt -CAkey " + d + "/ca.key -CAcreateserial -days 2 -out " + d + "/" + name + ".crt -extfile " +
                   d + "/" + name + ".ext";
        };
        // The CA comes first because both leaves are signed with its key. Each bad certificate has
        // one defect: "wronghost" has a valid chain but names another host, and "self" names the
        // right address but is not signed by the CA.
        const std::string script =
            "set -e; exec >" + d +
            "/openssl.log 2>&1; "
            "openssl req -x509" +
            ec + " -keyout " + d + "/ca.key -out " + d +
            "/ca.crt -days 2 -subj '/CN=Webhook Test CA' -addext 'basicConstraints=critical,CA:TRUE' "
            "-addext 'keyUsage=critical,keyCertSign,cRLSign'; " +
            leaf("good", "IP:127.0.0.1,DNS:localhost") + "; " + leaf("wronghost", "DNS:wrong.example") +
            "; openssl req -x509" + ec + " -keyout " + d + "/self.key -out " + d +
            "/self.crt -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1";
        ok = std::system(script.c_str()) == 0;
        if (!ok) {
            std::ifstream in(dir / "openssl.log");
            error.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
};

struct Reply {
    Reply(int s = 200, std::string b = "", std::string h = "", bool hangs = false)
        : status(s), body(std::move(b)), extraHeaders(std::move(h)), hang(hangs) {}
    int status = 200;
    std::string body;
    std::string extraHeaders;  // whole lines, each ending in "\r\n"
    bool hang = false;         // read the request, never answer
};

// The head stops before the blank line, so its last header has no line end.
struct Request {
    std::string head;  // request line and headers
    std::string body;
};

class Receiver {
public:
    // certName empty: plain HTTP; else the certificate of Certificates by that name.
    explicit Receiver(std::vector<Reply> script, const std::string& certName = "") : script_(std::move(script)) {
        // A certificate or key that cannot be loaded ends the constructor early, with port() at 0
        // and no thread; the destructor copes with that because it tests each resource first.
        if (!certName.empty()) {
            const auto& certs = Certificates::get();
            ctx_ = SSL_CTX_new(TLS_server_method());
            if (ctx_ == nullptr ||
                SSL_CTX_use_certificate_file(ctx_, certs.cert(certName).c_str(), SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx_, certs.key(certName).c_str(), SSL_FILETYPE_PEM) != 1)
                return;
        }
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the kernel picks a free one and getsockname() reads it back.
        // Listening starts before the constructor returns, so a client may connect at once.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Receiver() {
        // The order matters: the thread notices the flag within one 50 ms poll, and the socket and
        // context may go only after it has ended.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/webhook/secret-token?sig=abc") const {
        return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::vector<Request> requests() {
        // Returns a copy, so a test can inspect the list while the thread adds to it.
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // Counts accepted connections, including those whose handshake fails, so it can exceed the
    // number of requests.
    int connections() const { return connections_.load(); }

private:
    // Waits until fd is readable or the receiver stops; false on stop or error.
    bool waitReadable(int fd) {
        while (!stop_) {
            // The short timeout is what lets a waiting thread see the stop flag. A hang-up also
            // counts as readable, and the following read then reports it.
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, 50);
            if (r > 0) return true;
            if (r < 0) return false;
        }
        return false;
    }

    void run() {
        // A client that drops the connection (for example after refusing the certificate) must not end
        // the test program; the signal is directed at this thread, so blocking it here is enough.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        while (waitReadable(fd_)) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++connections_;
            serve(c);
            ::close(c);
        }
    }

    void serve(int c) {
        SSL* ssl = nullptr;
        if (ctx_ != nullptr) {
            ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            // The handshake does its own blocking reads and does not look at the stop flag;
            // without this limit a silent client could hold the thread, and the destructor with
            // it.
            timeval tv{5, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (SSL_accept(ssl) != 1) {  // the client refused the certificate
                SSL_free(ssl);
                ERR_clear_error();
                return;
            }
        }
        auto readSome = [&](char* buf, int n) -> int {
            if (!waitReadable(c) && (ssl == nullptr || SSL_pending(ssl) == 0)) return -1;
            return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::read(c, buf, static_cast<size_t>(n)));
        };
        std::string in;
        char buf[4096];
        std::size_t headEnd;
        // The head can arrive in pieces, so the search runs again after each read. Whatever
        // follows the blank line is already the start of the body.
        while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
            const int n = readSome(buf, sizeof buf);
            if (n <= 0) return finish(ssl);
            in.append(buf, static_cast<std::size_t>(n));
        }
        Request req{in.substr(0, headEnd), in.substr(headEnd + 4)};
        // Stays 0 without a Content-Length header. The line break in front of each name ties the
        // match to the start of a line, and stoul stops at the first character after the digits.
        std::size_t length = 0;
        for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "})
            if (const auto at = req.head.find(name); at != std::string::npos)
                length = std::stoul(req.head.substr(at + std::string(name).size()));
        while (req.body.size() < length) {
            const int n = readSome(buf, sizeof buf);
            if (n <= 0) return finish(ssl);
            req.body.append(buf, static_cast<std::size_t>(n));
        }
        Reply reply;
        {
            // The last reply repeats: a script of two gives replies 0, 1, 1 and so on, and an
            // empty script gives a plain 200. The request is stored before the answer goes out, so
            // a client that has its answer can rely on finding it in requests().
            std::lock_guard<std::mutex> lock(mutex_);
            reply = script_.empty() ? Reply{} : script_[std::min(requests_.size(), script_.size() - 1)];
            requests_.push_back(req);
        }
        if (reply.hang) {
            // Hold the connection open until the client gives up (or the test ends).
            while (readSome(buf, sizeof buf) > 0) {}
            return finish(ssl);
        }
        const std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                                " Status\r\nContent-Length: " + std::to_string(reply.body.size()) +
                                "\r\nConnection: close\r\n" + reply.extraHeaders + "\r\n" + reply.body;
        if (ssl)
            SSL_write(ssl, out.data(), static_cast<int>(out.size()));
        else if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) {}
        finish(ssl);
    }

    // A null pointer means plain HTTP and needs nothing. OpenSSL keeps an error queue per thread,
    // so it is emptied here lest the next connection see old errors.
    void finish(SSL* ssl) {
        if (ssl == nullptr) return;
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ERR_clear_error();
    }

    std::vector<Reply> script_;
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Request> requests_;
};

}  // namespace webhook_test
