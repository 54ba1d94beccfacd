#pragma once

// The IP Helper adapter list and wide-text conversion shared by the Windows network and Wi-Fi bodies.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <string>
#include <vector>

namespace winnet {

// GetAdaptersAddresses with multicast and anycast skipped: a 15000-byte buffer first, then once more
// with the size the call asks for. Empty when the list cannot be read; walk it with firstAdapter.
std::vector<unsigned char> adapterList(ULONG family);
inline const IP_ADAPTER_ADDRESSES* firstAdapter(const std::vector<unsigned char>& list) {
    return list.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(list.data());
}

std::string wideToUtf8(const wchar_t* text);
std::wstring utf8ToWide(const std::string& text);

// The IPv4 text of a unicast address, or "" when it is not IPv4 or does not convert.
std::string ipv4Text(const SOCKET_ADDRESS& address);

// WSAStartup 2.2 for the life of the object; WSACleanup only when the start-up succeeded.
class WinsockSession {
public:
    WinsockSession() {
        WSADATA data;
        started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockSession() {
        if (started_) ::WSACleanup();
    }
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;

private:
    bool started_ = false;
};

}  // namespace winnet
