#include "logs/DownloadTools.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "logger/LoggerCore.h"
#include "logger/LoggerFileLock.h"
#include "logger/LoggerFileManager.h"
#include "logger/UsbStatus.h"
#include "pq/Buffers.h"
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

namespace {

// The nine significant digits of |v| (finite, not zero), rounded half to even from its exact binary value, and
// the decimal exponent of the first; false where the sums would not fit in 128 bits (values below about
// 1e-20 or above about 1e18), which the library then formats.
bool nineDigits(float v, std::uint32_t& digits, int& exponent) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const int biased = static_cast<int>((bits >> 23) & 0xff);
    std::uint64_t m = bits & 0x7fffff;
    int e = biased - 150;  // |v| = m * 2^e
    if (biased == 0)
        e = -149;
    else
        m |= 0x800000;
    if (m == 0) return false;
    // floor(log10 |v|), or one less: corrected below.
    const int top = e + 63 - __builtin_clzll(m);  // |v| is in [2^top, 2^(top+1))
    int x = static_cast<int>(std::floor(top * 0.30102999566398120));
    using U = unsigned __int128;
    static constexpr int kMaxPow = 38;
    static const auto pow10 = [] {
        std::array<U, kMaxPow + 1> p{};
        p[0] = 1;
        for (int i = 1; i <= kMaxPow; ++i) p[i] = p[i - 1] * 10;
        return p;
    }();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int s = 8 - x;  // digits = round(|v| * 10^s)
        const int up = std::max(e, 0), down = std::max(-e, 0);
        if (std::abs(s) > kMaxPow || up + 24 + (s > 0 ? 4 * s : 0) > 126 || down > 126) return false;
        const U n = (static_cast<U>(m) << up) * (s > 0 ? pow10[s] : 1);
        U q, r, half;
        bool exact;
        if (s >= 0) {
            q = down ? n >> down : n;
            r = down ? n & ((U(1) << down) - 1) : 0;
            half = down ? U(1) << (down - 1) : 0;
            exact = down == 0;
        } else {
            const U d = pow10[-s];
            q = n / d;
            r = n % d;
            half = d / 2;  // 10^k is even, so half is exact
            exact = false;
        }
        if (q >= 1'000'000'000) {  // x was one too small
            ++x;
            continue;
        }
        if (!exact && (r > half || (r == half && (q & 1)))) ++q;
        if (q == 1'000'000'000) {
            q = 100'000'000;
            ++x;
        }
        digits = static_cast<std::uint32_t>(q);
        exponent = x;
        return true;
    }
    return false;
}

}  // namespace

char* putFloat(char* first, float v) {
    std::uint32_t digits = 0;
    int x = 0;
    if (!std::isfinite(v) || v == 0 || !nineDigits(v, digits, x))
        return std::to_chars(first, first + kFloatText, static_cast<double>(v), std::chars_format::general, 9).ptr;
    char* p = first;
    if (std::signbit(v)) *p++ = '-';
    char d[9];
    for (int i = 8; i >= 0; --i, digits /= 10) d[i] = static_cast<char>('0' + digits % 10);
    int n = 9;  // significant digits left once trailing zeros go, as %g drops them
    while (n > 1 && d[n - 1] == '0') --n;
    if (x < -4 || x >= 9) {
        *p++ = d[0];
        if (n > 1) {
            *p++ = '.';
            for (int i = 1; i < n; ++i) *p++ = d[i];
        }
        *p++ = 'e';
        *p++ = x < 0 ? '-' : '+';
        const int ax = std::abs(x);
        if (ax >= 100) *p++ = static_cast<char>('0' + ax / 100);
        *p++ = static_cast<char>('0' + ax / 10 % 10);
        *p++ = static_cast<char>('0' + ax % 10);
    } else if (x >= 0) {
        for (int i = 0; i <= x; ++i) *p++ = i < n ? d[i] : '0';
        if (n > x + 1) {
            *p++ = '.';
            for (int i = x + 1; i < n; ++i) *p++ = d[i];
        }
    } else {
        *p++ = '0';
        *p++ = '.';
        for (int i = 0; i < -x - 1; ++i) *p++ = '0';
        for (int i = 0; i < n; ++i) *p++ = d[i];
    }
    return p;
}

