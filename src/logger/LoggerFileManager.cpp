/*
 * Finds, names and lists the numbered files of one log by reading the directory afresh, with index
 * and time range taken from the file names. The state behind this is root and usbMount: scanUSB
 * sets them, directory() and onUsb() read them, so the constructor calls it before anything else
 * can run. currentFile chooses the file to write from the highest index and its size, while
 * filesInRange narrows the sorted list of allFiles by the ranges in the names. When USB storage
 * appears, scanUSB starts the migration, which renumbers local files above those already there.
 */
#include "logger/LoggerFileManager.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "logger/LoggerFileLock.h"
#include "logger/UsbStatus.h"

namespace fs = std::filesystem;

namespace {

std::size_t leadingDigits(const std::string& s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  return n;
}

// Padding to six digits lets a plain text sort put files in index order up to 999999; 42 becomes
// "000042".
std::string indexName(int index) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%06d", index);
  return buf;
}

// Mirrors the sscanf conversions: optional blanks, optional sign, at least one digit.
bool scanNumber(const std::string& s, std::size_t& pos, std::int64_t* value) {
  while (pos < s.size() && (s[pos] == ' ' || (s[pos] >= '\t' && s[pos] <= '\r'))) ++pos;
  bool negative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
  const std::size_t start = pos;
  std::uint64_t acc = 0;
  bool overflow = false;
  for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
    // The bound keeps acc * 10 + 9 within 64 bits. Once set, the flag stays, so the wrapped value
    // is refused below while pos still moves past all the digits.
    if (acc > (UINT64_MAX - 9) / 10) overflow = true;
    acc = acc * 10 + static_cast<unsigned>(s[pos] - '0');
  }
  if (pos == start) return false;
  if (!value) return true;  // skipped conversion: any length will do
  // The negative side reaches one further: 9223372036854775808 is accepted only with a minus sign,
  // and the unsigned 0 - acc then converts to INT64_MIN.
  const std::uint64_t limit = negative ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX);
  if (overflow || acc > limit) return false;
  *value = negative ? static_cast<std::int64_t>(0 - acc) : static_cast<std::int64_t>(acc);
  return true;
}

// True when some component of rel below base is a symbolic link; stops at the first missing one.
bool symlinkBelow(const fs::path& base, const fs::path& rel) {
  fs::path p = base;
  for (const auto& part : rel) {
    p /= part;
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (ec) {
      // A component that does not exist yet is no link, and nothing can lie below it, so
      // currentFile may go on to create it. Other errors throw, because a link cannot be ruled
      // out.
      if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
      throw fs::filesystem_error("cannot inspect log path", p, ec);
    }
    if (fs::is_symlink(st)) return true;
  }
  return false;
}

void printOut(const std::string& line) { std::cout << line << std::flush; }
void printErr(const std::string& line) { std::cerr << line << std::flush; }

}  // namespace

LoggerFileManager::LoggerFileManager(std::string deviceId_, std::string logName_)
    : deviceId(std::move(deviceId_)), logName(std::move(logName_)) {
  scanUSB();
}

std::string LoggerFileManager::ipAddress() const { return deviceId; }

// An absolute right-hand side would replace root in this join, so the device id is checked before
// the path is used on disk.
fs::path LoggerFileManager::directory() const { return fs::path(root) / deviceId; }

bool LoggerFileManager::isSafeDeviceId(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Takes both name forms: "000012.parquet" and "000012_100_200.parquet" give 12. The result is -1
// for another extension, a name without leading digits, or a number too large for int.
int LoggerFileManager::indexOf(const fs::path& path) {
  if (path.extension() != kExtension) return -1;
  const std::string stem = path.stem().string();
  const std::size_t n = leadingDigits(stem);
  if (n == 0) return -1;
  int value = 0;
  auto [ptr, ec] = std::from_chars(stem.data(), stem.data() + n, value);
  if (ec != std::errc() || ptr != stem.data() + n) return -1;
  return value;
}

bool LoggerFileManager::rangeOf(const fs::path& path, std::int64_t* first, std::int64_t* last) {
  const std::string stem = path.stem().string();
  std::size_t pos = 0;
  std::int64_t a = 0, b = 0;
  // The index is skipped without being stored, so its size does not matter here. "000012_100_200"
  // gives 100 and 200, while "000012" fails at the missing underscore.
  if (!scanNumber(stem, pos, nullptr)) return false;
  if (pos >= stem.size() || stem[pos++] != '_') return false;
  if (!scanNumber(stem, pos, &a)) return false;
  if (pos >= stem.size() || stem[pos++] != '_') return false;
  if (!scanNumber(stem, pos, &b)) return false;
  if (b < a) return false;  // a reversed range would hide the file from every query
  if (first) *first = a;
  if (last) *last = b;
  return true;
}

std::string LoggerFileManager::makeName(int index, std::int64_t first, std::int64_t last) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%06d_%" PRId64 "_%" PRId64 ".parquet", index, first, last);
  return buf;
}

