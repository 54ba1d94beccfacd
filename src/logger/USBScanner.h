#pragma once
// USB devices as the kernel publishes them: one directory per device under a sysfs root.
// Linux only; the Windows build has no device record and no scanner.
#ifndef _WIN32

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

struct UsbDevice {
  std::string path;
  std::string vendorId;
  std::string productId;
  std::string manufacturer;
  std::string product;
  std::string serial;
  int busnum = -1;
  int devnum = -1;
  int speed = -1;
  bool isHub = false;
};

class UsbScanner {
 public:
  explicit UsbScanner(std::filesystem::path root) : root_(std::move(root)) {}

  static std::optional<std::string> readAttribute(const std::filesystem::path& dir, const char* name);
  static int toInt(const std::optional<std::string>& text);
  static bool iequals(const std::string& a, const std::string& b);
  static std::optional<UsbDevice> parseEntry(const std::filesystem::path& dir);

  bool sysfsAvailable() const;

  // Hands every accepted device to fn. If fn returns bool, false ends the walk.
  template <class Fn>
  void forEachEntry(bool includeHubs, Fn&& fn) const {
    std::error_code ec;
    std::filesystem::directory_iterator it(root_, ec);
    if (ec) return;
    for (const std::filesystem::directory_iterator end; it != end;) {
      auto dev = parseEntry(it->path());
      if (dev && (!dev->isHub || includeHubs)) {
        if constexpr (std::is_same_v<std::invoke_result_t<Fn&, UsbDevice&&>, bool>) {
          if (!fn(std::move(*dev))) return;
        } else {
          fn(std::move(*dev));
        }
      }
      it.increment(ec);
      if (ec) return;
    }
  }

  std::vector<UsbDevice> scan(bool includeHubs) const;
  std::size_t count(bool includeHubs) const;
  bool hasDevices(bool includeHubs) const;
  std::vector<UsbDevice> findByVendorProduct(const std::string& vendor, const std::string& product) const;

 private:
  std::filesystem::path root_;
};

#endif  // _WIN32
