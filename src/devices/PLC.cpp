/*
 * Reads and writes one controller's tags through cached libplctag handles and turns polled values
 * into fault events. A read or write takes exchangeMutex, finds or creates the handle, exchanges
 * data, and finishes with the tag buffer before letting go. tagMutex is taken inside that for
 * short copies; the reverse order could deadlock. Each poll passes from the logger's samples to
 * readLastCycle, which decides what clients may see, and then to evaluateFaults, which opens and
 * closes events. The constructor restores rules, open events and the show name, so polling
 * continues from what the previous run recorded.
 */
#include "devices/PLC.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <limits>

#include "logger/LoggerRead.h"
#include "plctag/TagDirectory.h"
#include "logger/LoggerWrite.h"
#include "plctag/libplctag.h"

namespace {

std::int64_t epochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Null means the code is not an elementary type known here. Each code named here also has a case
// in readTagTyped, so a new type needs an entry in both places.
const char* elementaryName(std::uint8_t code) {
    switch (code) {
        case 0xC1: return "BOOL";
        case 0xC2: return "SINT";
        case 0xC3: return "INT";
        case 0xC4: return "DINT";
        case 0xC5: return "LINT";
        case 0xC6: return "USINT";
        case 0xC7: return "UINT";
        case 0xC8: return "UDINT";
        case 0xC9: return "ULINT";
        case 0xCA: return "REAL";
        case 0xCB: return "LREAL";
        case 0xD1: return "BYTE";
        case 0xD2: return "WORD";
        case 0xD3: return "DWORD";
        case 0xD4: return "LWORD";
        default: return nullptr;
    }
}

// Statuses of a controller that did not answer. Other failures came with an answer, or never left.
bool linkLost(int status) {
    // A status outside this list leaves the link state alone. A missing tag, for instance, is an
    // error of that tag and must not make the whole controller look unreachable.
    return status == PLCTAG_ERR_TIMEOUT || status == PLCTAG_ERR_BAD_GATEWAY || status == PLCTAG_ERR_BAD_CONNECTION ||
           status == PLCTAG_ERR_WINSOCK;
}

}  // namespace

PLC::PLC(std::string ip_, std::string name_, std::string path_, std::string plcType_, int timeoutMs_)
    : ip(std::move(ip_)),
      deviceName(std::move(name_)),
      path(std::move(path_)),
      plcType(std::move(plcType_)),
      timeoutMs(timeoutMs_) {
    // The log location has to be set before load, which reads the rules from it.
    faultConditions.configure(ip, "Logs/FaultConditions");
    faultConditions.load();
    restoreOpenFaults();
    // The configured name is the fallback; the newest row of the show-name log, if there is one,
    // replaces it.
    shown = deviceName;
    Logger names(ip, "Logs/ShowName");
    if (auto newest = names.peekLog<ShowNameRecord>()) shown = newest->showName;
}

PLC::~PLC() {
    for (const auto& [tag, handle] : handles) plc_tag_destroy(handle);
}

// The logger is not owned and must outlive its use here. The pointer is read without a lock, so
// set it before other threads use the object. While it is null, polling does nothing and the
// sample lists are empty.
void PLC::setLogger(Logger* logger) { tagLog = logger; }

std::string PLC::showName() const {
    std::lock_guard<std::mutex> lock(tagMutex);
    return shown;
}

std::string PLC::lastError() const {
    std::lock_guard<std::mutex> lock(tagMutex);
    return lastErrorText;
}

bool PLC::trackTag(const std::string& tag) { return !tagLog || tagLog->trackTag(tag); }

bool PLC::untrackTag(const std::string& tag) { return !tagLog || tagLog->untrackTag(tag); }

std::vector<std::string> PLC::trackedTags() { return tagLog ? tagLog->trackedTags() : std::vector<std::string>{}; }

std::vector<Logger::TagSample> PLC::latestTagValues() const {
    return tagLog ? tagLog->latestTagValues() : std::vector<Logger::TagSample>{};
}

// Takes the newest logged sample whatever the link state or its age, unlike currentTagValues. The
// narrowing to float loses whole numbers above 24 bits: 16777217 comes back as 16777216.
std::optional<float> PLC::latestTagValue(const std::string& tag) const {
    for (const auto& s : latestTagValues())
        if (s.tag == tag) return static_cast<float>(s.value);
    return std::nullopt;
}

