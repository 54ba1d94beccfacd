// The controller class against a simulated Logix controller: directory, typed reads, tracking
// through the record log, show names, failure texts and controller fault rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <chrono>
#include <cmath>
#include <thread>

#include "DevicesTestSupport.h"
#include "devices/PLC.h"
#include "devsim/simulator.hpp"

using namespace devicestest;
using namespace talvek::devsim;

namespace {

// Runs the PLC class against an in-process simulator whose tag table is given here, and a few
// checks of pure string work without one. Each simulator test gets a started Simulator, a Logger
// and a PLC joined by one gateway string. Values go in through setTagData and come out through a
// typed read or a poll cycle, which also fills the latest values, the log buffer and the fault
// events. A restart is played by destroying the PLC, usually with its Logger, and building new
// ones over the same log folder, so whatever survives came from disk. Outages are played by
// stopping the simulator or injecting faults.
const char* kSymbols = R"({"directoryPageSize": 3, "tags": [
  {"name": "Flag", "type": "BOOL", "value": true},
  {"name": "Small", "type": "SINT", "value": -5},
  {"name": "Word16", "type": "INT", "value": -1234},
  {"name": "Count", "type": "DINT", "value": -70000},
  {"name": "Big", "type": "LINT", "value": -5000000000},
  {"name": "USmall", "type": "USINT", "value": 250},
  {"name": "UWord", "type": "UINT", "value": 65000},
  {"name": "UCount", "type": "UDINT", "value": 4000000000},
  {"name": "UBig", "type": "ULINT", "value": 9000000000},
  {"name": "Speed", "type": "REAL", "value": 30.5},
  {"name": "Precise", "type": "LREAL", "value": 0.1},
  {"name": "B", "type": "BYTE", "value": 200},
  {"name": "W", "type": "WORD", "value": 60000},
  {"name": "DW", "type": "DWORD", "value": 3000000000},
  {"name": "LW", "type": "LWORD", "value": 7000000000},
  {"name": "Counts", "type": "DINT", "dims": [4], "value": [11, 2, 3, 4]},
  {"name": "Recipe", "type": "STRUCT", "template": 4046, "handle": 4660, "data": "0a0b0c0d"},
  {"name": "Odd", "typeWord": 224, "data": "00"},
  {"name": "a&b=c", "type": "DINT", "value": 9}]})";

// Simulator, log and controller are built anew for each test. The controller gets a raw pointer to
// the log, which the fixture owns, so the members depend on each other in the order sim, log, plc.
class PlcSim : public WorkDirTest {
protected:
    void SetUp() override {
        WorkDirTest::SetUp();
        Options o;
        o.kind = DeviceKind::Logix;
        o.logix = parseSymbolTable(kSymbols);
        sim = std::make_unique<Simulator>(o);
        sim->start();
        // The port is read after start(). Tests that stop and restart the simulator keep using
        // this string, so they rely on the port staying the same across a restart.
        gateway = "127.0.0.1:" + std::to_string(sim->tcpPort());
        plc = makePlc();
    }
    void TearDown() override {
        // Reverse order of dependence: the controller holds a raw pointer to the log and talks to
        // the simulator, so it goes first.
        plc.reset();
        log.reset();
        sim.reset();
        WorkDirTest::TearDown();
    }
    // Has a side effect besides its result: it replaces the fixture's log. Calling it again acts
    // as a restart, because the new Logger has the same gateway and folder and so finds what the
    // earlier one wrote. The simulator is untouched and keeps its values and faults.
    std::unique_ptr<PLC> makePlc(int timeoutMs = 1000) {
        auto p = std::make_unique<PLC>(gateway, "1769-L32E", "1,0", "controllogix", timeoutMs);
        log = std::make_unique<Logger>(gateway, "Logs");
        p->setLogger(log.get());
        return p;
    }
    // Requests that carried a tag name in their symbolic path.
    bool requestedName(const std::string& name) const {
        for (const auto& r : sim->requests()) {
            std::string s(r.cip.begin(), r.cip.end());
            // A plain substring search over the raw request bytes. A short name also matches
            // inside a longer one, as "Count" does in "Counts", so a negative check needs a name
            // that no other requested tag contains.
            if (s.find(name) != std::string::npos) return true;
        }
        return false;
    }

