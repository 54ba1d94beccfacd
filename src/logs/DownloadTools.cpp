#include "logs/DownloadTools.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <system_error>

#include "logger/LoggerCore.h"
#include "logger/LoggerFileLock.h"
#include "logger/LoggerFileManager.h"
#include "logger/UsbStatus.h"
#include "pq/pq.h"

namespace fs = std::filesystem;
namespace pq = talvek::pq;

namespace DownloadTools {

namespace detail {

std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

bool hasFooter(const std::string& path) { return Logger::hasFooter(path); }

void appendFloat(std::string& out, float v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v), std::chars_format::general, 9);
    out.append(buf, r.ptr);
}

void appendDouble(std::string& out, double v) {
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
    out.append(buf, r.ptr);
}

}  // namespace detail

namespace {

template <typename I>
void appendInt(std::string& out, I v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void appendHex(std::string& out, const std::uint8_t* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
}

// The values one column chunk delivered, already in their text forms' source types. Rows beyond
// `count` were not delivered and give empty fields.
struct ColumnValues {
    pq::Type type = pq::Type::INT32;
    std::size_t count = 0;
    std::vector<std::uint8_t> bools;
    std::vector<std::int32_t> i32;
    std::vector<std::int64_t> i64;
    std::vector<float> f32;
    std::vector<double> f64;
    std::vector<std::string> text;  // BYTE_ARRAY, already CSV-quoted; INT96 and fixed-length as text

    void append(std::string& out, std::size_t row) const {
        if (row >= count) return;
        switch (type) {
            case pq::Type::BOOLEAN: out += bools[row] ? "true" : "false"; break;
            case pq::Type::INT32: appendInt(out, i32[row]); break;
            case pq::Type::INT64: appendInt(out, i64[row]); break;
            case pq::Type::FLOAT: detail::appendFloat(out, f32[row]); break;
            case pq::Type::DOUBLE: detail::appendDouble(out, f64[row]); break;
            default: out += text[row]; break;
        }
    }
};

// Reads values in batches while the chunk delivers them, at most `n`; memory follows what the file
// really holds, not what its metadata claims.
template <typename Reader, typename V, typename Store>
std::size_t readBatches(pq::ColumnReader& base, std::int64_t n, Store&& store) {
    auto& reader = static_cast<Reader&>(base);
    constexpr std::int64_t kBatch = 65536;
    std::vector<V> buf;
    std::int64_t total = 0;
    while (total < n && reader.HasNext()) {
        const std::int64_t want = std::min(kBatch, n - total);
        buf.resize(static_cast<std::size_t>(want));
        std::int64_t got = 0;
        reader.ReadBatch(want, nullptr, nullptr, buf.data(), &got);
        if (got <= 0) break;
        for (std::int64_t i = 0; i < got; ++i) store(buf[static_cast<std::size_t>(i)]);
        total += got;
    }
    return static_cast<std::size_t>(total);
}

ColumnValues readColumn(pq::ColumnReader& reader, std::int64_t n) {
    ColumnValues c;
    c.type = reader.type();
    switch (c.type) {
        case pq::Type::BOOLEAN: {
            // std::vector<bool> has no data(): read through a plain array.
            auto& r = static_cast<pq::BoolReader&>(reader);
            std::int64_t total = 0;
            std::unique_ptr<bool[]> buf(new bool[65536]);
            while (total < n && r.HasNext()) {
                std::int64_t got = 0;
                r.ReadBatch(std::min<std::int64_t>(65536, n - total), nullptr, nullptr, buf.get(), &got);
                if (got <= 0) break;
                for (std::int64_t i = 0; i < got; ++i) c.bools.push_back(buf[i] ? 1 : 0);
                total += got;
            }
            c.count = static_cast<std::size_t>(total);
            break;
        }
        case pq::Type::INT32:
            c.count = readBatches<pq::Int32Reader, std::int32_t>(reader, n, [&](std::int32_t v) { c.i32.push_back(v); });
            break;
        case pq::Type::INT64:
            c.count = readBatches<pq::Int64Reader, std::int64_t>(reader, n, [&](std::int64_t v) { c.i64.push_back(v); });
            break;
        case pq::Type::FLOAT:
            c.count = readBatches<pq::FloatReader, float>(reader, n, [&](float v) { c.f32.push_back(v); });
            break;
        case pq::Type::DOUBLE:
            c.count = readBatches<pq::DoubleReader, double>(reader, n, [&](double v) { c.f64.push_back(v); });
            break;
        case pq::Type::BYTE_ARRAY:
            c.count = readBatches<pq::ByteArrayReader, pq::ByteArray>(reader, n, [&](const pq::ByteArray& v) {
                c.text.push_back(detail::csvField(std::string(reinterpret_cast<const char*>(v.ptr), v.len)));
            });
            break;
        case pq::Type::INT96:
            // Written as its 12 stored bytes in hexadecimal, low byte first.
            c.count = readBatches<pq::Int96Reader, pq::Int96>(reader, n, [&](const pq::Int96& v) {
                std::uint8_t bytes[12];
                for (int w = 0; w < 3; ++w)
                    for (int b = 0; b < 4; ++b) bytes[w * 4 + b] = static_cast<std::uint8_t>(v.value[w] >> (8 * b));
                std::string s;
                appendHex(s, bytes, 12);
                c.text.push_back(std::move(s));
            });
            break;
        case pq::Type::FIXED_LEN_BYTE_ARRAY: {
            const auto width = static_cast<std::size_t>(std::max(0, reader.descr().type_length));
            c.count = readBatches<pq::FixedLenByteArrayReader, pq::FixedLenByteArray>(
                reader, n, [&](const pq::FixedLenByteArray& v) {
                    std::string s;
                    if (v.ptr) appendHex(s, v.ptr, width);
                    c.text.push_back(std::move(s));
                });
            break;
        }
    }
    return c;
}

void printFailure(const char* function, const std::string& path, const std::string& what) {
    std::cerr << "DownloadTools::" << function << " failed for " << path << ": " << what << std::endl;
}

}  // namespace

std::vector<std::string> parquetFiles(const std::string& device, const std::string& baseDirectory) {
    if (!LoggerFileManager::isSafeDeviceId(device)) return {};
    try {
        return LoggerFileManager(device, baseDirectory).allFiles();
    } catch (const std::exception& e) {
        // A directory that vanished while it was read (a stick pulled) lists nothing.
        std::cerr << "DownloadTools::parquetFiles failed for " << baseDirectory << "/" << device << ": " << e.what()
                  << std::endl;
        return {};
    }
}

std::vector<std::string> loggedDevices(const std::string& baseDirectory) {
    std::set<std::string> names;
    auto collect = [&](const fs::path& dir, bool followLinks) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            const auto st = followLinks ? it->status(sec) : it->symlink_status(sec);
            if (!sec && fs::is_directory(st)) names.insert(it->path().filename().string());
        }
    };
    collect(fs::path(baseDirectory), true);
    const std::string mount = UsbStatus::current().mountPoint;
    // Below a USB mount point links are never followed, as in the record store.
    if (!mount.empty()) collect(fs::path(mount) / baseDirectory, false);
    return {names.begin(), names.end()};
}

