/*
 * Keeps a device's fault rules in memory and in an append-only log, and picks out the rules a
 * measured value violates. Changes go to the log first and then to the list; a removal is one more
 * record with active cleared, and load() rebuilds the list from the newest record of each name.
 * One mutex puts changes in sequence, a second guards the list and a third the log handle.
 * Thresholds taken from another device's tag come through a resolver shared by the whole process.
 */
#include "devices/FaultCondition.h"

#include "logger/LoggerRead.h"
#include "logger/LoggerWrite.h"

#include <algorithm>
#include <chrono>

bool FaultCondition::matches(float measured, float threshold) const {
    // Plain IEEE comparisons: a NaN on either side fires only "!=".
    if (operand == "<") return measured < threshold;
    if (operand == "<=") return measured <= threshold;
    if (operand == ">") return measured > threshold;
    if (operand == ">=") return measured >= threshold;
    if (operand == "==") return measured == threshold;
    if (operand == "!=") return measured != threshold;
    // An unknown operand makes the rule stay quiet.
    return false;
}

std::int64_t FaultConditionList::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void FaultConditionList::configure(std::string id, std::string name) {
    std::lock_guard<std::mutex> lock(logMutex);
    deviceId = std::move(id);
    logName = std::move(name);
    // Drops the open log, so the next logger() call opens one under the new id and name.
    ruleLog.reset();
}

Logger* FaultConditionList::logger() {
    std::lock_guard<std::mutex> lock(logMutex);
    // Opened on first use; with an empty device id the result is null. The list keeps ownership,
    // so the pointer is good until the next configure().
    if (!ruleLog && !deviceId.empty()) ruleLog = std::make_unique<Logger>(deviceId, logName);
    return ruleLog.get();
}

void FaultConditionList::load() {
    Logger* log = logger();
    std::lock_guard<std::mutex> lock(mutex);
    rules.clear();
    if (log != nullptr) {
        // Newest record per name: if "hot" was saved at 50, saved again at 60 and then removed,
        // the inactive record wins and no rule is loaded.
        auto newest = log->peekLogLatest<FaultCondition>([](const FaultCondition& r) { return r.name; });
        for (auto& [name, row] : newest)
            if (row.active) rules.push_back(std::move(row));
    }
    // The map has no order of its own; sorting by name gives the same list after each load.
    std::sort(rules.begin(), rules.end(),
              [](const FaultCondition& a, const FaultCondition& b) { return a.name < b.name; });
}

// The caller must hold the list mutex and drop the pointer before releasing it, as a later
// push_back or erase can move the rules.
FaultCondition* FaultConditionList::findLocked(const std::string& name) {
    for (auto& r : rules)
        if (r.name == name) return &r;
    return nullptr;
}

bool FaultConditionList::persist(const FaultCondition& rule) {
    // A list with no log configured keeps its rules in memory alone.
    Logger* log = logger();
    return log == nullptr || log->appendToFile(rule);
}

ChangeResult FaultConditionList::save(FaultCondition rule) {
    rule.active = true;
    rule.timestamp = nowMs();
    // Held across both the write and the list update, so two saves of one name reach the log and
    // the list in the same order. The list mutex is taken after the write, so readers do not wait
    // for the disk.
    std::lock_guard<std::mutex> change(changeMutex);
    // The record first: the list only ever holds what the log will give back after a restart.
    if (!persist(rule)) return ChangeResult::refused("fault condition " + rule.name + " could not be saved");
    std::lock_guard<std::mutex> lock(mutex);
    if (FaultCondition* existing = findLocked(rule.name))
        *existing = std::move(rule);
    else
        rules.push_back(std::move(rule));
    return {};
}

ChangeResult FaultConditionList::add(const std::string& name, const std::string& parameter, const std::string& operand,
                                     float threshold, bool stopMotor, const std::string& compareIp,
                                     const std::string& compareTag, std::string& problem) {
    bool known = false;
    for (const char* op : kOperands) known = known || operand == op;
    if (name.empty() || parameter.empty() || !known) {
        // Set for invalid input alone; a failed save reports through the returned reason.
        problem = "invalid fault condition: " + name + " (" + parameter + " " + operand + ")";
        return ChangeResult::refused("invalid fault condition " + name);
    }
    return save(FaultCondition{.name = name,
                               .parameter = parameter,
                               .operand = operand,
                               .value = threshold,
                               .stopMotor = stopMotor,
                               .compareIp = compareIp,
                               .compareTag = compareTag});
}

ChangeResult FaultConditionList::remove(const std::string& name) {
    std::lock_guard<std::mutex> change(changeMutex);
    FaultCondition removed;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const FaultCondition* existing = findLocked(name);
        if (existing == nullptr) return ChangeResult::refused("no such fault " + name);
        // A copy, because the list mutex is released before the write. The change mutex keeps
        // another save or remove from altering the rule meanwhile.
        removed = *existing;
    }
    removed.active = false;
    removed.timestamp = nowMs();
    if (!persist(removed)) return ChangeResult::refused("fault condition " + name + " could not be saved");
    std::lock_guard<std::mutex> lock(mutex);
    rules.erase(std::remove_if(rules.begin(), rules.end(), [&](const FaultCondition& r) { return r.name == name; }),
                rules.end());
    return {};
}

std::vector<FaultCondition> FaultConditionList::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    return rules;
}

std::vector<FaultCondition> FaultConditionList::violated(const std::string& name, float value) const {
    // Copied out so that the resolver, which is outside code, runs without the list mutex held.
    std::vector<FaultCondition> candidates;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& r : rules)
            if (r.parameter == name) candidates.push_back(r);
    }
    std::vector<FaultCondition> fired;
    for (auto& rule : candidates) {
        if (rule.comparesToTag()) {
            auto threshold = FaultValueSource::lookup(rule.compareIp, rule.compareTag);
            // With no threshold to compare against, the rule does not fire.
            if (!threshold) continue;
            // Changes the copy, so the caller sees the threshold really used: with "<", a tag at
            // 40 and a measured 35, the fired rule carries 40.
            rule.value = *threshold;
        }
        if (rule.matches(value)) fired.push_back(std::move(rule));
    }
    return fired;
}

namespace FaultValueSource {

Resolver& resolver() {
    // Built on first call, so it can be set during start-up whatever the order of static
    // initialisation.
    static Resolver instance;
    return instance;
}

std::optional<float> lookup(const std::string& device, const std::string& name) {
    const Resolver& r = resolver();
    if (!r) return std::nullopt;
    return r(device, name);
}

}  // namespace FaultValueSource

std::unordered_map<std::string, FaultEvent> openFaultEvents(Logger& log) {
    auto newest = log.peekLogLatest<FaultEvent>([](const FaultEvent& e) { return e.name; });
    // erase() returns the next valid iterator; stepping on from an erased one would be undefined.
    // An event stays open when the newest record of its name has not ended.
    for (auto it = newest.begin(); it != newest.end();) it = it->second.ended ? newest.erase(it) : std::next(it);
    return newest;
}
