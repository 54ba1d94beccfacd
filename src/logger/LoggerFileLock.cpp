#include "logger/LoggerFileLock.h"

#include <array>
#include <functional>

std::mutex& LoggerFileLock::forPath(const std::string& path) {
    static std::array<std::mutex, kStripes> locks;
    return locks[std::hash<std::string>{}(path) % kStripes];
}