    std::unique_ptr<Simulator> sim;
    std::string gateway;
    std::unique_ptr<Logger> log;
    std::unique_ptr<PLC> plc;
};

class PlcOffline : public WorkDirTest {};

// setClock is static, so the replacement clock reaches every Logger, including ones made later.
// The destructor takes it out again even when a failed ASSERT leaves the test early, so it cannot
// leak into the next test.
struct LoggerClock {
    explicit LoggerClock(Logger::ClockFn clock) { Logger::setClock(clock); }
    ~LoggerClock() { Logger::setClock(nullptr); }
};

// Epoch milliseconds that move only when the controller receives a request: a time read just after
// a reply is later than every request sent before it.
constexpr std::int64_t kRequestClockBase = 1'700'000'000'000;
// Must be set before requestClock is installed, as the clock dereferences it unchecked. The
// LoggerClock guard in the test body is gone before TearDown destroys the simulator, so the clock
// is not called on a dead one.
Simulator* requestClockSim = nullptr;
std::int64_t requestClock() { return kRequestClockBase + static_cast<std::int64_t>(requestClockSim->requestCount()); }

}  // namespace

// An empty path drops the whole path attribute instead of leaving "path=" behind, and the
// directory string carries no elem_count. The display name equals the given name until it is
// changed.
TEST_F(PlcOffline, TagAndDirectoryStrings) {
    PLC p("10.0.0.5", "L32", "1,0", "controllogix", 5000);
    EXPECT_EQ(p.buildAttributes("Motor.Speed"),
              "protocol=ab-eip&gateway=10.0.0.5&path=1,0&plc=controllogix&elem_count=1&name=Motor.Speed");
    EXPECT_EQ(p.directoryAttributes(), "protocol=ab-eip&gateway=10.0.0.5&path=1,0&plc=controllogix&name=@tags");
    PLC q("10.0.0.6", "L32", "", "micro800", 5000);
    EXPECT_EQ(q.buildAttributes("X"), "protocol=ab-eip&gateway=10.0.0.6&plc=micro800&elem_count=1&name=X");
    EXPECT_EQ(q.name(), "L32");
    EXPECT_EQ(q.showName(), "L32");
    EXPECT_EQ(q.ipAddress(), "10.0.0.6");
}

// Array words gain "[]" after the base name, whether the high byte is 0x20 or 0x40. An unknown
// base prints as hex without leading zeros and without "[]", so 0x20E0 and 0x00E0 give the same
// text. Zero gives an empty name.
TEST_F(PlcOffline, TypeNames) {
    const std::pair<std::uint16_t, const char*> cases[] = {
        {0x00C4, "DINT"}, {0x20C4, "DINT[]"},    {0x40CA, "REAL[]"},    {0x8FCE, "STRUCT"},
        {0x00C1, "BOOL"}, {0x00E0, "TYPE 0xe0"}, {0x20E0, "TYPE 0xe0"}, {0x0005, "TYPE 0x5"},
        {0, ""},          {0x00D4, "LWORD"},
    };
    for (const auto& [word, name] : cases) EXPECT_EQ(PLC::typeName(word), name) << std::hex << word;
}

// Nineteen tags at three to a page need seven pages, the last holding one entry. Index 15 falls on
// the sixth page, so finding "Counts" there shows that the order holds across page joins. The
// count includes "a&b=c": a name that cannot be read is still listed.
TEST_F(PlcSim, BrowsesEveryPageOfTheDirectory) {
    auto names = plc->printTags(false);
    ASSERT_EQ(names.size(), 19u) << plc->lastError();
    EXPECT_EQ(names.front(), "Flag");
    EXPECT_EQ(names[15], "Counts");
    EXPECT_EQ(plc->tagType("Counts"), "DINT[]");
    EXPECT_EQ(plc->tagType("Recipe"), "STRUCT");
    EXPECT_EQ(plc->tagType("Speed"), "REAL");
    EXPECT_EQ(plc->tagType("Nope"), "");
    EXPECT_EQ(plc->availableTags(), names);
}

