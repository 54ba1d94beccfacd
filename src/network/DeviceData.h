#pragma once

#include <string>

// A discovery answer (sender address, product name) or a local address (address, host name).
struct DeviceData {
    std::string ipAddress;
    std::string name;  // may be empty

    bool operator==(const DeviceData&) const = default;
};
