#pragma once

#include <string>
#include <vector>

#include "network/DeviceData.h"

// One device type that discovered product names are matched against.
struct ItemMap {
    std::string name;                   // upper-case type name; not used for matching
    std::string type;                   // "AB525" or "PLC": the object and driver of a match
    std::vector<std::string> keywords;  // a product name containing one (ASCII case ignored) is of this type
};

// The two entries of the device table, drive first.
std::vector<ItemMap> makeDeviceTable();

// True when `part` occurs in `text`, both lowered byte by byte in the "C" locale; an empty part
// occurs in every non-empty text.
bool containsIgnoreCase(const std::string& text, const std::string& part);

// The product name, or the address when the name is empty.
std::string displayName(const DeviceData& answer);

struct DeviceMatch {
    const ItemMap* item = nullptr;  // null: no entry matched
    std::string keyword;            // the keyword that matched
};

// The first entry, in table order, one of whose keywords (in order) the display name contains.
DeviceMatch matchDevice(const std::vector<ItemMap>& table, const DeviceData& answer);

// "PLC" for the controller type, "VFD" otherwise.
std::string deviceKind(const ItemMap& item);
