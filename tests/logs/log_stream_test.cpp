// requestLog and requestPlcLog: chunks per file, bucketing and averages, console lines, a client
// that reads nothing (its pending bytes stay bounded), and files damaged or removed mid-stream.
#include <future>
#include <mutex>
#include <thread>

#include "LogsTestSupport.h"

using namespace logstest;

namespace {

class LogStreamTest : public LogsTest {
protected:
    void SetUp() override {
        LogsTest::SetUp();
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // Streams a request to its end; the replies.
    std::vector<std::string> stream(Client& c, const std::string& request, const std::string& done) {
        c.clear();
        run(c, request);
        EXPECT_TRUE(c.waitFor(done)) << request;
        EXPECT_TRUE(settle(c)) << request;
        return c.all();
    }
};

TEST_F(LogStreamTest, OneChunkPerFileWithEveryRow) {
    Logger drive("10.0.0.5", "Logs");
    loggers = {&drive};
    std::vector<VfdLogRecord> first{driveRow(1000, 0.1f), driveRow(2000, 50.0f), driveRow(3000, 1.5f)};
    std::vector<VfdLogRecord> second{driveRow(4000, 2.0f), driveRow(-5000, -1.0f)};
    writeLogFile(work / "Logs/10.0.0.5", 0, 100, 102, first);
    writeLogFile(work / "Logs/10.0.0.5", 1, 200, 201, second);
    writeLogFile(work / "Logs/10.0.0.5", 2, 900, 901, first);  // outside the range: no chunk
    Client& c = addClient();
    console.str("");
    const auto r = stream(c, "requestLog:10.0.0.5,0,500", "requestLogDone:");
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0], "requestLogStart:10.0.0.5");
    EXPECT_EQ(r[1],
              "requestLogChunk:10.0.0.5,1\n"
              "1000,0.100000001,0.600000024,3,0.00999999978,230.25,0.0100000007,41.5\n"
              "2000,50,50.5,1500,5,230.25,5,41.5\n"
              "3000,1.5,2,45,0.150000006,230.25,0.150000006,41.5\n");
    const auto second_ = lines(r[2]);
    ASSERT_EQ(second_.size(), 3u);
    EXPECT_EQ(second_[0], "requestLogChunk:10.0.0.5,2");
    EXPECT_EQ(second_[2].substr(0, 9), "-5000,-1,");
    EXPECT_EQ(r[3], "requestLogDone:10.0.0.5");
    const std::string out = console.str();
    EXPECT_NE(out.find("requestLog requested: 10.0.0.5,0,500\nFound matching logger for IP: 10.0.0.5\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Sent log chunk 000000_100_102.parquet (3 rows) for IP: 10.0.0.5 at "), std::string::npos)
        << out;
    EXPECT_NE(out.find(", file covers 1970-01-01 00:01:40 to 1970-01-01 00:01:42, requested 1970-01-01 00:00:00 to "
                       "1970-01-01 00:08:20\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Finished log stream for IP: 10.0.0.5\n"), std::string::npos) << out;

    // Only rows whose write time is in the range; the counter counts sent chunks only.
    const auto part = stream(c, "requestLog:10.0.0.5,101,201", "requestLogDone:");
    ASSERT_EQ(part.size(), 4u);
    EXPECT_EQ(lines(part[1]).size(), 3u) << part[1];
    EXPECT_EQ(lines(part[2])[0], "requestLogChunk:10.0.0.5,2");
    EXPECT_EQ(stream(c, "requestLog:10.0.0.5,500,100", "requestLogDone:"),
              (std::vector<std::string>{"requestLogStart:10.0.0.5", "requestLogDone:10.0.0.5"}));
}

