/*
 * Carries out wireless operations by building nmcli command lines and parsing the text they print.
 * The public WiFi methods first settle the interface name, and for joining or starting a hotspot
 * also check the credentials, then call the platform functions, whose Linux bodies are here. Those
 * quote the values they put into a command and read the terse output through splitLines and
 * splitNmcli. Nothing is cached, so a query asks the host again. Failure shows as false, an empty
 * result or Unknown.
 */
#include "network/WiFi.h"

#include "network/EthernetDevice.h"
#include "network/HostCommand.h"
#include "network/InterfaceName.h"
#include "network/WiFiPlatform.h"

#include <algorithm>
#include <cstdlib>
#include <set>

namespace wifiplatform {

// The output is handed over even when the command fails, because failWith turns it into the error
// text. It replaces what out held, so platformMode can reuse one string for three commands.
bool runCapture(const std::string& command, std::string& out) {
    std::string captured;
    bool ok = hostcmd::runCommand(command, &captured);
    out = std::move(captured);
    return ok;
}

// Text of nothing but whitespace returns early: substr would throw if given npos as its start.
std::string trim(const std::string& text) {
    const char* ws = " \t\r\n";
    auto b = text.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    auto e = text.find_last_not_of(ws);
    return text.substr(b, e - b + 1);
}

// The constant false lets a caller store the reason and fail in one return statement. A null err
// is accepted.
bool failWith(std::string* err, const std::string& out, const std::string& fallback) {
    std::string reason = trim(out);
    if (err) *err = reason.empty() ? fallback : reason;
    return false;
}

}  // namespace wifiplatform

using namespace wifiplatform;

namespace {

#ifndef _WIN32
// Blank lines are dropped, and trimming removes a trailing carriage return. When no newline is
// left, nl becomes the text size, so the last piece is still taken and start moves past the end,
// which stops the loop.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string piece = trim(text.substr(start, nl - start));
        if (!piece.empty()) lines.push_back(std::move(piece));
        start = nl + 1;
    }
    return lines;
}
#endif

// Accepts ASCII from space to tilde, so newlines, control characters and UTF-8 bytes fail. Bytes
// above 0x7f fail whether char is signed (negative, below 0x20) or unsigned (above 0x7e). Empty
// text passes, so callers that need a value test for that themselves.
bool isPrintable(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

#ifndef _WIN32
// Applied to a name read back from nmcli before it goes into another command.
bool isSafeConnectionName(const std::string& name) {
    return !name.empty() && name.size() <= 128 && isPrintable(name) && name.front() != ' ' && name.back() != ' ';
}
#endif

// An SSID holds at most 32 bytes in 802.11; as only ASCII passes, bytes and characters count the
// same.
bool isSafeSsid(const std::string& ssid) { return !ssid.empty() && ssid.size() <= 32 && isPrintable(ssid); }
// Empty passes, and the nmcli commands below then leave out the password argument.
bool isSafePassphrase(const std::string& password) { return isPrintable(password); }

void setErr(std::string* err, const std::string& text) {
    if (err) *err = text;
}

// The order matters: isSafeSsid rejects an empty SSID before ssid.front() is read, which would be
// undefined on an empty string. The password may be empty, so its front() has its own guard.
bool validateCredentials(const std::string& ssid, const std::string& password, std::string* err) {
    if (!isSafeSsid(ssid)) {
        setErr(err, "invalid SSID: must be 1-32 characters and free of quotes and shell metacharacters");
        return false;
    }
    if (!isSafePassphrase(password)) {
        setErr(err, "invalid password: quotes and shell metacharacters are not allowed");
        return false;
    }
    // nmcli reads a value that starts with "-" as an option ("connect --help" prints help and exits 0),
    // and has no "--" end of options for these positional values: they are refused on every platform.
    if (ssid.front() == '-') {
        setErr(err, "invalid SSID: must not start with -");
        return false;
    }
    if (!password.empty() && password.front() == '-') {
        setErr(err, "invalid password: must not start with -");
        return false;
    }
    return true;
}

// An empty request means the platform's default interface. The detected name goes through the same
// validity check as a requested one, and resolved is written only on success.
bool resolveInterface(const std::string& requested, std::string& resolved, std::string* err) {
    std::string name = requested.empty() ? platformDefaultInterface() : requested;
    if (name.empty()) {
        setErr(err, "no wireless interface found");
        return false;
    }
    if (!hostnet::isValidInterfaceName(name)) {
        setErr(err, "invalid interface name: " + name);
        return false;
    }
    resolved = name;
    return true;
}

}  // namespace

