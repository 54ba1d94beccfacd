// The poll cycle of a drive, what it publishes, and the fault events it opens and closes.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>

#include "devices/VFD.h"
#include "logger/LoggerRead.h"
#include "logger/LoggerWrite.h"

namespace {

// Measured back from the newest sample, not from the present time, so history does not shrink
// while no cycles complete.
constexpr std::int64_t kHistoryWindowMs = 300000;
// Limits the sleep of one suspended call: with 2000 ms left until the retry it sleeps 250 ms and
// returns, so the calling loop soon gets control back.
constexpr long long kLinkPauseMaxMs = 250;
// Serves as the event's name and as its key in restoredFaults, so both uses must keep the same
// text.
constexpr const char* kDriveFaultName = "Powerflex 525 Fault";

}  // namespace

// Runs one cycle: read the drive, work out power and temperature, check faults and rules, publish,
// then re-send the motor command. A suspended or abandoned cycle returns before publishing or
// sending.
void VFD::pollUpdate() {
    if (linkSuspended()) {
        const long long wait = std::min(linkRetryInMs(), kLinkPauseMaxMs);
        if (wait >= 1) driveclock::sleepFor(std::chrono::milliseconds(wait));
        return;
    }

    BufferLine line;
    line.timestampMs = driveclock::systemNowMs();

    // Taken before the first read, so a later difference shows that the link failed during this
    // cycle.
    const std::uint64_t failuresBefore = linkFailures.load();
    const std::vector<Parameter> rows = groupRows("GENERAL");
    std::vector<const Parameter*> toRead;
    for (const auto& r : rows)
        if (!r.isVirtual) toRead.push_back(&r);
    const std::vector<std::optional<float>> read = readParameters(toRead);
    const std::optional<int> faultCode = readFaultCode();

    // A value lost with the link says nothing about the drive: such a cycle counts as a suspended one,
    // so no zero reaches the records and no event closes on it. A complete cycle is kept even when
    // another thread lost the link meanwhile.
    const bool complete =
        faultCode && read.size() == toRead.size() &&
        std::all_of(read.begin(), read.end(), [](const std::optional<float>& v) { return v.has_value(); });
    // An incomplete cycle goes on if the link held: the missing values stay empty and the rest is
    // still used.
    if (!complete && (linkFailures.load() != failuresBefore || linkSuspended())) return;

    const bool barOn = controlBarEnabled();
    std::optional<float> rpm, current, voltage;
    for (std::size_t i = 0; i < toRead.size(); ++i) {
        const std::optional<float> value = i < read.size() ? read[i] : std::nullopt;
        const std::string_view name = toRead[i]->name;
        line.values.push_back({toRead[i]->name, value, false});
        if (name == "Output RPM") {
            rpm = value;
            // Without the control bar the motor state follows the measured speed, and a missing
            // speed counts as stopped. With the bar on, the state is the command and must not be
            // overwritten here.
            if (!barOn) setMotorOn(value && *value > 0.0f);
        } else if (name == "Output Current") {
            current = value;
        } else if (name == "Output Voltage") {
            voltage = value;
        }
    }

    std::optional<float> torque;
    {
        // Both the torque row and KT are shared with other threads, so they are read and set under
        // one lock. A missing KT or current gives a torque of 0.
        std::lock_guard<std::mutex> lock(stateMutex);
        if (Parameter* t = generalParams.find("Torque")) {
            const Parameter* kt = currentMotorParams.find("KT");
            const float KT = kt == nullptr ? 0.0f : kt->getValue();
            t->setValue(KT * current.value_or(0.0f));
            // Read back from the row, so that the power figures use the torque the row holds.
            torque = t->getValue();
        }
    }

    // Missing values count as 0. A current of 2 and a voltage of 230 give an input of 795.8; a
    // torque of 4 at 1500 rpm gives about 628.3 mechanical, leaving a loss of about 167.5.
    const float input = current.value_or(0.0f) * voltage.value_or(0.0f) * 1.73f;
    const float mechanical = static_cast<float>(static_cast<double>(torque.value_or(0.0f)) * rpm.value_or(0.0f) / 9.55);
    const float loss = input - mechanical;
    inputPowerNow.store(input);
    powerLossNow.store(loss);

    const bool running = motorOn();
    // The stored loss may be negative, but the temperature calculation is given at least 0.
    temperatureCalculator.updateCalculator(running, std::max(loss, 0.0f));
    line.temperature = temperatureCalculator.getTemperatureRise();

    evaluateDriveFault(line.timestampMs, faultCode);

    // Values that were not read are left out instead of entered as 0, so a rule on them neither
    // fires nor ends this cycle.
    std::unordered_map<std::string, float> values;
    for (const auto& v : line.values)
        if (v.value) values[v.name] = *v.value;
    // The derived figures get names of their own, so rules and latestCheckedValue can use them
    // like measured ones.
    values["INPUT_POWER"] = input;
    values["POWER_LOSS"] = loss;
    values["CURRENT_TEMPERATURE"] = line.temperature;
    {
        std::lock_guard<std::mutex> lock(latestValuesMutex);
        latestValues = values;
    }
    // Rules may look up this drive's own values: the lock above is released first.
    evaluateRules(line.timestampMs, values);

    recordHistory(line);
    // Kept aside because line is moved into the buffer below.
    const std::int64_t lineMs = line.timestampMs;
    {
        std::lock_guard<std::mutex> lock(bufferMutex);
        // Not when the link was lost since the cycle began: the values would outlive the outage.
        if (linkFailures.load() == failuresBefore) newestLine = line;
        buffer.push_back(std::move(line));
    }

    const auto now = driveclock::steadyNow();
    if (previousPollSet) {
        const float interval = std::chrono::duration<float, std::milli>(now - previousPoll).count();
        // The first interval is taken as it is; later ones count for a tenth. An average of 100 ms
        // followed by a 200 ms interval becomes 110 ms.
        const float average = averagePollIntervalMs.load();
        averagePollIntervalMs.store(average > 0.0f ? 0.9f * average + 0.1f * interval : interval);
    }
    previousPoll = now;
    previousPollSet = true;
    newestPollMs.store(lineMs);

    // The start or stop command is repeated in each cycle that gets this far while the bar is
    // enabled.
    if (controlBarEnabled()) {
        // The command chosen is the one re-sent, even when a client changes it meanwhile.
        std::lock_guard<std::recursive_mutex> control(controlMutex);
        if (motorOn())
            startDrive();
        else
            stopDrive(false);
    }
}

