// Any datagram from the network: the parsed name never reaches past the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "network/ListIdentity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    std::string name = listidentity::parseName(data, static_cast<int>(size));
    if (!name.empty()) {
        if (size < 64 || name.size() != data[62] || 63 + name.size() > size) std::abort();
        for (std::size_t i = 0; i < name.size(); ++i)
            if (static_cast<std::uint8_t>(name[i]) != data[63 + i]) std::abort();
    }
    return 0;
}
