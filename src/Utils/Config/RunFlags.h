#pragma once
// The five run-time flags main copies from the saved settings at start-up and after every change
// the config or bundle command makes; the device and scan threads read them with relaxed loads.

#include <atomic>

#include "Utils/Config/Config.h"

struct RunFlags {
    std::atomic<bool> loggingEnabled{true};
    std::atomic<bool> logVFDs{true};
    std::atomic<bool> logPLCs{true};
    std::atomic<bool> periodicScan{false};
    std::atomic<int> scanInterval{60};  // seconds, never below 1

    void copyFrom(const Config& config) {
        loggingEnabled.store(config.isLoggingEnabled(), std::memory_order_relaxed);
        logVFDs.store(config.logVFDs(), std::memory_order_relaxed);
        logPLCs.store(config.logPLCs(), std::memory_order_relaxed);
        periodicScan.store(config.isPeriodicScanEnabled(), std::memory_order_relaxed);
        const int interval = config.getScanInterval();
        scanInterval.store(interval < 1 ? 1 : interval, std::memory_order_relaxed);
    }
};
