#pragma once
// A controller's tag directory as the client holds it after a read of "@tags": each entry is a 22-byte head
// (the type word at 4, the name's length at 20) followed by the name. A zero length, or one that runs past
// the buffer, ends the list: a damaged or cut-off buffer gives the entries before it.

#include <cstdint>
#include <string>
#include <vector>

#include "plctag/libplctag.h"

struct TagDirectoryEntry {
  std::uint16_t type = 0;
  std::string name;
};

inline std::vector<TagDirectoryEntry> readTagDirectory(std::int32_t handle) {
  const int size = plc_tag_get_size(handle);
  std::vector<TagDirectoryEntry> entries;
  int offset = 0;
  while (offset + 21 < size) {
    TagDirectoryEntry entry;
    entry.type = plc_tag_get_uint16(handle, offset + 4);
    const std::uint16_t length = plc_tag_get_uint16(handle, offset + 20);
    offset += 22;
    if (length == 0 || offset + length > size) break;
    entry.name.reserve(length);
    for (int i = 0; i < length; ++i) entry.name += static_cast<char>(plc_tag_get_uint8(handle, offset + i));
    offset += length;
    entries.push_back(std::move(entry));
  }
  return entries;
}
