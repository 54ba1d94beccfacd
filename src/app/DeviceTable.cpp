/*
 * Chooses the device type for a discovered product by searching its display name for each table
 * keyword, the first hit winning.
 */
#include "app/DeviceTable.h"

#include <cctype>

std::vector<ItemMap> makeDeviceTable() {
    return {
        {"POWERFLEX525", "AB525", {"powerflex"}},
        {"COMPACTLOGIX", "PLC", {"logix", "L32"}},
    };
}

bool containsIgnoreCase(const std::string& text, const std::string& part) {
    auto lower = [](std::string s) {
        // tolower is undefined for negative values other than EOF, hence the cast to unsigned
        // char.
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    if (text.empty()) return false;
    return lower(text).find(lower(part)) != std::string::npos;
}

std::string displayName(const DeviceData& answer) { return answer.name.empty() ? answer.ipAddress : answer.name; }

// The match points into `table`, so the table must outlive it and stay unchanged.
DeviceMatch matchDevice(const std::vector<ItemMap>& table, const DeviceData& answer) {
    const std::string name = displayName(answer);
    for (const auto& item : table)
        for (const auto& keyword : item.keywords)
            if (containsIgnoreCase(name, keyword)) return {&item, keyword};
    return {};
}

std::string deviceKind(const ItemMap& item) { return item.type == "PLC" ? "PLC" : "VFD"; }
