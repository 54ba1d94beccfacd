// The log commands of the real program, inside a network and mount namespace of the test's own with
// only loopback up: a listing, a stream request, an export fetched over WebSocket and through the
// "/download/*" route, both checked by unzip and Python's zipfile.
#include <gtest/gtest.h>

// Keeps in-process record logs off the host's USB storage.
#include "logger/testing/FakeUsbPlatform.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "../network/NamespaceLab.h"
#include "../server/TestSupport.h"
#include "ProgramRunner.h"
#include "logger/Logger.h"

using namespace main_test;
using namespace network_test;
using testsupport::WsClient;
namespace http = testsupport::http;
namespace fs = std::filesystem;

namespace {

// In an ordinary run the LogsServiceInside cases skip themselves in SetUp; this test picks them by
// filter pattern and has them run again in separate namespaces.
TEST(LogsService, RunsInItsOwnNamespaces) {
    talvek_test::runInOwnNamespaces("LogsServiceInside.*", talvek_test::kNetworkAndMounts);
}

// Appends the command's standard output and standard error to out without clearing it first, so a
// caller that reuses the string must empty it. Returns the exit code, or -1 when the pipe cannot
// be opened or the command did not exit normally, for example when a signal ended it.
int shell(const std::string& cmd, std::string& out) {
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each character adds six bits to acc, and a byte is taken from the top as soon as eight bits are
// pending. For "TW" the values 19 and 22 give acc 1238 with 12 bits; shifting right by 4 yields
// 77, the letter M, and 4 bits stay pending. Bits left over at the end or at the first '=' are
// dropped.
std::string decodeBase64(const std::string& in) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=') break;
        const auto v = alphabet.find(c);
        // A character outside the alphabet, a line break included, gives this marker, which makes
        // the later comparison with the archive fail.
        if (v == std::string::npos) return "<bad base64>";
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

// A file that cannot be opened gives an empty string, the same result as an empty file.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class LogsServiceInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!talvek_test::insideOwnNamespaces()) GTEST_SKIP() << "runs inside the namespace that LogsService sets up";
    }
    // Messages until one starts with `last` (periodic scan broadcasts are passed over).
    static std::vector<std::string> until(WsClient& ws, const std::string& last) {
        // The matching message is the last element of the result. If the connection yields nothing
        // more, or 200 reads pass, skipped broadcasts included, the result ends without it and may
        // be empty.
        std::vector<std::string> out;
        for (int i = 0; i < 200; ++i) {
            auto text = ws.read();
            if (!text) break;
            if (text->rfind("scanResult:", 0) == 0) continue;
            out.push_back(*text);
            if (text->rfind(last, 0) == 0) break;
        }
        return out;
    }
    // Shared by the provisioning run, the hand-made logs and the service, so the service finds
    // both its port and the drive's files.
    WorkDir dir_;
};

