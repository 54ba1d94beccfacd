#pragma once

#include "network/BluetoothServer.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

// Bluetooth sockets do not exist here: the server's listener and accept run on AF_UNIX stream
// sockets at a path of the test's own.
namespace unixseam {

inline std::string tempSocketPath() {
    char dir[] = "/tmp/talvek-bt-XXXXXX";
    if (!::mkdtemp(dir)) return "";
    return std::string(dir) + "/s";
}

inline BluetoothServer::Sockets sockets(const std::string& path) {
    BluetoothServer::Sockets s;
    s.prepare = [] { return true; };
    s.openListener = [path] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        ::unlink(path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(fd, 4) < 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    s.accept = [](int listener, std::string& address) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) address = "00:00:00:00:00:01";
        return fd;
    };
    return s;
}

// One peer: writes raw bytes, reads framed lines.
struct Peer {
    int fd = -1;
    std::string buffer;
    explicit Peer(const std::string& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
            ::close(fd);
            fd = -1;
        }
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Peer() {
        if (fd >= 0) ::close(fd);
    }
    bool write(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The next frame without its line feed; "<eof>" when the server closed, "<timeout>" after 5 s.
    std::string readFrame() {
        for (;;) {
            auto nl = buffer.find('\n');
            if (nl != std::string::npos) {
                std::string f = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                return f;
            }
            char chunk[4096];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n == 0) return "<eof>";
            if (n < 0) return "<timeout>";
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
};

// Polls for what another thread reaches; the default limit only ends a broken run.
inline bool waitFor(const std::function<bool()>& done, int ms = 60000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

}  // namespace unixseam
