// downloadLogs and downloadFetch: archives checked by unzip and Python's zipfile and csv against the
// source logs, the reply sequence, payload errors, exports racing appends, renames, a pulled USB
// stick and each other, and the chunked fetch.
#include <thread>

#include <nlohmann/json.hpp>

#include "LogsTestSupport.h"
#include "logs/DownloadTools.h"

using namespace logstest;

namespace {

// The rows of a drive log file as the CSV must hold them, computed from the record store's reading.
std::vector<std::vector<std::string>> driveCsvRows(const std::string& path) {
    // The first timestamp column is the time the store keeps for the row, the second the record's
    // own field. Both carry the same heading, so the columns can only be told apart by position.
    std::vector<std::vector<std::string>> out{{"timestamp", "timestamp", "currentFrequencyHz", "commandFrequency",
                                               "rpm", "current", "voltage", "power", "temperature"}};
    for (const auto& [t, r] : Logger::readAllRows<VfdLogRecord>(path))
        out.push_back({std::to_string(t), std::to_string(r.timestamp), g9(r.currentFrequencyHz), g9(r.commandFrequency),
                       g9(r.rpm), g9(r.current), g9(r.voltage), g9(r.power), g9(r.temperature)});
    return out;
}

// Python prints the decoded bytes as hex, so zero bytes and line ends come through the captured
// text unchanged. "Zg==" comes back as "66" and becomes the one byte 'f'.
std::string fromBase64(const std::string& s) {
    auto py = runPython("import base64,sys\nsys.stdout.write(base64.b64decode(sys.argv[1]).hex())", {s});
    std::string out;
    // Comparing i + 1 with the size, instead of i with size - 1, keeps the unsigned arithmetic
    // from wrapping when the output is empty.
    for (std::size_t i = 0; i + 1 < py.out.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(py.out.substr(i, 2), nullptr, 16)));
    return out;
}

