/*
 * Turns passwords into PBKDF2-SHA256 keys or old-style 128-digit hashes, makes random hex text and
 * converts bytes to and from hex. The functions are independent of each other except that the
 * old-style hash is built from eight MurmurHash64A results. The only shared state is a pair of
 * derivation counters, one for the process and one per thread.
 */
#include "Utils/Auth/AuthCrypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace authcrypto {

// `n` counts bytes, not characters: 16 gives 32 hex digits. Zero or less gives an empty string,
// and a failing generator throws, so weak output is not returned.
std::string generateRandomHex(int n) {
    if (n <= 0) return {};
    std::vector<unsigned char> buf(static_cast<std::size_t>(n));
    if (RAND_bytes(buf.data(), n) != 1) throw std::runtime_error("RAND_bytes failed");
    std::string out;
    out.reserve(static_cast<std::size_t>(n) * 2);
    char piece[3];
    for (unsigned char b : buf) {
        std::snprintf(piece, sizeof piece, "%02x", b);
        out += piece;
    }
    return out;
}

std::string toHex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // Plain char may be signed; without the cast a byte such as 0xaf could shift to a negative
        // index. As unsigned it gives 10 and 15, hence "af".
        const auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

std::string fromHex(const std::string& text) {
    // An odd length gives an empty result, the same as empty input. A pair such as "zz" makes
    // std::stoi throw instead.
    if (text.size() % 2 != 0) return {};
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int v = std::stoi(text.substr(i, 2), nullptr, 16);
        out += static_cast<char>(v & 0xff);
    }
    return out;
}

namespace {
std::atomic<std::uint64_t> gDerivations{0};
thread_local std::uint64_t tDerivations = 0;
}  // namespace

std::uint64_t keyDerivations() { return gDerivations.load(); }
std::uint64_t keyDerivationsOnThisThread() { return tDerivations; }

std::string pbkdf2(const std::string& password, const std::string& salt, int iterations) {
    // Counted before the derivation runs, so a call that throws is counted too.
    ++gDerivations;
    ++tDerivations;
    unsigned char key[kKeyBytes];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), kKeyBytes, key) != 1) {
        throw std::runtime_error("PKCS5_PBKDF2_HMAC failed");
    }
    // The key is raw bytes and may contain zeros, so the length is passed explicitly.
    return std::string(reinterpret_cast<const char*>(key), kKeyBytes);
}

// An empty hash is neither kind. Searching with rfind from position 0 tests only the start of the
// text.
bool isLegacyHash(const std::string& stored) { return !stored.empty() && stored.rfind(kPbkdf2Prefix, 0) != 0; }

std::uint64_t murmurHash64A(const void* data, std::size_t len, std::uint64_t seed) {
    constexpr std::uint64_t m = 0xc6a4a7935bd1e995ULL;
    constexpr int r = 47;
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint64_t h = seed ^ (static_cast<std::uint64_t>(len) * m);
    const std::size_t words = len / 8;
    // Assembled byte by byte so the result does not depend on the host's byte order.
    auto loadLE = [](const unsigned char* q, std::size_t n) {
        std::uint64_t v = 0;
        // Goes from the last byte down, so the first ends up lowest: 01 02 loads as 0x0201.
        for (std::size_t i = n; i-- > 0;) v = (v << 8) | q[i];
        return v;
    };
    for (std::size_t w = 0; w < words; ++w) {
        std::uint64_t k = loadLE(p + w * 8, 8);
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    // The bytes left after the full words: a length of 13 gives one word and a tail of 5, read
    // from offset 8.
    const std::size_t tail = len & 7;
    if (tail != 0) {
        h ^= loadLE(p + words * 8, tail);
        h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

std::string legacyHash(const std::string& password) {
    std::string out;
    out.reserve(128);
    char piece[17];
    for (int i = 0; i < 8; ++i) {
        // The appended digit, '0' to '7', makes each round hash a different input.
        const std::string input = password + static_cast<char>('0' + i);
        const std::uint64_t h = murmurHash64A(input.data(), input.size(), kLegacySeed);
        // Zero padding keeps each piece at 16 digits, so eight rounds always fill 128 characters.
        std::snprintf(piece, sizeof piece, "%016llx", static_cast<unsigned long long>(h));
        out += piece;
    }
    return out;
}

}  // namespace authcrypto
