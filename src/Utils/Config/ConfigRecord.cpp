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

void applyPair(D& d, const std::string& piece) {
    const std::size_t eq = piece.find('=');
    if (eq == std::string::npos) return;
    const std::string key = piece.substr(0, eq);
    const std::string value = piece.substr(eq + 1);
    for (const auto& s : kSettings) {
        if (key == s.key) {
            std::visit(Applier{d, value}, s.member);
            return;
        }
    }
}

}  // namespace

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
    try {
        std::size_t start = 0;
        while (start < record.size()) {
            std::size_t end = record.find(';', start);
            if (end == std::string::npos) end = record.size();
            applyPair(*this, record.substr(start, end - start));
            start = end + 1;
        }
        return true;
    } catch (const std::exception& e) {
        std::cerr << "Config: failed to parse record: " << e.what() << "\n";
        return false;
    }
}
