/*
 * Turns the settings, the device inventory and the motor values into one JSON text, and takes such
 * a text back in. For export, build gathers the three sources and drops inventory and motor
 * entries that break the import bounds. For import, apply runs problemOf over the parsed document,
 * puts the settings into memory, writes inventory and motor rows, and saves the settings last. The
 * bounds and the address check are shared by both directions, and problemOf skips entries by the
 * same tests as apply, so a change to one side has to be matched on the other.
 */
#include "Utils/Config/Bundle.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utils/Config/Config.h"
#include "devices/VFD.h"
#include "logger/LoggerRead.h"
#include "logger/LoggerWrite.h"
#include "logger/UsbStatus.h"
#include "server/DeviceProfiles.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The device identity: exported for information, never imported.
const std::set<std::string> kInfoKeys{"firmwareVersion", "serialNumber", "model"};

// The system clock, through the record store so that tests can fix it.
long long nowMs() { return Logger::nowMillis(); }

// Cuts the record at each ";" and each piece at its first "=", so a value may itself hold "=".
// "serverPort=8000;model=X" puts serverPort into settings and model into deviceInfo. A piece
// without "=" is passed over, the empty piece after a final ";" ends the loop, and a repeated key
// keeps its last value.
void splitRecord(const std::string& record, json& settings, json& deviceInfo) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = record.find(';', start);
        const bool last = end == std::string::npos;
        const std::string piece = record.substr(start, last ? std::string::npos : end - start);
        if (last && piece.empty()) break;
        const std::size_t eq = piece.find('=');
        if (eq == std::string::npos) {
            if (last) break;
        } else {
            const std::string key = piece.substr(0, eq);
            json& target = kInfoKeys.count(key) ? deviceInfo : settings;
            target[key] = piece.substr(eq + 1);
        }
        if (last) break;
        start = end + 1;
    }
}

// Adds to names rather than replacing it, so that calls for several roots merge into one set. A
// root that is missing or cannot be opened adds nothing, which is the normal case before any motor
// has been logged.
void listDirectories(const fs::path& root, bool followLinks, std::set<std::string>& names) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return;
    // A failed increment(ec) turns the iterator into the end iterator, so a read error ends the
    // loop with the names found so far instead of throwing.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code statEc;
        const fs::file_status st = followLinks ? it->status(statEc) : it->symlink_status(statEc);
        if (!statEc && fs::is_directory(st)) names.insert(it->path().filename().string());
    }
}

// The drive directories under the motor log root, and under the same root on USB storage while
// it holds the logs (the drives' files have moved there). Links are not followed on USB storage.
std::vector<std::string> motorDirectories(const std::string& root) {
    std::set<std::string> names;
    listDirectories(root, true, names);
    const std::string mount = UsbStatus::current().mountPoint;
    // Joining an absolute path with "/" would discard the mount point and list the same root
    // twice, hence the test for a relative root.
    if (!mount.empty() && fs::path(root).is_relative()) listDirectories(fs::path(mount) / root, false, names);
    return {names.begin(), names.end()};  // std::set orders by bytes
}

using MotorMap = std::map<std::string, std::map<std::string, float>>;

// Rebuilds the current values of one drive from its log: motor name, then parameter name, then
// value. Removal is itself a row, with kRemovedMarker as its parameter, so the markers have to be
// collected before any value can be judged.
MotorMap readMotors(const std::string& drive, const std::string& root) {
    using Record = VFD::MotorRecord;
    Logger log(drive, root);
    auto newest = log.peekLogLatest<Record>([](const Record& r) { return r.motorName + "/" + r.parameter; });
    std::unordered_map<std::string, long long> removedAt;
    // A separate pass is needed because a motor's marker may come after its values in the
    // iteration.
    for (const auto& [key, r] : newest)
        if (r.parameter == Record::kRemovedMarker) removedAt[r.motorName] = r.timestamp;
    MotorMap out;
    for (const auto& [key, r] : newest) {
        if (r.parameter == Record::kRemovedMarker) continue;
        auto it = removedAt.find(r.motorName);
        const long long removed = it == removedAt.end() ? 0 : it->second;
        // Only values written after the removal count. With a marker at 500, a row at 500 is
        // dropped and one at 501 is kept, so a motor that was removed and set up again shows just
        // its new parameters. A motor whose rows are all older does not appear at all.
        if (r.timestamp > removed) out[r.motorName][r.parameter] = r.value;
    }
    return out;
}

