// Windows bodies of interface listing, static addressing and the reboot (netsh, shutdown); the time
// zone and source routing are refused.
#include <algorithm>

#include "network/EthernetDevice.h"
#include "network/HostCommand.h"
#include "network/InterfaceSettings.h"
#include "platform/windows/Adapters.h"

namespace {

// Callers may pass a null err when they do not want the reason.
void fail(std::string* err, const std::string& text) {
    if (err != nullptr) *err = text;
}

// Turns a prefix length into a dotted mask; lengths above 32 are treated as 32.
std::string maskOfPrefix(unsigned length) {
    if (length == 0) return "0.0.0.0";
    const unsigned bits = std::min(length, 32u);
    // For 20 bits, 0xffffffff >> 20 is 0x00000fff and its complement is 0xfffff000. Length 32 has
    // its own case because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t word = bits == 32 ? 0xffffffffu : ~(0xffffffffu >> bits);
    return hostnet::ipv4ToString(word);
}

}  // namespace

namespace hostnet {

// Only the name is quoted; ip and mask go in bare and must already be plain dotted text. No output
// is requested from netsh, so the error can only suggest a likely cause.
bool applyStaticAddress(const std::string& interfaceName, const std::string& ip, const std::string& mask,
                        std::string* err) {
    // The caller's name check keeps double quotes and interpreter characters out of the name.
    const std::string command =
        "netsh interface ip set address name=\"" + interfaceName + "\" static " + ip + " " + mask;
    if (runCommand(command, nullptr)) return true;
    fail(err, "failed to apply " + ip + "/" + mask + " to " + interfaceName +
                  " (is this process running as Administrator?)");
    return false;
}

bool isLoopbackInterface(const std::string& interfaceName) {
    // This name is accepted without reading the adapter list. Other names must match a loopback
    // adapter's friendly name exactly.
    if (interfaceName == "lo") return true;
    const auto list = winnet::adapterList(AF_INET);
    for (auto* a = winnet::firstAdapter(list); a != nullptr; a = a->Next) {
        if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK && winnet::wideToUtf8(a->FriendlyName) == interfaceName) return true;
    }
    return false;
}

}  // namespace hostnet

std::vector<std::string> EthernetDevice::getInterfaceNames() {
    std::vector<std::string> names;
    const auto list = winnet::adapterList(AF_INET);
    for (auto* a = winnet::firstAdapter(list); a != nullptr; a = a->Next) {
        // Adapters that are down are not filtered out, so one that still has an address is listed.
        if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK || a->FirstUnicastAddress == nullptr) continue;
        names.push_back(winnet::wideToUtf8(a->FriendlyName));
    }
    return names;
}

// Reports the first IPv4 address of the named adapter and its mask. Either pointer may be null,
// and both targets are left untouched when the result is false.
bool EthernetDevice::getInterfaceConfig(const std::string& name, std::string* ip, std::string* mask) {
    const auto list = winnet::adapterList(AF_INET);
    for (auto* a = winnet::firstAdapter(list); a != nullptr; a = a->Next) {
        if (winnet::wideToUtf8(a->FriendlyName) != name) continue;
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const std::string text = winnet::ipv4Text(u->Address);
            if (text.empty()) continue;
            if (ip != nullptr) *ip = text;
            if (mask != nullptr) *mask = maskOfPrefix(u->OnLinkPrefixLength);
            return true;
        }
    }
    return false;
}

// True means the shutdown command was accepted, not that the restart has happened: it follows five
// seconds later.
bool EthernetDevice::restartSystem() {
    return hostnet::runCommand("shutdown /r /t 5 /c \"Talvek network reconfiguration\"", nullptr);
}

std::string EthernetDevice::getTimezone() { return {}; }

bool EthernetDevice::changeTimezone(const std::string&, std::string* err) {
    fail(err, "changing the timezone is not supported on Windows");
    return false;
}

// Changes nothing and always returns false; the error text carries the manual alternative.
bool EthernetDevice::fixSubnetConflict(std::string* err) {
    fail(err,
         "source-based routing is only implemented on Linux. On Windows, give the interface that should win this "
         "subnet the lower metric: Set-NetIPInterface -InterfaceAlias '<name>' -InterfaceMetric 5");
    return false;
}

bool EthernetDevice::sourceRoutingActive() { return false; }
