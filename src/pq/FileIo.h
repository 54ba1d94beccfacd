#pragma once
// The few descriptor operations the record files need, with one body per platform. Each returns -1
// (or a negative count) and sets errno on failure, like the POSIX calls it stands for.
#include <cstddef>
#include <cstdint>
#include <string>

namespace talvek::pq::fileio {

// Opens for reading; never blocks on a FIFO and is not inherited by child processes. Where a directory
// cannot be opened (Windows) it fails with errno = EISDIR.
int openRead(const std::string& path);
// Opens for writing, created 0644; exclusive fails on an existing file or symbolic link, otherwise truncates.
int openWrite(const std::string& path, bool exclusive);
// Size of a regular file; -1 with errno = EINVAL for anything else.
std::int64_t regularFileSize(int fd);
// Reads at an absolute offset without moving a shared position, so readers on other threads are safe.
std::ptrdiff_t readAt(int fd, void* dst, std::size_t size, std::int64_t offset);
std::ptrdiff_t writeSome(int fd, const void* src, std::size_t size);
int sync(int fd);
int close(int fd);

}  // namespace talvek::pq::fileio
