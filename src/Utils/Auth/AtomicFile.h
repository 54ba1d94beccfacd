#pragma once

#include <string>

namespace atomicfile {

// Writes `text` to a temporary file beside `path` (mode 0600), syncs it and renames it over `path`:
// a crash leaves the old file or the new one, never a truncated one. False when any step failed;
// the old file is then untouched.
bool replaceFileAtomically(const std::string& path, const std::string& text);

}  // namespace atomicfile
