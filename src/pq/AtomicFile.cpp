#include "pq/AtomicFile.h"

#ifdef _WIN32
#include <windows.h>

#include <exception>
#include <filesystem>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <atomic>
#include <cstdint>
#include <random>

namespace {

// A name that no other call uses, in this process or another: two writers of one path that shared a
// temporary name would remove or overwrite each other's half-written file. The pid and counter keep it
// unique within a host; the random part covers processes of other pid namespaces sharing the directory.
std::string temporaryName(const std::string& path, const char* tempSuffix) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
#ifdef _WIN32
  const unsigned long pid = GetCurrentProcessId();
#else
  const unsigned long pid = static_cast<unsigned long>(::getpid());
#endif
  static const char digits[] = "0123456789abcdef";
  std::uint64_t bits = random();
  std::string tag(16, '0');
  for (auto& c : tag) {
    c = digits[bits & 15];
    bits >>= 4;
  }
  return path + "." + std::to_string(pid) + "." + std::to_string(counter.fetch_add(1)) + "." + tag + tempSuffix;
}

// Names taken by someone else (a planted link, another program's file) are skipped, never removed.
constexpr int kNameAttempts = 16;

#ifdef _WIN32
// Paths are UTF-8; the wide API takes them without passing through the ANSI code page.
std::wstring widePath(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end())).wstring();
}
#else
std::string directoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing would be tried forever.
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}
#endif

}  // namespace

#ifdef _WIN32
// Flushed, then moved over the target with write-through. Windows files carry no POSIX mode.
bool atomicfile::replaceFileAtomically(const std::string& path, const std::string& text, Permissions,
                                       const char* tempSuffix) {
  std::wstring target, tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  try {
    target = widePath(path);
    for (int attempt = 0; attempt < kNameAttempts && h == INVALID_HANDLE_VALUE; ++attempt) {
      tmp = widePath(temporaryName(path, tempSuffix));
      h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
        break;
    }
  } catch (const std::exception&) {
    return false;
  }
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  const char* p = text.data();
  std::size_t left = text.size();
  while (ok && left > 0) {
    const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD done = 0;
    ok = WriteFile(h, p, chunk, &done, nullptr) && done > 0;
    p += done;
    left -= done;
  }
  ok = ok && FlushFileBuffers(h);
  if (!CloseHandle(h)) ok = false;
  // A reader holding the file open without delete sharing (a backup tool, a virus scanner, another
  // program) makes the replace fail for as long as it reads; it is tried again for up to 2 s.
  for (int attempt = 0; ok; ++attempt) {
    if (MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) break;
    const DWORD error = GetLastError();
    if (attempt == 200 || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION))
      ok = false;
    else
      Sleep(10);
  }
  if (!ok) DeleteFileW(tmp.c_str());
  return ok;
}
#else
// Synced, renamed over the target, then the directory synced so that the rename itself survives a crash.
bool atomicfile::replaceFileAtomically(const std::string& path, const std::string& text, Permissions permissions,
                                       const char* tempSuffix) {
  const bool ownerOnly = permissions == Permissions::OwnerOnly;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    tmp = temporaryName(path, tempSuffix);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, ownerOnly ? 0600 : 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return false;
  bool ok = true;
  struct stat old {};
  if (ownerOnly)
    ok = ::fchmod(fd, 0600) == 0;
  else if (::stat(path.c_str(), &old) == 0)
    ok = ::fchmod(fd, old.st_mode & 07777) == 0;
  ok = ok && writeAll(fd, text) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  const int dfd = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}
#endif
