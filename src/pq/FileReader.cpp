/*
 * Opens a Parquet file or an in-memory copy, checks its footer and hands out readers that decode
 * column values in batches. FileReader parses the metadata, RowGroupReader picks a chunk, and a
 * ColumnReader passes each batch request to its ChunkDecoder, which walks the chunk page by page.
 * All of them share one Source, which owns the descriptor or bytes, checks each range and pools
 * spare buffers under a mutex. String and fixed-length values are views into page buffers, so a
 * batch's views last until the next read on that reader or its destruction.
 */
#include "pq/FileReader.h"

#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "pq/Decoding.h"
#include "pq/FileIo.h"
#include "pq/Format.h"

namespace talvek::pq {

namespace detail {

using Buffer = std::vector<std::uint8_t>;

// Bytes that are not zero-filled; kept by the file and lent to its column readers, so that page
// after page and chunk after chunk land in memory that is already mapped.
class Bytes {
 public:
  std::uint8_t* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // The old contents are not kept.
  void resize(std::size_t n) {
    if (n > capacity_) {
      // The old block is freed before the new one is allocated, so the two never exist together.
      // Shrinking keeps the block, which is what makes a reused buffer cheap.
      data_.reset();
      data_.reset(new std::uint8_t[n]);
      capacity_ = n;
    }
    size_ = n;
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  // Size of the allocation, which may exceed size_; give() judges a buffer by this figure.
  std::size_t capacity_ = 0;
};

// The bytes of one file, from disk (pread) or memory.
class Source {
 public:
  static std::shared_ptr<Source> file(const std::string& path) {
    auto s = std::make_shared<Source>();
    s->name_ = path;
    // O_NONBLOCK: opening a FIFO planted on a stick must not hang; only regular files are read.
    s->fd_ = fileio::openRead(path);
    if (s->fd_ < 0 && errno == EISDIR) throw ParquetException("Could not read " + path + ": not a regular file");
    if (s->fd_ < 0) throw ParquetException("Could not open " + path + ": " + std::strerror(errno));
    // Cleared so that an EINVAL left by an earlier call is not mistaken for the "not a regular
    // file" answer. If either check below throws, the destructor of s closes the descriptor.
    errno = 0;
    s->size_ = fileio::regularFileSize(s->fd_);
    if (s->size_ < 0 && errno == EINVAL) throw ParquetException("Could not read " + path + ": not a regular file");
    if (s->size_ < 0) throw ParquetException("Could not stat " + path + ": " + std::strerror(errno));
    return s;
  }
  static std::shared_ptr<Source> buffer(const void* data, std::size_t size) {
    auto s = std::make_shared<Source>();
    s->name_ = "buffer";
    s->data_.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
    s->size_ = static_cast<std::int64_t>(size);
    return s;
  }
  // A destructor must not throw, so a failed close is ignored here; close() is the way to learn of
  // one.
  ~Source() {
    if (fd_ >= 0) fileio::close(fd_);
  }

  std::int64_t size() const { return size_; }

  Buffer read(std::int64_t offset, std::int64_t length) const {
    // Checked before the allocation as well as in readInto: a negative length would otherwise turn
    // into a huge size_t.
    check(offset, length);
    Buffer out(static_cast<std::size_t>(length));
    readInto(offset, length, out.data());
    return out;
  }