// A member that is present but not a string counts as missing.
std::string textMember(const json& object, const char* name) {
    // The type is tested first because get<std::string>() throws on a member of another type.
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike textMember, this tells an empty string from a member that is missing or not text.
bool hasText(const json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string();
}

// The motors entries that import takes: objects with text "ip" and "name", both non-empty, and "parameters".
bool usableMotor(const json& entry) {
    // Checking that "parameters" exists here is what lets problemOf and apply call
    // entry.at("parameters") without it throwing. Both use this test, so an entry skipped by the
    // check is skipped by the import too.
    return entry.is_object() && hasText(entry, "ip") && hasText(entry, "name") && entry.contains("parameters") &&
           !textMember(entry, "ip").empty() && !textMember(entry, "name").empty();
}

// Counts bytes, not characters: a name of 200 two-byte UTF-8 letters is 400 bytes and does not
// fit.
bool fits(const std::string& text) { return text.size() <= Bundle::kMaxStringBytes; }

// A name for a console line: never longer than the bound.
std::string shortened(const std::string& text) {
    return fits(text) ? text : text.substr(0, Bundle::kMaxStringBytes) + "...";
}

// Reports on the console only; the export goes on and its text carries no trace of the entry. The
// line is joined first and written by a single insertion.
void leftOut(const std::string& what, const std::string& why) {
    std::cerr << ("Bundle: left out " + what + " of the export: " + why + "\n") << std::flush;
}

// Guards the narrowing to float in apply, since converting a double outside float's range is
// undefined behaviour. 1e39 is a finite double but lies above the float maximum of about 3.4e38,
// so it is refused.
bool fitsAsFloat(double v) {
    return std::isfinite(v) && std::fabs(v) <= static_cast<double>(std::numeric_limits<float>::max());
}

std::string tooMany(const char* section) {
    return std::string("the ") + section + " section has more than " + std::to_string(Bundle::kMaxEntries) + " entries";
}

std::string tooLong(const char* what) {
    return std::string(what) + " longer than " + std::to_string(Bundle::kMaxStringBytes) + " bytes";
}

// Why import refuses this bundle, or "" when every section is within bounds and every address,
// name and value can be stored.
std::string problemOf(const json& doc) {
    // Sizes come first, so that the loops below walk at most kMaxEntries entries of a section. A
    // section holding a plain number or text is not measured, as the import ignores it.
    for (const char* section : {"settings", "removeDevices", "devices", "motors"}) {
        auto it = doc.find(section);
        if (it != doc.end() && (it->is_object() || it->is_array()) && it->size() > Bundle::kMaxEntries)
            return tooMany(section);
    }
    // Each setting is joined into the "key=value;" record: a ";" in either would start another one.
    if (auto it = doc.find("settings"); it != doc.end() && it->is_object()) {
        for (const auto& [key, value] : it->items()) {
            // Identity keys and values that are not strings are never joined into the record, so
            // they need no check.
            if (kInfoKeys.count(key) || !value.is_string()) continue;
            // An "=" in a key would shift the border between key and value: key "a=b" with value
            // "c" joins to "a=b=c", which splits back into "a" and "b=c".
            if (!Config::refusedValue(key).empty() || key.find('=') != std::string::npos)
                return "the settings section has a key that is too long or holds a ';', '=' or a control character";
            if (const std::string why = Config::refusedValue(value.get_ref<const std::string&>()); !why.empty())
                return "settings value of " + key + " " + why;
        }
    }
    if (auto it = doc.find("removeDevices"); it != doc.end() && it->is_array()) {
        // Only the length is bounded here; the text is looked up in the inventory and does not
        // have to be a dotted quad.
        for (const auto& ip : *it)
            if (ip.is_string() && !fits(ip.get_ref<const std::string&>())) return tooLong("removeDevices has an entry");
    }
    if (auto it = doc.find("devices"); it != doc.end() && it->is_array()) {
        for (const auto& entry : *it) {
            if (!entry.is_object() || !hasText(entry, "ip")) continue;
            const std::string ip = textMember(entry, "ip");
            if (!ip.empty() && !Bundle::isDottedQuad(ip))
                return "devices entry has an IP address that is not a dotted-quad IPv4 address: " + shortened(ip);
            for (const char* member : {"name", "driver", "kind"})
                if (!fits(textMember(entry, member))) return tooLong((std::string("devices entry ") + member).c_str());
        }
    }
    if (auto it = doc.find("motors"); it != doc.end() && it->is_array()) {
        for (const auto& entry : *it) {
            if (!usableMotor(entry)) continue;
            const std::string ip = textMember(entry, "ip");
            // The address becomes the name of the drive's log below the motor root, so text such
            // as "../x" must be stopped before a Logger is made from it.
            if (!Bundle::isDottedQuad(ip))
                return "motors entry has an IP address that is not a dotted-quad IPv4 address: " + shortened(ip);
            const std::string name = textMember(entry, "name");
            if (!fits(name)) return tooLong("motors entry name");
            const json& params = entry.at("parameters");
            // Arrays count as well, because items() walks them with their indices as keys: [5, 7]
            // would give the parameters "0" and "1".
            if ((params.is_object() || params.is_array()) && params.size() > Bundle::kMaxEntries)
                return "motor " + name + " has more than " + std::to_string(Bundle::kMaxEntries) + " parameters";
            for (const auto& [param, value] : params.items()) {
                if (!value.is_number()) continue;
                if (!fits(param)) return tooLong(("a parameter name of motor " + name).c_str());
                // Has to run on each number that apply will cast to float; apply itself does not
                // test the range again.
                if (!fitsAsFloat(value.get<double>()))
                    return "motor " + name + " parameter " + param + " is not a finite number: " + value.dump();
            }
        }
    }
    return "";
}

}  // namespace

