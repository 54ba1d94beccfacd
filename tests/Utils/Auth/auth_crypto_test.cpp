// Password hash text: published PBKDF2-HMAC-SHA256 vectors, the MurmurHash64A check value, the
// legacy text, the hash format and every way a stored text can be malformed.
#include "Utils/Auth/Auth.h"
#include "Utils/Auth/AuthCrypto.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include "AuthTestSupport.h"
#include <sstream>
#include <stdexcept>
#include <vector>

using namespace authcrypto;

namespace {

// The tests check the password text from the bottom up: the key derivation and the older hash
// against published values, then the hex and random helpers, then hashPassword and verifyPassword
// on whole stored strings. One vector table serves two tests, once against the raw derivation and
// once rewritten as stored text. Errors go to a stream that the test passes in, so a plain
// mismatch can be required to stay silent and a malformed text to give its exact line. No state
// passes from one test to the next.
struct Pbkdf2Vector {
    std::string password;
    // Raw bytes, not hex; one vector holds a NUL, so its length has to be given explicitly.
    std::string salt;
    int iterations;
    std::string key;  // first 32 bytes of the published output, hex
};

// RFC 7914 section 11 (dkLen 64, first 32 bytes) and the widely published vectors in the style of
// RFC 6070 recomputed for HMAC-SHA256.
const std::vector<Pbkdf2Vector> kPbkdf2Vectors = {
    {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
    {"Password", "NaCl", 80000, "4ddc1f9a8753e5b38e315758593ec76038f07aaabca1c6f932638d0b67bc52f2"},
    {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
    {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
    {"password", "salt", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
    {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
     "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1"},
    {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
     "89b69d0516f829893c696226650a86878c029ac13ee276509d5ae58b6466a724"},
};

TEST(Pbkdf2, PublishedVectors) {
    for (const auto& v : kPbkdf2Vectors) {
        // PBKDF2 builds its output from independent 32-byte blocks under SHA-256, so a longer
        // published output can be compared by its first block.
        EXPECT_EQ(toHex(pbkdf2(v.password, v.salt, v.iterations)), v.key) << v.password << "/" << v.iterations;
    }
}

// The stored text carries the count, so a published vector written in the stored form verifies.
TEST(Pbkdf2, PublishedVectorVerifiesAsStoredText) {
    for (const auto& v : kPbkdf2Vectors) {
        // The table's salt is raw while the stored text holds hex: "salt" with count 1 becomes
        // "pbkdf2$1$73616c74$" followed by the key.
        const std::string stored = "pbkdf2$" + std::to_string(v.iterations) + "$" + toHex(v.salt) + "$" + v.key;
        std::ostringstream err;
        EXPECT_TRUE(Auth::verifyPassword(v.password, stored, err)) << stored;
        // A wrong password is an ordinary false, so the stream must still be empty after both
        // calls.
        EXPECT_FALSE(Auth::verifyPassword(v.password + "x", stored, err)) << stored;
        EXPECT_EQ(err.str(), "");
    }
}

// SMHasher's verification value for MurmurHash64A: keys {}, {0}, {0,1}, ... {0..254} hashed with
// seed 256-i, the 256 little-endian results hashed with seed 0, low 32 bits.
TEST(LegacyHash, MurmurHash64AMatchesSmhasherVerificationValue) {
    std::vector<unsigned char> key(256), hashes(8 * 256);
    for (int i = 0; i < 256; ++i) {
        key[i] = static_cast<unsigned char>(i);
        // The length is i, so the byte just stored is not hashed until the next round: round 0
        // hashes no bytes with seed 256, round 255 hashes bytes 0 to 254 with seed 1.
        const std::uint64_t h = murmurHash64A(key.data(), static_cast<std::size_t>(i), 256u - i);
        // Shifting out the bytes low end first gives the little-endian layout on any host, which
        // the check value depends on.
        for (int b = 0; b < 8; ++b) hashes[i * 8 + b] = static_cast<unsigned char>(h >> (8 * b));
    }
    const std::uint64_t final = murmurHash64A(hashes.data(), hashes.size(), 0);
    EXPECT_EQ(static_cast<std::uint32_t>(final), 0x1F0D3804u);
}

// The older store wrote eight values of the 64-bit MurmurHash2 with seed 0xc70f6907. On a 64-bit
// libstdc++ that is exactly std::hash<std::string>, an independent implementation to check against.
TEST(LegacyHash, EachValueIsTheSeededMurmurOfPasswordAndDigit) {
    // With the digit added, these inputs are 1, 2, 9, 9, 16 and 4 bytes long. MurmurHash64A works
    // in 8-byte blocks, so this covers a tail alone, a block with a one-byte tail, and two blocks
    // with no tail. The last one also holds a NUL and a high byte.
    for (const std::string& pw : {std::string(), std::string("a"), std::string("password"), std::string("exactly8"),
                                  std::string("fifteen chars!!"), std::string("\xff\x00z", 3)}) {
        const std::string text = legacyHash(pw);
        ASSERT_EQ(text.size(), 128u);
        ASSERT_TRUE(authtest::isLowerHex(text, 128));
        for (int i = 0; i < 8; ++i) {
            const std::string input = pw + static_cast<char>('0' + i);
            // Value i fills 16 hex digits from offset 16 * i, so digit 2 is read from characters
            // 32 to 47.
            const std::uint64_t value = std::stoull(text.substr(i * 16, 16), nullptr, 16);
            EXPECT_EQ(value, murmurHash64A(input.data(), input.size(), 0xc70f6907));
#if defined(__GLIBCXX__) && (__SIZEOF_SIZE_T__ == 8) && (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
            EXPECT_EQ(value, std::hash<std::string>{}(input)) << "password '" << pw << "' digit " << i;
#endif
        }
    }
}

TEST(LegacyHash, KnownTextVerifies) {
    // "password": first value is std::hash<std::string>("password0") on 64-bit libstdc++.
    const std::string text = legacyHash("password");
    EXPECT_EQ(text.substr(0, 16), "a09023f5a5378309");
    std::ostringstream err;
    EXPECT_TRUE(Auth::verifyPassword("password", text, err));
    EXPECT_FALSE(Auth::verifyPassword("Password", text, err));
    // One digit short and one digit over must both fail: the length has to be exactly 128, and a
    // matching beginning is not enough.
    EXPECT_FALSE(Auth::verifyPassword("password", text.substr(0, 127), err));
    EXPECT_FALSE(Auth::verifyPassword("password", text + "0", err));
    EXPECT_FALSE(Auth::verifyPassword("password", "abc", err));
    // Shares a beginning with the "pbkdf2$" prefix but is shorter, so it counts as an ordinary
    // mismatch and reports nothing.
    EXPECT_FALSE(Auth::verifyPassword("password", "pbkdf", err));
    EXPECT_EQ(err.str(), "");
}

TEST(Hex, RoundTripsAndEdgeCases) {
    const std::string all = [] {
        std::string s;
        for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
        return s;
    }();
    EXPECT_EQ(fromHex(toHex(all)), all);
    EXPECT_EQ(toHex(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
    EXPECT_EQ(fromHex("ABcd"), std::string("\xab\xcd"));
    // Odd-length input gives the same empty result as empty input, without an exception, so a
    // caller has to treat an empty result as unusable.
    EXPECT_EQ(fromHex("abc"), "");
    EXPECT_EQ(fromHex(""), "");
    try {
        fromHex("zz");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        // The message is pinned because verifyPassword's error line for bad digits ends in this
        // same text.
        EXPECT_STREQ(e.what(), "stoi");
    }
}

TEST(RandomHex, LengthsAndDigits) {
    // The argument counts bytes, and each byte becomes two digits.
    const std::string k = generateRandomHex(32);
    EXPECT_EQ(k.size(), 64u);
    EXPECT_TRUE(authtest::isLowerHex(k, 64));
    EXPECT_NE(k, generateRandomHex(32));
    const std::string t = Auth::generateToken();
    EXPECT_EQ(t.size(), 32u);
    EXPECT_TRUE(authtest::isLowerHex(t, 32));
}

TEST(HashPassword, FormatAndVerification) {
    const std::string a = Auth::hashPassword("s3cret");
    const std::string b = Auth::hashPassword("s3cret");
    // 7 for "pbkdf2$", 6 for "200000", 1 for "$", 32 salt digits, 1 for "$" and 64 key digits make
    // 111. The salt therefore starts at 14 and the key at 47, the offsets used below.
    EXPECT_EQ(a.size(), 111u);
    EXPECT_TRUE(authtest::isCurrentForm(a)) << a;
    // The salt is drawn anew for every hash, so equal passwords do not give equal texts.
    EXPECT_NE(a, b);
    std::ostringstream err;
    EXPECT_TRUE(Auth::verifyPassword("s3cret", a, err));
    EXPECT_TRUE(Auth::verifyPassword("s3cret", b, err));
    EXPECT_FALSE(Auth::verifyPassword("s3cret ", a, err));
    EXPECT_FALSE(Auth::verifyPassword("", a, err));
    // The key is the derivation over the raw salt bytes, not over their hex text.
    const std::string salt = a.substr(14, 32);
    EXPECT_EQ(a.substr(47), toHex(pbkdf2("s3cret", fromHex(salt), 200000)));
    EXPECT_FALSE(isLegacyHash(a));
    // The empty password is hashed like any other.
    const std::string e = Auth::hashPassword("");
    EXPECT_TRUE(Auth::verifyPassword("", e, err));
    EXPECT_FALSE(Auth::verifyPassword("x", e, err));
    EXPECT_EQ(err.str(), "");
}

TEST(VerifyPassword, MalformedStoredTexts) {
    const std::string salt = toHex("salt");
    // The right key for the password used in the loop, so each case that fails does so because of
    // its damage alone.
    const std::string key = "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af";  // "password", 1
    auto upper = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    struct Case {
        std::string name;
        std::string stored;
        bool result;
        std::string errLine;
    };
    // Two kinds of failure are kept apart. A text that splits into its parts but holds an unusable
    // value, such as count 0 or a 31-byte key, gives a silent false. A missing "$" or a failed
    // number conversion also writes a line; 99999999999 does so because it does not fit an int.
    const std::vector<Case> cases = {
        {"count 1 read from the text", "pbkdf2$1$" + salt + "$" + key, true, ""},
        {"upper-case digits", "pbkdf2$1$" + upper(salt) + "$" + upper(key), true, ""},
        {"empty stored text", "", false, ""},
        {"count 0", "pbkdf2$0$" + salt + "$" + key, false, ""},
        {"negative count", "pbkdf2$-1$" + salt + "$" + key, false, ""},
        {"odd salt", "pbkdf2$1$" + salt + "a$" + key, false, ""},
        {"empty salt", "pbkdf2$1$$" + key, false, ""},
        {"31-byte key", "pbkdf2$1$" + salt + "$" + key.substr(2), false, ""},
        {"33-byte key", "pbkdf2$1$" + salt + "$" + key + "00", false, ""},
        {"no $ after the salt", "pbkdf2$1$" + salt, false, "[Auth] Malformed password hash.\n"},
        {"prefix alone", "pbkdf2$", false, "[Auth] Malformed password hash.\n"},
        {"count a letter", "pbkdf2$x$" + salt + "$" + key, false, "[Auth] Password verification failed: stoi\n"},
        {"count too large", "pbkdf2$99999999999$" + salt + "$" + key, false,
         "[Auth] Password verification failed: stoi\n"},
        {"salt not hex", "pbkdf2$1$zz$" + key, false, "[Auth] Password verification failed: stoi\n"},
        {"legacy of wrong length", "0123", false, ""},
    };
    for (const auto& c : cases) {
        // A new stream for each case, so a line left by one cannot satisfy or spoil the next.
        std::ostringstream err;
        EXPECT_EQ(Auth::verifyPassword("password", c.stored, err), c.result) << c.name;
        EXPECT_EQ(err.str(), c.errLine) << c.name;
    }
}

TEST(VerifyPassword, TwoArgumentFormReportsOnStandardError) {
    // This form takes no stream, so the process's standard error has to be captured to see the
    // line.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Auth::verifyPassword("x", "pbkdf2$"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Auth] Malformed password hash.\n");
}

}  // namespace