namespace {

// The bodies below run with the path's lock held: a file that exists then cannot be renamed or
// rewritten until they are done.
bool readFileBytesLocked(const std::string& path, std::vector<std::uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "DownloadTools::readFileBytes failed for " << path << std::endl;
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) return false;
    in.seekg(0, std::ios::beg);
    try {
        out.resize(static_cast<std::size_t>(size));
    } catch (const std::exception&) {
        return false;
    }
    in.read(reinterpret_cast<char*>(out.data()), size);
    if (in.gcount() != size) {
        // Shorter than its size a moment ago: never hand out a truncated copy as the file.
        out.resize(static_cast<std::size_t>(in.gcount()));
        return false;
    }
    return true;
}

std::vector<std::string> columnNamesLocked(const std::string& path) {
    std::vector<std::string> names;
    if (!detail::hasFooter(path)) return names;
    try {
        auto reader = pq::FileReader::OpenFile(path);
        auto meta = reader->metadata();
        for (int i = 0; i < meta->num_columns(); ++i) names.push_back(meta->column(i).name);
        reader->Close();
    } catch (const std::exception& e) {
        printFailure("columnNames", path, e.what());
        names.clear();
    }
    return names;
}

bool parquetToCsvBytesLocked(const std::string& path, std::vector<std::uint8_t>& out) {
    if (!detail::hasFooter(path)) return false;
    try {
        auto reader = pq::FileReader::OpenFile(path);
        auto meta = reader->metadata();
        const int columns = meta->num_columns();
        std::string text;
        for (int i = 0; i < columns; ++i) {
            if (i) text.push_back(',');
            text += detail::csvField(meta->column(i).name);
        }
        text.push_back('\n');
        for (int g = 0; g < meta->num_row_groups(); ++g) {
            const std::int64_t n = meta->RowGroup(g).num_rows();
            if (n <= 0) continue;
            auto group = reader->RowGroup(g);
            std::vector<ColumnValues> values;
            values.reserve(static_cast<std::size_t>(columns));
            std::size_t rows = 0;
            for (int i = 0; i < columns; ++i) {
                auto column = group->Column(i);
                values.push_back(readColumn(*column, n));
                rows = std::max(rows, values.back().count);
            }
            // A short column gives empty fields; rows no column delivered are not invented.
            for (std::size_t r = 0; r < rows; ++r) {
                for (int i = 0; i < columns; ++i) {
                    if (i) text.push_back(',');
                    values[static_cast<std::size_t>(i)].append(text, r);
                }
                text.push_back('\n');
            }
        }
        reader->Close();
        out.assign(text.begin(), text.end());
        return true;
    } catch (const std::exception& e) {
        printFailure("parquetToCsvBytes", path, e.what());
        return false;
    }
}

}  // namespace