#ifndef _WIN32
// nmcli on Linux.
namespace wifiplatform {

using hostcmd::shellQuote;

// Takes the first device whose type is exactly "wifi": "wlan0:wifi" gives wlan0, while a
// "wifi-p2p" row is passed over. Returns empty when there is none or nmcli fails.
std::string platformDefaultInterface() {
    std::string out;
    if (!runCapture("nmcli -t -f DEVICE,TYPE device status", out)) return "";
    for (const auto& line : splitLines(out)) {
        auto f = WiFi::splitNmcli(line);
        if (f.size() >= 2 && f[1] == "wifi") return f[0];
    }
    return "";
}

// Works in three steps: the device's state, the active connection on that device, then that
// connection's mode and SSID. Before the state is known a failure gives Unknown; once the device
// is connected, a later failure falls back to Client. ssid may be null and is written only in the
// last step.
WiFiMode platformMode(const std::string& interface, std::string* ssid) {
    std::string out;
    if (!runCapture("nmcli -t -f DEVICE,STATE device status", out)) return WiFiMode::Unknown;
    std::string state;
    bool found = false;
    for (const auto& line : splitLines(out)) {
        auto f = WiFi::splitNmcli(line);
        if (f.size() >= 2 && f[0] == interface) {
            state = f[1];
            found = true;
            break;
        }
    }
    if (!found || state.empty()) return WiFiMode::Unknown;
    // The match is exact, so a device still in a connecting state counts as Disconnected.
    if (state != "connected") return WiFiMode::Disconnected;
    std::string connection;
    if (runCapture("nmcli -t -f NAME,DEVICE connection show --active", out)) {
        for (const auto& line : splitLines(out)) {
            auto f = WiFi::splitNmcli(line);
            if (f.size() >= 2 && f[1] == interface) {
                connection = f[0];
                break;
            }
        }
    }
    // The device is known to be connected here, so without a usable name only the hotspot test and
    // the SSID are lost.
    if (connection.empty() || !isSafeConnectionName(connection)) return WiFiMode::Client;
    // The connection is named after its network; the name read back goes quoted like any value.
    if (!runCapture(
            "nmcli -t -f 802-11-wireless.mode,802-11-wireless.ssid connection show id " + shellQuote(connection), out))
        return WiFiMode::Client;
    // Stays Client unless the profile's mode is "ap"; an infrastructure profile or a missing mode
    // row changes nothing.
    WiFiMode mode = WiFiMode::Client;
    for (const auto& line : splitLines(out)) {
        auto f = WiFi::splitNmcli(line);
        if (f.size() < 2) continue;
        if (f[0] == "802-11-wireless.mode" && f[1] == "ap") mode = WiFiMode::Hotspot;
        if (f[0] == "802-11-wireless.ssid" && ssid) *ssid = f[1];
    }
    return mode;
}

// A failed command gives an empty list, the same as finding no networks. The list is unsorted and
// may repeat an SSID; WiFi::scan deals with both.
std::vector<WiFiNetwork> platformScan(const std::string& interface) {
    std::vector<WiFiNetwork> list;
    std::string out;
    if (!runCapture(
            "nmcli -t -f SSID,SIGNAL,SECURITY device wifi list ifname " + shellQuote(interface) + " --rescan auto",
            out))
        return list;
    for (const auto& line : splitLines(out)) {
        auto f = WiFi::splitNmcli(line);
        // Hidden networks have an empty SSID and are skipped, as there is no name to show or join.
        if (f.size() < 3 || f[0].empty()) continue;
        // strtol gives 0 for text without digits, so an odd signal field doesn't drop the network.
        long signal = std::strtol(f[1].c_str(), nullptr, 10);
        // "Cafe:72:WPA2" becomes Cafe, 72, secured. "Guest:40:" still splits into three fields,
        // the last one empty, and counts as open.
        list.push_back({f[0], static_cast<int>(signal), !f[2].empty() && f[2] != "--"});
    }
    return list;
}

// Expects values that passed validateCredentials: quoting keeps the shell from splitting the SSID,
// but nmcli would still read a leading "-" as an option.
bool platformJoin(const std::string& interface, const std::string& ssid, const std::string& password,
                  std::string* err) {
    std::string cmd = "nmcli device wifi connect " + shellQuote(ssid);
    if (!password.empty()) cmd += " password " + shellQuote(password);
    cmd += " ifname " + shellQuote(interface);
    std::string out;
    if (runCapture(cmd, out)) return true;
    return failWith(err, out, "nmcli could not join " + ssid);
}

bool platformHotspot(const std::string& interface, const std::string& ssid, const std::string& password,
                     std::string* err) {
    std::string cmd = "nmcli device wifi hotspot ifname " + shellQuote(interface) + " ssid " + shellQuote(ssid);
    // Without a password argument nmcli generates a password of its own.
    if (!password.empty()) cmd += " password " + shellQuote(password);
    std::string out;
    if (runCapture(cmd, out)) return true;
    return failWith(err, out, "nmcli could not start a hotspot on " + interface);
}

bool platformDisconnect(const std::string& interface, std::string* err) {
    std::string out;
    if (runCapture("nmcli device disconnect " + shellQuote(interface), out)) return true;
    return failWith(err, out, "nmcli could not disconnect " + interface);
}

}  // namespace wifiplatform
#endif

