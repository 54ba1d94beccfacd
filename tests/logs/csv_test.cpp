// Parquet-to-CSV: exact text forms and quoting, every record type the system writes read back by
// Python's csv module and compared value by value with the record store's own reading, damaged
// and hostile files.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <locale>

#include <nlohmann/json.hpp>

#include "../pq/FixtureBuilder.h"
#include "LogsTestSupport.h"
#include "devices/VFD.h"
#include "logs/DownloadTools.h"

using namespace logstest;
namespace pt = talvek::pq::test;

namespace {

// A failed conversion is recorded but doesn't stop the test. The helper returns a value, so it
// can't use ASSERT, and the caller goes on with an empty string because a failed conversion leaves
// the output as it was.
std::string csvOf(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(DownloadTools::parquetToCsvBytes(path, bytes)) << path;
    return std::string(bytes.begin(), bytes.end());
}

// Expected fields of a row, by member type, without the conversion's code.
struct Expect {
    // The overload picked by the member's static type decides the text. Without the bool overload
    // a flag would promote to int and read "1" or "0" instead of "true" or "false". Only floats
    // need a rounding rule, which g9 supplies.
    std::vector<std::string> row;
    void operator()(long long v) { row.push_back(std::to_string(v)); }
    void operator()(int v) { row.push_back(std::to_string(v)); }
    void operator()(float v) { row.push_back(g9(v)); }
    void operator()(bool v) { row.push_back(v ? "true" : "false"); }
    void operator()(const std::string& v) { row.push_back(v); }
};

// Builds the table from the record type alone: a header of "timestamp" plus the names in
// T::fields(), then one row per record with the members in that same order. A type that lists its
// own timestamp among its fields gets the name twice, which is what the drive header check in the
// first test expects.
template <typename T>
std::vector<std::vector<std::string>> expectedRows(const std::string& path) {
    std::vector<std::vector<std::string>> out;
    std::vector<std::string> header{"timestamp"};
    std::apply([&](const auto&... f) { (header.push_back(f.name), ...); }, T::fields());
    out.push_back(header);
    for (const auto& [t, r] : Logger::readAllRows<T>(path)) {
        Expect e;
        // The cast names one overload exactly. A 64-bit integer type other than long long would
        // match several overloads equally well and not compile.
        e(static_cast<long long>(t));
        std::apply([&](const auto&... f) { (e(r.*(f.member)), ...); }, T::fields());
        out.push_back(e.row);
    }
    return out;
}

// Python's csv module reads the file back; every field must equal the record store's value.
template <typename T>
void checkWithPython(const std::string& path, const std::string& label) {
    const std::string csv = csvOf(path);
    usbtest::writeFile("member.csv", csv);
    // newline='' keeps Python from translating line ends before the csv module sees them.
    // Otherwise a quoted field holding "\r\n" would come back as "\n" and differ from the stored
    // value. JSON then carries the fields back with commas, quotes and line breaks intact.
    auto py = runPython("import csv,json,sys\nprint(json.dumps(list(csv.reader(open(sys.argv[1], newline='')))))",
                        {"member.csv"});
    // ASSERT leaves only this helper, so after a Python failure the calling test still checks its
    // remaining files.
    ASSERT_EQ(py.code, 0) << py.out;
    const auto got = nlohmann::json::parse(py.out).get<std::vector<std::vector<std::string>>>();
    const auto want = expectedRows<T>(path);
    EXPECT_EQ(got, want) << label << "\n" << csv;
    EXPECT_EQ(csv.back(), '\n');
}

class CsvTest : public LogsTest {};

TEST_F(CsvTest, EveryRecordTypeReadsBackValueForValue) {
    std::vector<VfdLogRecord> drive;
    for (int i = 0; i < 40; ++i)
        drive.push_back(driveRow(1'700'000'000'000 + i * 60'000, 0.1f * static_cast<float>(i)));
    // A time before the epoch and a negative zero: both signs have to survive, the second as "-0".
    drive.push_back(driveRow(-5, -0.0f));
    auto drivePath = writeLogFile(work / "Logs/10.0.0.5", 0, 1'700'000'000, 1'700'000'100, drive);

    // The names carry a comma with quotes and a bare line feed, the characters that force quoting.
    // The values include the largest finite float and a small negative one in exponent form.
    std::vector<Logger::TagRecord> tags{{1000, "Line1.Speed", 12.5f, true},
                                        {1001, "Tank, \"North\"", 3.4028235e38f, true},
                                        {1002, "multi\nline", -1e-38f, false}};
    auto tagPath = writeLogFile(work / "Logs/10.0.0.6", 0, 1'700'000'000, 1'700'000'010, tags);

    std::vector<VFD::MotorRecord> motors{{5, "Pump 1", "Motor NP Volts", 460.0f}, {6, "Fan,2", "__removed__", 0.0f}};
    auto motorPath = writeLogFile(work / "Logs/Motors/10.0.0.5", 0, 1'700'000'000, 1'700'000'001, motors);

    // The empty string must stay an empty field, and "\r\n" inside a value must stay two
    // characters. The second record also turns its flag off, so that both boolean words can
    // appear.
    std::vector<Rec> generic{rec(1, "plain"), rec(2, ""), rec(3, "a\"b"), rec(-4, "x\r\ny")};
    generic[1].flag = false;
    auto genericPath = writeLogFile(work / "Logs/Other/dev", 0, 1, 4, generic);

    checkWithPython<VfdLogRecord>(drivePath.string(), "drive telemetry");
    checkWithPython<Logger::TagRecord>(tagPath.string(), "controller tags");
    checkWithPython<VFD::MotorRecord>(motorPath.string(), "motor profiles");
    checkWithPython<Rec>(genericPath.string(), "a type the conversion has never heard of");

    const std::string driveCsv = csvOf(drivePath.string());
    // Searching the whole text is valid only for this file, because drive rows hold no strings. In
    // the generic file a carriage return is part of a value.
    EXPECT_EQ(driveCsv.find('\r'), std::string::npos) << "lines end with a line feed alone";
    const std::string head = lines(driveCsv).at(0);
    EXPECT_EQ(head, "timestamp,timestamp,currentFrequencyHz,commandFrequency,rpm,current,voltage,power,temperature");
    EXPECT_EQ(DownloadTools::columnNames(drivePath.string()).size(), 9u);
}

TEST_F(CsvTest, TextFormsAndQuotingExactly) {
    struct Case {
        std::string in, out;
    } cases[] = {{"letters", "letters"},      {"", ""},
                 {"a,b", "\"a,b\""},          {"say \"hi\"", "\"say \"\"hi\"\"\""},
                 {"cr\r", "\"cr\r\""},        {"lf\n", "\"lf\n\""},
                 {"semi;colon", "semi;colon"}};
    // A comma, a quote, a carriage return or a line feed causes quoting, and inner quotes are
    // doubled. A semicolon and the empty string stay bare.
    for (const auto& c : cases) EXPECT_EQ(DownloadTools::detail::csvField(c.in), c.out) << c.in;

    // FLOAT and DOUBLE 0.1, a BOOLEAN, an INT32 and a header name with a comma, in two row groups of 3 and 2.
    pt::FileBuilder b({{"f", talvek::pq::Type::FLOAT},
                       {"d", talvek::pq::Type::DOUBLE},
                       {"ok", talvek::pq::Type::BOOLEAN},
                       {"a,b", talvek::pq::Type::INT32}});
    auto page = [](int n, std::string values) {
        pt::Page p;
        p.numValues = n;
        p.values = std::move(values);
        return p;
    };
    // Each inner list is one column's pages, in schema order, and each page must deliver the
    // group's row count for the rows to be full.
    b.rowGroup(3, {{page(3, pt::plain<float>({0.1f, 50.0f, -2.5f}))},
                   {page(3, pt::plain<double>({0.1, 1e300, -0.0}))},
                   {page(3, pt::plainBools({true, false, true}))},
                   {page(3, pt::plain<std::int32_t>({-7, 0, 2147483647}))}});
    b.rowGroup(2, {{page(2, pt::plain<float>({1.0f, 3.4028235e38f}))},
                   {page(2, pt::plain<double>({2.0, 5e-324}))},
                   {page(2, pt::plainBools({false, false}))},
                   {page(2, pt::plain<std::int32_t>({1, 2}))}});
    usbtest::writeFile("types.parquet", b.finish());
    // A global C++ locale with a decimal comma must not reach the numbers.
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    // The locale owns the facet and deletes it. Because this locale has no name, making it global
    // changes C++ streams but not the C library's setting. The old one is restored right after the
    // conversion so that later output and tests don't get decimal commas.
    const std::locale old = std::locale::global(std::locale(std::locale::classic(), new Comma));
    const std::string csv = csvOf("types.parquet");
    std::locale::global(old);
    // FLOAT prints nine significant digits and DOUBLE seventeen, enough to read the same binary
    // value back. That is why the same 0.1 appears as 0.100000001 and as 0.10000000000000001. The
    // second row group continues directly, without another header.
    EXPECT_EQ(csv,
              "f,d,ok,\"a,b\"\n"
              "0.100000001,0.10000000000000001,true,-7\n"
              "50,1.0000000000000001e+300,false,0\n"
              "-2.5,-0,true,2147483647\n"
              "1,2,false,1\n"
              "3.40282347e+38,4.9406564584124654e-324,false,2\n");
}

// The number of rows written follows the longest column actually delivered, not the group's claim.
// In the first group "n" has three values and "s" has one, giving "1,only", "2," and "3,". The
// second claims a billion rows but yields just "4,p" and "5,q".
TEST_F(CsvTest, ShortColumnsGiveEmptyFieldsAndClaimedRowsAreNotInvented) {
    pt::FileBuilder b({{"n", talvek::pq::Type::INT64}, {"s", talvek::pq::Type::BYTE_ARRAY}});
    pt::Page n;
    n.numValues = 3;
    n.values = pt::plain<std::int64_t>({1, 2, 3});
    pt::Page s;
    s.numValues = 1;
    s.values = pt::plainStrings({"only"});
    b.rowGroup(3, {{n}, {s}});
    // A group that claims a billion rows and delivers two.
    pt::Page n2 = n;
    n2.numValues = 2;
    n2.values = pt::plain<std::int64_t>({4, 5});
    pt::Page s2 = s;
    s2.numValues = 2;
    s2.values = pt::plainStrings({"p", "q"});
    b.rowGroup(1'000'000'000, {{n2}, {s2}});
    usbtest::writeFile("short.parquet", b.finish());
    EXPECT_EQ(csvOf("short.parquet"), "n,s\n1,only\n2,\n3,\n4,p\n5,q\n");
}

// Columns whose pages end at different rows, longer than one read of the conversion, a compressed row
// group, short columns ending inside a read and at its edge: every field as printf and hand quoting
// give it, in row order.
TEST_F(CsvTest, PageAndReadEdgesDoNotShiftOrDropFields) {
    namespace pq = talvek::pq;
    auto page = [](int n, std::string values) {
        pt::Page p;
        p.numValues = n;
        p.values = std::move(values);
        return p;
    };
    // Quoting is written out again here, so that a mistake in csvField can't appear in both the
    // result and the expectation.
    auto quoted = [](const std::string& v) {
        if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
        std::string q = "\"";
        for (char c : v) q += c == '"' ? std::string("\"\"") : std::string(1, c);
        return q + "\"";
    };
    auto printed = [](const char* format, double v) {
        char b[64];
        std::snprintf(b, sizeof b, format, v);
        return std::string(b);
    };
    // The loop variable is unsigned so that bytes from 0x80 up shift to 8..15. A signed char would
    // give a negative index into the digits.
    auto hex = [](const std::string& bytes) {
        std::string h;
        for (unsigned char c : bytes) h += "0123456789abcdef"[c >> 4], h += "0123456789abcdef"[c & 15];
        return h;
    };
    pt::FileBuilder b({{"t", pq::Type::INT64},
                       {"s", pq::Type::BYTE_ARRAY},
                       {"f", pq::Type::FLOAT},
                       {"ok", pq::Type::BOOLEAN},
                       {"d", pq::Type::DOUBLE},
                       {"raw", pq::Type::INT96},
                       {"id", pq::Type::FIXED_LEN_BYTE_ARRAY, pq::ConvertedType::NONE, 3},
                       {"edge", pq::Type::INT32},
                       {"short", pq::Type::INT32}});
    std::string want = "t,s,f,ok,d,raw,id,edge,short\n";
    // Runs on across all groups, so a row that is lost, repeated or taken from the wrong group
    // shows up as a different value.
    std::int64_t row = 0;
    // Splits `values` (one string per value) into pages of the given sizes.
    auto pages = [&](const std::vector<std::string>& values, std::vector<int> sizes, bool bools = false,
                     const std::vector<bool>& bits = {}) {
        std::vector<pt::Page> out;
        std::size_t at = 0;
        for (int n : sizes) {
            std::string bytes;
            if (bools) {
                bytes = pt::plainBools(std::vector<bool>(bits.begin() + static_cast<std::ptrdiff_t>(at),
                                                         bits.begin() + static_cast<std::ptrdiff_t>(at + n)));
            } else {
                for (int k = 0; k < n; ++k) bytes += values[at + static_cast<std::size_t>(k)];
            }
            out.push_back(page(n, bytes));
            at += static_cast<std::size_t>(n);
        }
        return out;
    };
    // Adds one row group to the file and its expected lines to `want` in the same pass. edgeRows
    // and shortRows are at most `rows`; past them the last two columns have no value and the
    // expected field stays empty.
    auto group = [&](int rows, int edgeRows, int shortRows, std::vector<int> split, pq::Compression codec) {
        std::vector<std::string> t, s, f, d, raw, id, edge, shortCol;
        std::vector<bool> ok;
        std::vector<std::vector<std::string>> text(static_cast<std::size_t>(rows));
        for (int i = 0; i < rows; ++i, ++row) {
            // Every third row goes far below zero: row 0 gives 1.7e12 - 4e12 = -2.3e12.
            const std::int64_t tv = 1'700'000'000'000 + row * 997 - (row % 3 == 0 ? 4'000'000'000'000 : 0);
            // The tests run in order, so row 35 gets the quoted text although it is also a
            // multiple of five. Row 5 is empty, and row 3 is "ddd".
            const std::string sv = row % 7 == 0   ? "tag \"" + std::to_string(row) + "\", line\n2"
                                   : row % 5 == 0 ? ""
                                                  : std::string(static_cast<std::size_t>(row % 40), 'a' + row % 26);
            const float fv = static_cast<float>(row) * 0.37f - 300.0f;
            const double dv = row % 11 == 0 ? 1e300 / static_cast<double>(row + 1) : static_cast<double>(row) / 3.0;
            std::string rv(12, '\0'), iv(3, '\0');
            // The cast keeps the low byte, so the values wrap and cover bytes above 127 as well.
            for (int k = 0; k < 12; ++k) rv[static_cast<std::size_t>(k)] = static_cast<char>(row * 31 + k * 17);
            for (int k = 0; k < 3; ++k) iv[static_cast<std::size_t>(k)] = static_cast<char>(row * 7 + k);
            t.push_back(pt::plain<std::int64_t>({tv}));
            s.push_back(pt::plainStrings({sv}));
            f.push_back(pt::plain<float>({fv}));
            ok.push_back(row % 3 != 1);
            d.push_back(pt::plain<double>({dv}));
            raw.push_back(rv);
            id.push_back(iv);
            auto& line = text[static_cast<std::size_t>(i)];
            line = {std::to_string(tv),
                    quoted(sv),
                    printed("%.9g", fv),
                    row % 3 != 1 ? "true" : "false",
                    printed("%.17g", dv),
                    hex(rv),
                    hex(iv),
                    "",
                    ""};
            if (i < edgeRows) {
                edge.push_back(pt::plain<std::int32_t>({static_cast<std::int32_t>(-row)}));
                line[7] = std::to_string(-row);
            }
            if (i < shortRows) {
                shortCol.push_back(pt::plain<std::int32_t>({static_cast<std::int32_t>(row * 3)}));
                line[8] = std::to_string(row * 3);
            }
        }
        for (const auto& fields : text) {
            for (std::size_t k = 0; k < fields.size(); ++k) want += (k ? "," : "") + fields[k];
            want += "\n";
        }
        // Page ends are spread out on purpose. With 2600 rows, "t" breaks after 700, "s" after
        // 866, "ok" after 1301 and "raw" after 1950, so the columns can't be advanced by whole
        // pages together. With 3 rows, rows / 4 is 0 and "raw" ends in a page without values.
        b.rowGroup(rows,
                   {pages(t, split), pages(s, {rows / 3, rows - rows / 3}), pages(f, {rows}),
                    pages({}, {rows / 2 + 1, rows - rows / 2 - 1}, true, ok), pages(d, {rows}),
                    pages(raw, {rows - rows / 4, rows / 4}), pages(id, split), pages(edge, {edgeRows}),
                    pages(shortCol, {shortRows})},
                   codec);
    };
    // "edge" stops at row 2048 and "short" at 1500, both before the group's end. The later groups
    // add a one-value page, a column with no values at all and two compression codecs.
    group(2600, 2048, 1500, {700, 1900}, pq::Compression::UNCOMPRESSED);
    group(1024, 1024, 1, {1, 1023}, pq::Compression::ZSTD);
    group(3, 0, 2, {3}, pq::Compression::SNAPPY);
    usbtest::writeFile("edges.parquet", b.finish());
    const std::string csv = csvOf("edges.parquet");
    ASSERT_EQ(row, 2600 + 1024 + 3);
    // A plain comparison keeps a failure from printing both texts in full. The four-iterator
    // mismatch stops at the shorter text, so a truncated result reports its own length.
    EXPECT_TRUE(csv == want) << "first difference at byte "
                             << std::mismatch(csv.begin(), csv.end(), want.begin(), want.end()).first - csv.begin();
}

TEST_F(CsvTest, EmptyTinyAndDamagedFiles) {
    // No rows: the header alone.
    writeParquet<VfdLogRecord>(work / "none.parquet", {});
    EXPECT_EQ(lines(csvOf("none.parquet")).size(), 1u);

    std::ostringstream err;
    auto* oldErr = std::cerr.rdbuf(err.rdbuf());
    // The single 42 is a marker: it must still be there after every failed call below.
    std::vector<std::uint8_t> out{42};
    // A Parquet file needs at least 12 bytes: four of magic, four of footer length and four of
    // magic again.
    usbtest::writeFile("tiny.parquet", "PAR1abcPAR1");  // 11 bytes
    EXPECT_FALSE(DownloadTools::parquetToCsvBytes("tiny.parquet", out));
    EXPECT_FALSE(DownloadTools::parquetToCsvBytes("missing.parquet", out));
    EXPECT_TRUE(DownloadTools::columnNames("tiny.parquet").empty());
    // Checked before bad.parquet is read, since that file adds messages to the same buffer.
    EXPECT_EQ(err.str(), "") << "files too small to hold a footer are quietly unreadable";
    // Long enough and with both magics, so it gets past the size check. The four bytes before the
    // last magic, "all ", read as a footer length of about 544 million, far more than the file
    // holds.
    usbtest::writeFile("bad.parquet", "PAR1 this is not a parquet file at all PAR1");
    EXPECT_FALSE(DownloadTools::parquetToCsvBytes("bad.parquet", out));
    EXPECT_TRUE(DownloadTools::columnNames("bad.parquet").empty());
    // Restored before the checks that follow, and before `err` goes out of scope and leaves
    // std::cerr with a dangling buffer.
    std::cerr.rdbuf(oldErr);
    EXPECT_EQ(out, std::vector<std::uint8_t>{42}) << "the output is left unchanged";
    EXPECT_NE(err.str().find("DownloadTools::parquetToCsvBytes failed for bad.parquet: "), std::string::npos)
        << err.str();
    EXPECT_NE(err.str().find("DownloadTools::columnNames failed for bad.parquet: "), std::string::npos) << err.str();
}

TEST_F(CsvTest, ReadFileBytesCopiesTheWholeFile) {
    std::string data(10000, '\0');
    // Seven shares no factor with 256, so every byte value occurs, including zero and both
    // line-end characters, which a text-mode or string-based copy could change.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    usbtest::writeFile("blob.parquet", data);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(DownloadTools::readFileBytes("blob.parquet", out));
    EXPECT_EQ(std::string(out.begin(), out.end()), data);
    std::ostringstream err;
    auto* oldErr = std::cerr.rdbuf(err.rdbuf());
    EXPECT_FALSE(DownloadTools::readFileBytes("gone.parquet", out));
    std::cerr.rdbuf(oldErr);
    EXPECT_EQ(err.str(), "DownloadTools::readFileBytes failed for gone.parquet\n");
}

// The "%.9g" form of a float, written without the library on the common path: the exact binary value rounded
// to nine digits, half to even, with the library's text for every other case.
TEST(FloatText, NineDigitFormMatchesTheLibraryExactly) {
    auto text = [](float v) {
        char buf[DownloadTools::detail::kFloatText];
        return std::string(buf, DownloadTools::detail::putFloat(buf, v));
    };
    // Widening to double is exact, so the library rounds the float's true value. The general
    // format with precision 9 is defined to match "%.9g" in the C locale.
    auto reference = [](float v) {
        char buf[64];
        return std::string(
            buf, std::to_chars(buf, buf + sizeof buf, static_cast<double>(v), std::chars_format::general, 9).ptr);
    };
    struct Case {
        float v;
        const char* want;
    } cases[] = {{0.0f, "0"},
                 {-0.0f, "-0"},
                 {1.0f, "1"},
                 {-2.5f, "-2.5"},
                 {0.1f, "0.100000001"},
                 {0.1005859375f, "0.100585938"},  // a tie: rounds to the even digit, up
                 {0.1025390625f, "0.102539062"},  // a tie: rounds to the even digit, down
                 {1e-4f, "9.99999975e-05"},       // below 1e-4: exponent form
                 {0.00012345678f, "0.000123456775"},
                 {1e-5f, "9.99999975e-06"},
                 {123456.789f, "123456.789"},
                 {123456789.0f, "123456792"},
                 {16777216.0f, "16777216"},
                 {1e9f, "1e+09"},  // nine digits round up to ten: one exponent more
                 {4.2949673e9f, "4.2949673e+09"},
                 {1e18f, "9.99999984e+17"},
                 {1e-20f, "9.99999968e-21"},
                 {3.4028235e38f, "3.40282347e+38"},
                 {1.17549435e-38f, "1.17549435e-38"},
                 {1.4e-45f, "1.40129846e-45"},
                 {std::numeric_limits<float>::infinity(), "inf"},
                 {-std::numeric_limits<float>::infinity(), "-inf"},
                 {std::numeric_limits<float>::quiet_NaN(), "nan"}};
    for (const auto& c : cases) EXPECT_EQ(text(c.v), c.want) << c.want;
    // Every float around each power of ten, and a spread of bit patterns over the whole range.
    std::size_t checked = 0, differ = 0;
    auto check = [&](std::uint32_t bits) {
        float v;
        std::memcpy(&v, &bits, sizeof v);
        ++checked;
        // `differ` grows only on a mismatch, because && skips the increment when the texts agree.
        // Just the first five are reported one by one, while the total is checked at the end.
        if (text(v) != reference(v) && ++differ <= 5) ADD_FAILURE() << std::hex << bits << ": " << text(v);
    };
    for (int p = -45; p <= 38; ++p) {
        float v = std::pow(10.0f, static_cast<float>(p));
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        // The loop compares with != because the start can wrap. Near 1e-45 the pattern is about 1,
        // so bits - 2000 lands just below 2^32, and a < test would end the loop at once. Counting
        // up through zero also covers both zeros and some NaN patterns.
        for (std::uint32_t b = bits - 2000; b != bits + 2000; ++b) {
            check(b);
            // Setting the top bit checks the same magnitude with a minus sign.
            check(b | 0x80000000u);
        }
    }
    // A xorshift generator with a fixed, non-zero start: each run checks the same patterns, and a
    // zero state would stay zero forever.
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < 1'000'000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        check(static_cast<std::uint32_t>(x));
    }
    // 84 powers with 4000 neighbours in both signs make 672,000 checks, and the spread adds a
    // million, so `checked` is 1,672,000.
    EXPECT_EQ(differ, 0u) << "of " << checked;
}

}  // namespace
