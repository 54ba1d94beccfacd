#pragma once
// Fixture trees standing in for the host's /sys, /proc/mounts and /media, and a scratch working directory.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include "logger/testing/FakeUsbPlatform.h"

namespace UsbStatus {
inline void PrintTo(const Snapshot& s, std::ostream* os) {
  *os << "{" << s.storagePresent << ", " << s.deviceCount << ", \"" << s.mountPoint << "\", " << s.capacityBytes << ", "
      << s.availableBytes << "}";
}
}  // namespace UsbStatus

namespace usbtest {

namespace fs = std::filesystem;

inline void writeFile(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline fs::path makeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "talvek-usb-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// A fake host root: sys/bus/usb/devices, sys/block, proc/mounts and media below one directory.
struct HostTree {
  fs::path root;

  void addUsbDevice(const std::string& entry, const std::string& vendor, const std::string& product, int bus, int dev) {
    const fs::path d = root / "sys/bus/usb/devices" / entry;
    writeFile(d / "idVendor", vendor + "\n");
    writeFile(d / "idProduct", product + "\n");
    writeFile(d / "busnum", std::to_string(bus) + "\n");
    writeFile(d / "devnum", std::to_string(dev) + "\n");
  }
  // An interface entry: attributes of its own but no ids.
  void addUsbInterface(const std::string& entry) {
    writeFile(root / "sys/bus/usb/devices" / entry / "bInterfaceClass", "08\n");
  }
  void addDisk(const std::string& disk, int removable, std::initializer_list<std::string> partitions = {}) {
    const fs::path d = root / "sys/block" / disk;
    writeFile(d / "removable", std::to_string(removable) + "\n");
    fs::create_directories(d / "queue");
    for (const auto& p : partitions) writeFile(d / p / "partition", "1\n");
  }
  void removeDisk(const std::string& disk) { fs::remove_all(root / "sys/block" / disk); }
  void setMounts(const std::string& table) { writeFile(root / "proc/mounts", table); }
  fs::path ownMount() const { return root / "media/talvek-usb"; }
};

// Each test gets a fresh host tree and runs in its own working directory (logs are relative to it).
class UsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = makeTempDir();
    host.root = base_ / "host";
    fs::create_directories(host.root / "proc");
    host.setMounts("proc /proc proc rw 0 0\n/dev/mmcblk0p2 / ext4 rw 0 0\n");
    work = base_ / "work";
    fs::create_directories(work);
    oldCwd_ = fs::current_path();
    fs::current_path(work);
    fake().reset(host.root);
  }
  void TearDown() override {
    fs::current_path(oldCwd_);
    fake().reset("/nonexistent-talvek-test-root");
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  static FakeUsbPlatform& fake() { return FakeUsbPlatform::instance(); }
  // Storage seen on the next UsbStatus::current().
  void staleCache() { fake().advance(std::chrono::seconds(5)); }

  HostTree host;
  fs::path work;

 private:
  fs::path base_;
  fs::path oldCwd_;
};

}  // namespace usbtest
