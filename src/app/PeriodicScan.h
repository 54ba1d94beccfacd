#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/DeviceTable.h"
#include "network/DeviceData.h"

class DeviceProfiles;
struct RunFlags;

// Records the known devices of one discovery in the inventory (under profilesMutex) and returns the
// "scanResult:" text: the number of answers, the number of new devices, then one line per new
// device (address, display name, type).
std::string recordScan(const std::vector<DeviceData>& answers, const std::vector<ItemMap>& table,
                       DeviceProfiles& profiles, std::mutex& profilesMutex, int& newDevices);

struct ScanSeams {
    std::function<std::vector<DeviceData>()> discover;  // one discovery pass
    std::function<void(const std::string&)> broadcast;  // to every client
    std::function<void()> sleepOneSecond;
    std::function<bool()> running = [] { return true; };  // tests end the loop with it
};

// The periodic-scan loop: counts scan-interval seconds while periodic scanning is on (switching
// it off restarts the count), then scans once and broadcasts the result.
void runPeriodicScan(DeviceProfiles& profiles, std::mutex& profilesMutex, const RunFlags& flags,
                     const std::vector<ItemMap>& table, const ScanSeams& seams);
