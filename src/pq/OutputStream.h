#pragma once
// Byte sinks for the writer. Every failed write, sync or close raises ParquetException.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace talvek::pq {

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual void Write(const void* data, std::size_t size) = 0;
  virtual std::int64_t Tell() const = 0;
  virtual void Close() = 0;  // closing twice is a no-op
  virtual bool closed() const = 0;
};

// A file written through its descriptor, buffered in user space.
class FileOutputStream : public OutputStream {
 public:
  // Creates or truncates path (mode 0644). With exclusive, the file must not exist and a
  // final symbolic link is refused (O_CREAT|O_EXCL|O_NOFOLLOW). Raises with the OS error text.
  static std::shared_ptr<FileOutputStream> Open(const std::string& path, bool exclusive = false);

  ~FileOutputStream() override;  // closes without raising when Close() was not called
  FileOutputStream(const FileOutputStream&) = delete;
  FileOutputStream& operator=(const FileOutputStream&) = delete;

  void Write(const void* data, std::size_t size) override;
  void Flush();  // hands the buffer to the kernel
  void Sync();   // Flush, then fsync
  void Close() override;
  std::int64_t Tell() const override { return position_; }
  bool closed() const override { return fd_ < 0; }
  const std::string& path() const { return path_; }

 private:
  FileOutputStream(int fd, std::string path);
  void writeAll(const void* data, std::size_t size);
  int fd_;
  std::string path_;
  std::string buffer_;
  std::int64_t position_ = 0;
};

// An in-memory sink, for tests and tools.
class BufferOutputStream : public OutputStream {
 public:
  void Write(const void* data, std::size_t size) override;
  std::int64_t Tell() const override { return static_cast<std::int64_t>(data_.size()); }
  void Close() override { closed_ = true; }
  bool closed() const override { return closed_; }
  const std::string& buffer() const { return data_; }

 private:
  std::string data_;
  bool closed_ = false;
};

}  // namespace talvek::pq
