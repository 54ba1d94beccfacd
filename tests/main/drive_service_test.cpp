// What the service runs for its drives, against the in-process simulated drive: telemetry records
// from poll lines, the minute's drain under the logging flags, the "fault:" text, the fault-value
// resolver and the log thread's pace.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>

#include "../devices/DrivePollSupport.h"
#include "../server/LoopbackFixture.h"
#include "Utils/Config/RunFlags.h"
#include "app/DriveService.h"

using namespace devicestest;

namespace {

using DriveService = SimulatedDrive;

// Opens its own Logger on the drive's folder and asks for the whole time range, so a test sees
// what reached the log rather than what the writing Logger object holds.
std::vector<VfdLogRecord> telemetry(const std::string& ip) {
    Logger log(ip, "Logs");
    return log.getData<VfdLogRecord>(0, std::numeric_limits<std::int64_t>::max());
}

TEST(DriveRecords, TelemetryRecordTakesTheFirstValueOfEachName) {
    VFD::BufferLine line;
    line.timestampMs = 1700000000123;
    line.temperature = 4.5f;
    // "Output RPM" appears twice, with 1450 before 1, so a conversion that kept the last match
    // would give 1. "Output Current" is present but has no value, which must not leave the field
    // unset.
    line.values = {{"Output Power", 7.5f},    {"Output RPM", 1450.0f},        {"Output RPM", 1.0f},
                   {"Set Frequency", 50.0f},  {"Commanded Frequency", 49.5f}, {"Output Current", std::nullopt},
                   {"Output Voltage", 380.0f}};
    VfdLogRecord r = toVfdLogRecord(line);
    EXPECT_EQ(r.timestamp, 1700000000123);
    // The two frequencies differ on purpose: "Set Frequency" fills currentFrequencyHz and
    // "Commanded Frequency" fills commandFrequency, and equal values would hide a swap.
    EXPECT_EQ(r.currentFrequencyHz, 50.0f);
    EXPECT_EQ(r.commandFrequency, 49.5f);
    EXPECT_EQ(r.rpm, 1450.0f);
    EXPECT_EQ(r.current, 0.0f) << "an entry without a value counts 0";
    EXPECT_EQ(r.voltage, 380.0f);
    EXPECT_EQ(r.power, 7.5f);
    EXPECT_EQ(r.temperature, 4.5f);
}

TEST(DriveRecords, FaultBroadcastText) {
    // The timestamp comes first in the struct but after the value in the text. Numbers take the
    // short form, so 1e6f becomes "1e+06" and a client has to accept exponents. The two booleans
    // become 1 or 0, and the first of them is the one that marks a closed event.
    FaultEvent e{1700000000000, "hot", "Output Current", ">", 12.5f, 1e6f, true, false};
    EXPECT_EQ(faultBroadcastText("10.0.0.5", e), "fault:10.0.0.5,hot,Output Current,>,12.5,1e+06,1700000000000,1,0");
    e = {5, "Powerflex 525 Fault", "Fault Code", "=", 12, 0, true, true};
    EXPECT_EQ(faultBroadcastText("10.0.0.6", e), "fault:10.0.0.6,Powerflex 525 Fault,Fault Code,=,12,0,5,1,1");
}

TEST_F(DriveService, MinuteDrainHonoursTheFlagsAndAlwaysEmptiesTheBuffer) {
    Logger log(drive->ipAddress(), "Logs");
    // Records are written when both flags are set and a log is given. Each later row switches off
    // one of the three, so each condition is shown to be enough on its own to stop the writing.
    struct Case {
        bool logging, logDrives, withLog;
        std::size_t written;
    } cases[] = {
        {true, true, true, 2},
        {false, true, true, 0},
        {true, false, true, 0},
        {true, true, false, 0},
    };
    // The log carries over from case to case, so its size is compared with a running sum: 2 after
    // the first case and still 2 after the other three.
    std::size_t total = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.logging) + std::to_string(c.logDrives) + std::to_string(c.withLog));
        RunFlags flags;
        flags.loggingEnabled = c.logging;
        flags.logVFDs = c.logDrives;
        setOutputs(2.0f, 400.0f, 1500);
        drive->pollUpdate();
        // The clock moves by hand, so the two poll lines get timestamps exactly 20 ms apart, which
        // the check on rows[1] relies on.
        fakeSystemMs += 20;
        drive->pollUpdate();
        fakeSystemMs += 20;
        EXPECT_EQ(drainDriveBuffer(*drive, c.withLog ? &log : nullptr, flags), c.written);
        // Holds for the cases that write nothing too. Lines kept back while logging is off would
        // otherwise turn up in a later case's count.
        EXPECT_TRUE(drive->requestBuffer().empty());
        total += c.written;
        EXPECT_EQ(telemetry(drive->ipAddress()).size(), total);
    }
    auto rows = telemetry(drive->ipAddress());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].timestamp, rows[0].timestamp + 20);
    EXPECT_EQ(rows[0].current, 2.0f);
    EXPECT_EQ(rows[0].voltage, 400.0f);
    EXPECT_EQ(rows[0].rpm, 1500.0f);
    // An empty minute writes nothing.
    RunFlags flags;
    // Default flags let records through, as the outage test's drain shows, so the zero here comes
    // from the empty buffer and not from a flag.
    EXPECT_EQ(drainDriveBuffer(*drive, &log, flags), 0u);
}