// Hands over the collected lines and leaves the buffer empty, so a line goes to one caller. The
// swap keeps the lock short.
std::vector<VFD::BufferLine> VFD::requestBuffer() {
    std::lock_guard<std::mutex> lock(bufferMutex);
    std::vector<BufferLine> out;
    out.swap(buffer);
    return out;
}

// Other groups are requested on the spot, while GENERAL comes from the last stored cycle and
// leaves the buffer untouched.
VFD::BufferLine VFD::peekBuffer(std::string groupId) {
    if (groupId != "GENERAL") {
        BufferLine line;
        line.values = requestGroup(groupId);
        line.timestampMs = driveclock::systemNowMs();
        return line;
    }
    // Served from memory only, so that it never waits for the drive. While the link is down the last
    // good cycle's values are not current.
    std::optional<BufferLine> newest;
    const bool down = linkDown();
    if (!down) {
        std::lock_guard<std::mutex> lock(bufferMutex);
        newest = newestLine;
    }
    const std::vector<Parameter> rows = groupRows("GENERAL");
    const bool running = motorOn();
    auto readOnlyNow = [running](const Parameter& r) { return r.readOnly || (r.lockedWhileRunning && running); };
    // With no usable cycle the rows are still listed, so a client sees their names without values.
    if (!newest || newest->values.empty()) {
        BufferLine empty;
        empty.timestampMs = driveclock::systemNowMs();
        for (const auto& r : rows) {
            outGoing v{r.name, std::nullopt, readOnlyNow(r)};
            // A virtual row worked out by the poll cycle stays empty here, since its last result
            // would be out of date.
            if (r.isVirtual && !isCycleResult(r.name)) v.value = syntheticValue(r);
            empty.values.push_back(std::move(v));
        }
        return empty;
    }
    // The poll stored false for this flag; it is set now from the present motor state.
    for (auto& v : newest->values)
        for (const auto& r : rows)
            if (v.name == r.name) {
                v.readOnlyNow = readOnlyNow(r);
                break;
            }
    // The stored line holds the rows read from the drive, so the virtual ones are added here.
    for (const auto& r : rows)
        if (r.isVirtual) newest->values.push_back({r.name, syntheticValue(r), readOnlyNow(r)});
    return *newest;
}

