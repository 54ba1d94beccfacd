// The stop machinery of the service with its threads: the stop flag wakes sleepers, the thread set joins
// what it started, and the path that a stop and a reboot share stops polling and drains before it goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "app/ServiceStop.h"

namespace {

TEST(StopFlagTest, WakesASleeperAtOnceAndCanBeReset) {
    StopFlag flag;
    EXPECT_FALSE(flag.sleepFor(std::chrono::milliseconds(1))) << "no request yet";
    std::atomic<bool> woken{false};
    std::thread sleeper([&] { woken = flag.sleepFor(std::chrono::hours(1)); });
    flag.request();
    sleeper.join();  // an hour's sleep that the request did not end would hang here
    EXPECT_TRUE(woken);
    EXPECT_TRUE(flag.requested());
    EXPECT_TRUE(flag.sleepFor(std::chrono::hours(1))) << "a request made before the sleep ends it too";
    flag.reset();
    EXPECT_FALSE(flag.requested());
    EXPECT_FALSE(flag.sleepFor(std::chrono::milliseconds(1)));
}

// A stand-in for the device threads: a poll body that buffers lines and a drain that moves them to a log.
struct FakeDevices {
    std::mutex mutex;
    std::vector<int> buffer, log;
    std::atomic<int> next{0};
    std::atomic<int> bodiesRunning{0};

    void addTo(StoppableThreads& threads, int pollers) {
        for (int i = 0; i < pollers; ++i)
            threads.add([this](const StopFlag& stop) {
                ++bodiesRunning;
                while (!stop.requested()) {
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        buffer.push_back(next++);
                    }
                    stop.sleepFor(std::chrono::milliseconds(1));
                }
                --bodiesRunning;
            });
        // A log thread that sleeps a minute at a time.
        threads.add([this](const StopFlag& stop) {
            ++bodiesRunning;
            while (!stop.requested()) stop.sleepFor(std::chrono::seconds(60));
            --bodiesRunning;
        });
    }
    DrainCount drain() {
        std::lock_guard<std::mutex> lock(mutex);
        DrainCount c;
        c.driveLines = buffer.size();
        log.insert(log.end(), buffer.begin(), buffer.end());
        buffer.clear();
        return c;
    }
    // Every line polled so far is in the log, in order, once.
    void expectAllLogged() {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(buffer.empty());
        ASSERT_EQ(log.size(), static_cast<std::size_t>(next.load()));
        std::vector<int> sorted = log;
        std::sort(sorted.begin(), sorted.end());
        for (std::size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], static_cast<int>(i));
    }
    void waitForLines(int count) {
        while (next.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

TEST(StoppableThreadsTest, StopJoinsEveryBodyAndStartRunsThemAgain) {
    FakeDevices devices;
    StoppableThreads threads;
    devices.addTo(threads, 3);
    threads.start();
    EXPECT_TRUE(threads.running());
    devices.waitForLines(10);
    threads.stop();
    EXPECT_FALSE(threads.running());
    EXPECT_EQ(devices.bodiesRunning.load(), 0) << "every body returned before stop did";
    const int polled = devices.next.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(devices.next.load(), polled) << "nothing polls after the stop";
    threads.start();
    devices.waitForLines(polled + 10);
    threads.stop();
    EXPECT_EQ(devices.bodiesRunning.load(), 0);
}

TEST(DevicePollingTest, RebootRunsWithPollingStoppedAndEverythingLoggedAndResumesOnlyWhenItFails) {
    FakeDevices devices;
    StoppableThreads threads;
    devices.addTo(threads, 2);
    DevicePolling polling(threads, [&] { return devices.drain(); });
    polling.start();

    struct Case {
        bool rebootTakes;
        bool pollingAfter;
    } cases[] = {{false, true}, {true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rebootTakes);
        polling.resume();
        const int before = devices.next.load();
        devices.waitForLines(before + 10);
        int rebootCalls = 0;
        const bool result = polling.drainThenReboot([&] {
            ++rebootCalls;
            EXPECT_FALSE(threads.running()) << "polling stopped before the reboot";
            EXPECT_EQ(devices.bodiesRunning.load(), 0);
            devices.expectAllLogged();
            return c.rebootTakes;
        });
        EXPECT_EQ(result, c.rebootTakes);
        EXPECT_EQ(rebootCalls, 1);
        EXPECT_EQ(threads.running(), c.pollingAfter);
    }
    // A stop after the reboot was handed over finds nothing left to write, and nothing resumes.
    polling.stopForGood();
    polling.resume();
    polling.start();
    EXPECT_FALSE(threads.running()) << "no start after the final stop";
    devices.expectAllLogged();
}

TEST(DevicePollingTest, ConcurrentStopAndRebootEachFindEverythingLogged) {
    FakeDevices devices;
    StoppableThreads threads;
    devices.addTo(threads, 4);
    DevicePolling polling(threads, [&] { return devices.drain(); });
    polling.start();
    devices.waitForLines(50);
    std::thread reboot([&] {
        polling.drainThenReboot([&] {
            devices.expectAllLogged();
            return false;  // would resume, but the final stop may come first
        });
    });
    polling.stopForGood();
    devices.expectAllLogged();
    reboot.join();
    // Whichever came first, the final stop leaves polling stopped and every line logged.
    polling.stopForGood();
    EXPECT_FALSE(threads.running());
    devices.expectAllLogged();
}

TEST(StoppableDiscoveryClockTest, ADatagramWaitEndsOnAStopRequest) {
    StopFlag flag;
    int waits = 0;
    StoppableDiscoveryClock clock([&] { return flag.requested(); });
    // A quiet network: each slice waits as the socket would; the stop comes during the third.
    const bool got = clock.waitForDatagram(std::chrono::hours(1), [&](std::chrono::milliseconds slice) {
        EXPECT_LE(slice.count(), 100) << "short slices, so a stop is seen soon";
        if (++waits == 3) flag.request();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return false;
    });
    EXPECT_FALSE(got);
    EXPECT_EQ(waits, 3);

    flag.reset();
    waits = 0;
    EXPECT_TRUE(clock.waitForDatagram(std::chrono::seconds(5), [&](std::chrono::milliseconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return ++waits == 2;
    })) << "a datagram that comes is reported";
    flag.request();
    EXPECT_FALSE(clock.waitForDatagram(std::chrono::seconds(5), [&](std::chrono::milliseconds) {
        ADD_FAILURE() << "no wait after a stop request";
        return true;
    }));
}

}  // namespace
