/*
 * Checks a datagram's command bytes and bounds before copying its length-prefixed name.
 */
#include "network/ListIdentity.h"

namespace listidentity {

std::string parseName(const unsigned char* data, int length) {
    if (data == nullptr || length < 64 || data[0] != 0x63 || data[1] != 0x00) return {};
    const int nameLength = data[62];  // unsigned: 0..255
    // The last name byte is at 62 + nameLength, so 10 characters need a length of 73.
    if (nameLength == 0 || 62 + nameLength >= length) return {};
    return std::string(reinterpret_cast<const char*>(data + 63), static_cast<std::size_t>(nameLength));
}

}  // namespace listidentity
