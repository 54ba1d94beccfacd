#pragma once
// A one-pass ZIP archive writer for members held in memory: raw deflate when it helps, stored
// otherwise. ZIP64 records are written only for a member, an offset or a count that does not
// fit the classic fields, so ordinary archives stay in the plain format.

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace ZipWriter {

// Where the archive's bytes go. The file sink is the normal one; tests put their own in to
// reach the ZIP64 limits without writing gigabytes.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const std::uint8_t* data, std::size_t size) = 0;
    virtual std::uint64_t position() const = 0;
    virtual bool good() const = 0;
    // Flushes and closes; false when anything written did not land.
    virtual bool close() = 0;
};

class FileSink : public Sink {
public:
    explicit FileSink(const std::string& path);
    void write(const std::uint8_t* data, std::size_t size) override;
    std::uint64_t position() const override { return position_; }
    bool good() const override { return good_; }
    bool close() override;

private:
    std::ofstream stream_;
    std::uint64_t position_ = 0;
    bool good_ = false;
};

class Archive {
public:
    struct Entry {
        std::string name;
        std::uint32_t crc32 = 0;
        std::uint16_t method = 0;
        std::uint64_t compressedSize = 0;
        std::uint64_t uncompressedSize = 0;
        std::uint64_t localHeaderOffset = 0;
    };

    explicit Archive(const std::string& path);
    explicit Archive(std::unique_ptr<Sink> sink);
    ~Archive();
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    bool add(const std::string& name, const std::vector<std::uint8_t>& data);
    // Writes the central directory and the end records and closes the sink; false when any of it
    // (or anything before it) failed.
    bool finish();
    const std::vector<Entry>& entries() const { return entries_; }

private:
    void write(const std::vector<std::uint8_t>& bytes);

    std::unique_ptr<Sink> sink_;
    std::vector<Entry> entries_;
    bool finished_ = false;
};

namespace detail {
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kMax16 = 0xFFFFu;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v);
void put32(std::vector<std::uint8_t>& out, std::uint32_t v);
void put64(std::vector<std::uint8_t>& out, std::uint64_t v);
bool deflateBytes(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out);
std::uint32_t crc32Of(const std::uint8_t* data, std::size_t size);
}  // namespace detail

}  // namespace ZipWriter