std::vector<PLC::TagReading> PLC::currentTagValues() const {
    // The link state and the samples are fetched before tagMutex is taken, so the logger is not
    // called under that lock.
    const bool down = linkDown();
    std::vector<TagReading> out;
    const auto samples = latestTagValues();
    std::lock_guard<std::mutex> lock(tagMutex);
    for (const auto& s : samples) {
        TagReading r{s.tag, std::nullopt, s.timestamp, s.typeName};
        // A tag without a usable value still gets an entry with its old timestamp, so a client can
        // tell how long ago it was last read.
        if (!down && readLastCycle.count(s.tag) != 0) r.value = s.value;
        out.push_back(std::move(r));
    }
    return out;
}

void PLC::readAllParameters() {
    if (!tagLog) return;
    // No lock may be held here: the logger is given this object to read from, and the read methods
    // take exchangeMutex themselves.
    const std::vector<Logger::TagSample> cycle = tagLog->pollUpdate(*this);
    {
        std::lock_guard<std::mutex> lock(tagMutex);
        // Cleared and refilled under one lock, so a client never sees a half-built set. A cycle
        // that read nothing leaves it empty, which blanks all tags in currentTagValues.
        readLastCycle.clear();
        for (const auto& s : cycle) readLastCycle.insert(s.tag);
    }
    // Runs after tagMutex is released, because the fault callback may call methods that take it.
    evaluateFaults(cycle);
}

bool PLC::safeTagName(const std::string& tag) {
    // In an attribute string '&' separates the pairs and '=' assigns, so a name such as
    // "Speed&elem_count=9" would alter the request. The unsigned type matters: bytes from 0x80 up
    // could be negative as plain char and fail the control-character test. An empty name passes.
    for (unsigned char c : tag)
        if (c == '&' || c == '=' || c < 0x20 || c == 0x7F) return false;
    return true;
}

// Builds the attributes of the special "@tags" tag, through which libplctag lists the controller's
// tags. An empty path is left out altogether.
std::string PLC::directoryAttributes() const {
    std::string a = "protocol=ab-eip&gateway=" + ip;
    if (!path.empty()) a += "&path=" + path;
    a += "&plc=" + plcType;
    return a + "&name=@tags";
}

// Asks for one element, so the exchange covers a single value. The name is inserted unescaped;
// getTag checks it with safeTagName first.
std::string PLC::buildAttributes(const std::string& tag) const {
    std::string a = "protocol=ab-eip&gateway=" + ip;
    if (!path.empty()) a += "&path=" + path;
    a += "&plc=" + plcType;
    return a + "&elem_count=1&name=" + tag;
}

// Call this before noteExchange, whose console line quotes lastError. It must not be called with
// tagMutex held, since setErrorText locks it.
void PLC::setError(const std::string& description, int status) {
    const char* text = plc_tag_decode_error(status);
    setErrorText("Failed to " + description + ": " + (text ? text : ""));
}

void PLC::setErrorText(std::string text) {
    std::lock_guard<std::mutex> lock(tagMutex);
    lastErrorText = std::move(text);
}

void PLC::noteExchange(int status) {
    if (status == PLCTAG_STATUS_OK)
        linkState.noteSuccess();
    else if (linkLost(status))
        linkState.noteFailure(" (" + lastError() + ")");
}

// The caller holds exchangeMutex, which guards `handles`, and must not hold tagMutex, which the
// error path takes. A failed creation is not cached, so the next call tries again; a good handle
// is kept until the destructor.
int PLC::getTag(const std::string& tag) {
    if (auto it = handles.find(tag); it != handles.end()) return it->second;
    if (!safeTagName(tag)) {
        // Such a name would add or change attributes of the connection.
        setErrorText("Unknown tag '" + tag + "' (not in the controller's tag directory)");
        return PLCTAG_ERR_NOT_FOUND;
    }
    const std::int32_t handle = plc_tag_create(buildAttributes(tag).c_str(), timeoutMs);
    if (handle < 0) {
        setError("create tag '" + tag + "'", handle);
        noteExchange(handle);
        return handle;
    }
    handles.emplace(tag, handle);
    return handle;
}

// Judge success by the result and not by `handle`, which is valid even when the read itself
// failed. The caller keeps exchangeMutex until it has taken the value out, because another read of
// the same tag would overwrite the buffer.
bool PLC::readTag(const std::string& tag, int& handle) {
    handle = getTag(tag);
    if (handle < 0) return false;
    const int status = plc_tag_read(handle, timeoutMs);
    if (status != PLCTAG_STATUS_OK) setError("read tag '" + tag + "'", status);
    noteExchange(status);
    return status == PLCTAG_STATUS_OK;
}

