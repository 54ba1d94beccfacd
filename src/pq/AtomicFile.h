#pragma once

#include <string>

namespace atomicfile {

// The mode of the replacement: the owner's alone (0600), or that of the file it replaces (0644 for a new
// file). Windows files have no such mode.
enum class Permissions { OwnerOnly, KeepExisting };

// Writes `text` to a temporary file beside `path` (`path` + `tempSuffix`), syncs it and renames it over
// `path`: a crash leaves the old file or the new one, never a truncated one. False when any step failed;
// the old file is then untouched.
bool replaceFileAtomically(const std::string& path, const std::string& text,
                           Permissions permissions = Permissions::OwnerOnly, const char* tempSuffix = ".tmp");

}  // namespace atomicfile
