#pragma once
// Simulated drives on 127.0.0.1, each with the AB525 that polls it, connected and its buffer emptied.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "devices/AB525.h"
#include "devsim/simulator.hpp"

struct BenchDrives {
    // Declared before the drives, so each drive goes before the simulator it talks to.
    std::vector<std::unique_ptr<talvek::devsim::Simulator>> sims;
    std::vector<std::unique_ptr<AB525>> drives;

    // `delay`: how late every reply comes; none when zero.
    explicit BenchDrives(int count, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        using namespace talvek::devsim;
        for (int i = 0; i < count; ++i) {
            Options o;
            o.kind = DeviceKind::Drive;
            sims.push_back(std::make_unique<Simulator>(o));
            if (delay.count() > 0) {
                Fault slow;
                slow.kind = FaultKind::Delay;
                slow.count = -1;
                slow.delay = delay;
                sims.back()->injectFault(slow);
            }
            sims.back()->start();
            drives.push_back(std::make_unique<AB525>("127.0.0.1:" + std::to_string(sims.back()->tcpPort()),
                                                     "PowerFlex 525", "", "micro800", 1000));
            drives.back()->pollUpdate();  // connects
            drives.back()->requestBuffer();
        }
    }
};