  // Copies [offset, offset + length) to out.
  void readInto(std::int64_t offset, std::int64_t length, void* out) const {
    check(offset, length);
    auto* dst = static_cast<std::uint8_t*>(out);
    if (fd_ < 0) {
      // A zero length is skipped because an empty vector's data() may be null, which memcpy does
      // not accept.
      if (length > 0) std::memcpy(dst, data_.data() + offset, static_cast<std::size_t>(length));
      return;
    }
    const auto total = static_cast<std::size_t>(length);
    std::size_t done = 0;
    // A read may deliver fewer bytes than asked, so the loop continues from where the last one
    // stopped; an interrupted call is simply repeated.
    while (done < total) {
      std::ptrdiff_t n = fileio::readAt(fd_, dst + done, total - done, offset + static_cast<std::int64_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw ParquetException("Could not read " + name_ + ": " + std::strerror(errno));
      // The range was checked against the size taken at opening, so an end of file here means the
      // file has become shorter since.
      if (n == 0) throw ParquetException("Could not read " + name_ + ": file shrank while reading");
      done += static_cast<std::size_t>(n);
    }
  }

  // A buffer from the file's spares, or a new one.
  std::unique_ptr<Bytes> take() {
    std::lock_guard<std::mutex> lock(spareMutex_);
    if (spares_.empty()) return std::make_unique<Bytes>();
    auto b = std::move(spares_.back());
    spares_.pop_back();
    return b;
  }
  // Keeps a few buffers of ordinary page size for the next reader; others are freed.
  void give(std::unique_ptr<Bytes> b) {
    if (!b || b->capacity() > kMaxSpareSize) return;
    std::lock_guard<std::mutex> lock(spareMutex_);
    if (spares_.size() < kMaxSpares) spares_.push_back(std::move(b));
  }

  void close() {
    if (closed_) return;
    // Set before the descriptor is closed, so that a second call returns at once even when this
    // one throws.
    closed_ = true;
    if (fd_ >= 0) {
      int fd = fd_;
      // Forgotten before the close, so the destructor cannot close the same number again after the
      // system has given it to another file.
      fd_ = -1;
      if (fileio::close(fd) != 0) throw ParquetException("Could not close " + name_ + ": " + std::strerror(errno));
    }
    // Swapping with an empty vector frees the memory; clear() would keep the capacity.
    Buffer().swap(data_);
    std::lock_guard<std::mutex> lock(spareMutex_);
    spares_.clear();
  }

  std::int64_t dataEnd = 0;  // where the footer starts

 private:
  static constexpr std::size_t kMaxSpares = 4;
  static constexpr std::size_t kMaxSpareSize = 16 << 20;

 public:
  // Raises when the file is closed or the range lies outside it.
  void check(std::int64_t offset, std::int64_t length) const {
    if (closed_) throw ParquetException("Cannot read " + name_ + ": file is closed");
    // The length is compared with size_ - offset because offset + length could overflow. With 100
    // bytes, offset 90 and length 10 pass, length 11 fails, and offset 100 with length 0 is
    // allowed.
    if (offset < 0 || length < 0 || offset > size_ || length > size_ - offset) {
      throw ParquetException("Read of " + std::to_string(length) + " bytes at " + std::to_string(offset) +
                             " is outside " + name_ + " (" + std::to_string(size_) + " bytes)");
    }
  }

 private:
  std::string name_;
  // -1 for an in-memory source and after close(); readInto uses the sign to choose between disk
  // and data_.
  int fd_ = -1;
  Buffer data_;
  std::int64_t size_ = 0;
  bool closed_ = false;
  // Guards spares_ alone, which column readers of the same file share.
  std::mutex spareMutex_;
  std::vector<std::unique_ptr<Bytes>> spares_;
};

RleDecoder::RleDecoder(const std::uint8_t* data, std::size_t size, int bitWidth)
    : p_(data), end_(data + size), bitWidth_(bitWidth) {
  if (bitWidth < 0 || bitWidth > 32) throw ParquetException("Invalid RLE bit width " + std::to_string(bitWidth));
}

// Loads the next run that holds values, stepping over runs of length zero. Returns false when the
// data ends between runs and throws when it ends inside a header or a repeated value.
bool RleDecoder::nextRun() {
  while (runLeft_ == 0) {
    if (p_ >= end_) return false;
    std::uint64_t header = 0;
    int shift = 0;
    for (;;) {
      // The header is a little-endian base-128 number of at most five bytes, with shifts 0 to 28.
      // Five bytes can carry 35 bits, hence the separate 32-bit test after the loop.
      if (p_ >= end_ || shift > 28) throw ParquetException("Invalid RLE run header");
      std::uint8_t b = *p_++;
      header |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      shift += 7;
      if (!(b & 0x80)) break;
    }
    if (header > 0xffffffffu) throw ParquetException("Invalid RLE run header");
    std::uint32_t count = static_cast<std::uint32_t>(header >> 1);
    // The low bit selects the kind of run. Header 3 means one bit-packed group, so 8 values;
    // header 10 means one value repeated 5 times.
    if (header & 1) {
      // Bit-packed groups of 8; a last group cut short by the end of the data is tolerated.
      packed_ = true;
      std::uint64_t values = static_cast<std::uint64_t>(count) * 8;
      std::uint64_t bytes = static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(bitWidth_);
      auto left = static_cast<std::uint64_t>(end_ - p_);
      if (bytes > left) {
        bytes = left;
        // Only whole values count: at width 3 with 2 bytes left, 16 / 3 gives 5 values instead of
        // 8. Width 0 needs no bytes and so never gets here, which rules out a division by zero.
        values = std::min<std::uint64_t>(values, left * 8 / static_cast<std::uint64_t>(bitWidth_));
      }
      packedData_ = p_;
      packedIndex_ = 0;
      p_ += bytes;
      runLeft_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(values, 0xffffffffu));
    } else {
      packed_ = false;
      // The repeated value takes whole bytes, low byte first: width 9 takes 2 bytes, and width 0
      // takes none and yields 0.
      int bytes = (bitWidth_ + 7) / 8;
      if (end_ - p_ < bytes) throw ParquetException("RLE run value past the end of its data");
      std::uint32_t v = 0;
      for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(*p_++) << (8 * i);
      value_ = v;
      runLeft_ = count;
    }
  }
  return true;
}

// Gives one value and loads a run when the current one is used up. Bit-packed values are located
// from their index, so nothing has to be carried from one call to the next except the counters.
bool RleDecoder::next(std::uint32_t& value) {
  if (runLeft_ == 0 && !nextRun()) return false;
  --runLeft_;
  if (!packed_) {
    value = value_;
    return true;
  }
  // Within bounds: the run length was limited to the bits present.
  std::uint64_t bit = static_cast<std::uint64_t>(packedIndex_++) * static_cast<std::uint64_t>(bitWidth_);
  std::uint64_t acc = 0;
  int have = 0;
  // At width 3, value 2 starts at bit 6: byte 0, skip 6. It needs 9 bits, so two bytes are
  // gathered before shifting and masking. Width plus skip stays below 40 bits, which fits the
  // 64-bit accumulator.
  const std::uint8_t* q = packedData_ + bit / 8;
  int skip = static_cast<int>(bit % 8);
  while (have < bitWidth_ + skip) {
    acc |= static_cast<std::uint64_t>(*q++) << have;
    have += 8;
  }
  value = static_cast<std::uint32_t>((acc >> skip) & ((std::uint64_t{1} << bitWidth_) - 1));
  return true;
}

// Decodes the pages of one column chunk on demand, reading them from the file as they are reached.
// Uncompressed PLAIN pages of fixed-width values are read straight into the caller's values; every
// other page goes through buffers borrowed from the file and reused from page to page.
class ChunkDecoder {
 public:
  ChunkDecoder(ColumnDescriptor descr, Compression codec, std::shared_ptr<Source> source, std::int64_t start,
               std::int64_t length)
      : descr_(std::move(descr)),
        codec_(codec),
        source_(std::move(source)),
        start_(start),
        length_(static_cast<std::size_t>(length)) {
    // stride_ is the spacing of values in the caller's array, width_ the bytes one value takes in
    // a PLAIN page. They may differ, as for BYTE_ARRAY, where width_ is just the 4-byte length
    // prefix and thus the least a value can take. BOOLEAN is counted in bits and leaves width_
    // unused.
    switch (descr_.physical_type) {
      case Type::BOOLEAN: stride_ = sizeof(bool); break;
      case Type::INT32:
        stride_ = 4;
        width_ = 4;
        break;
      case Type::INT64:
        stride_ = 8;
        width_ = 8;
        break;
      case Type::INT96:
        stride_ = sizeof(Int96);
        width_ = 12;
        break;
      case Type::FLOAT:
        stride_ = 4;
        width_ = 4;
        break;
      case Type::DOUBLE:
        stride_ = 8;
        width_ = 8;
        break;
      case Type::BYTE_ARRAY:
        stride_ = sizeof(ByteArray);
        width_ = 4;
        views_ = true;
        break;
      case Type::FIXED_LEN_BYTE_ARRAY:
        views_ = true;
        stride_ = sizeof(FixedLenByteArray);
        width_ = static_cast<std::size_t>(descr_.type_length);
        break;
    }
  }
  // The buffers go back to the pool, where another reader may overwrite them, so views handed out
  // by this decoder end here.
  ~ChunkDecoder() {
    releasePinned();
    source_->give(std::move(page_));
    source_->give(std::move(dictPage_));
    source_->give(std::move(packed_));
    source_->give(std::move(header_));
  }
  ChunkDecoder(const ChunkDecoder&) = delete;
  ChunkDecoder& operator=(const ChunkDecoder&) = delete;

