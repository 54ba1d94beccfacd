// Motor profiles, a client's parameter edits and the show name of a drive.
#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "devices/VFD.h"
#include "logger/LoggerRead.h"
#include "logger/LoggerSchema.h"
#include "logger/LoggerWrite.h"

namespace {

using MotorRows = std::unordered_map<std::string, VFD::MotorRecord>;

// Rows are keyed by profile and parameter together, such as "M1/KT", so the same parameter saved
// in two profiles keeps one entry for each.
MotorRows newestMotorRows(Logger& log) {
    return log.peekLogLatest<VFD::MotorRecord>(
        [](const VFD::MotorRecord& r) { return r.motorName + "/" + r.parameter; });
}

// The value a write to `row` stores (its nearest raw step within min..max); a value that is not finite
// is passed on for the row or the driver to refuse.
float clampTo(const VFD::Parameter& row, float value) { return row.limited(value).value_or(value); }

// The newest saved values of a motor profile, by profile row, leaving out those older than its removal.
std::unordered_map<std::string, float> savedProfileValues(const MotorRows& newest, const std::string& motorName) {
    // Stays 0 for a profile without a removal marker, which lets its rows with a positive
    // timestamp through.
    long long removedAt = 0;
    if (auto it = newest.find(motorName + "/" + VFD::MotorRecord::kRemovedMarker); it != newest.end())
        removedAt = it->second.timestamp;
    std::unordered_map<std::string, float> values;
    // The comparison is strict: with a removal at 1000, rows stamped 900 and 1000 are left out and
    // one stamped 1001 counts. A name can thus be used again after its removal, without the old
    // values coming back.
    for (const auto& [key, r] : newest)
        if (r.motorName == motorName && r.parameter != VFD::MotorRecord::kRemovedMarker && r.timestamp > removedAt)
            values[r.parameter] = r.value;
    return values;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Profiles

std::vector<std::string> VFD::listMotors() {
    // Two passes are needed because the map has no order: a removal marker may turn up after the
    // value rows it cancels. The time rule is the one savedProfileValues applies, so a listed name
    // has at least one value to load.
    const MotorRows newest = newestMotorRows(motorProfileLog());
    std::map<std::string, long long> removedAt;
    for (const auto& [key, r] : newest)
        if (r.parameter == MotorRecord::kRemovedMarker) removedAt[r.motorName] = r.timestamp;
    std::set<std::string> names;
    for (const auto& [key, r] : newest) {
        if (r.parameter == MotorRecord::kRemovedMarker) continue;
        auto it = removedAt.find(r.motorName);
        if (r.timestamp > (it == removedAt.end() ? 0 : it->second)) names.insert(r.motorName);
    }
    // The set has already sorted the names and merged the many rows of one profile into a single
    // entry.
    return {names.begin(), names.end()};
}

// The name is kept in the parameter column of the SELECTED_MOTOR rows of the parameter log. An
// empty string means that no selection was recorded.
std::string VFD::lastSelectedMotor() {
    // Read in file order so that of two selections in the same millisecond the later one wins.
    Logger log(ip, "Logs/Parameters");
    const auto rows = log.getData<ParamChangeRecord>(0, std::numeric_limits<std::int64_t>::max());
    // Points into rows, so rows must live until the return statement has copied the name.
    const ParamChangeRecord* best = nullptr;
    for (const auto& r : rows)
        if (r.group == "SELECTED_MOTOR" && (best == nullptr || r.timestamp >= best->timestamp)) best = &r;
    return best == nullptr ? std::string() : best->parameter;
}

// Skips a name equal to the last one recorded, so repeated saves of the same motor add no
// selection rows. The check reads the log again on each call that has a name.
void VFD::recordSelectedMotor() {
    const std::string name = motor();
    if (name.empty() || name == lastSelectedMotor()) return;
    // The name itself goes in as the parameter, where lastSelectedMotor looks for it; the 1.0 is
    // just a filler that is not read back there.
    logParameterValues("SELECTED_MOTOR", {{name, 1.0f, true}}, true);
}

// Copies the drive's present settings into the CURRENT_MOTOR rows, in memory; saving them is left
// to the caller. A row whose read fails keeps its earlier value and leaves a message in lastError.
void VFD::captureMotorFromDrive() {
    ensureMotorParameters();
    std::unordered_map<std::string, std::string> target;
    // Turns the mapping round, from drive parameter to profile row, because the loop below starts
    // from the drive's rows.
    for (const auto& m : motorMappings()) target[m.driveParameter] = m.motorParameter;

    for (Params* g : groups) {
        const std::string_view id = g->groupId();
        // CURRENT_MOTOR is the destination, and copying it onto itself would gain nothing.
        if (id == "GENERAL" || id == "CURRENT_MOTOR") continue;
        // This copy must outlive toRead, which holds pointers to its elements.
        const std::vector<Parameter> rows = groupRows(id);
        std::vector<std::pair<const Parameter*, float>> values;
        std::vector<const Parameter*> toRead;
        std::vector<std::string> toReadTargets;
        for (const auto& r : rows) {
            if (r.readOnly) continue;
            auto it = target.find(r.name);
            // A drive row without a mapping is tried under its own name; the lookup that follows
            // drops it if the profile has no such row.
            const std::string motorRow = it == target.end() ? std::string(r.name) : it->second;
            if (!virtualValue("CURRENT_MOTOR", motorRow)) continue;  // no such profile row
            // Each value is first held to its own row's range, so that a profile row of another type or
            // scale holds the same raw value.
            if (r.isVirtual) {
                const float value = clampToMotorRow(motorRow, clampTo(r, syntheticValue(r)));
                setVirtualValue("CURRENT_MOTOR", motorRow, value);
            } else {
                toRead.push_back(&r);
                toReadTargets.push_back(motorRow);
            }
        }
        // The reads go out as one batch for the group. Results are matched by position, so toRead
        // and toReadTargets must be filled in step.
        const std::vector<std::optional<float>> read = readParameters(toRead);
        for (std::size_t i = 0; i < toRead.size(); ++i) {
            // A result list shorter than the request counts as failed reads for the rest.
            const std::optional<float> v = i < read.size() ? read[i] : std::nullopt;
            if (!v) {
                setLastError(std::string("failed to read ") + toRead[i]->name + " while capturing motor values");
                continue;
            }
            const float value = clampToMotorRow(toReadTargets[i], clampTo(*toRead[i], *v));
            setVirtualValue("CURRENT_MOTOR", toReadTargets[i], value);
        }
    }
}

// Takes stateMutex, which is not recursive, so a caller must not hold it already. The row pointer
// is used under the lock only, and a name without a row returns the value unchanged.
float VFD::clampToMotorRow(const std::string& motorRow, float value) const {
    std::lock_guard<std::mutex> lock(stateMutex);
    const Parameter* p = currentMotorParams.find(motorRow);
    return p == nullptr ? value : clampTo(*p, value);
}

// Sends the mapped profile rows to the drive's groups, limited to the scopes switched on. A row
// that fails is reported in lastError and skipped, so the others still go out and a partly applied
// motor is possible.
void VFD::applyMotorToDrive(bool other, bool timing, bool temperature) {
    ensureMotorParameters();
    // The order is tied to the numbers motorScopeOf returns: 0 is other, 1 timing, 2 temperature.
    // A group with a number outside 0..2 is not written.
    const bool scopes[3] = {other, timing, temperature};
    const std::string motorName = motor();
    std::vector<std::string> applied;
    for (const auto& m : motorMappings()) {
        const std::optional<float> source = virtualValue("CURRENT_MOTOR", m.motorParameter);
        if (!source || group(m.group) == nullptr) continue;
        std::optional<Parameter> targetRow;
        for (const auto& r : groupRows(m.group))
            if (std::string_view(r.name) == m.driveParameter) targetRow = r;
        if (!targetRow) continue;
        const int scope = motorScopeOf(m.group);
        if (scope < 0 || scope > 2 || !scopes[scope]) continue;
        // Checked before clamping: in a row whose limits are both 0, the clamp would have no room
        // for the motor's value.
        if (!(targetRow->min < targetRow->max)) {
            setLastError(std::string("motor mapping target has no usable range: ") + m.driveParameter);
            continue;
        }
        const float value = clampTo(*targetRow, *source);
        if (targetRow->isVirtual) {
            setVirtualValue(m.group, m.driveParameter, value);
        } else if (!writeParameter(*targetRow, value, true)) {
            setLastError(std::string("failed to write ") + m.driveParameter + " for motor " + motorName);
            continue;
        }
        // Notes a group once, however many of its rows were written, so that it is updated and
        // logged once below.
        const std::string id(m.group);
        if (std::find(applied.begin(), applied.end(), id) == applied.end()) applied.push_back(id);
    }
    for (const auto& id : applied) {
        if (Params* g = group(id)) {
            // The lock covers the update alone and is released before the group is requested and
            // logged.
            std::lock_guard<std::mutex> lock(stateMutex);
            g->update();
        }
        logParameterValues(id, requestGroup(id), false);
    }
}

// One timestamp is shared by the whole batch, so a later removal marker covers either the entire
// save or none of it.
bool VFD::appendMotorProfile(const std::string& motorName) {
    const std::int64_t now = driveclock::systemNowMs();
    std::vector<MotorRecord> rows;
    for (const auto& r : groupRows("CURRENT_MOTOR")) rows.push_back({now, motorName, r.name, r.getValue()});
    if (motorProfileLog().appendManyToFile(rows)) return true;
    setLastError("motor profile " + motorName + " could not be saved");
    return false;
}

// Stores the drive's present values under the given name. The CURRENT_MOTOR rows are overwritten
// by the capture, but the selected motor's name stays as it was and no selection is recorded.
ChangeResult VFD::saveMotorAs(const std::string& motorName) {
    if (motorName.empty() || motorName == MotorRecord::kRemovedMarker) {
        setLastError("invalid motor name: " + motorName);
        return ChangeResult::refused("invalid motor name " + motorName);
    }
    captureMotorFromDrive();
    if (!appendMotorProfile(motorName))
        return ChangeResult::refused("motor profile " + motorName + " could not be saved");
    return {};
}

void VFD::saveMotor() {
    ensureMotorParameters();
    (void)appendMotorProfile(motor());  // a failure is left in lastError
    recordSelectedMotor();
}

// Returns false with nothing changed when no saved value matches a profile row. Otherwise the
// matching rows are replaced, while rows missing from the saved profile keep the values they had.
bool VFD::loadMotorFrom(const std::string& sourceIp, const std::string& motorName, bool apply) {
    ensureMotorParameters();
    const bool otherDrive = !sourceIp.empty() && sourceIp != ip;
    const std::unordered_map<std::string, float> saved = savedProfile(sourceIp, motorName);
    bool found = false;
    for (const auto& r : groupRows("CURRENT_MOTOR")) {
        auto it = saved.find(r.name);
        if (it == saved.end()) continue;
        setVirtualValue("CURRENT_MOTOR", r.name, it->second);
        found = true;
    }
    if (!found) return false;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        currentMotorParams.motorName = motorName;
    }
    // A profile taken from another drive is also saved in this drive's own log, so it can later be
    // loaded here without the source. The name must be set first, because saveMotor files the rows
    // under motor().
    if (otherDrive) saveMotor();
    if (apply) applyMotorToDrive(true, true, true);
    recordSelectedMotor();
    return true;
}

bool VFD::loadMotor(const std::string& motorName, bool apply) { return loadMotorFrom(ip, motorName, apply); }

// An empty source or this drive's own address means the local log; another address opens that
// drive's motor log for this one lookup.
std::unordered_map<std::string, float> VFD::savedProfile(const std::string& sourceIp, const std::string& motorName) {
    if (!sourceIp.empty() && sourceIp != ip) {
        Logger source(sourceIp, "Logs/Motors");
        return savedProfileValues(newestMotorRows(source), motorName);
    }
    return savedProfileValues(newestMotorRows(motorProfileLog()), motorName);
}

// Loads the rows without writing them, then sends the temperature scope alone, so the other and
// timing settings on the drive stay as they are.
bool VFD::restoreSelectedMotor() {
    const std::string name = lastSelectedMotor();
    if (name.empty() || !loadMotor(name, false)) return false;
    applyMotorToDrive(false, false, true);
    return true;
}

// Switches in a fixed order: check the saved values, save the outgoing motor, load the new one,
// then write the chosen scopes. A refusal comes before the first change.
ChangeResult VFD::changeMotor(const std::string& motorName, bool other, bool timing, bool temperature,
                              const std::string& sourceIp) {
    ensureMotorParameters();
    const bool otherDrive = !sourceIp.empty() && sourceIp != ip;
    if (otherDrive || motorName != motor()) {
        // A saved value that its row cannot hold would be changed on the way to the drive.
        const std::unordered_map<std::string, float> saved = savedProfile(otherDrive ? sourceIp : ip, motorName);
        for (const auto& r : groupRows("CURRENT_MOTOR")) {
            auto it = saved.find(r.name);
            if (it != saved.end() && !r.holds(it->second)) {
                const std::string reason = "motor " + motorName + ": " + r.outsideRawRange(it->second);
                setLastError(reason);
                return ChangeResult::refused(reason);
            }
        }
        // Must run before the load, which overwrites the rows and the name of the outgoing motor.
        saveMotor();
        if (!loadMotorFrom(otherDrive ? sourceIp : ip, motorName, false)) {
            // With no saved profile, the drive's present values become the new motor's first
            // profile. The name is changed before saveMotor, or they would be filed under the old
            // motor.
            captureMotorFromDrive();
            {
                std::lock_guard<std::mutex> lock(stateMutex);
                currentMotorParams.motorName = motorName;
            }
            saveMotor();
        }
    }
    // Also reached when the motor is already the selected one, so choosing it again re-sends the
    // scopes.
    applyMotorToDrive(other, timing, temperature);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Edits and show name

ChangeResult VFD::changeInfo(const std::string& groupId, const BufferLine& edits) {
    // An out-of-range value is the one cause of a refusal here. Read-only, locked and failed rows
    // are reported through lastError while the result stays the default one.
    Params* g = group(groupId);
    if (g == nullptr) return {};
    const std::vector<Parameter> rows = groupRows(groupId);
    // A value outside the raw range of its row would reach the drive changed: the whole change is refused.
    for (const auto& r : rows)
        for (const auto& e : edits.values)
            if (e.name == r.name && e.value && !r.holds(*e.value)) {
                const std::string reason = r.outsideRawRange(*e.value);
                setLastError(reason);
                return ChangeResult::refused(reason);
            }
    // Taken once, so the edits of one call are judged by the same motor state.
    const bool running = motorOn();
    std::vector<ParameterWrite> writes;
    std::vector<Parameter> writeRows;
    // The writes hold pointers into writeRows, so it must not reallocate. Rows times edits is the
    // upper limit: 20 rows and 3 edits reserve 60 places.
    writeRows.reserve(rows.size() * std::max<std::size_t>(1, edits.values.size()));
    for (const auto& r : rows) {
        for (const auto& e : edits.values) {
            if (e.name != r.name || !e.value) continue;
            if (r.readOnly) {
                setLastError(std::string("parameter is read-only: ") + r.name);
                continue;
            }
            if (running && r.lockedWhileRunning) {
                setLastError(std::string("parameter is read-only while the motor runs: ") + r.name);
                continue;
            }
            if (!(r.min < r.max)) {
                setLastError(std::string("parameter has no usable range, refusing to write: ") + r.name);
                continue;
            }
            const float value = clampTo(r, *e.value);
            if (r.isVirtual) {
                setVirtualValue(groupId, r.name, value);
            } else {
                writeRows.push_back(r);
                writes.push_back({&writeRows.back(), value, true});
            }
        }
    }
    // Results belong to the writes by position; a missing result is reported like a failed one.
    const std::vector<bool> results = writeParameters(writes);
    for (std::size_t i = 0; i < writes.size(); ++i)
        if (i >= results.size() || !results[i])
            setLastError(std::string("failed to write ") + writes[i].parameter->name);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        g->update();
    }
    logParameterValues(groupId, requestGroup(groupId), false);
    // An edited motor row is saved straight away, so that the profile in the log follows the edit.
    if (groupId == "CURRENT_MOTOR") saveMotor();
    return {};
}

// Returns false and keeps the old name when the record cannot be appended.
bool VFD::changeShowName(const std::string& name) {
    // Recorded first, so that the name shown is always the one a restart gives back.
    if (!ownLog(showNameLog, "Logs/ShowName").appendToFile(ShowNameRecord{driveclock::systemNowMs(), name}))
        return false;
    std::lock_guard<std::mutex> lock(stateMutex);
    generalParams.showName = name;
    return true;
}
