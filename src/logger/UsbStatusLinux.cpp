// Linux bodies of the storage platform and of the USB scan: sysfs, the mount table, mount(2).
#ifndef _WIN32

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "logger/USBScanner.h"
#include "logger/UsbStatus.h"

namespace fs = std::filesystem;

namespace UsbStatus {
namespace {

// Tried in this order; the first that mounts (or finds the target busy) ends the attempts.
constexpr std::array<const char*, 7> kFileSystems = {"vfat", "exfat", "ext4", "ext3", "ext2", "ntfs3", "ntfs"};

// A stick is untrusted: nothing on it may run, act as a device or raise privileges.
constexpr unsigned long kMountFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME;

// False for a file that cannot be opened as well as for text that is not a number, so a missing
// sysfs attribute counts as "not removable" at both call sites. Use value only after a true
// result.
bool readOneInt(const fs::path& file, int& value) {
  std::ifstream in(file);
  return static_cast<bool>(in >> value);
}

// A string shorter than the prefix compares unequal, so no length check is needed: "s" does not
// start with "sd".
bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

[[noreturn]] void throwErrno(int err, const std::string& what) {
  throw std::system_error(err, std::system_category(), what);
}

// Owns one descriptor and closes it on scope exit, including when throwErrno unwinds. Copying is
// deleted because two owners would close the same number twice. A negative value, from a failed
// open, is held but not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// write(2) may take fewer bytes than asked, so the loop moves on by what was accepted: 4096 taken
// of 65536 leaves 61440 for the next round.
void writeAll(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "write " + path);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Sets created only once the exclusive open has succeeded, so a caller that catches an exception
// can tell whether the file at the destination is its own to remove.
void copyContents(const fs::path& from, const fs::path& to, bool& created) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throwErrno(errno, "open " + from.string());
  // O_EXCL makes an existing name, even a symbolic link, fail with EEXIST instead of being
  // overwritten.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) throwErrno(errno, "create " + to.string());
  created = true;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "read " + from.string());
    }
    if (n == 0) break;
    writeAll(out.get(), buf.data(), static_cast<std::size_t>(n), to.string());
  }
  // Write errors can surface as late as fsync or close, so both results are checked; ignoring them
  // could pass off an incomplete copy as a good one.
  if (::fsync(out.get()) != 0) throwErrno(errno, "fsync " + to.string());
  // release() comes first so that the destructor does not close the same number again.
  if (::close(out.release()) != 0) throwErrno(errno, "close " + to.string());
  // The new directory entry must be durable too before the source goes.
  fs::path dir = to.has_parent_path() ? to.parent_path() : fs::path(".");
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) throwErrno(errno, "open " + dir.string());
  // EINVAL is tolerated because some file systems cannot sync a directory. Other errors throw, and
  // copySynced then removes the finished copy.
  if (::fsync(d.get()) != 0 && errno != EINVAL) throwErrno(errno, "fsync " + dir.string());
}

}  // namespace

fs::path Platform::root() const { return "/"; }

// Failures come back as the errno value itself, so callers test the result and not the global
// errno.
int Platform::mount(const std::string& source, const std::string& target, const std::string& type,
                    unsigned long flags) {
  return ::mount(source.c_str(), target.c_str(), type.c_str(), flags, nullptr) == 0 ? 0 : errno;
}

int Platform::umount2(const std::string& target, int flags) {
  return ::umount2(target.c_str(), flags) == 0 ? 0 : errno;
}

fs::space_info Platform::space(const fs::path& path, std::error_code& ec) { return fs::space(path, ec); }

std::chrono::steady_clock::time_point Platform::now() const { return std::chrono::steady_clock::now(); }

// The kernel checks for the destination and renames in one step, so an existing file gives EEXIST
// and is not replaced.
int Platform::renameNoReplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // A kernel without renameat2 is treated like a file system without RENAME_NOREPLACE: copy instead.
  return errno == ENOSYS ? EINVAL : errno;
}

void Platform::copySynced(const fs::path& from, const fs::path& to) {
  bool created = false;
  try {
    copyContents(from, to, created);
  } catch (...) {
    // Leave no partial copy behind, but never remove a file someone else made.
    if (created) ::unlink(to.c_str());
    throw;
  }
}

