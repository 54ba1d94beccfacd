// The drive history command through the dispatcher: payloads and their replies, messages of at most
// 200 samples at the edges of the asked window, the permission gate, and the wait for a slow client.
// History is filled by polling a simulated PowerFlex 525 on a clock the test moves.
#include <cstdio>

#include "LogsTestSupport.h"
#include "devices/AB525.h"
#include "devsim/simulator.hpp"

using namespace logstest;

namespace {

std::atomic<std::int64_t> driveNowMs{1'700'000'000'000};
std::int64_t driveNow() { return driveNowMs.load(); }
void noSleep(std::chrono::milliseconds) {}

// The history line of a sample written independently of the command's own number formatting.
std::string expectedLine(const VFD::HistorySample& s) {
    std::string line = std::to_string(s.timestamp);
    char buf[64];
    for (float v : {s.setFrequency, s.commandedFrequency, s.rpm, s.current, s.voltage, s.power, s.temperature}) {
        std::snprintf(buf, sizeof buf, ",%.*g", 9, static_cast<double>(v));
        line += buf;
    }
    return line + "\n";
}

class HistoryTest : public LogsTest {
protected:
    void SetUp() override {
        LogsTest::SetUp();
        driveNowMs = 1'700'000'000'000;
        VFD::setSystemClock(driveNow);
        VFD::setSleeper(noSleep);
        talvek::devsim::Options o;
        o.kind = talvek::devsim::DeviceKind::Drive;
        sim = std::make_unique<talvek::devsim::Simulator>(o);
        sim->start();
        address = "127.0.0.1:" + std::to_string(sim->tcpPort());
        drive = std::make_unique<AB525>(address, "PowerFlex 525", "", "micro800", 1000);
        drives = {drive.get()};
        bindHistory();
    }
    void TearDown() override {
        LogsTest::TearDown();
        drive.reset();
        sim.reset();
        VFD::setSystemClock(nullptr);
        VFD::setSleeper(nullptr);
    }
    void bindHistory() {
        WebserverBinds::bindCommand(*server, "requestHistory", _LogCommands::requestHistoryHandler(*server, &drives));
    }

    // Polls `n` cycles, one millisecond apart, with outputs that change every cycle; returns the
    // timestamp of the first.
    std::int64_t fill(int n) {
        const std::int64_t first = driveNowMs + 1;
        for (int i = 0; i < n; ++i) {
            ++driveNowMs;
            sim->setParameter(3, static_cast<std::int16_t>(100 + i));       // 1.00 A + i/100
            sim->setParameter(4, static_cast<std::int16_t>(4000 + i % 7));  // 400.0 V + tenths
            sim->setParameter(15, static_cast<std::int16_t>(1000 + i));
            drive->pollUpdate();
        }
        return first;
    }

    // The messages the command should send for the samples newer than `since`.
    std::vector<std::string> expectedMessages(std::int64_t since) {
        const auto samples = drive->history(since);
        std::vector<std::string> out;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (i % 200 == 0) out.push_back("historyData:" + address + "\n");
            out.back() += expectedLine(samples[i]);
        }
        return out;
    }

    // Waits for `n` replies; all replies once the client's jobs have returned, so one too many shows.
    std::vector<std::string> collect(Client& c, std::size_t n) {
        std::unique_lock<std::mutex> lock(c.mutex);
        c.changed.wait_for(lock, std::chrono::seconds(30), [&] { return c.replies.size() >= n; });
        lock.unlock();
        EXPECT_TRUE(settle(c));
        return c.all();
    }

    // Asks for the whole history as a client whose queue counts every message until it drains, and returns
    // once the worker holds: `held` gets what was sent by then, some of the messages but not all.
    void requestAsStalledReader(Client& slow, std::vector<std::string>& held) {
        slow.usePending = true;
        run(slow, "requestHistory:" + address);
        ASSERT_TRUE(slow.waitForHolds(2));
        held = slow.all();
        ASSERT_FALSE(held.empty());
        ASSERT_LT(held.size(), 3u);
    }
    static void drain(Client& slow) {
        slow.pending = 0;
        slow.usePending = false;
    }

    std::unique_ptr<talvek::devsim::Simulator> sim;
    std::unique_ptr<AB525> drive;
    std::vector<VFD*> drives;
    std::string address;
};

TEST_F(HistoryTest, PayloadErrorsGoToTheRequesterOnly) {
    fill(3);
    Client& asker = addClient();
    Client& other = addClient();
    struct Case {
        std::string payload, reply;
    } cases[] = {
        {"", "historyError:malformed payload"},
        {",5", "historyError:malformed payload"},
        {",", "historyError:malformed payload"},
        {"10.0.0.9", "historyError:unknown drive 10.0.0.9"},
        {"10.0.0.9,12", "historyError:unknown drive 10.0.0.9"},
        {" " + address, "historyError:unknown drive  " + address},
        {address + " ,0", "historyError:unknown drive " + address + " "},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(runNow(asker, "requestHistory:" + k.payload), k.reply) << k.payload;
        EXPECT_TRUE(other.all().empty()) << k.payload;
    }
    EXPECT_EQ(console.str().find("requestHistory"), std::string::npos) << "no console line";
}