void appendFloat(std::string& out, float v) {
    char buf[kFloatText];
    out.append(buf, putFloat(buf, v));
}

void appendDouble(std::string& out, double v) {
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
    out.append(buf, r.ptr);
}

}  // namespace detail

namespace {

// Longest text of one value of a fixed-width type ("-2147483648", "-9223372036854775808",
// "-1.17549435e-38", "-2.2250738585072014e-308").
constexpr std::size_t kInt32Chars = 11, kInt64Chars = 20, kFloatChars = 16, kDoubleChars = 25;

char* putHex(char* out, const std::uint8_t* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    for (std::size_t i = 0; i < n; ++i) {
        *out++ = digits[p[i] >> 4];
        *out++ = digits[p[i] & 15];
    }
    return out;
}

// The CSV text, written once, straight into the result vector.
class CsvText {
public:
    CsvText(std::vector<std::uint8_t>& v, std::size_t expected) : v_(v) {
        v_.clear();
        if (expected > v_.capacity()) {
            try {
                v_.reserve(expected);
            } catch (const std::bad_alloc&) {
                // grows as it goes instead
            }
        }
        talvek::pq::buffers::adviseLarge(v_.data(), v_.capacity());
    }
    // Room for n more bytes at the returned position; done() tells where they ended.
    char* room(std::size_t n) {
        if (v_.size() - len_ < n) grow(n);
        return reinterpret_cast<char*>(v_.data()) + len_;
    }
    void done(char* end) { len_ = static_cast<std::size_t>(end - reinterpret_cast<char*>(v_.data())); }
    void finish() { v_.resize(len_); }

private:
    void grow(std::size_t n) {
        constexpr std::size_t kStep = 1 << 20;
        const std::size_t want = len_ + std::max(n, kStep);
        if (want > v_.capacity()) {
            v_.reserve(std::max(want, 2 * v_.capacity()));
            talvek::pq::buffers::adviseLarge(v_.data(), v_.capacity());
        }
        v_.resize(std::min(v_.capacity(), std::max(want, len_ + n)));
    }

    std::vector<std::uint8_t>& v_;
    std::size_t len_ = 0;
};

// One column of a row group, read a batch at a time beside the others, so a conversion holds a
// batch of each column instead of whole columns.
class BatchColumn {
public:
    static constexpr std::int64_t kBatch = 1024;

    BatchColumn(std::shared_ptr<pq::ColumnReader> reader, std::int64_t rows)
        : reader_(std::move(reader)), type_(reader_->type()), left_(rows) {
        if (type_ == pq::Type::FIXED_LEN_BYTE_ARRAY)
            width_ = static_cast<std::size_t>(std::max(0, reader_->descr().type_length));
    }

    // Reads the next batch; the values stay valid until the next call. A column that ran dry, or
    // reached the rows its group claims, delivers nothing more.
    std::size_t next() {
        got_ = 0;
        if (left_ <= 0) return 0;
        const std::int64_t want = std::min(kBatch, left_);
        std::int64_t got = 0;
        switch (type_) {
            case pq::Type::BOOLEAN:
                if (!bools_) bools_.reset(new bool[kBatch]);
                static_cast<pq::BoolReader&>(*reader_).ReadBatch(want, nullptr, nullptr, bools_.get(), &got);
                break;
            case pq::Type::INT32: got = read<pq::Int32Reader>(want, i32_); break;
            case pq::Type::INT64: got = read<pq::Int64Reader>(want, i64_); break;
            case pq::Type::INT96: got = read<pq::Int96Reader>(want, i96_); break;
            case pq::Type::FLOAT: got = read<pq::FloatReader>(want, f32_); break;
            case pq::Type::DOUBLE: got = read<pq::DoubleReader>(want, f64_); break;
            case pq::Type::BYTE_ARRAY: got = read<pq::ByteArrayReader>(want, text_); break;
            case pq::Type::FIXED_LEN_BYTE_ARRAY: got = read<pq::FixedLenByteArrayReader>(want, fixed_); break;
        }
        got = std::max<std::int64_t>(got, 0);
        // Fewer than asked: the chunk has nothing more to give.
        left_ = got < want ? 0 : left_ - got;
        got_ = static_cast<std::size_t>(got);
        return got_;
    }