namespace detail {

// Looks for a partition first, then for an existing mount of removable storage, and mounts one
// itself only if there is none. Each early return leaves the later fields at their defaults.
Snapshot scan() {
  Snapshot snap;
  auto host = platform();
  const fs::path root = host->root();

  UsbScanner scanner(root / "sys/bus/usb/devices");
  if (scanner.sysfsAvailable()) snap.deviceCount = scanner.count(false);

  const std::string partition = firstRemovablePartition();
  snap.storagePresent = !partition.empty();
  const std::string ownMount = underRoot(root, kOwnMountPoint);
  if (partition.empty()) {
    // With no partition left, a mount from an earlier scan may remain. MNT_DETACH takes it out of
    // the tree even while files on it are open. The result is ignored, since usually nothing is
    // mounted there.
    host->umount2(ownMount, MNT_DETACH);
    return snap;
  }

  snap.mountPoint = findRemovableMount();
  if (snap.mountPoint.empty()) {
    std::error_code ec;
    fs::create_directories(ownMount, ec);
    bool attempted = false;
    for (const char* type : kFileSystems) {
      // EBUSY also ends the loop, as another type would meet the same busy target.
      int err = host->mount(partition, ownMount, type, kMountFlags);
      if (err == 0 || err == EBUSY) {
        attempted = true;
        break;
      }
    }
    // The mount table, not the return code, decides which path is reported.
    if (attempted) snap.mountPoint = findRemovableMount();
  }
  // Here storagePresent is true with an empty mountPoint: a partition was seen but is not mounted.
  if (snap.mountPoint.empty()) return snap;

  std::error_code ec;
  auto info = host->space(snap.mountPoint, ec);
  if (!ec) {
    snap.capacityBytes = info.capacity;
    snap.availableBytes = info.available;
  }
  return snap;
}

// Takes the first removable sd disk in directory order and its smallest partition name as text:
// sda1 wins over sda2, but sda10 would also sort before sda2. A disk without partitions is
// returned whole, as /dev/sda.
std::string firstRemovablePartition() {
  const fs::path block = platform()->root() / "sys/block";
  std::error_code ec;
  fs::directory_iterator it(block, ec);
  if (ec) return {};
  for (const fs::directory_iterator end; it != end;) {
    const std::string disk = it->path().filename().string();
    int removable = 0;
    if (startsWith(disk, "sd") && readOneInt(it->path() / "removable", removable) && removable == 1) {
      std::string best;
      std::error_code lec;
      fs::directory_iterator child(it->path(), lec);
      if (!lec) {
        for (const fs::directory_iterator cend; child != cend;) {
          const std::string name = child->path().filename().string();
          if (startsWith(name, disk) && name != disk && (best.empty() || name < best)) best = name;
          child.increment(lec);
          if (lec) break;
        }
      }
      return "/dev/" + (best.empty() ? disk : best);
    }
    it.increment(ec);
    if (ec) break;
  }
  return {};
}

// Maps a partition to its disk by dropping trailing digits, because sysfs keeps the removable flag
// on the disk: /dev/sdb1 becomes sdb1, then sdb.
bool isRemovableBlockDevice(const std::string& devicePath) {
  auto slash = devicePath.rfind('/');
  std::string name = slash == std::string::npos ? devicePath : devicePath.substr(slash + 1);
  if (!startsWith(name, "sd")) return false;
  while (!name.empty() && name.back() >= '0' && name.back() <= '9') name.pop_back();
  int removable = 0;
  return readOneInt(platform()->root() / "sys/block" / name / "removable", removable) && removable == 1;
}

// Returns the first match in table order, wherever it is mounted, so a stick mounted by the system
// is found too. An unreadable table gives an empty string.
std::string findRemovableMount() {
  const fs::path root = platform()->root();
  std::ifstream in(root / "proc/mounts");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, target;
    if (!(fields >> source >> target)) continue;
    if (startsWith(source, "/dev/") && isRemovableBlockDevice(source)) {
      return underRoot(root, decodeMountField(target));
    }
  }
  return {};
}

}  // namespace detail
}  // namespace UsbStatus

#endif  // _WIN32
