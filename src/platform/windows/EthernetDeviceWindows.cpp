// Windows bodies of discovery and of the local-address look-ups: Winsock and the IP Helper list. Every
// operation brackets its own Winsock use; start-ups nest, so look-ups may run inside discovery.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>

#include "network/EthernetDevice.h"
#include "network/ListIdentity.h"
#include "network/SocketAddress.h"
#include "platform/windows/Adapters.h"

namespace {

// Owns one UDP socket and closes it on scope exit. Declare it after the WinsockSession, so that it
// is closed before WSACleanup runs. Copying is disabled because two owners would close the same
// handle twice.
class Socket {
public:
    Socket() : s_(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)) {}
    ~Socket() {
        if (s_ != INVALID_SOCKET) ::closesocket(s_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    SOCKET get() const { return s_; }
    bool ok() const { return s_ != INVALID_SOCKET; }

private:
    SOCKET s_;
};

using sockaddress::toSockaddr;
using sockaddress::toText;

void setReceiveTimeout(SOCKET s, long long ms) {
    // Winsock reads a receive timeout of 0 as "wait forever", so anything below 1 ms is raised to
    // 1.
    const DWORD value = static_cast<DWORD>(ms < 1 ? 1 : ms);
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value), sizeof value);
}

void say(const std::string& line) { std::cout << "[discoverDevices] " + line + "\n" << std::flush; }

}  // namespace

// Returns the host name for an IPv4 address, or "" when the text is not an address or the lookup
// fails. The lookup blocks for as long as the resolver takes.
std::string reverseDnsName(const std::string& ip) {
    winnet::WinsockSession winsock;
    sockaddr_in addr{};
    if (!toSockaddr(ip, 0, addr)) return {};
    char host[1025] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, host, sizeof host, nullptr, 0, 0) != 0)
        return {};
    std::string name = host;
    // With flags 0, getnameinfo hands back the numeric address when no name exists; that is
    // reported as no name.
    return name == ip ? std::string() : name;
}

namespace discovery {

std::vector<std::string> systemAddresses() {
    std::vector<std::string> result;
    const auto list = winnet::adapterList(AF_INET);
    for (auto* a = winnet::firstAdapter(list); a != nullptr; a = a->Next) {
        // Adapters that are down can still carry a configured address, so only those that are up
        // are used, and loopback is left out.
        if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            std::string text = winnet::ipv4Text(u->Address);
            if (!text.empty()) result.push_back(std::move(text));
        }
    }
    return result;
}

