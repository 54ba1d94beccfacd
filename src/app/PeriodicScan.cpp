/*
 * Repeats device discovery at a set interval and merges the answers into the shared inventory. The
 * loop counts seconds, runs discovery, passes the answers to recordScan and broadcasts the text it
 * returns.
 */
#include "app/PeriodicScan.h"

#include <iostream>

#include "Utils/Config/RunFlags.h"
#include "server/DeviceProfiles.h"

std::string recordScan(const std::vector<DeviceData>& answers, const std::vector<ItemMap>& table,
                       DeviceProfiles& profiles, std::mutex& profilesMutex, int& newDevices) {
    std::string lines;
    newDevices = 0;
    {
        // Held across the whole pass, so the removed check, the lookup and the record see one
        // state of the inventory.
        std::lock_guard<std::mutex> lock(profilesMutex);
        for (const auto& answer : answers) {
            if (answer.ipAddress.empty() || profiles.isRemoved(answer.ipAddress)) continue;
            DeviceMatch match = matchDevice(table, answer);
            if (match.item == nullptr) continue;
            bool known = false;
            // Checked before record() below, which enters the address in the inventory.
            for (const auto& p : profiles.list()) known = known || p.ipAddress == answer.ipAddress;
            const std::string name = displayName(answer);
            profiles.record(answer.ipAddress, name, match.item->type, deviceKind(*match.item));
            if (!known) {
                lines += answer.ipAddress + "," + name + "," + match.item->type + "\n";
                ++newDevices;
            }
        }
    }
    // The first number counts all answers, even skipped ones: 5 answers with 1 new device start
    // with "scanResult:5,1".
    return "scanResult:" + std::to_string(answers.size()) + "," + std::to_string(newDevices) + "\n" + lines;
}

void runPeriodicScan(DeviceProfiles& profiles, std::mutex& profilesMutex, const RunFlags& flags,
                     const std::vector<ItemMap>& table, const ScanSeams& seams) {
    while (seams.running()) {
        int interval = flags.scanInterval.load(std::memory_order_relaxed);
        // An interval of 0 would skip the count below and scan without a pause.
        if (interval < 1) interval = 1;
        for (int counted = 0; counted < interval && seams.running();) {
            seams.sleepOneSecond();
            // With interval 3, the seconds on, on, off, on, on, on lead to a scan only after the
            // sixth.
            counted = flags.periodicScan.load(std::memory_order_relaxed) ? counted + 1 : 0;
        }
        if (!seams.running()) return;
        if (!flags.periodicScan.load(std::memory_order_relaxed)) continue;
        int newDevices = 0;
        // Discovery finishes before recordScan takes the mutex, so a slow pass does not block
        // other users of the inventory.
        std::string text = recordScan(seams.discover(), table, profiles, profilesMutex, newDevices);
        seams.broadcast(text);
        if (newDevices > 0)
            std::cout << "Periodic scan found " << newDevices << " new device(s); restart to begin polling them"
                      << std::endl;
    }
}
