/*
 * Writes bytes to a file through a user-space buffer, or appends them to a string in memory. In
 * the file stream, Write gathers small blocks in buffer_ and Flush passes them to writeAll, which
 * loops until the kernel has taken them. Blocks of kBufferSize or more skip the buffer. A negative
 * fd_ marks the stream closed. Call Close at the end, because the destructor does not flush.
 */
#include "pq/OutputStream.h"

#include <cerrno>
#include <cstring>

#include "pq/Buffers.h"
#include "pq/FileIo.h"
#include "pq/Types.h"

namespace talvek::pq {

namespace {
constexpr std::size_t kBufferSize = 64 * 1024;

// Taking err as an argument reads errno at the call, before the string building here can change
// it.
[[noreturn]] void raise(const char* what, const std::string& path, int err) {
  throw ParquetException(std::string("Could not ") + what + " " + path + ": " + std::strerror(err));
}
}  // namespace

std::shared_ptr<FileOutputStream> FileOutputStream::Open(const std::string& path, bool exclusive) {
  int fd = fileio::openWrite(path, exclusive);
  if (fd < 0) raise("open", path, errno);
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<FileOutputStream>(new FileOutputStream(fd, path));
}

FileOutputStream::FileOutputStream(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), buffer_(buffers::take(kBufferSize)) {}

FileOutputStream::~FileOutputStream() {
  if (fd_ >= 0) fileio::close(fd_);
  buffers::give(std::move(buffer_));
}

// Flushing first keeps the byte order: a block that skips the buffer finds it empty. With 60,000
// bytes held, a write of 10,000 exceeds 65,536, so the 60,000 go out and the 10,000 are buffered.
void FileOutputStream::Write(const void* data, std::size_t size) {
  if (fd_ < 0) throw ParquetException("Could not write " + path_ + ": stream is closed");
  if (buffer_.size() + size > kBufferSize) Flush();
  if (size >= kBufferSize) {
    writeAll(data, size);  // large blocks go out as they are, without a copy
  } else {
    buffer_.append(static_cast<const char*>(data), size);
  }
  // Counts bytes accepted, including those still in buffer_, so Tell can run ahead of the file's
  // size.
  position_ += static_cast<std::int64_t>(size);
}

void FileOutputStream::writeAll(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    // A short write is normal: if 60 of 100 bytes are taken, the next call starts at p + 60 and
    // asks for 40.
    std::ptrdiff_t n = fileio::writeSome(fd_, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise("write", path_, errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

void FileOutputStream::Flush() {
  if (fd_ < 0) throw ParquetException("Could not write " + path_ + ": stream is closed");
  std::string pending;
  // On failure part of the data may already be in the file, so keeping it for another attempt
  // could write bytes twice.
  pending.swap(buffer_);  // cleared whatever happens
  writeAll(pending.data(), pending.size());
  pending.clear();
  buffer_.swap(pending);  // keeps the capacity for the next writes
}

void FileOutputStream::Sync() {
  // fsync covers only what the kernel already holds. Flush also raises on a closed stream, so sync
  // is not called with -1.
  Flush();
  if (fileio::sync(fd_) != 0) raise("sync", path_, errno);
}

void FileOutputStream::Close() {
  if (fd_ < 0) return;
  int flushErr = 0;
  std::string flushText;
  // A failed flush must not leave the descriptor open, so its text is kept and raised after the
  // close.
  try {
    Flush();
  } catch (const ParquetException& e) {
    flushErr = 1;
    flushText = e.what();
  }
  int fd = fd_;
  // Cleared before the close, so that neither a second Close nor the destructor closes the same
  // number again.
  fd_ = -1;
  // close() is not retried on EINTR: the descriptor is gone either way on Linux.
  if (fileio::close(fd) != 0 && !flushErr) raise("close", path_, errno);
  if (flushErr) throw ParquetException(flushText);
}

void BufferOutputStream::Write(const void* data, std::size_t size) {
  if (closed_) throw ParquetException("Could not write to a closed buffer");
  data_.append(static_cast<const char*>(data), size);
}

}  // namespace talvek::pq
