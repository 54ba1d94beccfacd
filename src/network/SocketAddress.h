#pragma once

// IPv4 text and socket addresses, shared by the Linux and Windows bodies of discovery.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <cstdint>
#include <string>

namespace sockaddress {

// False when `ip` is not a dotted-quad IPv4 address.
inline bool toSockaddr(const std::string& ip, std::uint16_t port, sockaddr_in& out) {
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    return ::inet_pton(AF_INET, ip.c_str(), &out.sin_addr) == 1;
}

inline std::string toText(const in_addr& addr) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &addr, text, sizeof text) == nullptr) return {};
    return text;
}

}  // namespace sockaddress
