/*
 * Builds device records from directories that hold one small file per attribute. parseEntry turns
 * a directory into a record or rejects it, forEachEntry drives it over the root, and scan collects
 * and sorts the results. Counting and searching go through scan, while hasDevices stops at the
 * first hit. Nothing is cached, so each call reads the files again.
 */
#include "logger/USBScanner.h"

#ifndef _WIN32

#include <cctype>
#include <climits>
#include <fstream>

// Takes the first line only. A file that is missing or empty gives no value, but a blank line
// gives an empty string.
std::optional<std::string> UsbScanner::readAttribute(const std::filesystem::path& dir, const char* name) {
  std::ifstream in(dir / name);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// Returns -1 for absent text, no digits or a value outside int. Parsing stops at the first
// character after the digits, so "1.5" gives 1.
int UsbScanner::toInt(const std::optional<std::string>& text) {
  if (!text || text->empty()) return -1;
  const std::string& s = *text;
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  long long value = 0;
  bool digits = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    digits = true;
    value = value * 10 + (s[i] - '0');
    // Stops long before the sum can overflow. One above INT_MAX passes, so that "-2147483648"
    // still parses; without the minus sign the range test below rejects it.
    if (value > static_cast<long long>(INT_MAX) + 1) return -1;
  }
  if (!digits) return -1;
  if (negative) value = -value;
  if (value < INT_MIN || value > INT_MAX) return -1;
  return static_cast<int>(value);
}

bool UsbScanner::iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::optional<UsbDevice> UsbScanner::parseEntry(const std::filesystem::path& dir) {
  auto vendor = readAttribute(dir, "idVendor");
  auto product = readAttribute(dir, "idProduct");
  // Both ids are required for a device; the remaining attributes may be missing.
  if (!vendor || !product) return std::nullopt;
  UsbDevice d;
  d.path = dir.string();
  d.vendorId = *vendor;
  d.productId = *product;
  d.manufacturer = readAttribute(dir, "manufacturer").value_or("");
  d.product = readAttribute(dir, "product").value_or("");
  d.serial = readAttribute(dir, "serial").value_or("");
  d.busnum = toInt(readAttribute(dir, "busnum"));
  d.devnum = toInt(readAttribute(dir, "devnum"));
  d.speed = toInt(readAttribute(dir, "speed"));
  // Hubs with another vendor id count as ordinary devices.
  d.isHub = iequals(d.vendorId, "1d6b");
  return d;
}

bool UsbScanner::sysfsAvailable() const {
  std::error_code ec;
  return std::filesystem::is_directory(root_, ec);
}

std::vector<UsbDevice> UsbScanner::scan(bool includeHubs) const {
  std::vector<UsbDevice> out;
  forEachEntry(includeHubs, [&](UsbDevice&& d) { out.push_back(std::move(d)); });
  // Bus 1 device 9 comes before bus 2 device 1; unknown numbers, being -1, come first.
  std::sort(out.begin(), out.end(), [](const UsbDevice& a, const UsbDevice& b) {
    return a.busnum != b.busnum ? a.busnum < b.busnum : a.devnum < b.devnum;
  });
  return out;
}

std::size_t UsbScanner::count(bool includeHubs) const { return scan(includeHubs).size(); }

bool UsbScanner::hasDevices(bool includeHubs) const {
  bool found = false;
  forEachEntry(includeHubs, [&](UsbDevice&&) {
    found = true;
    // Returning false ends the walk in forEachEntry.
    return false;
  });
  return found;
}

std::vector<UsbDevice> UsbScanner::findByVendorProduct(const std::string& vendor, const std::string& product) const {
  std::vector<UsbDevice> out;
  for (auto& d : scan(true)) {
    if (iequals(d.vendorId, vendor) && iequals(d.productId, product)) out.push_back(std::move(d));
  }
  return out;
}

#endif  // _WIN32
