#pragma once

#include <array>
#include <cstdint>
#include <string>

// The EtherNet/IP ListIdentity request and the product name of its reply.
namespace listidentity {

constexpr std::uint16_t kEtherNetIpPort = 44818;
constexpr int kReceiveBufferSize = 512;

// Encapsulation header with command 0x0063 and no data; every other field 0.
constexpr std::array<unsigned char, 24> kListIdentityRequest{0x63, 0x00};

// The product name of one received datagram, or "" when the datagram is not a usable reply.
// Reads only bytes 0, 1, 62 and the name bytes.
std::string parseName(const unsigned char* data, int length);

}  // namespace listidentity
