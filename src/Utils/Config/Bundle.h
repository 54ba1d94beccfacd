#pragma once
// Configuration bundles: one JSON text carrying the settings, the device inventory and the motor
// profiles of every drive. Export only reads; import applies the settings in memory (the caller
// saves them) and appends inventory and motor rows as it goes. Neither locks the Config or the
// DeviceProfiles: the caller keeps their other users out.

#include <string>

class Config;
class DeviceProfiles;

class Bundle {
public:
    static constexpr int kBundleVersion = 1;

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
