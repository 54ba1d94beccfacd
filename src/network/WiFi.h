/*
 * Declares stateless calls that query or change the wireless link, and the plain structs they
 * return. Where a call takes an interface, an empty name selects the default one.
 */
#pragma once

#include <string>
#include <vector>

// Unknown stands for both a failed query and an unrecognised word.
enum class WiFiMode { Unknown = 0, Disconnected = 1, Client = 2, Hotspot = 3 };

// Fields keep these defaults when their value could not be read.
struct WiFiStatus {
    std::string interfaceName;
    WiFiMode mode = WiFiMode::Unknown;
    std::string ssid;
    std::string ipAddress;
    std::string netmask;
};

struct WiFiNetwork {
    std::string ssid;
    // Higher is stronger; scan sorts on it.
    int signal = 0;
    bool secured = false;
};

// The host's wireless interface, driven through NetworkManager's nmcli.
class WiFi {
public:
    static WiFiStatus status(const std::string& interface);
    // Strongest first, with one entry for each SSID.
    static std::vector<WiFiNetwork> scan(const std::string& interface, std::string* err);
    static bool joinNetwork(const std::string& ssid, const std::string& password, const std::string& interface,
                            std::string* err);
    static bool startHotspot(const std::string& ssid, const std::string& password, const std::string& interface,
                             std::string* err);
    static bool disconnect(const std::string& interface, std::string* err);
    static bool setMode(WiFiMode mode, const std::string& ssid, const std::string& password,
                        const std::string& interface, std::string* err);
    // Same as the mode in status, without the address lookup.
    static WiFiMode getMode(const std::string& interface);
    static std::string getIpAddress(const std::string& interface);
    static std::string defaultInterface();
    static std::string modeToString(WiFiMode mode);
    static WiFiMode modeFromString(const std::string& word);

    // One line of nmcli's terse output split into its fields.
    static std::vector<std::string> splitNmcli(const std::string& line);
};
