#pragma once

#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <string>

// Process-wide lock per log file path, held by every reader and writer of that file.
// A fixed striped table: the same path string always gives the same mutex, memory never grows,
// and two paths may share a mutex, which is harmless because no caller holds two path locks.
class LoggerFileLock {
 public:
  static constexpr std::size_t kStripes = 256;

  static std::mutex& forPath(const std::string& path);

  // Process-wide lock per log directory: a rename inside it holds it alone, a listing shares it, so a
  // listing never meets a rename half done (a scan that does may see neither name, or both). Taken last:
  // nothing else is locked while it is held.
  static std::shared_mutex& forDirectory(const std::string& directory);
};