// Sends the identity request once from each local address and collects the replies before moving
// on to the next. Addresses are handled one after another, so the worst-case time is about capMs
// times their number. An address whose socket or bind fails is logged and skipped, and the others
// still run.
std::vector<DeviceData> discoverFrom(const std::vector<DeviceData>& localAddresses, int timeoutMs,
                                     const std::string& destination, std::uint16_t port, int capMs, Clock& clock) {
    std::vector<DeviceData> result;
    winnet::WinsockSession winsock;
    sockaddr_in to{};
    if (!toSockaddr(destination, port, to)) return result;
    for (const auto& local : localAddresses) {
        const std::string& addr = local.ipAddress;
        Socket socket;
        if (!socket.ok()) {
            say(addr + ": socket() failed, WSAGetLastError=" + std::to_string(::WSAGetLastError()));
            continue;
        }
        // Winsock refuses to send to a broadcast address unless this option is set first.
        const BOOL one = TRUE;
        ::setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&one), sizeof one);
        setReceiveTimeout(socket.get(), timeoutMs);
        // Port 0 lets the system choose a free port. Binding to this address makes it the source
        // of the request, so replies come back to this socket.
        sockaddr_in bindAddress{};
        if (!toSockaddr(addr, 0, bindAddress) ||
            ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&bindAddress), sizeof bindAddress) != 0) {
            say(addr + ": bind() failed, WSAGetLastError=" + std::to_string(::WSAGetLastError()));
            continue;
        }
        const int sent =
            ::sendto(socket.get(), reinterpret_cast<const char*>(listidentity::kListIdentityRequest.data()),
                     static_cast<int>(listidentity::kListIdentityRequest.size()), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (sent == SOCKET_ERROR)
            say(addr + ": sendto() failed, WSAGetLastError=" + std::to_string(::WSAGetLastError()));
        else
            say(addr + ": sent " + std::to_string(sent) + " bytes, listening " + std::to_string(timeoutMs) + "ms...");
        // A network that keeps answering cannot hold discovery past the cap.
        const auto deadline = clock.now() + std::chrono::milliseconds(capMs);
        int replies = 0;
        int error = 0;
        char buffer[listidentity::kReceiveBufferSize];
        while (true) {
            // Two limits apply: timeoutMs bounds the silence between replies and capMs the whole
            // listen. With capMs 5000 and timeoutMs 2000, a reply at 4200 ms leaves 800 ms, so the
            // next wait is 800 and not 2000.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now()).count();
            if (left <= 0) break;
            sockaddr_in from{};
            // recvfrom overwrites this with the sender's address length, so it is set afresh for
            // each datagram.
            int fromLength = sizeof from;
            int n = SOCKET_ERROR;
            const bool received = clock.waitForDatagram(
                std::chrono::milliseconds(std::min<long long>(left, timeoutMs)), [&](std::chrono::milliseconds real) {
                    // The wait passed in by the clock becomes the socket's timeout, so the receive
                    // blocks no longer than the clock asks.
                    setReceiveTimeout(socket.get(), real.count());
                    n = ::recvfrom(socket.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                                   &fromLength);
                    if (n == SOCKET_ERROR) error = ::WSAGetLastError();
                    return n != SOCKET_ERROR;
                });
            if (!received) break;
            // Counts datagrams, not devices: repeated and unparsable replies are included.
            ++replies;
            const std::string name = listidentity::parseName(reinterpret_cast<const unsigned char*>(buffer), n);
            const std::string sender = toText(from.sin_addr);
            if (name.empty()) {
                say(addr + ": got " + std::to_string(n) + " bytes from " + sender + " but couldn't parse a name");
                continue;
            }
            bool known = false;
            // The result is shared by all local addresses, so a device that answers through two
            // adapters is listed once, under the name from its first reply.
            for (const auto& d : result) known = known || d.ipAddress == sender;
            if (!known) result.push_back({sender, name});
        }
        // A timeout is the normal end of listening and is not logged as an error.
        if (error != 0 && error != WSAETIMEDOUT)
            say(addr + ": recvfrom() error, WSAGetLastError=" + std::to_string(error));
        say(addr + ": " + std::to_string(replies) + " reply(ies) received");
    }
    return result;
}

// Asks a single address for its name and waits for one reply, at most about timeoutMs. A bad
// address, a failed send and silence all return "", so the caller cannot tell them apart.
std::string listIdentityNameAt(const std::string& ip, std::uint16_t port, int timeoutMs) {
    winnet::WinsockSession winsock;
    sockaddr_in to{};
    if (!toSockaddr(ip, port, to)) return {};
    Socket socket;
    if (!socket.ok()) return {};
    setReceiveTimeout(socket.get(), timeoutMs);
    const int sent = ::sendto(socket.get(), reinterpret_cast<const char*>(listidentity::kListIdentityRequest.data()),
                              static_cast<int>(listidentity::kListIdentityRequest.size()), 0,
                              reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent <= 0) return {};
    char buffer[listidentity::kReceiveBufferSize];
    const int n = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    return listidentity::parseName(reinterpret_cast<const unsigned char*>(buffer), n);
}

}  // namespace discovery

// Finds the local address the system would use for outbound traffic. With no route the connect
// fails and the result stays empty.
DeviceData EthernetDevice::getLocalIpAddress() {
    DeviceData result;
    winnet::WinsockSession winsock;
    Socket socket;
    if (!socket.ok()) return result;
    // Connecting a datagram socket only picks the route and source address; nothing is sent.
    sockaddr_in remote{};
    toSockaddr("8.8.8.8", 53, remote);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) return result;
    sockaddr_in local{};
    int length = sizeof local;
    // After the connect, the socket's own name holds the source address that the routing table
    // selected.
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return result;
    result.ipAddress = toText(local.sin_addr);
    if (!result.ipAddress.empty()) result.name = discovery::localName(result.ipAddress);
    return result;
}