// Terse output puts a backslash before a colon or backslash inside a value, so a plain split on
// ":" would break such names. For example, My\:Net:80:WPA2 gives My:Net, 80 and WPA2. There is
// always at least one field, and a trailing colon adds an empty one.
std::vector<std::string> WiFi::splitNmcli(const std::string& line) {
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // A backslash at the very end has nothing to escape and is kept as an ordinary character.
        if (c == '\\' && i + 1 < line.size()) {
            fields.back().push_back(line[++i]);
        } else if (c == ':') {
            fields.emplace_back();
        } else {
            fields.back().push_back(c);
        }
    }
    return fields;
}

std::string WiFi::modeToString(WiFiMode mode) {
    switch (mode) {
        case WiFiMode::Disconnected: return "disconnected";
        case WiFiMode::Client: return "client";
        case WiFiMode::Hotspot: return "hotspot";
        default: return "unknown";
    }
}

// Matching is case-sensitive and reverses modeToString. Other words give Unknown, which setMode
// refuses.
WiFiMode WiFi::modeFromString(const std::string& word) {
    if (word == "client") return WiFiMode::Client;
    if (word == "hotspot") return WiFiMode::Hotspot;
    if (word == "disconnected") return WiFiMode::Disconnected;
    return WiFiMode::Unknown;
}

std::string WiFi::defaultInterface() { return platformDefaultInterface(); }

// When no interface resolves, the result is a default WiFiStatus with mode Unknown and empty
// strings.
WiFiStatus WiFi::status(const std::string& interface) {
    WiFiStatus st;
    std::string name;
    if (!resolveInterface(interface, name, nullptr)) return st;
    st.interfaceName = name;
    st.mode = platformMode(name, &st.ssid);
    std::string ip, mask;
    // A failed lookup leaves the address fields empty but keeps the mode and SSID already found.
    if (EthernetDevice::getInterfaceConfig(name, &ip, &mask)) {
        st.ipAddress = ip;
        st.netmask = mask;
    }
    return st;
}

// Sorting comes before removing duplicates, so the strongest entry for an SSID is the one kept:
// Office at 40 and at 75 yields only the 75. err is set only when no interface resolves.
std::vector<WiFiNetwork> WiFi::scan(const std::string& interface, std::string* err) {
    std::string name;
    if (!resolveInterface(interface, name, err)) return {};
    auto list = platformScan(name);
    std::stable_sort(list.begin(), list.end(),
                     [](const WiFiNetwork& a, const WiFiNetwork& b) { return a.signal > b.signal; });
    std::set<std::string> seen;
    std::vector<WiFiNetwork> result;
    for (auto& n : list)
        if (seen.insert(n.ssid).second) result.push_back(std::move(n));
    return result;
}

bool WiFi::joinNetwork(const std::string& ssid, const std::string& password, const std::string& interface,
                       std::string* err) {
    std::string name;
    // The interface is checked first, so its error wins when the credentials are bad too. Both
    // checks must pass before a command is built.
    if (!resolveInterface(interface, name, err) || !validateCredentials(ssid, password, err)) return false;
    return platformJoin(name, ssid, password, err);
}

bool WiFi::startHotspot(const std::string& ssid, const std::string& password, const std::string& interface,
                        std::string* err) {
    std::string name;
    if (!resolveInterface(interface, name, err) || !validateCredentials(ssid, password, err)) return false;
    return platformHotspot(name, ssid, password, err);
}

bool WiFi::disconnect(const std::string& interface, std::string* err) {
    std::string name;
    if (!resolveInterface(interface, name, err)) return false;
    return platformDisconnect(name, err);
}

// ssid and password are ignored for Disconnected. Unknown is an error, so a result of
// modeFromString can be passed in unchecked.
bool WiFi::setMode(WiFiMode mode, const std::string& ssid, const std::string& password, const std::string& interface,
                   std::string* err) {
    switch (mode) {
        case WiFiMode::Client: return joinNetwork(ssid, password, interface, err);
        case WiFiMode::Hotspot: return startHotspot(ssid, password, interface, err);
        case WiFiMode::Disconnected: return disconnect(interface, err);
        default: setErr(err, "cannot switch a wireless interface to an unknown mode"); return false;
    }
}

WiFiMode WiFi::getMode(const std::string& interface) {
    std::string name;
    if (!resolveInterface(interface, name, nullptr)) return WiFiMode::Unknown;
    return platformMode(name, nullptr);
}

std::string WiFi::getIpAddress(const std::string& interface) {
    std::string name;
    if (!resolveInterface(interface, name, nullptr)) return "";
    std::string ip, mask;
    // The return value is not examined: ip starts empty and comes back as the call leaves it.
    EthernetDevice::getInterfaceConfig(name, &ip, &mask);
    return ip;
}