void VFD::recordHistory(const BufferLine& line) {
    HistorySample s;
    s.timestamp = line.timestampMs;
    s.setFrequency = line.getValueById("Set Frequency");
    s.commandedFrequency = line.getValueById("Commanded Frequency");
    s.rpm = line.getValueById("Output RPM");
    s.current = line.getValueById("Output Current");
    s.voltage = line.getValueById("Output Voltage");
    s.power = line.getValueById("Output Power");
    s.temperature = line.temperature;
    std::lock_guard<std::mutex> lock(historyMutex);
    historySamples.push_back(s);
    // With the newest sample at 400000, those before 100000 are dropped and one at exactly 100000
    // stays.
    while (!historySamples.empty() && historySamples.front().timestamp < s.timestamp - kHistoryWindowMs) {
        historySamples.pop_front();
        // Counts dropped samples, so that historyAged plus a sample's position is a number that
        // stays the same while older ones leave. historyRange and historyPage depend on this.
        ++historyAged;
    }
}

std::vector<VFD::HistorySample> VFD::history(long long sinceMs) const {
    std::lock_guard<std::mutex> lock(historyMutex);
    std::vector<HistorySample> out;
    for (const auto& s : historySamples)
        if (s.timestamp > sinceMs) out.push_back(s);
    return out;
}

// Returns the first number and one past the last. With 10 samples aged out, 5 held and the first 2
// not newer than sinceMs, the result is 12 and 15.
std::pair<std::uint64_t, std::uint64_t> VFD::historyRange(long long sinceMs) const {
    std::lock_guard<std::mutex> lock(historyMutex);
    std::uint64_t first = historyAged;
    for (const auto& s : historySamples) {
        if (s.timestamp > sinceMs) break;
        ++first;
    }
    return {first, historyAged + historySamples.size()};
}

// Takes the lock for one page at a time. The caller passes next back as from; a fixed end keeps
// samples added meanwhile from prolonging the read.
VFD::HistoryPage VFD::historyPage(std::uint64_t from, std::uint64_t end, long long sinceMs, std::size_t max) const {
    std::lock_guard<std::mutex> lock(historyMutex);
    HistoryPage page;
    // Samples may age out between pages: a request from 12 when 20 are gone continues at 20.
    page.next = std::max(from, historyAged);
    const std::uint64_t held = historyAged + historySamples.size();
    for (; page.next < end && page.next < held && page.samples.size() < max; ++page.next) {
        const HistorySample& s = historySamples[static_cast<std::size_t>(page.next - historyAged)];
        // A sample that is too old moves next forward without using up a place on the page.
        if (s.timestamp > sinceMs) page.samples.push_back(s);
    }
    return page;
}

// Empty before the first completed cycle, and for a value that the latest one could not read.
std::optional<float> VFD::latestCheckedValue(const std::string& name) const {
    std::lock_guard<std::mutex> lock(latestValuesMutex);
    auto it = latestValues.find(name);
    if (it == latestValues.end()) return std::nullopt;
    return it->second;
}

// ---------------------------------------------------------------------------------------------
// Fault events

void VFD::evaluateDriveFault(std::int64_t cycleMs, std::optional<int> code) {
    // A code the drive did not give changes nothing.
    if (!code) return;
    const bool faulted = *code != 0;
    // An event opens on the change from no fault to a fault. Another code while it is open starts
    // no second event and leaves the first code in place.
    if (faulted && !driveFaultEvent) {
        FaultEvent e;
        e.timestamp = cycleMs;
        e.name = kDriveFaultName;
        e.parameter = "Fault Code";
        e.operand = "=";
        e.threshold = e.measured = static_cast<float>(*code);
        driveFaultEvent = e;
        reportFaultEvent(e);
    } else if (faulted) {
        // Seeing the fault again proves that it outlasted the restart, so its end will not be
        // marked as cleared by it.
        restoredFaults.erase(kDriveFaultName);
    } else if (driveFaultEvent) {
        FaultEvent e = *driveFaultEvent;
        e.ended = true;
        e.timestamp = cycleMs;
        // The erase finds the name only if no cycle since the restart saw the fault, which is when
        // the flag becomes true.
        e.clearedByRestart = restoredFaults.erase(kDriveFaultName) > 0;
        e.measured = static_cast<float>(*code);
        driveFaultEvent.reset();
        reportFaultEvent(e);
    }
}

