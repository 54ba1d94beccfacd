#pragma once

#include <string>
#include <vector>

#include "network/WiFi.h"

// What WiFi needs from the host, bound at build time: nmcli on Linux (WiFi.cpp), the Native Wi-Fi API
// and netsh on Windows (platform/windows/WiFiWindows.cpp).
namespace wifiplatform {

std::string platformDefaultInterface();
WiFiMode platformMode(const std::string& interface, std::string* ssid);
std::vector<WiFiNetwork> platformScan(const std::string& interface);
bool platformJoin(const std::string& interface, const std::string& ssid, const std::string& password, std::string* err);
bool platformHotspot(const std::string& interface, const std::string& ssid, const std::string& password,
                     std::string* err);
bool platformDisconnect(const std::string& interface, std::string* err);

// A host command with its error output joined to its output; true on exit status 0.
bool runCapture(const std::string& command, std::string& out);
std::string trim(const std::string& text);
// Stores the trimmed output, or `fallback` when there is none, and returns false.
bool failWith(std::string* err, const std::string& out, const std::string& fallback);

#ifdef _WIN32
// The WLAN profile document (schema version 1) for a network; an empty key gives an open network.
std::string wifiProfileXml(const std::string& ssid, const std::string& key);
#endif

}  // namespace wifiplatform
