#pragma once

// A real server on 127.0.0.1 for the fuzz targets, and a client that sends one input and takes everything the
// server answers until it closes.
#include "server/GeneralCommands.h"
#include "server/Server.h"

#include "../Utils/Auth/AuthTestSupport.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

// Key derivation is not what these targets explore, and under the sanitizers each password check of 200000
// iterations takes about a second (a login or Basic credentials of an unknown name, a new account): derived
// here with one, which hashing and checking inside this process agree on. Each target is one file, so this
// is defined once per program.
extern "C" int PKCS5_PBKDF2_HMAC(const char* pass, int passlen, const unsigned char* salt, int saltlen, int,
                                 const EVP_MD* digest, int keylen, unsigned char* out) {
    using Derive = int (*)(const char*, int, const unsigned char*, int, int, const EVP_MD*, int, unsigned char*);
    static const auto real = reinterpret_cast<Derive>(::dlsym(RTLD_NEXT, "PKCS5_PBKDF2_HMAC"));
    if (!real) std::abort();
    return real(pass, passlen, salt, saltlen, 1, digest, keylen, out);
}

namespace fuzzserver {

inline void writeFile(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

struct Instance {
    std::filesystem::path base;
    std::ostream quiet{nullptr};
    std::unique_ptr<Server> server;
    unsigned short port = 0;
};

inline Instance& instance() {
    static Instance inst;
    return inst;
}

// Starts the server with an administrator account (admin/adminpw), short request deadlines and no waits between
// password checks, so each input ends quickly. `base` holds "secret.txt", which must never be served.
inline void start(const std::string& name) {
    Instance& in = instance();
    in.base = std::filesystem::temp_directory_path() / ("talvek-fuzz-" + name + "-" + std::to_string(::getpid()));
    writeFile(in.base / "secret.txt", "OUTSIDE-THE-ROOT");
    writeFile(in.base / "www/frontend-example/index.html", "home");
    writeFile(in.base / "www/frontend-example/a/b.txt", "0123456789");
    writeFile(in.base / "www/Exports/rows.csv", "a,b\n1,2\n");
    authtest::writeAccounts(in.base / "www/auth.json", {{"admin", "adminpw", true, {}}});
    in.server = std::make_unique<Server>(in.base / "www");
    in.server->setConsole(in.quiet, in.quiet);
    HttpHost::Limits limits;
    limits.requestDeadline = std::chrono::milliseconds(1000);
    in.server->setConnectionLimits(limits);
    in.server->setLoginSchedule([](unsigned, unsigned) { return std::chrono::milliseconds(0); });
    for (unsigned short p = 20000 + static_cast<unsigned short>(::getpid() % 20000); !in.port; ++p)
        if (in.server->start("http://127.0.0.1:" + std::to_string(p))) in.port = p;
    _GeneralCommands::bindGeneralCommands(*in.server);
    std::atexit([] {
        instance().server.reset();
        std::error_code ec;
        std::filesystem::remove_all(instance().base, ec);
    });
}

class Connection {
public:
    Connection() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(instance().port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Tens of thousands of runs: close with a reset so no port lingers in TIME_WAIT, and retry a
        // connect that met a full backlog.
        for (int attempt = 0;; ++attempt) {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            linger l{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
            ::close(fd_);
            if (attempt == 200) std::abort();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Connection() { ::close(fd_); }

    void send(const std::string& bytes) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;  // the server may close first
            off += static_cast<std::size_t>(n);
        }
    }

    // Reads until `marker` has arrived (or, when empty, until the server closes), at most `wait`.
    std::string receive(const std::string& marker, std::chrono::milliseconds wait) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!marker.empty() && got_.find(marker) != std::string::npos) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[8192];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            got_.append(buf, static_cast<std::size_t>(n));
        }
        return got_;
    }

    void finishSending() { ::shutdown(fd_, SHUT_WR); }

private:
    int fd_;
    std::string got_;
};

}  // namespace fuzzserver
