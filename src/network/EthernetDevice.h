#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "network/DeviceData.h"
#include "network/DiscoveryClock.h"

// EtherNet/IP discovery, the host's local addresses and interface settings, overlapping subnets,
// the time zone and the reboot. Stateless: every operation is static. Discovery prints nothing and
// reports failure only as a missing entry or ""; the host changes return false with a text in `err`
// (which may be null and is left alone on success).
class EthernetDevice {
public:
    // One IPv4 network held by two or more interfaces.
    struct SubnetConflict {
        std::string subnet;                   // "192.168.1.0/24"
        std::vector<std::string> interfaces;  // in listing order
        std::vector<std::string> addresses;   // one per interface
    };

    static constexpr int kResolveTimeoutMs = 350;

    // One ListIdentity broadcast from every local IPv4 address in turn; per address, replies are read
    // until timeoutMs passes without one, or until listenCapMs(timeoutMs) has passed since the send.
    // One entry per answering address, in order of first usable answer.
    static std::vector<DeviceData> discoverDevices(int timeoutMs);

    // Product name reported to a unicast ListIdentity request, or "".
    static std::string listIdentityName(const std::string& ip, int timeoutMs);

    // listIdentityName(ip, 350), else the reverse look-up name of ip.
    static std::string resolveDeviceName(const std::string& ip);

    // The address the host would send from towards the internet, and its host name; both empty
    // when there is no route. Nothing is sent.
    static DeviceData getLocalIpAddress();

    // One entry per IPv4 address of every non-loopback interface, in system order, with its
    // reverse look-up name.
    static std::vector<DeviceData> getNetworkInterfaces();

    // Names of the interfaces with an IPv4 address, loopback excluded, each once, in system order.
    static std::vector<std::string> getInterfaceNames();
    // The first IPv4 address of `name` and its mask; false (nothing stored) when it has none.
    static bool getInterfaceConfig(const std::string& name, std::string* ip, std::string* mask);
    // A new address (keeping the current mask, else 255.255.255.0) or a new mask (keeping the current
    // address), applied now and written to the interfaces file; `restart` then reboots the host.
    static bool changeIpAddress(const std::string& interfaceName, const std::string& ip, bool restart,
                                std::string* err);
    static bool changeSubnet(const std::string& interfaceName, const std::string& mask, bool restart, std::string* err);

    static std::vector<SubnetConflict> subnetConflicts();
    // True when every address of every conflict has a source rule (or there is no conflict).
    static bool sourceRoutingActive();
    // Installs the subnet-split script, its dispatcher hook and unit, and runs the script. One at a time.
    static bool fixSubnetConflict(std::string* err);

    // The host's zone name, or "".
    static std::string getTimezone();
    static bool changeTimezone(const std::string& name, std::string* err);
    // Hands a reboot in 3 s to a detached shell; true when the shell took it.
    static bool restartSystem();
    // What the address changes run around their reboot: the service stops polling and drains its records
    // before `reboot` runs. An empty function restores the plain reboot.
    using RebootGate = std::function<bool(const std::function<bool()>& reboot)>;
    static void setRebootGate(RebootGate gate);
    // restartSystem through the gate.
    static bool restartThroughGate();

    // Replaces the system's interface address walk (every non-loopback IPv4 address, in order);
    // an empty function restores it. Tests use it to keep discovery on 127.0.0.1.
    using AddressLister = std::function<std::vector<std::string>()>;
    static void setAddressLister(AddressLister lister);

    // Replaces reverseDnsName for the local-address operations; an empty function restores it.
    using NameResolver = std::function<std::string(const std::string&)>;
    static void setNameResolver(NameResolver resolver);
};

// The absolute time one local address is listened on: a network that keeps answering cannot
// hold discovery for ever.
constexpr int listenCapMs(int timeoutMs) {
    constexpr int kMax = 600000;
    return timeoutMs <= 0 ? 0 : (timeoutMs > kMax / 4 ? kMax : timeoutMs * 4);
}

// The host name the system resolver gives for an IPv4 address, or "" (also when the resolver
// answers with the numeric form).
std::string reverseDnsName(const std::string& ip);

namespace discovery {

// Discovery from the given local addresses to destination:port, its quiet period and cap on `clock`;
// discoverDevices() is this with the interface list, 255.255.255.255, port 44818 and the steady clock.
std::vector<DeviceData> discoverFrom(const std::vector<DeviceData>& localAddresses, int timeoutMs,
                                     const std::string& destination, std::uint16_t port, int capMs,
                                     Clock& clock = steadyClock());

// listIdentityName() towards a given port.
std::string listIdentityNameAt(const std::string& ip, std::uint16_t port, int timeoutMs);

// The host's own IPv4 addresses, loopback excluded, in system order (on Windows only adapters that
// are up); the bodies are the platform's.
std::vector<std::string> systemAddresses();

// reverseDnsName, or the resolver a test installed.
std::string localName(const std::string& ip);

}  // namespace discovery
