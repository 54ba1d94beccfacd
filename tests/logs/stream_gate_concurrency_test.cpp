// The gate of chunk and history builds: at most its places build at once, waiters enter in order of
// arrival, a stream waiting for a slow client holds no place, and a waiter no longer wanted leaves.
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "LogsTestSupport.h"
#include "server/WebserverBinds.h"

using namespace logstest;

namespace {

constexpr std::chrono::seconds kLimit{30};  // only a broken run waits this long

class StreamGateTest : public LogsTest {
protected:
    void SetUp() override {
        LogsTest::SetUp();
        // Streams print from their own threads: the console must be one that takes that.
        server->setConsole(std::cout, std::cerr);
        gate.changed = [this] { note(); };
        WebserverBinds::bindCommand(*server, "requestLog", _LogCommands::requestLogHandler(*server, &loggers, gate));
    }
    void TearDown() override {
        release(true);
        talvek::logger_detail::beforeStreamRead = nullptr;
        LogsTest::TearDown();
    }
    void note() {
        { std::lock_guard<std::mutex> lock(m); }
        changed.notify_all();
    }
    template <typename Pred>
    bool waitUntil(Pred pred) {
        std::unique_lock<std::mutex> lock(m);
        return changed.wait_for(lock, kLimit, pred);
    }
    // Drives whose log is being read are held inside their read until released.
    void holdReads() {
        talvek::logger_detail::beforeStreamRead = [this](const std::string& path) {
            const std::string drive = fs::path(path).parent_path().filename().string();
            std::unique_lock<std::mutex> lock(m);
            entered.push_back(drive);
            changed.notify_all();
            changed.wait(lock, [&] { return all || released.count(drive) > 0; });
        };
    }
    void release(const std::string& drive) {
        {
            std::lock_guard<std::mutex> lock(m);
            released.insert(drive);
        }
        changed.notify_all();
    }
    void release(bool everything) {
        {
            std::lock_guard<std::mutex> lock(m);
            all = everything;
        }
        changed.notify_all();
    }
    std::vector<std::string> enteredSoFar() {
        std::lock_guard<std::mutex> lock(m);
        return entered;
    }
    // One drive per address, each with `files` log files of a few rows.
    void addDrives(const std::vector<std::string>& addresses, int files) {
        for (const auto& a : addresses) {
            drives.push_back(std::make_unique<Logger>(a, "Logs"));
            loggers.push_back(drives.back().get());
            for (int f = 0; f < files; ++f)
                writeLogFile(work / "Logs" / a, f, 100 + 10 * f, 105 + 10 * f,
                             std::vector<VfdLogRecord>{driveRow(f, 1.0f), driveRow(f + 1, 2.0f)});
        }
    }
    // A client that reads nothing: it reports more than the limit waiting from the start.
    Client& stalledClient() {
        Client& c = addClient();
        c.pending = 1'000'000;
        return c;
    }

