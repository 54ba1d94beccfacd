/*
 * Keeps one storage snapshot for the process and scans again once it is a second old. current
 * answers from the cache or falls through to refresh, which scans and stores the result with its
 * time. The cached values share detail::mutex, while the replaceable platform object, which
 * supplies the clock, has a mutex of its own.
 */
#include "logger/UsbStatus.h"

#include <utility>

namespace UsbStatus {
namespace {

std::mutex& platformMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Platform>& platformSlot() {
  static std::shared_ptr<Platform> slot = std::make_shared<Platform>();
  return slot;
}

}  // namespace

// The caller shares ownership, so its platform stays alive even if setPlatform swaps it meanwhile.
std::shared_ptr<Platform> platform() {
  std::lock_guard<std::mutex> lock(platformMutex());
  return platformSlot();
}

void setPlatform(std::shared_ptr<Platform> replacement) {
  // Null brings back the default platform.
  if (!replacement) replacement = std::make_shared<Platform>();
  std::lock_guard<std::mutex> lock(platformMutex());
  platformSlot() = std::move(replacement);
}

Snapshot current() {
  const auto now = platform()->now();
  {
    // The block releases this lock before refresh, which takes the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(detail::mutex());
    if (detail::everScanned() && now - detail::scannedAt() <= std::chrono::nanoseconds(999'999'999)) {
      return detail::cached();
    }
  }
  return refresh();
}

Snapshot refresh() {
  // Scanned without the lock, so a slow scan does not hold up readers of the cache. Of two
  // overlapping scans, the last to store wins.
  Snapshot fresh = detail::scan();
  auto when = platform()->now();
  std::lock_guard<std::mutex> lock(detail::mutex());
  detail::cached() = fresh;
  detail::scannedAt() = when;
  detail::everScanned() = true;
  return fresh;
}

std::string statusReply(const Snapshot& s) {
  return "usbStatus:" + std::string(s.storagePresent ? "1" : "0") + "," + std::to_string(s.deviceCount) + "," +
         std::to_string(s.capacityBytes) + "," + std::to_string(s.availableBytes) + "," + s.mountPoint;
}

namespace detail {

std::mutex& mutex() {
  static std::mutex m;
  return m;
}

Snapshot& cached() {
  static Snapshot s;
  return s;
}

std::chrono::steady_clock::time_point& scannedAt() {
  static std::chrono::steady_clock::time_point t;
  return t;
}

bool& everScanned() {
  static bool b = false;
  return b;
}

std::string decodeMountField(const std::string& field) {
  auto octal = [&](std::size_t k) { return field[k] >= '0' && field[k] <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Needs a backslash and three octal digits: \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space.
    // Anything shorter is copied unchanged.
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      out.push_back(static_cast<char>(static_cast<unsigned char>(v & 0xff)));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

std::string underRoot(const std::filesystem::path& root, const std::string& absolute) {
  if (root.empty() || root == root.root_path()) return absolute;
  // The leading slash must go, since joining an absolute path would discard the root: /tmp/x and
  // /media/a give /tmp/x/media/a.
  return (root / std::filesystem::path(absolute).relative_path()).string();
}

}  // namespace detail
}  // namespace UsbStatus
