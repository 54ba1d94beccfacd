// Write and read throughput of the Parquet library on a drive-log-like file: one INT64 write time,
// 40 FLOAT signals and a few strings per row.
//   bench_pq_throughput [file MB, default 5] [repetitions, default 5]
// Prints the median of the repetitions and the peak resident memory (ru_maxrss).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "BenchCommon.h"
#include "pq/pq.h"

namespace {

namespace fs = std::filesystem;
namespace pq = talvek::pq;

// Shared by the schema, the writer and the stream reader, which must agree on the number of float
// columns.
constexpr int kFloats = 40;
const char* const kStates[] = {"Running", "Stopped", "Ready", "Fault"};
// The fault text changes every 50 rows and repeats after 500: rows 350 to 399 carry the first
// text, rows 400 to 449 the second, and the other eight blocks an empty string.
const char* const kFaults[] = {"", "", "", "", "", "", "", "F0002 Overvoltage", "F0001 Overcurrent", ""};

// A high-water mark of the process, in KiB on Linux. It never falls, so a later figure includes
// the peaks of the phases before it.
long peakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The order of the fields is a contract: writeFile and readStream pass their values in this order,
// and readTyped expects the INT64 column first. All fields are REQUIRED, so there are no nulls to
// handle when reading.
pq::schema::NodePtr telemetrySchema() {
  pq::schema::NodeVector fields;
  fields.push_back(pq::schema::PrimitiveNode::Make("timestamp", pq::Repetition::REQUIRED, pq::Type::INT64,
                                                   pq::ConvertedType::INT_64));
  for (int i = 0; i < kFloats; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "signal_%02d", i);
    fields.push_back(pq::schema::PrimitiveNode::Make(name, pq::Repetition::REQUIRED, pq::Type::FLOAT));
  }
  for (const char* name : {"drive", "state", "fault"}) {
    fields.push_back(
        pq::schema::PrimitiveNode::Make(name, pq::Repetition::REQUIRED, pq::Type::BYTE_ARRAY, pq::ConvertedType::UTF8));
  }
  return pq::schema::GroupNode::Make("schema", pq::Repetition::REQUIRED, fields);
}

// The values depend only on the row and column numbers, so each repetition writes the same data
// and the checksums can be compared between readers.
void writeFile(const std::string& path, std::int64_t rows) {
  auto sink = pq::FileOutputStream::Open(path);
  pq::StreamWriter w(pq::FileWriter::Open(sink, telemetrySchema()));
  const std::string drive = "192.168.10.21";
  for (std::int64_t r = 0; r < rows; ++r) {
    w << static_cast<std::int64_t>(1760000000000LL + r * 100);
    // Row 1, signal 2 gives (7919 + 2) % 10007 = 7921, hence 20 + 7.921 = 27.921. The remainder
    // makes neighbouring rows differ.
    for (int i = 0; i < kFloats; ++i)
      w << static_cast<float>(i * 10.0 + 0.001 * static_cast<double>((r * 7919 + i) % 10007));
    w << drive << kStates[(r / 500) % 4] << kFaults[(r / 50) % 10] << pq::EndRow;
  }
  // The writer is closed before its sink, because a Parquet file ends with its metadata and that
  // still has to be written.
  w.Close();
  sink->Close();
}

// Reads one column chunk to its end in batches, adds its values to `checksum` and returns how many
// there were. The sum is unsigned and wraps, so it does not depend on the order of the values;
// this lets column-wise and row-wise reading be compared.
template <typename DType>
std::int64_t drain(pq::RowGroupReader& group, int column, std::uint64_t& checksum) {
  // The cast gives null when the column's physical type is not DType; without the check the loop
  // below would dereference it.
  auto reader = std::dynamic_pointer_cast<pq::TypedColumnReader<DType>>(group.Column(column));
  if (!reader) throw std::runtime_error("column of an unexpected type");
  constexpr std::int64_t kBatch = 4096;
  auto values = std::make_unique<typename DType::c_type[]>(kBatch);
  std::int64_t total = 0;
  while (reader->HasNext()) {
    std::int64_t n = 0;
    // No level buffers are passed, since REQUIRED columns that are not nested have no definition
    // or repetition levels.
    reader->ReadBatch(kBatch, nullptr, nullptr, values.get(), &n);
    // Ends the loop if the reader claims more but delivers nothing, which would otherwise spin for
    // ever.
    if (n <= 0) break;
    total += n;
    // Strings count by length, floats by bit pattern and integers by value. readStream must add up
    // the same quantities, or the final comparison in main fails.
    if constexpr (std::is_same_v<DType, pq::ByteArrayType>) {
      for (std::int64_t i = 0; i < n; ++i) checksum += values[i].len;
    } else if constexpr (std::is_same_v<DType, pq::FloatType>) {
      for (std::int64_t i = 0; i < n; ++i) checksum += std::bit_cast<std::uint32_t>(values[i]);
    } else {
      for (std::int64_t i = 0; i < n; ++i) checksum += static_cast<std::uint64_t>(values[i]);
    }
  }
  return total;
}