bool LoggerFileManager::directoryUsable() const {
  if (!isSafeDeviceId(deviceId)) return false;
  if (!onUsb()) return true;
  return !symlinkBelow(usbMount, fs::path(logName) / deviceId);
}

bool LoggerFileManager::isLogFile(const fs::directory_entry& entry) const {
  std::error_code ec;
  // On USB storage a symbolic link is never part of a log; locally the operator's links are followed.
  auto st = onUsb() ? entry.symlink_status(ec) : entry.status(ec);
  return !ec && fs::is_regular_file(st);
}

int LoggerFileManager::highestIndex() const {
  if (!directoryUsable()) return -1;
  const fs::path dir = directory();
  if (!fs::exists(dir)) return -1;
  int highest = -1;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (isLogFile(entry)) highest = std::max(highest, indexOf(entry.path()));
  }
  return highest;
}

// A filesystem failure counts as not found, hence the caught exception and the error codes. The
// directory is searched because the range in the name is not known from the index.
std::string LoggerFileManager::findByIndex(int index) const {
  if (index < 0) return {};
  const fs::path dir = directory();
  std::error_code ec;
  bool usable = false;
  try {
    usable = directoryUsable();
  } catch (const fs::filesystem_error&) {}
  if (usable && fs::exists(dir, ec) && !ec) {
    fs::directory_iterator it(dir, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      if (isLogFile(*it) && indexOf(it->path()) == index) return it->path().string();
    }
  }
  return {};
}

fs::path LoggerFileManager::filePath(int index) const {
  const std::string found = findByIndex(index);
  return found.empty() ? directory() / (indexName(index) + kExtension) : fs::path(found);
}

std::string LoggerFileManager::currentFile() {
  if (!isSafeDeviceId(deviceId)) throw std::runtime_error("unsafe log device id '" + deviceId + "'");
  if (!directoryUsable()) throw std::runtime_error("symbolic link in log path below " + usbMount);
  fs::create_directories(directory());
  int i = highestIndex();
  if (i < 0) {
    i = 0;
  } else {
    // With 7 as the highest index, a size of 4,999,999 bytes keeps 7 and 5,000,000 moves on to 8;
    // an unreadable size keeps 7. INT_MAX is tested before the increment, which would overflow.
    std::error_code ec;
    auto size = fs::file_size(filePath(i), ec);
    if (!ec && size > kRotateAbove) {
      if (i == INT_MAX) throw std::runtime_error("no file index left in " + directory().string());
      ++i;
    }
  }
  fs::path path = filePath(i);
  if (onUsb()) {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (!ec && fs::exists(st) && !fs::is_regular_file(st))
      throw std::runtime_error("refusing " + path.string() + ": not a regular file");
  }
  return path.string();
}

