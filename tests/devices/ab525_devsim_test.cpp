// The driver against the loopback device simulator: parameters, control, the fault code, CIP
// errors, and the faults plants see (power cycle, cable pull, a peer that answers garbage).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "DevicesTestSupport.h"
#include "devices/AB525.h"
#include "devsim/simulator.hpp"

using namespace devicestest;
using namespace talvek::devsim;

namespace {

// Runs the AB525 driver against a device simulator over loopback TCP and checks both ends: what
// the driver returns, prints and says of its link, and what the simulator stored or received. The
// fixture builds the simulator first, as the driver's address needs its port. Tests of lost links
// install the hand-moved steady clock, break the peer, see calls fail, then move the clock to the
// end of the pause and see the next call reconnect. WorkDirTest puts the steady clock back
// afterwards.
class Loopback : public WorkDirTest {
protected:
    void SetUp() override {
        WorkDirTest::SetUp();
        Options o;
        o.kind = DeviceKind::Drive;
        sim = std::make_unique<Simulator>(o);
        sim->start();
        gateway = "127.0.0.1:" + std::to_string(sim->tcpPort());
        drive = std::make_unique<AB525>(gateway, "PowerFlex 525", "", "micro800", 1000);
    }
    // The driver goes while its peer still runs, and the base class comes last because it restores
    // the console streams and deletes the working directory, which both objects may still use.
    void TearDown() override {
        drive.reset();
        sim.reset();
        WorkDirTest::TearDown();
    }

    // Every non-virtual row of the six drive groups.
    std::vector<VFD::Parameter> driveRows() const {
        std::vector<VFD::Parameter> rows;
        for (auto* g : drive->groups)
            for (const auto& r : g->parameters)
                if (!r.isVirtual) rows.push_back(r);
        return rows;
    }

    std::unique_ptr<Simulator> sim;
    std::string gateway;
    std::unique_ptr<AB525> drive;
};

}  // namespace

TEST_F(Loopback, ReadsEveryDriveBackedParameter) {
    ASSERT_TRUE(drive->connect());
    EXPECT_TRUE(drive->isConnected());
    const auto rows = driveRows();
    ASSERT_EQ(rows.size(), 6u + 15u + 32u + 7u + 5u + 4u);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto stored = sim->parameter(r.number);
        ASSERT_TRUE(stored) << "the simulated drive lacks parameter " << r.number;
        auto value = drive->readParameter(r);
        ASSERT_TRUE(value) << drive->lastError();
        // The simulator holds raw integers and the driver divides by the row's scale: a raw 125 at
        // scale 10 reads as 12.5.
        EXPECT_FLOAT_EQ(*value, static_cast<float>(*stored) / r.scale);
    }
    // The simulator saw each request exactly as built, unconnected and unwrapped.
    auto requests = sim->requests();
    std::size_t reads = 0;
    for (const auto& q : requests) {
        // Entries without CIP bytes are not parameter reads and stay out of the count. The list
        // was copied before requestGroup below, so exactly one request per row is expected.
        if (q.cip.empty()) continue;
        ++reads;
        EXPECT_FALSE(q.connected);
        EXPECT_FALSE(q.unconnectedSend);
        EXPECT_EQ(q.service, 0x0E);
    }
    EXPECT_EQ(reads, rows.size());
    // Through the group read as well, virtual rows from memory.
    auto general = drive->requestGroup("GENERAL");
    ASSERT_EQ(general.size(), 13u);
    EXPECT_EQ(general[6].value, 3.82f);
    EXPECT_TRUE(general[0].value.has_value());
}

