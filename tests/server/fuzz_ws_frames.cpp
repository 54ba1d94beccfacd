// Any bytes as WebSocket traffic after a proper upgrade, through the command dispatcher with the account
// commands bound: the server sends only unmasked frames of known kinds and keeps serving.
//
// The first input byte picks the form: even, the rest goes out as raw frame bytes; odd, the rest is split at NUL
// bytes and each piece goes out as one masked text frame, so the fuzzer reaches the commands quickly.
#include "FuzzServer.h"

#include <cstdint>
#include <cstdlib>

namespace {

std::string frame(const std::string& payload) {
    std::string f;
    f += static_cast<char>(0x81);
    if (payload.size() < 126) {
        f += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() < 65536) {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xff);
    } else {
        f += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i)
            f += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xff);
    }
    f += std::string(4, '\0');  // a zero mask leaves the payload as it is
    return f + payload;
}

// Walks the server's frames; a masked frame or an unknown opcode is a fault. A cut-off last frame is fine.
void checkFrames(const std::string& bytes) {
    std::size_t at = 0;
    while (at + 2 <= bytes.size()) {
        auto b0 = static_cast<unsigned char>(bytes[at]), b1 = static_cast<unsigned char>(bytes[at + 1]);
        unsigned op = b0 & 0x0f;
        if (op != 0x1 && op != 0x8 && op != 0xa) std::abort();
        if (b1 & 0x80) std::abort();
        std::uint64_t len = b1 & 0x7f;
        std::size_t head = 2;
        if (len == 126 || len == 127) {
            std::size_t n = len == 126 ? 2 : 8;
            if (at + 2 + n > bytes.size()) return;
            len = 0;
            for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(bytes[at + 2 + i]);
            head += n;
        }
        if (len > bytes.size()) return;
        at += head + len;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzserver::start("ws");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    fuzzserver::Connection c;
    c.send(
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string handshake = c.receive("\r\n\r\n", std::chrono::milliseconds(3000));
    if (handshake.rfind("HTTP/1.1 101", 0) != 0) std::abort();
    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        c.send(rest);
    } else {
        std::size_t start = 0;
        for (;;) {
            auto end = rest.find('\0', start);
            c.send(frame(rest.substr(start, end == std::string::npos ? std::string::npos : end - start)));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    c.finishSending();
    std::string all = c.receive({}, std::chrono::milliseconds(3000));
    checkFrames(all.substr(all.find("\r\n\r\n") + 4));
    return 0;
}
