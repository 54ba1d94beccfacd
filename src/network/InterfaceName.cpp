#include "network/InterfaceName.h"

namespace hostnet {

namespace {

#ifdef _WIN32
// netsh gets the name inside double quotes.
constexpr std::size_t kLongest = 128;
constexpr bool kInnerSpaces = true;
#else
// IFNAMSIZ less its terminating zero; the kernel refuses white space too.
constexpr std::size_t kLongest = 15;
constexpr bool kInnerSpaces = false;
#endif

}  // namespace

bool isValidInterfaceName(const std::string& name) {
    // A leading '-' would reach ip, nmcli or netsh as an option.
    if (name.empty() || name.size() > kLongest || name.front() == '-' || name.front() == ' ' || name.back() == ' ' ||
        name == "." || name == "..")
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == '-' ||
                  c == '.' || c == '_' || (kInnerSpaces && c == ' ');
        if (!ok) return false;
    }
    return true;
}

}  // namespace hostnet