TEST_F(Loopback, WritesOneParameterAndSeesItBack) {
    ASSERT_TRUE(drive->writeParameter(AB525StartStopParams::START_BOOST, 12.5f, true));
    EXPECT_EQ(sim->parameter(531), 125);
    EXPECT_EQ(drive->readParameter(AB525StartStopParams::START_BOOST), 12.5f);
    auto requests = sim->requests();
    bool seen = false;
    // The value travels scaled and low byte first: 12.5 becomes 125, sent as 7D 00, and parameter
    // 531 is 0x0213, sent as 13 02.
    for (const auto& q : requests)
        if (q.cip == hex("10 04 20 93 25 00 13 02 30 09 7D 00")) seen = true;
    EXPECT_TRUE(seen);
    // A logic preset above 32767 comes back as written: the row's minimum is 0, its word unsigned.
    ASSERT_TRUE(drive->writeParameter(AB525TimingParams::STP_LOGIC[2], 40000.0f, true));
    // The simulator returns a signed 16-bit number, so 40000 shows up as 40000 - 65536 = -25536;
    // the driver has to read the same bits as unsigned.
    EXPECT_EQ(sim->parameter(182), static_cast<std::int16_t>(-25536)) << "the same 16 bits on the wire";
    EXPECT_EQ(drive->readParameter(AB525TimingParams::STP_LOGIC[2]), 40000.0f);
    EXPECT_EQ(countLines(takeOut(), "Writing parameter 531 (Start Boost) with value 125"), 1);
}

TEST_F(Loopback, CipErrorStatusIsAnAnswer) {
    // Output current is computed by the drive: the set is refused with "not settable".
    EXPECT_FALSE(drive->writeParameter(AB525GeneralParams::OUTPUT_CURRENT, 1.0f, true));
    EXPECT_EQ(drive->lastError(), "CIP error status 0xe");
    EXPECT_FALSE(drive->linkDown());
    EXPECT_TRUE(drive->isConnected());

    Fault f;
    f.kind = FaultKind::CipStatus;
    f.service = 0x0E;
    f.generalStatus = 0x05;
    f.extendedStatus = {0x1234};
    // The fault is used up by one matching request, which is why the second read succeeds without
    // clearFaults. Service 0x0E limits it to reads. The extended status does not appear in the
    // error text.
    sim->injectFault(f);
    EXPECT_FALSE(drive->readParameter(AB525GeneralParams::OUTPUT_RPM));
    EXPECT_EQ(drive->lastError(), "CIP error status 0x5");
    EXPECT_FALSE(drive->linkDown());
    EXPECT_TRUE(drive->readParameter(AB525GeneralParams::OUTPUT_RPM));  // the next exchange starts afresh
    EXPECT_EQ(countLines(takeErr(), "] CIP error status 0x"), 2);
}

TEST_F(Loopback, StartReverseStopAndResetChangeTheDrive) {
    drive->toggleControlBar(true);
    drive->setSpeed(30.5f);
    ASSERT_TRUE(drive->startDrive()) << drive->lastError();
    DriveState st = sim->driveState();
    EXPECT_TRUE(st.running);
    // The reference is held in hundredths: 30.5 is stored as 3050 and read back below as 30.5.
    EXPECT_EQ(st.speedReference, 3050);
    EXPECT_TRUE(drive->motorOn());
    EXPECT_EQ(drive->readParameter(AB525GeneralParams::COMMAND_FREQ), 30.5f);
    EXPECT_GT(*drive->readParameter(AB525GeneralParams::OUTPUT_RPM), 0.0f);

    ASSERT_TRUE(drive->setDirection(false));
    EXPECT_FALSE(sim->driveState().forward);
    EXPECT_EQ(drive->virtualValue("GENERAL", "Motor Direction"), 0.0f);
    ASSERT_TRUE(drive->setDirection(true));
    EXPECT_TRUE(sim->driveState().forward);

    ASSERT_TRUE(drive->stopDrive(false));
    EXPECT_FALSE(sim->driveState().running);
    EXPECT_FALSE(drive->motorOn());
    EXPECT_EQ(drive->readParameter(AB525GeneralParams::OUTPUT_RPM), 0.0f);

    // A tripped drive reports its code; a reset clears it.
    sim->setFault(12);
    EXPECT_EQ(drive->readFaultCode(), 12);
    ASSERT_TRUE(drive->resetDrive());
    EXPECT_EQ(sim->driveState().faultCode, 0);
    EXPECT_EQ(drive->readFaultCode(), 0);
    // Eleven distinct blocks went out, each accepted by the drive in order.
    EXPECT_EQ(sim->driveState().pcccWrites.size(), 6u + 2u + 6u + 6u);
}

