#pragma once

#include <cstddef>
#include <mutex>
#include <string>

// Process-wide lock per log file path, held by every reader and writer of that file.
// A fixed striped table: the same path string always gives the same mutex, memory never grows,
// and two paths may share a mutex, which is harmless because no caller holds two path locks.
class LoggerFileLock {
public:
    static constexpr std::size_t kStripes = 256;

    static std::mutex& forPath(const std::string& path);
};