  // May read and decode a page header and load a page, and so may throw. It leaves pageUsed_
  // alone: if the last batch's views point into the finished page, dataPage pins that page and the
  // views outlive this call.
  bool hasNext() { return remaining_ > 0 || nextPage(); }

  // Fills out from as many pages as needed and returns fewer than n values only at the end of the
  // chunk. With 30 values left in a page, a request for 100 takes those 30 and then moves on to
  // the next page.
  std::int64_t read(std::int64_t n, void* out) {
    // The previous batch's views end here. Clearing pageUsed_ with it lets the current page buffer
    // be overwritten once it is used up, unless this batch takes values from it.
    releasePinned();
    pageUsed_ = false;
    auto* dst = static_cast<std::uint8_t*>(out);
    std::int64_t done = 0;
    while (done < n) {
      if (remaining_ == 0 && !nextPage()) break;
      std::int64_t k = std::min(n - done, remaining_);
      decode(k, dst + static_cast<std::size_t>(done) * stride_);
      pageUsed_ = true;
      done += k;
      remaining_ -= k;
    }
    return done;
  }

 private:
  // Where decode() finds the values: page bytes in memory, the file itself, dictionary indexes, or
  // run-length coded booleans.
  enum class Mode { Plain, Direct, Dictionary, RleBoolean };

