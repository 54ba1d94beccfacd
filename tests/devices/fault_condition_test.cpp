// The fault-rule store: comparisons, the rule list and its log across restarts, compare-tag
// thresholds through the value source, and the events a previous run left open.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DevicesTestSupport.h"

using namespace devicestest;

namespace {

// Sets just the four fields a fixed-threshold rule needs. The rest stay at the defaults of
// FaultCondition: active, no motor stop and no compare tag. Tests that need those set them on the
// returned copy.
FaultCondition rule(const std::string& name, const std::string& parameter, const std::string& operand, float value) {
    FaultCondition r;
    r.name = name;
    r.parameter = parameter;
    r.operand = operand;
    r.value = value;
    return r;
}

// Keeps the list order and any duplicates, so comparing the result with a literal vector also
// checks order and count.
std::vector<std::string> names(const std::vector<FaultCondition>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r.name);
    return out;
}

// A rule row as files written before the last three columns existed hold it.
struct EarlyFaultCondition {
    // Same names and order as the first six columns of FaultCondition, so a file written from this
    // type differs from a current one only by the missing trailing columns.
    long long timestamp = 0;
    std::string name;
    std::string parameter;
    std::string operand;
    float value = 0.0f;
    bool active = true;
    static auto fields() {
        return std::make_tuple(Logger::field("timestamp", &EarlyFaultCondition::timestamp),
                               Logger::field("name", &EarlyFaultCondition::name),
                               Logger::field("parameter", &EarlyFaultCondition::parameter),
                               Logger::field("operand", &EarlyFaultCondition::operand),
                               Logger::field("value", &EarlyFaultCondition::value),
                               Logger::field("active", &EarlyFaultCondition::active));
    }
};

// Gives each test an empty list bound to one device's log. Tests look at three views of the same
// rules: `list` in memory, the raw rows from logRows(), and what restarted() rebuilds from those
// rows.
class Rules : public WorkDirTest {
protected:
    void SetUp() override {
        WorkDirTest::SetUp();
        list.configure("10.0.0.5", "Logs/FaultConditions");
    }
    // Reads the rows as written, including removals and superseded saves, which load() folds away.
    std::vector<FaultCondition> logRows() {
        Logger log("10.0.0.5", "Logs/FaultConditions");
        return log.getAllData<FaultCondition>();
    }
    // The list a restart would load.
    std::vector<FaultCondition> restarted() {
        // A new object shares no memory with `list`, so whatever the snapshot holds must have come
        // from the log. It has to be configured first, because load() without a device yields
        // nothing.
        FaultConditionList fresh;
        fresh.configure("10.0.0.5", "Logs/FaultConditions");
        fresh.load();
        return fresh.snapshot();
    }
    FaultConditionList list;
};

}  // namespace

// The flags of a case follow the order of kOperands. An ordered comparison with NaN is false and
// != is true, even for NaN against NaN, while -0 equals 0.
TEST(FaultConditionMatches, EveryOperandAgainstEveryOrderAndNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float value, threshold;
        // "<", "<=", ">", ">=", "==", "!="
        bool fires[6];
    } cases[] = {
        {1, 2, {true, true, false, false, false, true}},
        {2, 2, {false, true, false, true, true, false}},
        {3, 2, {false, false, true, true, false, true}},
        {-0.0f, 0.0f, {false, true, false, true, true, false}},
        {nan, 2, {false, false, false, false, false, true}},
        {2, nan, {false, false, false, false, false, true}},
        {nan, nan, {false, false, false, false, false, true}},
        {10, 10.000001f, {true, true, false, false, false, true}},  // a different float: no tolerance
        {std::numeric_limits<float>::infinity(), 1e38f, {false, false, true, true, false, true}},
    };
    // The table has six flags per case and the loop below indexes kOperands up to 5, so a changed
    // operand list must stop the test here.
    ASSERT_EQ(std::size(kOperands), 6u);
    for (const auto& c : cases) {
        for (int i = 0; i < 6; ++i) {
            FaultCondition r = rule("r", "p", kOperands[i], c.threshold);
            // The rule was built with the same threshold, so the overload that takes one and the
            // overload that uses the stored value must agree.
            EXPECT_EQ(r.matches(c.value, c.threshold), c.fires[i]) << c.value << kOperands[i] << c.threshold;
            EXPECT_EQ(r.matches(c.value), c.fires[i]) << c.value << kOperands[i] << c.threshold;
        }
    }
    // Operands must match exactly, including spaces. An unknown one makes the rule silent for any
    // value, even for NaN, where != would fire.
    for (const char* op : {"=>", "< ", "", "=", "=<", "<>", "LT"}) {
        FaultCondition r = rule("r", "p", op, 0);
        for (float v : {-1.0f, 0.0f, 1.0f, nan}) EXPECT_FALSE(r.matches(v)) << op;
    }
}

