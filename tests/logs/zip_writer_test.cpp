// The ZIP writer: byte layout of plain archives, stored and deflated members, failures that must
// not pass as success, and ZIP64 records where offsets or counts overflow, checked by unzip and
// Python's zipfile.
#include <fcntl.h>
#include <unistd.h>

#include <random>

#include <nlohmann/json.hpp>

#include "LogsTestSupport.h"
#include "logs/ZipWriter.h"

using namespace logstest;

namespace {

// Tests drive an Archive through its add() calls and finish(), then walk the written bytes by
// offset with the little-endian readers get16 and get32. An Archive writes to a path or to a Sink
// handed to it: FailingSink runs out of a byte budget, and SparseSink starts just below 4 GiB. The
// inputs are the same on each run, and csvText compresses well while randomBytes does not, which
// decides the method a member gets. Bytes are read back only after finish(), because the central
// directory and end record come last.
std::uint32_t get32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    // Goes from the highest byte down, so the bytes 50 4b 05 06 give 0x06054b50. Without the cast
    // to an unsigned byte, a char of 0x80 or more would sign-extend over the bits already shifted
    // in. at() throws on an offset past the end, so a short file fails the test.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s.at(at + static_cast<std::size_t>(i)));
    return v;
}
std::uint16_t get16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s.at(at)) |
                                      (static_cast<std::uint8_t>(s.at(at + 1)) << 8));
}

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> randomBytes(std::size_t n) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

// The result has rows + 1 lines counting the header: csvText(200) parses to 201 rows, the last one
// starting with 1700000199.
std::string csvText(int rows) {
    std::string s = "timestamp,timestamp,rpm\n";
    for (int i = 0; i < rows; ++i) s += std::to_string(1700000000 + i) + "," + std::to_string(i * 1000) + ",1500.5\n";
    return s;
}

class ZipWriterTest : public LogsTest {};

TEST_F(ZipWriterTest, EmptyArchiveIsTheEndRecordAlone) {
    ZipWriter::Archive a("empty.zip");
    ASSERT_TRUE(a.finish());
    const std::string z = readFile("empty.zip");
    ASSERT_EQ(z.size(), 22u);
    EXPECT_EQ(get32(z, 0), 0x06054b50u);
    // In the end record the entry count stands at 8 for this disk and at 10 in total, the
    // directory's size at 12, its offset at 16 and the comment length at 20.
    EXPECT_EQ(get16(z, 8), 0);
    EXPECT_EQ(get16(z, 10), 0);
    EXPECT_EQ(get32(z, 12), 0u);
    EXPECT_EQ(get32(z, 16), 0u);
    EXPECT_EQ(get16(z, 20), 0);
}

TEST_F(ZipWriterTest, PlainLayoutOfTwoMembers) {
    const std::string csv = csvText(200);
    const auto noise = randomBytes(1000);
    {
        ZipWriter::Archive a("two.zip");
        ASSERT_TRUE(a.add("a.csv", bytesOf(csv)));
        ASSERT_TRUE(a.add("noise.bin", noise));
        // An empty member has nothing to deflate, so it must be stored, with size 0 and CRC 0, the
        // CRC-32 of no bytes.
        ASSERT_TRUE(a.add("empty", {}));
        ASSERT_TRUE(a.finish());
        const auto& e = a.entries();
        ASSERT_EQ(e.size(), 3u);
        EXPECT_EQ(e[0].method, 8) << "text is deflated";
        EXPECT_LT(e[0].compressedSize, csv.size());
        EXPECT_EQ(e[1].method, 0) << "incompressible data is stored";
        EXPECT_EQ(e[1].compressedSize, 1000u);
        EXPECT_EQ(e[2].method, 0);
        EXPECT_EQ(e[2].compressedSize, 0u);
        EXPECT_EQ(e[2].crc32, 0u);
        // The first member takes 30 bytes of fixed header, 5 for the name "a.csv" and its data,
        // with nothing between it and the next header.
        EXPECT_EQ(e[1].localHeaderOffset, 30 + 5 + e[0].compressedSize);
    }
    const std::string z = readFile("two.zip");
    // Local headers: version 20, no flags, time and date 0, no extra field.
    std::size_t at = 0;
    // Kept so that the central directory's offsets can be compared with where the headers really
    // are.
    std::vector<std::size_t> locals;
    for (int i = 0; i < 3; ++i) {
        locals.push_back(at);
        ASSERT_EQ(get32(z, at), 0x04034b50u);
        EXPECT_EQ(get16(z, at + 4), 20);
        EXPECT_EQ(get16(z, at + 6), 0);
        EXPECT_EQ(get16(z, at + 10), 0);
        EXPECT_EQ(get16(z, at + 12), 0);
        EXPECT_EQ(get16(z, at + 28), 0) << "no extra field in a small archive";
        // Name length is at 26 and compressed size at 18. The step works because the extra field
        // is empty and no flag moves the sizes into a descriptor after the data.
        at += 30 + get16(z, at + 26) + get32(z, at + 18);
    }
    // The central directory starts where the last member's data ends.
    const std::size_t eocd = z.size() - 22;
    // Without an archive comment the end record is exactly the last 22 bytes.
    ASSERT_EQ(get32(z, eocd), 0x06054b50u);
    EXPECT_EQ(get32(z, eocd + 16), at);
    EXPECT_EQ(get16(z, eocd + 10), 3);
    EXPECT_EQ(get32(z, eocd + 12), eocd - at);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(get32(z, at), 0x02014b50u);
        EXPECT_EQ(get16(z, at + 4), 20);
        EXPECT_EQ(get16(z, at + 6), 20);
        EXPECT_EQ(get16(z, at + 12), 0);
        EXPECT_EQ(get16(z, at + 14), 0);
        EXPECT_EQ(get16(z, at + 30), 0);
        EXPECT_EQ(get32(z, at + 42), locals[static_cast<std::size_t>(i)]);
        // A central entry is 46 fixed bytes plus the name. Landing exactly on the end record after
        // three steps shows that no entry carries anything more.
        at += 46 + get16(z, at + 28);
    }
    EXPECT_EQ(at, eocd);
    EXPECT_EQ(z.find("PK\x06\x06"), std::string::npos) << "no ZIP64 record";

    std::string out;
    EXPECT_EQ(runShell("unzip -t two.zip", &out), 0) << out;
    auto py = runPython(kZipToJson, {"two.zip"});
    ASSERT_EQ(py.code, 0) << py.out;
    auto j = nlohmann::json::parse(py.out);
    EXPECT_EQ(j["a.csv"].size(), 201u);
    // Row 0 is the header, so row 200 is the data row for i = 199.
    EXPECT_EQ(j["a.csv"][200][0], "1700000199");
    // The script's JSON gives this binary member as lowercase hex, so the expected value is built
    // in the same form.
    std::string hex;
    for (auto b : noise) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", b);
        hex += h;
    }
    EXPECT_EQ(j["noise.bin"], hex);
}

