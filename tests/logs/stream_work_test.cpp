// Streams, histories, fetches and exports as the server's bounded work: a client's share and the busy
// replies beyond it, streams that end when their client goes or stops reading, and a stream held by a
// slow client that waits for its writes instead of asking on a timer.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "LogsTestSupport.h"
#include "devices/AB525.h"
#include "server/WebserverBinds.h"

using namespace logstest;

namespace {

class StreamWorkTest : public LogsTest {
protected:
    void SetUp() override {
        LogsTest::SetUp();
        // Streams print from their own threads: the console must be one that takes that.
        server->setConsole(std::cout, std::cerr);
        drive = std::make_unique<Logger>("10.0.0.5", "Logs");
        loggers = {drive.get()};
        for (int f = 0; f < kFiles; ++f)
            writeLogFile(work / "Logs/10.0.0.5", f, 100 + 10 * f, 105 + 10 * f,
                         std::vector<VfdLogRecord>{driveRow(f, 1.0f), driveRow(f + 1, 2.0f)});
    }
    void TearDown() override {
        // Jobs held in a hook would keep the server from joining them.
        openReads();
        openExports();
        talvek::logger_detail::beforeStreamRead = nullptr;
        _LogCommands::detail::stallLimit = std::chrono::minutes(2);
        LogsTest::TearDown();
    }

    // Counts the files streams read; from read number `holdAt` on (1 for the first), each read waits until
    // openReads.
    void countReads(int holdAt = 0) {
        talvek::logger_detail::beforeStreamRead = [this, holdAt](const std::string&) {
            std::unique_lock<std::mutex> lock(m);
            ++reads;
            changed.notify_all();
            if (holdAt > 0 && reads >= holdAt) changed.wait(lock, [&] { return readsOpen; });
        };
    }
    void openReads() {
        {
            std::lock_guard<std::mutex> lock(m);
            readsOpen = true;
        }
        changed.notify_all();
    }
    // Exports wait before their first member until openExports.
    void holdExports() {
        _LogCommands::detail::beforeExportMember = [this](std::size_t) {
            std::unique_lock<std::mutex> lock(m);
            ++exportsHeld;
            changed.notify_all();
            changed.wait(lock, [&] { return exportsOpen; });
        };
    }
    void openExports() {
        {
            std::lock_guard<std::mutex> lock(m);
            exportsOpen = true;
        }
        changed.notify_all();
    }
    template <typename Pred>
    bool waitUntil(Pred pred) {
        std::unique_lock<std::mutex> lock(m);
        return changed.wait_for(lock, std::chrono::seconds(30), pred);
    }
    int readsSoFar() {
        std::lock_guard<std::mutex> lock(m);
        return reads;
    }
    // For figures that only the server knows: polled; the limit only ends a broken run.
    static bool eventually(const std::function<bool()>& cond) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    std::size_t streamJobs() { return server->workOf(Server::Work::stream).jobs(); }
    int holdsOf(Client& c) {
        std::lock_guard<std::mutex> lock(c.mutex);
        return c.holds;
    }