TEST_F(PlcSim, ReadsEveryAtomicType) {
    struct Case {
        const char* tag;
        double value;
        const char* type;
    };
    // The values are compared exactly as doubles. That works for the 64-bit integers too, since
    // these stay far below 2^53, above which a double starts to skip integers. An array read by
    // its bare name gives its first element, here 11.
    const Case cases[] = {
        {"Flag", 1.0, "BOOL"},
        {"Small", -5, "SINT"},
        {"Word16", -1234, "INT"},
        {"Count", -70000, "DINT"},
        {"Big", -5000000000.0, "LINT"},
        {"USmall", 250, "USINT"},
        {"UWord", 65000, "UINT"},
        {"UCount", 4000000000.0, "UDINT"},
        {"UBig", 9000000000.0, "ULINT"},
        {"Speed", 30.5, "REAL"},
        {"Precise", 0.1, "LREAL"},
        {"B", 200, "BYTE"},
        {"W", 60000, "WORD"},
        {"DW", 3000000000.0, "DWORD"},
        {"LW", 7000000000.0, "LWORD"},
        {"Counts", 11, "DINT[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        auto v = plc->readTagTyped(c.tag);
        ASSERT_TRUE(v) << plc->lastError();
        EXPECT_EQ(v->value, c.value);
        EXPECT_EQ(v->typeName, c.type);
    }
    // A REAL is its float widened, not the decimal.
    ASSERT_TRUE(sim->setTagData("Speed", hex("cd cc 8c 3f")));
    EXPECT_EQ(plc->readTagTyped("Speed")->value, static_cast<double>(1.1f));
    // Only bit 0 of a BOOL counts.
    ASSERT_TRUE(sim->setTagData("Flag", hex("fe")));
    EXPECT_EQ(plc->readTagTyped("Flag")->value, 0.0);
}

// Two kinds of refusal. "Nope" and "a&b=c" are turned down by name and must not appear in any
// request, while "Recipe" and "Odd" are found in the directory and turned down by their type.
TEST_F(PlcSim, RefusedReadsSetTheirTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {"Nope", "Unknown tag 'Nope' (not in the controller's tag directory)"},
        {"Recipe", "Tag 'Recipe' is a structure, not a scalar"},
        {"Odd", "Tag 'Odd' has unsupported type TYPE 0xe0"},
        // In the directory, but such a name never reaches an attribute string.
        {"a&b=c", "Unknown tag 'a&b=c' (not in the controller's tag directory)"},
    };
    for (const auto& [tag, text] : cases) {
        SCOPED_TRACE(tag);
        EXPECT_FALSE(plc->readTagTyped(tag));
        EXPECT_EQ(plc->lastError(), text);
    }
    EXPECT_FALSE(requestedName("Nope"));
    EXPECT_FALSE(requestedName("a&b"));
}

TEST_F(PlcSim, UnknownTagRightAfterStartReadsTheDirectoryFirst) {
    // Clearing the record first means the requests counted below can only come from the failed
    // read. No test line calls printTags, so the 19 names known afterwards were fetched by that
    // read itself.
    sim->clearRequests();
    EXPECT_FALSE(plc->readTagTyped("Missing"));
    EXPECT_EQ(plc->lastError(), "Unknown tag 'Missing' (not in the controller's tag directory)");
    EXPECT_GT(sim->requestCount(), 0u);
    EXPECT_EQ(plc->availableTags().size(), 19u);
}

