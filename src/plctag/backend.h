// What sits behind the plc_tag_* calls. The EtherNet/IP client is the default; tests of the drive and
// controller code put a scripted backend in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace talvek::plctag {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::int32_t create(const char* attrs, int timeout) = 0;
  virtual int destroy(std::int32_t h) = 0;
  virtual int read(std::int32_t h, int timeout) = 0;
  virtual int write(std::int32_t h, int timeout) = 0;
  virtual int status(std::int32_t h) = 0;
  virtual int getSize(std::int32_t h) = 0;
  virtual int setSize(std::int32_t h, int size) = 0;
  // Copies n bytes of the tag buffer at offset; 0 or a negative status. The typed getters and setters
  // and the bit calls go through these two.
  virtual int getBytes(std::int32_t h, int offset, std::uint8_t* out, std::size_t n) = 0;
  virtual int setBytes(std::int32_t h, int offset, const std::uint8_t* in, std::size_t n) = 0;
};

// Puts a backend behind plc_tag_*; nullptr brings back the EtherNet/IP client.
void setBackend(std::shared_ptr<Backend> backend);

}  // namespace talvek::plctag
