// Work for clients: each key runs in order on its own thread, the caps refuse at once and keep nothing, and
// stop() leaves no thread behind.
#include "work/WorkLines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Jobs wait here until the test opens it.
class Latch {
public:
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool arrived(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return arrived_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

TEST(WorkLines, JobsOfOneKeyRunInOrderAndKeysRunSideBySide) {
    work::WorkLines lines({100, 100, 100});
    Latch latch;
    std::mutex m;
    std::vector<int> order;
    ASSERT_TRUE(lines.submit("a", 1, [&] { latch.wait(); }));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(lines.submit("a", 1, [&, i] {
            std::lock_guard<std::mutex> lock(m);
            order.push_back(i);
        }));
    // Key "b" is not held up by "a"'s job that waits.
    std::promise<void> ran;
    ASSERT_TRUE(lines.submit("b", 2, [&] { ran.set_value(); }));
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(latch.arrived(1));
    latch.open();
    lines.stop();
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    // stop() drops what had not started; what ran, ran in order.
    std::lock_guard<std::mutex> lock(m);
    ASSERT_LE(order.size(), expected.size());
    EXPECT_TRUE(std::equal(order.begin(), order.end(), expected.begin()));
}

TEST(WorkLines, EachCapRefusesAtOnceAndCountsComeBack) {
    struct Case {
        const char* name;
        work::Caps caps;
        // Submissions while the first job of key "k0" for client 1 is held: key, client, accepted?
        std::vector<std::tuple<std::string, unsigned long, bool>> then;
    };
    const std::vector<Case> cases = {
        {"per line", {2, 10, 10}, {{"k0", 2, true}, {"k0", 3, false}, {"k1", 1, true}}},
        {"per client", {10, 2, 10}, {{"k1", 1, true}, {"k2", 1, false}, {"k2", 2, true}}},
        {"in total", {10, 10, 3}, {{"k1", 2, true}, {"k2", 3, true}, {"k3", 4, false}, {"k0", 0, false}}},
        {"no client counts in total only", {10, 1, 10}, {{"k1", 0, true}, {"k2", 0, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        work::WorkLines lines(c.caps);
        Latch latch;
        std::atomic<int> ran{0};
        ASSERT_TRUE(lines.submit("k0", 1, [&] {
            latch.wait();
            ++ran;
        }));
        ASSERT_TRUE(latch.arrived(1));
        int accepted = 1;
        for (const auto& [key, client, ok] : c.then) {
            const bool queued = lines.submit(key, client, [&] {
                latch.wait();
                ++ran;
            });
            EXPECT_EQ(queued, ok) << key << " for " << client;
            accepted += queued ? 1 : 0;
        }
        EXPECT_EQ(lines.jobs(), static_cast<std::size_t>(accepted));
        EXPECT_LE(lines.threads(), c.caps.total);
        latch.open();
        // Every accepted job runs; the counts return to nothing, and the set takes work again.
        // The condition is read under the set's lock: it may only look at state of its own.
        lines.waitUntil([&] { return ran.load() == accepted; }, std::chrono::steady_clock::now() + 10s);
        EXPECT_EQ(ran.load(), accepted);
        for (int i = 0; i < 1000 && lines.jobs() != 0; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(lines.jobs(), 0U);
        EXPECT_EQ(lines.jobsOf(1), 0U);
        EXPECT_TRUE(lines.submit("k0", 1, [] {}));
    }
}

TEST(WorkLines, StopDropsWaitingJobsWakesWaitersAndJoinsEveryThread) {
    auto lines = std::make_unique<work::WorkLines>(work::Caps{4, 100, 100});
    std::atomic<int> ran{0};
    std::atomic<int> started{0}, sawStop{0};
    for (int k = 0; k < 8; ++k) {
        const std::string key = "k" + std::to_string(k);
        // The first job of each key waits for the stop as a long stream would wait for its client.
        ASSERT_TRUE(lines->submit(key, k + 1, [&] {
            ++started;
            const bool goOn = lines->waitUntil([] { return false; }, std::chrono::steady_clock::now() + 60s);
            if (!goOn) ++sawStop;
        }));
        ASSERT_TRUE(lines->submit(key, k + 1, [&] { ++ran; }));
    }
    // A dropped job's function is destroyed, so whoever waits on it hears of it.
    std::promise<void> never;
    auto broken = never.get_future();
    ASSERT_TRUE(
        lines->submit("k0", 99, [p = std::make_shared<std::promise<void>>(std::move(never))] { p->set_value(); }));
    for (int i = 0; i < 10000 && started.load() < 8; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(started.load(), 8);
    lines->stop();
    EXPECT_EQ(sawStop.load(), 8);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(lines->threads(), 0U);
    EXPECT_EQ(lines->jobs(), 0U);
    EXPECT_THROW(broken.get(), std::future_error);
    EXPECT_FALSE(lines->submit("k0", 1, [] {}));
}

TEST(WorkLines, AJobThatThrowsLeavesItsLineWorking) {
    work::WorkLines lines({10, 10, 10});
    std::promise<void> after;
    ASSERT_TRUE(lines.submit("k", 1, [] { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(lines.submit("k", 1, [&] { after.set_value(); }));
    EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
}

TEST(WorkLines, ManySubmittersNeverExceedTheCaps) {
    constexpr work::Caps caps{3, 4, 16};
    work::WorkLines lines(caps);
    std::atomic<std::size_t> running{0}, most{0};
    std::atomic<int> accepted{0}, ran{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < 8; ++t) {
        submitters.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                const bool ok = lines.submit("k" + std::to_string(i % 11), static_cast<unsigned long>(t % 5 + 1), [&] {
                    const std::size_t now = ++running;
                    std::size_t seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {}
                    std::this_thread::yield();
                    --running;
                    ++ran;
                });
                if (ok) ++accepted;
                EXPECT_LE(lines.jobs(), caps.total);
                EXPECT_LE(lines.threads(), caps.total + 11);
            }
        });
    }
    for (auto& s : submitters) s.join();
    lines.stop();
    EXPECT_GT(accepted.load(), 0);
    EXPECT_LE(ran.load(), accepted.load());
    EXPECT_LE(most.load(), 11U);
    EXPECT_EQ(lines.threads(), 0U);
}

}  // namespace
