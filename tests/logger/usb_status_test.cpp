/*
 * Checks how UsbStatus finds a removable disk, mounts it and reports its space, with all system
 * calls going to a fake platform. Tests build the sysfs tree and mount table under a fake root,
 * run a scan, and compare the snapshot with the calls the fake recorded. A successful fake mount
 * shows up in the table, so tests that repeat a scan must reset that state first if they want a
 * new mount. The decoding and reply helpers are tested directly, and the last tests cover swapping
 * the platform itself.
 */
#include "logger/UsbStatus.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "UsbTestSupport.h"

using namespace usbtest;

namespace {

// The stick must be mounted with set-user-id bits, device files and program execution disabled,
// and without access-time writes. The flags are compared for equality, so a missing or an added
// one fails.
constexpr unsigned long kSafeFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME;

// The common starting point has no usable stick: fixed disks, and removable ones of other kinds.
// The root hub is not counted, which is why snapshots here show 2 devices, whether or not a disk
// is present.
class UsbStatusTest : public UsbTest {
 protected:
  void SetUp() override {
    UsbTest::SetUp();
    host.addUsbDevice("usb1", "1d6b", "0002", 1, 1);
    host.addUsbDevice("1-1", "0781", "5567", 1, 2);
    host.addUsbDevice("1-2", "046d", "c52b", 1, 3);
    host.addUsbInterface("1-1:1.0");
    host.addDisk("sda", 0, {"sda1"});
    host.addDisk("mmcblk0", 0, {"mmcblk0p1"});
    // Removable, but not "sd" disks: an optical drive and an old IDE disk are never storage.
    host.addDisk("sr0", 1);
    host.addDisk("hda", 1, {"hda1"});
  }
};

// A scan without a disk asks once for its own mount point to be detached. MNT_DETACH takes it out
// of the tree at once even while files on it are open. The cache test counts scans by these
// requests.
TEST_F(UsbStatusTest, NoRemovableDiskRequestsLazyUnmountOnly) {
  auto s = UsbStatus::refresh();
  // The fields are storage present, device count, mount point, capacity and available bytes; the
  // reply below puts the mount point last.
  EXPECT_EQ(s, (UsbStatus::Snapshot{false, 2, "", 0, 0}));
  EXPECT_TRUE(fake().mounts().empty());
  ASSERT_EQ(fake().unmounts().size(), 1u);
  EXPECT_EQ(fake().unmounts()[0].first, host.ownMount().string());
  EXPECT_EQ(fake().unmounts()[0].second, MNT_DETACH);
  EXPECT_EQ(UsbStatus::statusReply(s), "usbStatus:0,2,0,0,");
}

TEST_F(UsbStatusTest, MissingUsbDirectoryCountsZeroDevices) {
  fs::remove_all(host.root / "sys/bus");
  EXPECT_EQ(UsbStatus::refresh(), UsbStatus::Snapshot{});
}

TEST_F(UsbStatusTest, UnmountedStickIsMountedAtOwnPointWithSafeFlags) {
  // Added out of order, so that taking sdb1 shows a choice by name and not by listing order.
  host.addDisk("sdb", 1, {"sdb2", "sdb10", "sdb1"});
  auto s = UsbStatus::refresh();

  ASSERT_EQ(fake().mounts().size(), 1u);
  const auto call = fake().mounts()[0];
  EXPECT_EQ(call.source, "/dev/sdb1");
  EXPECT_EQ(call.target, host.ownMount().string());
  EXPECT_EQ(call.type, "vfat");
  EXPECT_EQ(call.flags, kSafeFlags);
  EXPECT_TRUE(fs::is_directory(host.ownMount()));

  EXPECT_EQ(s, (UsbStatus::Snapshot{true, 2, host.ownMount().string(), 64'000'000'000, 500'000}));
  EXPECT_EQ(fake().spaceQueries(), std::vector<std::string>{host.ownMount().string()});
  EXPECT_TRUE(fake().unmounts().empty());
  EXPECT_EQ(UsbStatus::statusReply(s), "usbStatus:1,2,64000000000,500000," + host.ownMount().string());

  // Mounted by us: the next scan finds it in the table and mounts nothing more.
  EXPECT_EQ(UsbStatus::refresh(), s);
  EXPECT_EQ(fake().mounts().size(), 1u);
}

// The scan must pass over the fixed disk, the line with a single field, the IDE disk and the
// source without "/dev/", and then take the first of the two sdb1 lines.
TEST_F(UsbStatusTest, StickMountedElsewhereIsReportedDecoded) {
  host.addDisk("sdb", 1, {"sdb1"});
  host.setMounts(
      "/dev/mmcblk0p2 / ext4 rw 0 0\n"
      "/dev/sda1 /data ext4 rw 0 0\n"
      "tmpfs\n"
      "/dev/hda1 /run/media/ide vfat rw 0 0\n"
      "sdb1 /run/media/no-dev-prefix vfat rw 0 0\n"
      "/dev/sdb1 /run/media/op/MY\\040STICK\\13 vfat rw 0 0\n"
      "/dev/sdb1 /run/media/second vfat rw 0 0\n");
  auto s = UsbStatus::refresh();
  EXPECT_TRUE(fake().mounts().empty());
  // \040 becomes a space, but \13 has only two digits and stays as written. The fake root is put
  // in front of the path from the table.
  EXPECT_EQ(s.mountPoint, (host.root / "run/media/op/MY STICK\\13").string());
  EXPECT_TRUE(s.storagePresent);
  EXPECT_EQ(s.capacityBytes, 64'000'000'000u);
}

// With no partition to choose, the disk itself is the source, as on a stick formatted without a
// partition table.
TEST_F(UsbStatusTest, DiskWithoutPartitionsIsMountedWhole) {
  host.addDisk("sdc", 1);
  UsbStatus::refresh();
  ASSERT_FALSE(fake().mounts().empty());
  EXPECT_EQ(fake().mounts()[0].source, "/dev/sdc");
}

// Names are compared as text: "sdb10" sorts before "sdb2" because '1' is less than '2', so the
// tenth partition wins over the second.
TEST_F(UsbStatusTest, SmallestPartitionNameIsTakenByteWise) {
  struct Case {
    std::initializer_list<std::string> partitions;
    const char* source;
  };
  const Case cases[] = {
      {{"sdb2", "sdb10"}, "/dev/sdb10"},
      {{"sdb9", "sdb11", "sdb10"}, "/dev/sdb10"},
      {{"sdb3"}, "/dev/sdb3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // Clears the recorded calls, and the table is rewritten next; a line left by the previous case
    // would make the scan find the stick mounted and try nothing.
    fake().reset(host.root);
    host.setMounts("/dev/mmcblk0p2 / ext4 rw 0 0\n");
    host.removeDisk("sdb");
    host.addDisk("sdb", 1, c.partitions);
    UsbStatus::refresh();
    ASSERT_FALSE(fake().mounts().empty());
    EXPECT_EQ(fake().mounts()[0].source, c.source);
  }
}

// EBUSY says the device or the mount point is in use, which another file system type cannot
// change, so the attempts stop. After other errors the next type is tried, down to ntfs.
TEST_F(UsbStatusTest, MountAttemptsFollowTheTypeOrder) {
  host.addDisk("sdb", 1, {"sdb1"});
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> failures;
    std::vector<std::string> tried;
    bool mounted;
  };
  const std::vector<Case> cases = {
      {"busy ends at once", {{"vfat", EBUSY}}, {"vfat"}, false},
      {"other error moves on", {{"vfat", EINVAL}}, {"vfat", "exfat"}, true},
      {"all fail",
       {{"vfat", EINVAL},
        {"exfat", ENODEV},
        {"ext4", EINVAL},
        {"ext3", EINVAL},
        {"ext2", EINVAL},
        {"ntfs3", ENODEV},
        {"ntfs", EPERM}},
       {"vfat", "exfat", "ext4", "ext3", "ext2", "ntfs3", "ntfs"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset(host.root);
    host.setMounts("/dev/mmcblk0p2 / ext4 rw 0 0\n");
    for (const auto& [type, err] : c.failures) fake().failMount(type, err);
    auto s = UsbStatus::refresh();
    std::vector<std::string> tried;
    for (const auto& m : fake().mounts()) tried.push_back(m.type);
    EXPECT_EQ(tried, c.tried);
    // The disk is there even when no type fits: storage stays present, with an empty mount point
    // and zero sizes.
    EXPECT_TRUE(s.storagePresent);
    EXPECT_EQ(!s.mountPoint.empty(), c.mounted);
    if (!c.mounted) {
      EXPECT_EQ(s.capacityBytes, 0u);
      EXPECT_EQ(s.availableBytes, 0u);
      EXPECT_EQ(UsbStatus::statusReply(s), "usbStatus:1,2,0,0,");
    }
  }
}

TEST_F(UsbStatusTest, BusyMountReadsTheTableAgain) {
  // Another caller's mount got there first: our attempt fails busy and its line is in the table.
  host.addDisk("sdb", 1, {"sdb1"});
  const fs::path tablePath = host.root / "proc/mounts";
  // The hook adds the line and then makes the mount fail, so only a second look at the table after
  // the failure can find it. Without that look the mount point would stay empty, as in the busy
  // case above.
  fake().onMount([&](const FakeUsbPlatform::MountCall&) {
    std::ofstream(tablePath, std::ios::app) << "/dev/sdb1 /media/talvek-usb vfat rw 0 0\n";
    return EBUSY;
  });
  auto s = UsbStatus::refresh();
  EXPECT_EQ(fake().mounts().size(), 1u);
  EXPECT_EQ(s.mountPoint, host.ownMount().string());
  EXPECT_EQ(s.availableBytes, 500'000u);
}

// The fake is given sizes along with the failure; none of them may reach the snapshot, while the
// mount point is still reported.
TEST_F(UsbStatusTest, FailedSpaceQueryLeavesSizesZero) {
  host.addDisk("sdb", 1, {"sdb1"});
  fake().setSpace({1, 2, 3}, true);
  auto s = UsbStatus::refresh();
  EXPECT_EQ(s.mountPoint, host.ownMount().string());
  EXPECT_EQ(s.capacityBytes, 0u);
  EXPECT_EQ(s.availableBytes, 0u);
}

// The first scan has a disk and detaches nothing, so the single unmount belongs to the second. The
// device count stays 2 because only the disk was removed, not the USB entry.
TEST_F(UsbStatusTest, RemovedDiskGoesBackToNoStorage) {
  host.addDisk("sdb", 1, {"sdb1"});
  EXPECT_FALSE(UsbStatus::refresh().mountPoint.empty());
  host.removeDisk("sdb");
  auto s = UsbStatus::refresh();
  EXPECT_EQ(s, (UsbStatus::Snapshot{false, 2, "", 0, 0}));
  ASSERT_EQ(fake().unmounts().size(), 1u);
  EXPECT_EQ(fake().unmounts()[0].first, host.ownMount().string());
  EXPECT_TRUE(fs::is_directory(host.ownMount()));  // the directory stays
}

// A snapshot is reused while it is younger than one second. At 999,999,999 ns the new disk is
// still unseen; one more nanosecond makes exactly one second and a scan runs.
TEST_F(UsbStatusTest, CurrentIsCachedForOneSecond) {
  auto scans = [&] { return fake().unmounts().size(); };  // one lazy unmount per scan without a disk
  UsbStatus::current();
  EXPECT_EQ(scans(), 1u);
  host.addDisk("sdb", 1, {"sdb1"});
  fake().advance(std::chrono::nanoseconds(999'999'999));
  EXPECT_FALSE(UsbStatus::current().storagePresent);  // still the cached snapshot
  EXPECT_EQ(scans(), 1u);
  EXPECT_TRUE(fake().mounts().empty());
  fake().advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(UsbStatus::current().storagePresent);
  // With a disk present a scan no longer unmounts, so the second scan is recognised by its mount
  // call.
  EXPECT_EQ(fake().mounts().size(), 1u);
}

// A partition is judged by its disk: sdb12 was never added, but sdb is removable. The "/dev/"
// prefix is optional here, unlike in the mount table. An unknown disk or an unreadable flag means
// false, and hda and sr0 are refused despite their flag.
TEST_F(UsbStatusTest, IsRemovableBlockDevice) {
  host.addDisk("sdb", 1, {"sdb1"});
  writeFile(host.root / "sys/block/sdd/removable", "junk\n");
  const std::pair<const char*, bool> cases[] = {
      {"/dev/sdb1", true},  {"/dev/sdb", true},   {"sdb12", true}, {"/dev/sda1", false}, {"/dev/mmcblk0p1", false},
      {"/dev/sdz1", false}, {"/dev/sdd1", false}, {"", false},     {"/dev/hda1", false}, {"/dev/sr0", false},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(UsbStatus::detail::isRemovableBlockDevice(path), expected) << path;
}

// An escape is a backslash and exactly three octal digits. "\04" is too short and "\089" has
// digits above 7, so both stay as written, and a lone backslash at the end must not cause reading
// past it.
TEST(UsbStatusDecode, MountFieldEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/media/a\\040b", "/media/a b"},
      {"/media/tab\\011x", "/media/tab\tx"},
      {"/media/back\\134slash", "/media/back\\slash"},
      {"/media/short\\04", "/media/short\\04"},
      {"/media/bad\\089", "/media/bad\\089"},
      {"\\", "\\"},
      {"/plain", "/plain"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(UsbStatus::detail::decodeMountField(in), out) << in;
}

// The mount point goes last, so a comma in it cannot shift the numbers. 18446744073709551615 is
// the largest 64-bit value and would print as -1 if handled as signed.
TEST(UsbStatusReply, FieldOrderDiffersFromSnapshot) {
  EXPECT_EQ(UsbStatus::statusReply({}), "usbStatus:0,0,0,0,");
  EXPECT_EQ(UsbStatus::statusReply({true, 3, "/media/talvek-usb", 18446744073709551615ull, 7}),
            "usbStatus:1,3,18446744073709551615,7,/media/talvek-usb");
}

// Joining with the path operator would not do: an absolute right-hand side replaces the left one,
// and the root would be lost.
TEST(UsbStatusUnderRoot, RealRootLeavesPathsAlone) {
  EXPECT_EQ(UsbStatus::detail::underRoot("/", "/media/talvek-usb"), "/media/talvek-usb");
  EXPECT_EQ(UsbStatus::detail::underRoot("/tmp/x", "/media/talvek-usb"), "/tmp/x/media/talvek-usb");
}

}  // namespace

namespace {

// ctest runs every test in a process of its own, so this sees the state right after start-up.
TEST(UsbPlatformSeam, FakeIsInstalledBeforeAnyTestRuns) {
  auto installed = UsbStatus::platform();
  ASSERT_NE(dynamic_cast<FakeUsbPlatform*>(installed.get()), nullptr);
  // With "/" as root, scans would read the machine's own devices and mount table.
  EXPECT_NE(installed->root(), fs::path("/"));
}

// Only the stored pointer is checked; no scan runs while the replacement is installed.
TEST(UsbPlatformSeam, ReplaceableAndRestorable) {
  auto fake = UsbStatus::platform();
  struct Other : UsbStatus::Platform {
    fs::path root() const override { return "/nowhere"; }
  };
  auto other = std::make_shared<Other>();
  UsbStatus::setPlatform(other);
  EXPECT_EQ(UsbStatus::platform(), other);
  // The platform is shared by the whole process, so the fake has to go back for tests that follow
  // in the same run.
  UsbStatus::setPlatform(fake);
  EXPECT_EQ(UsbStatus::platform(), fake);
}

}  // namespace