// In an attribute string '&' separates the pairs and '=' splits key from value, so "x&name=Speed"
// would add a second name attribute and could address another tag. Colons, dots and brackets must
// stay allowed, since program scopes, members and array elements need them.
TEST_F(PlcSim, ControlCharactersAndSeparatorsNeverCreateATag) {
    for (const std::string& bad :
         {std::string("x&name=Speed"), std::string("a=b"), std::string("t\x01"), std::string("t\n")}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(PLC::safeTagName(bad));
        EXPECT_FALSE(plc->isReachable(bad));
        EXPECT_NE(plc->lastError().find("Unknown tag"), std::string::npos);
    }
    EXPECT_TRUE(PLC::safeTagName("Program:Main.Speed[2]"));
    EXPECT_TRUE(plc->isReachable("Speed"));
}

// Losing the controller must not lose what is known: the failed refresh returns the old 19 names
// and their types still resolve, while the error is reported both in lastError and on the console.
// rfind(text, 0) == 0 is a starts-with check.
TEST_F(PlcSim, FailedRefreshKeepsThePreviousDirectory) {
    ASSERT_EQ(plc->printTags(false).size(), 19u);
    sim->setRefuse(RefuseMode::Refuse);
    sim->stop();
    auto names = plc->printTags(true);
    EXPECT_EQ(names.size(), 19u);
    EXPECT_EQ(plc->tagType("Speed"), "REAL");
    EXPECT_EQ(plc->lastError().rfind("Failed to ", 0), 0u) << plc->lastError();
    EXPECT_NE(plc->lastError().find("tag list"), std::string::npos);
    EXPECT_NE(takeErr().find("[PLC " + gateway + "] unreachable (Failed to "), std::string::npos);
}

// The counterpart of a failed refresh: with no earlier directory to fall back on, the list is
// empty and a typed read fails as well.
TEST_F(PlcSim, UnreachableControllerGivesNoNames) {
    sim->stop();
    EXPECT_TRUE(plc->printTags(false).empty());
    EXPECT_EQ(plc->lastError().rfind("Failed to ", 0), 0u);
    EXPECT_FALSE(plc->readTagTyped("Speed"));
}

TEST_F(PlcSim, ReadFailureKeepsTheHandleAndRecovers) {
    ASSERT_TRUE(plc->readTagTyped("Count"));
    Fault f;
    f.kind = FaultKind::CipStatus;
    f.generalStatus = 0x05;
    // Each fault fires once. Arming one for each of two services makes the next read fail
    // whichever of them it uses, and the read after it succeeds again.
    f.count = 1;
    f.service = 0x4C;
    sim->injectFault(f);
    f.service = 0x52;
    sim->injectFault(f);
    EXPECT_FALSE(plc->readTagTyped("Count"));
    EXPECT_EQ(plc->lastError().rfind("Failed to read tag 'Count': ", 0), 0u) << plc->lastError();
    auto v = plc->readTagTyped("Count");
    ASSERT_TRUE(v) << plc->lastError();
    EXPECT_EQ(v->value, -70000);
}

// Draining empties the buffer, so the second drain holds only what the second cycle read: Speed
// alone, because Count was untracked. Ghost yields no value and no request, yet stays tracked and
// comes back after the restart, since being tracked does not depend on ever having been read.
TEST_F(PlcSim, TracksPollsAndLogsSamples) {
    plc->trackTag("Speed");
    plc->trackTag("Count");
    plc->trackTag("Ghost");  // not in the directory: skipped every poll
    EXPECT_EQ(plc->trackedTags(), (std::vector<std::string>{"Speed", "Count", "Ghost"}));
    EXPECT_FALSE(plc->latestTagValue("Speed"));
    plc->readAllParameters();
    EXPECT_EQ(plc->latestTagValue("Speed"), 30.5f);
    EXPECT_EQ(plc->latestTagValue("Count"), -70000.0f);
    EXPECT_FALSE(plc->latestTagValue("Ghost"));
    EXPECT_FALSE(requestedName("Ghost"));
    auto samples = plc->latestTagValues();
    ASSERT_EQ(samples.size(), 2u);
    for (const auto& s : samples) EXPECT_EQ(s.typeName, s.tag == "Speed" ? "REAL" : "DINT");
    auto drained = log->drainTagBuffer();
    ASSERT_EQ(drained.size(), 2u);
    EXPECT_LE(drained[0].timestamp, drained[1].timestamp);  // each stamped at its own read
    plc->untrackTag("Count");
    ASSERT_TRUE(sim->setTagData("Speed", hex("00 00 20 41")));
    plc->readAllParameters();
    EXPECT_EQ(plc->latestTagValue("Speed"), 10.0f);
    drained = log->drainTagBuffer();
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(drained[0].tag, "Speed");

    // The tracked set survives a restart through the tag log.
    plc.reset();
    log.reset();
    plc = makePlc();
    auto tracked = plc->trackedTags();
    std::sort(tracked.begin(), tracked.end());
    EXPECT_EQ(tracked, (std::vector<std::string>{"Ghost", "Speed"}));
}