// Fails every write after `budget` bytes, like a full disk.
class FailingSink : public ZipWriter::Sink {
public:
    explicit FailingSink(std::size_t budget) : budget_(budget) {}
    // A write that does not fit is refused whole and good_ never turns true again, even if a
    // later, smaller write would fit the remaining budget.
    void write(const std::uint8_t*, std::size_t size) override {
        if (size > budget_)
            good_ = false;
        else
            budget_ -= size;
        // The position advances for refused writes too, so only good() and close() reveal the
        // failure.
        pos_ += size;
    }
    std::uint64_t position() const override { return pos_; }
    bool good() const override { return good_; }
    bool close() override { return good_; }

private:
    std::size_t budget_;
    std::uint64_t pos_ = 0;
    bool good_ = true;
};

TEST_F(ZipWriterTest, FailedWritesAndUnopenablePathsAreFailures) {
    {
        ZipWriter::Archive a(std::make_unique<FailingSink>(100));
        EXPECT_TRUE(a.add("a", bytesOf("small")));
        // The first member took about 36 bytes (30 of header, 1 of name, 5 of data), so some 64
        // remain for 500 random bytes.
        EXPECT_FALSE(a.add("b", randomBytes(500)));
        EXPECT_FALSE(a.add("c", bytesOf("x"))) << "nothing is written after a failure";
        EXPECT_FALSE(a.finish());
    }
    {
        // The members fit, the central directory does not: the finish is the failure.
        ZipWriter::Archive a(std::make_unique<FailingSink>(60));
        EXPECT_TRUE(a.add("a", bytesOf("small")));
        // About 24 of the 60 bytes are left, fewer than the 47 of one central entry (46 plus the
        // name).
        EXPECT_FALSE(a.finish());
    }
    // A constructor returns no result, so the failed open has to show in add() and again in
    // finish().
    ZipWriter::Archive bad("no/such/dir/x.zip");
    EXPECT_FALSE(bad.add("a", bytesOf("x")));
    EXPECT_FALSE(bad.finish());
}

// Writes into a sparse file whose first `start` bytes are a hole, so offsets cross 4 GiB without the
// gigabytes on disk.
class SparseSink : public ZipWriter::Sink {
public:
    SparseSink(const std::string& path, std::uint64_t start) : pos_(start) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // Seeking past the end allocates nothing; the first write leaves the hole. good_ turns
        // true only when both the open and the seek succeeded.
        good_ = fd_ >= 0 && ::lseek(fd_, static_cast<off_t>(start), SEEK_SET) == static_cast<off_t>(start);
    }
    ~SparseSink() override { close(); }
    void write(const std::uint8_t* data, std::size_t size) override {
        while (good_ && size > 0) {
            // write() may take fewer bytes than asked, so the loop goes on with the rest and pos_
            // counts only what was accepted.
            const ssize_t n = ::write(fd_, data, size);
            if (n <= 0)
                good_ = false;
            else {
                data += n;
                size -= static_cast<std::size_t>(n);
                pos_ += static_cast<std::uint64_t>(n);
            }
        }
    }
    std::uint64_t position() const override { return pos_; }
    bool good() const override { return good_; }
    bool close() override {
        // The descriptor is closed once; a second call, such as the destructor's after an explicit
        // close, just returns the earlier result.
        if (fd_ >= 0) {
            if (::close(fd_) != 0) good_ = false;
            fd_ = -1;
        }
        return good_;
    }

