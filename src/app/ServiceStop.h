#pragma once
// The orderly stop of the service: the flag its long-running threads watch, the set of those threads,
// the drain of every device buffer into its log, and the one path that stops polling and drains, which
// a stop request and the reboot after an address change both take.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "network/DiscoveryClock.h"

class Logger;
class PLC;
class VFD;
struct RunFlags;

// A stop request that wakes every sleeper at once.
class StopFlag {
public:
    void request();
    // Clears a request, so that the threads watching the flag can be started again.
    void reset();
    bool requested() const { return requested_.load(std::memory_order_acquire); }
    // Sleeps for `duration` or until a stop is requested; true when it was.
    bool sleepFor(std::chrono::milliseconds duration) const;

private:
    std::atomic<bool> requested_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
};

// Threads that loop until their flag asks them to stop; stop() joins them all, none is detached.
class StoppableThreads {
public:
    using Body = std::function<void(const StopFlag&)>;

    StoppableThreads() = default;
    ~StoppableThreads() { stop(); }
    StoppableThreads(const StoppableThreads&) = delete;
    StoppableThreads& operator=(const StoppableThreads&) = delete;

    // Bodies run, each on a thread of its own, from the next start().
    void add(Body body);
    // Starts every body; does nothing while they run.
    void start();
    // Asks every body to stop and joins them; does nothing while none runs.
    void stop();
    bool running() const { return !threads_.empty(); }

private:
    std::vector<Body> bodies_;
    std::vector<std::thread> threads_;
    StopFlag flag_;
};

struct DrainCount {
    std::size_t driveLines = 0;  // handed to the drive logs
    std::size_t tagSamples = 0;  // handed to the controller logs
};

// Empties every drive's poll lines and every controller's tag samples into its log, under the
// logging flags as the minute's drain does. Polling must have stopped, or later lines stay behind.
DrainCount drainDeviceBuffers(const std::vector<VFD*>& drives, const std::vector<PLC*>& controllers,
                              const std::vector<Logger*>& logs, const RunFlags& flags);

// The device threads of the service and the drain that follows them. Fault events need no drain of
// their own: a poll cycle writes them as they open and close, and stopping joins the cycle in flight.
class DevicePolling {
public:
    DevicePolling(StoppableThreads& threads, std::function<DrainCount()> drain);

    void start();
    // Stops the threads and drains the buffers; once, until resume(). Any thread.
    DrainCount quiesce();
    // Starts the threads again after a quiesce, unless the final stop has begun.
    void resume();
    // The service's last quiesce: nothing resumes after it.
    DrainCount stopForGood();

    // Runs `reboot` with polling stopped and the buffers drained; polling resumes when it fails.
    bool drainThenReboot(const std::function<bool()>& reboot);

private:
    StoppableThreads& threads_;
    std::function<DrainCount()> drain_;
    std::mutex mutex_;
    bool quiesced_ = false;
    bool final_ = false;
};

// The discovery clock of the service: steady time, whose datagram waits end early once `stopping` asks
// for a stop, so that a scan in progress lets the service stop within its deadline.
class StoppableDiscoveryClock final : public discovery::Clock {
public:
    explicit StoppableDiscoveryClock(std::function<bool()> stopping) : stopping_(std::move(stopping)) {}
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    bool waitForDatagram(std::chrono::milliseconds limit, const SocketWait& socketWait) override;

private:
    std::function<bool()> stopping_;
};