// Outages one after another, as a plant sees them, while the drive serves the same values and its two fault
// conditions hold throughout: every record the minute's drain writes holds the served values whole (none is
// all zeros or partial), and no fault event closes.
TEST_F(DriveService, OutagesLeaveNoZeroOrPartialRecordAndCloseNoEvent) {
    using talvek::devsim::Fault;
    using talvek::devsim::FaultKind;
    std::vector<FaultEvent> seen;
    drive->onFaultEvent = [&](const FaultEvent& e) { seen.push_back(e); };
    // Two conditions are open before the first outage: "hot", because 2.5 is above 1.0, and the
    // fault code set on the simulator. The first poll must report both, or the later check that
    // none closed would prove nothing.
    ASSERT_TRUE(drive->addFault("hot", "Output Current", ">", 1.0f, false, "", ""));
    sim->setFault(12);
    setOutputs(2.5f, 400.0f, 1500);
    drive->pollUpdate();
    ASSERT_EQ(seen.size(), 2u);

    // Returns the injection as a function instead of doing it, so the table below can be built
    // before any outage begins. The inner lambda copies `kind`, because the parameter is gone by
    // the time it runs.
    auto exchangeFault = [&](FaultKind kind) {
        return [this, kind] {
            Fault f;
            f.kind = kind;
            f.command = 0x6F;
            f.skip = 1;
            f.count = -1;
            f.keepBytes = 1;
            sim->injectFault(f);
        };
    };
    // `begin` and `end` bracket the polls made during one outage. `losesLink` is what linkDown()
    // must say after those polls, and an empty `end` means the drive has to recover without help.
    struct Outage {
        const char* what;
        std::function<void()> begin, end;
        bool losesLink;  // the drive's own messages need no CIP connection
    } outages[] = {
        {"power cycle", [this] { sim->stop(); }, [this] { sim->start(); }, true},
        {"silence", exchangeFault(FaultKind::Hang), [this] { sim->clearFaults(); }, true},
        {"dropped CIP connections", [this] { sim->dropCipConnections(); }, [] {}, false},
        {"garbage", exchangeFault(FaultKind::ShortReply), [this] { sim->clearFaults(); }, true},
    };
    // Counts polls, starting with the one made above. Each outage adds three polls during it and
    // three after, so four outages give 1 + 4 * 6 = 25.
    std::size_t cycles = 1;
    for (const auto& o : outages) {
        SCOPED_TRACE(o.what);
        o.begin();
        for (int i = 0; i < 3; ++i) {
            fakeSystemMs += 1000;
            drive->pollUpdate();
            // Two clocks are in play: the system clock stamps the records, while the steady one is
            // moved by the link's own retry delay so that the next poll is not spent waiting.
            fakeSteadyMs = fakeSteadyMs + drive->linkRetryInMs();
        }
        EXPECT_EQ(drive->linkDown(), o.losesLink);
        o.end();
        for (int i = 0; i < 3; ++i) {
            fakeSystemMs += 1000;
            // Here the wait is passed before the poll, so that the first poll after the outage can
            // already reach the drive. The lower bound on written records counts on all three
            // recovery polls.
            fakeSteadyMs = fakeSteadyMs + drive->linkRetryInMs();
            drive->pollUpdate();
        }
        EXPECT_FALSE(drive->linkDown());
        cycles += 6;
    }
    Logger log(drive->ipAddress(), "Logs");
    RunFlags flags;
    const std::size_t written = drainDriveBuffer(*drive, &log, flags);
    // At least the first poll and three recovery polls per outage must leave a record: 1 + 3 * 4 =
    // 13. Fewer than 25 shows that some polls during outages left none, instead of a record of
    // zeros.
    EXPECT_GE(written, 1u + 3 * std::size(outages));
    EXPECT_LT(written, cycles);
    const auto rows = telemetry(drive->ipAddress());
    ASSERT_EQ(rows.size(), written);
    // toVfdLogRecord turns a missing value into 0, so a partly read line would show up here as a
    // zero in one of these fields.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.timestamp);
        EXPECT_FLOAT_EQ(r.current, 2.5f);
        EXPECT_FLOAT_EQ(r.voltage, 400.0f);
        EXPECT_FLOAT_EQ(r.rpm, 1500.0f);
    }
    for (const auto& e : seen) EXPECT_FALSE(e.ended) << e.name << " closed although it never changed";
    // Still the two events from the first poll: an outage must not report a condition a second
    // time either. The drive's own history has to agree with what the callback saw.
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(drive->recentFaultEvents(1000).size(), 2u);
}

