/*
 * Writes a ZIP archive front to back into a sink, without ever seeking. Each add() compresses a
 * member in memory, writes its local header and body, and keeps an Entry with its sizes, checksum
 * and offset. finish() turns those entries into the central directory, adds the end records and
 * closes the sink; without it the output has no directory. ZIP64 fields appear only where a value
 * reaches the limit of its ordinary field.
 */
#include "logs/ZipWriter.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace ZipWriter {

namespace detail {

// Low byte first, as ZIP requires on any host: 0x1234 is written as 34 12.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Starts from zlib's initial value and carries the running checksum from slice to slice, so
// slicing does not change the result. Empty input gives 0.
std::uint32_t crc32Of(const std::uint8_t* data, std::size_t size) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    // zlib takes 32-bit lengths: feed large members in slices.
    constexpr std::size_t kSlice = 1u << 30;
    while (size > 0) {
        const std::size_t n = std::min(size, kSlice);
        crc = ::crc32(crc, data, static_cast<uInt>(n));
        data += n;
        size -= n;
    }
    return static_cast<std::uint32_t>(crc);
}

// On false, `out` must not be used and the caller stores the member as it is. Stopping at half the
// 32-bit maximum, about 2 GiB, leaves headroom because deflateBound() can exceed the input size.
bool deflateBytes(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out) {
    // One deflate call needs the whole input and output in 32-bit counts; larger members are stored.
    if (in.size() > std::numeric_limits<uInt>::max() / 2) return false;
    z_stream zs{};
    // Negative window bits ask for a raw deflate stream: ZIP members carry no zlib header or
    // trailer.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    const uLong bound = deflateBound(&zs, static_cast<uLong>(in.size())) + 16;
    try {
        out.resize(bound);
    } catch (...) {
        deflateEnd(&zs);
        return false;
    }
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    // The buffer was sized for the worst case; only the bytes produced are kept.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return rc == Z_STREAM_END;
}

}  // namespace detail

using namespace detail;

FileSink::FileSink(const std::string& path) : stream_(path, std::ios::binary | std::ios::trunc) {
    good_ = stream_.is_open() && stream_.good();
}

void FileSink::write(const std::uint8_t* data, std::size_t size) {
    // A failure sticks: later writes are dropped and position_ stops moving.
    if (!good_) return;
    stream_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!stream_) good_ = false;
    position_ += size;
}

bool FileSink::close() {
    if (stream_.is_open()) {
        // Buffered bytes may fail only now, for instance on a full disk, so flush and close both
        // count towards the result.
        stream_.flush();
        if (!stream_) good_ = false;
        stream_.close();
        if (stream_.fail()) good_ = false;
    }
    return good_;
}

Archive::Archive(const std::string& path) : sink_(std::make_unique<FileSink>(path)) {}

Archive::Archive(std::unique_ptr<Sink> sink) : sink_(std::move(sink)) {}

Archive::~Archive() {
    // An archive given up before finish() still has its sink closed, but gets no central
    // directory.
    if (sink_ && !finished_) sink_->close();
}

void Archive::write(const std::vector<std::uint8_t>& bytes) {
    if (!bytes.empty()) sink_->write(bytes.data(), bytes.size());
}

bool Archive::add(const std::string& name, const std::vector<std::uint8_t>& data) {
    if (!sink_ || finished_ || !sink_->good()) return false;
    if (name.size() > kMax16) return false;  // the name length field has 16 bits

    std::vector<std::uint8_t> packed;
    // Compression is kept only if it shrinks the data. An empty member deflates to 2 bytes, which
    // is not less than 0, so it is stored with size 0.
    const bool deflated = deflateBytes(data, packed) && packed.size() < data.size();
    const std::vector<std::uint8_t>& body = deflated ? packed : data;

    Entry e;
    e.name = name;
    e.crc32 = crc32Of(data.data(), data.size());
    e.method = deflated ? 8 : 0;
    e.compressedSize = body.size();
    e.uncompressedSize = data.size();
    // Taken before the header is written, because the directory must point at the header and not
    // at the body.
    e.localHeaderOffset = sink_->position();

    // A local header carries both sizes in its ZIP64 field, or neither.
    const bool big = e.compressedSize >= kMax32 || e.uncompressedSize >= kMax32;
    std::vector<std::uint8_t> h;
    // 30 bytes of fixed fields, the name, and at most 20 for the ZIP64 field: 4 of tag and length
    // plus two 8-byte sizes.
    h.reserve(30 + name.size() + 20);
    put32(h, 0x04034b50);
    put16(h, big ? 45 : 20);
    put16(h, 0);
    put16(h, e.method);
    put16(h, 0);
    put16(h, 0);
    put32(h, e.crc32);
    put32(h, big ? kMax32 : static_cast<std::uint32_t>(e.compressedSize));
    put32(h, big ? kMax32 : static_cast<std::uint32_t>(e.uncompressedSize));
    put16(h, static_cast<std::uint16_t>(name.size()));
    put16(h, big ? 20 : 0);
    h.insert(h.end(), name.begin(), name.end());
    if (big) {
        put16(h, 0x0001);
        put16(h, 16);
        // The uncompressed size comes first here, the reverse of the 32-bit fields above.
        put64(h, e.uncompressedSize);
        put64(h, e.compressedSize);
    }
    write(h);
    sink_->write(body.data(), body.size());
    entries_.push_back(std::move(e));
    return sink_->good();
}

