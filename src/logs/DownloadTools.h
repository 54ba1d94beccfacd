#pragma once
// File-level helpers of the log commands: which device directories and log files exist, and the
// conversion of one log file into CSV text. The conversion is generic: it reads any flat Parquet
// file of required columns, so every record type (present and future) converts the same way.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace DownloadTools {

// The Parquet files of one device directory below a base directory, sorted by path (under the
// current log root, local or USB). Empty for a device id that is not one safe path component.
std::vector<std::string> parquetFiles(const std::string& device, const std::string& baseDirectory);
// Sorted, duplicate-free names of the device directories below the base directory, locally and
// on mounted USB storage.
std::vector<std::string> loggedDevices(const std::string& baseDirectory);

// Reads the whole file under its path lock.
bool readFileBytes(const std::string& path, std::vector<std::uint8_t>& out);
// Leaf column names in schema order; empty for a file that cannot be read.
std::vector<std::string> columnNames(const std::string& path);
// The whole file as CSV: a header of the column names, then one line per row.
bool parquetToCsvBytes(const std::string& path, std::vector<std::uint8_t>& out);

// One archive member from a log file (its CSV or its bytes) and its column names, read under one
// hold of the path's lock. `missing` when the file is not there (renamed or removed meanwhile).
enum class MemberRead { ok, unreadable, missing };
MemberRead readMember(const std::string& path, bool csv, std::vector<std::uint8_t>& bytes,
                      std::vector<std::string>& columns);

// A log file that an append or a USB migration renamed since it was listed: the current path of the
// file with the same index in that device's log, or empty when there is none.
std::string findAgainByIndex(const std::string& path, const std::string& device, const std::string& baseDirectory);

namespace detail {
std::string csvField(const std::string& text);
bool hasFooter(const std::string& path);
// Appends the "%.9g" form of a float (widened) without depending on the locale.
void appendFloat(std::string& out, float v);
// Writes that form at `first` (kFloatText bytes at most) and returns its end.
constexpr std::size_t kFloatText = 16;
char* putFloat(char* first, float v);
void appendDouble(std::string& out, double v);
}  // namespace detail

}  // namespace DownloadTools
