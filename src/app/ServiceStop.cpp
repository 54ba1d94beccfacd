#include "app/ServiceStop.h"

#include <algorithm>

#include "app/ControllerService.h"
#include "app/DriveService.h"
#include "devices/PLC.h"
#include "devices/VFD.h"
#include "logger/LoggerCore.h"

void StopFlag::request() {
    {
        // Under the mutex, so that a sleeper between its check and its wait cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(mutex_);
        requested_.store(true, std::memory_order_release);
    }
    changed_.notify_all();
}

void StopFlag::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    requested_.store(false, std::memory_order_release);
}

bool StopFlag::sleepFor(std::chrono::milliseconds duration) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, duration, [this] { return requested(); });
}

void StoppableThreads::add(Body body) { bodies_.push_back(std::move(body)); }

void StoppableThreads::start() {
    if (!threads_.empty()) return;
    flag_.reset();
    try {
        for (const Body& body : bodies_) threads_.emplace_back([this, &body] { body(flag_); });
    } catch (...) {
        // No thread may be left running unjoined when the rest could not start.
        stop();
        throw;
    }
}

void StoppableThreads::stop() {
    flag_.request();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

DrainCount drainDeviceBuffers(const std::vector<VFD*>& drives, const std::vector<PLC*>& controllers,
                              const std::vector<Logger*>& logs, const RunFlags& flags) {
    DrainCount count;
    for (VFD* drive : drives)
        count.driveLines += drainDriveBuffer(*drive, findDeviceLog(logs, drive->ipAddress()), flags);
    for (PLC* plc : controllers)
        if (Logger* log = findDeviceLog(logs, plc->ipAddress())) count.tagSamples += drainControllerBuffer(*log, flags);
    return count;
}

DevicePolling::DevicePolling(StoppableThreads& threads, std::function<DrainCount()> drain)
    : threads_(threads), drain_(std::move(drain)) {}

void DevicePolling::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (final_) return;
    threads_.start();
    quiesced_ = false;
}

DrainCount DevicePolling::quiesce() {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.stop();
    quiesced_ = true;
    // Drained every time: a second caller still finds every line in its log when it returns.
    return drain_();
}

void DevicePolling::resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (final_ || !quiesced_) return;
    threads_.start();
    quiesced_ = false;
}

DrainCount DevicePolling::stopForGood() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        final_ = true;
    }
    return quiesce();
}

bool DevicePolling::drainThenReboot(const std::function<bool()>& reboot) {
    quiesce();
    bool rebooting = false;
    try {
        rebooting = reboot();
    } catch (...) {
        resume();
        throw;
    }
    if (!rebooting) resume();
    return rebooting;
}

bool StoppableDiscoveryClock::waitForDatagram(std::chrono::milliseconds limit, const SocketWait& socketWait) {
    // Short slices: a stop request is seen within one of them.
    constexpr std::chrono::milliseconds kSlice(100);
    const TimePoint deadline = now() + limit;
    for (;;) {
        if (stopping_ && stopping_()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now());
        if (left.count() <= 0) return false;
        const auto slice = std::min(left, kSlice);
        const TimePoint began = now();
        if (socketWait(slice)) return true;
        // A wait that failed at once is an error of the socket, not a quiet network: waiting on would spin.
        if (slice >= std::chrono::milliseconds(10) && now() - began < std::chrono::milliseconds(1)) return false;
    }
}
