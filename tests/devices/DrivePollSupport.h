#pragma once
// A PowerFlex 525 against the loopback simulator with every drive clock in the test's hands: the
// steady clock, the system clock of poll lines and records, and the pause of a suspended link.

#include <memory>
#include <vector>

#include "DevicesTestSupport.h"
#include "devices/AB525.h"
#include "devsim/simulator.hpp"

namespace devicestest {

inline std::atomic<std::int64_t> fakeSystemMs{1'700'000'000'000};
inline std::int64_t fakeSystem() { return fakeSystemMs.load(); }
inline std::vector<long long> sleeps;  // pauses asked for, in milliseconds
inline void fakeSleep(std::chrono::milliseconds d) { sleeps.push_back(d.count()); }

class SimulatedDrive : public WorkDirTest {
protected:
    void SetUp() override {
        WorkDirTest::SetUp();
        fakeSteadyMs = 1'000'000;
        fakeSystemMs = 1'700'000'000'000;
        sleeps.clear();
        VFD::setSteadyClock(fakeSteady);
        VFD::setSystemClock(fakeSystem);
        VFD::setSleeper(fakeSleep);
        sim = startSimulator();
        drive = makeDrive(*sim);
    }
    void TearDown() override {
        drive.reset();
        sim.reset();
        VFD::setSystemClock(nullptr);
        VFD::setSleeper(nullptr);
        WorkDirTest::TearDown();
    }

    static std::unique_ptr<talvek::devsim::Simulator> startSimulator() {
        talvek::devsim::Options o;
        o.kind = talvek::devsim::DeviceKind::Drive;
        auto s = std::make_unique<talvek::devsim::Simulator>(o);
        s->start();
        return s;
    }
    static std::unique_ptr<AB525> makeDrive(talvek::devsim::Simulator& s) {
        return std::make_unique<AB525>("127.0.0.1:" + std::to_string(s.tcpPort()), "PowerFlex 525", "", "micro800",
                                       1000);
    }

    // Live outputs of the simulated drive in display units (parameters 3, 4 and 15).
    void setOutputs(float amps, float volts, float rpm) {
        sim->setParameter(3, static_cast<std::int16_t>(amps * 100));
        sim->setParameter(4, static_cast<std::int16_t>(volts * 10));
        sim->setParameter(15, static_cast<std::int16_t>(rpm));
    }

    // The rows of a read of the GENERAL row at that position in the poll order fail with a CIP error.
    void failGeneralRead(int position, int cycles = 1) {
        talvek::devsim::Fault f;
        f.kind = talvek::devsim::FaultKind::CipStatus;
        f.service = 0x0E;
        f.generalStatus = 0x05;
        f.skip = position;
        f.count = cycles;
        sim->injectFault(f);
    }

    std::unique_ptr<talvek::devsim::Simulator> sim;
    std::unique_ptr<AB525> drive;
};

}  // namespace devicestest