TEST_F(LogStreamTest, MaxPointsFieldIsReadLikeStrtoll) {
    Logger drive("10.0.0.5", "Logs");
    loggers = {&drive};
    std::vector<VfdLogRecord> rows;
    for (int i = 0; i < 60; ++i) rows.push_back(driveRow(i * 60'000, static_cast<float>(i)));
    writeLogFile(work / "Logs/10.0.0.5", 0, 0, 3599, rows);
    Client& c = addClient();
    struct Case {
        std::string maxPoints;
        std::size_t lines;
    } cases[] = {{"", 60}, {"0", 60}, {"-3", 60}, {"words", 60}, {"10", 10}, {" 10xyz", 10}, {"10,ignored", 10}};
    for (const auto& k : cases) {
        const auto r = stream(c, "requestLog:10.0.0.5,0,3600," + k.maxPoints, "requestLogDone:");
        ASSERT_EQ(r.size(), 3u) << k.maxPoints;
        EXPECT_EQ(lines(r[1]).size(), k.lines + 1) << k.maxPoints;
    }
    // Width 360000 ms: six rows a minute apart per bucket, each line the mean of its six timestamps.
    const auto r = stream(c, "requestLog:10.0.0.5,0,3600,10", "requestLogDone:");
    EXPECT_EQ(lines(r[1])[1].substr(0, 15), "150000,2.5,3,75") << r[1];
}

TEST(LogBuckets, WidthsAndGroups) {
    using _LogCommands::bucketWidth;
    EXPECT_EQ(bucketWidth(0, 3600, 10), 360000);
    EXPECT_EQ(bucketWidth(0, 3600, 0), 0);
    EXPECT_EQ(bucketWidth(0, 3600, -1), 0);
    EXPECT_EQ(bucketWidth(0, 3, 1'000'000), 1) << "never below 1 ms";
    EXPECT_EQ(bucketWidth(500, 100, 5), 1) << "a reversed range";
    EXPECT_GT(bucketWidth(INT64_MIN, INT64_MAX, 1), 0) << "a hostile range does not wrap";

    auto drive = [](std::vector<std::pair<long long, float>> rows, std::int64_t width) {
        std::vector<VfdLogRecord> recs;
        for (auto [t, v] : rows) recs.push_back(driveRow(t, v));
        std::string out;
        _LogCommands::appendDriveLines(out, recs, width);
        return out;
    };
    // Two rows of one bucket separated by another bucket's row: three lines.
    EXPECT_EQ(lines(drive({{10, 1}, {2000, 1}, {20, 1}}, 1000)).size(), 3u);
    EXPECT_EQ(drive({{10, 1}, {21, 2}}, 1000).substr(0, 7), "15,1.5,") << "integer mean of the times, mean of 1 and 2";
    EXPECT_EQ(lines(drive({{1, 1}, {1, 2}, {2, 3}}, 1)).size(), 2u) << "width 1: one line per distinct time";
    EXPECT_EQ(drive({{-1500, 1}, {-1999, 1}}, 1000).substr(0, 6), "-1749,") << "buckets truncate toward zero";

    std::vector<Logger::TagRecord> tags{{1100, "b", 1.0f, true},
                                        {1200, "a", 4.0f, true},
                                        {1300, "b", 2.0f, true},
                                        {1400, "a", 9.0f, false},
                                        {2500, "a", 0.0f, true}};
    std::string out;
    _LogCommands::appendControllerLines(out, tags, 1000);
    EXPECT_EQ(out, "1000,a,4\n1000,b,1.5\n2000,a,0\n");
    out.clear();
    _LogCommands::appendControllerLines(out, tags, 0);
    EXPECT_EQ(out, "1100,b,1\n1200,a,4\n1300,b,2\n2500,a,0\n") << "the inactive row is never sent";
}

// A file of several read batches: its chunk is the text of all its rows at once, buckets that span
// batches included, with the rows outside the range left out wherever they fall.
TEST_F(LogStreamTest, ChunkOfAFileReadInBatchesIsTheTextOfAllItsRows) {
    Logger drive("10.0.0.5", "Logs");
    loggers = {&drive};
    std::vector<VfdLogRecord> rows;
    for (int i = 0; i < 20'000; ++i) rows.push_back(driveRow(i * 7, static_cast<float>(i % 97) * 0.25f));
    // Write seconds 1000 + i, capped at 30000: the range below drops the first 500 rows.
    writeLogFile(work / "Logs/10.0.0.5", 0, 1000, 30'000, rows);
    const std::vector<VfdLogRecord> kept(rows.begin() + 500, rows.end());
    Client& c = addClient();
    for (const std::int64_t maxPoints : {0, 7, 1000}) {
        const std::int64_t width = _LogCommands::bucketWidth(1500, 30'000, maxPoints);
        std::string want = "requestLogChunk:10.0.0.5,1\n";
        _LogCommands::appendDriveLines(want, kept, width);
        const auto r = stream(c, "requestLog:10.0.0.5,1500,30000," + std::to_string(maxPoints), "requestLogDone:");
        ASSERT_EQ(r.size(), 3u) << maxPoints;
        EXPECT_EQ(r[1], want) << maxPoints;
    }
}

TEST_F(LogStreamTest, ControllerChunksSkipInactiveRowsButStillCount) {
    Logger plc("10.0.0.7", "Logs");
    loggers = {&plc};
    writeLogFile<Logger::TagRecord>(work / "Logs/10.0.0.7", 0, 10, 11, {{5, "Speed", 0.0f, false}});
    writeLogFile<Logger::TagRecord>(work / "Logs/10.0.0.7", 1, 20, 22,
                                    {{1000, "Speed", 0.1f, true}, {1001, "Tank Level", 7.0f, true}});
    Client& c = addClient();
    console.str("");
    const auto r = stream(c, "requestPlcLog:10.0.0.7,0,100", "requestPlcLogDone:");
    EXPECT_EQ(r, (std::vector<std::string>{"requestPlcLogStart:10.0.0.7", "requestPlcLogChunk:10.0.0.7,1\n",
                                           "requestPlcLogChunk:10.0.0.7,2\n1000,Speed,0.100000001\n1001,Tank Level,7\n",
                                           "requestPlcLogDone:10.0.0.7"}));
    EXPECT_EQ(console.str(), "requestPlcLog requested: 10.0.0.7,0,100\n") << "controller streams print nothing else";
}

// A client that reads nothing: the stream stops queuing once the client has the limit waiting, and
// goes on when it drains.
TEST_F(LogStreamTest, ClientThatReadsNothingHoldsTheStreamNotMemory) {
    Logger drive("10.0.0.5", "Logs");
    loggers = {&drive};
    constexpr int kFiles = 30;
    for (int f = 0; f < kFiles; ++f) {
        std::vector<VfdLogRecord> rows;
        for (int i = 0; i < 100; ++i) rows.push_back(driveRow(f * 1000 + i, 1.0f + static_cast<float>(i)));
        writeLogFile(work / "Logs/10.0.0.5", f, 100 + 10 * f, 100 + 10 * f + 5, rows);
    }
    Client& c = addClient();
    c.usePending = true;
    std::atomic<unsigned long> worst{0};
    std::atomic<std::size_t> largest{0};
    // Watches from the client's side: every look at what waits for it.
    server->onBroadcast(nullptr);
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
        while (watching) {
            worst = std::max(worst.load(), server->pendingBytes(c.id));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    run(c, "requestLog:10.0.0.5,0,10000");
    // Once the stream has found more than the limit waiting, it sends nothing more until the client drains.
    EXPECT_TRUE(c.waitForHolds(2)) << "the stream waits for the client";
    std::size_t before = 0;
    for (const auto& m : c.all()) {
        largest = std::max(largest.load(), m.size());
        before += m.rfind("requestLogChunk:", 0) == 0;
    }
    EXPECT_LT(before, static_cast<std::size_t>(kFiles)) << "the stream waits for the client";
    EXPECT_FALSE(c.waitFor("requestLogDone:", std::chrono::seconds(0)));
    // The client drains its queue now and then.
    std::atomic<bool> draining{true};
    std::thread drain([&] {
        while (draining) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            c.pending = 0;
        }
    });
    EXPECT_TRUE(c.waitFor("requestLogDone:"));
    draining = false;
    drain.join();
    watching = false;
    watcher.join();
    std::size_t chunks = 0;
    for (const auto& m : c.all()) {
        largest = std::max(largest.load(), m.size());
        chunks += m.rfind("requestLogChunk:", 0) == 0;
    }
    EXPECT_EQ(chunks, static_cast<std::size_t>(kFiles)) << "nothing is lost while it waits";
    EXPECT_LE(worst.load(), _LogCommands::kQueueLimit + largest.load())
        << "at most one message beyond the limit waits for the client";
}

// The client's pending bytes are the seam that holds the stream at a fixed step: while it is held the
// record store has read at most its queue and one file per reader ahead, so the files changed then are
// certainly read after the change.
TEST_F(LogStreamTest, StreamsEndWithTheirEmptyChunkWhenFilesAreDamagedOrRemoved) {
    static_assert(Logger::LogStream<VfdLogRecord>::kMaxQueued + Logger::kStreamWorkers + 1 < 17);
    Logger drive("10.0.0.5", "Logs");
    loggers = {&drive};
    std::vector<fs::path> files;
    for (int f = 0; f < 20; ++f)
        files.push_back(writeLogFile(work / "Logs/10.0.0.5", f, 100 + 10 * f, 105 + 10 * f,
                                     std::vector<VfdLogRecord>{driveRow(f, 1.0f)}));
    Client& c = addClient();
    c.pending = 1'000'000;  // holds the stream before its first message
    std::ostringstream err;
    auto* oldErr = std::cerr.rdbuf(err.rdbuf());
    // The files are listed once the first of them is about to be read.
    std::promise<void> listed;
    std::once_flag once;
    talvek::logger_detail::beforeStreamRead = [&](const std::string&) {
        std::call_once(once, [&] { listed.set_value(); });
    };
    run(c, "requestLog:10.0.0.5,0,10000");
    const bool held =
        listed.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready && c.waitForHolds(2);
    EXPECT_TRUE(held) << "the stream listed its files and waits for the client";
    EXPECT_TRUE(c.all().empty());
    writeFile(files[17], "PAR1 damaged beyond repair PAR1");
    fs::remove(files[18]);
    c.pending = 0;
    const bool done = c.waitFor("requestLogDone:");
    std::cerr.rdbuf(oldErr);
    talvek::logger_detail::beforeStreamRead = nullptr;
    ASSERT_TRUE(done);
    const auto r = c.all();
    ASSERT_EQ(r.size(), 20u) << "start, 18 chunks, done";
    EXPECT_EQ(r.front(), "requestLogStart:10.0.0.5");
    EXPECT_EQ(r.back(), "requestLogDone:10.0.0.5");
    EXPECT_EQ(lines(r[18]), (std::vector<std::string>{"requestLogChunk:10.0.0.5,18",
                                                      "19,1,1.5,30,0.100000001,230.25,0.100000001,41.5"}));
    EXPECT_NE(err.str().find("streamData"), std::string::npos) << "the damaged file is reported: " << err.str();
}

}  // namespace
