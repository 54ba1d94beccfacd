#pragma once
// Removable USB storage: whether it is there, where it is mounted, how big it is.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

namespace UsbStatus {

struct Snapshot {
  bool storagePresent = false;
  std::uint64_t deviceCount = 0;  // root hubs not counted
  std::string mountPoint;         // empty while not mounted
  std::uint64_t capacityBytes = 0;
  std::uint64_t availableBytes = 0;

  bool operator==(const Snapshot&) const = default;
};

// Everything the storage code needs of the host. The default object talks to the real system;
// tests install their own before the first log is opened, so no test ever mounts or reads the real /sys.
class Platform {
 public:
  virtual ~Platform() = default;
  // Directory under which "sys", "proc" and "media" are looked up; "/" on a real host.
  virtual std::filesystem::path root() const;
  // Return 0 or an errno value.
  virtual int mount(const std::string& source, const std::string& target, const std::string& type, unsigned long flags);
  virtual int umount2(const std::string& target, int flags);
  virtual std::filesystem::space_info space(const std::filesystem::path& path, std::error_code& ec);
  virtual std::chrono::steady_clock::time_point now() const;
  // Rename that never replaces an existing destination; 0 or an errno value.
  virtual int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
  // Copies into a new file (never onto an existing one or a symbolic link) and syncs it; throws on failure.
  virtual void copySynced(const std::filesystem::path& from, const std::filesystem::path& to);
};

std::shared_ptr<Platform> platform();
void setPlatform(std::shared_ptr<Platform> replacement);

// The cached snapshot while it is younger than one second, else a fresh scan.
Snapshot current();
// Scans now and stores the result.
Snapshot refresh();

// Reply text of the usbStatus command.
std::string statusReply(const Snapshot& snapshot);

namespace detail {

inline constexpr const char* kOwnMountPoint = "/media/talvek-usb";

std::mutex& mutex();
Snapshot& cached();
std::chrono::steady_clock::time_point& scannedAt();
bool& everScanned();

// Platform-specific: Linux reads sysfs and may mount or unmount; Windows returns an empty snapshot.
Snapshot scan();
std::string firstRemovablePartition();
std::string findRemovableMount();
bool isRemovableBlockDevice(const std::string& devicePath);

// A mount-table field with its \ooo escapes replaced by the bytes they stand for.
std::string decodeMountField(const std::string& field);
// An absolute host path as seen under the platform root.
std::string underRoot(const std::filesystem::path& root, const std::string& absolute);

}  // namespace detail
}  // namespace UsbStatus