TEST_F(DriveService, LogThreadDrainsAfterEverySixtySeconds) {
    Logger log(drive->ipAddress(), "Logs");
    RunFlags flags;
    std::vector<long long> slept;
    int minutes = 0;
    DriveThreadSeams seams;
    // Stands in for the minute's sleep: it notes the length asked for and polls once, so each
    // drain finds exactly one line and three minutes give three records.
    seams.sleep = [&](std::chrono::seconds s) {
        slept.push_back(s.count());
        drive->pollUpdate();  // what the poll thread does meanwhile
        fakeSystemMs += 1;
    };
    // True for 0, 1 and 2, then false, which ends the loop after three rounds without any real
    // waiting.
    seams.running = [&] { return minutes++ < 3; };
    runDriveLogThread(*drive, &log, flags, seams);
    EXPECT_EQ(slept, (std::vector<long long>{60, 60, 60}));
    EXPECT_EQ(telemetry(drive->ipAddress()).size(), 3u);

    int cycles = 0;
    // The last drain left the buffer empty, so these four lines come from four cycles. The sleep
    // seam still polls, so a pause between cycles would add lines and push the count past 4.
    seams.running = [&] { return cycles++ < 4; };
    runDrivePollThread(*drive, seams);
    EXPECT_EQ(drive->requestBuffer().size(), 4u) << "cycles back to back";
}

TEST_F(DriveService, ResolverTakesTheFirstDriveOfThatAddress) {
    // Built on the same simulator, so both drives share one address and the order in the vector
    // decides which one answers.
    auto second = makeDrive(*sim);
    std::vector<VFD*> drives = {drive.get(), second.get()};
    auto resolve = makeFaultValueResolver(drives);
    EXPECT_FALSE(resolve(drive->ipAddress(), "Output Current")) << "not polled yet";
    setOutputs(2.0f, 400.0f, 0);
    // The second drive now has a value and the first has none. The resolver must stay with the
    // first match and return nothing, not search on for a drive that could answer.
    second->pollUpdate();
    EXPECT_FALSE(resolve(drive->ipAddress(), "Output Current")) << "the first drive of the address answers";
    drive->pollUpdate();
    EXPECT_EQ(resolve(drive->ipAddress(), "Output Current"), 2.0f);
    // 1384 is 2.0 * 400 * 1.73, from the current and voltage set above; changing those outputs
    // changes this figure.
    EXPECT_EQ(resolve(drive->ipAddress(), "INPUT_POWER"), 1384.0f);
    EXPECT_FALSE(resolve(drive->ipAddress(), "No Such Value"));
    EXPECT_FALSE(resolve("10.1.2.3", "Output Current"));
}