// Stands still until a test stores a new value, so a track, its samples and an untrack can all
// share one millisecond.
std::atomic<std::int64_t> plcClockMs{0};
std::int64_t plcClock() { return plcClockMs.load(); }

// An untrack is final after a restart whatever the clock did: set back below the track's time
// (no real-time clock before time sync), or standing still so that a buffered sample shares the
// untrack's millisecond. The minute's flush after the untrack adds no sample of the tag.
TEST_F(PlcSim, UntrackSurvivesRestartWhateverTheClock) {
    struct Case {
        const char* name;
        std::int64_t untrackAt;
        bool flushBeforeUntrack;
    };
    constexpr std::int64_t kTrackAt = 1'700'000'100'000;
    // The first case flushes the sample, then untracks exactly one day (86,400,000 ms) before the
    // track time, so sorting by time would put the untrack first. In the second, sample and
    // untrack have equal times and the sample is still in memory, so only file order can tell
    // which came last.
    const Case cases[] = {
        {"clock set back before the track", kTrackAt - 86'400'000, true},
        {"sample of the same millisecond still buffered", kTrackAt, false},
    };
    LoggerClock clockGuard(&plcClock);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case counts rows over the whole file, so rows of the previous case would spoil the
        // count of Speed samples.
        std::filesystem::remove_all("Logs");
        plc = makePlc();
        plcClockMs = kTrackAt;
        plc->trackTag("Speed");
        plc->trackTag("Count");
        plc->readAllParameters();
        ASSERT_EQ(plc->latestTagValue("Speed"), 30.5f) << plc->lastError();
        if (c.flushBeforeUntrack) {
            // Two tags were tracked and each was read once. The result of two shows that only the
            // samples were waiting in the buffer, not the track markers.
            EXPECT_EQ(log->flushTagBuffer(true), 2u);
        }
        plcClockMs = c.untrackAt;
        plc->untrackTag("Speed");
        plc->readAllParameters();  // reads Count only
        EXPECT_GT(log->flushTagBuffer(true), 0u);

        const auto rows = log->getAllData<Logger::TagRecord>();
        // rows.size() means "not found". The loop keeps the last inactive row of Speed, and rows
        // are compared by position because their times may run backwards here.
        std::size_t marker = rows.size();
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].tag == "Speed" && !rows[i].active) marker = i;
        ASSERT_LT(marker, rows.size());
        EXPECT_EQ(rows[marker].timestamp, c.untrackAt);
        std::size_t speedSamples = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // Track and untrack rows carry the value zero, while the one real sample of Speed is
            // 30.5, so a non-zero value marks a sample. This would not work for a tag that really
            // reads zero.
            if (rows[i].tag != "Speed" || rows[i].value == 0.0f) continue;
            ++speedSamples;
            EXPECT_LT(i, marker) << "a sample of Speed follows its untrack";
        }
        EXPECT_EQ(speedSamples, 1u) << "the sample taken while tracked is kept";

        plc.reset();
        log.reset();
        plc = makePlc();
        EXPECT_EQ(plc->trackedTags(), std::vector<std::string>{"Count"});
    }
}