bool Archive::finish() {
    if (!sink_ || finished_) return false;
    // Set before anything can fail, so after either outcome add() and a second finish() are
    // refused and the destructor leaves the sink alone.
    finished_ = true;
    if (!sink_->good()) {
        sink_->close();
        return false;
    }
    const std::uint64_t cdOffset = sink_->position();
    std::vector<std::uint8_t> cd;
    for (const auto& e : entries_) {
        // Reaching the maximum already counts as big, since that value in the 32-bit field tells
        // readers to look in the ZIP64 field.
        const bool bigUncompressed = e.uncompressedSize >= kMax32;
        const bool bigCompressed = e.compressedSize >= kMax32;
        const bool bigOffset = e.localHeaderOffset >= kMax32;
        // Eight bytes per oversized value: if only the offset is too big, this is 8 and the whole
        // field, with its 4-byte head, takes 12.
        const std::uint16_t extra =
            static_cast<std::uint16_t>(8 * (int(bigUncompressed) + int(bigCompressed) + int(bigOffset)));
        const std::uint16_t version = extra ? 45 : 20;
        put32(cd, 0x02014b50);
        put16(cd, version);
        put16(cd, version);
        put16(cd, 0);
        put16(cd, e.method);
        put16(cd, 0);
        put16(cd, 0);
        put32(cd, e.crc32);
        put32(cd, bigCompressed ? kMax32 : static_cast<std::uint32_t>(e.compressedSize));
        put32(cd, bigUncompressed ? kMax32 : static_cast<std::uint32_t>(e.uncompressedSize));
        put16(cd, static_cast<std::uint16_t>(e.name.size()));
        put16(cd, extra ? static_cast<std::uint16_t>(4 + extra) : 0);
        put16(cd, 0);
        put16(cd, 0);
        put16(cd, 0);
        put32(cd, 0);
        put32(cd, bigOffset ? kMax32 : static_cast<std::uint32_t>(e.localHeaderOffset));
        cd.insert(cd.end(), e.name.begin(), e.name.end());
        if (extra) {
            // Only the fields set to their maximum above, in this order.
            put16(cd, 0x0001);
            put16(cd, extra);
            if (bigUncompressed) put64(cd, e.uncompressedSize);
            if (bigCompressed) put64(cd, e.compressedSize);
            if (bigOffset) put64(cd, e.localHeaderOffset);
        }
    }
    // Measured before the end records go into the same buffer, so it covers the directory entries
    // alone.
    const std::uint64_t cdSize = cd.size();
    const std::uint64_t count = entries_.size();
    const bool zip64 = count >= kMax16 || cdSize >= kMax32 || cdOffset >= kMax32;
    if (zip64) {
        const std::uint64_t recordOffset = cdOffset + cdSize;
        put32(cd, 0x06064b50);
        // Two 16-bit, two 32-bit and four 64-bit fields follow: 4 + 8 + 32 = 44.
        put64(cd, 44);  // size of the rest of this record
        put16(cd, 45);
        put16(cd, 45);
        put32(cd, 0);
        put32(cd, 0);
        put64(cd, count);
        put64(cd, count);
        put64(cd, cdSize);
        put64(cd, cdOffset);
        // The locator has a fixed size and sits just before the final record, so a reader working
        // back from the end finds it and, through recordOffset, the ZIP64 record.
        put32(cd, 0x07064b50);
        put32(cd, 0);
        put64(cd, recordOffset);
        put32(cd, 1);
    }
    put32(cd, 0x06054b50);
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, count >= kMax16 ? kMax16 : static_cast<std::uint16_t>(count));
    put16(cd, count >= kMax16 ? kMax16 : static_cast<std::uint16_t>(count));
    put32(cd, cdSize >= kMax32 ? kMax32 : static_cast<std::uint32_t>(cdSize));
    put32(cd, cdOffset >= kMax32 ? kMax32 : static_cast<std::uint32_t>(cdOffset));
    put16(cd, 0);
    write(cd);
    const bool wrote = sink_->good();
    // close() stands first so that it runs even when the write failed.
    return sink_->close() && wrote;
}

}  // namespace ZipWriter
