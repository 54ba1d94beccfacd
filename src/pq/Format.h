#pragma once
// On-disk structures that are not part of the public API: page headers and the footer
// serialisation used by the writer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pq/FileReader.h"
#include "pq/Types.h"

namespace talvek::pq::format {

inline constexpr char kMagic[4] = {'P', 'A', 'R', '1'};
// Caps that keep a tiny hostile file from demanding large allocations.
inline constexpr std::int64_t kMaxFooterSize = 8 << 20;
inline constexpr std::uint32_t kMaxSchemaElements = 100000;
inline constexpr std::int64_t kMaxPageSize = 128 << 20;

struct PageHeader {
  PageType type = PageType::DATA_PAGE;
  int rawType = 0;
  std::int32_t uncompressedSize = 0;
  std::int32_t compressedSize = 0;
  std::int32_t numValues = 0;
  Encoding encoding = Encoding::PLAIN;
  int rawEncoding = 0;
  // Data page v2 only.
  std::int32_t defLevelsLength = 0;
  std::int32_t repLevelsLength = 0;
  bool isCompressed = true;
  bool hasTypeHeader = false;  // the header matching `type` was present
};

// Parses a page header at data; sets headerSize to the bytes it took.
PageHeader parsePageHeader(const std::uint8_t* data, std::size_t size, std::size_t& headerSize);

std::string writeDataPageHeader(std::int32_t numValues, std::int32_t size);

struct ChunkWritten {
  Type type;
  std::string name;
  std::int64_t numValues;
  std::int64_t offset;
  std::int64_t size;  // headers and data; uncompressed and compressed alike
};

struct LeafWritten {
  std::string name;
  Type type;
  ConvertedType converted;
};

// Serialises the footer of a file with at most one row group (none when numRows is 0).
std::string writeFileMetaData(const std::string& rootName, const std::vector<LeafWritten>& leaves, std::int64_t numRows,
                              const std::vector<ChunkWritten>& chunks, const std::string& createdBy);

}  // namespace talvek::pq::format