// Tracking lives in the log, so without setLogger a trackTag call leaves nothing behind and a poll
// cycle has nothing to read.
TEST_F(PlcSim, WithoutATagLogNothingIsTracked) {
    PLC bare(gateway, "L", "1,0", "controllogix", 1000);
    bare.trackTag("Speed");
    EXPECT_TRUE(bare.trackedTags().empty());
    bare.readAllParameters();
    EXPECT_TRUE(bare.latestTagValues().empty());
    EXPECT_FALSE(bare.latestTagValue("Speed"));
}

// The latest change wins, and the name is kept byte for byte, including its trailing space.
TEST_F(PlcSim, ShowNameSurvivesARestart) {
    plc->changeShowName("Line 1");
    plc->changeShowName("Line 2 ");
    EXPECT_EQ(plc->showName(), "Line 2 ");
    plc.reset();
    plc = makePlc();
    EXPECT_EQ(plc->showName(), "Line 2 ");
}

TEST_F(PlcSim, ControllerRulesOpenAndCloseEvents) {
    std::vector<FaultEvent> seen;
    plc->onFaultEvent = [&](const FaultEvent& e) { seen.push_back(e); };
    // The refused operator leaves no rule behind, which is why listFaults gives one entry at the
    // end.
    EXPECT_FALSE(plc->addFault("hot", "Speed", "=>", 1));
    EXPECT_EQ(plc->lastError(), "invalid fault condition: hot (Speed =>)");
    ASSERT_TRUE(plc->addFault("hot", "Speed", ">", 50));
    plc->trackTag("Speed");
    // With the limit at 50, 40 does nothing, 60 opens the event, 70 adds none because it is
    // already open, and 45 closes it. The numbers are the running totals of events, not the new
    // ones per step.
    const std::pair<const char*, int> steps[] = {
        {"00 00 20 42", 0}, {"00 00 70 42", 1}, {"00 00 8c 42", 1}, {"00 00 34 42", 2}};  // 40, 60, 70, 45
    for (const auto& [bytes, events] : steps) {
        ASSERT_TRUE(sim->setTagData("Speed", hex(bytes)));
        plc->readAllParameters();
        EXPECT_EQ(static_cast<int>(seen.size()), events) << bytes;
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].ended);
    EXPECT_EQ(seen[0].measured, 60.0f);
    EXPECT_TRUE(seen[1].ended);
    EXPECT_EQ(seen[1].measured, 45.0f);
    EXPECT_FALSE(seen[1].clearedByRestart);
    auto rows = plc->recentFaultEvents(200);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].name, "hot");
    EXPECT_TRUE(plc->recentFaultEvents(0).empty());
    EXPECT_EQ(plc->listFaults().size(), 1u);
}

// Speed still reads 30.5 after the restart, so it is not the value that ends the event but the
// missing rule. Such a close is marked clearedByRestart. Removing the rule adds no row of its own:
// the two rows are the opening and this close, oldest first.
TEST_F(PlcSim, OpenEventRestoredAndClosedAfterRestart) {
    ASSERT_TRUE(plc->addFault("hot", "Speed", ">", 20));
    plc->trackTag("Speed");
    plc->readAllParameters();  // 30.5 > 20 opens
    ASSERT_EQ(plc->recentFaultEvents(10).size(), 1u);
    ASSERT_TRUE(plc->removeFault("hot"));
    plc.reset();
    log.reset();
    takeOut();
    plc = makePlc();
    EXPECT_NE(takeOut().find(gateway + ": 1 fault(s) still open from the previous run; rechecking on next poll"),
              std::string::npos);
    plc->readAllParameters();
    auto rows = plc->recentFaultEvents(10);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[1].ended);
    EXPECT_TRUE(rows[1].clearedByRestart);
}

