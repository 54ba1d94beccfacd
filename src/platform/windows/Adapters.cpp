/*
 * Reads the Windows adapter list and turns wide text and socket addresses into plain strings and
 * back. Each function reports failure as an empty result, and none keeps state between calls.
 */
#include "platform/windows/Adapters.h"

#include "network/SocketAddress.h"

namespace winnet {

std::vector<unsigned char> adapterList(ULONG family) {
    constexpr ULONG kFlags = GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_ANYCAST;
    ULONG size = 15000;
    std::vector<unsigned char> buffer(size);
    ULONG rc =
        ::GetAdaptersAddresses(family, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    if (rc == ERROR_BUFFER_OVERFLOW) {
        // The call has written the needed byte count into size. If the list grows again before the
        // second call, that call fails too and the result is empty.
        buffer.assign(size, 0);
        rc = ::GetAdaptersAddresses(family, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                    &size);
    }
    if (rc != NO_ERROR) buffer.clear();
    return buffer;
}

std::string wideToUtf8(const wchar_t* text) {
    if (text == nullptr) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // Length -1 makes the count include the terminating zero: "abc" gives n = 4 and is trimmed to
    // 3 below, while n = 1 means empty text.
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    if (::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr) != n) return {};
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

std::wstring utf8ToWide(const std::string& text) {
    if (text.empty()) return {};
    // The explicit length leaves the terminator out of n, so nothing is trimmed here.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n) != n) return {};
    return out;
}

std::string ipv4Text(const SOCKET_ADDRESS& address) {
    if (address.lpSockaddr == nullptr || address.lpSockaddr->sa_family != AF_INET) return {};
    return sockaddress::toText(reinterpret_cast<const sockaddr_in*>(address.lpSockaddr)->sin_addr);
}

}  // namespace winnet