    // Appends the text of value i of this batch; nothing for a row the column did not deliver.
    void put(CsvText& out, std::size_t i) const {
        if (i >= got_) return;
        switch (type_) {
            case pq::Type::BOOLEAN: {
                char* p = out.room(5);
                const char* s = bools_[i] ? "true" : "false";
                const std::size_t n = bools_[i] ? 4 : 5;
                std::memcpy(p, s, n);
                out.done(p + n);
                break;
            }
            case pq::Type::INT32: {
                char* p = out.room(kInt32Chars);
                out.done(std::to_chars(p, p + kInt32Chars, i32_[i]).ptr);
                break;
            }
            case pq::Type::INT64: {
                char* p = out.room(kInt64Chars);
                out.done(std::to_chars(p, p + kInt64Chars, i64_[i]).ptr);
                break;
            }
            case pq::Type::FLOAT: {
                char* p = out.room(kFloatChars);
                out.done(detail::putFloat(p, f32_[i]));
                break;
            }
            case pq::Type::DOUBLE: {
                char* p = out.room(kDoubleChars);
                out.done(std::to_chars(p, p + kDoubleChars, f64_[i], std::chars_format::general, 17).ptr);
                break;
            }
            case pq::Type::BYTE_ARRAY: putText(out, text_[i]); break;
            case pq::Type::INT96: {
                // Its 12 stored bytes in hexadecimal, low byte first.
                std::uint8_t bytes[12];
                for (int w = 0; w < 3; ++w)
                    for (int b = 0; b < 4; ++b)
                        bytes[w * 4 + b] = static_cast<std::uint8_t>(i96_[i].value[w] >> (8 * b));
                char* p = out.room(24);
                out.done(putHex(p, bytes, 12));
                break;
            }
            case pq::Type::FIXED_LEN_BYTE_ARRAY: {
                if (!fixed_[i].ptr) break;
                char* p = out.room(2 * width_);
                out.done(putHex(p, fixed_[i].ptr, width_));
                break;
            }
        }
    }

private:
    template <typename Reader, typename V>
    std::int64_t read(std::int64_t want, std::vector<V>& buf) {
        buf.resize(static_cast<std::size_t>(kBatch));
        std::int64_t got = 0;
        static_cast<Reader&>(*reader_).ReadBatch(want, nullptr, nullptr, buf.data(), &got);
        return got;
    }
    // As detail::csvField: quoted only when it holds a comma, a quote or a line break.
    static void putText(CsvText& out, const pq::ByteArray& v) {
        const char* s = reinterpret_cast<const char*>(v.ptr);
        const std::size_t n = v.len;
        bool quote = false;
        for (std::size_t k = 0; k < n && !quote; ++k)
            quote = s[k] == ',' || s[k] == '"' || s[k] == '\r' || s[k] == '\n';
        if (!quote) {
            char* p = out.room(n);
            if (n) std::memcpy(p, s, n);
            out.done(p + n);
            return;
        }
        char* p = out.room(2 * n + 2);
        *p++ = '"';
        for (std::size_t k = 0; k < n; ++k) {
            if (s[k] == '"') *p++ = '"';
            *p++ = s[k];
        }
        *p++ = '"';
        out.done(p);
    }

