// Interface settings shared by every build: text checks and the two address changes.
#include "network/InterfaceSettings.h"

#include "network/EthernetDevice.h"
#include "network/HostCommand.h"
#include "network/InterfaceName.h"

namespace hostnet {

bool parseIpv4(const std::string& text, std::uint32_t* out) {
    std::uint32_t word = 0;
    std::size_t i = 0;
    for (int group = 0; group < 4; ++group) {
        if (group > 0) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
        std::size_t start = i;
        unsigned value = 0;
        // Up to four digits are taken so that a fourth is noticed and rejected below, while value
        // stays far from overflow.
        while (i < text.size() && i - start < 4 && text[i] >= '0' && text[i] <= '9')
            value = value * 10 + (text[i++] - '0');
        if (i == start || i - start > 3 || value > 255) return false;
        word = (word << 8) | value;
    }
    if (i != text.size()) return false;
    if (out != nullptr) *out = word;
    return true;
}

std::string ipv4ToString(std::uint32_t word) {
    return std::to_string(word >> 24) + "." + std::to_string((word >> 16) & 0xff) + "." +
           std::to_string((word >> 8) & 0xff) + "." + std::to_string(word & 0xff);
}

bool parseNetmask(const std::string& text, std::uint32_t* out) {
    std::uint32_t word = 0;
    if (!parseIpv4(text, &word) || word == 0 || word == 0xffffffffu) return false;
    std::uint32_t inverted = ~word;
    if ((inverted & (inverted + 1)) != 0) return false;  // the zero bits must be a run at the bottom
    if (out != nullptr) *out = word;
    return true;
}

// Counts the one bits from the top down to the first zero: 0xffffff00 gives 24. The test against
// 32 comes first, because the loop must end there for an all-ones mask.
int netmaskToPrefix(std::uint32_t mask) {
    int bits = 0;
    while (bits < 32 && (mask & (0x80000000u >> bits)) != 0) ++bits;
    return bits;
}

bool runCommand(const std::string& command, std::string* output) { return hostcmd::runCommand(command, output); }

}  // namespace hostnet

using namespace hostnet;

namespace {

void fail(std::string* err, const std::string& text) {
    if (err != nullptr) *err = text;
}

// Runs after the address change has succeeded, so a false from here can mean that the new address
// is already in place.
bool finish(bool restart) { return restart ? EthernetDevice::restartThroughGate() : true; }

}  // namespace

// Readdresses an interface and keeps its mask. All checks come before applyStaticAddress, so a
// refused name or address changes nothing on the host.
bool EthernetDevice::changeIpAddress(const std::string& interfaceName, const std::string& ip, bool restart,
                                     std::string* err) {
    if (!isValidInterfaceName(interfaceName)) {
        fail(err, "invalid interface name: " + interfaceName);
        return false;
    }
    if (isLoopbackInterface(interfaceName)) {
        fail(err, "the loopback interface " + interfaceName + " is not readdressed");
        return false;
    }
    std::uint32_t ipWord = 0;
    if (!parseIpv4(ip, &ipWord) || ipWord == 0) {
        fail(err, "invalid IPv4 address: " + ip);
        return false;
    }
    std::string currentIp, currentMask;
    std::uint32_t maskWord = 0;
    if (!getInterfaceConfig(interfaceName, &currentIp, &currentMask) || !parseNetmask(currentMask, &maskWord))
        parseNetmask(kDefaultMask, &maskWord);
    // Normalised: iproute2 reads "010" as octal, and the old-address sweep compares plain text.
    if (!applyStaticAddress(interfaceName, ipv4ToString(ipWord), ipv4ToString(maskWord), err)) return false;
    return finish(restart);
}

bool EthernetDevice::changeSubnet(const std::string& interfaceName, const std::string& mask, bool restart,
                                  std::string* err) {
    if (!isValidInterfaceName(interfaceName)) {
        fail(err, "invalid interface name: " + interfaceName);
        return false;
    }
    if (isLoopbackInterface(interfaceName)) {
        fail(err, "the loopback interface " + interfaceName + " is not readdressed");
        return false;
    }
    std::uint32_t maskWord = 0;
    if (!parseNetmask(mask, &maskWord)) {
        fail(err, "invalid subnet mask: " + mask);
        return false;
    }
    std::string currentIp;
    std::uint32_t ipWord = 0;
    // The current address must be known here, since it is written back with the new mask; unlike
    // the mask in changeIpAddress it has no default.
    if (!getInterfaceConfig(interfaceName, &currentIp, nullptr) || !parseIpv4(currentIp, &ipWord)) {
        fail(err, "could not read the current IPv4 address of " + interfaceName);
        return false;
    }
    if (!applyStaticAddress(interfaceName, ipv4ToString(ipWord), ipv4ToString(maskWord), err)) return false;
    return finish(restart);
}

// Groups the interfaces by subnet and returns the groups with at least two members. Interfaces
// without a usable address or mask are left out.
std::vector<EthernetDevice::SubnetConflict> EthernetDevice::subnetConflicts() {
    std::vector<SubnetConflict> groups;
    for (const auto& name : getInterfaceNames()) {
        std::string ip, mask;
        std::uint32_t ipWord = 0, maskWord = 0;
        if (!getInterfaceConfig(name, &ip, &mask) || !parseIpv4(ip, &ipWord) || !parseNetmask(mask, &maskWord))
            continue;
        std::string key = ipv4ToString(ipWord & maskWord) + "/" + std::to_string(netmaskToPrefix(maskWord));
        // Looked up afresh for each interface, because push_back may move the groups and leave an
        // older pointer dangling.
        SubnetConflict* group = nullptr;
        for (auto& g : groups)
            if (g.subnet == key) group = &g;
        if (group == nullptr) {
            groups.push_back({key, {}, {}});
            group = &groups.back();
        }
        // The two lists grow together: addresses[i] belongs to interfaces[i].
        group->interfaces.push_back(name);
        group->addresses.push_back(ipv4ToString(ipWord));
    }
    std::vector<SubnetConflict> result;
    for (auto& g : groups)
        if (g.interfaces.size() >= 2) result.push_back(std::move(g));
    return result;
}