void PLC::reportBrowseFailure(int status) {
    noteExchange(status);
    // A lost link has its own line, printed once however often the poll asks for the directory meanwhile.
    if (!linkLost(status)) std::cerr << ("[PLC " + ip + "] " + lastError() + "\n") << std::flush;
}

// The caller holds exchangeMutex. On failure the cached directory stays in place and is what the
// caller gets, so a short outage does not empty the tag list.
std::vector<std::string> PLC::browseTags() {
    const std::int32_t dir = plc_tag_create(directoryAttributes().c_str(), timeoutMs);
    if (dir < 0) {
        setError("browse tag list", dir);
        reportBrowseFailure(dir);
        return availableTags();
    }
    const int status = plc_tag_read(dir, timeoutMs);
    if (status != PLCTAG_STATUS_OK) {
        setError("read tag list", status);
        reportBrowseFailure(status);
        plc_tag_destroy(dir);
        return availableTags();
    }
    noteExchange(status);
    std::vector<std::string> names;
    std::map<std::string, std::uint16_t> types;
    for (auto& entry : readTagDirectory(dir)) {
        // The type is stored first because the next step moves the name out of the entry.
        types[entry.name] = entry.type;
        names.push_back(std::move(entry.name));
    }
    plc_tag_destroy(dir);
    // Names and types are replaced under one lock, so a lookup cannot combine an old list with new
    // types.
    std::lock_guard<std::mutex> lock(tagMutex);
    tagNames = names;
    tagTypes = std::move(types);
    return names;
}

std::vector<std::string> PLC::printTags(bool refresh) {
    // A known directory is returned without exchangeMutex, so this does not wait behind a slow
    // exchange. An empty one is browsed even without `refresh`.
    if (!refresh)
        if (auto known = availableTags(); !known.empty()) return known;
    std::lock_guard<std::mutex> exchange(exchangeMutex);
    return browseTags();
}

std::string PLC::tagType(const std::string& tag) const {
    std::lock_guard<std::mutex> lock(tagMutex);
    auto it = tagTypes.find(tag);
    return it == tagTypes.end() ? std::string() : typeName(it->second);
}

// Splits the type word: 0x8000 marks a structure, 0x6000 holds the array dimension bits and the
// low byte is the type code. So 0x00C4 gives "DINT", 0x20C4 gives "DINT[]" and 0x00A0 gives "TYPE
// 0xa0".
std::string PLC::typeName(std::uint16_t typeWord) {
    if (typeWord == 0) return "";
    if (typeWord & 0x8000) return "STRUCT";
    const std::uint8_t code = typeWord & 0xFF;
    if (const char* n = elementaryName(code)) return std::string(n) + ((typeWord & 0x6000) ? "[]" : "");
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", code);
    return std::string("TYPE 0x") + buf;
}

std::optional<PLC::TagValue> PLC::readTagTyped(const std::string& tag) {
    std::lock_guard<std::mutex> exchange(exchangeMutex);
    // The first typed read fetches the directory, as the type found there decides how the bytes
    // are decoded.
    if (availableTags().empty()) browseTags();
    std::optional<std::uint16_t> known;
    {
        std::lock_guard<std::mutex> lock(tagMutex);
        if (auto it = tagTypes.find(tag); it != tagTypes.end()) known = it->second;
    }
    // Unknown names and structures are refused before any exchange for the tag. The type was
    // copied out above because setErrorText takes tagMutex again.
    if (!known || !safeTagName(tag)) {
        setErrorText("Unknown tag '" + tag + "' (not in the controller's tag directory)");
        return std::nullopt;
    }
    const std::uint16_t type = *known;
    if (type & 0x8000) {
        setErrorText("Tag '" + tag + "' is a structure, not a scalar");
        return std::nullopt;
    }
    int h = -1;
    if (!readTag(tag, h)) return std::nullopt;
    TagValue v;
    v.typeName = typeName(type);
    switch (type & 0xFF) {
        case 0xC1: v.value = (plc_tag_get_uint8(h, 0) & 1) ? 1.0 : 0.0; break;
        case 0xC2: v.value = plc_tag_get_int8(h, 0); break;
        case 0xC3: v.value = plc_tag_get_int16(h, 0); break;
        case 0xC4: v.value = plc_tag_get_int32(h, 0); break;
        // A double holds 64-bit integers exactly up to 2^53; larger ones are rounded. The unsigned
        // case below behaves the same way.
        case 0xC5: v.value = static_cast<double>(plc_tag_get_int64(h, 0)); break;
        case 0xC6:
        case 0xD1: v.value = plc_tag_get_uint8(h, 0); break;
        case 0xC7:
        case 0xD2: v.value = plc_tag_get_uint16(h, 0); break;
        case 0xC8:
        case 0xD3: v.value = plc_tag_get_uint32(h, 0); break;
        case 0xC9:
        case 0xD4: v.value = static_cast<double>(plc_tag_get_uint64(h, 0)); break;
        case 0xCA: v.value = plc_tag_get_float32(h, 0); break;
        case 0xCB: v.value = plc_tag_get_float64(h, 0); break;
        default: setErrorText("Tag '" + tag + "' has unsupported type " + v.typeName); return std::nullopt;
    }
    return v;
}