std::vector<std::string> LoggerFileManager::allFiles() const {
  if (!directoryUsable()) return {};
  const fs::path dir = directory();
  if (!fs::exists(dir)) return {};
  std::vector<fs::path> paths;
  {
    std::shared_lock<std::shared_mutex> listing(LoggerFileLock::forDirectory(dir.string()));
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (isLogFile(entry) && entry.path().extension() == kExtension) paths.push_back(entry.path());
    }
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

std::vector<std::string> LoggerFileManager::filesInRange(std::int64_t from, std::int64_t to) const {
  std::vector<std::string> out;
  for (auto& file : allFiles()) {
    std::int64_t first = 0, last = 0;
    // Both ends are inclusive: a file named 100 to 200 matches a query from 200 to 300, but not
    // one from 201. A name without a valid range is kept, since it cannot show that the file has
    // no matching rows.
    if (!rangeOf(file, &first, &last) || (first <= to && last >= from)) out.push_back(std::move(file));
  }
  return out;
}

std::string LoggerFileManager::pathForRange(const std::string& path, std::int64_t first, std::int64_t last) const {
  const int index = indexOf(path);
  if (index < 0 || !isSafeDeviceId(deviceId)) return {};
  return (directory() / makeName(index, first, last)).string();
}

void LoggerFileManager::scanUSB() {
  const std::string mount = UsbStatus::current().mountPoint;
  const std::string newRoot = mount.empty() ? logName : (fs::path(mount) / logName).string();
  if (newRoot == root) return;
  printOut("Logs for " + deviceId + " now going to " + newRoot + (mount.empty() ? " (no USB mounted)\n" : " (USB)\n"));
  // Worked out before usbMount is overwritten. Only the step from no USB storage to some starts
  // the move, which includes a start with it already mounted. Both members must be set before the
  // call, because the migration finds its target through them.
  const bool arrived = usbMount.empty() && !mount.empty();
  root = newRoot;
  usbMount = mount;
  if (arrived) moveFilesFromLocalToUSB();
}

void LoggerFileManager::moveFilesFromLocalToUSB() {
  if (!isSafeDeviceId(deviceId) || !onUsb()) return;
  const fs::path local = fs::path(logName) / deviceId;
  const fs::path target = directory();
  std::error_code ec;
  if (!fs::exists(local, ec)) return;
  // A failure in here is printed and not passed on, so scanUSB and the constructor carry on with
  // the new root.
  try {
    if (!directoryUsable()) throw std::runtime_error("symbolic link in log path below " + usbMount);
    fs::create_directories(target);

    // Moved files are numbered above everything already on the stick (links included, never
    // followed), so rows written while the stick was out stay the newest.
    int next = 0;
    for (const auto& entry : fs::directory_iterator(target)) next = std::max(next, indexOf(entry.path()) + 1);

    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(local)) {
      std::error_code sec;
      if (!entry.is_regular_file(sec) || sec) continue;
      if (entry.path().extension() == ".tmp") continue;  // a rewrite may be in flight
      files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());

    auto platform = UsbStatus::platform();
    for (const auto& source : files) {
      const std::string name = source.filename().string();
      std::string destName = name;
      if (indexOf(source) >= 0) {
        if (next == INT_MAX) {
          printErr("Failed to migrate " + name + ": no file index left\n");
          continue;
        }
        // If the highest index on the target is 7, local "000003_100_200.parquet" becomes
        // "000008_100_200.parquet". The sort above makes the new numbers follow the old order; a
        // name without an index is left unchanged.
        destName = indexName(next++) + name.substr(leadingDigits(name));
      }
      const fs::path dest = target / destName;
      std::error_code dec;
      // Looking at the entry itself also finds a link whose target is gone, so its name counts as
      // taken and the source stays local.
      if (fs::exists(fs::symlink_status(dest, dec))) {
        printErr("Failed to migrate " + name + ": " + std::make_error_code(std::errc::file_exists).message() + "\n");
        continue;
      }

      // Held across the rename, or the copy and the removal, so no other holder of this path's
      // lock meets the file half moved.
      std::lock_guard<std::mutex> lock(LoggerFileLock::forPath(source.string()));
      const int err = platform->renameNoReplace(source, dest);
      if (err == 0) {
        printOut("Migrated " + name + " to USB\n");
      } else if (err == EXDEV || err == EINVAL) {
        // Reached when the paths lie on different filesystems (EXDEV) or the rename was rejected
        // as invalid (EINVAL). The source is removed only after copySynced returns without
        // throwing, so a failed copy leaves it in place.
        try {
          platform->copySynced(source, dest);
          std::error_code rec;
          fs::remove(source, rec);
          printOut("Copied (cross-filesystem) " + name + " to USB\n");
        } catch (const std::exception& e) {
          printErr("Failed to copy " + name + ": " + e.what() + "\n");
        }
      } else {
        printErr("Failed to migrate " + name + ": " + std::error_code(err, std::generic_category()).message() + "\n");
      }
    }

    std::error_code eec;
    if (fs::is_empty(local, eec) && !eec) {
      fs::remove(local, eec);
      if (!eec) printOut("Removed empty local log directory for " + deviceId + "\n");
    }
  } catch (const std::exception& e) {
    printErr("Error migrating logs for " + deviceId + ": " + e.what() + "\n");
  }
}
