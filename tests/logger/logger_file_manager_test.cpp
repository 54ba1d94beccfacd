/*
 * Checks how log files are named, numbered, listed, rotated and moved from the local directory to
 * a USB stick. The two name tests work on strings alone, and the others run in a temporary
 * directory with a fake host tree. A stick test changes the fake disks or mount table, lets the
 * cached USB status expire, and then has a manager look again through its constructor or
 * scanUSB(). The log files hold a few bytes of plain text or zeros, which is enough because names,
 * sizes and places decide the results. Printed text is compared exactly, so a capture must begin
 * before the call that prints.
 */
#include "logger/LoggerFileManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <thread>

#include "../ThreadWaits.h"
#include "UsbTestSupport.h"
#include "logger/LoggerFileLock.h"

using namespace usbtest;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

namespace {

// Keeps the order of the list it is given, so comparisons also check the order in which the
// manager returned the files.
std::vector<std::string> names(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(fs::path(p).filename().string());
  return out;
}

// Looks at the disk directly and so also shows links, temporary files and notes that a manager
// leaves out. The sort is needed because directory iteration has no defined order.
std::vector<std::string> dirNames(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The file must exist before resize_file() can set its size, and writeFile() also makes the parent
// directories. Earlier content is lost: the file becomes `size` zero bytes.
void makeSized(const fs::path& path, std::uintmax_t size) {
  writeFile(path, "");
  fs::resize_file(path, size);
}

TEST(LoggerFileNames, IndexAndRangeTable) {
  struct Case {
    const char* name;
    int index;
    bool hasRange;
    std::int64_t first, last;
  };
  // The index is the run of digits at the start, so 000012abc gives 12. It is -1 without digits,
  // with an extension other than .parquet, or above INT_MAX: 2147483647 still fits, 99999999999
  // does not. The range is judged separately, so a name can have either one without the other.
  // Text after the second number is ignored, while a number too large for 64 bits or a reversed
  // pair means no range.
  const Case cases[] = {
      {"000003.parquet", 3, false, 0, 0},
      {"000003_100_200.parquet", 3, true, 100, 200},
      {"1000000_5_6.parquet", 1000000, true, 5, 6},
      {"000000_1700000000_1700000000.parquet", 0, true, 1700000000, 1700000000},
      {"abc.parquet", -1, false, 0, 0},
      {"_1_2.parquet", -1, false, 0, 0},
      {"000003.PARQUET", -1, false, 0, 0},
      {"000003_1_2.PARQUET", -1, true, 1, 2},  // the range is read from the stem whatever the extension
      {"000003_1_2.parquet.tmp", -1, true, 1, 2},
      {"000003_200_100.parquet", 3, false, 0, 0},  // reversed: no range
      {"000003_1.parquet", 3, false, 0, 0},
      {"000003_1_2_copy.parquet", 3, true, 1, 2},
      {"000003_-5_7.parquet", 3, true, -5, 7},
      {"000003_1_99999999999999999999.parquet", 3, false, 0, 0},
      {"000003_9000000000_9000000001.parquet", 3, true, 9000000000, 9000000001},
      {"99999999999.parquet", -1, false, 0, 0},
      {"2147483647.parquet", INT_MAX, false, 0, 0},
      {"000012abc.parquet", 12, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = fs::path("Logs/dev") / c.name;
    EXPECT_EQ(LoggerFileManager::indexOf(p), c.index);
    // No row of the table uses -77, so finding it afterwards proves that the outputs are left
    // alone when a name has no range.
    std::int64_t first = -77, last = -77;
    EXPECT_EQ(LoggerFileManager::rangeOf(p, &first, &last), c.hasRange);
    EXPECT_EQ(first, c.hasRange ? c.first : -77);
    EXPECT_EQ(last, c.hasRange ? c.last : -77);
    // Null outputs are allowed for a caller that just asks whether there is a range.
    EXPECT_EQ(LoggerFileManager::rangeOf(p, nullptr, nullptr), c.hasRange);
  }
}

// Six digits are a minimum width, so index 1000000 simply gets a seventh. From there on name order
// and index order differ, as 1000000 sorts before 999999.
TEST(LoggerFileNames, MakeName) {
  EXPECT_EQ(LoggerFileManager::makeName(0, 1, 2), "000000_1_2.parquet");
  EXPECT_EQ(LoggerFileManager::makeName(1000000, 1700000000, 1700000060), "1000000_1700000000_1700000060.parquet");
  EXPECT_EQ(LoggerFileManager::makeName(7, INT64_MIN, INT64_MAX),
            "000007_-9223372036854775808_9223372036854775807.parquet");
  // Reads back what makeName() wrote, with seconds that do not fit in 32 bits.
  std::int64_t first = 0, last = 0;
  EXPECT_TRUE(LoggerFileManager::rangeOf(LoggerFileManager::makeName(4, 9000000000, 9000000005), &first, &last));
  EXPECT_EQ(first, 9000000000);
  EXPECT_EQ(last, 9000000005);
}

// The helpers change just the fake host. A manager that already exists notices nothing until its
// next scanUSB().
class FileManagerTest : public UsbTest {
 protected:
  // Plug in a stick the scan will mount at the program's own mount point.
  void plugStick() {
    // No line is added to the mount table, so the stick counts as present but not yet mounted. The
    // clock then has to move on, or a cached status would hide the new disk.
    host.addDisk("sdb", 1, {"sdb1"});
    staleCache();
  }
  void pullStick() {
    // The directory under the mount point is not deleted, so its files are there again when the
    // stick is plugged back in. The mount table returns to the root entry alone, which also drops
    // a mount that a test had set.
    host.removeDisk("sdb");
    host.setMounts("/dev/mmcblk0p2 / ext4 rw 0 0\n");
    staleCache();
  }
  fs::path usbLogs() const { return host.ownMount() / "Logs"; }
};

// Each manager announces its target itself, even a second one for the same device. The line names
// the base directory, while directory() also includes the device.
TEST_F(FileManagerTest, ConstructionPrintsWhereLogsGo) {
  CaptureStdout();
  LoggerFileManager a("10.0.0.5", "Logs");
  LoggerFileManager b("10.0.0.5", "Logs");
  EXPECT_EQ(GetCapturedStdout(),
            "Logs for 10.0.0.5 now going to Logs (no USB mounted)\n"
            "Logs for 10.0.0.5 now going to Logs (no USB mounted)\n");
  EXPECT_EQ(a.ipAddress(), "10.0.0.5");
  EXPECT_EQ(a.directory(), fs::path("Logs/10.0.0.5"));
}

// Asking for the index or the listing must leave the disk as it was, and so the check that Logs is
// absent has to come before currentFile(), which creates the directory. The name has no range yet
// because no row has been written.
TEST_F(FileManagerTest, NewLogStartsAtIndexZero) {
  LoggerFileManager m("10.0.0.5", "Logs/ShowName");
  EXPECT_EQ(m.highestIndex(), -1);
  EXPECT_TRUE(m.allFiles().empty());
  EXPECT_FALSE(fs::exists("Logs"));
  EXPECT_EQ(m.currentFile(), "Logs/ShowName/10.0.0.5/000000.parquet");
  EXPECT_TRUE(fs::is_directory("Logs/ShowName/10.0.0.5"));
}

// The limit is on the size already reached: at 4,999,999 bytes a file is still used, and at
// 5,000,000 the next index begins with a name that has no range.
TEST_F(FileManagerTest, RotationAbove4999999Bytes) {
  struct Case {
    const char* highest;
    std::uintmax_t size;
    const char* expected;
  };
  const Case cases[] = {
      {"000002_1_2.parquet", 4'999'999, "000002_1_2.parquet"},
      {"000002_1_2.parquet", 5'000'000, "000003.parquet"},
      {"000002.parquet", 0, "000002.parquet"},
      {"999999_1_2.parquet", 5'000'000, "1000000.parquet"},
      {"1000000_1_2.parquet", 4'999'999, "1000000_1_2.parquet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.highest) + " " + std::to_string(c.size));
    // Files of the case before would otherwise remain, and one with a higher index would decide
    // the result.
    fs::remove_all("Logs");
    // This older file is over the limit in every case, which shows that the size of the highest
    // index alone counts.
    makeSized("Logs/dev/000001_1_1.parquet", 6'000'000);
    makeSized(fs::path("Logs/dev") / c.highest, c.size);
    LoggerFileManager m("dev", "Logs");
    EXPECT_EQ(m.currentFile(), (fs::path("Logs/dev") / c.expected).string());
  }
}

// A file needs the exact extension to be listed but no index, so abc.parquet is included. In name
// order 000001.parquet precedes 000001_10_20.parquet because a dot sorts before an underscore.
TEST_F(FileManagerTest, ListingKeepsOnlyLogFilesInNameOrder) {
  for (const char* n : {"000001_10_20.parquet", "000001.parquet", "000000_1_5.parquet", "abc.parquet", "000009.PARQUET",
                        "000008_1_2.parquet.tmp", "notes.txt", "1000000_30_40.parquet"})
    writeFile(fs::path("Logs/dev") / n, "x");
  fs::create_directories("Logs/dev/000010.parquet");  // a directory is no log file
  LoggerFileManager m("dev", "Logs");

  EXPECT_EQ(names(m.allFiles()),
            (std::vector<std::string>{"000000_1_5.parquet", "000001.parquet", "000001_10_20.parquet",
                                      "1000000_30_40.parquet", "abc.parquet"}));
  // The 8, 9 and 10 in the skipped names are not counted either.
  EXPECT_EQ(m.highestIndex(), 1000000);
  EXPECT_EQ(m.filePath(0), fs::path("Logs/dev/000000_1_5.parquet"));
  // Two files share index 1 and either one is a valid answer, so the test does not fix which.
  const auto one = m.filePath(1).filename().string();
  EXPECT_TRUE(one == "000001.parquet" || one == "000001_10_20.parquet") << one;
  // An index without a log file gives the plain name it would have. The .tmp file with index 8 and
  // the directory with index 10 do not count as a match.
  EXPECT_EQ(m.filePath(8), fs::path("Logs/dev/000008.parquet"));
  EXPECT_EQ(m.filePath(10), fs::path("Logs/dev/000010.parquet"));
}

// A file is kept if its range touches the query at all. For 100 to 200, the file ending at 100 and
// the one starting at 200 stay, while those ending at 99 and starting at 201 go. A name without a
// usable range tells nothing about its rows, so such a file must stay or rows could be missed.
TEST_F(FileManagerTest, FilesInRangeIsInclusiveAndKeepsFilesWithoutRange) {
  for (const char* n : {"000000_50_99.parquet", "000001_50_100.parquet", "000002_200_300.parquet",
                        "000003_201_300.parquet", "000004.parquet", "000005_300_100.parquet", "abc.parquet",
                        "000006_120_150.parquet", "000007_10_9000000000.parquet"})
    writeFile(fs::path("Logs/dev") / n, "x");
  LoggerFileManager m("dev", "Logs");
  EXPECT_EQ(names(m.filesInRange(100, 200)),
            (std::vector<std::string>{"000001_50_100.parquet", "000002_200_300.parquet", "000004.parquet",
                                      "000005_300_100.parquet", "000006_120_150.parquet",
                                      "000007_10_9000000000.parquet", "abc.parquet"}));
  // Seconds above 32 bits must not wrap: of the files with a range, just the one reaching
  // 9000000000 overlaps.
  EXPECT_EQ(names(m.filesInRange(8'000'000'000, INT64_MAX)),
            (std::vector<std::string>{"000004.parquet", "000005_300_100.parquet", "000007_10_9000000000.parquet",
                                      "abc.parquet"}));
}

// The index is taken from the given path and the range from the arguments, while the directory is
// the manager's own. A path without an index gives an empty string, which callers have to check
// for.
TEST_F(FileManagerTest, PathForRangeUsesTheCurrentDirectory) {
  LoggerFileManager m("dev", "Logs");
  EXPECT_EQ(m.pathForRange("Logs/dev/000003.parquet", 5, 9), "Logs/dev/000003_5_9.parquet");
  EXPECT_EQ(m.pathForRange("/elsewhere/000004_1_2.parquet", 1, 10), "Logs/dev/000004_1_10.parquet");
  EXPECT_EQ(m.pathForRange("Logs/dev/abc.parquet", 5, 9), "");
  EXPECT_EQ(m.pathForRange("Logs/dev/000003.parquet.tmp", 5, 9), "");
}

// The files lie where these ids would lead if simply appended to Logs: an empty id, "." and
// "../Logs" reach Logs itself, ".." reaches the working directory, and "a/b" a nested one. Finding
// any of them would mean the id was used as a path.
TEST_F(FileManagerTest, UnsafeDeviceIdHasNoFiles) {
  writeFile("Logs/000001_1_2.parquet", "x");
  writeFile("000002_1_2.parquet", "x");
  writeFile("Logs/a/b/000003_1_2.parquet", "x");
  // The length is passed for the id with a NUL inside, as the string would otherwise end after the
  // first letter.
  for (const std::string& id : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                std::string("a\\b"), std::string("a\0b", 3), std::string("../Logs")}) {
    SCOPED_TRACE(id);
    LoggerFileManager m(id, "Logs");
    EXPECT_EQ(m.highestIndex(), -1);
    EXPECT_TRUE(m.allFiles().empty());
    EXPECT_TRUE(m.filesInRange(0, INT64_MAX).empty());
    EXPECT_THROW(m.currentFile(), std::exception);
    EXPECT_EQ(m.pathForRange("Logs/000001_1_2.parquet", 1, 3), "");
  }
  // Three dots are an ordinary file name, so they are accepted, unlike one or two.
  EXPECT_TRUE(LoggerFileManager::isSafeDeviceId("192.168.1.20"));
  EXPECT_TRUE(LoggerFileManager::isSafeDeviceId("Config"));
  EXPECT_TRUE(LoggerFileManager::isSafeDeviceId("..."));
}

// Links are followed in the local directory, both for the whole Logs tree and for a single file.
// On a stick they are refused, as the tests for planted links show, so the two places need
// different checks.
TEST_F(FileManagerTest, OperatorsSymlinkedLocalLogsKeepWorking) {
  writeFile("elsewhere/dev/000000_1_2.parquet", "x");
  writeFile("real.parquet", "x");
  fs::create_directory_symlink(work / "elsewhere", "Logs");
  fs::create_symlink(work / "real.parquet", "elsewhere/dev/000001_3_4.parquet");
  LoggerFileManager m("dev", "Logs");
  EXPECT_EQ(names(m.allFiles()), (std::vector<std::string>{"000000_1_2.parquet", "000001_3_4.parquet"}));
  EXPECT_EQ(m.highestIndex(), 1);
}

// The manager is built before the stick arrives and so starts out local, which leaves the whole
// move to scanUSB().
TEST_F(FileManagerTest, StickArrivingMovesLocalFilesThere) {
  writeFile("Logs/dev/000000_10_20.parquet", "zero");
  writeFile("Logs/dev/000001_30_40.parquet", "one");
  writeFile("Logs/dev/000002.parquet", "two");
  LoggerFileManager m("dev", "Logs");
  plugStick();

  CaptureStdout();
  CaptureStderr();
  m.scanUSB();
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(out, "Logs for dev now going to " + usbLogs().string() +
                     " (USB)\n"
                     "Migrated 000000_10_20.parquet to USB\n"
                     "Migrated 000001_30_40.parquet to USB\n"
                     "Migrated 000002.parquet to USB\n"
                     "Removed empty local log directory for dev\n");
  EXPECT_FALSE(fs::exists("Logs/dev"));
  EXPECT_EQ(dirNames(usbLogs() / "dev"),
            (std::vector<std::string>{"000000_10_20.parquet", "000001_30_40.parquet", "000002.parquet"}));
  EXPECT_EQ(readFile(usbLogs() / "dev/000001_30_40.parquet"), "one");
  EXPECT_EQ(m.directory(), usbLogs() / "dev");
  // Logging goes on in the file with the highest index after the move, instead of starting a new
  // one.
  EXPECT_EQ(m.currentFile(), (usbLogs() / "dev/000002.parquet").string());
  // Both directories are on one filesystem here, so renaming is enough and the copy path stays
  // unused.
  EXPECT_EQ(fake().copies(), 0);

  // Nothing changes while the stick stays.
  CaptureStdout();
  m.scanUSB();
  EXPECT_EQ(GetCapturedStdout(), "");
}

// The constructor performs the same move as a scan, and the Motors subdirectory is kept below Logs
// on the stick.
TEST_F(FileManagerTest, ManagerBuiltWhileStickIsMountedMigratesAtOnce) {
  writeFile("Logs/Motors/dev/000000_10_20.parquet", "zero");
  plugStick();
  CaptureStdout();
  LoggerFileManager m("dev", "Logs/Motors");
  EXPECT_EQ(GetCapturedStdout(), "Logs for dev now going to " + (host.ownMount() / "Logs/Motors").string() +
                                     " (USB)\n"
                                     "Migrated 000000_10_20.parquet to USB\n"
                                     "Removed empty local log directory for dev\n");
  EXPECT_TRUE(fs::exists(host.ownMount() / "Logs/Motors/dev/000000_10_20.parquet"));
}

// Either error code means that a rename cannot do the move, so the file is copied and the source
// removed afterwards.
TEST_F(FileManagerTest, CrossFilesystemMoveCopiesThenRemovesSource) {
  for (int err : {EXDEV, EINVAL}) {
    SCOPED_TRACE(err);
    // The copy count is expected to be 2 in both rounds, so each one starts with a reset fake and
    // an empty mount point.
    fake().reset(host.root);
    fs::remove_all(host.ownMount());
    writeFile("Logs/dev/000000_10_20.parquet", "zero-bytes");
    writeFile("Logs/dev/000001_30_40.parquet", "one-bytes");
    LoggerFileManager m("dev", "Logs");
    plugStick();
    // Far more failures than the two files need, so that no rename gets through.
    fake().failRenames(100, err);
    CaptureStdout();
    m.scanUSB();
    EXPECT_EQ(GetCapturedStdout(), "Logs for dev now going to " + usbLogs().string() +
                                       " (USB)\n"
                                       "Copied (cross-filesystem) 000000_10_20.parquet to USB\n"
                                       "Copied (cross-filesystem) 000001_30_40.parquet to USB\n"
                                       "Removed empty local log directory for dev\n");
    EXPECT_EQ(fake().copies(), 2);
    EXPECT_EQ(readFile(usbLogs() / "dev/000000_10_20.parquet"), "zero-bytes");
    EXPECT_EQ(readFile(usbLogs() / "dev/000001_30_40.parquet"), "one-bytes");
    EXPECT_FALSE(fs::exists("Logs/dev"));
    // Without this the next round's manager would find the stick while being built, and would
    // migrate before the rename failures are set up.
    pullStick();
    CaptureStdout();
    m.scanUSB();
    GetCapturedStdout();
  }
}

// An error such as missing permission is no reason to copy. The file is reported and stays where
// it is.
TEST_F(FileManagerTest, OtherRenameErrorsLeaveTheSource) {
  writeFile("Logs/dev/000000_10_20.parquet", "zero");
  LoggerFileManager m("dev", "Logs");
  plugStick();
  fake().failRenames(1, EACCES);
  CaptureStdout();
  CaptureStderr();
  m.scanUSB();
  GetCapturedStdout();
  EXPECT_EQ(GetCapturedStderr(), "Failed to migrate 000000_10_20.parquet: Permission denied\n");
  EXPECT_TRUE(fs::exists("Logs/dev/000000_10_20.parquet"));
  EXPECT_EQ(fake().copies(), 0);
}

TEST_F(FileManagerTest, CopyNeverWritesOntoWhatAppearedAtTheDestination) {
  // Something takes the destination name between the check and the copy: a file, or a planted link.
  for (bool link : {false, true}) {
    SCOPED_TRACE(link);
    fake().reset(host.root);
    fs::remove_all(host.ownMount());
    writeFile("Logs/dev/000000_10_20.parquet", "ours");
    writeFile(work / "target.txt", "untouched");
    LoggerFileManager m("dev", "Logs");
    plugStick();
    // The hook runs once the destination has been chosen, puts something there, and then reports
    // EXDEV so that the copy path is taken. A copy that opened the name for plain writing would
    // overwrite the other file or write through the link into target.txt.
    fake().onRename([&](const fs::path&, const fs::path& to) {
      if (link)
        fs::create_symlink(work / "target.txt", to);
      else
        std::ofstream(to) << "theirs";
      return EXDEV;
    });
    CaptureStdout();
    CaptureStderr();
    m.scanUSB();
    GetCapturedStdout();
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(err.rfind("Failed to copy 000000_10_20.parquet: ", 0), 0u) << err;
    EXPECT_NE(err.find("File exists"), std::string::npos) << err;
    // The source may be removed only after a complete copy, so it must still be here.
    EXPECT_EQ(readFile("Logs/dev/000000_10_20.parquet"), "ours");
    EXPECT_EQ(readFile(work / "target.txt"), "untouched");
    const fs::path dest = usbLogs() / "dev/000000_10_20.parquet";
    // The obstacle itself must be unchanged too: a link is still a link, and a file keeps its own
    // text.
    EXPECT_EQ(fs::is_symlink(dest), link);
    if (!link) {
      EXPECT_EQ(readFile(dest), "theirs");
    }
    pullStick();
    CaptureStdout();
    m.scanUSB();
    GetCapturedStdout();
  }
}

// A .tmp file is left behind, which keeps the local directory from being empty. That is why the
// line about removing it is missing from the expected output.
TEST_F(FileManagerTest, TemporaryFilesStayLocal) {
  writeFile("Logs/dev/000000_10_20.parquet", "zero");
  writeFile("Logs/dev/000001_30_40.parquet.tmp", "half");
  LoggerFileManager m("dev", "Logs");
  plugStick();
  CaptureStdout();
  m.scanUSB();
  EXPECT_EQ(GetCapturedStdout(), "Logs for dev now going to " + usbLogs().string() +
                                     " (USB)\n"
                                     "Migrated 000000_10_20.parquet to USB\n");
  EXPECT_EQ(dirNames("Logs/dev"), std::vector<std::string>{"000001_30_40.parquet.tmp"});
  EXPECT_EQ(dirNames(usbLogs() / "dev"), std::vector<std::string>{"000000_10_20.parquet"});
}

// Local files are renumbered to follow the stick's highest index, so the newest rows keep the
// highest numbers. With 0 and 1 taken on the stick, local 0, 1 and 2 become 2, 3 and 4, and each
// keeps its range.
TEST_F(FileManagerTest, StickBackWithOlderFilesKeepsLocalRowsNewest) {
  plugStick();
  writeFile(usbLogs() / "dev/000000_1_5.parquet", "old0");
  writeFile(usbLogs() / "dev/000001_6_9.parquet", "old1");
  writeFile(usbLogs() / "dev/notes.txt", "stick notes");
  writeFile("Logs/dev/000000_100_200.parquet", "new0");
  writeFile("Logs/dev/000001_201_300.parquet", "new1");
  writeFile("Logs/dev/000002.parquet", "new2");
  writeFile("Logs/dev/notes.txt", "local notes");

  CaptureStdout();
  CaptureStderr();
  LoggerFileManager m("dev", "Logs");
  const std::string out = GetCapturedStdout();
  // notes.txt has no index to change, so its name collides and both copies stay. The local
  // directory is then not empty and is not removed.
  EXPECT_EQ(GetCapturedStderr(), "Failed to migrate notes.txt: File exists\n");
  EXPECT_EQ(out, "Logs for dev now going to " + usbLogs().string() +
                     " (USB)\n"
                     "Migrated 000000_100_200.parquet to USB\n"
                     "Migrated 000001_201_300.parquet to USB\n"
                     "Migrated 000002.parquet to USB\n");

  EXPECT_EQ(dirNames(usbLogs() / "dev"),
            (std::vector<std::string>{"000000_1_5.parquet", "000001_6_9.parquet", "000002_100_200.parquet",
                                      "000003_201_300.parquet", "000004.parquet", "notes.txt"}));
  EXPECT_EQ(readFile(usbLogs() / "dev/000000_1_5.parquet"), "old0");
  EXPECT_EQ(readFile(usbLogs() / "dev/000003_201_300.parquet"), "new1");
  EXPECT_EQ(readFile(usbLogs() / "dev/notes.txt"), "stick notes");
  EXPECT_EQ(readFile("Logs/dev/notes.txt"), "local notes");
  EXPECT_EQ(m.highestIndex(), 4);
  EXPECT_EQ(m.currentFile(), (usbLogs() / "dev/000004.parquet").string());
}

// The local log starts again at index 0 while the stick is out, although the stick has a file 0 as
// well. The clash is settled when the stick returns: the local file becomes number 1.
TEST_F(FileManagerTest, StickPulledAndBackAgain) {
  LoggerFileManager m("dev", "Logs");
  plugStick();
  m.scanUSB();
  writeFile(usbLogs() / "dev/000000_1_5.parquet", "on stick");

  pullStick();
  CaptureStdout();
  m.scanUSB();
  EXPECT_EQ(GetCapturedStdout(), "Logs for dev now going to Logs (no USB mounted)\n");
  EXPECT_EQ(m.currentFile(), "Logs/dev/000000.parquet");  // stick files are not seen
  writeFile("Logs/dev/000000_50_60.parquet", "while out");

  plugStick();
  CaptureStdout();
  m.scanUSB();
  EXPECT_EQ(GetCapturedStdout(), "Logs for dev now going to " + usbLogs().string() +
                                     " (USB)\n"
                                     "Migrated 000000_50_60.parquet to USB\n"
                                     "Removed empty local log directory for dev\n");
  EXPECT_EQ(names(m.allFiles()), (std::vector<std::string>{"000000_1_5.parquet", "000001_50_60.parquet"}));
}

// A change from one mount point to another is announced, but local files are not migrated by it.
TEST_F(FileManagerTest, MoveToAnotherMountPointMovesNothing) {
  host.addDisk("sdb", 1, {"sdb1"});
  host.setMounts("/dev/sdb1 /run/media/a vfat rw 0 0\n");
  staleCache();
  LoggerFileManager m("dev", "Logs");
  // Written after the manager was built, as the constructor would have moved it to the first mount
  // point.
  writeFile("Logs/dev/000000_1_2.parquet", "local");
  host.setMounts("/dev/sdb1 /run/media/b vfat rw 0 0\n");
  staleCache();
  CaptureStdout();
  m.scanUSB();
  EXPECT_EQ(GetCapturedStdout(), "Logs for dev now going to " + (host.root / "run/media/b/Logs").string() + " (USB)\n");
  EXPECT_TRUE(fs::exists("Logs/dev/000000_1_2.parquet"));
}

// One link points to a file and the other to a directory, both under names that look like log
// files. Their indexes 5 and 6 are skipped when the local file is moved, so it becomes number 7.
TEST_F(FileManagerTest, PlantedSymlinksOnTheStickAreNeverFollowed) {
  writeFile(work / "secret/000000_1_2.parquet", "secret");
  writeFile(work / "secret.parquet", "secret");
  plugStick();
  writeFile(usbLogs() / "dev/000000_1_2.parquet", "real");
  // At this size file 0 is full, which makes currentFile() go on to index 1 in the last part of
  // the test.
  makeSized(usbLogs() / "dev/000000_1_2.parquet", 5'000'000);
  fs::create_symlink(work / "secret.parquet", usbLogs() / "dev/000005_7_8.parquet");
  fs::create_directory_symlink(work / "secret", usbLogs() / "dev/000006_9_9.parquet");
  writeFile("Logs/dev/000000_100_200.parquet", "local");

  LoggerFileManager m("dev", "Logs");
  // Linked names count for numbering (so nothing lands on them) but are not part of the log.
  EXPECT_EQ(names(m.allFiles()), (std::vector<std::string>{"000000_1_2.parquet", "000007_100_200.parquet"}));
  EXPECT_EQ(m.highestIndex(), 7);
  // The answer is the plain name for index 5, not the link called 000005_7_8.parquet.
  EXPECT_EQ(m.filePath(5), usbLogs() / "dev/000005.parquet");
  EXPECT_EQ(readFile(work / "secret.parquet"), "secret");

  // A link under the very name the next file would get is refused.
  fs::remove(usbLogs() / "dev/000007_100_200.parquet");
  fs::create_symlink(work / "secret.parquet", usbLogs() / "dev/000001.parquet");
  // With file 7 gone, the full file 0 is the highest, as links are not counted here. The next name
  // is 000001.parquet, and currentFile() throws because a link is already there.
  EXPECT_EQ(m.highestIndex(), 0);
  EXPECT_THROW(m.currentFile(), std::runtime_error);
  EXPECT_EQ(readFile(work / "secret.parquet"), "secret");
}

// A link higher up in the path is as bad as a linked file, so both levels are tried: the Logs
// directory and the device's directory in it.
TEST_F(FileManagerTest, SymlinkedDirectoryOnTheStickHoldsNoLog) {
  for (const char* linked : {"Logs", "Logs/dev"}) {
    SCOPED_TRACE(linked);
    fake().reset(host.root);
    fs::remove_all(host.ownMount());
    fs::remove_all(work / "outside");
    fs::remove_all("Logs");
    // With Logs linked, the device's directory would be outside/dev, and with Logs/dev linked it
    // would be outside itself. Each has a log file that would show up if the link were followed.
    writeFile(work / "outside/dev/000000_1_2.parquet", "outside");
    writeFile(work / "outside/000000_1_2.parquet", "outside");
    plugStick();
    UsbStatus::current();
    // Creates the parents along with the last directory and then removes just that one, so the
    // link can take its name.
    fs::create_directories(host.ownMount() / linked);
    fs::remove(host.ownMount() / linked);
    fs::create_directory_symlink(std::string(linked) == "Logs" ? work / "outside" : work / "outside",
                                 host.ownMount() / linked);
    writeFile("Logs/dev/000000_100_200.parquet", "local");

    CaptureStdout();
    CaptureStderr();
    LoggerFileManager m("dev", "Logs");
    GetCapturedStdout();
    const std::string err = GetCapturedStderr();
    // The migration fails as a whole with one message, before any local file has left its place.
    EXPECT_EQ(err.rfind("Error migrating logs for dev: ", 0), 0u) << err;
    EXPECT_TRUE(fs::exists("Logs/dev/000000_100_200.parquet"));
    EXPECT_EQ(m.highestIndex(), -1);
    EXPECT_TRUE(m.allFiles().empty());
    EXPECT_THROW(m.currentFile(), std::runtime_error);
    // Nothing may have been added to the linked directory, so both levels are compared in full.
    EXPECT_EQ(dirNames(work / "outside"), (std::vector<std::string>{"000000_1_2.parquet", "dev"}));
    EXPECT_EQ(dirNames(work / "outside/dev"), std::vector<std::string>{"000000_1_2.parquet"});
  }
}

// The new target is still announced for such an id, but no file moves. With ".." the source would
// be the working directory itself, and with "." the Logs directory shared by all devices.
TEST_F(FileManagerTest, UnsafeDeviceIdIsNeverMigrated) {
  writeFile("Logs/000000_1_2.parquet", "under Logs");
  writeFile("000001_1_2.parquet", "in the working directory");
  plugStick();
  for (const char* id : {"..", "."}) {
    CaptureStdout();
    CaptureStderr();
    LoggerFileManager m(id, "Logs");
    EXPECT_EQ(GetCapturedStdout(), "Logs for " + std::string(id) + " now going to " + usbLogs().string() + " (USB)\n");
    EXPECT_EQ(GetCapturedStderr(), "");
  }
  EXPECT_TRUE(fs::exists("Logs/000000_1_2.parquet"));
  EXPECT_TRUE(fs::exists("000001_1_2.parquet"));
  // Not even an empty directory may be created on the stick.
  EXPECT_FALSE(fs::exists(usbLogs()));
}

TEST_F(FileManagerTest, MigrationWaitsForThePathLock) {
  writeFile("Logs/dev/000000_1_2.parquet", "busy");
  LoggerFileManager m("dev", "Logs");
  plugStick();
  // The lock belongs to the local source path, spelled as the manager itself builds it from Logs
  // and the device id.
  std::mutex& pathLock = LoggerFileLock::forPath("Logs/dev/000000_1_2.parquet");
  std::unique_lock<std::mutex> held(pathLock);
  std::atomic<bool> done{false};
  CaptureStdout();
  std::thread t([&] {
    m.scanUSB();
    done = true;
  });
  // The flag lets the wait notice a scan that ended without stopping at the lock. Checking right
  // after starting the thread would prove nothing, as the scan might not have reached the file
  // yet.
  EXPECT_TRUE(talvek_test::waitForWaiter(pathLock, [&] { return done.load(); }));
  // While a writer holds the file, it is not taken away from it.
  EXPECT_FALSE(done);
  EXPECT_TRUE(fs::exists("Logs/dev/000000_1_2.parquet"));
  // The lock must be released before join(), because the scan waits for it and the two threads
  // would otherwise block each other forever.
  held.unlock();
  t.join();
  GetCapturedStdout();
  EXPECT_FALSE(fs::exists("Logs/dev/000000_1_2.parquet"));
  EXPECT_EQ(readFile(usbLogs() / "dev/000000_1_2.parquet"), "busy");
}

}  // namespace