    _LogCommands::StreamGate gate{2};
    std::vector<std::unique_ptr<Logger>> drives;
    std::mutex m;
    std::condition_variable changed;
    std::vector<std::string> entered;
    std::set<std::string> released;
    bool all = false;
};

TEST_F(StreamGateTest, TwoChunksAreBuiltAtOnceAndWaitersEnterInOrderOfArrival) {
    const std::vector<std::string> a{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
    addDrives(a, 1);
    holdReads();
    std::vector<Client*> clients;
    for (std::size_t i = 0; i < a.size(); ++i) {
        clients.push_back(&stalledClient());
        run(*clients.back(), "requestLog:" + a[i] + ",0,10000");
        // Each request arrives at the gate before the next is made.
        if (i < 2)
            ASSERT_TRUE(waitUntil([&] { return entered.size() == i + 1; })) << a[i] << " builds at once";
        else
            ASSERT_TRUE(waitUntil([&] { return gate.waiting() == i - 1; })) << a[i] << " waits for a place";
    }
    EXPECT_EQ(enteredSoFar(), (std::vector<std::string>{a[0], a[1]}));
    EXPECT_EQ(gate.building(), 2u);

    // The second place frees: the first waiter takes it, the other still waits.
    release(a[1]);
    ASSERT_TRUE(waitUntil([&] { return entered.size() == 3; }));
    EXPECT_EQ(enteredSoFar(), (std::vector<std::string>{a[0], a[1], a[2]}));
    EXPECT_EQ(gate.waiting(), 1u);
    release(a[0]);
    ASSERT_TRUE(waitUntil([&] { return entered.size() == 4; }));
    EXPECT_EQ(enteredSoFar(), a);

    release(true);
    for (std::size_t i = 0; i < a.size(); ++i) {
        clients[i]->pending = 0;
        ASSERT_TRUE(clients[i]->waitFor("requestLogDone:")) << a[i];
        const auto r = clients[i]->all();
        ASSERT_EQ(r.size(), 3u) << a[i];
        EXPECT_EQ(lines(r[1])[0], "requestLogChunk:" + a[i] + ",1");
    }
}

// Stopped readers of long logs hold their streams but none of the places: a client that reads gets
// its whole stream meanwhile.
TEST_F(StreamGateTest, StalledReadersDoNotHoldThePlaces) {
    addDrives({"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 5);
    Client& stalled1 = stalledClient();
    Client& stalled2 = stalledClient();
    Client& stalled3 = stalledClient();
    run(stalled1, "requestLog:10.0.0.1,0,10000");
    run(stalled2, "requestLog:10.0.0.2,0,10000");
    run(stalled3, "requestLog:10.0.0.1,0,10000");
    for (Client* c : {&stalled1, &stalled2, &stalled3}) ASSERT_TRUE(c->waitForHolds(2));
    EXPECT_EQ(gate.building(), 0u);

    Client& reader = addClient();
    run(reader, "requestLog:10.0.0.3,0,10000");
    ASSERT_TRUE(reader.waitFor("requestLogDone:"));
    const auto r = reader.all();
    ASSERT_EQ(r.size(), 7u) << "start, five chunks, done";
    for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(lines(r[i])[0], "requestLogChunk:10.0.0.3," + std::to_string(i));

    for (Client* c : {&stalled1, &stalled2, &stalled3}) {
        c->pending = 0;
        EXPECT_TRUE(c->waitFor("requestLogDone:"));
        EXPECT_EQ(c->all().size(), 7u) << "nothing is lost while it waits";
    }
}

// A waiter that is no longer wanted (its client went away) leaves the line, and the one behind it
// takes the next free place.
TEST(StreamGate, WaiterNoLongerWantedGivesUpItsPlaceInLine) {
    _LogCommands::StreamGate gate(1);
    std::mutex m;
    std::condition_variable changed;
    gate.changed = [&] {
        { std::lock_guard<std::mutex> lock(m); }
        changed.notify_all();
    };
    auto waitUntil = [&](auto pred) {
        std::unique_lock<std::mutex> lock(m);
        return changed.wait_for(lock, kLimit, pred);
    };
    auto holder = std::make_unique<_LogCommands::StreamGate::Place>(gate, std::function<bool()>{});
    ASSERT_TRUE(*holder);
    std::atomic<bool> goneWanted{true};
    std::atomic<int> goneResult{-1}, nextResult{-1};
    std::thread gone([&] {
        _LogCommands::StreamGate::Place p(gate, [&] { return goneWanted.load(); });
        goneResult = p ? 1 : 0;
    });
    ASSERT_TRUE(waitUntil([&] { return gate.waiting() == 1; }));
    std::thread next([&] {
        _LogCommands::StreamGate::Place p(gate, {});
        nextResult = p ? 1 : 0;
    });
    ASSERT_TRUE(waitUntil([&] { return gate.waiting() == 2; }));
    goneWanted = false;
    ASSERT_TRUE(waitUntil([&] { return gate.waiting() == 1; }));
    gone.join();
    EXPECT_EQ(goneResult.load(), 0) << "the waiter that left holds nothing";
    EXPECT_EQ(gate.building(), 1u);
    holder.reset();
    next.join();
    EXPECT_EQ(nextResult.load(), 1);
    EXPECT_EQ(gate.building(), 0u);
    EXPECT_EQ(gate.waiting(), 0u);
}

}  // namespace