    static constexpr int kFiles = 40;
    std::unique_ptr<Logger> drive;
    std::mutex m;
    std::condition_variable changed;
    int reads = 0;
    bool readsOpen = false;
    int exportsHeld = 0;
    bool exportsOpen = false;
};

// A client that goes while its stream reads: the file being read is the last, nothing more is sent, and
// the stream's job ends.
TEST_F(StreamWorkTest, ClientThatClosesMidStreamEndsItsStream) {
    countReads(3);
    Client& c = addClient();
    run(c, "requestLog:10.0.0.5,0,10000");
    ASSERT_TRUE(waitUntil([&] { return reads == 3; }));
    ASSERT_TRUE(c.waitFor("requestLogChunk:10.0.0.5,2"));
    server->unregisterExternalClient(c.id);
    openReads();
    ASSERT_TRUE(eventually([&] { return streamJobs() == 0; })) << "the stream's job ended";
    EXPECT_EQ(readsSoFar(), 3) << "no file is read for a client that has gone";
    EXPECT_FALSE(c.waitFor("requestLogDone:", std::chrono::seconds(0)));
    EXPECT_EQ(c.all().size(), 3u) << "start and two chunks";
}

// A stream waiting at the gate behind a build that takes long leaves the line when its client goes, before it
// reads anything.
TEST_F(StreamWorkTest, StreamWaitingAtTheGateLeavesWhenItsClientGoes) {
    _LogCommands::StreamGate gate(1);
    WebserverBinds::bindCommand(*server, "requestLog", _LogCommands::requestLogHandler(*server, &loggers, gate));
    countReads();
    auto holder = std::make_unique<_LogCommands::StreamGate::Place>(gate, std::function<bool()>{});
    ASSERT_TRUE(*holder);
    Client& c = addClient();
    run(c, "requestLog:10.0.0.5,0,10000");
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
    server->unregisterExternalClient(c.id);
    EXPECT_TRUE(eventually([&] { return gate.waiting() == 0 && streamJobs() == 0; }))
        << "the waiter left the line and its job ended";
    EXPECT_EQ(gate.building(), 1u);
    holder.reset();
    EXPECT_EQ(readsSoFar(), 0);
    EXPECT_TRUE(c.all().empty());
}

// Two streams of one client at once: its third request of any stream kind is answered busy at once, another
// client is served meanwhile, and once the two end the client may stream again. Exports: one per client.
TEST_F(StreamWorkTest, AClientHasTwoStreamsAtOnceAndOneExport) {
    AB525 idle("127.0.0.1:9", "PowerFlex 525", "", "micro800", 1000);
    std::vector<VFD*> drives{&idle};
    WebserverBinds::bindCommand(*server, "requestHistory", _LogCommands::requestHistoryHandler(*server, &drives));
    writeFile(work / "Exports/a.zip", std::string(100, 'z'));
    Client& a = addClient();
    a.pending = 1'000'000;  // reads nothing: both streams hold
    run(a, "requestLog:10.0.0.5,0,10000");
    run(a, "requestPlcLog:10.0.0.5,0,10000");
    ASSERT_TRUE(a.waitForHolds(2));
    EXPECT_EQ(server->workOf(Server::Work::stream).jobsOf(a.id), 2u);
    struct Case {
        std::string request, reply;
    } cases[] = {
        {"requestLog:10.0.0.5,0,10000", "requestLogError:busy"},
        {"requestPlcLog:10.0.0.5,0,10000", "requestPlcLogError:busy"},
        {"requestHistory:127.0.0.1:9", "historyError:busy"},
        {"downloadFetch:a.zip", "downloadFileError:busy"},
    };
    for (const auto& k : cases) {
        a.clear();
        run(a, k.request);
        EXPECT_EQ(a.all(), std::vector<std::string>{k.reply}) << k.request;
    }

    Client& b = addClient();
    run(b, "requestLog:10.0.0.5,0,10000");
    ASSERT_TRUE(b.waitFor("requestLogDone:"));
    EXPECT_EQ(b.all().size(), static_cast<std::size_t>(kFiles + 2));

    a.clear();
    a.pending = 0;
    ASSERT_TRUE(a.waitFor("requestLogDone:"));
    ASSERT_TRUE(a.waitFor("requestPlcLogDone:"));
    ASSERT_TRUE(settle(a));
    a.clear();
    run(a, "downloadFetch:a.zip");
    ASSERT_TRUE(a.waitFor("downloadFileDone:"));

    holdExports();
    a.clear();
    run(a, "downloadLogs:10.0.0.5,telemetry,csv");
    ASSERT_TRUE(waitUntil([&] { return exportsHeld == 1; }));
    run(a, "downloadLogs:10.0.0.5,telemetry,parquet");
    EXPECT_TRUE(a.waitFor("downloadError:busy", std::chrono::seconds(0))) << "the second export of a client";
    run(b, "downloadLogs:10.0.0.5,telemetry,parquet");
    EXPECT_FALSE(b.waitFor("downloadError:", std::chrono::seconds(0))) << "another client's export waits its turn";
    openExports();
    ASSERT_TRUE(a.waitFor("downloadAck:"));
    ASSERT_TRUE(b.waitFor("downloadAck:"));
}

// A stream held by a client with its queue over the limit does not ask again and again while nothing happens,
// and goes on as soon as the client writes.
TEST_F(StreamWorkTest, HeldStreamWaitsForTheClientsWritesNotATimer) {
    Client& c = addClient();
    c.pending = _LogCommands::kQueueLimit + 1;
    run(c, "requestLog:10.0.0.5,0,10000");
    ASSERT_TRUE(eventually([&] { return holdsOf(c) >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(holdsOf(c), 3) << "asked on a timer while the client wrote nothing";
    EXPECT_TRUE(c.all().empty());
    const auto drained = std::chrono::steady_clock::now();
    c.pending = 0;
    ASSERT_TRUE(c.waitFor("requestLogStart:", std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - drained, std::chrono::seconds(5));
    ASSERT_TRUE(c.waitFor("requestLogDone:"));
    EXPECT_EQ(c.all().size(), static_cast<std::size_t>(kFiles + 2));
}

// A client whose queue does not shrink for the stall limit loses its stream, so that clients that read nothing
// cannot keep every stream place taken; one that reads slowly keeps it.
TEST_F(StreamWorkTest, StreamOfAClientThatReadsNothingEndsAfterTheStallLimit) {
    _LogCommands::detail::stallLimit = std::chrono::milliseconds(300);
    std::ostringstream err;
    server->setConsole(std::cout, err);
    Client& stalled = addClient();
    stalled.pending = 1'000'000;
    run(stalled, "requestLog:10.0.0.5,0,10000");
    ASSERT_TRUE(eventually([&] { return streamJobs() == 0; }));
    EXPECT_TRUE(stalled.all().empty());

    Client& slow = addClient();
    slow.pending = 1'000'000;
    run(slow, "requestLog:10.0.0.5,0,10000");
    // Drains a byte every 100 ms for a second: the queue shrinks within every stall period.
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        slow.pending = slow.pending.load() - 1;
    }
    EXPECT_EQ(streamJobs(), 1u) << "the slow reader keeps its stream";
    slow.pending = 0;
    ASSERT_TRUE(slow.waitFor("requestLogDone:"));
    ASSERT_TRUE(settle(slow));
    server->setConsole(std::cout, std::cerr);
    const std::string text = err.str();
    EXPECT_NE(text.find("requestLog stream of 10.0.0.5 ended: client " + std::to_string(stalled.id) + " read nothing"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("client " + std::to_string(slow.id)), std::string::npos) << text;
}

TEST(StreamGateSize, PlacesFollowTheCores) {
    const std::pair<unsigned, std::size_t> cases[] = {{0, 2}, {1, 2}, {2, 2}, {4, 2}, {5, 2}, {6, 3}, {8, 4}, {64, 4}};
    for (const auto& [threads, places] : cases)
        EXPECT_EQ(_LogCommands::StreamGate::placesFor(threads), places) << threads;
}

}  // namespace