TEST_F(LogsServiceInside, ListStreamExportAndDownload) {
    RunResult p = runProgram({"--provision", "--server-port", "18120"}, dir_.str());
    ASSERT_EQ(p.exitCode, 0) << p.out << p.err;
    // Two telemetry files of a drive, as the record store names them.
    for (int f = 0; f < 2; ++f) {
        // The name holds a sequence number, the start second and the end second: f = 1 gives
        // 000001_1700000100_1700000150.parquet.
        const fs::path path = dir_.path() / "Logs/10.0.0.5" /
                              (std::string(f ? "000001" : "000000") + "_" + std::to_string(1700000000 + f * 100) + "_" +
                               std::to_string(1700000050 + f * 100) + ".parquet");
        fs::create_directories(path.parent_path());
        auto out = talvek::pq::FileOutputStream::Open(path.string());
        talvek::pq::StreamWriter w(talvek::pq::FileWriter::Open(out, Logger::buildSchema<VfdLogRecord>()));
        for (int i = 0; i < 50; ++i) {
            VfdLogRecord r;
            // The record carries milliseconds while writeRow below gets seconds: f = 1 and i = 2
            // give 1700000102000 here and 1700000102 there.
            r.timestamp = 1'700'000'000'000LL + f * 100'000 + i * 1000;
            r.currentFrequencyHz = 0.5f * static_cast<float>(i);
            r.rpm = 30.0f * static_cast<float>(i);
            Logger::writeRow(w, 1700000000 + f * 100 + i, r);
        }
        // The writer goes first, because closing it may still write to the stream.
        w.Close();
        out->Close();
    }

    Service service({}, dir_.str());
    ASSERT_TRUE(service.waitFor("Serving on http://0.0.0.0:18120\n")) << service.output();
    // Commands are bound after the listener opens; the Bluetooth line comes after them.
    ASSERT_TRUE(service.waitFor("[Bluetooth] ")) << service.output();
    WsClient ws;
    ASSERT_TRUE(ws.connect(18120));

    ASSERT_TRUE(ws.send("listLogs:10.0.0.5,telemetry"));
    auto listing = until(ws, "logsList:");
    ASSERT_FALSE(listing.empty());
    // Only the start is compared; what follows the comma after the file name is left open.
    EXPECT_EQ(listing.back().rfind("logsList:10.0.0.5,telemetry\n000000_1700000000_1700000050.parquet,", 0), 0u)
        << listing.back();
    EXPECT_NE(listing.back().find("\n000001_1700000100_1700000150.parquet,"), std::string::npos);

    // No drive was discovered in the namespace, so no logger has that address.
    ASSERT_TRUE(ws.send("requestLog:10.0.0.5,0,2000000000"));
    EXPECT_EQ(until(ws, "requestLogError:").back(), "requestLogError:no logger for 10.0.0.5");

    ASSERT_TRUE(ws.send("downloadLogs:10.0.0.5,telemetry,csv"));
    auto exported = until(ws, "downloadAck:");
    ASSERT_EQ(exported.back(), "downloadAck:10.0.0.5,telemetry") << service.output();
    const fs::path zip = dir_.path() / "Exports/10.0.0.5_telemetry.zip";
    const std::string onDisk = readAll(zip);
    // The message just before the acknowledgement names the archive and its size in bytes. The
    // file is read only after the acknowledgement, when the export is finished.
    EXPECT_EQ(exported.end()[-2], "downloadArchive:10.0.0.5_telemetry.zip," + std::to_string(onDisk.size()));

    ASSERT_TRUE(ws.send("downloadFetch:10.0.0.5_telemetry.zip"));
    auto fetched = until(ws, "downloadFileDone:");
    ASSERT_GE(fetched.size(), 3u);
    EXPECT_EQ(fetched[0], "downloadFileStart:10.0.0.5_telemetry.zip," + std::to_string(onDisk.size()));
    std::string bytes;
    // The first message is the start and the last is the end, so the chunks lie between them and
    // their numbers, counted from 1, equal the index i. Each chunk is decoded separately and must
    // therefore be a complete base64 text of its own.
    for (std::size_t i = 1; i + 1 < fetched.size(); ++i) {
        const auto nl = fetched[i].find('\n');
        ASSERT_NE(nl, std::string::npos);
        EXPECT_EQ(fetched[i].substr(0, nl), "downloadFileChunk:10.0.0.5_telemetry.zip," + std::to_string(i));
        bytes += decodeBase64(fetched[i].substr(nl + 1));
    }
    EXPECT_EQ(bytes, onDisk);

    auto got = testsupport::httpRequest(18120, http::verb::get, "/download/10.0.0.5_telemetry.zip");
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.res.result_int(), 200u);
    EXPECT_EQ(got.res.body(), onDisk);
    // A name that begins with two dots is answered with 404 and a fixed text.
    auto refused = testsupport::httpRequest(18120, http::verb::get, "/download/..auth.json");
    ASSERT_TRUE(refused.ok);
    EXPECT_EQ(refused.res.result_int(), 404u);
    EXPECT_EQ(refused.res.body(), "not found\n");

    const fs::path downloaded = dir_.path() / "downloaded.zip";
    std::ofstream(downloaded, std::ios::binary) << got.res.body();
    std::string out;
    EXPECT_EQ(shell("unzip -t '" + downloaded.string() + "'", out), 0) << out;
    // The shell helper appends, so the unzip listing would otherwise stand before Python's line.
    out.clear();
    EXPECT_EQ(
        shell("python3 -c \"import zipfile,sys,csv,io; z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
              "rows=[list(csv.reader(io.StringIO(z.read(n).decode()))) for n in z.namelist()]; "
              "print(z.namelist(), [len(r) for r in rows], rows[1][50][2], rows[1][50][4])\" '" +
                  downloaded.string() + "'",
              out),
        0)
        << out;
    // Each CSV has 51 rows, a header and 50 records. Row 50 of the second file is the record with
    // i = 49, hence 0.5 * 49 = 24.5 and 30 * 49 = 1470.
    EXPECT_EQ(out, "['000000_1700000000_1700000050.csv', '000001_1700000100_1700000150.csv'] [51, 51] 24.5 1470\n");
}

}  // namespace
