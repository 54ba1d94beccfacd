/*
 * Gives the Windows and POSIX file calls one shape: a descriptor, size or count on success, -1
 * with errno set on failure. Child processes do not inherit the descriptors opened here. readAt()
 * takes its own offset, while writeSome() continues at the descriptor's position; both may move
 * fewer bytes than asked, so a full transfer takes a loop.
 */
#include "pq/FileIo.h"

#include <cerrno>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace talvek::pq::fileio {

#ifdef _WIN32

namespace {
// Paths are UTF-8 everywhere in the program; the narrow CRT calls would read them in the ANSI code page.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  // The first call only counts the wide characters, the second writes them. Invalid UTF-8 gives an
  // empty string, which openWide() reports as ENOENT.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

int openWide(const std::string& path, int flags, int mode) {
  std::wstring w = widen(path);
  if (w.empty()) {
    errno = ENOENT;
    return -1;
  }
  // Binary mode keeps the CRT from turning line feeds into CR LF and from treating Ctrl-Z as the
  // end of the file.
  return ::_wopen(w.c_str(), flags | _O_BINARY | _O_NOINHERIT, mode);
}
}  // namespace

int openRead(const std::string& path) {
  const int fd = openWide(path, _O_RDONLY, 0);
  if (fd < 0 && errno == EACCES) {
    // A directory cannot be opened here at all; say so rather than "permission denied".
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) errno = EISDIR;
  }
  return fd;
}

int openWrite(const std::string& path, bool exclusive) {
  return openWide(path, _O_WRONLY | _O_CREAT | (exclusive ? _O_EXCL : _O_TRUNC), _S_IREAD | _S_IWRITE);
}

std::int64_t regularFileSize(int fd) {
  struct _stat64 st {};
  if (::_fstat64(fd, &st) != 0) return -1;
  if ((st.st_mode & _S_IFMT) != _S_IFREG) {
    errno = EINVAL;
    return -1;
  }
  return st.st_size;
}

std::ptrdiff_t readAt(int fd, void* dst, std::size_t size, std::int64_t offset) {
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  // The offset travels in two halves: 5 GiB is 0x140000000, so OffsetHigh is 1 and Offset
  // 0x40000000. Unlike pread, ReadFile also moves the position of a synchronous handle.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD got = 0;
  const DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  if (!ReadFile(h, dst, want, &got, &at)) {
    // With an explicit offset, reading at the end of the file is an error here; it becomes 0, as
    // pread returns.
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    errno = EIO;
    return -1;
  }
  return static_cast<std::ptrdiff_t>(got);
}

std::ptrdiff_t writeSome(int fd, const void* src, std::size_t size) {
  const unsigned want = size > 0x40000000u ? 0x40000000u : static_cast<unsigned>(size);
  return ::_write(fd, src, want);
}

int sync(int fd) { return ::_commit(fd); }
int close(int fd) { return ::_close(fd); }

#else

int openRead(const std::string& path) {
  int fd;
  do {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; regularFileSize() then
    // refuses it with EINVAL.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int openWrite(const std::string& path, bool exclusive) {
  // An exclusive open fails when the name exists; otherwise the old contents are gone as soon as
  // the open succeeds.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL | O_NOFOLLOW : O_TRUNC);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::int64_t regularFileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  return st.st_size;
}

std::ptrdiff_t readAt(int fd, void* dst, std::size_t size, std::int64_t offset) {
  // pread leaves the descriptor's position alone, so threads can read different parts through one
  // descriptor.
  return ::pread(fd, dst, size, static_cast<off_t>(offset));
}

// An interrupted write returns -1 with EINTR to the caller; only the opens repeat themselves.
std::ptrdiff_t writeSome(int fd, const void* src, std::size_t size) { return ::write(fd, src, size); }
int sync(int fd) { return ::fsync(fd); }
int close(int fd) { return ::close(fd); }

#endif

}  // namespace talvek::pq::fileio
