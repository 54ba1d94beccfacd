/*
 * Hashes a path or directory onto a fixed array of process-wide locks, so different keys may share
 * one.
 */
#include "logger/LoggerFileLock.h"

#include <array>
#include <functional>

std::mutex& LoggerFileLock::forPath(const std::string& path) {
  static std::array<std::mutex, kStripes> locks;
  return locks[std::hash<std::string>{}(path) % kStripes];
}

std::shared_mutex& LoggerFileLock::forDirectory(const std::string& directory) {
  static std::array<std::shared_mutex, kStripes> locks;
  // Trailing separators are cut so that "logs/" and "logs" take the same lock.
  std::string key = directory;
  while (key.size() > 1 && (key.back() == '/' || key.back() == '\\')) key.pop_back();
  return locks[std::hash<std::string>{}(key) % kStripes];
}