bool PLC::changeShowName(const std::string& newName) {
    std::lock_guard<std::mutex> lock(tagMutex);
    if (!showNameLog) showNameLog = std::make_unique<Logger>(ip, "Logs/ShowName");
    // The row is written before the name changes, so a failed write leaves the old name in force
    // and the two agree after a restart.
    if (!showNameLog->appendToFile(ShowNameRecord{epochMs(), newName})) return false;
    shown = newName;
    return true;
}

std::vector<std::string> PLC::availableTags() const {
    std::lock_guard<std::mutex> lock(tagMutex);
    return tagNames;
}

// Performs a real read. False can also mean that an answering controller refused this tag;
// linkDown tells the two apart.
bool PLC::isReachable(const std::string& tag) {
    std::lock_guard<std::mutex> exchange(exchangeMutex);
    int h = -1;
    return readTag(tag, h);
}

// Decodes the first four bytes as they are, without consulting the directory: the caller must know
// that the tag is a 32-bit integer. readFloat32 and readBool assume their types likewise.
std::optional<std::int32_t> PLC::readInt32(const std::string& tag) {
    std::lock_guard<std::mutex> exchange(exchangeMutex);
    int h = -1;
    if (!readTag(tag, h)) return std::nullopt;
    return plc_tag_get_int32(h, 0);
}

std::optional<float> PLC::readFloat32(const std::string& tag) {
    std::lock_guard<std::mutex> exchange(exchangeMutex);
    int h = -1;
    if (!readTag(tag, h)) return std::nullopt;
    return plc_tag_get_float32(h, 0);
}

std::optional<bool> PLC::readBool(const std::string& tag) {
    std::lock_guard<std::mutex> exchange(exchangeMutex);
    int h = -1;
    if (!readTag(tag, h)) return std::nullopt;
    return (plc_tag_get_uint8(h, 0) & 1) != 0;
}

// `set` puts the value into the tag's local buffer and plc_tag_write sends that buffer. Both
// happen under one hold of exchangeMutex, or another exchange could replace the value in between.
template <typename Fn>
bool PLC::writeTyped(const std::string& tag, Fn set) {
    std::lock_guard<std::mutex> exchange(exchangeMutex);
    const int h = getTag(tag);
    if (h < 0) return false;
    set(h);
    const int status = plc_tag_write(h, timeoutMs);
    if (status != PLCTAG_STATUS_OK) setError("write tag '" + tag + "'", status);
    noteExchange(status);
    return status == PLCTAG_STATUS_OK;
}

bool PLC::writeInt32(const std::string& tag, std::int32_t value) {
    return writeTyped(tag, [&](int h) { plc_tag_set_int32(h, 0, value); });
}

bool PLC::writeFloat32(const std::string& tag, float value) {
    return writeTyped(tag, [&](int h) { plc_tag_set_float32(h, 0, value); });
}

// Changes bit 0 alone; the other bits of the buffer are sent as they stand.
bool PLC::writeBool(const std::string& tag, bool value) {
    return writeTyped(tag, [&](int h) { plc_tag_set_bit(h, 0, value ? 1 : 0); });
}

// ---- faults ----

