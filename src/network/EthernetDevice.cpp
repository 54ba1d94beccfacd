/*
 * Holds the replaceable hooks behind address listing, name look-up and reboot, and the discovery
 * entry points built on them. Each hook is copied under one shared mutex and called after the lock
 * is released; an empty hook falls back to the system's own behaviour. Discovery takes its local
 * addresses through the same path, so a replaced lister also decides where broadcasts are sent
 * from.
 */
#include "network/EthernetDevice.h"

#include <mutex>

#include "network/ListIdentity.h"

namespace {

// Guards all three hooks below, not just the lister.
std::mutex listerMutex;
EthernetDevice::AddressLister addressLister;
EthernetDevice::NameResolver nameResolver;
EthernetDevice::RebootGate rebootGate;

}  // namespace

namespace discovery {

namespace {

class SteadyClock final : public Clock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    bool waitForDatagram(std::chrono::milliseconds limit, const SocketWait& socketWait) override {
        // Real time and clock time are the same here, so the limit goes to the socket wait
        // unchanged.
        return socketWait(limit);
    }
};

}  // namespace

Clock& steadyClock() {
    // Created on first use, with initialisation that is safe across threads, and shared by every
    // caller.
    static SteadyClock clock;
    return clock;
}

std::string localName(const std::string& ip) {
    EthernetDevice::NameResolver resolver;
    {
        std::lock_guard<std::mutex> lock(listerMutex);
        resolver = nameResolver;
    }
    return resolver ? resolver(ip) : reverseDnsName(ip);
}

}  // namespace discovery

std::vector<DeviceData> EthernetDevice::discoverDevices(int timeoutMs) {
    // With timeoutMs 500, each local address is listened on until 500 ms pass in silence, or 2000
    // ms at most.
    return discovery::discoverFrom(getNetworkInterfaces(), timeoutMs, "255.255.255.255", listidentity::kEtherNetIpPort,
                                   listenCapMs(timeoutMs));
}

std::string EthernetDevice::listIdentityName(const std::string& ip, int timeoutMs) {
    return discovery::listIdentityNameAt(ip, listidentity::kEtherNetIpPort, timeoutMs);
}

std::string EthernetDevice::resolveDeviceName(const std::string& ip) {
    std::string name = listIdentityName(ip, kResolveTimeoutMs);
    return name.empty() ? reverseDnsName(ip) : name;
}

std::vector<DeviceData> EthernetDevice::getNetworkInterfaces() {
    AddressLister lister;
    {
        std::lock_guard<std::mutex> lock(listerMutex);
        lister = addressLister;
    }
    // The lock must be released by now: localName below takes the same non-recursive mutex, and so
    // would a lister that calls one of the setters.
    std::vector<std::string> addresses = lister ? lister() : discovery::systemAddresses();
    std::vector<DeviceData> result;
    for (const auto& a : addresses) result.push_back({a, discovery::localName(a)});
    return result;
}

// A call that has already copied the previous lister finishes with it.
void EthernetDevice::setAddressLister(AddressLister lister) {
    std::lock_guard<std::mutex> lock(listerMutex);
    addressLister = std::move(lister);
}

void EthernetDevice::setNameResolver(NameResolver resolver) {
    std::lock_guard<std::mutex> lock(listerMutex);
    nameResolver = std::move(resolver);
}

void EthernetDevice::setRebootGate(RebootGate gate) {
    std::lock_guard<std::mutex> lock(listerMutex);
    rebootGate = std::move(gate);
}

bool EthernetDevice::restartThroughGate() {
    RebootGate gate;
    {
        std::lock_guard<std::mutex> lock(listerMutex);
        gate = rebootGate;
    }
    // The gate receives the reboot as a callback and decides when it runs; its own result is what
    // the caller gets.
    return gate ? gate([] { return restartSystem(); }) : restartSystem();
}