TEST_F(DriveService, CreatedDrivesAndTheirLogsAreFoundByAddress) {
    std::vector<VFD*> drives;
    std::vector<Logger*> logs;
    // The simulator listens on a port of its own, so the port is part of the address, and
    // ipAddress() must give it back unchanged.
    const std::string address = "127.0.0.1:" + std::to_string(sim->tcpPort());
    createDrive(address, "PowerFlex 525", drives, logs);
    createDrive("10.1.2.3", "10.1.2.3", drives, logs);
    ASSERT_EQ(drives.size(), 2u);
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_NE(dynamic_cast<AB525*>(drives[0]), nullptr);
    EXPECT_EQ(drives[0]->ipAddress(), address);
    EXPECT_EQ(drives[1]->name(), "10.1.2.3");
    // createDrive appends to both vectors, so a drive and its log share an index. The lookup
    // returns the very pointer stored there, or null for an unknown address.
    EXPECT_EQ(findDeviceLog(logs, "10.1.2.3"), logs[1]);
    EXPECT_EQ(findDeviceLog(logs, "10.1.2.4"), nullptr);
    EXPECT_TRUE(drives[0]->readParameter(AB525GeneralParams::OUTPUT_RPM)) << drives[0]->lastError();
    // The vectors hold plain pointers, so whoever called createDrive has to delete both the drives
    // and the logs.
    for (VFD* d : drives) delete d;
    for (Logger* l : logs) delete l;
}

// Group -> rows of the initial parameter log of one drive.
std::map<std::string, std::size_t> initialRowsByGroup(const std::string& ip) {
    Logger log(ip, "Logs/Parameters");
    std::map<std::string, std::size_t> out;
    for (const auto& r : log.getData<VFD::ParamChangeRecord>(0, std::numeric_limits<std::int64_t>::max()))
        ++out[r.group];
    return out;
}

TEST_F(DriveService, InitialReadsCoverEveryDriveWhateverHowManyRunAtOnce) {
    // The reference: the fixture's drive read alone.
    initializeDrives({drive.get()}, 1);
    const auto reference = initialRowsByGroup(drive->ipAddress());
    // Guards the comparisons below: if the reference lacked these groups, drives that read nothing
    // could still match it.
    for (const char* g : {"GENERAL", "NAMEPLATE", "CHARACTERISTIC", "CONFIG", "STARTSTOP", "TIMING"})
        EXPECT_GT(reference.count(g), 0u) << g;

    // Covers one at a time, fewer at once than there are drives, more than there are drives (16
    // for 5), and a limit of 0, which must still read each drive.
    struct Case {
        std::size_t drives, atOnce;
    } cases[] = {{5, 1}, {5, 2}, {5, 16}, {3, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.drives) + " drives, " + std::to_string(c.atOnce) + " at once");
        // Each drive gets its own simulator and so its own address and parameter log. The
        // simulators are declared first, so they are destroyed last, after the drives that talk to
        // them.
        std::vector<std::unique_ptr<talvek::devsim::Simulator>> sims;
        std::vector<std::unique_ptr<AB525>> owned;
        std::vector<VFD*> drives;
        for (std::size_t i = 0; i < c.drives; ++i) {
            sims.push_back(startSimulator());
            owned.push_back(makeDrive(*sims.back()));
            drives.push_back(owned.back().get());
        }
        initializeDrives(drives, c.atOnce);
        for (VFD* d : drives) EXPECT_EQ(initialRowsByGroup(d->ipAddress()), reference) << d->ipAddress();
    }
    initializeDrives({}, 4);
}

