// What a small hostile file can make the reader hold at once. Pages that inflate a thousandfold are
// cheap to make, so the reader must not keep pages it no longer needs.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "FixtureBuilder.h"
#include "pq/pq.h"

namespace {
std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> peakBytes{0};

void* track(void* p) {
  if (!p) throw std::bad_alloc();
  std::int64_t now = liveBytes += static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {}
  return p;
}
void untrack(void* p) {
  if (!p) return;
  liveBytes -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return track(std::malloc(n ? n : 1)); }
void* operator new[](std::size_t n) { return track(std::malloc(n ? n : 1)); }
void operator delete(void* p) noexcept { untrack(p); }
void operator delete[](void* p) noexcept { untrack(p); }
void operator delete(void* p, std::size_t) noexcept { untrack(p); }
void operator delete[](void* p, std::size_t) noexcept { untrack(p); }

using namespace talvek::pq;
using namespace talvek::pq::test;

namespace {

constexpr std::int32_t kInflated = 4 << 20;  // what each page claims once decompressed
constexpr int kPages = 16;
constexpr std::int64_t kBudget = 3 * static_cast<std::int64_t>(kInflated);

// A ZSTD page of kInflated bytes that starts with `values`, the rest zeros.
Page bomb(std::int32_t numValues, const std::string& values) {
  std::string raw(static_cast<std::size_t>(kInflated), '\0');
  raw.replace(0, values.size(), values);
  Page p;
  p.numValues = numValues;
  p.values = compress(Compression::ZSTD, raw);
  p.raw = true;
  p.uncompressedSizeOverride = kInflated;
  return p;
}

// Peak bytes held while one batch reads the whole column.
template <typename D>
std::int64_t peakOfOneBatch(const std::string& file, std::int64_t want, std::int64_t& got) {
  auto r = FileReader::OpenBuffer(file.data(), file.size());
  auto col = r->RowGroup(0)->Column(0);
  std::vector<typename D::c_type> values(static_cast<std::size_t>(want) + 1);
  std::int64_t before = liveBytes.load();
  peakBytes = before;
  static_cast<TypedColumnReader<D>&>(*col).ReadBatch(want + 1, nullptr, nullptr, values.data(), &got);
  return peakBytes.load() - before;
}

TEST(PqMemory, EmptyCompressedPagesAreNotKept) {
  std::vector<Page> pages;
  for (int i = 0; i < kPages; ++i) pages.push_back(bomb(0, ""));
  Page last;
  last.numValues = 2;
  last.values = plain<std::int64_t>({5, 6});
  pages.push_back(last);
  FileBuilder b({{"col", Type::INT64}});
  b.rowGroup(2, {pages}, Compression::ZSTD);
  std::int64_t got = 0;
  std::int64_t peak = peakOfOneBatch<Int64Type>(b.finish(), 2, got);
  EXPECT_EQ(got, 2);
  EXPECT_LT(peak, kBudget);
}

TEST(PqMemory, NumbersDoNotKeepTheirPages) {
  std::vector<Page> pages;
  for (int i = 0; i < kPages; ++i) pages.push_back(bomb(1, plain<std::int64_t>({i})));
  FileBuilder b({{"col", Type::INT64}});
  b.rowGroup(kPages, {pages}, Compression::ZSTD);
  std::int64_t got = 0;
  std::int64_t peak = peakOfOneBatch<Int64Type>(b.finish(), kPages, got);
  EXPECT_EQ(got, kPages);
  EXPECT_LT(peak, kBudget);
}

TEST(PqMemory, StringsKeepTheirPagesUntilTheNextBatch) {
  // The views of one batch stay valid however many pages it spans.
  std::vector<Page> pages;
  for (int i = 0; i < 4; ++i) pages.push_back(bomb(1, plainStrings({"page" + std::to_string(i)})));
  FileBuilder b({{"col", Type::BYTE_ARRAY, ConvertedType::UTF8}});
  b.rowGroup(4, {pages}, Compression::ZSTD);
  const std::string file = b.finish();
  auto r = FileReader::OpenBuffer(file.data(), file.size());
  auto col = r->RowGroup(0)->Column(0);
  ByteArray v[4];
  std::int64_t got = 0;
  static_cast<ByteArrayReader&>(*col).ReadBatch(4, nullptr, nullptr, v, &got);
  ASSERT_EQ(got, 4);
  EXPECT_FALSE(col->HasNext());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v[i].ptr), v[i].len), "page" + std::to_string(i));
  }
}

}  // namespace
