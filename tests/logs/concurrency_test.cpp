// Streams and exports of one log at the same time, from several clients, while the log is appended
// to: every request ends with its last message and every archive is complete.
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
    std::atomic<bool> appending{true};
    std::thread appender([&] {
        for (int i = 0; appending; ++i) {
            setSeconds(1'700'000'000 + i);
            drive.appendToFile(driveRow(100'000 + i, 1.0f));
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    std::vector<Client*> streamers, exporters;
    for (int i = 0; i < 3; ++i) streamers.push_back(&addClient());
    for (int i = 0; i < 2; ++i) exporters.push_back(&addClient());
    for (auto* c : streamers) run(*c, "requestLog:10.0.0.5,0,2000000000,20");
    for (std::size_t i = 0; i < exporters.size(); ++i)
        run(*exporters[i], std::string("downloadLogs:10.0.0.5,telemetry,") + (i ? "parquet" : "csv"));
    for (auto* c : streamers) EXPECT_TRUE(c->waitFor("requestLogDone:"));
    for (auto* c : exporters) EXPECT_TRUE(c->waitFor("downloadAck:"));
    appending = false;
    appender.join();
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
