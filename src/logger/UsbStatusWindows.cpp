// Windows bodies of the storage platform and of the USB scan: the Windows build has no removable-storage
// handling, so the scan reports nothing and logs stay in the working directory.
#ifdef _WIN32

#include <windows.h>

#include <cerrno>
#include <stdexcept>

#include "logger/UsbStatus.h"

namespace fs = std::filesystem;

namespace UsbStatus {

fs::path Platform::root() const { return "/"; }

int Platform::mount(const std::string&, const std::string&, const std::string&, unsigned long) { return ENOSYS; }

int Platform::umount2(const std::string&, int) { return ENOSYS; }

fs::space_info Platform::space(const fs::path& path, std::error_code& ec) { return fs::space(path, ec); }

std::chrono::steady_clock::time_point Platform::now() const { return std::chrono::steady_clock::now(); }

int Platform::renameNoReplace(const fs::path& from, const fs::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails on an existing destination.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
  switch (GetLastError()) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_ACCESS_DENIED: return EACCES;
    default: return EIO;
  }
}

void Platform::copySynced(const fs::path& from, const fs::path& to) {
  // bFailIfExists: never onto an existing file.
  if (!CopyFileW(from.c_str(), to.c_str(), TRUE))
    throw std::runtime_error("Could not copy " + from.string() + " to " + to.string() + " (error " +
                             std::to_string(GetLastError()) + ")");
  HANDLE h = CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const bool synced = h != INVALID_HANDLE_VALUE && FlushFileBuffers(h);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!synced) {
    DeleteFileW(to.c_str());
    throw std::runtime_error("Could not sync " + to.string());
  }
}

namespace detail {

Snapshot scan() { return Snapshot{}; }
std::string firstRemovablePartition() { return {}; }
std::string findRemovableMount() { return {}; }
bool isRemovableBlockDevice(const std::string&) { return false; }

}  // namespace detail
}  // namespace UsbStatus

#endif  // _WIN32
