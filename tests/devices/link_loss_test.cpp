// A drive that stops answering properly for a while and then returns, against the loopback
// simulator: what its poll lines hold and what becomes of its open fault events across the outage.
#include <gtest/gtest.h>

#include "DrivePollSupport.h"

using namespace devicestest;
using namespace talvek::devsim;

namespace {

struct OutageCase {
    const char* what;
    talvek::devsim::FaultKind kind;
    int skip;        // GENERAL reads answered before the fault starts
    bool cipStatus;  // the drive answers with an error status: the link itself is fine
};

class LinkLoss : public SimulatedDrive, public ::testing::WithParamInterface<OutageCase> {
protected:
    void SetUp() override {
        SimulatedDrive::SetUp();
        drive->onFaultEvent = [this](const FaultEvent& e) { seen.push_back(e); };
    }

    // Each polled value must be the one the simulator serves for its row; none may be missing
    // except the row at `emptyAt`.
    void expectServed(const VFD::BufferLine& line, int emptyAt) {
        std::vector<VFD::Parameter> rows;
        for (const auto& r : drive->groupRows("GENERAL"))
            if (!r.isVirtual) rows.push_back(r);
        ASSERT_EQ(line.values.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(rows[i].name);
            EXPECT_EQ(line.values[i].name, rows[i].name);
            if (static_cast<int>(i) == emptyAt) {
                EXPECT_FALSE(line.values[i].value);
                continue;
            }
            ASSERT_TRUE(line.values[i].value);
            const auto served = sim->parameter(rows[i].number);
            ASSERT_TRUE(served);
            EXPECT_FLOAT_EQ(*line.values[i].value, static_cast<float>(*served) / rows[i].scale);
        }
    }

    std::vector<FaultEvent> seen;
};

TEST_P(LinkLoss, OutageLeavesNoLineAndKeepsEventsOpen) {
    const OutageCase& c = GetParam();
    ASSERT_TRUE(drive->addFault("hot", "Output Current", ">", 1.0f, false, "", ""));
    sim->setFault(12);
    setOutputs(1.06f, 400.0f, 1500);

    drive->pollUpdate();
    ASSERT_EQ(seen.size(), 2u) << "the drive fault and the rule open";
    // GENERAL as a client sees it: the values the drive gives and those each cycle computes from them.
    auto liveShown = [&] {
        const std::vector<VFD::Parameter> rows = drive->groupRows("GENERAL");
        int shown = 0;
        for (const auto& v : drive->peekBuffer("GENERAL").values)
            for (const auto& r : rows)
                if (v.name == r.name && (!r.isVirtual || VFD::isCycleResult(r.name))) shown += v.value.has_value();
        return shown;
    };
    EXPECT_EQ(liveShown(), 9) << "six drive rows, torque, input power and power loss";
    const auto latest = drive->latestCheckedValue("Output Current");
    ASSERT_TRUE(latest);

    Fault f;
    f.kind = c.kind;
    f.command = 0x6F;
    f.skip = c.skip;
    f.count = c.cipStatus ? 1 : -1;
    f.keepBytes = 1;
    if (c.cipStatus) {
        f.service = 0x0E;
        f.generalStatus = 0x05;
    }
    sim->injectFault(f);
    fakeSystemMs += 1000;
    drive->pollUpdate();
    // The pause of a lost link runs out while the drive is still unreachable, then it returns.
    fakeSteadyMs = fakeSteadyMs + drive->linkRetryInMs();
    fakeSystemMs += 1000;
    drive->pollUpdate();
    EXPECT_EQ(drive->latestCheckedValue("Output Current"), latest);
    // Read now, a lost link's cycle results are not shown as if fresh.
    auto cycleResultsShown = [&] {
        int shown = 0;
        for (const auto& v : drive->requestGroup("TEMPERATURE")) shown += VFD::isCycleResult(v.name) && v.value;
        return shown;
    };
    EXPECT_EQ(cycleResultsShown(), c.cipStatus ? 3 : 0);
    // Nor does GENERAL show the last good cycle as current while the link is down, although the record
    // buffer still holds it.
    EXPECT_EQ(liveShown(), c.cipStatus ? 9 : 0);
    sim->clearFaults();
    fakeSteadyMs = fakeSteadyMs + drive->linkRetryInMs();
    fakeSystemMs += 1000;
    drive->pollUpdate();
    ASSERT_FALSE(drive->linkDown());
    EXPECT_EQ(cycleResultsShown(), 3);
    EXPECT_EQ(liveShown(), 9);

    auto lines = drive->requestBuffer();
    if (c.cipStatus) {
        ASSERT_EQ(lines.size(), 4u);
        expectServed(lines[1], 2);
        for (std::size_t i : {0u, 2u, 3u}) expectServed(lines[i], -1);
    } else {
        ASSERT_EQ(lines.size(), 2u) << "cycles that lost the link give no line";
        for (const auto& line : lines) expectServed(line, -1);
        EXPECT_EQ(lines[1].timestampMs - lines[0].timestampMs, 3000);
    }
    EXPECT_EQ(drive->history(0).size(), lines.size());
    for (const auto& e : seen) EXPECT_FALSE(e.ended) << e.name << " closed although it never changed";
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(drive->recentFaultEvents(1000).size(), 2u);
    sim->setFault(0);
    setOutputs(0.5f, 400.0f, 1500);
    drive->pollUpdate();
    ASSERT_EQ(seen.size(), 4u) << "both close once the drive says so";
}

const OutageCase kOutages[] = {
    {"SilentDrive", FaultKind::Hang, 2, false},
    {"ConnectionClosed", FaultKind::Close, 2, false},
    {"ConnectionLostAtTheFirstRead", FaultKind::Close, 0, false},
    {"ReplyCutMidFrame", FaultKind::DropMidReply, 2, false},
    {"GarbageReply", FaultKind::ShortReply, 2, false},
    {"ErrorStatusOnOneParameter", FaultKind::CipStatus, 2, true},
};
INSTANTIATE_TEST_SUITE_P(Kinds, LinkLoss, ::testing::ValuesIn(kOutages),
                         [](const ::testing::TestParamInfo<OutageCase>& i) { return std::string(i.param.what); });

}  // namespace