  [[noreturn]] void fail(const std::string& what) const {
    throw ParquetException("Column '" + descr_.name + "': " + what);
  }

  void releasePinned() {
    for (auto& b : pinned_) source_->give(std::move(b));
    pinned_.clear();
  }

  // Decodes k PLAIN values from data and advances the caller's cursors, so a page can be spread
  // over several batches. readDictionary passes cursors of its own. String and fixed-length
  // results point into data, which must outlive them.
  void decodePlain(const std::uint8_t* data, std::size_t size, std::size_t& off, std::size_t& bitOff, std::int64_t k,
                   std::uint8_t* out) const {
    auto count = static_cast<std::size_t>(k);
    // An empty page (a dictionary of no values) leaves `out` null: memcpy must not see it.
    if (count == 0) return;
    switch (descr_.physical_type) {
      case Type::BOOLEAN: {
        // Bits are used from the lowest upwards. Starting at bit 5, 10 values end at bit 15, and
        // (5 + 10 + 7) / 8 gives the 2 bytes required.
        if ((bitOff + count + 7) / 8 > size) fail("page ends before its values");
        for (std::size_t i = 0; i < count; ++i, ++bitOff) {
          bool v = (data[bitOff / 8] >> (bitOff % 8)) & 1;
          std::memcpy(out + i * stride_, &v, sizeof v);
        }
        return;
      }
      case Type::BYTE_ARRAY:
        for (std::size_t i = 0; i < count; ++i) {
          // off never exceeds size, so these subtractions cannot wrap; adding len to off first
          // could hide an overflow where size_t is 32 bits wide.
          if (size - off < 4) fail("page ends before its values");
          std::uint32_t len;
          // Copied rather than read through a pointer, because a length can start at any byte of
          // the page.
          std::memcpy(&len, data + off, 4);
          off += 4;
          if (size - off < len) fail("string of " + std::to_string(len) + " bytes runs past its page");
          ByteArray v{len, data + off};
          std::memcpy(out + i * stride_, &v, sizeof v);
          off += len;
        }
        return;
      case Type::FIXED_LEN_BYTE_ARRAY:
        if ((size - off) / width_ < count) fail("page ends before its values");
        for (std::size_t i = 0; i < count; ++i, off += width_) {
          FixedLenByteArray v{data + off};
          std::memcpy(out + i * stride_, &v, sizeof v);
        }
        return;
      default:
        // Dividing the remaining bytes avoids the overflow that count * width_ could cause for a
        // huge count.
        if ((size - off) / width_ < count) fail("page ends before its values");
        if (stride_ == width_) {
          std::memcpy(out, data + off, count * width_);
          off += count * width_;
          return;
        }
        for (std::size_t i = 0; i < count; ++i, off += width_) std::memcpy(out + i * stride_, data + off, width_);
        return;
    }
  }

  // Decodes k values of the current page in the mode startPage chose. The caller keeps k within
  // remaining_; that number comes from the page header, so each branch still checks it against the
  // bytes present.
  void decode(std::int64_t k, std::uint8_t* out) {
    if (mode_ == Mode::Direct) {
      auto count = static_cast<std::size_t>(k);
      if ((size_ - off_) / width_ < count) fail("page ends before its values");
      // Reads just this batch's share of the page. For INT64, after 200 values off_ is 1600, and a
      // batch of 100 reads 800 bytes from there.
      source_->readInto(direct_ + static_cast<std::int64_t>(off_), static_cast<std::int64_t>(count * width_), out);
      off_ += count * width_;
      return;
    }
    if (mode_ == Mode::Plain) {
      decodePlain(data_, size_, off_, bitOff_, k, out);
      return;
    }
    for (std::int64_t i = 0; i < k; ++i, out += stride_) {
      std::uint32_t v;
      if (!rle_.next(v)) fail("RLE data ends before its values");
      if (mode_ == Mode::RleBoolean) {
        // A repeated value occupies a whole byte even at bit width 1, so a damaged run can yield
        // values such as 2.
        if (v > 1) fail("RLE boolean value " + std::to_string(v));
        bool b = v != 0;
        std::memcpy(out, &b, sizeof b);
      } else {
        // The bit width can express more than the dictionary holds: 5 entries need 3 bits, which
        // reach up to 7.
        if (v >= dictCount_) {
          fail("dictionary index " + std::to_string(v) + " out of range (dictionary has " + std::to_string(dictCount_) +
               " values)");
        }
        // For strings this copies the view, not the text, which stays in dictPage_.
        std::memcpy(out, dictValues_.data() + static_cast<std::size_t>(v) * stride_, stride_);
      }
    }
  }

