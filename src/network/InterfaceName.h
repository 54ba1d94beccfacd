#pragma once

#include <string>

namespace hostnet {

// A network interface name as a client may give it: one the host could have, which no tool reads as
// an option. On Linux 1-15 bytes, as the kernel allows; on Windows an adapter's name ("Ethernet 2") of
// 1-128 bytes, with inner spaces. Letters, digits, '#', '-', '.', '_'; never '-' first, nor "." or "..".
bool isValidInterfaceName(const std::string& name);

}  // namespace hostnet
