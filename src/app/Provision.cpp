/*
 * Sets up an installation from command-line options: the administrator account in auth.json and
 * the saved settings. All options are parsed before anything is written, so a usage error returns
 * 2 and changes nothing. The working directory is entered next, then the account step and the
 * settings step run independently, and a failure in either makes the exit code 1. The number and
 * boolean parsers are also declared in Modes.h for use elsewhere.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <set>

#include "Utils/Auth/Auth.h"
#include "Utils/Config/Config.h"
#include "app/Modes.h"

namespace {

// Option names without their leading hyphens. runProvision accepts only these as settings, and
// each one needs a matching branch in applySettings.
const std::set<std::string>& settingNames() {
    static const std::set<std::string> kSettingNames = {"device-name",   "server-ip", "server-port", "log-location",
                                                        "log-interval",  "logging",   "log-vfds",    "log-plcs",
                                                        "wifi",          "ethernet",  "bluetooth",   "periodic-scan",
                                                        "scan-interval", "show-plcs", "show-vfds"};
    return kSettingNames;
}

// Checks every kept setting and applies the good ones; false when any value was bad.
bool applySettings(const std::map<std::string, std::string>& settings, Config& config) {
    // Turns false at the first bad value and stays so, while the loop goes on, so that one run
    // reports every bad setting.
    bool good = true;
    for (const auto& [name, value] : settings) {
        // The setters judge these two texts themselves and return false for a value they refuse.
        if (name == "device-name" || name == "server-ip") {
            const bool kept = name == "device-name" ? config.setDeviceName(value) : config.setServerIP(value);
            if (!kept) {
                std::cerr << "--" << name << " " << Config::refusedValue(value) << ".\n";
                good = false;
            }
        } else if (name == "log-location") {
            if (value == "local" || value == "usb") {
                config.setLogLocation(value);
            } else {
                std::cerr << "--log-location must be 'local' or 'usb', got '" << value << "'.\n";
                good = false;
            }
        } else if (name == "server-port" || name == "log-interval" || name == "scan-interval") {
            int number = 0;
            if (!parseWholeNumber(value, number)) {
                std::cerr << "--" << name << " must be a whole number, got '" << value << "'.\n";
                good = false;
            } else if (name == "server-port") {
                // The parser admits any int, so the port range is checked here: 70000 parses but
                // is refused.
                if (number < 1 || number > 65535) {
                    std::cerr << "--server-port must be 1-65535, got " << number << ".\n";
                    good = false;
                } else {
                    config.setServerPort(number);
                }
            } else if (number < 1) {
                std::cerr << "--" << name << " must be at least 1 second.\n";
                good = false;
            } else if (name == "log-interval") {
                config.setLogInterval(number);
            } else {
                config.setScanInterval(number);
            }
        } else {
            // Every name not handled above is taken as a boolean.
            bool flag = false;
            if (!parseBoolean(value, flag)) {
                std::cerr << "--" << name << " must be a boolean, got '" << value << "'.\n";
                good = false;
                // Without this the chain below would apply the default false in place of the
                // unreadable value.
                continue;
            }
            // The chain has no final else, so a name added to settingNames() without a branch here
            // would be accepted and then ignored.
            if (name == "logging")
                config.setLoggingEnabled(flag);
            else if (name == "log-vfds")
                config.setLogVFDs(flag);
            else if (name == "log-plcs")
                config.setLogPLCs(flag);
            else if (name == "wifi")
                config.setWiFiEnabled(flag);
            else if (name == "ethernet")
                config.setEthernetEnabled(flag);
            else if (name == "bluetooth")
                config.setBluetoothEnabled(flag);
            else if (name == "periodic-scan")
                config.setPeriodicScanEnabled(flag);
            else if (name == "show-plcs")
                config.setShowPLCs(flag);
            else if (name == "show-vfds")
                config.setShowVFDs(flag);
        }
    }
    return good;
}

}  // namespace

// On failure value is left as it was, so callers must test the result before using it.
bool parseWholeNumber(const std::string& text, int& value) {
    if (text.empty()) return false;
    // strtoll sets errno on overflow but never clears it, so an old ERANGE would make a good
    // number fail.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // The three tests reject a text without digits, trailing characters as in "80x", and numbers
    // too large for long long.
    if (end == text.c_str() || *end != '\0' || errno == ERANGE) return false;
    // A text such as "3000000000" fits long long but not int, and the cast below would change its
    // value.
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
    value = static_cast<int>(v);
    return true;
}

// Matching is exact, so "True" is refused. On false, value is left untouched.
bool parseBoolean(const std::string& text, bool& value) {
    if (text == "1" || text == "true" || text == "yes" || text == "on") {
        value = true;
        return true;
    }
    if (text == "0" || text == "false" || text == "no" || text == "off") {
        value = false;
        return true;
    }
    return false;
}

// This text is kept by hand and not built from settingNames(), so a new option has to be added in
// both places.
void printProvisionUsage(std::ostream& out) {
    out << "Usage: main --provision [options]\n"
           "\n"
           "Writes auth.json and the saved configuration, then exits. Run by the\n"
           "installer; safe to re-run to change settings on an existing install.\n"
           "\n"
           "  --work-dir <path>       Directory holding Logs/ and auth.json\n"
           "  --admin-user <name>     Admin account name (default: admin)\n"
           "  --create-user           Allow --admin-user to name an account that does\n"
           "                          not exist yet, when others already do\n"
           "  --admin-password <pw>   Admin password; '-' reads one line from stdin.\n"
           "                          Falls back to $TALVEK_ADMIN_PASSWORD. Without\n"
           "                          any of these, auth.json is left alone.\n"
           "  --device-name <name>    Friendly name shown in the UI\n"
           "  --server-ip <ip>        Address the web UI binds to (0.0.0.0 = all)\n"
           "  --server-port <port>    TCP port for the web UI and WebSocket\n"
           "  --log-location <where>  local | usb\n"
           "  --log-interval <secs>   Seconds between telemetry flushes\n"
           "  --logging <bool>        Enable telemetry logging\n"
           "  --log-vfds <bool>       Log VFD telemetry (under --logging)\n"
           "  --log-plcs <bool>       Log PLC tag samples (under --logging)\n"
           "  --wifi <bool>           Enable Wi-Fi\n"
           "  --ethernet <bool>       Enable Ethernet discovery\n"
           "  --bluetooth <bool>      Enable the Bluetooth RFCOMM interface\n"
           "  --periodic-scan <bool>  Re-scan for devices while running\n"
           "  --scan-interval <secs>  Seconds between periodic scans\n"
           "  --show-plcs <bool>      List PLCs in the UI\n"
           "  --show-vfds <bool>      List VFDs in the UI\n"
           "\n"
           "<bool> accepts 1/0, true/false, yes/no, on/off.\n"
           "\n"
           "Prefer stdin or the environment for the password: a command line is\n"
           "readable by every account on a Windows box and shows up in ps on Linux.\n";
}

int runProvision(const std::vector<std::string>& args) {
    std::string workDir;
    std::string user = "admin";
    bool allowNewAccount = false;
    std::string password;
    bool passwordGiven = false;
    std::map<std::string, std::string> settings;

    // Arguments are handled from left to right, so a help option returns 0 at once unless an
    // earlier argument has already failed.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            printProvisionUsage(std::cout);
            return 0;
        }
        if (!startsWithTwoHyphens(arg)) {
            std::cerr << "Unexpected argument '" << arg << "'.\n";
            printProvisionUsage(std::cout);
            return 2;
        }
        // The one option besides help that takes no value, so it must be handled before the check
        // that a value follows.
        if (arg == "--create-user") {
            allowNewAccount = true;
            continue;
        }
        if (i + 1 >= args.size()) {
            std::cerr << arg << " needs a value.\n";
            return 2;
        }
        const std::string name = arg.substr(2);
        // Advancing i here keeps the loop from reading the value as an option. The value is taken
        // as it stands, even when it begins with a hyphen, which is how "-" reaches the password
        // branch.
        const std::string& value = args[++i];
        if (name == "work-dir") {
            workDir = value;
        } else if (name == "admin-user") {
            user = value;
        } else if (name == "admin-password") {
            if (value == "-") {
                std::string line;
                if (!std::getline(std::cin, line)) {
                    std::cerr << "--admin-password - was given but stdin was empty.\n";
                    return 2;
                }
                // getline removes only the newline, so input with Windows line endings would
                // otherwise leave a carriage return at the end of the password.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                password = line;
            } else {
                password = value;
            }
            // Set even for an empty password, so an explicit option always keeps the environment
            // variable from being consulted.
            passwordGiven = true;
        } else if (settingNames().count(name) != 0) {
            // A repeated option overwrites the earlier value, so the last one counts.
            settings[name] = value;
        } else {
            std::cerr << "Unknown option '" << arg << "'.\n";
            printProvisionUsage(std::cout);
            return 2;
        }
    }

    // Must come before the account step, because auth.json is opened by a relative name. A failure
    // returns before anything is written.
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) {
        std::cerr << "Cannot enter '" << workDir << "': " << std::strerror(errno) << "\n";
        return 1;
    }

    // Counts failed steps instead of returning, so the settings are still tried after the account
    // step fails.
    int failures = 0;
    if (!passwordGiven) {
        const char* fromEnvironment = std::getenv("TALVEK_ADMIN_PASSWORD");
        // A variable that is set but empty counts as not given.
        if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
            password = fromEnvironment;
            passwordGiven = true;
        }
    }
    if (passwordGiven) {
        Auth& auth = Auth::instance();
        try {
            // The accounts are loaded before provisionAdmin runs, and a failed load skips it.
            if (!auth.init("auth.json")) {
                std::cerr << "[Auth] Could not load auth.json.\n";
                ++failures;
            } else if (!auth.provisionAdmin(user, password, allowNewAccount)) {
                ++failures;
            }
        } catch (const std::exception& e) {
            // The random source or the key derivation failed.
            std::cerr << "[Auth] " << e.what() << "\n";
            ++failures;
        }
    } else {
        // Not counted as a failure, so a run that changes only settings can still return 0.
        std::cout << "[Auth] No password supplied; leaving auth.json alone.\n";
    }

    // Without any setting option no Config is created and the saved configuration is not
    // rewritten.
    if (!settings.empty()) {
        Config config;
        // The short circuit means saveConfig() runs only when every value was good, so one bad
        // setting keeps the good ones from being saved by it.
        if (!applySettings(settings, config) || !config.saveConfig()) ++failures;
    }

    // Exit code 1 does not mean that nothing changed: the account may have been written before a
    // setting was refused.
    if (failures > 0) {
        std::cerr << "Provisioning failed.\n";
        return 1;
    }
    std::cout << "Provisioning complete.\n";
    return 0;
}