  // Inflates one page into out, which has room for exactly `expected` bytes. A result of any other
  // length is an error, since a short one would leave bytes of an earlier page in the reused
  // buffer.
  void decompress(const std::uint8_t* src, std::size_t size, std::uint8_t* out, std::size_t expected) {
    switch (codec_) {
      case Compression::SNAPPY: {
        std::size_t len = 0;
        // The order of the tests matters: the stated length is compared with the room in out
        // before snappy writes to it.
        if (snappy_uncompressed_length(reinterpret_cast<const char*>(src), size, &len) != SNAPPY_OK ||
            len != expected ||
            snappy_uncompress(reinterpret_cast<const char*>(src), size, reinterpret_cast<char*>(out), &len) !=
                SNAPPY_OK ||
            len != expected) {
          fail("SNAPPY page does not decompress to its stated size");
        }
        return;
      }
      case Compression::GZIP: {
        z_stream z{};
        // Adding 32 to the window bits makes zlib accept both gzip and zlib headers.
        if (inflateInit2(&z, 15 + 32) != Z_OK) fail("GZIP decoder failed to start");
        z.next_in = const_cast<Bytef*>(src);
        z.avail_in = static_cast<uInt>(size);
        z.next_out = out;
        z.avail_out = static_cast<uInt>(expected);
        int rc = inflate(&z, Z_FINISH);
        std::size_t got = z.total_out;
        // Ends the stream before the result is judged, because fail() throws and would leak zlib's
        // state.
        inflateEnd(&z);
        if (rc != Z_STREAM_END || got != expected) fail("GZIP page does not decompress to its stated size");
        return;
      }
      case Compression::ZSTD: {
        std::size_t got = ZSTD_decompress(out, expected, src, size);
        if (ZSTD_isError(got) || got != expected) fail("ZSTD page does not decompress to its stated size");
        return;
      }
      default: fail("unsupported compression codec " + toString(codec_));
    }
  }

  // Brings a page's value bytes (csize bytes at file offset `at`) into `into`, decompressed when needed;
  // sets data_/size_ to them.
  void fetch(std::unique_ptr<Bytes>& into, std::int64_t at, std::size_t csize, std::size_t usize, bool compressed) {
    if (!into) into = source_->take();
    if (codec_ == Compression::UNCOMPRESSED || !compressed) {
      into->resize(csize);
      source_->readInto(at, static_cast<std::int64_t>(csize), into->data());
    } else {
      if (usize > static_cast<std::size_t>(format::kMaxPageSize)) fail("page too large");
      // Checked before any allocation: a codec cannot check a size it is not told.
      if (!packed_) packed_ = source_->take();
      packed_->resize(csize);
      source_->readInto(at, static_cast<std::int64_t>(csize), packed_->data());
      into->resize(usize);
      decompress(packed_->data(), csize, into->data(), usize);
    }
    data_ = into->data();
    size_ = into->size();
  }

  // A data page's values: read straight from the file when they need no decoding, else fetched.
  void dataPage(const format::PageHeader& h, std::int64_t at, std::size_t csize, std::size_t usize, bool compressed) {
    // Direct reading needs file bytes that already have the layout of the caller's array. Views
    // are excluded because they need a page in memory to point into, booleans because they are
    // packed as bits.
    if ((codec_ == Compression::UNCOMPRESSED || !compressed) && h.encoding == Encoding::PLAIN && !views_ &&
        descr_.physical_type != Type::BOOLEAN && stride_ == width_) {
      direct_ = at;
      data_ = nullptr;
      size_ = csize;
      startPage(h, true);
      return;
    }
    // Only views (strings, fixed-length arrays) point into a page, and only into pages this batch used.
    if (page_ && pageUsed_ && views_) pinned_.push_back(std::move(page_));
    pageUsed_ = false;
    fetch(page_, at, csize, usize, compressed);
    startPage(h, false);
  }

  // Decodes the whole dictionary into dictValues_ once per chunk. It works on data_ and size_, so
  // fetch must have loaded the page just before.
  void readDictionary(const format::PageHeader& h) {
    if (haveDictionary_ || seenData_) fail("unexpected dictionary page");
    if (h.encoding != Encoding::PLAIN && h.encoding != Encoding::PLAIN_DICTIONARY) {
      fail("unsupported dictionary encoding " + toString(h.encoding));
    }
    // Checked against the bytes before allocating: each value takes at least width_ bytes (one bit for BOOLEAN).
    auto n = static_cast<std::size_t>(h.numValues);
    bool fits = descr_.physical_type == Type::BOOLEAN ? n <= size_ * 8 : n <= size_ / width_;
    if (!fits) fail("dictionary page holds fewer than its " + std::to_string(n) + " values");
    dictValues_.assign(n * stride_, 0);
    std::size_t off = 0, bitOff = 0;
    decodePlain(data_, size_, off, bitOff, h.numValues, dictValues_.data());
    dictCount_ = h.numValues;
    haveDictionary_ = true;
  }