bool Bundle::isDottedQuad(const std::string& ip) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        int value = 0;
        while (i < ip.size() && ip[i] >= '0' && ip[i] <= '9' && i - start < 3) value = value * 10 + (ip[i++] - '0');
        const std::size_t digits = i - start;
        if (digits == 0 || value > 255 || (digits > 1 && ip[start] == '0')) return false;
        ++parts;
        if (i == ip.size()) return parts == 4;
        if (ip[i] != '.' || parts == 4) return false;
        ++i;
    }
}

// Reads the configuration in memory, so changes that were not yet saved are exported too. The
// caller has to keep config and profiles unchanged until it returns.
std::string Bundle::build(const Config& config, const DeviceProfiles& profiles, const std::string& motorRoot) {
    json doc = json::object();
    doc["talvekBundle"] = kBundleVersion;
    doc["exportedAt"] = nowMs();
    doc["deviceName"] = config.getDeviceName();

    json settings = json::object();
    json deviceInfo = json::object();
    splitRecord(config.exportConfig(), settings, deviceInfo);
    doc["settings"] = std::move(settings);
    doc["deviceInfo"] = std::move(deviceInfo);

    // Whatever import would refuse is left out with a line, so that an export always imports.
    json devices = json::array();
    for (const auto& p : profiles.list()) {
        if (!isDottedQuad(p.ipAddress) || !fits(p.deviceName) || !fits(p.driver) || !fits(p.kind)) {
            leftOut("inventory entry " + shortened(p.ipAddress), "not an IPv4 address or a name too long");
            continue;
        }
        // Tested after the validity check, so entries already left out do not use up the limit.
        // Entry 1025 of the valid ones is the first to be dropped.
        if (devices.size() == kMaxEntries) {
            leftOut("inventory entry " + p.ipAddress, "more than " + std::to_string(kMaxEntries) + " devices");
            continue;
        }
        devices.push_back({{"driver", p.driver}, {"ip", p.ipAddress}, {"kind", p.kind}, {"name", p.deviceName}});
    }
    doc["devices"] = std::move(devices);

    json motors = json::array();
    for (const auto& drive : motorDirectories(motorRoot)) {
        if (!isDottedQuad(drive)) {
            leftOut(motorRoot + "/" + shortened(drive), "not an IPv4 address");
            continue;
        }
        for (const auto& [name, params] : readMotors(drive, motorRoot)) {
            if (!fits(name)) {
                leftOut("motor " + shortened(name) + " of " + drive, "name too long");
                continue;
            }
            // The limit covers the motors of all drives together: with 1000 from the first drive,
            // the second can add 24.
            if (motors.size() == kMaxEntries) {
                leftOut("motor " + name + " of " + drive, "more than " + std::to_string(kMaxEntries) + " motors");
                continue;
            }
            json values = json::object();
            for (const auto& [param, value] : params) {
                // One bad parameter costs only itself. The motor is still exported, even when no
                // parameter remains.
                if (!std::isfinite(value) || !fits(param) || values.size() == kMaxEntries) {
                    leftOut("parameter " + shortened(param) + " of motor " + name + " of " + drive,
                            "not a finite number, a name too long or too many parameters");
                    continue;
                }
                // Widening to double is exact, so a value survives the round trip: 0.1f is written
                // as 0.10000000149011612 and becomes the same float again on import.
                values[param] = static_cast<double>(value);
            }
            motors.push_back({{"ip", drive}, {"name", name}, {"parameters", std::move(values)}});
        }
    }
    doc["motors"] = std::move(motors);

    // Text that is not valid UTF-8 is written with replacement characters rather than failing the export.
    return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

// The order of the steps matters. Refusals for size, syntax, version or content come before any
// change. The settings are then parsed into memory ahead of the inventory and motor writes, so a
// bad integer or port ends the import while no row has been written.
Bundle::Result Bundle::apply(const std::string& text, Config& config, DeviceProfiles& profiles,
                             const std::string& motorRoot) {
    Result result;
    // Measured before parsing, which bounds the memory the parser can be made to use; the limit is
    // 1048576 bytes.
    if (text.size() > kMaxTextBytes) {
        result.error = "bundle is larger than " + std::to_string(kMaxTextBytes) + " bytes";
        return result;
    }
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception& e) {
        // Out-of-range numbers ("2e360") raise out_of_range, not parse_error.
        result.error = std::string("not valid JSON: ") + e.what();
        return result;
    }
    if (!doc.is_object() || !doc.contains("talvekBundle")) {
        result.error = "not a Talvek bundle (no \"talvekBundle\" marker)";
        return result;
    }
    const json& version = doc["talvekBundle"];
    // Unsigned and signed numbers are read apart, because 18446744073709551615 taken as a signed
    // 64-bit number would be -1 and pass as an old version. Zero and negative numbers pass this
    // test and are caught by the one below.
    const bool versionOk = version.is_number_unsigned()  ? version.get<std::uint64_t>() <= 1
                           : version.is_number_integer() ? version.get<std::int64_t>() <= 1
                                                         : false;
    if (!versionOk) {
        result.error = "bundle was written by a newer Talvek than this one";
        return result;
    }
    if (version.get<std::int64_t>() < 1) {
        result.error = "bundle version " + version.dump() + " is below 1";
        return result;
    }

    // Everything is checked before anything changes.
    result.error = problemOf(doc);
    if (!result.error.empty()) return result;
    // The iterator is used again far below, so doc must not be modified in between.
    const auto motorsIt = doc.find("motors");
    const bool hasMotors = motorsIt != doc.end() && motorsIt->is_array();

    // Has to be copied before fromRecord changes the settings, since notSaved puts this copy back.
    const Config::ConfigData before = config.current();
    if (auto it = doc.find("settings"); it != doc.end() && it->is_object()) {
        std::string record;
        for (const auto& [key, value] : it->items()) {
            // Repeats the filter of problemOf: "serverPort": "8000" is taken, while the bare
            // number 8000 is ignored, and a device keeps its own identity.
            if (kInfoKeys.count(key) || !value.is_string()) continue;
            if (!record.empty()) record += ';';
            record += key + "=" + value.get<std::string>();
        }
        // Without a usable setting the values in memory stay as they are, and the save at the end
        // still appends them as a row.
        if (!record.empty()) {
            const int previousPort = config.getServerPort();
            if (!config.fromRecord(record)) {
                result.error = "the settings section could not be parsed";
                return result;
            }
            const int port = config.getServerPort();
            if (port < 1 || port > 65535) {
                config.setServerPort(previousPort);
                result.error = "the settings section has a serverPort outside 1-65535: " + std::to_string(port);
                return result;
            }
        }
    }

    // From here on a write that does not land ends the import; the rows that did land are the
    // newest of their keys, so running the same import again gives the same state.
    auto notSaved = [&](const std::string& what) {
        config.restore(before);
        result.error = what + " could not be saved";
        return result;
    };

    // Removals run before additions, so an address listed in both sections ends up in the
    // inventory with its new data. An address that is not there is no failure, which lets the same
    // bundle be imported twice.
    if (auto it = doc.find("removeDevices"); it != doc.end() && it->is_array()) {
        for (const auto& ip : *it)
            if (ip.is_string() && profiles.remove(ip.get<std::string>()) == DeviceProfiles::Removal::notSaved)
                return notSaved("the inventory");
    }

    if (auto it = doc.find("devices"); it != doc.end() && it->is_array()) {
        for (const auto& entry : *it) {
            if (!entry.is_object() || !hasText(entry, "ip")) continue;
            DeviceProfiles::Profile p;
            p.ipAddress = textMember(entry, "ip");
            p.deviceName = textMember(entry, "name");
            p.driver = textMember(entry, "driver");
            p.kind = textMember(entry, "kind");
            if (!profiles.add(p)) return notSaved("the inventory");
        }
    }

    if (hasMotors) {
        // One time for the whole import, so its motor rows all carry the same timestamp.
        const long long now = nowMs();
        // Grouping by address gives each drive a single append, even when its motors are scattered
        // over the section. A motor without numeric parameters adds no row, and a drive without
        // rows gets no log opened.
        std::map<std::string, std::vector<VFD::MotorRecord>> byDrive;
        for (const auto& entry : *motorsIt) {
            if (!usableMotor(entry)) continue;
            const std::string ip = textMember(entry, "ip");
            const std::string name = textMember(entry, "name");
            for (const auto& [param, value] : entry.at("parameters").items()) {
                if (!value.is_number()) continue;
                VFD::MotorRecord r;
                r.timestamp = now;
                r.motorName = name;
                r.parameter = param;
                r.value = static_cast<float>(value.get<double>());
                byDrive[ip].push_back(std::move(r));
            }
        }
        for (const auto& [ip, rows] : byDrive) {
            Logger log(ip, motorRoot);
            if (!log.appendManyToFile<VFD::MotorRecord>(rows)) return notSaved("the motors of " + ip);
        }
    }

    // Saved last, so the stored settings change only after the inventory and motor rows have
    // landed.
    if (!config.saveConfig()) return notSaved("the settings");
    result.ok = true;
    result.error.clear();
    return result;
}
