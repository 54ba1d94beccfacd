/*
 * Derives the current inventory by reducing the record log to the newest row of each address, and
 * changes it by appending further rows. Look-ups go through latest(), with no copy kept here
 * between calls. The three writers differ in how they treat a removed address: record leaves it
 * removed, add brings it back and remove reports it absent.
 */
#include "server/DeviceProfiles.h"

#include "logger/LoggerRead.h"
#include "logger/LoggerWrite.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

namespace {

// The system clock, through the record store so that tests can fix it.
long long nowMs() { return Logger::nowMillis(); }

std::optional<DeviceProfiles::Profile> find(const std::vector<DeviceProfiles::Profile>& all, const std::string& ip) {
    for (const auto& p : all)
        if (p.ipAddress == ip) return p;
    return std::nullopt;
}

}  // namespace

DeviceProfiles::DeviceProfiles(const std::string& logName) : logger(new Logger("Devices", logName)) {}

DeviceProfiles::~DeviceProfiles() { delete logger; }

std::vector<DeviceProfiles::Profile> DeviceProfiles::latest() const {
    auto newest = logger->peekLogLatest<Profile>([](const Profile& p) { return p.ipAddress; });
    std::vector<Profile> out;
    out.reserve(newest.size());
    for (auto& [ip, profile] : newest) out.push_back(std::move(profile));
    // The sort gives callers a fixed order whatever order the map yields its rows in.
    std::sort(out.begin(), out.end(), [](const Profile& a, const Profile& b) { return a.ipAddress < b.ipAddress; });
    return out;
}

std::vector<DeviceProfiles::Profile> DeviceProfiles::list() const {
    std::vector<Profile> out = latest();
    out.erase(std::remove_if(out.begin(), out.end(), [](const Profile& p) { return p.removed; }), out.end());
    return out;
}

bool DeviceProfiles::isRemoved(const std::string& ipAddress) const {
    auto current = find(latest(), ipAddress);
    return current && current->removed;
}

bool DeviceProfiles::record(const std::string& ipAddress, const std::string& deviceName, const std::string& driver,
                            const std::string& kind) {
    // Nothing is due without an address, which counts as success; false is kept for a failed
    // append.
    if (ipAddress.empty()) return true;
    auto current = find(latest(), ipAddress);
    // Tested before the comparison, so seeing the device under a new name does not bring it back.
    if (current && current->removed) return true;
    if (current && current->deviceName == deviceName && current->driver == driver && current->kind == kind) return true;
    Profile row;
    row.timestamp = nowMs();
    row.ipAddress = ipAddress;
    row.deviceName = deviceName;
    row.driver = driver;
    row.kind = kind;
    row.removed = false;
    return logger->appendToFile<Profile>(row);
}

bool DeviceProfiles::add(const Profile& profile) {
    if (profile.ipAddress.empty()) return true;
    Profile row = profile;
    // The timestamp and removed mark the caller passed in are overwritten.
    row.timestamp = nowMs();
    row.removed = false;
    return logger->appendToFile<Profile>(row);
}

DeviceProfiles::Removal DeviceProfiles::remove(const std::string& ipAddress) {
    auto current = find(latest(), ipAddress);
    if (!current || current->removed) return Removal::absent;
    // The removal row keeps the last name, driver and kind; just the time and the mark change.
    Profile row = *current;
    row.timestamp = nowMs();
    row.removed = true;
    return logger->appendToFile<Profile>(row) ? Removal::removed : Removal::notSaved;
}
