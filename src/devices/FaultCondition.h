#pragma once
// Fault rules and fault events: the rule record, the event record, the per-device rule list with
// its log, and the process-wide source of live values that a rule may take as its threshold.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "devices/ChangeResult.h"
#include "logger/LoggerCore.h"

// One rule, and one row of the rule log. The column order is a file format: columns are only
// ever added at the end, and rows of older files keep the defaults for the missing ones.
struct FaultCondition {
    long long timestamp = 0;  // save or removal time, epoch milliseconds
    std::string name;
    std::string parameter;
    std::string operand;
    float value = 0.0f;
    bool active = true;
    bool stopMotor = false;
    std::string compareIp;
    std::string compareTag;

    bool matches(float measured, float threshold) const;
    bool matches(float measured) const { return matches(measured, value); }
    bool comparesToTag() const { return !compareTag.empty(); }

    static auto fields() {
        return std::make_tuple(
            Logger::field("timestamp", &FaultCondition::timestamp), Logger::field("name", &FaultCondition::name),
            Logger::field("parameter", &FaultCondition::parameter), Logger::field("operand", &FaultCondition::operand),
            Logger::field("value", &FaultCondition::value), Logger::field("active", &FaultCondition::active),
            Logger::field("stopMotor", &FaultCondition::stopMotor),
            Logger::field("compareIp", &FaultCondition::compareIp),
            Logger::field("compareTag", &FaultCondition::compareTag));
    }
};

// One opening or closing of a fault event, and one row of the fault-event log.
struct FaultEvent {
    long long timestamp = 0;  // epoch milliseconds of the poll cycle
    std::string name;
    std::string parameter;
    std::string operand;
    float threshold = 0.0f;
    float measured = 0.0f;
    bool ended = false;
    bool clearedByRestart = false;

    static auto fields() {
        return std::make_tuple(
            Logger::field("timestamp", &FaultEvent::timestamp), Logger::field("name", &FaultEvent::name),
            Logger::field("parameter", &FaultEvent::parameter), Logger::field("operand", &FaultEvent::operand),
            Logger::field("threshold", &FaultEvent::threshold), Logger::field("measured", &FaultEvent::measured),
            Logger::field("ended", &FaultEvent::ended),
            Logger::field("clearedByRestart", &FaultEvent::clearedByRestart));
    }
};

inline constexpr const char* kOperands[] = {"<", "<=", ">", ">=", "==", "!="};

// The rule list of one device. Rules live in `rules` in list order: the rules found at start-up
// sorted by name, then rules added later in the order they were first added.
class FaultConditionList {
public:
    FaultConditionList() = default;
    FaultConditionList(const FaultConditionList&) = delete;
    FaultConditionList& operator=(const FaultConditionList&) = delete;

    // Sets where the rule log lives; the next use opens it there.
    void configure(std::string deviceId, std::string logName);
    // Replaces the rules with the newest active row of every name in the rule log.
    void load();
    // Adds or replaces (in place) the rule of that name and records it. When the record does not
    // land the list stays as it was.
    ChangeResult save(FaultCondition rule);
    // Saves a new rule from what a client sent: refused, with the detail in `problem`, unless it has a
    // name, a value to watch and one of kOperands.
    ChangeResult add(const std::string& name, const std::string& parameter, const std::string& operand, float threshold,
                     bool stopMotor, const std::string& compareIp, const std::string& compareTag, std::string& problem);
    // Removes the rule of that name and records the removal; refused when there is none, or when
    // the record does not land (the rule then stays).
    ChangeResult remove(const std::string& name);
    std::vector<FaultCondition> snapshot() const;
    // The rules on value `name` that fire for `value`, as copies; a compare-tag rule's copy holds
    // the threshold it was tested against. Look-ups run with no lock of the list held.
    std::vector<FaultCondition> violated(const std::string& name, float value) const;

    static std::int64_t nowMs();

private:
    FaultCondition* findLocked(const std::string& name);
    bool persist(const FaultCondition& rule);
    Logger* logger();

    std::string deviceId;
    std::string logName = "Logs/FaultConditions";
    std::mutex logMutex;  // guards the three fields above: the log is opened once, safely
    std::unique_ptr<Logger> ruleLog;
    std::mutex changeMutex;    // one save or remove at a time, so the log and the list agree on order
    mutable std::mutex mutex;  // guards rules
    std::vector<FaultCondition> rules;
};

namespace FaultValueSource {
using Resolver = std::function<std::optional<float>(const std::string& device, const std::string& name)>;
// The process-wide callable, assigned once at start-up before any device thread runs.
Resolver& resolver();
// No value while no callable is installed, else the callable's answer.
std::optional<float> lookup(const std::string& device, const std::string& name);
}  // namespace FaultValueSource

// The events the previous run left open: per event name the newest row, kept when not ended.
std::unordered_map<std::string, FaultEvent> openFaultEvents(Logger& log);