    std::shared_ptr<pq::ColumnReader> reader_;
    pq::Type type_;
    std::int64_t left_;
    std::size_t width_ = 0;
    std::size_t got_ = 0;
    std::unique_ptr<bool[]> bools_;  // std::vector<bool> has no data()
    std::vector<std::int32_t> i32_;
    std::vector<std::int64_t> i64_;
    std::vector<pq::Int96> i96_;
    std::vector<float> f32_;
    std::vector<double> f64_;
    std::vector<pq::ByteArray> text_;
    std::vector<pq::FixedLenByteArray> fixed_;
};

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

// Bytes worth reserving for a file's CSV: its claimed rows at the longest text of each fixed-width
// field, and no more than a few times the file (claims of a hostile file stay claims). Only a hint:
// space never written costs no memory.
std::size_t expectedCsvSize(const pq::FileMetaData& meta, std::uintmax_t fileSize) {
    std::size_t row = 0;
    for (int i = 0; i < meta.num_columns(); ++i) {
        switch (meta.column(i).physical_type) {
            case pq::Type::BOOLEAN: row += 6; break;
            case pq::Type::INT32: row += kInt32Chars + 1; break;
            case pq::Type::INT64: row += kInt64Chars + 1; break;
            case pq::Type::FLOAT: row += kFloatChars + 1; break;
            case pq::Type::DOUBLE: row += kDoubleChars + 1; break;
            default: row += 17; break;
        }
    }
    const auto rows = static_cast<std::uintmax_t>(std::max<std::int64_t>(meta.num_rows(), 0));
    const std::uintmax_t limit = 4 * fileSize + 4096;
    return static_cast<std::size_t>(row == 0 || rows > limit / row ? limit : std::min(limit, rows * row + 4096));
}

bool parquetToCsvBytesLocked(const std::string& path, std::vector<std::uint8_t>& out) {
    if (!detail::hasFooter(path)) return false;
    // Written into the caller's vector when it is empty (its space is reused), else into a new one;
    // either way `out` is left as it was when the file cannot be converted.
    std::vector<std::uint8_t> result;
    if (out.empty()) result.swap(out);
    try {
        auto reader = pq::FileReader::OpenFile(path);
        auto meta = reader->metadata();
        const int columns = meta->num_columns();
        std::error_code ec;
        const std::uintmax_t fileSize = fs::file_size(path, ec);
        CsvText text(result, expectedCsvSize(*meta, ec ? 0 : fileSize));
        for (int i = 0; i < columns; ++i) {
            const std::string name = (i ? "," : "") + detail::csvField(meta->column(i).name);
            char* p = text.room(name.size() + 1);
            std::memcpy(p, name.data(), name.size());
            text.done(p + name.size());
        }
        char* p = text.room(1);
        *p++ = '\n';
        text.done(p);
        for (int g = 0; g < meta->num_row_groups(); ++g) {
            const std::int64_t n = meta->RowGroup(g).num_rows();
            if (n <= 0) continue;
            auto group = reader->RowGroup(g);
            std::vector<BatchColumn> batch;
            batch.reserve(static_cast<std::size_t>(columns));
            for (int i = 0; i < columns; ++i) batch.emplace_back(group->Column(i), n);
            for (;;) {
                std::size_t rows = 0;
                for (auto& c : batch) rows = std::max(rows, c.next());
                // A short column gives empty fields; rows no column delivered are not invented.
                if (rows == 0) break;
                for (std::size_t r = 0; r < rows; ++r) {
                    for (int i = 0; i < columns; ++i) {
                        if (i) {
                            char* comma = text.room(1);
                            *comma++ = ',';
                            text.done(comma);
                        }
                        batch[static_cast<std::size_t>(i)].put(text, r);
                    }
                    char* nl = text.room(1);
                    *nl++ = '\n';
                    text.done(nl);
                }
            }
        }
        reader->Close();
        text.finish();
        out.swap(result);
        return true;
    } catch (const std::exception& e) {
        printFailure("parquetToCsvBytes", path, e.what());
        if (out.empty()) {
            // The caller's space goes back to it, empty as it came.
            result.clear();
            result.swap(out);
        }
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
    } catch (const std::exception&) {}
    return {};
}

}  // namespace DownloadTools
