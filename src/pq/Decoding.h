#pragma once
// The RLE / bit-packed hybrid, bounded by its buffer.

#include <cstddef>
#include <cstdint>

#include "pq/Types.h"

namespace talvek::pq::detail {

class RleDecoder {
 public:
  RleDecoder() = default;
  RleDecoder(const std::uint8_t* data, std::size_t size, int bitWidth);
  // Next value; false when the data is used up.
  bool next(std::uint32_t& value);

 private:
  bool nextRun();
  const std::uint8_t* p_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  int bitWidth_ = 0;
  std::uint32_t runLeft_ = 0;
  bool packed_ = false;
  std::uint32_t value_ = 0;                   // RLE run
  const std::uint8_t* packedData_ = nullptr;  // bit-packed run
  std::uint32_t packedIndex_ = 0;
};

}  // namespace talvek::pq::detail