  // Parses the page header at pos_, reading no more of the chunk than it needs.
  format::PageHeader readHeader(std::size_t& headerSize) {
    const std::size_t left = length_ - pos_;
    std::size_t window = std::min<std::size_t>(left, 256);
    if (!header_) header_ = source_->take();
    for (;;) {
      header_->resize(window);
      source_->readInto(start_ + static_cast<std::int64_t>(pos_), static_cast<std::int64_t>(window), header_->data());
      try {
        return format::parsePageHeader(header_->data(), window, headerSize);
      } catch (const ParquetException&) {
        // A header cut off by the window parses again with more of the chunk; the whole rest decides.
        if (window == left) throw;
        // Grows sixteenfold without overflow or passing the end: with 5000 bytes left the windows
        // are 256, 4096 and then 5000. A header that is really malformed fails again at full size
        // and is thrown from there.
        window = left / 16 < window ? left : window * 16;
      }
    }
  }

  // Moves to the next page that holds values and prepares it; false means the chunk is used up.
  // Callers come here with remaining_ at 0, as the current page's state is replaced.
  bool nextPage() {
    while (pos_ < length_) {
      std::size_t headerSize = 0;
      format::PageHeader h = readHeader(headerSize);
      pos_ += headerSize;
      auto csize = static_cast<std::size_t>(h.compressedSize);
      if (csize > length_ - pos_) {
        fail("page of " + std::to_string(csize) + " bytes runs past its column chunk");
      }
      const std::int64_t body = start_ + static_cast<std::int64_t>(pos_);
      // Advanced before the page is examined, so each `continue` below goes on to the next header
      // without reading the body.
      pos_ += csize;
      auto usize = static_cast<std::size_t>(h.uncompressedSize);
      if (h.type == PageType::DICTIONARY_PAGE) {
        if (!h.hasTypeHeader) fail("dictionary page without its header");
        // Tested before fetch so that a misplaced dictionary is not inflated first, and so that a
        // second one cannot replace the bytes existing views point into.
        if (haveDictionary_ || seenData_) fail("unexpected dictionary page");
        fetch(dictPage_, body, csize, usize, true);  // the dictionary's views point into it
        readDictionary(h);
        continue;
      }
      if (h.type == PageType::DATA_PAGE) {
        if (!h.hasTypeHeader) fail("data page without its header");
        // Set even for an empty page, so a dictionary that follows any data page is refused.
        seenData_ = true;
        if (h.numValues == 0) continue;  // never inflated: an empty page costs nothing
        dataPage(h, body, csize, usize, true);
      } else if (h.type == PageType::DATA_PAGE_V2) {
        if (!h.hasTypeHeader) fail("data page v2 without its header");
        // Levels stay uncompressed in front of the values; REQUIRED columns skip them.
        auto levels = static_cast<std::size_t>(h.defLevelsLength) + static_cast<std::size_t>(h.repLevelsLength);
        if (levels > csize || levels > usize) fail("page levels longer than the page");
        seenData_ = true;
        if (h.numValues == 0) continue;
        // The levels count towards both sizes, so they come off both. With 20 level bytes, 500
        // stored and 900 uncompressed, the values are 480 bytes that must inflate to 880.
        dataPage(h, body + static_cast<std::int64_t>(levels), csize - levels, usize - levels, h.isCompressed);
      } else {
        continue;  // index pages and page types added later
      }
      return true;
    }
    return false;
  }

  // Resets the cursors and picks the mode for a page. Except for Direct pages, data_ and size_
  // must already describe it, because the index decoder is built on pointers into those bytes.
  void startPage(const format::PageHeader& h, bool direct) {
    off_ = 0;
    bitOff_ = 0;
    switch (h.encoding) {
      case Encoding::PLAIN: mode_ = direct ? Mode::Direct : Mode::Plain; break;
      case Encoding::PLAIN_DICTIONARY:
      case Encoding::RLE_DICTIONARY: {
        if (!haveDictionary_) fail("dictionary-encoded page without a dictionary page");
        if (size_ < 1) fail("dictionary-encoded page without its bit width");
        // The first byte of dictionary-encoded values is the index width; the runs follow it
        // directly.
        int bitWidth = data_[0];
        if (bitWidth > 32) fail("invalid dictionary index bit width " + std::to_string(bitWidth));
        rle_ = RleDecoder(data_ + 1, size_ - 1, bitWidth);
        mode_ = Mode::Dictionary;
        break;
      }
      case Encoding::RLE: {
        if (descr_.physical_type != Type::BOOLEAN) fail("RLE encoding is only supported for BOOLEAN values");
        if (size_ < 4) fail("RLE page without its length");
        std::uint32_t len;
        // Boolean runs start with a 4-byte length, unlike dictionary indexes, and only that many
        // bytes go to the decoder.
        std::memcpy(&len, data_, 4);
        if (len > size_ - 4) fail("RLE length " + std::to_string(len) + " runs past its page");
        rle_ = RleDecoder(data_ + 4, len, 1);
        mode_ = Mode::RleBoolean;
        break;
      }
      default: fail("unsupported encoding " + toString(h.encoding));
    }
    // Set last, so a page refused above offers no values.
    remaining_ = h.numValues;
  }