// A rule whose tag a cycle did not read keeps its event open, as a drive's rule does: here an event left open
// by the previous run, whose tag is no longer tracked, while another tag is read every cycle.
TEST_F(PlcSim, ARuleWhoseTagACycleDidNotReadKeepsItsEventOpen) {
    ASSERT_TRUE(plc->addFault("hot", "Speed", ">", 20));
    plc->trackTag("Speed");
    plc->trackTag("Count");
    plc->readAllParameters();  // 30.5 > 20 opens
    ASSERT_EQ(plc->recentFaultEvents(10).size(), 1u);
    ASSERT_TRUE(plc->untrackTag("Speed"));
    plc.reset();
    log.reset();
    plc = makePlc();
    takeOut();
    std::vector<FaultEvent> seen;
    plc->onFaultEvent = [&](const FaultEvent& e) { seen.push_back(e); };
    for (int cycle = 0; cycle < 3; ++cycle) plc->readAllParameters();
    // The streamed text is evaluated only when the check fails, so front() is not called on the
    // empty vector.
    EXPECT_TRUE(seen.empty()) << "closed with " << seen.front().measured << " although Speed was never read";
    ASSERT_EQ(plc->latestTagValues().size(), 1u) << "Count was read";

    // Tracking the tag again lets the rule be judged again. At 30.5 the restored event simply
    // stays open without a second opening, and only the drop to 10, below the limit of 20, closes
    // it.
    plc->trackTag("Speed");
    plc->readAllParameters();
    EXPECT_TRUE(seen.empty()) << "30.5 still fires";
    ASSERT_TRUE(sim->setTagData("Speed", hex("00 00 20 41")));  // 10
    plc->readAllParameters();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].ended);
    EXPECT_EQ(seen[0].measured, 10.0f);
}