TEST_F(Loopback, FaultCodeOnlyWhenTheFaultStatusIsZero) {
    EXPECT_EQ(drive->readFaultCode(), 0);
    sim->setFault(7);
    EXPECT_EQ(drive->readFaultCode(), 7);
    // Fault 7 from above has not been reset, yet a non-zero parameter 394 makes readFaultCode
    // return 0, so a 0 covers both no fault and a code held back.
    sim->setParameter(394, 3);
    EXPECT_EQ(drive->readFaultCode(), 0);
}

TEST_F(Loopback, PeerFaultsLeaveTheDriveUsable) {
    fakeSteadyMs = 10'000'000;
    VFD::setSteadyClock(fakeSteady);
    struct Case {
        const char* what;
        Fault fault;
        const char* error;
        bool linkFailure;
    };
    Fault shortReply;
    shortReply.kind = FaultKind::ShortReply;
    shortReply.service = 0x0E;
    // Three bytes is one less than the shortest CIP reply header, so the driver cannot take it as
    // an answer and treats the link as lost, unlike a CIP error status.
    shortReply.keepBytes = 3;
    Fault drop;
    drop.kind = FaultKind::DropMidReply;
    drop.command = 0x6F;
    drop.keepBytes = 30;
    Fault close;
    close.kind = FaultKind::Close;
    close.command = 0x6F;
    Fault encap;
    encap.kind = FaultKind::EncapStatus;
    encap.command = 0x6F;
    encap.encapStatus = 0x65;
    const Case cases[] = {
        {"short reply", shortReply, "CIP response too short", true},
        {"dropped mid-reply", drop, "raw CIP read failed: ", true},
        {"closed without reply", close, "raw CIP read failed: ", true},
        {"encapsulation error", encap, "raw CIP read failed: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A good read first, so that each fault hits a link that is up; that success also resets
        // the back-off, so the pause starts at 1000 ms in every case.
        ASSERT_TRUE(drive->readParameter(AB525GeneralParams::OUTPUT_CURRENT)) << drive->lastError();
        sim->injectFault(c.fault);
        EXPECT_FALSE(drive->readParameter(AB525GeneralParams::OUTPUT_CURRENT));
        EXPECT_EQ(drive->lastError().rfind(c.error, 0), 0u) << drive->lastError();
        EXPECT_EQ(drive->linkDown(), c.linkFailure);
        EXPECT_EQ(drive->isConnected(), !c.linkFailure);
        // Exactly the first pause; with less, the next read would be turned away without reaching
        // the simulator.
        fakeSteadyMs += 1000;
        ASSERT_TRUE(drive->readParameter(AB525GeneralParams::OUTPUT_CURRENT)) << drive->lastError();
        EXPECT_FALSE(drive->linkDown());
        sim->clearFaults();
    }
}

TEST_F(Loopback, PowerCycleBacksOffTo300SecondsAndRecovers) {
    fakeSteadyMs = 10'000'000;
    VFD::setSteadyClock(fakeSteady);
    sim->setRefuse(RefuseMode::Refuse);
    // The pause doubles from one second until 256000 would become 512000, where it is held at
    // 300000; the repeated last entry shows that it stays there.
    const long long delays[] = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000, 300000};
    for (long long delay : delays) {
        // Each round makes three calls, but only this one tries to connect. The read after it and
        // the write one millisecond before the pause ends are turned away, and the last
        // millisecond lets the next round's first call through. That is why 33 calls leave 11
        // connection lines.
        EXPECT_FALSE(drive->readParameter(AB525GeneralParams::OUTPUT_CURRENT));
        EXPECT_EQ(drive->lastError(), "connect failed: PLCTAG_ERR_BAD_GATEWAY");
        EXPECT_EQ(drive->linkRetryDelayMs(), delay);
        // While suspended not even a connection is tried.
        EXPECT_FALSE(drive->readParameter(AB525GeneralParams::OUTPUT_CURRENT));
        fakeSteadyMs += delay - 1;
        EXPECT_FALSE(drive->writeParameter(AB525StartStopParams::STOP_MODE, 1, false));
        fakeSteadyMs += 1;
    }
    std::string console = takeOut();
    EXPECT_EQ(countLines(console, "Connecting to Powerflex 525 at " + gateway), 11);
    std::string errors = takeErr();
    EXPECT_EQ(countLines(errors, "[AB525 " + gateway + "] connect failed: PLCTAG_ERR_BAD_GATEWAY"), 11);
    // Announced once per outage, with the first pause of 1000 ms, however far the pause grows
    // later.
    EXPECT_EQ(countLines(errors, "unreachable"), 1);
    EXPECT_EQ(countLines(errors, "[VFD " + gateway +
                                     "] unreachable, pausing polling for 1000 ms (connect failed: "
                                     "PLCTAG_ERR_BAD_GATEWAY)"),
              1);

    sim->setRefuse(RefuseMode::None);
    EXPECT_TRUE(drive->readParameter(AB525GeneralParams::OUTPUT_CURRENT)) << drive->lastError();
    EXPECT_FALSE(drive->linkDown());
    EXPECT_EQ(drive->linkRetryDelayMs(), 0);
    console = takeOut();
    EXPECT_EQ(countLines(console, "[VFD " + gateway + "] reconnected"), 1);
    EXPECT_EQ(countLines(takeErr(), "unreachable"), 0);
}