  ColumnDescriptor descr_;
  Compression codec_;
  // Shared, so the file stays open for this decoder even after the FileReader is gone.
  std::shared_ptr<Source> source_;
  std::int64_t start_ = 0;  // the chunk's first byte in the file
  std::size_t length_ = 0;  // the chunk's bytes
  std::size_t pos_ = 0;     // next page header, from start_
  std::size_t stride_ = 1;
  std::size_t width_ = 1;

  bool seenData_ = false;
  bool haveDictionary_ = false;
  std::unique_ptr<Bytes> dictPage_;
  // Decoded values, stride_ bytes apart, so a lookup is a single copy.
  Buffer dictValues_;
  std::uint32_t dictCount_ = 0;

  std::unique_ptr<Bytes> header_;               // page header bytes
  std::unique_ptr<Bytes> packed_;               // a compressed page before it is inflated
  std::unique_ptr<Bytes> page_;                 // the current page's value bytes
  bool pageUsed_ = false;                       // page_ delivered values to the current batch
  bool views_ = false;                          // values point into the page bytes
  std::vector<std::unique_ptr<Bytes>> pinned_;  // pages the last batch's views point into
  std::int64_t direct_ = 0;                     // file offset of a Direct page's values
  // The current page's values in memory, inside page_ or, while the dictionary is read, dictPage_;
  // null for a Direct page.
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  // Bytes of the page already used by PLAIN and Direct reading; bitOff_ does the same in bits for
  // BOOLEAN.
  std::size_t off_ = 0;
  std::size_t bitOff_ = 0;
  Mode mode_ = Mode::Plain;
  RleDecoder rle_;
  // Values of the current page not yet delivered; 0 makes the next request load a page.
  std::int64_t remaining_ = 0;
};

}  // namespace detail

ColumnReader::ColumnReader(ColumnDescriptor descr, std::unique_ptr<detail::ChunkDecoder> decoder)
    : descr_(std::move(descr)), decoder_(std::move(decoder)) {}
// Defined here, where ChunkDecoder is a complete type; the header only declares it, and the
// unique_ptr could not delete it there.
ColumnReader::~ColumnReader() = default;
bool ColumnReader::HasNext() { return decoder_->hasNext(); }
std::int64_t ColumnReader::ReadValues(std::int64_t n, void* out) { return decoder_->read(n, out); }

// metadata_ points into the object held by file_, which keeps it alive. It is taken from the
// member because the parameter has been moved from by then, which relies on file_ being declared
// before metadata_.
RowGroupReader::RowGroupReader(std::shared_ptr<detail::Source> source, std::shared_ptr<const FileMetaData> file,
                               int index)
    : source_(std::move(source)), file_(std::move(file)), metadata_(&file_->RowGroup(index)) {}

namespace {
// First byte of a chunk: its dictionary page when one is recorded before the data pages.
std::int64_t chunkStart(const ColumnChunkMetaData& c) {
  // Offsets below 4 fall in the leading magic and, like the absent value -1, do not count. With a
  // dictionary at 4 and data at 120 the chunk starts at 4; with no dictionary it starts at 120.
  if (c.dictionary_page_offset >= 4 && c.dictionary_page_offset < c.data_page_offset) return c.dictionary_page_offset;
  return c.data_page_offset;
}
}  // namespace

std::shared_ptr<ColumnReader> RowGroupReader::Column(int i) {
  if (i < 0 || i >= num_columns()) {
    throw ParquetException("Column index " + std::to_string(i) + " out of range (row group has " +
                           std::to_string(num_columns()) + " columns)");
  }
  const ColumnDescriptor& d = file_->column(i);
  if (d.repetition != Repetition::REQUIRED) {
    throw ParquetException("Column '" + d.name + "' is " + toString(d.repetition) +
                           "; only REQUIRED columns can be read");
  }
  const ColumnChunkMetaData& c = metadata_->column_chunk(i);
  const std::int64_t start = chunkStart(c);
  // Raises at once for a closed file or a bad range, instead of at the first batch.
  source_->check(start, c.total_compressed_size);
  auto dec = std::make_unique<detail::ChunkDecoder>(d, c.codec, source_, start, c.total_compressed_size);
  auto make = [&](auto tag) {
    using D = decltype(tag);
    // Plain new, because make_shared has no access to the protected constructor. dec is moved out,
    // so make can run just once, as it does in the switch below.
    return std::shared_ptr<ColumnReader>(new TypedColumnReader<D>(d, std::move(dec)));
  };
  switch (d.physical_type) {
    case Type::BOOLEAN: return make(BooleanType{});
    case Type::INT32: return make(Int32Type{});
    case Type::INT64: return make(Int64Type{});
    case Type::INT96: return make(Int96Type{});
    case Type::FLOAT: return make(FloatType{});
    case Type::DOUBLE: return make(DoubleType{});
    case Type::BYTE_ARRAY: return make(ByteArrayType{});
    case Type::FIXED_LEN_BYTE_ARRAY: return make(FLBAType{});
  }
  throw ParquetException("Column '" + d.name + "' has an unknown physical type");
}

FileReader::FileReader(std::shared_ptr<detail::Source> source) : source_(std::move(source)) {
  std::int64_t size = source_->size();
  // The smallest possible layout is the leading magic, the footer length and the closing magic, 4
  // bytes each.
  if (size < 12) throw ParquetException("Not a Parquet file: " + std::to_string(size) + " bytes is too small");
  auto head = source_->read(0, 4);
  if (std::memcmp(head.data(), format::kMagic, 4) != 0)
    throw ParquetException("Not a Parquet file: no PAR1 at the start");
  auto tail = source_->read(size - 8, 8);
  if (std::memcmp(tail.data() + 4, format::kMagic, 4) != 0) {
    throw ParquetException("Not a Parquet file: no PAR1 at the end (truncated or damaged footer)");
  }
  std::uint32_t len;
  std::memcpy(&len, tail.data(), 4);
  // The 12 bytes around the footer are excluded, which keeps footerStart at 4 or more. For 1000
  // bytes and a footer of 200, it starts at 792.
  if (len > size - 12) {
    throw ParquetException("Invalid Parquet footer: length " + std::to_string(len) + " exceeds the file size " +
                           std::to_string(size));
  }
  if (len > format::kMaxFooterSize)
    throw ParquetException("Invalid Parquet footer: length " + std::to_string(len) + " too large");
  std::int64_t footerStart = size - 8 - len;
  auto footer = source_->read(footerStart, len);
  metadata_ = FileMetaData::Parse(footer.data(), footer.size());
  // Chunks never share bytes, so together they fit in the data; otherwise many columns naming the
  // same large range would make a small file load its data once per column.
  std::int64_t claimed = 0;
  for (int g = 0; g < metadata_->num_row_groups(); ++g) {
    const RowGroupMetaData& rg = metadata_->RowGroup(g);
    for (int i = 0; i < rg.num_columns(); ++i) {
      const ColumnChunkMetaData& c = rg.column_chunk(i);
      std::int64_t start = chunkStart(c);
      // A chunk must lie between the leading magic and the footer. Testing start first keeps the
      // subtraction from going negative.
      if (start < 4 || start > footerStart || c.total_compressed_size > footerStart - start) {
        throw ParquetException("Invalid Parquet metadata: column '" + metadata_->column(i).name + "' in row group " +
                               std::to_string(g) + " lies outside the file's data");
      }
      // With the footer at 792 there are 788 data bytes: a first chunk of 500 leaves 288, so a
      // second of 500 raises even if its own range is valid. Subtracting keeps the sum from
      // overflowing.
      if (c.total_compressed_size > footerStart - 4 - claimed) {
        throw ParquetException(
            "Invalid Parquet metadata: column chunks claim more bytes than the file's data (column '" +
            metadata_->column(i).name + "' in row group " + std::to_string(g) + ")");
      }
      claimed += c.total_compressed_size;
    }
  }
}

FileReader::~FileReader() = default;

std::unique_ptr<FileReader> FileReader::OpenFile(const std::string& path) {
  return std::unique_ptr<FileReader>(new FileReader(detail::Source::file(path)));
}

std::unique_ptr<FileReader> FileReader::OpenBuffer(const void* data, std::size_t size) {
  return std::unique_ptr<FileReader>(new FileReader(detail::Source::buffer(data, size)));
}

// The row group reader shares the source and the metadata, so it can outlive this FileReader.
std::shared_ptr<RowGroupReader> FileReader::RowGroup(int i) {
  return std::shared_ptr<RowGroupReader>(new RowGroupReader(source_, metadata_, i));
}

// Closes the source that all readers share; the parsed metadata remains available.
void FileReader::Close() { source_->close(); }

}  // namespace talvek::pq