// Each save or removal appends one row and leaves the earlier ones in place. Loading then lets the
// newest row of a name decide, which is how A can vanish and come back.
TEST_F(Rules, SaveReplaceRemoveAndRestoreAcrossRestarts) {
    list.save(rule("A", "Output Current", ">", 5));
    list.save(rule("B", "Output RPM", "<", 10));
    EXPECT_TRUE(list.remove("A"));
    EXPECT_EQ(names(restarted()), (std::vector<std::string>{"B"}));

    list.save(rule("A", "Output Current", ">=", 6));
    auto loaded = restarted();
    EXPECT_EQ(names(loaded), (std::vector<std::string>{"A", "B"}));  // sorted by name
    EXPECT_EQ(loaded[0].operand, ">=");
    EXPECT_EQ(loaded[0].value, 6.0f);
    EXPECT_TRUE(loaded[0].active);

    auto rows = logRows();
    // Save A, save B, remove A, save A again: four rows, with the removal at index 2.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[2].name, "A");
    EXPECT_FALSE(rows[2].active);  // the removal row keeps the rule's fields
    EXPECT_EQ(rows[2].operand, ">");
    for (const auto& r : rows) {
        // The timestamps are in milliseconds. A value in seconds would be about a thousand times
        // smaller and fail the lower bound.
        EXPECT_GT(r.timestamp, 1'600'000'000'000LL);
        EXPECT_LE(r.timestamp, FaultConditionList::nowMs());
    }
}

TEST_F(Rules, ListOrderStartUpRulesByNameThenAdditionsInOrder) {
    list.save(rule("m", "x", ">", 1));
    list.save(rule("c", "x", ">", 1));
    list.save(rule("k", "x", ">", 1));
    // Loading replaces what is in memory instead of adding to it: m, c, k becomes c, k, m without
    // duplicates.
    list.load();
    EXPECT_EQ(names(list.snapshot()), (std::vector<std::string>{"c", "k", "m"}));
    list.save(rule("z", "x", ">", 1));
    list.save(rule("a", "x", ">", 1));
    list.save(rule("k", "x", "<", 2));  // replaced in place
    auto now = list.snapshot();
    // New names go to the end in the order they were saved, while k keeps index 1 although its
    // operand and value changed.
    EXPECT_EQ(names(now), (std::vector<std::string>{"c", "k", "m", "z", "a"}));
    EXPECT_EQ(now[1].operand, "<");
    EXPECT_EQ(now[1].value, 2.0f);
    // Two rows of one name in one file: the later decides.
    auto loaded = restarted();
    EXPECT_EQ(names(loaded), (std::vector<std::string>{"a", "c", "k", "m", "z"}));
    EXPECT_EQ(loaded[2].operand, "<");
}

// remove() reports false and appends no removal row when the name is not in the list, so the log
// still holds just the row for A.
TEST_F(Rules, RemovingAnUnknownRuleWritesNothing) {
    list.save(rule("A", "x", ">", 1));
    EXPECT_FALSE(list.remove("B"));
    EXPECT_FALSE(list.remove(""));
    EXPECT_EQ(logRows().size(), 1u);
    EXPECT_EQ(list.snapshot().size(), 1u);
}

TEST_F(Rules, SavedRuleKeepsEveryColumn) {
    FaultCondition r = rule("trip", "Output Current", ">", 0);
    r.stopMotor = true;
    r.compareIp = "10.0.0.6";
    r.compareTag = "Output Current";
    r.active = false;  // a save is always active
    // A marker no real clock would give, so finding it after the reload would mean that the
    // caller's timestamp was stored.
    r.timestamp = 7;
    list.save(r);
    // Checked through a reload rather than a snapshot, so the columns must survive both writing
    // and reading.
    auto loaded = restarted();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_TRUE(loaded[0].active);
    EXPECT_NE(loaded[0].timestamp, 7);
    EXPECT_TRUE(loaded[0].stopMotor);
    EXPECT_EQ(loaded[0].compareIp, "10.0.0.6");
    EXPECT_EQ(loaded[0].compareTag, "Output Current");
    EXPECT_TRUE(loaded[0].comparesToTag());
}