TEST_F(Loopback, ADriveThatStopsAnsweringIsSuspendedForASecondAndComesBack) {
    // The drive's own time-out on the wire is real; the suspension after it runs on a clock the test moves.
    fakeSteadyMs = 10'000'000;
    VFD::setSteadyClock(fakeSteady);
    ASSERT_TRUE(drive->readParameter(AB525GeneralParams::OUTPUT_CURRENT));
    Fault hang;
    hang.kind = FaultKind::Hang;
    // A count of -1 keeps the fault in force for request after request until clearFaults.
    hang.count = -1;
    sim->injectFault(hang);

    // Measured with the real clock, as fakeSteadyMs stands still while the driver waits for the
    // reply.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(drive->readParameter(AB525GeneralParams::OUTPUT_CURRENT));
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_LT(waited, std::chrono::seconds(5));  // bounded by the drive's own timeout, never a hang
    EXPECT_EQ(drive->lastError().rfind("raw CIP read failed: PLCTAG_ERR_", 0), 0u) << drive->lastError();
    EXPECT_TRUE(drive->linkDown());
    EXPECT_FALSE(drive->isConnected());

    // Suspended for a second: no request leaves, up to its last millisecond.
    const std::size_t recorded = sim->requestCount();
    EXPECT_FALSE(drive->readParameter(AB525GeneralParams::OUTPUT_CURRENT));
    fakeSteadyMs += 999;
    EXPECT_TRUE(drive->linkSuspended());
    EXPECT_FALSE(drive->readParameter(AB525GeneralParams::OUTPUT_CURRENT));
    EXPECT_EQ(sim->requestCount(), recorded);

    // Cleared before the last millisecond passes, so the first attempt after the pause meets a
    // peer that answers again.
    sim->clearFaults();
    fakeSteadyMs += 1;
    EXPECT_FALSE(drive->linkSuspended());
    auto value = drive->readParameter(AB525GeneralParams::OUTPUT_CURRENT);
    ASSERT_TRUE(value) << drive->lastError();
    EXPECT_FALSE(drive->linkDown());

    const std::string errors = takeErr();
    EXPECT_EQ(
        countLines(errors, "[VFD " + gateway + "] unreachable, pausing polling for 1000 ms (raw CIP read failed: "), 1);
    const std::string console = takeOut();
    EXPECT_EQ(countLines(console, "[VFD " + gateway + "] reconnected"), 1);
    // One connection for the first read and one after the pause, since the time-out dropped the
    // first.
    EXPECT_EQ(countLines(console, "Connecting to Powerflex 525 at " + gateway), 2);
}