TEST_F(PlcSim, RecoversAfterProgramDownloadAndPowerCycle) {
    ASSERT_TRUE(plc->readTagTyped("Count"));
    // A program download: TCP stays up, the CIP connection is gone.
    sim->dropCipConnections();
    std::optional<PLC::TagValue> v;
    // A read may fail while the client finds out that its connection is gone, so up to three tries
    // are allowed.
    for (int i = 0; i < 3 && !v; ++i) v = plc->readTagTyped("Count");
    ASSERT_TRUE(v) << plc->lastError();
    EXPECT_EQ(v->value, -70000);
    // A power cycle: refused while down, served again once back.
    sim->stop();
    EXPECT_FALSE(plc->readTagTyped("Count"));
    EXPECT_EQ(plc->lastError().rfind("Failed to read tag 'Count': ", 0), 0u) << plc->lastError();
    sim->start();
    // v still holds the value from before the power cycle. Without the reset the loop below would
    // not run and the old value would pass as a recovery.
    v.reset();
    for (int i = 0; i < 50 && !v; ++i) {
        v = plc->readTagTyped("Count");
        if (!v) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(v) << plc->lastError();
    EXPECT_EQ(v->value, -70000);
}

TEST_F(PlcSim, ControllerThatStopsAnsweringFailsTheReadAndComesBack) {
    ASSERT_TRUE(plc->readTagTyped("Count"));
    Fault f;
    f.kind = FaultKind::Hang;
    // A count of -1 keeps the fault active until clearFaults, so no retry within the read can get
    // an answer.
    f.count = -1;
    sim->injectFault(f);
    EXPECT_FALSE(plc->readTagTyped("Count"));  // bounded by the controller's time-out
    EXPECT_EQ(plc->lastError().rfind("Failed to read tag 'Count': ", 0), 0u) << plc->lastError();
    sim->clearFaults();
    std::optional<PLC::TagValue> v;
    for (int i = 0; i < 50 && !v; ++i) {
        v = plc->readTagTyped("Count");
        if (!v) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(v) << plc->lastError();
    EXPECT_EQ(v->value, -70000);
}

// However many poll cycles the controller stays away, one console line says it went and one that
// it came back; the next good cycles add none.
TEST_F(PlcSim, OutageGivesOneLineWhenTheControllerGoesAndOneWhenItReturns) {
    // leave and come must undo each other exactly, since both cases share one simulator and the
    // second starts from the state the first left.
    struct Case {
        const char* name;
        std::function<void(Simulator&)> leave, come;
        const char* status;
    };
    const Case cases[] = {
        {"powered off",
         [](Simulator& s) {
             s.setRefuse(RefuseMode::Refuse);
             s.stop();
         },
         [](Simulator& s) {
             s.setRefuse(RefuseMode::None);
             s.start();
         },
         "PLCTAG_ERR_BAD_GATEWAY"},
        {"stops answering",
         [](Simulator& s) {
             Fault f;
             f.kind = FaultKind::Hang;
             f.count = -1;
             s.injectFault(f);
         },
         [](Simulator& s) { s.clearFaults(); }, "PLCTAG_ERR_TIMEOUT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plc = makePlc(500);
        plc->trackTag("Speed");
        plc->readAllParameters();
        ASSERT_TRUE(plc->latestTagValue("Speed")) << plc->lastError();
        ASSERT_FALSE(plc->linkDown());
        // Empties both captured streams, so the exact comparisons below see only lines from the
        // outage.
        takeErr();
        takeOut();

        c.leave(*sim);
        for (int cycle = 0; cycle < 3; ++cycle) plc->readAllParameters();
        EXPECT_TRUE(plc->linkDown());
        // The whole text is compared, so a second line from any of the three cycles would fail
        // here. The status differs by cause: a stopped controller gives a gateway error, a silent
        // one a time-out.
        EXPECT_EQ(takeErr(), "[PLC " + gateway + "] unreachable (Failed to read tag 'Speed': " + c.status + ")\n");
        EXPECT_EQ(takeOut(), "");

        c.come(*sim);
        // One cycle must be enough to reconnect. The second one below only shows that no further
        // line is printed.
        plc->readAllParameters();
        EXPECT_FALSE(plc->linkDown()) << plc->lastError();
        plc->readAllParameters();
        EXPECT_EQ(takeOut(), "[PLC " + gateway + "] reconnected\n");
        EXPECT_EQ(takeErr(), "");
    }
}

// A cycle that starts while the controller is gone: its first read waits out the time-out, the
// next is answered. Each sample carries the time of its own read.
TEST_F(PlcSim, SampleReadAfterTheReturnCarriesItsReadTime) {
    requestClockSim = sim.get();
    LoggerClock clock(&requestClock);
    plc = makePlc(500);
    plc->trackTag("Count");
    plc->trackTag("Speed");
    plc->readAllParameters();
    const auto first = log->drainTagBuffer();
    ASSERT_EQ(first.size(), 2u) << plc->lastError();
    EXPECT_LT(first[0].timestamp, first[1].timestamp);

    Fault f;
    f.kind = FaultKind::Hang;
    // Swallows a single request, so Count, read first, times out and Speed is then answered in the
    // same cycle. That last good read is why the link does not count as down afterwards.
    f.count = 1;
    sim->injectFault(f);
    const std::int64_t cycleStart = requestClock();
    plc->readAllParameters();
    EXPECT_FALSE(plc->linkDown());

    const auto rows = log->drainTagBuffer();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].tag, "Speed");
    // The hung request moves the clock to cycleStart + 1 and Speed's own request moves it further,
    // so its stamp must be at least cycleStart + 2. One time taken for the whole cycle would fail
    // this.
    EXPECT_GT(rows[0].timestamp, cycleStart + 1) << "stamped before the controller came back";
    EXPECT_EQ(rows[0].timestamp, requestClock()) << "the read was the cycle's last request";
    // Count was not read in this cycle, so its latest value keeps the time from the first cycle
    // instead of being restamped.
    for (const auto& s : plc->latestTagValues())
        EXPECT_EQ(s.timestamp, s.tag == "Speed" ? rows[0].timestamp : first[0].timestamp) << s.tag;
}