// The first loop opens events for rules that fire, the second ends open ones that did not. fired
// carries the names from one to the other.
void VFD::evaluateRules(std::int64_t cycleMs, const std::unordered_map<std::string, float>& values) {
    std::unordered_set<std::string> fired;
    for (const auto& [valueName, value] : values) {
        for (const FaultCondition& rule : faultConditions.violated(valueName, value)) {
            fired.insert(rule.name);
            // An open rule gets no second event and does not stop the motor again.
            if (openFaults.count(rule.name) != 0) {
                restoredFaults.erase(rule.name);
                continue;
            }
            char threshold[64];
            // The longest finite float in this format takes 47 characters with its sign, so 64 are
            // enough.
            std::snprintf(threshold, sizeof threshold, "%f", static_cast<double>(rule.value));
            setLastError("fault condition tripped: " + rule.name + " (" + valueName + " " + rule.operand + " " +
                         threshold + ")");
            FaultEvent e;
            e.timestamp = cycleMs;
            e.name = rule.name;
            e.parameter = valueName;
            e.operand = rule.operand;
            e.threshold = rule.value;
            e.measured = value;
            openFaults.emplace(rule.name, e);
            reportFaultEvent(e);
            // The event is stored and reported before the stop is requested.
            if (rule.stopMotor) stopDrive(true);
        }
    }
    for (auto it = openFaults.begin(); it != openFaults.end();) {
        // Without its value this cycle the rule cannot have stopped firing.
        const auto measured = values.find(it->second.parameter);
        if (fired.count(it->first) != 0 || measured == values.end()) {
            ++it;
            continue;
        }
        // Copied, and the name used for restoredFaults, before the erase makes the entry unusable.
        // The erase returns the next entry, so the loop header has no increment.
        FaultEvent e = it->second;
        e.ended = true;
        e.timestamp = cycleMs;
        e.clearedByRestart = restoredFaults.erase(it->first) > 0;
        e.measured = measured->second;
        it = openFaults.erase(it);
        reportFaultEvent(e);
    }
}

// Used for the opening and the end of an event alike, so one fault can leave two rows, told apart
// by ended.
void VFD::reportFaultEvent(const FaultEvent& event) {
    Logger& log = ownLog(faultEventLog, "Logs/FaultEvents");
    // The broadcast goes out whether or not the row landed; the store reports its own failure.
    (void)log.appendToFile(event);
    if (onFaultEvent) onFaultEvent(event);
}

std::vector<FaultEvent> VFD::recentFaultEvents(unsigned count) {
    Logger& log = ownLog(faultEventLog, "Logs/FaultEvents");
    if (count == 0) return {};
    std::vector<FaultEvent> rows = log.getData<FaultEvent>(0, std::numeric_limits<std::int64_t>::max());
    // Keeps the tail of the log: of 10 rows with a count of 3, the first 7 are dropped.
    if (rows.size() > count) rows.erase(rows.begin(), rows.end() - count);
    return rows;
}

ChangeResult VFD::addFault(const std::string& name, const std::string& parameter, const std::string& operand,
                           float threshold, bool stopMotor, const std::string& compareIp,
                           const std::string& compareTag) {
    std::string problem;
    ChangeResult added =
        faultConditions.add(name, parameter, operand, threshold, stopMotor, compareIp, compareTag, problem);
    // The text is also left in lastError, while the caller gets the result of the add itself.
    if (!problem.empty()) setLastError(problem);
    return added;
}

ChangeResult VFD::removeFault(const std::string& name) { return faultConditions.remove(name); }

std::vector<FaultCondition> VFD::listFaults() const { return faultConditions.snapshot(); }