TEST_F(HistoryTest, MessagesOfAtMost200SamplesAtTheWindowEdges) {
    const std::int64_t first = fill(450);
    ASSERT_EQ(drive->history(0).size(), 450u);
    const std::int64_t newest = first + 449;
    struct Case {
        std::string since;    // the payload's second field; "-" for the address alone
        std::int64_t window;  // the since the messages must match
        std::vector<std::size_t> sizes;
    } cases[] = {
        {"-", 0, {200, 200, 50}},
        {"0", 0, {200, 200, 50}},
        {"", 0, {200, 200, 50}},
        {"soon", 0, {200, 200, 50}},
        {"-5", 0, {200, 200, 50}},
        {"99999999999999999999", 0, {200, 200, 50}},
        {std::to_string(first - 1), 0, {200, 200, 50}},
        {std::to_string(first), first, {200, 200, 49}},
        {std::to_string(first + 249), first + 249, {200}},
        {std::to_string(first + 248) + "ms,extra", first + 248, {200, 1}},
        {" " + std::to_string(newest - 1), newest - 1, {1}},
    };
    for (const auto& k : cases) {
        Client& c = addClient();
        run(c, "requestHistory:" + address + (k.since == "-" ? "" : "," + k.since));
        const auto want = expectedMessages(k.window);
        ASSERT_EQ(want.size(), k.sizes.size()) << k.since;
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines(want[i]).size(), k.sizes[i] + 1) << k.since;
        EXPECT_EQ(collect(c, want.size()), want) << k.since;
    }
    // Nothing newer than the newest sample: no reply at all. A later request of the same client
    // shows that the first sent nothing.
    Client& c = addClient();
    run(c, "requestHistory:" + address + "," + std::to_string(newest));
    ASSERT_TRUE(settle(c));
    EXPECT_TRUE(c.all().empty());
    run(c, "requestHistory:" + address + "," + std::to_string(newest - 1));
    EXPECT_EQ(collect(c, 1), expectedMessages(newest - 1));
}

TEST_F(HistoryTest, ExactlyTwoHundredSamplesAreOneMessageAndNoneAreNoMessage) {
    // A drive that is never polled: its history stays empty however late the worker copies it, and it
    // outlives that worker.
    static AB525 idle("127.0.0.1:9", "PowerFlex 525", "", "micro800", 1000);
    drives.push_back(&idle);
    Client& empty = addClient();
    run(empty, "requestHistory:127.0.0.1:9");
    fill(200);
    Client& c = addClient();
    run(c, "requestHistory:" + address);
    const auto want = expectedMessages(0);
    ASSERT_EQ(want.size(), 1u);
    EXPECT_EQ(collect(c, 1), want);
    EXPECT_TRUE(empty.all().empty()) << "an empty history sends nothing";
}

TEST_F(HistoryTest, WaitsWhileTheClientHasMoreThanTheLimitQueued) {
    fill(450);
    const auto want = expectedMessages(0);
    Client& c = addClient();
    c.pending = _LogCommands::kQueueLimit + 1;
    run(c, "requestHistory:" + address);
    ASSERT_TRUE(c.waitForHolds(2));
    EXPECT_TRUE(c.all().empty()) << "nothing is added while the queue is over the limit";
    c.pending = _LogCommands::kQueueLimit;  // at the limit, not above it
    ASSERT_TRUE(c.waitFor("historyData:"));
    EXPECT_EQ(collect(c, 3), want);

    // Each message counts as queued until the client drains: the worker stops once the queue is over.
    Client& slow = addClient();
    std::vector<std::string> held;
    ASSERT_NO_FATAL_FAILURE(requestAsStalledReader(slow, held));
    std::size_t queued = 0;
    for (std::size_t i = 0; i + 1 < held.size(); ++i) queued += held[i].size();
    EXPECT_LE(queued, _LogCommands::kQueueLimit) << "at most one message beyond the limit";
    drain(slow);
    EXPECT_EQ(collect(slow, 3), want) << "nothing lost after the queue drains";
}

TEST_F(HistoryTest, PermissionGateAndBinding) {
    fill(2);
    restartWithAccounts();
    Client& c = addClient();
    EXPECT_EQ(runNow(c, "requestHistory:" + address), "") << "the log binder does not bind it";
    bindHistory();
    EXPECT_EQ(runNow(c, "requestHistory:" + address), "authRequired:requestHistory");
    EXPECT_EQ(runNow(c, "login:viewer,viewpw"), "loginAck:ok,viewer");
    EXPECT_EQ(runNow(c, "requestHistory:" + address), "permissionDenied:requestHistory");
    EXPECT_EQ(runNow(c, "logout:"), "logoutAck:ok");
    EXPECT_EQ(runNow(c, "login:admin,adminpw"), "loginAck:ok,admin");
    c.clear();
    run(c, "requestHistory:" + address);
    EXPECT_EQ(collect(c, 1), expectedMessages(0));
}

// A client that reads nothing pins no copy of the history: what ages out of the window while it does
// not read is not sent later, and what arrived after its request never is.
TEST_F(HistoryTest, AStalledReaderIsNotSentWhatAgedOutMeanwhile) {
    fill(450);
    const auto want = expectedMessages(0);
    ASSERT_EQ(want.size(), 3u);
    Client& slow = addClient();
    std::vector<std::string> held;
    ASSERT_NO_FATAL_FAILURE(requestAsStalledReader(slow, held));
    // Five minutes and more later every sample of the request has aged out.
    driveNowMs += 400'000;
    const std::int64_t newer = fill(10);
    ASSERT_EQ(drive->history(0).size(), 10u);
    drain(slow);
    const auto got = collect(slow, held.size());
    ASSERT_EQ(got.size(), held.size()) << "nothing after the samples aged out";
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]);
    for (const auto& m : got) EXPECT_EQ(m.find(std::to_string(newer)), std::string::npos);

    // A reader that keeps up gets the whole window.
    Client& c = addClient();
    run(c, "requestHistory:" + address);
    EXPECT_EQ(collect(c, 1), expectedMessages(0));
}

}  // namespace
