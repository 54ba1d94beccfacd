#pragma once
// The file set of one record log: where its numbered Parquet files live, what they are called,
// when a new one starts, and the move of local files onto USB storage when it appears.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class LoggerFileManager {
 public:
  static constexpr const char* kExtension = ".parquet";
  // A file larger than this is not appended to again; the next append starts a new index.
  static constexpr std::uintmax_t kRotateAbove = 4'999'999;

  // Runs the USB check, so it prints one "Logs for" line and may move local files to USB storage.
  LoggerFileManager(std::string deviceId, std::string logName);

  std::string ipAddress() const;
  std::filesystem::path directory() const;

  static int indexOf(const std::filesystem::path& path);
  // False for a name without a range, and for a reversed one (last below first).
  static bool rangeOf(const std::filesystem::path& path, std::int64_t* first, std::int64_t* last);
  static std::string makeName(int index, std::int64_t first, std::int64_t last);
  // One path component that cannot leave the log root.
  static bool isSafeDeviceId(const std::string& deviceId);

  int highestIndex() const;
  std::filesystem::path filePath(int index) const;
  // The file of that index under whatever range its name carries now; empty when there is none.
  std::string findByIndex(int index) const;
  std::string currentFile();
  std::vector<std::string> allFiles() const;
  std::vector<std::string> filesInRange(std::int64_t from, std::int64_t to) const;
  std::string pathForRange(const std::string& path, std::int64_t first, std::int64_t last) const;

  void scanUSB();
  void moveFilesFromLocalToUSB();

 private:
  bool onUsb() const { return !usbMount.empty(); }
  // Whether the directory can hold files of this log: a safe device id and, on USB storage,
  // no symbolic link anywhere between the mount point and the directory.
  bool directoryUsable() const;
  bool isLogFile(const std::filesystem::directory_entry& entry) const;

  std::string deviceId;
  std::string logName;
  std::string root;
  std::string usbMount;
};