TEST_F(Rules, AddChecksWhatTheClientSentAndKeepsEveryField) {
    for (const auto& c : kFaultRuleCases) {
        SCOPED_TRACE(std::string(c.name) + "|" + c.parameter + "|" + c.op);
        std::string problem;
        // The cases share one list, so accepted rules pile up and a rejected one that slipped in
        // would show in the totals after the loop.
        const ChangeResult added = list.add(c.name, c.parameter, c.op, 2.5f, true, "10.0.0.6", "Speed", problem);
        EXPECT_EQ(static_cast<bool>(added), c.ok);
        if (c.ok) {
            EXPECT_EQ(problem, "");
        } else {
            // A refusal gives two texts: the reason in the result names only the rule, while
            // `problem` also carries the parameter and the operand.
            EXPECT_EQ(added.reason, std::string("invalid fault condition ") + c.name);
            EXPECT_EQ(problem,
                      std::string("invalid fault condition: ") + c.name + " (" + c.parameter + " " + c.op + ")");
        }
    }
    // Only the valid rules reached the list and the log, with every field they were given.
    EXPECT_EQ(names(list.snapshot()), (std::vector<std::string>{"d", "e"}));
    EXPECT_EQ(logRows().size(), 2u);
    auto loaded = restarted();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].name, "d");
    // Adding does not require the parameter name to be one the device knows. Such a rule is stored
    // like the others.
    EXPECT_EQ(loaded[0].parameter, "No Such Value");
    EXPECT_EQ(loaded[0].operand, "==");
    EXPECT_EQ(loaded[0].value, 2.5f);
    EXPECT_TRUE(loaded[0].active);
    EXPECT_TRUE(loaded[0].stopMotor);
    EXPECT_EQ(loaded[0].compareIp, "10.0.0.6");
    EXPECT_EQ(loaded[0].compareTag, "Speed");
}

TEST_F(Rules, RowsOfOlderFilesLoadWithDefaultsForTheNewerColumns) {
    {
        // The inner scope ends this Logger before restarted() opens the same log.
        Logger log("10.0.0.5", "Logs/FaultConditions");
        log.appendToFile(EarlyFaultCondition{5, "old", "Output RPM", ">", 1500, true});
    }
    auto loaded = restarted();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].name, "old");
    EXPECT_EQ(loaded[0].value, 1500.0f);
    EXPECT_FALSE(loaded[0].stopMotor);
    EXPECT_EQ(loaded[0].compareIp, "");
    EXPECT_EQ(loaded[0].compareTag, "");
}

TEST_F(Rules, WithoutADeviceNothingIsWrittenOrLoaded) {
    // Never configured, so it has no device. Saving and removing still work on the memory copy,
    // but there is no log behind them.
    FaultConditionList bare;
    bare.save(rule("A", "x", ">", 1));
    EXPECT_EQ(bare.snapshot().size(), 1u);
    EXPECT_TRUE(bare.remove("A"));
    bare.load();
    EXPECT_TRUE(bare.snapshot().empty());
    // This also shows that configure(), which the fixture has already called on `list`, creates no
    // directory by itself.
    EXPECT_FALSE(std::filesystem::exists("Logs"));
}

TEST_F(Rules, ConfigureMovesTheLog) {
    list.save(rule("A", "x", ">", 1));
    // A is still known to the program at this point, but moving the log does not copy it: the next
    // save appends only its own row to the new device's log.
    list.configure("10.0.0.6", "Logs/FaultConditions");
    list.save(rule("B", "x", ">", 1));
    EXPECT_EQ(names(restarted()), (std::vector<std::string>{"A"}));
    FaultConditionList other;
    other.configure("10.0.0.6", "Logs/FaultConditions");
    other.load();
    EXPECT_EQ(names(other.snapshot()), (std::vector<std::string>{"B"}));
}

// violated() filters by exact parameter name, tests each remaining rule against the value and
// returns the matches in list order.
TEST_F(Rules, ViolatedFixedThresholds) {
    list.save(rule("high", "Output Current", ">", 50));
    list.save(rule("also high", "Output Current", ">=", 40));
    list.save(rule("rpm", "Output RPM", "==", 10));
    list.save(rule("changed", "Output Current", "!=", 45));
    EXPECT_TRUE(list.violated("Output Voltage", 1000).empty());
    EXPECT_TRUE(list.violated("output current", 1000).empty());  // names are exact
    // 60 is above 50, at least 40 and not 45, so three rules fire. With 45 only the >= 40 rule
    // does, and NaN satisfies only the != rule.
    EXPECT_EQ(names(list.violated("Output Current", 60)), (std::vector<std::string>{"high", "also high", "changed"}));
    EXPECT_EQ(names(list.violated("Output Current", 45)), (std::vector<std::string>{"also high"}));
    EXPECT_EQ(names(list.violated("Output Current", std::nanf(""))), (std::vector<std::string>{"changed"}));
    EXPECT_EQ(names(list.violated("Output RPM", 10)), (std::vector<std::string>{"rpm"}));
    EXPECT_TRUE(list.violated("Output RPM", 10.000001f).empty());
}

