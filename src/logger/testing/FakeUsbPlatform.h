#pragma once
// Test double of the storage platform. Including this header installs one process-wide
// FakeUsbPlatform before main runs, so no test binary that includes it can read the real /sys,
// /proc/mounts or /media, or mount anything. Its root starts at a directory that does not exist
// (no USB devices, no storage); tests point it at a fixture tree with setRoot().
#ifndef _WIN32

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "logger/UsbStatus.h"

class FakeUsbPlatform : public UsbStatus::Platform {
 public:
  struct MountCall {
    std::string source, target, type;
    unsigned long flags;
  };

  std::filesystem::path root() const override {
    std::lock_guard<std::mutex> lock(m_);
    return root_;
  }
  void setRoot(const std::filesystem::path& root) {
    std::lock_guard<std::mutex> lock(m_);
    root_ = root;
  }

  // A type listed here fails with that errno; any other type mounts: the mount table gains a line.
  int mount(const std::string& source, const std::string& target, const std::string& type,
            unsigned long flags) override {
    std::lock_guard<std::mutex> lock(m_);
    mounts_.push_back({source, target, type, flags});
    if (onMount_) return onMount_(mounts_.back());
    if (auto it = mountErrors_.find(type); it != mountErrors_.end()) return it->second;
    if (!mountSucceeds_) return EPERM;
    std::ofstream(root_ / "proc/mounts", std::ios::app)
        << source << ' ' << "/" + std::filesystem::path(target).lexically_relative(root_).string() << ' ' << type
        << " rw,nosuid,nodev,noexec,noatime 0 0\n";
    return 0;
  }
  int umount2(const std::string& target, int flags) override {
    std::lock_guard<std::mutex> lock(m_);
    unmounts_.push_back({target, flags});
    return EINVAL;  // nothing is really mounted there
  }
  std::filesystem::space_info space(const std::filesystem::path& path, std::error_code& ec) override {
    std::lock_guard<std::mutex> lock(m_);
    spaceQueries_.push_back(path.string());
    if (spaceFails_) {
      ec = std::make_error_code(std::errc::io_error);
      return {static_cast<std::uintmax_t>(-1), static_cast<std::uintmax_t>(-1), static_cast<std::uintmax_t>(-1)};
    }
    ec.clear();
    return space_;
  }
  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard<std::mutex> lock(m_);
    return std::chrono::steady_clock::time_point{} + std::chrono::hours(1) + offset_;
  }
  // The next `count` renames fail with err before touching anything.
  int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    {
      std::lock_guard<std::mutex> lock(m_);
      renames_.push_back({from.string(), to.string()});
      if (onRename_) return onRename_(from, to);
      if (renameFailures_ > 0) {
        --renameFailures_;
        return renameErrno_;
      }
    }
    return Platform::renameNoReplace(from, to);
  }
  void copySynced(const std::filesystem::path& from, const std::filesystem::path& to) override {
    {
      std::lock_guard<std::mutex> lock(m_);
      ++copies_;
    }
    Platform::copySynced(from, to);
  }

  // Moves the cache clock on, so the next UsbStatus::current() scans again.
  void advance(std::chrono::steady_clock::duration d) {
    std::lock_guard<std::mutex> lock(m_);
    offset_ += d;
  }
  void reset(const std::filesystem::path& root) {
    std::lock_guard<std::mutex> lock(m_);
    root_ = root;
    mounts_.clear();
    unmounts_.clear();
    spaceQueries_.clear();
    renames_.clear();
    mountErrors_.clear();
    onMount_ = nullptr;
    onRename_ = nullptr;
    mountSucceeds_ = true;
    spaceFails_ = false;
    space_ = {64'000'000'000, 1'000'000, 500'000};
    renameFailures_ = 0;
    copies_ = 0;
    offset_ += std::chrono::hours(1);  // whatever an earlier test cached is stale now
  }
  void failMount(const std::string& type, int err) {
    std::lock_guard<std::mutex> lock(m_);
    mountErrors_[type] = err;
  }
  // Replaces the default mount behaviour (runs under the fake's lock; must not call back into it).
  void onMount(std::function<int(const MountCall&)> fn) {
    std::lock_guard<std::mutex> lock(m_);
    onMount_ = std::move(fn);
  }
  // Replaces renames (runs under the fake's lock; must not call back into it).
  void onRename(std::function<int(const std::filesystem::path&, const std::filesystem::path&)> fn) {
    std::lock_guard<std::mutex> lock(m_);
    onRename_ = std::move(fn);
  }
  void setMountSucceeds(bool ok) {
    std::lock_guard<std::mutex> lock(m_);
    mountSucceeds_ = ok;
  }
  void setSpace(std::filesystem::space_info info, bool fails = false) {
    std::lock_guard<std::mutex> lock(m_);
    space_ = info;
    spaceFails_ = fails;
  }
  void failRenames(int count, int err) {
    std::lock_guard<std::mutex> lock(m_);
    renameFailures_ = count;
    renameErrno_ = err;
  }
  std::vector<MountCall> mounts() const {
    std::lock_guard<std::mutex> lock(m_);
    return mounts_;
  }
  std::vector<std::pair<std::string, int>> unmounts() const {
    std::lock_guard<std::mutex> lock(m_);
    return unmounts_;
  }
  std::vector<std::string> spaceQueries() const {
    std::lock_guard<std::mutex> lock(m_);
    return spaceQueries_;
  }
  std::vector<std::pair<std::string, std::string>> renames() const {
    std::lock_guard<std::mutex> lock(m_);
    return renames_;
  }
  int copies() const {
    std::lock_guard<std::mutex> lock(m_);
    return copies_;
  }

  static FakeUsbPlatform& instance() {
    static std::shared_ptr<FakeUsbPlatform> fake = [] {
      auto f = std::make_shared<FakeUsbPlatform>();
      UsbStatus::setPlatform(f);
      return f;
    }();
    return *fake;
  }

 private:
  mutable std::mutex m_;
  std::filesystem::path root_ = "/nonexistent-talvek-test-root";
  std::vector<MountCall> mounts_;
  std::vector<std::pair<std::string, int>> unmounts_;
  std::vector<std::string> spaceQueries_;
  std::vector<std::pair<std::string, std::string>> renames_;
  std::map<std::string, int> mountErrors_;
  std::function<int(const MountCall&)> onMount_;
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> onRename_;
  bool mountSucceeds_ = true;
  bool spaceFails_ = false;
  std::filesystem::space_info space_{64'000'000'000, 1'000'000, 500'000};
  int renameFailures_ = 0;
  int renameErrno_ = 0;
  int copies_ = 0;
  std::chrono::steady_clock::duration offset_{};
};

namespace talvek_testing {
// Runs during static initialisation, before main and before any test opens a log.
inline FakeUsbPlatform& fakeUsbInstalled = FakeUsbPlatform::instance();
}  // namespace talvek_testing

#endif  // _WIN32