class ExportTest : public LogsTest {
protected:
    // Writes `count` files with indexes from 0 and returns them in that order, so files[f] is the
    // file with index f. File 2 gets the range 1'700'000'200 to 1'700'000'250, and no two ranges
    // overlap.
    std::vector<fs::path> driveFiles(const fs::path& dir, int count, int rowsEach = 20) {
        std::vector<fs::path> out;
        for (int f = 0; f < count; ++f) {
            std::vector<VfdLogRecord> rows;
            // Record times are in milliseconds, the file range in seconds: 20 rows one second
            // apart end at 19 s, inside the 50 s range. The values run on across files, so row 3
            // of file 2 holds 0.1 * 43, and a row exported under the wrong member would show.
            for (int i = 0; i < rowsEach; ++i)
                rows.push_back(
                    driveRow(1'700'000'000'000 + f * 100'000 + i * 1000, 0.1f * static_cast<float>(f * rowsEach + i)));
            out.push_back(writeLogFile(dir, f, 1'700'000'000 + 100 * f, 1'700'000'000 + 100 * f + 50, rows));
        }
        return out;
    }
    // Runs an export to its last reply.
    std::vector<std::string> exportLogs(Client& c, const std::string& payload) {
        // Without this an ack left from an earlier export would satisfy the wait below at once.
        c.clear();
        run(c, "downloadLogs:" + payload);
        // The checks here are EXPECT because gtest's ASSERT macros return without a value and so
        // do not compile in a function that returns one.
        EXPECT_TRUE(c.waitForAny({"downloadAck:", "downloadError:"})) << payload;
        // The final reply is not enough: waiting until the client's work is done lets a stray
        // message after the ack end up in the list, where the callers' check of the last reply
        // catches it.
        EXPECT_TRUE(settle(c)) << payload;
        return c.all();
    }
    // Lets unzip test the archive first, then has Python turn it into one JSON object keyed by
    // member name. CSV members become arrays of rows of strings, Parquet members a hex string. If
    // Python fails, the result is an empty object, so the caller's checks on members fail instead
    // of the JSON parser throwing.
    static nlohmann::json zipContents(const std::string& zip) {
        std::string out;
        EXPECT_EQ(runShell("unzip -tq '" + zip + "'", &out), 0) << out;
        auto py = runPython(kZipToJson, {zip});
        EXPECT_EQ(py.code, 0) << py.out;
        return py.code == 0 ? nlohmann::json::parse(py.out) : nlohmann::json::object();
    }
};

TEST_F(ExportTest, CsvExportOfEveryFileMatchesTheSourceValueForValue) {
    auto files = driveFiles(work / "Logs/10.0.0.5", 3);
    Client& c = addClient();
    console.str("");
    const auto r = exportLogs(c, "10.0.0.5,telemetry,csv");
    ASSERT_FALSE(r.empty());
    ASSERT_EQ(r.back(), "downloadAck:10.0.0.5,telemetry");
    // Progress first (ending with exactly one 100), then one schema line per member, the archive, the ack.
    std::size_t i = 0;
    // The loop leaves i at the first reply that is not progress, and the checks below count from
    // there.
    int hundreds = 0;
    while (i < r.size() && r[i].rfind("downloadProgress:", 0) == 0) hundreds += r[i++] == "downloadProgress:100";
    EXPECT_EQ(hundreds, 1);
    EXPECT_EQ(r[i - 1], "downloadProgress:100");
    // After the progress come three schema lines, the archive line and the ack, hence 5. This has
    // to be an ASSERT because r[i + f] and r[i + 3] are read below without further checks.
    ASSERT_EQ(r.size(), i + 5);
    const auto zip = work / "Exports/10.0.0.5_telemetry.zip";
    const auto contents = zipContents(zip.string());
    for (std::size_t f = 0; f < 3; ++f) {
        const std::string member = files[f].stem().string() + ".csv";
        // Nothing appends in this test, so reading the source after the export gives the same rows
        // the export saw.
        const auto want = driveCsvRows(files[f].string());
        std::string csv;
        // Rebuilds the CSV text only for its length: commas between fields, and a line end after
        // each row including the last. The schema line announces this unpacked size, while the
        // archive line further down gives the size of the zip on disk.
        for (const auto& row : want) {
            for (std::size_t k = 0; k < row.size(); ++k) csv += (k ? "," : "") + row[k];
            csv += "\n";
        }
        EXPECT_EQ(r[i + f],
                  "downloadSchema:" + member + "," + std::to_string(csv.size()) +
                      ",timestamp,timestamp,currentFrequencyHz,commandFrequency,rpm,current,voltage,power,temperature");
        EXPECT_EQ(contents[member].get<std::vector<std::vector<std::string>>>(), want) << member;
    }
    EXPECT_EQ(r[i + 3], "downloadArchive:10.0.0.5_telemetry.zip," + std::to_string(fs::file_size(zip)));
    EXPECT_NE(console.str().find("downloadLogs requested: 10.0.0.5,telemetry,csv\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(work / "Exports/.partial/10.0.0.5_telemetry.zip")) << "no temporary file is left";
}

TEST_F(ExportTest, ChosenFilesAndFormats) {
    auto files = driveFiles(work / "Logs/10.0.0.5", 5);
    Client& c = addClient();
    // The list mixes in leading spaces, a trailing space with a carriage return, an empty line and
    // a name that does not exist. The two real names must still be found.
    const std::string two =
        files[1].filename().string() + "\n  " + files[3].filename().string() + " \r\n\nnope.parquet\n";
    auto r = exportLogs(c, "10.0.0.5,telemetry,csv\n" + two);
    ASSERT_EQ(r.back(), "downloadAck:10.0.0.5,telemetry");
    auto contents = zipContents((work / "Exports/10.0.0.5_telemetry.zip").string());
    // Exactly two members: the unknown name is dropped without failing the export, and the files
    // that were not named stay out.
    EXPECT_EQ(contents.size(), 2u);
    EXPECT_TRUE(contents.contains(files[1].stem().string() + ".csv"));
    EXPECT_TRUE(contents.contains(files[3].stem().string() + ".csv"));

    // When no listed name matches, the reply is the same as for a device without logs.
    EXPECT_EQ(exportLogs(c, "10.0.0.5,telemetry,csv\nnope.parquet").back(),
              "downloadError:no telemetry logs for 10.0.0.5");

    // Only the exact lower-case word selects Parquet, so "Parquet" falls back to CSV just like an
    // empty or unknown format. The spaces around "telemetry" in these payloads must be trimmed as
    // well.
    for (const char* format : {"Parquet", "CSV", "", "zip"}) {
        r = exportLogs(c, std::string("10.0.0.5, telemetry ,") + format + "\n" + files[0].filename().string());
        ASSERT_EQ(r.back(), "downloadAck:10.0.0.5,telemetry") << format;
        EXPECT_TRUE(
            zipContents((work / "Exports/10.0.0.5_telemetry.zip").string()).contains(files[0].stem().string() + ".csv"))
            << format << " exports CSV";
    }

    // Parquet members are the files themselves.
    r = exportLogs(c, "10.0.0.5,telemetry,parquet");
    ASSERT_EQ(r.back(), "downloadAck:10.0.0.5,telemetry");
    contents = zipContents((work / "Exports/10.0.0.5_telemetry.zip").string());
    // Counts the schema lines and also serves as the index into files, so the loop checks that
    // members are announced in file order.
    std::size_t schemas = 0;
    for (const auto& m : r) {
        if (m.rfind("downloadSchema:", 0) != 0) continue;
        const auto& f = files[schemas++];
        // rfind with position 0 can only match at the start, so this is a prefix test. It covers
        // the member name, the file size and the first two columns; the remaining columns are not
        // compared.
        EXPECT_EQ(m.rfind("downloadSchema:" + f.stem().string() + ".parquet," + std::to_string(fs::file_size(f)) +
                              ",timestamp,timestamp,",
                          0),
                  0u)
            << m;
        // Builds the same hex form that zipContents gives for a Parquet member. The loop variable
        // must be unsigned: a negative char would be sign-extended, and 0xff would print as
        // ffffffff instead of ff.
        std::string hex;
        for (unsigned char ch : readFile(f)) {
            char h[3];
            std::snprintf(h, sizeof h, "%02x", ch);
            hex += h;
        }
        EXPECT_EQ(contents[f.stem().string() + ".parquet"], hex);
    }
    // Without this count the loop above would also pass if no schema line had been sent.
    EXPECT_EQ(schemas, 5u);
}

TEST_F(ExportTest, PayloadErrors) {
    driveFiles(work / "Logs/10.0.0.5", 1);
    fs::create_directories(work / "Logs/10.0.0.9");
    Client& c = addClient();
    // Each case gives the exact console text that must follow the "requested" line. "Config" is a
    // plain name without separators, yet it is refused because it is not a device. "Motors" fails
    // on its capital letter, since "motors" is accepted as a type further down.
    struct Case {
        std::string payload, reply, console;
    } cases[] = {
        {"..,telemetry,csv", "downloadError:malformed payload", "Malformed downloadLogs payload: ..,telemetry,csv\n"},
        {".,telemetry,csv", "downloadError:malformed payload", "Malformed downloadLogs payload: .,telemetry,csv\n"},
        {"a/b,telemetry,csv", "downloadError:malformed payload", "Malformed downloadLogs payload: a/b,telemetry,csv\n"},
        {"a b,telemetry,csv", "downloadError:malformed payload", "Malformed downloadLogs payload: a b,telemetry,csv\n"},
        {",telemetry,csv", "downloadError:malformed payload", "Malformed downloadLogs payload: ,telemetry,csv\n"},
        {"Config,telemetry,csv", "downloadError:malformed payload",
         "Malformed downloadLogs payload: Config,telemetry,csv\n"},
        {"10.0.0.5", "downloadError:malformed payload", "Malformed downloadLogs payload: 10.0.0.5\n"},
        {"10.0.0.5,Motors,csv", "downloadError:unknown log type Motors",
         "Motors is not a valid log type for downloadLogs\n"},
    };
    for (const auto& k : cases) {
        console.str("");
        EXPECT_EQ(runNow(c, "downloadLogs:" + k.payload), k.reply) << k.payload;
        EXPECT_EQ(console.str(), "downloadLogs requested: " + k.payload + "\n" + k.console);
    }
    EXPECT_EQ(exportLogs(c, "10.0.0.9,telemetry,csv").back(), "downloadError:no telemetry logs for 10.0.0.9");
    EXPECT_EQ(exportLogs(c, "10.0.0.8,motors,csv").back(), "downloadError:no motors logs for 10.0.0.8");
    EXPECT_FALSE(fs::exists(work / "Exports/10.0.0.9_telemetry.zip"));

    // Files that exist but none converts: the could-not-read error and no archive.
    writeFile(work / "Logs/10.0.0.9/000000_1_2.parquet", "PAR1 damaged damaged damaged PAR1");
    // Collects what the failing export writes to std::cerr. The old buffer has to be put back
    // before err is destroyed, and only after exportLogs has waited for the work to finish.
    std::ostringstream err;
    auto* oldErr = std::cerr.rdbuf(err.rdbuf());
    const auto r = exportLogs(c, "10.0.0.9,telemetry,csv");
    std::cerr.rdbuf(oldErr);
    EXPECT_EQ(r.back(), "downloadError:could not read telemetry logs for 10.0.0.9");
    // Progress still runs to 100 when no file converts, and the error follows it directly, with no
    // schema or archive line between.
    EXPECT_EQ(r.end()[-2], "downloadProgress:100");
    EXPECT_FALSE(fs::exists(work / "Exports/10.0.0.9_telemetry.zip"));
}

TEST_F(ExportTest, ExportWhileTheLogIsAppendedTo) {
    Logger drive("10.0.0.5", "Logs");
    std::vector<VfdLogRecord> start;
    for (int i = 0; i < 200; ++i) start.push_back(driveRow(i, static_cast<float>(i)));
    drive.appendManyToFile(start);
    ASSERT_EQ(DownloadTools::parquetFiles("10.0.0.5", "Logs").size(), 1u);
    // An export about to read the file sets off a burst of appends that races its read. Each append renames
    // the file; a burst is half the 20 tries an export has to find it again, so no load can starve it.
    constexpr int kBurst = 10;
    // This mutex guards bursts and stopped, which are shared by the exporting thread, the appender
    // and the test's own thread.
    std::mutex m;
    std::condition_variable asked;
    int bursts = 0;
    bool stopped = false;
    _LogCommands::detail::beforeExportMember = [&](std::size_t) {
        {
            std::lock_guard<std::mutex> lock(m);
            ++bursts;
        }
        asked.notify_all();
    };
    std::thread appender([&] {
        // `burst` counts the signals already served while i runs on across bursts, so times and
        // values keep rising. Comparing counts instead of using a flag means a signal given before
        // the wait is not lost: with bursts at 2 and burst at 0, two bursts run one after the
        // other.
        for (int burst = 0, i = 0;; ++burst) {
            {
                std::unique_lock<std::mutex> lock(m);
                asked.wait(lock, [&] { return stopped || bursts > burst; });
                if (stopped) return;
            }
            // The lock is released by now, so the hook never waits for the appends and the export
            // really does race them.
            for (int k = 0; k < kBurst; ++k, ++i) {
                setSeconds(1'700'000'001 + i);
                drive.appendToFile(driveRow(1000 + i, static_cast<float>(i)));
            }
        }
    });
    // Ends the appender on every way out of the test. A failed ASSERT returns early, and
    // destroying a thread that is still joinable would terminate the program. It is declared after
    // everything it refers to, so it is destroyed first.
    struct Stop {
        std::mutex& m;
        bool& stopped;
        std::condition_variable& asked;
        std::thread& t;
        void operator()() {
            {
                // Setting the flag under the lock keeps it from falling between the appender's
                // check and its sleep, where the notification would be missed.
                std::lock_guard<std::mutex> lock(m);
                stopped = true;
            }
            asked.notify_all();
            // The test calls this once itself and the destructor calls it again; joinable() makes
            // the second join a no-op.
            if (t.joinable()) t.join();
            _LogCommands::detail::beforeExportMember = nullptr;
        }
        ~Stop() { (*this)(); }
    } stop{m, stopped, asked, appender};
    Client& c = addClient();
    std::vector<nlohmann::json> exports;
    for (int round = 0; round < 3; ++round) {
        const auto r = exportLogs(c, "10.0.0.5,telemetry,csv");
        ASSERT_EQ(r.back(), "downloadAck:10.0.0.5,telemetry");
        // Each round writes the same archive name, so its contents must be read before the next
        // round replaces them.
        exports.push_back(zipContents((work / "Exports/10.0.0.5_telemetry.zip").string()));
    }
    // The appender has to be joined before the log is read below, or the reference rows could
    // still change.
    stop();
    // Every export holds a prefix of the log as it ends, never a torn file.
    const auto files = DownloadTools::parquetFiles("10.0.0.5", "Logs");
    ASSERT_EQ(files.size(), 1u);
    const auto final = driveCsvRows(files[0]);
    for (const auto& e : exports) {
        ASSERT_EQ(e.size(), 1u);
        const auto rows = e.begin()->get<std::vector<std::vector<std::string>>>();
        // 201 is the header plus the 200 rows written before the first export. The upper bound in
        // the next line also keeps std::equal, which gets no end for its second range, from
        // reading past final.
        ASSERT_GE(rows.size(), 201u);
        ASSERT_LE(rows.size(), final.size());
        EXPECT_TRUE(std::equal(rows.begin(), rows.end(), final.begin()));
    }
}

TEST_F(ExportTest, TheActiveFileRenamedMidExportIsFoundByItsIndex) {
    Logger drive("10.0.0.5", "Logs");
    auto files = driveFiles(work / "Logs/10.0.0.5", 3);
    Client& c = addClient();
    // Before the first member, an append renames the newest file after its new range.
    _LogCommands::detail::beforeExportMember = [&](std::size_t index) {
        // Acting on index 0 alone gives exactly one rename and one extra row, and it happens
        // before the third file, the one renamed, is reached.
        if (index == 0) {
            setSeconds(1'800'000'000);
            drive.appendToFile(driveRow(42, 4.25f));
        }
    };
    const auto r = exportLogs(c, "10.0.0.5,telemetry,csv");
    ASSERT_EQ(r.back(), "downloadAck:10.0.0.5,telemetry");
    EXPECT_FALSE(fs::exists(files[2])) << "the append gave the file a new name";
    const auto contents = zipContents((work / "Exports/10.0.0.5_telemetry.zip").string());
    ASSERT_EQ(contents.size(), 3u);
    // The member keeps the name the file had when the export began, although its rows are read
    // from the renamed file.
    const auto last = contents[files[2].stem().string() + ".csv"].get<std::vector<std::vector<std::string>>>();
    ASSERT_EQ(last.size(), 22u) << "header, 20 rows and the appended one";
    // Column 0 is the clock set in the hook, and column 2 is the frequency. 4.25 has an exact
    // binary form, so its text is short.
    EXPECT_EQ(last.back()[0], "1800000000");
    EXPECT_EQ(last.back()[2], "4.25");
}

TEST_F(ExportTest, PulledStickFailsTheExportAndKeepsTheEarlierArchive) {
    plugStick();
    ASSERT_FALSE(UsbStatus::current().mountPoint.empty());
    driveFiles(usbLogs() / "10.0.0.5", 3);
    Client& c = addClient();
    ASSERT_EQ(exportLogs(c, "10.0.0.5,telemetry,csv").back(), "downloadAck:10.0.0.5,telemetry");
    // The bytes of a good archive, to prove below that the failed export leaves it untouched.
    const std::string earlier = readFile(work / "Exports/10.0.0.5_telemetry.zip");

    _LogCommands::detail::beforeExportMember = [&](std::size_t index) {
        // Index 1 means the first member has already been handled when the stick disappears, so
        // the export fails halfway. Disk, mount entry and files all go, as when a real stick is
        // pulled.
        if (index == 1) {
            host.removeDisk("sdb");
            host.setMounts("/dev/mmcblk0p2 / ext4 rw 0 0\n");
            fs::remove_all(host.ownMount() / "Logs");
            staleCache();
        }
    };
    std::ostringstream err;
    auto* oldErr = std::cerr.rdbuf(err.rdbuf());
    const auto r = exportLogs(c, "10.0.0.5,telemetry,csv");
    std::cerr.rdbuf(oldErr);
    EXPECT_EQ(r.back(), "downloadError:could not read telemetry logs for 10.0.0.5");
    // The first file could still be read, yet no schema line may go out: a client must not hear of
    // members of an archive that never appears.
    for (const auto& m : r) EXPECT_NE(m.rfind("downloadSchema:", 0), 0u) << m;
    EXPECT_EQ(readFile(work / "Exports/10.0.0.5_telemetry.zip"), earlier) << "no half archive under the final name";
    EXPECT_TRUE(fileNames(work / "Exports/.partial").empty());
}

TEST_F(ExportTest, AnExportThatThrowsNamesItsTypeAndDeviceInTheError) {
    driveFiles(work / "Logs/10.0.0.5", 2);
    driveFiles(work / "Logs/10.0.0.7", 1);
    // Throws before the first member, so nothing has been converted when the export fails.
    _LogCommands::detail::beforeExportMember = [](std::size_t) { throw std::runtime_error("disk on fire"); };
    Client& c = addClient();
    // The second device shows that the exception did not stop later exports and that its error
    // carries its own name, not the one of the export before.
    for (const char* device : {"10.0.0.5", "10.0.0.7"}) {
        console.str("");
        const auto r = exportLogs(c, std::string(device) + ",telemetry,csv");
        EXPECT_EQ(r.back(), std::string("downloadError:could not read telemetry logs for ") + device);
        EXPECT_NE(console.str().find("downloadLogs failed: disk on fire\n"), std::string::npos) << console.str();
    }
    EXPECT_FALSE(fs::exists(work / "Exports/10.0.0.5_telemetry.zip"));
}

TEST_F(ExportTest, TwoExportsOfOneNameNeverInterleave) {
    driveFiles(work / "Logs/10.0.0.5", 3);
    Client& a = addClient();
    Client& b = addClient();
    std::mutex m;
    // Exports run one after the other on one line (one thread): the members they reach, in order.
    std::vector<std::size_t> order;
    // The pause comes after the lock is released and gives a second export time to cut in.
    // Interleaved exports would then give an order such as 0, 0, 1, 1.
    _LogCommands::detail::beforeExportMember = [&](std::size_t i) {
        {
            std::lock_guard<std::mutex> lock(m);
            order.push_back(i);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    };
    run(a, "downloadLogs:10.0.0.5,telemetry,csv");
    run(b, "downloadLogs:10.0.0.5,telemetry,parquet");
    ASSERT_TRUE(a.waitFor("downloadAck:"));
    ASSERT_TRUE(b.waitFor("downloadAck:"));
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 0, 1, 2}));
    // Three members and not six: the later archive replaces the earlier one instead of adding to
    // it.
    EXPECT_EQ(zipContents((work / "Exports/10.0.0.5_telemetry.zip").string()).size(), 3u);
}

TEST_F(ExportTest, FetchSendsNumberedBase64Chunks) {
    // A chunk carries 3072 bytes, so 7000 bytes split into 3072, 3072 and 856. In base64 that is
    // 4096, 4096 and, with 286 groups of four, 1144 characters.
    std::string data(7000, '\0');
    // 31 is odd, so any 256 bytes in a row hold every byte value once, zero and those above 127
    // included.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
    writeFile(work / "Exports/a.zip", data);
    writeFile(work / "Exports/empty.zip", "");
    // Lies one level above Exports, so "../secret.txt" below names a file that does exist and must
    // be refused for its name.
    writeFile(work / "secret.txt", "not an export");
    Client& c = addClient();
    run(c, "downloadFetch:  a.zip \r\n");
    ASSERT_TRUE(c.waitFor("downloadFileDone:"));
    auto r = c.all();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0], "downloadFileStart:a.zip,7000");
    std::string joined;
    for (int k = 1; k <= 3; ++k) {
        // A chunk message has two lines: the name with a number counted from 1, then the base64
        // text.
        const auto parts = lines(r[static_cast<std::size_t>(k)]);
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0], "downloadFileChunk:a.zip," + std::to_string(k));
        EXPECT_EQ(parts[1].size(), k < 3 ? 4096u : 1144u);
        joined += fromBase64(parts[1]);
    }
    EXPECT_EQ(joined, data);
    EXPECT_EQ(r[4], "downloadFileDone:a.zip,3");

