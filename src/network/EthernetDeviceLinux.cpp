// Linux bodies of discovery and of the local-address look-ups: BSD sockets and getifaddrs.
#include "network/EthernetDevice.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "network/ListIdentity.h"
#include "network/SocketAddress.h"

namespace {

// Closes the socket on every path out.
class Socket {
public:
    // SOCK_CLOEXEC keeps the descriptor out of programs started while a look-up runs. A failed
    // socket() leaves fd_ negative, which ok() reports and the destructor skips.
    Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor number twice, and by the second close that number
    // could belong to something else.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

using sockaddress::toSockaddr;
using sockaddress::toText;

// Waits up to waitMs for a datagram; false on time-out or error.
bool waitReadable(int fd, int waitMs) {
    // poll also returns a positive count for an error on the socket, so true does not promise a
    // datagram; both callers read with MSG_DONTWAIT and so cannot hang on it.
    pollfd p{fd, POLLIN, 0};
    while (true) {
        // poll waits without limit on a negative time-out, so a negative waitMs becomes 0, a
        // single immediate check.
        int r = ::poll(&p, 1, waitMs < 0 ? 0 : waitMs);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

// Yields one text per address, not per interface: an interface with two IPv4 addresses gives two
// entries. A failed getifaddrs gives an empty list.
std::vector<std::string> interfaceAddresses() {
    std::vector<std::string> result;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return result;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        if ((a->ifa_flags & IFF_LOOPBACK) != 0) continue;
        std::string text = toText(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr);
        if (!text.empty()) result.push_back(text);
    }
    ::freeifaddrs(list);
    return result;
}

// Two limits end the listening: timeoutMs without a datagram, renewed after each one, and capMs
// counted from the call. Found devices are appended to result, which discoverFrom hands to one
// socket after another.
void listenFor(int fd, int timeoutMs, int capMs, discovery::Clock& clock, std::vector<DeviceData>& result) {
    const auto deadline = clock.now() + std::chrono::milliseconds(capMs);
    const discovery::Clock::SocketWait socketWait = [fd](std::chrono::milliseconds real) {
        // poll takes an int, so a larger millisecond count is cut to INT_MAX instead of wrapping.
        return waitReadable(fd, static_cast<int>(std::min<long long>(real.count(), INT_MAX)));
    };
    unsigned char buffer[listidentity::kReceiveBufferSize];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now()).count();
        if (left <= 0) return;
        // The last wait shrinks to what the cap leaves: with capMs 1000, timeoutMs 300 and 850 ms
        // gone, it is 150 ms.
        int wait = left < timeoutMs ? static_cast<int>(left) : timeoutMs;
        if (!clock.waitForDatagram(std::chrono::milliseconds(wait), socketWait)) return;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t n =
            ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 1) return;
        std::string name = listidentity::parseName(buffer, static_cast<int>(n));
        // A datagram without a name is dropped but still renews the quiet time; the deadline is
        // what stops a steady stream of them.
        if (name.empty()) continue;
        std::string address = toText(from.sin_addr);
        bool known = false;
        // The first reply from an address wins, also across sockets, so a device reached through
        // two local addresses is listed once.
        for (const auto& d : result) known = known || d.ipAddress == address;
        if (!known) result.push_back({address, name});
    }
}

}  // namespace

std::string reverseDnsName(const std::string& ip) {
    sockaddr_in addr{};
    if (!toSockaddr(ip, 0, addr)) return {};
    char host[1025] = {};
    // With flags 0 getnameinfo succeeds for an address that has no name and returns its numeric
    // text, hence the comparison with ip below.
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, host, sizeof host, nullptr, 0, 0) != 0)
        return {};
    std::string name = host;
    return name == ip ? std::string() : name;
}

namespace discovery {

// Works through the local addresses one after another with a fresh socket each, so the whole call
// can take about capMs times their number. An address that cannot be bound is skipped and the
// others still run.
std::vector<DeviceData> discoverFrom(const std::vector<DeviceData>& localAddresses, int timeoutMs,
                                     const std::string& destination, std::uint16_t port, int capMs, Clock& clock) {
    std::vector<DeviceData> result;
    sockaddr_in to{};
    if (!toSockaddr(destination, port, to)) return result;
    for (const auto& local : localAddresses) {
        Socket socket;
        if (!socket.ok()) continue;
        int one = 1;
        ::setsockopt(socket.fd(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        // Port 0 lets the kernel pick a free port. Binding to the local address makes it the
        // source of the request, and so the address devices answer to.
        sockaddr_in bindAddress{};
        if (!toSockaddr(local.ipAddress, 0, bindAddress)) continue;
        if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&bindAddress), sizeof bindAddress) != 0) continue;
        (void)::sendto(socket.fd(), listidentity::kListIdentityRequest.data(),
                       listidentity::kListIdentityRequest.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        listenFor(socket.fd(), timeoutMs, capMs, clock, result);
    }
    return result;
}

// Asks one address directly: one request, one wait of up to timeoutMs, and the first datagram
// decides. Every failure, a time-out included, comes back as an empty name.
std::string listIdentityNameAt(const std::string& ip, std::uint16_t port, int timeoutMs) {
    sockaddr_in to{};
    if (!toSockaddr(ip, port, to)) return {};
    Socket socket;
    if (!socket.ok()) return {};
    ssize_t sent =
        ::sendto(socket.fd(), listidentity::kListIdentityRequest.data(), listidentity::kListIdentityRequest.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent <= 0 || !waitReadable(socket.fd(), timeoutMs)) return {};
    unsigned char buffer[listidentity::kReceiveBufferSize];
    ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return {};
    return listidentity::parseName(buffer, static_cast<int>(n));
}

std::vector<std::string> systemAddresses() { return interfaceAddresses(); }

}  // namespace discovery

DeviceData EthernetDevice::getLocalIpAddress() {
    DeviceData result;
    Socket socket;
    if (!socket.ok()) return result;
    // Connecting a datagram socket only picks the route and source address; nothing is sent.
    sockaddr_in remote{};
    toSockaddr("8.8.8.8", 53, remote);
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) return result;
    // The socket was never bound, so the address read here is the one the kernel chose in connect.
    // Without a route connect fails and the result stays empty.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return result;
    result.ipAddress = toText(local.sin_addr);
    if (!result.ipAddress.empty()) result.name = discovery::localName(result.ipAddress);
    return result;
}
