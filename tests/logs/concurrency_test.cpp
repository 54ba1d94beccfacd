// Streams and exports of one log at the same time, from several clients, while the log is appended
// to: every request ends with its last message and every archive is complete.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "LogsTestSupport.h"
#include "logs/DownloadTools.h"

using namespace logstest;

namespace {

class LogsConcurrencyTest : public LogsTest {};

TEST_F(LogsConcurrencyTest, StreamsAndExportsRaceAppends) {
    // Workers print from their own threads: the console must be one that takes that.
    server->setConsole(std::cout, std::cerr);
    Logger drive("10.0.0.5", "Logs");
    loggers = {&drive};
    for (int f = 0; f < 4; ++f) {
        std::vector<VfdLogRecord> rows;
        for (int i = 0; i < 50; ++i) rows.push_back(driveRow(f * 1000 + i, static_cast<float>(i)));
        writeLogFile(work / "Logs/10.0.0.5", f, 100 + 10 * f, 105 + 10 * f, rows);
    }
    // Each append is set off by a reader about to read a file, so the renames land while files are read. They
    // are fewer than the tries a reader has to find a renamed file again: however slow the machine, every
    // request can finish.
    constexpr int kAppends = Logger::kStreamFindAttempts / 2;
    std::mutex m;
    std::condition_variable readsChanged;
    int reads = 0;
    bool stop = false;
    auto noteRead = [&] {
        {
            std::lock_guard<std::mutex> lock(m);
            ++reads;
        }
        readsChanged.notify_all();
    };
    _LogCommands::detail::beforeExportMember = [&](std::size_t) { noteRead(); };
    talvek::logger_detail::beforeStreamRead = [&](const std::string&) { noteRead(); };
    int appended = 0;
    std::thread appender([&] {
        for (int seen = 0; appended < kAppends;) {
            {
                std::unique_lock<std::mutex> lock(m);
                readsChanged.wait(lock, [&] { return stop || reads > seen; });
                if (stop) return;
                seen = reads;
            }
            setSeconds(1'700'000'000 + appended);
            drive.appendToFile(driveRow(100'000 + appended, 1.0f));
            ++appended;
        }
    });
    struct Stop {
        std::mutex& m;
        bool& stop;
        std::condition_variable& changed;
        std::thread& appender;
        ~Stop() {
            {
                std::lock_guard<std::mutex> lock(m);
                stop = true;
            }
            changed.notify_all();
            appender.join();
            _LogCommands::detail::beforeExportMember = nullptr;
            talvek::logger_detail::beforeStreamRead = nullptr;
        }
    } stopAppending{m, stop, readsChanged, appender};

    std::vector<Client*> streamers, exporters;
    for (int i = 0; i < 3; ++i) streamers.push_back(&addClient());
    for (int i = 0; i < 2; ++i) exporters.push_back(&addClient());
    for (auto* c : streamers) run(*c, "requestLog:10.0.0.5,0,2000000000,20");
    for (std::size_t i = 0; i < exporters.size(); ++i)
        run(*exporters[i], std::string("downloadLogs:10.0.0.5,telemetry,") + (i ? "parquet" : "csv"));
    // Each request ends with its last message; only a broken run waits this long for it.
    constexpr std::chrono::seconds kLimit{300};
    for (auto* c : streamers) EXPECT_TRUE(c->waitFor("requestLogDone:", kLimit));
    for (auto* c : exporters) {
        ASSERT_TRUE(c->waitForAny({"downloadAck:", "downloadError:"}, kLimit));
        std::string replies;
        for (const auto& r : c->all()) replies += r + "\n";
        EXPECT_TRUE(c->waitFor("downloadAck:", std::chrono::seconds(0))) << replies;
    }
    for (auto* c : streamers) {
        const auto r = c->all();
        // Every file streams, also the active one that every append renames: Start, four chunks, Done.
        ASSERT_EQ(r.size(), 6u);
        EXPECT_EQ(r.front(), "requestLogStart:10.0.0.5");
        for (std::size_t i = 1; i + 1 < r.size(); ++i)
            EXPECT_EQ(lines(r[i])[0], "requestLogChunk:10.0.0.5," + std::to_string(i));
    }
    std::string out;
    EXPECT_EQ(runShell("unzip -tq '" + (work / "Exports/10.0.0.5_telemetry.zip").string() + "'", &out), 0) << out;
}

}  // namespace
