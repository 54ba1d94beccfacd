#pragma once
// The saved device inventory: an append-only record log with device id "Devices". The newest row
// of an address (in append order) is that device's state; a removal is a row marked removed.
//
// No lock of its own: a look-up and the append that follows it are two steps, so every user that
// can run beside another holds main's profiles mutex around its whole use.

#include <string>
#include <tuple>
#include <vector>

#include "logger/LoggerCore.h"

class DeviceProfiles {
public:
    struct Profile {
        long long timestamp = 0;  // milliseconds since the Unix epoch, when the row was appended
        std::string ipAddress;
        std::string deviceName;
        std::string driver;
        std::string kind;
        bool removed = false;

        static auto fields() {
            return std::make_tuple(
                Logger::field("timestamp", &Profile::timestamp), Logger::field("ipAddress", &Profile::ipAddress),
                Logger::field("deviceName", &Profile::deviceName), Logger::field("driver", &Profile::driver),
                Logger::field("kind", &Profile::kind), Logger::field("removed", &Profile::removed));
        }
    };

    explicit DeviceProfiles(const std::string& logName);
    ~DeviceProfiles();
    DeviceProfiles(const DeviceProfiles&) = delete;
    DeviceProfiles& operator=(const DeviceProfiles&) = delete;

    // The current row of every address, removed ones included, in byte order of the address.
    std::vector<Profile> latest() const;
    // latest() without the removed ones.
    std::vector<Profile> list() const;
    bool isRemoved(const std::string& ipAddress) const;
    enum class Removal { removed, absent, notSaved };

    // Appends when the device is new or its name, driver or kind changed; never for a removed one.
    // False when a row was due and did not land.
    bool record(const std::string& ipAddress, const std::string& deviceName, const std::string& driver,
                const std::string& kind);
    // Appends the profile as present, whatever the address's state; false when the row did not land.
    bool add(const Profile& profile);
    // Appends a removed row for a present device; absent when there is none or it is already removed.
    Removal remove(const std::string& ipAddress);

private:
    Logger* logger;
};
