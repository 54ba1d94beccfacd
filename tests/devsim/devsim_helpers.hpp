// Test helpers: hex literals, hand-built frames and a raw loopback socket client.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "devsim/simulator.hpp"

namespace devsim_test {

using talvek::devsim::Bytes;

// The first n bytes (all of them if there are fewer).
inline Bytes head(const Bytes& b, std::size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size())));
}

// "6F 00 | 18 00" -> bytes; blanks and '|' are ignored.
inline Bytes hex(const std::string& s) {
    Bytes out;
    // The pending high digit, or -1 when the next digit starts a byte. For "6F" it holds 6, then 6
    // * 16 + 15 gives 0x6F. Digits pair up across skipped characters, so "6 F" gives the same
    // byte.
    int hi = -1;
    for (char c : s) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    // A digit left without a partner means a slip in the literal, so it throws instead of sending
    // a shorter frame.
    if (hi >= 0) throw std::invalid_argument("odd hex");
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Low byte first, as the protocol sends its integers: le16(0x1234) gives 34 12.
inline Bytes le16(std::uint16_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }
inline Bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// Builds the 24-byte encapsulation header: command, length, session, status, eight zero bytes of
// sender context and options. The length counts the data after the header and isn't checked here,
// so the caller must pass the real size.
inline Bytes header(std::uint16_t command, std::size_t length, std::uint32_t session, std::uint32_t status = 0) {
    return cat(
        {le16(command), le16(static_cast<std::uint16_t>(length)), le32(session), le32(status), Bytes(8, 0), le32(0)});
}

// The session field is 0 because the handle is assigned by the reply, where sessionOf() picks it
// up. The four data bytes are protocol version 1 and option flags 0.
inline Bytes registerSession() { return cat({header(0x65, 4, 0), hex("01 00 00 00")}); }

// SendRRData with the CIP message in the unconnected data item.
inline Bytes rrData(std::uint32_t session, const Bytes& cip) {
    // Interface handle, timeout and item count, then an empty address item and the B2 data item.
    // That puts 16 bytes before the CIP message, so an 8-byte request gives a data length of 24
    // (0x18).
    Bytes data =
        cat({hex("00 00 00 00 01 00 02 00 00 00 00 00 B2 00"), le16(static_cast<std::uint16_t>(cip.size())), cip});
    return cat({header(0x6F, data.size(), session), data});
}

// The connected counterpart of rrData(). otId must be the id that the Forward Open reply handed
// out. The data item length includes the two sequence bytes, so an 8-byte CIP message is announced
// as 10.
inline Bytes unitData(std::uint32_t session, std::uint32_t otId, std::uint16_t seq, const Bytes& cip) {
    Bytes data = cat({hex("00 00 00 00 01 00 02 00 A1 00 04 00"), le32(otId), hex("B1 00"),
                      le16(static_cast<std::uint16_t>(cip.size() + 2)), le16(seq), cip});
    return cat({header(0x70, data.size(), session), data});
}

// The CIP reply of a SendRRData reply frame (B2 item), or of a SendUnitData reply (B1 item, after
// the sequence number).
inline Bytes cipOf(const Bytes& frame) {
    // 32 is the 24-byte header plus interface handle (4), timeout (2) and item count (2). An error
    // reply is a bare header and so gives an empty result.
    if (frame.size() < 32) return {};
    std::size_t pos = 32;  // after interface, timeout, count
    Bytes last;
    std::uint16_t count = static_cast<std::uint16_t>(frame[30] | (frame[31] << 8));
    for (std::uint16_t i = 0; i < count && pos + 4 <= frame.size(); ++i) {
        std::uint16_t t = static_cast<std::uint16_t>(frame[pos] | (frame[pos + 1] << 8));
        std::uint16_t len = static_cast<std::uint16_t>(frame[pos + 2] | (frame[pos + 3] << 8));
        pos += 4;
        // An item that runs past the frame voids the whole result, even if an earlier item was
        // good.
        if (pos + len > frame.size()) return {};
        if (t == 0x00B2)
            last.assign(frame.begin() + static_cast<std::ptrdiff_t>(pos),
                        frame.begin() + static_cast<std::ptrdiff_t>(pos + len));
        // The first two bytes are the sequence number, so a shorter item holds no CIP data and is
        // passed over.
        if (t == 0x00B1 && len >= 2)
            last.assign(frame.begin() + static_cast<std::ptrdiff_t>(pos + 2),
                        frame.begin() + static_cast<std::ptrdiff_t>(pos + len));
        pos += len;
    }
    return last;
}

inline std::uint32_t sessionOf(const Bytes& frame) {
    // Also 0 for a frame too short to hold the handle at bytes 4 to 7.
    return frame.size() < 8 ? 0
                            : static_cast<std::uint32_t>(frame[4] | frame[5] << 8 | frame[6] << 16 | frame[7] << 24);
}

// A blocking client that owns one socket descriptor. Copying is deleted because two owners would
// close the same descriptor twice. Calls that read share eof_, which describes the latest
// readBytes() alone.
class RawClient {
public:
    RawClient() = default;
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    ~RawClient() { close(); }

    // 0 on success, else errno.
    int connect(std::uint16_t port) {
        // Lets one object connect again without leaking the earlier socket.
        close();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            // Saved first, because close() may overwrite errno.
            int e = errno;
            close();
            return e;
        }
        return 0;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool send(const Bytes& b) {
        std::size_t off = 0;
        while (off < b.size()) {
            // send() may take part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
            // closed peer into an error return; otherwise SIGPIPE would end the test process.
            ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Reads up to n bytes until the deadline; stops early at end of stream.
    Bytes readBytes(std::size_t n, std::chrono::milliseconds timeout) {
        Bytes out;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        eof_ = false;
        while (out.size() < n) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Must stop before poll(), which takes a negative timeout as a wait without limit.
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            std::uint8_t buf[4096];
            // Capped at what is still wanted, so bytes of a following frame stay in the socket for
            // the next call.
            ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) {
                // A receive error such as a connection reset counts as end of stream too.
                eof_ = true;
                break;
            }
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }
    // One whole encapsulation frame, or no value on timeout / end of stream.
    std::optional<Bytes> readFrame(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
        Bytes h = readBytes(24, timeout);
        if (h.size() < 24) return std::nullopt;
        std::size_t len = h[2] | (h[3] << 8);
        // The body gets the full timeout again, so one frame may take up to twice the given time.
        Bytes body = readBytes(len, timeout);
        if (body.size() < len) return std::nullopt;
        h.insert(h.end(), body.begin(), body.end());
        return h;
    }
    std::optional<Bytes> roundTrip(const Bytes& frame) {
        if (!send(frame)) return std::nullopt;
        return readFrame();
    }
    // True when the peer closes the stream within the timeout (data before the close is dropped).
    bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // Reads in 50 ms slices, because eof_ is known only after a read and each call resets
            // it.
            readBytes(1 << 20, std::chrono::milliseconds(50));
            if (eof_) return true;
        }
        return false;
    }
    bool eof() const { return eof_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool eof_ = false;
};

}  // namespace devsim_test
