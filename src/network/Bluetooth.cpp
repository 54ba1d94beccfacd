/*
 * Drives the host's Bluetooth adapter by running bluetoothctl and sdptool as shell commands and
 * judging them by their result or by the text they print. makeConnectable is the whole bring-up
 * and calls the single steps in order: power, name, visibility, serial service record.
 * isSafeShellToken and parsePaired work on text alone, which is why they sit outside the platform
 * guards.
 */
#include "network/Bluetooth.h"

#include "network/HostCommand.h"

#include <iostream>

namespace {

#ifndef _WIN32
bool run(const std::string& command) { return hostcmd::runCommand(command, nullptr); }

// Standard output only: the group keeps the tool's own error redirection in force.
std::string capture(const std::string& command) {
    // The command's result is dropped: callers judge by the text, and a failed tool simply leaves
    // nothing to find.
    std::string out;
    hostcmd::runCommand("{ " + command + "; }", &out);
    return out;
}
#endif

// Six two-digit pairs and five colons: 12 + 5.
constexpr std::size_t kAddressLength = 17;

}  // namespace

// Quotes, '$', ';', line breaks and bytes above 0x7F match none of the ranges, so a name with an
// accented letter is refused whole, not trimmed.
bool Bluetooth::isSafeShellToken(const std::string& text) {
    if (text.empty() || text.size() > 64 || text.front() == ' ' || text.back() == ' ') return false;
    for (unsigned char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
                  c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

#ifndef _WIN32
// bluetoothctl and sdptool on Linux; the Windows bodies report no adapter.
bool Bluetooth::powerOn() { return run("bluetoothctl power on >/dev/null 2>&1"); }

bool Bluetooth::setDeviceName(const std::string& name) {
    if (!isSafeShellToken(name)) return false;
    return run("bluetoothctl system-alias " + hostcmd::shellQuote(name) + " >/dev/null 2>&1");
}

// Both commands run even when the first fails; the results are combined only at the end.
bool Bluetooth::setDiscoverable(bool on) {
    const std::string word = on ? "on" : "off";
    bool pairable = run("bluetoothctl pairable " + word + " >/dev/null 2>&1");
    bool discoverable = run("bluetoothctl discoverable " + word + " >/dev/null 2>&1");
    // A timeout of 0 keeps the adapter visible without limit. Its result does not count towards
    // the return value.
    if (on) run("bluetoothctl discoverable-timeout 0 >/dev/null 2>&1");
    return pairable && discoverable;
}

bool Bluetooth::adapterAvailable() {
    return capture("bluetoothctl list 2>/dev/null").find("Controller") != std::string::npos;
}

std::string Bluetooth::adapterAddress() {
    const std::string out = capture("bluetoothctl list 2>/dev/null");
    const std::string key = "Controller ";
    auto pos = out.find(key);
    if (pos == std::string::npos) return "";
    pos += key.size();
    // The character after the address must be a space. With the key at index 0, the address fills
    // 11 to 27 and index 28 is checked.
    if (pos + kAddressLength >= out.size() || out[pos + kAddressLength] != ' ') return "";
    return out.substr(pos, kAddressLength);
}
#endif

std::vector<BluetoothDeviceData> Bluetooth::parsePaired(const std::string& out) {
    std::vector<BluetoothDeviceData> devices;
    const std::string key = "Device ";
    std::size_t pos = 0;
    while ((pos = out.find(key, pos)) != std::string::npos) {
        pos += key.size();
        auto space = out.find(' ', pos);
        // Anything but exactly 17 characters before the space is no address. pos is already past
        // the key, so the search still moves on.
        if (space == std::string::npos || space - pos != kAddressLength) continue;
        auto end = out.find('\n', space + 1);
        if (end == std::string::npos) end = out.size();
        devices.push_back({out.substr(pos, kAddressLength), out.substr(space + 1, end - space - 1)});
        pos += kAddressLength;
    }
    return devices;
}

#ifndef _WIN32
std::vector<BluetoothDeviceData> Bluetooth::pairedDevices() {
    std::string out = capture("bluetoothctl devices Paired 2>/dev/null");
    // Tries the other spelling of the command when the first lists no device; with nothing paired,
    // both run.
    if (out.find("Device ") == std::string::npos) out = capture("bluetoothctl paired-devices 2>/dev/null");
    return parsePaired(out);
}

bool Bluetooth::registerSerialService(int channel) {
    if (channel < 1 || channel > 30) return false;
    return run("sdptool add --channel=" + std::to_string(channel) + " SP >/dev/null 2>&1");
}

bool Bluetooth::makeConnectable(const std::string& name, int channel) {
    if (!powerOn()) {
        std::cerr << "[Bluetooth] no adapter (bluetoothctl power on failed)\n" << std::flush;
        return false;
    }
    // A refused or failed name is not fatal: the adapter keeps the alias it has.
    setDeviceName(name);
    if (!setDiscoverable(true)) {
        std::cerr << "[Bluetooth] could not make adapter discoverable\n" << std::flush;
        return false;
    }
    // Only a warning, since a peer that already knows the channel can connect without the record.
    if (!registerSerialService(channel))
        std::cerr << "[Bluetooth] SDP record not published - is bluetoothd running with -C (compat)?\n" << std::flush;
    return true;
}
#endif
