#pragma once

#include <string>

namespace atomicfile {

// The mode of the replacement: the owner's alone (0600), or that of the file it replaces (0644 for a new
// file). Windows files have no such mode.
enum class Permissions { OwnerOnly, KeepExisting };

// Writes `text` to a temporary file beside `path` (`path` + "." + pid + "." + counter + "." + random hex +
// `tempSuffix`, a name of this call's own), syncs it and renames it over `path`: a crash leaves the old
// file or the new one, never a truncated one, and concurrent calls for one path each publish a whole
// file. False when any step failed; the old file is then untouched and the temporary file removed.
bool replaceFileAtomically(const std::string& path, const std::string& text,
                           Permissions permissions = Permissions::OwnerOnly, const char* tempSuffix = ".tmp");

}  // namespace atomicfile