// Returns the rows read through column 0; every column must deliver that many values.
std::int64_t readTyped(const std::string& path, std::uint64_t& checksum) {
  auto file = pq::FileReader::OpenFile(path);
  auto md = file->metadata();
  std::int64_t rows = 0;
  for (int g = 0; g < md->num_row_groups(); ++g) {
    auto group = file->RowGroup(g);
    // The timestamp column sets the row count that the other columns of the group are held to.
    std::int64_t groupRows = drain<pq::Int64Type>(*group, 0, checksum);
    for (int c = 1; c < md->num_columns(); ++c) {
      // What is not FLOAT is taken for a byte array; for another physical type the cast in drain
      // fails and throws.
      std::int64_t n = md->column(c).physical_type == pq::Type::FLOAT ? drain<pq::FloatType>(*group, c, checksum)
                                                                      : drain<pq::ByteArrayType>(*group, c, checksum);
      if (n != groupRows) throw std::runtime_error("column " + std::to_string(c) + " is short");
    }
    rows += groupRows;
  }
  file->Close();
  return rows;
}

// Reads the file row by row through the stream interface. The extractions follow the schema's
// order and types, and `EndRow` comes after the 1 + 40 + 3 = 44 fields of a row.
std::int64_t readStream(const std::string& path, std::uint64_t& checksum) {
  pq::StreamReader s(pq::FileReader::OpenFile(path));
  std::int64_t rows = 0;
  std::int64_t ts = 0;
  float f = 0;
  std::string drive, state, fault;
  while (!s.eof()) {
    s >> ts;
    checksum += static_cast<std::uint64_t>(ts);
    for (int i = 0; i < kFloats; ++i) {
      s >> f;
      checksum += std::bit_cast<std::uint32_t>(f);
    }
    s >> drive >> state >> fault >> pq::EndRow;
    checksum += drive.size() + state.size() + fault.size();
    ++rows;
  }
  s.Close();
  return rows;
}

// Times `reps` calls of `run` one by one. What `run` leaves in captured variables is that of the
// last call, which main relies on for row counts and checksums.
template <typename F>
double medianSeconds(int reps, F&& run) {
  std::vector<double> t;
  for (int i = 0; i < reps; ++i) {
    auto start = Clock::now();
    run();
    t.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return upperMedian(t);
}

// `bytes` is the size of the file for writing and reading alike: 5 MB in 0.1 s prints as 50 MB/s.
void report(const char* what, std::int64_t rows, double bytes, double seconds) {
  std::printf("%-22s %9.3f ms  %12.0f rows/s  %8.1f MB/s\n", what, seconds * 1e3, static_cast<double>(rows) / seconds,
              bytes / 1e6 / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  // The size is only a target: 5 MB gives 5000000 / 208 = 24038 rows, and the real file size is
  // printed after the write.
  const double targetMB = argc > 1 ? std::atof(argv[1]) : 5.0;
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  // PLAIN, uncompressed: 8 + 40 * 4 bytes plus about 40 bytes of strings with their length prefixes
  const auto rows = static_cast<std::int64_t>(targetMB * 1e6 / 208.0);

  // mkdtemp replaces the six X in place, so it needs a writable string, and `dir` may be taken
  // from it only afterwards.
  std::string dirTemplate = (fs::temp_directory_path() / "talvek-pq-bench-XXXXXX").string();
  if (!::mkdtemp(dirTemplate.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = dirTemplate;
  const std::string path = (dir / "telemetry.parquet").string();
  int rc = 0;
  try {
    std::printf("telemetry rows: 1 INT64 + %d FLOAT + 3 strings; %lld rows; median of %d runs\n", kFloats,
                static_cast<long long>(rows), reps);
    const long rssStart = peakRssKiB();
    double writeS = medianSeconds(reps, [&] { writeFile(path, rows); });
    const double bytes = static_cast<double>(fs::file_size(path));
    const long rssWrite = peakRssKiB();
    std::printf("file size %.2f MB\n", bytes / 1e6);
    report("write (stream writer)", rows, bytes, writeS);

    std::uint64_t checksumTyped = 0;
    std::int64_t typedRows = 0;
    double typedS = medianSeconds(reps, [&] {
      // Reset on each repetition, so that the sum left at the end is that of a single pass.
      checksumTyped = 0;
      typedRows = readTyped(path, checksumTyped);
    });
    report("read (typed columns)", typedRows, bytes, typedS);
    const long rssTyped = peakRssKiB();

    std::uint64_t checksumStream = 0;
    std::int64_t streamRows = 0;
    double streamS = medianSeconds(reps, [&] {
      checksumStream = 0;
      streamRows = readStream(path, checksumStream);
    });
    report("read (stream reader)", streamRows, bytes, streamS);
    const long rssStream = peakRssKiB();

    std::printf(
        "peak RSS (ru_maxrss): start %ld KiB, after write %ld KiB, after typed read %ld KiB, after stream read %ld "
        "KiB\n",
        rssStart, rssWrite, rssTyped, rssStream);
    // Both readers must return the rows that were written and agree on the checksum; otherwise the
    // timings are of a wrong read and the exit status is 1.
    if (typedRows != rows || streamRows != rows || checksumTyped != checksumStream) {
      std::fprintf(stderr, "read back %lld / %lld rows of %lld, checksums %llu / %llu\n",
                   static_cast<long long>(typedRows), static_cast<long long>(streamRows), static_cast<long long>(rows),
                   static_cast<unsigned long long>(checksumTyped), static_cast<unsigned long long>(checksumStream));
      rc = 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    rc = 1;
  }
  // The error code overload keeps a failed clean-up from throwing and replacing the result in
  // `rc`.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
