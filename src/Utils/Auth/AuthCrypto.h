#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Building blocks of the password hash text. Internal to the account module; declared here so
// that the tests can check them against published vectors.
namespace authcrypto {

inline constexpr const char* kPbkdf2Prefix = "pbkdf2$";
inline constexpr int kPbkdf2Iterations = 200000;
inline constexpr int kSaltBytes = 16;
inline constexpr int kKeyBytes = 32;
inline constexpr std::uint64_t kLegacySeed = 0xc70f6907ULL;

// n random bytes as 2n lowercase hex digits; throws std::runtime_error("RAND_bytes failed").
std::string generateRandomHex(int n);
std::string toHex(const std::string& bytes);
// Odd length gives ""; a piece that is not a number throws std::invalid_argument("stoi").
std::string fromHex(const std::string& text);
// 32 bytes of PBKDF2-HMAC-SHA256; throws std::runtime_error("PKCS5_PBKDF2_HMAC failed").
std::string pbkdf2(const std::string& password, const std::string& salt, int iterations);
// How many pbkdf2 derivations have run, in the whole process and on the calling thread.
std::uint64_t keyDerivations();
std::uint64_t keyDerivationsOnThisThread();
bool isLegacyHash(const std::string& stored);
// MurmurHash64A (the 64-bit MurmurHash2), little-endian words and tail.
std::uint64_t murmurHash64A(const void* data, std::size_t len, std::uint64_t seed);
// The 128-hex-digit text of the older store.
std::string legacyHash(const std::string& password);

}  // namespace authcrypto
