#pragma once
// Configuration bundles: one JSON text carrying the settings, the device inventory and the motor
// profiles of every drive. Export only reads, and writes only what import accepts; import checks
// the whole text before it changes anything, then appends inventory and motor rows and saves the
// settings. When a write does not land it fails and the settings in memory are put back. Neither
// locks the Config or the DeviceProfiles: the caller keeps their other users out.

#include <cstddef>
#include <string>

class Config;
class DeviceProfiles;

class Bundle {
public:
    static constexpr int kBundleVersion = 1;

    // Bounds on what a bundle may make the gateway hold or create.
    static constexpr std::size_t kMaxTextBytes = 1 << 20;
    // Members of "settings", entries of "devices", "removeDevices" and "motors", parameters of one motor.
    static constexpr std::size_t kMaxEntries = 1024;
    // Addresses, device, driver, kind, motor and parameter names.
    static constexpr std::size_t kMaxStringBytes = 256;

    struct Result {
        bool ok = false;
        std::string error;
    };

    Bundle() = delete;

    // Members of every object in byte order of their names, two spaces per level.
    static std::string build(const Config& config, const DeviceProfiles& profiles, const std::string& motorRoot);
    static Result apply(const std::string& text, Config& config, DeviceProfiles& profiles,
                        const std::string& motorRoot);

    // Four decimal numbers 0-255 without leading zeros, joined by dots: the only addresses that
    // become directory names.
    static bool isDottedQuad(const std::string& ip);
};