TEST_F(Rules, CompareTagThresholdsComeFromTheValueSource) {
    FaultCondition r = rule("above neighbour", "Output Current", ">", 1000);  // stored value plays no part
    r.compareIp = "10.0.0.6";
    r.compareTag = "Output Current";
    list.save(r);

    // No source installed: the rule never fires.
    EXPECT_FALSE(FaultValueSource::lookup("10.0.0.6", "Output Current"));
    EXPECT_TRUE(list.violated("Output Current", 1e9f).empty());

    std::vector<std::pair<std::string, std::string>> asked;
    std::optional<float> answer;
    // `answer` is captured by reference, so the assignments below change what the next look-up
    // returns without installing a new resolver.
    FaultValueSource::resolver() = [&](const std::string& device, const std::string& name) {
        asked.emplace_back(device, name);
        // The list is not locked during a look-up: the source may read rules itself.
        EXPECT_EQ(list.snapshot().size(), 1u);
        return answer;
    };
    EXPECT_TRUE(list.violated("Output Current", 1e9f).empty());  // the source has no value
    answer = 4.5f;
    auto fired = list.violated("Output Current", 5);
    ASSERT_EQ(fired.size(), 1u);
    // The returned rule is a copy with the looked-up threshold in `value`, so a caller can report
    // 4.5 rather than the stored 1000.
    EXPECT_EQ(fired[0].value, 4.5f);  // the threshold actually used
    EXPECT_TRUE(list.violated("Output Current", 4.5f).empty());
    answer = std::nanf("");
    EXPECT_TRUE(list.violated("Output Current", 5).empty());
    // One look-up for each of the four violated() calls made since the resolver was installed.
    // Nothing is cached between them, so a changed neighbour value counts at once.
    EXPECT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[0], (std::pair<std::string, std::string>{"10.0.0.6", "Output Current"}));
    EXPECT_EQ(list.snapshot()[0].value, 1000.0f);  // the stored rule is untouched
}

// Rows are folded by rule name and the last one decides. A opens and ends, so it drops out; B
// stays open; C opens, is ended by a restart and opens again, so its third row is the one
// returned.
TEST_F(Rules, OpenEventsAreTheNewestRowsNotEnded) {
    Logger log("10.0.0.5", "Logs/FaultEvents");
    EXPECT_TRUE(openFaultEvents(log).empty());
    log.appendToFile(FaultEvent{1, "A", "Output Current", ">", 5, 6, false, false});
    log.appendToFile(FaultEvent{2, "B", "Output RPM", "<", 1, 0, false, false});
    log.appendToFile(FaultEvent{3, "A", "Output Current", ">", 5, 4, true, false});
    log.appendToFile(FaultEvent{4, "C", "Fault Code", "=", 12, 12, false, false});
    log.appendToFile(FaultEvent{5, "C", "Fault Code", "=", 12, 0, true, true});
    log.appendToFile(FaultEvent{6, "C", "Fault Code", "=", 9, 9, false, false});
    auto open = openFaultEvents(log);
    ASSERT_EQ(open.size(), 2u);
    // Asked with count() because operator[] would insert an empty event for A.
    EXPECT_EQ(open.count("A"), 0u);
    EXPECT_EQ(open["B"].timestamp, 2);
    EXPECT_EQ(open["C"].timestamp, 6);
    EXPECT_EQ(open["C"].threshold, 9.0f);
}

namespace {
// Unpacks the tuple from fields() and collects the column names. The comma fold runs left to
// right, so the result has the declared order.
template <typename T>
std::vector<std::string> columnsOf() {
    std::vector<std::string> out;
    std::apply([&](const auto&... f) { (out.push_back(f.name), ...); }, T::fields());
    return out;
}
}  // namespace

// These lists pin column names and order, which log files already on disk depend on. The later
// FaultCondition columns stand after the six that older files hold.
TEST(RecordColumns, OrderIsTheFileFormat) {
    EXPECT_EQ(columnsOf<FaultCondition>(),
              (std::vector<std::string>{"timestamp", "name", "parameter", "operand", "value", "active", "stopMotor",
                                        "compareIp", "compareTag"}));
    EXPECT_EQ(columnsOf<FaultEvent>(),
              (std::vector<std::string>{"timestamp", "name", "parameter", "operand", "threshold", "measured", "ended",
                                        "clearedByRestart"}));
    EXPECT_EQ(columnsOf<VFD::ParamChangeRecord>(),
              (std::vector<std::string>{"timestamp", "group", "parameter", "oldValue", "newValue"}));
    EXPECT_EQ(columnsOf<VFD::ShowNameRecord>(), (std::vector<std::string>{"timestamp", "showName"}));
    // These defaults are also what rows lacking the newer columns load with, so changing one
    // changes the meaning of old files.
    FaultCondition defaults;
    EXPECT_TRUE(defaults.active);
    EXPECT_FALSE(defaults.stopMotor);
    EXPECT_FALSE(defaults.comparesToTag());
}