private:
    int fd_ = -1;
    std::uint64_t pos_;
    bool good_ = false;
};

TEST_F(ZipWriterTest, OffsetsBeyondFourGiBGetZip64RecordsOnlyWhereNeeded) {
    const std::uint64_t start = 0xFFFFFFFFull - 100;  // the first member crosses the 4 GiB line
    const std::string csv = csvText(50);
    std::vector<ZipWriter::Archive::Entry> entries;
    {
        ZipWriter::Archive a(std::make_unique<SparseSink>("big.zip", start));
        ASSERT_TRUE(a.add("first.csv", bytesOf(csv)));
        ASSERT_TRUE(a.add("second.bin", randomBytes(300)));
        ASSERT_TRUE(a.finish());
        // Copied out because the archive is gone after this block.
        entries = a.entries();
    }
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_LT(entries[0].localHeaderOffset, 0xFFFFFFFFull);
    EXPECT_GT(entries[1].localHeaderOffset, 0xFFFFFFFFull);

    // The tail of the file: central directory, ZIP64 end record, locator, end record.
    std::ifstream in("big.zip", std::ios::binary);
    // Skips the hole, so gigabytes of zeros are not read. Positions in `tail` are relative to
    // `start`, while the offsets recorded in the archive are absolute.
    in.seekg(static_cast<std::streamoff>(start));
    std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t cd = tail.find("PK\x01\x02");
    ASSERT_NE(cd, std::string::npos);
    // First entry: no extra field; second: an 8-byte ZIP64 field holding its offset alone.
    EXPECT_EQ(get16(tail, cd + 30), 0);
    EXPECT_EQ(get16(tail, cd + 4), 20);
    const std::size_t cd2 = cd + 46 + get16(tail, cd + 28);
    ASSERT_EQ(get32(tail, cd2), 0x02014b50u);
    // 45 stands for version 4.5 of the format, which ZIP64 needs; the first entry keeps 20 because
    // its own offset still fits in 32 bits.
    EXPECT_EQ(get16(tail, cd2 + 4), 45);
    // All ones sends a reader to the extra field for the real offset.
    EXPECT_EQ(get32(tail, cd2 + 42), 0xFFFFFFFFu);
    EXPECT_EQ(get32(tail, cd2 + 20), 300u) << "sizes that fit stay in place";
    // 12 bytes are a 2-byte id, a 2-byte length and the 8-byte offset.
    ASSERT_EQ(get16(tail, cd2 + 30), 12);
    const std::size_t extra = cd2 + 46 + get16(tail, cd2 + 28);
    EXPECT_EQ(get16(tail, extra), 1);
    EXPECT_EQ(get16(tail, extra + 2), 8);
    EXPECT_EQ(get32(tail, extra + 4) | (std::uint64_t(get32(tail, extra + 8)) << 32), entries[1].localHeaderOffset);
    EXPECT_NE(tail.find("PK\x06\x06"), std::string::npos);
    EXPECT_NE(tail.find("PK\x06\x07"), std::string::npos);
    const std::size_t eocd = tail.size() - 22;
    EXPECT_EQ(get32(tail, eocd + 16), 0xFFFFFFFFu);
    EXPECT_EQ(get16(tail, eocd + 10), 2) << "the count fits and stays";

    auto py = runPython(kZipToJson, {"big.zip"});
    ASSERT_EQ(py.code, 0) << py.out;
    auto j = nlohmann::json::parse(py.out);
    EXPECT_EQ(j["first.csv"].size(), 51u);
    std::string out;
    EXPECT_EQ(runShell("unzip -tq big.zip", &out), 0) << out;
}

TEST_F(ZipWriterTest, MoreThan65534MembersGetAZip64Count) {
    constexpr int kMembers = 65536;
    {
        ZipWriter::Archive a("many.zip");
        for (int i = 0; i < kMembers; ++i) ASSERT_TRUE(a.add(std::to_string(i), {}));
        ASSERT_TRUE(a.finish());
    }
    const std::string z = readFile("many.zip");
    // 0xFFFF marks the count as held in the ZIP64 record, so it cannot be used as a plain count
    // either.
    EXPECT_EQ(get16(z, z.size() - 22 + 10), 0xFFFF);
    // Empty members take at most 35 bytes each, about 2.3 MB together, so the count alone calls
    // for ZIP64.
    EXPECT_LT(get32(z, z.size() - 22 + 16), 0xFFFFFFFFu);
    auto py = runPython(
        "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1]); print(len(z.infolist()), z.infolist()[-1].filename)",
        {"many.zip"});
    EXPECT_EQ(py.code, 0) << py.out;
    EXPECT_EQ(py.out, "65536 65535\n");
}

}  // namespace