bool readFileBytes(const std::string& path, std::vector<std::uint8_t>& out) {
    std::lock_guard<std::mutex> lock(LoggerFileLock::forPath(path));
    return readFileBytesLocked(path, out);
}

std::vector<std::string> columnNames(const std::string& path) {
    std::lock_guard<std::mutex> lock(LoggerFileLock::forPath(path));
    return columnNamesLocked(path);
}

bool parquetToCsvBytes(const std::string& path, std::vector<std::uint8_t>& out) {
    std::lock_guard<std::mutex> lock(LoggerFileLock::forPath(path));
    return parquetToCsvBytesLocked(path, out);
}

MemberRead readMember(const std::string& path, bool csv, std::vector<std::uint8_t>& bytes,
                      std::vector<std::string>& columns) {
    std::lock_guard<std::mutex> lock(LoggerFileLock::forPath(path));
    std::error_code ec;
    if (!fs::exists(path, ec)) return MemberRead::missing;
    if (!(csv ? parquetToCsvBytesLocked(path, bytes) : readFileBytesLocked(path, bytes))) return MemberRead::unreadable;
    columns = columnNamesLocked(path);
    return MemberRead::ok;
}

std::string findAgainByIndex(const std::string& path, const std::string& device, const std::string& baseDirectory) {
    const int index = LoggerFileManager::indexOf(fs::path(path));
    if (index < 0 || !LoggerFileManager::isSafeDeviceId(device)) return {};
    try {
        return LoggerFileManager(device, baseDirectory).findByIndex(index);
    } catch (const std::exception&) {
    }
    return {};
}

}  // namespace DownloadTools
