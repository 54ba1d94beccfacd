// The settings record: "key=value" pairs joined by ";", with no quoting or escaping.

#include <iostream>
#include <string>
#include <variant>

#include "Utils/Config/Config.h"

namespace {

using D = Config::ConfigData;
using Member = std::variant<std::string D::*, int D::*, bool D::*>;

struct Setting {
    const char* key;
    Member member;
};

// Declaration order, which is the order of the record.
const Setting kSettings[] = {
    {"deviceName", &D::deviceName},
    {"serverIP", &D::serverIP},
    {"serverPort", &D::serverPort},
    {"isLoggingEnabled", &D::isLoggingEnabled},
    {"logLocation", &D::logLocation},
    {"logInterval", &D::logInterval},
    {"doWhatWhenFull", &D::doWhatWhenFull},
    {"logVFDs", &D::logVFDs},
    {"logPLCs", &D::logPLCs},
    {"showPLCs", &D::showPLCs},
    {"showVFDs", &D::showVFDs},
    {"enableWiFi", &D::enableWiFi},
    {"enableEthernet", &D::enableEthernet},
    {"enableBluetooth", &D::enableBluetooth},
    {"enablePeriodicScan", &D::enablePeriodicScan},
    {"scanInterval", &D::scanInterval},
    {"firmwareVersion", &D::firmwareVersion},
    {"serialNumber", &D::serialNumber},
    {"model", &D::model},
};

struct Writer {
    const D& d;
    std::string operator()(std::string D::*m) const { return d.*m; }
    std::string operator()(int D::*m) const { return std::to_string(d.*m); }
    std::string operator()(bool D::*m) const { return d.*m ? "1" : "0"; }
};

// std::stoi: leading blanks, a sign, digits up to the first non-digit; throws "stoi" when there are
// no digits or the value leaves the 32-bit range.
struct Applier {
    D& d;
    const std::string& value;
    void operator()(std::string D::*m) const { d.*m = value; }
    void operator()(int D::*m) const { d.*m = std::stoi(value); }
    void operator()(bool D::*m) const { d.*m = value == "1"; }
};

void applyPair(D& d, const std::string& key, const std::string& value) {
    for (const auto& s : kSettings) {
        if (key == s.key) {
            std::visit(Applier{d, value}, s.member);
            return;
        }
    }
}

// Calls visit(key, value) for each piece of a record that has a "=".
template <typename Visit>
void eachPair(const std::string& record, Visit visit) {
    std::size_t start = 0;
    while (start < record.size()) {
        std::size_t end = record.find(';', start);
        if (end == std::string::npos) end = record.size();
        const std::string piece = record.substr(start, end - start);
        if (const std::size_t eq = piece.find('='); eq != std::string::npos)
            visit(piece.substr(0, eq), piece.substr(eq + 1));
        start = end + 1;
    }
}

std::string tooLong() { return "longer than " + std::to_string(Config::kMaxValueBytes) + " bytes"; }

}  // namespace

std::string Config::refusedValue(const std::string& value) {
    if (value.size() > kMaxValueBytes) return tooLong();
    for (const unsigned char c : value)
        if (c == ';' || c < 0x20 || c == 0x7f) return "holds a ';' or a control character";
    return "";
}

// The rule of values given on their own holds here too: a value saved from a record is exported in
// bundles, and a bundle that holds one import would refuse must never be written.
std::string Config::refusedRecord(const std::string& record) {
    std::string why;
    eachPair(record, [&](const std::string& key, const std::string& value) {
        if (!why.empty()) return;
        const std::string problem = refusedValue(value);
        if (problem.empty()) return;
        bool known = false;
        for (const auto& s : kSettings) known = known || key == s.key;
        why = (known ? key : std::string("a value")) + " " + problem;
    });
    return why;
}

std::string Config::ConfigData::toRecord() const {
    std::string out;
    for (const auto& s : kSettings) {
        if (!out.empty()) out += ';';
        out += s.key;
        out += '=';
        out += std::visit(Writer{*this}, s.member);
    }
    return out;
}

bool Config::ConfigData::applyRecord(const std::string& record) {
    if (const std::string why = Config::refusedRecord(record); !why.empty()) {
        std::cerr << "Config: refused record: " << why << "\n";
        return false;
    }
    try {
        eachPair(record, [this](const std::string& key, const std::string& value) { applyPair(*this, key, value); });
        return true;
    } catch (const std::exception& e) {
        std::cerr << "Config: failed to parse record: " << e.what() << "\n";
        return false;
    }
}