void PLC::restoreOpenFaults() {
    // Created unconditionally, because reportFaultEvent and recentFaultEvents use the log without
    // a null check.
    faultEventLog = std::make_unique<Logger>(ip, "Logs/FaultEvents");
    for (auto& [name, event] : openFaultEvents(*faultEventLog)) {
        // Marks an event not yet confirmed in this run. evaluateFaults drops the mark once the
        // rule fires again, or uses it to close the event as cleared by the restart.
        restoredFaults.insert(name);
        openFaults.emplace(name, event);
    }
    if (!restoredFaults.empty())
        std::cout << (ip + ": " + std::to_string(restoredFaults.size()) +
                      " fault(s) still open from the previous run; rechecking on next poll\n")
                  << std::flush;
}

ChangeResult PLC::addFault(const std::string& name, const std::string& tag, const std::string& operand, float threshold,
                           const std::string& compareIp, const std::string& compareTag) {
    std::string problem;
    ChangeResult added = faultConditions.add(name, tag, operand, threshold, false, compareIp, compareTag, problem);
    if (!problem.empty()) setErrorText(problem);
    return added;
}

ChangeResult PLC::removeFault(const std::string& name) { return faultConditions.remove(name); }

std::vector<FaultCondition> PLC::listFaults() const { return faultConditions.snapshot(); }

void PLC::reportFaultEvent(const FaultEvent& event) {
    // The broadcast goes out whether or not the row landed; the store reports its own failure.
    (void)faultEventLog->appendToFile(event);
    if (onFaultEvent) onFaultEvent(event);
}

std::vector<FaultEvent> PLC::recentFaultEvents(unsigned count) {
    if (count == 0) return {};
    std::vector<FaultEvent> rows = faultEventLog->getData<FaultEvent>(0, std::numeric_limits<std::int64_t>::max());
    // Keeps the last `count` rows: with 10 rows and a count of 3, the first 7 go. The whole log is
    // read first, so the cost grows with the log and not with `count`.
    if (rows.size() > count) rows.erase(rows.begin(), rows.end() - count);
    return rows;
}

// Works in two passes: fired rules open events, then open events whose rule did not fire are
// closed. For a rule "> 80", readings of 85, 86 and 79 give an opening row at 85, nothing at 86
// and a closing row at 79. Runs on the poll thread, which owns openFaults and restoredFaults
// without a lock.
void PLC::evaluateFaults(const std::vector<Logger::TagSample>& samples) {
    // Only values read in this cycle count: an older one says nothing about the controller now.
    if (samples.empty()) return;
    long long cycle = 0;
    // The newest sample time stamps all events of the cycle, so openings and closings found
    // together carry the same time.
    for (const auto& s : samples) cycle = std::max(cycle, s.timestamp);
    std::set<std::string> fired;
    for (const auto& s : samples) {
        const float value = static_cast<float>(s.value);
        for (const auto& rule : faultConditions.violated(s.tag, value)) {
            fired.insert(rule.name);
            // An open event is not reported twice. Firing again also proves that a restored event
            // outlived the restart, so its later end counts as an ordinary one.
            if (openFaults.count(rule.name)) {
                restoredFaults.erase(rule.name);
                continue;
            }
            FaultEvent e;
            e.timestamp = cycle;
            e.name = rule.name;
            e.parameter = s.tag;
            e.operand = rule.operand;
            // For a rule that compares with another tag, this copy holds the threshold it was
            // tested against, not the stored value.
            e.threshold = rule.value;
            e.measured = value;
            e.ended = false;
            e.clearedByRestart = false;
            openFaults.emplace(rule.name, e);
            reportFaultEvent(e);
        }
    }
    for (auto it = openFaults.begin(); it != openFaults.end();) {
        // Without its value this cycle the rule cannot have stopped firing.
        const auto measured = std::find_if(samples.begin(), samples.end(),
                                           [&](const Logger::TagSample& s) { return s.tag == it->second.parameter; });
        // An event whose rule has been removed also ends here, at the next cycle that reads its
        // tag, because a removed rule can no longer fire.
        if (fired.count(it->first) || measured == samples.end()) {
            ++it;
            continue;
        }
        FaultEvent closing = it->second;
        closing.ended = true;
        closing.timestamp = cycle;
        // erase returns 1 just when the mark was still there, meaning the rule has not fired since
        // the restart.
        closing.clearedByRestart = restoredFaults.erase(it->first) > 0;
        closing.measured = static_cast<float>(measured->value);
        reportFaultEvent(closing);
        it = openFaults.erase(it);
    }
}