TEST_F(DriveService, ADriveThatIsGoneLeavesTheOthersInitialReadsWhole) {
    std::uint16_t gonePort = 0;
    {
        // Started just to obtain a port; the simulator is destroyed at the end of this block,
        // which leaves an address where the drive no longer answers.
        auto gone = startSimulator();
        gonePort = gone->tcpPort();
    }
    AB525 missing("127.0.0.1:" + std::to_string(gonePort), "PowerFlex 525", "", "micro800", 1000);
    auto second = startSimulator();
    auto other = makeDrive(*second);
    // The missing drive comes first in the list, so its failed reads must not stop or shorten
    // those of the drives after it.
    initializeDrives({&missing, drive.get(), other.get()}, 2);
    const auto rows = initialRowsByGroup(drive->ipAddress());
    EXPECT_GT(rows.count("TIMING"), 0u);
    EXPECT_EQ(initialRowsByGroup(other->ipAddress()), rows);
    // A drive that never answered has only the rows held in memory.
    auto none = initialRowsByGroup(missing.ipAddress());
    // `none[g]` gives 0 for a group with no rows, while `rows.at(g)` throws if the healthy drive
    // lacks the group. The strict comparison also fails if both counts are equal.
    for (const char* g : {"GENERAL", "NAMEPLATE", "CHARACTERISTIC", "CONFIG", "STARTSTOP", "TIMING"})
        EXPECT_LT(none[g], rows.at(g)) << g;
}

TEST_F(DriveService, FaultEventsReachLoggedInClientsAsFaultTexts) {
    testsupport::TempDir serverDir;
    CommandFixture::provision(serverDir.path() / "auth.json");
    Server server(serverDir.path());
    std::ostringstream quiet;
    server.setConsole(quiet, quiet);
    const unsigned short port = LoopbackFixture::freePortForTests();
    ASSERT_TRUE(server.start("http://127.0.0.1:" + std::to_string(port)));
    _GeneralCommands::bindGeneralCommands(server);
    testsupport::WsClient admin, stranger;
    ASSERT_TRUE(admin.connect(port));
    ASSERT_TRUE(stranger.connect(port));
    ASSERT_TRUE(admin.send("login:admin,adminpw"));
    // Reading the reply here confirms the login before any fault is raised, and leaves the fault
    // text as the next message for this client.
    ASSERT_EQ(admin.read(), std::optional<std::string>("loginAck:ok,admin"));

    std::vector<VFD*> drives = {drive.get()};
    installDriveFaultHandling(drives, [&server](const std::string& text) { server.send(text); });
    // With a threshold of 1.5, the poll at 2.0 opens the event and the later poll at 0.5 closes
    // it. The texts differ in value, time and the first flag, which goes from 0 to 1.
    ASSERT_TRUE(drive->addFault("hot", "Output Current", ">", 1.5f, false, "", ""));
    const std::string ip = drive->ipAddress();
    setOutputs(2.0f, 400.0f, 0);
    drive->pollUpdate();
    EXPECT_EQ(admin.read(),
              "fault:" + ip + ",hot,Output Current,>,1.5,2," + std::to_string(fakeSystemMs.load()) + ",0,0");
    fakeSystemMs += 1000;
    setOutputs(0.5f, 400.0f, 0);
    drive->pollUpdate();
    EXPECT_EQ(admin.read(),
              "fault:" + ip + ",hot,Output Current,>,1.5,0.5," + std::to_string(fakeSystemMs.load()) + ",1,0");
    // The client that has not logged in got neither: its next message is the reply to its own command.
    ASSERT_TRUE(stranger.send("authStatus"));
    // Messages arrive in order, so a fault text sent to this client would be read here in place of
    // the reply.
    EXPECT_EQ(stranger.read(), std::optional<std::string>("authStatusAck:1,0,,0"));
    // The fault-value source now answers from the drive's latest values.
    EXPECT_EQ(FaultValueSource::lookup(ip, "Output Current"), 0.5f);
    EXPECT_FALSE(FaultValueSource::lookup("10.9.9.9", "Output Current"));
    admin.send("logout");
    admin.read(std::chrono::seconds(2));
}

}  // namespace