    // Removes the earlier done message, which would otherwise end the next wait at once. An empty
    // file gets no chunk, only start and done with a count of 0.
    c.clear();
    run(c, "downloadFetch:empty.zip");
    ASSERT_TRUE(c.waitFor("downloadFileDone:"));
    EXPECT_EQ(c.all(), (std::vector<std::string>{"downloadFileStart:empty.zip,0", "downloadFileDone:empty.zip,0"}));

    // ".partial" exists but is a directory, so it must get the same answer as a missing file.
    fs::create_directories(work / "Exports/.partial");
    for (const std::string name : {"gone.zip", ".partial"}) {
        c.clear();
        run(c, "downloadFetch:" + name);
        ASSERT_TRUE(c.waitFor("downloadFileError:"));
        EXPECT_EQ(c.all(), std::vector<std::string>{"downloadFileError:no such export " + name});
    }

    // These fail on the name alone: one character over the limit of 128, two dots in a row,
    // nothing at all, and a slash.
    for (const std::string& name : {std::string(129, 'a'), std::string("../secret.txt"), std::string("a..b"),
                                    std::string(""), std::string("x/a.zip")})
        EXPECT_EQ(runNow(c, "downloadFetch:" + name), "downloadFileError:bad export name") << name;
}

TEST_F(ExportTest, FetchWaitsWhileTheClientHasTheLimitQueued) {
    // Exactly 20 full chunks, which is the count the done message must give.
    writeFile(work / "Exports/big.zip", std::string(3072 * 20, 'x'));
    Client& c = addClient();
    c.usePending = true;
    run(c, "downloadFetch:big.zip");
    ASSERT_TRUE(c.waitForHolds(2));
    // 4096 characters per chunk: the limit of 16384 lets the start message and four chunks through, then the fifth.
    EXPECT_LE(c.all().size(), 7u);
    // A timeout of zero only looks at what has arrived so far; the fetch must still be holding.
    EXPECT_FALSE(c.waitFor("downloadFileDone:", std::chrono::seconds(0)));
    c.usePending = false;
    c.pending = 0;
    EXPECT_TRUE(c.waitFor("downloadFileDone:big.zip,20"));
}

}  // namespace
