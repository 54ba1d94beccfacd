/*
 * Checks the bytes of the ListIdentity request and the parser that takes a name out of a reply.
 * The reply builder and the letter generator both start at 'A' and wrap after 26, so an expected
 * name is simply the first letters of the filled area, and an offset wrong by one gives a shifted
 * string. The refusals tested here come back as an empty string, with no separate error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/ListIdentity.h"

namespace {

// A reply of `total` bytes with the given header bytes and name length byte; the name area is
// filled with 'A', 'B', ... so a wrong offset shows.
std::vector<unsigned char> reply(std::size_t total, unsigned char b0, unsigned char b1, unsigned char nameLength) {
    std::vector<unsigned char> d(total, 0);
    // Each header write depends on the size, so a short total such as 62 gives a short buffer and
    // no write past its end.
    if (total > 0) d[0] = b0;
    if (total > 1) d[1] = b1;
    if (total > 62) d[62] = nameLength;
    for (std::size_t i = 63; i < total; ++i) d[i] = static_cast<unsigned char>('A' + (i - 63) % 26);
    return d;
}

std::string letters(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('A' + i % 26);
    return s;
}

TEST(ListIdentity, RequestIsTheBareListIdentityHeader) {
    std::vector<unsigned char> expected(24, 0);
    expected[0] = 0x63;
    EXPECT_EQ(std::vector<unsigned char>(listidentity::kListIdentityRequest.begin(),
                                         listidentity::kListIdentityRequest.end()),
              expected);
    EXPECT_EQ(listidentity::kEtherNetIpPort, 44818);
}

TEST(ListIdentity, ParseTable) {
    struct Case {
        const char* what;
        std::size_t total;
        unsigned char b0, b1, nameLength;
        std::string expected;
    };
    // A name is returned only when 62 + length is below the byte count: length 200 gives 262,
    // which fits 263 bytes but not 262. Lengths 200 and 255 would turn negative if the byte were
    // read as signed.
    const std::vector<Case> cases = {
        {"64 bytes, name length 1: one character at 63", 64, 0x63, 0x00, 1, "A"},
        {"64 bytes, name length 2: 62 + 2 is not below 64", 64, 0x63, 0x00, 2, ""},
        {"63 bytes is too short", 63, 0x63, 0x00, 0, ""},
        {"name length 0", 100, 0x63, 0x00, 0, ""},
        {"second byte 0x01", 100, 0x63, 0x01, 5, ""},
        {"first byte not ListIdentity", 100, 0x64, 0x00, 5, ""},
        {"name length 200 read unsigned, 263 bytes", 263, 0x63, 0x00, 200, letters(200)},
        {"name length 200, 262 bytes", 262, 0x63, 0x00, 200, ""},
        {"name length 255 in a full 512-byte buffer", 512, 0x63, 0x00, 255, letters(255)},
        {"trailing bytes after the name are ignored", 120, 0x63, 0x00, 13, letters(13)},
    };
    for (const auto& c : cases) {
        auto d = reply(c.total, c.b0, c.b1, c.nameLength);
        EXPECT_EQ(listidentity::parseName(d.data(), static_cast<int>(d.size())), c.expected) << c.what;
    }
}

TEST(ListIdentity, NameBytesAreTakenAsTheyAre) {
    auto d = reply(80, 0x63, 0x00, 6);
    const unsigned char name[] = {' ', 'x', 0x00, 0xff, '\n', ' '};
    std::copy(std::begin(name), std::end(name), d.begin() + 63);
    // Built from pointer and size because the name holds a 0x00, which would end a C string after
    // two characters.
    EXPECT_EQ(listidentity::parseName(d.data(), static_cast<int>(d.size())),
              std::string(reinterpret_cast<const char*>(name), sizeof name));
}

TEST(ListIdentity, NullOrNegativeLengthIsRefused) {
    auto d = reply(100, 0x63, 0x00, 3);
    EXPECT_EQ(listidentity::parseName(nullptr, 100), "");
    EXPECT_EQ(listidentity::parseName(d.data(), -1), "");
}

}  // namespace
