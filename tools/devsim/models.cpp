/*
 * Models a drive and a Logix tag table in memory. Control writes and injected faults first change
 * the drive's state; the recompute step then derives the monitoring parameters from that state and
 * from the nameplate parameters. Parameter sets go straight into the table and trigger the same
 * step just for nameplate numbers. Nothing here locks, so callers must serialise access. The tag
 * helpers work out element counts and sizes and fill in instance ids before the tags are served.
 */
#include "devsim/models.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace talvek::devsim {

namespace {

struct Default {
    std::uint16_t number;
    std::int16_t value;
    bool writable;
};

// Monitoring values are computed by the drive and cannot be set; the rest are configuration.
constexpr Default kDefaults[] = {
    {1, 0, false},   {2, 0, false},    {3, 0, false},    {4, 0, false},    {5, 651, false},  {7, 0, false},
    {15, 0, false},  {17, 0, false},   {382, 0, false},  {394, 0, false},  {31, 460, true},  {32, 60, true},
    {33, 48, true},  {34, 48, true},   {35, 4, true},    {36, 1750, true}, {37, 220, true},  {39, 0, true},
    {40, 0, true},   {41, 1000, true}, {42, 1000, true}, {43, 0, true},    {44, 6000, true}, {45, 0, true},
    {46, 5, true},   {47, 15, true},   {501, 250, true}, {502, 300, true}, {503, 400, true}, {504, 2500, true},
    {531, 80, true}, {532, 0, true},   {533, 0, true},   {580, 100, true}, {583, 50, true},  {584, 50, true},
    {585, 10, true}, {586, 0, true},
};

// Rounds half away from zero, then limits to the 16-bit range. The limit has to come before the
// cast, since converting an out-of-range double to an integer is undefined.
std::int16_t clamp16(double v) {
    v = std::round(v);
    if (v > 32767) return 32767;
    if (v < -32768) return -32768;
    return static_cast<std::int16_t>(v);
}

}  // namespace

DriveModel::DriveModel() {
    for (const auto& d : kDefaults) params_[d.number] = {d.value, d.writable};
    // These sixteen entries step by 500, so 410 starts at 0 and 425 at 7500.
    for (std::uint16_t i = 0; i < 16; ++i)
        params_[static_cast<std::uint16_t>(410 + i)] = {static_cast<std::int16_t>(i * 500), true};
    for (std::uint16_t i = 0; i < 8; ++i) params_[static_cast<std::uint16_t>(180 + i)] = {0x00F1, true};
    for (std::uint16_t i = 0; i < 8; ++i) params_[static_cast<std::uint16_t>(190 + i)] = {200, true};
}

std::optional<std::int16_t> DriveModel::get(std::uint16_t number) const {
    auto it = params_.find(number);
    if (it == params_.end()) return std::nullopt;
    return it->second.value;
}

bool DriveModel::writable(std::uint16_t number) const {
    auto it = params_.find(number);
    return it != params_.end() && it->second.writable;
}

// Does not look at the writable flag, so callers that must honour it ask writable() first. Returns
// false for an unknown number and adds no entry.
bool DriveModel::set(std::uint16_t number, std::int16_t value) {
    auto it = params_.find(number);
    if (it == params_.end()) return false;
    it->second.value = value;
    // The fault code lives in state_, and recompute copies it back into parameter 7. Without this
    // mirror the next recompute would undo the set.
    if (number == 7) state_.faultCode = value;
    // Nameplate data changes the derived outputs; other sets (outputs included) stay until the
    // running state or the speed reference changes.
    if (number == 31 || number == 32 || number == 34 || number == 36 || number == 37) recompute();
    return true;
}

// A nonzero code also stops the drive. Zero clears the fault but does not start it again.
void DriveModel::setFault(std::int16_t code) {
    state_.faultCode = code;
    if (code != 0) state_.running = false;
    recompute();
}

bool DriveModel::applyWrite(const wire::PcccTypedWrite& write, std::uint16_t tns) {
    std::array<std::int16_t, 16>* file = nullptr;
    if (write.file == 41) file = &state_.n41;
    if (write.file == 42) file = &state_.n42;
    // The range is checked as a whole before anything is stored, so a refused write leaves the
    // file as it was. From element 14, two words fit the 16-word file and three do not.
    std::size_t first = std::size_t{write.element} + write.packetOffset;
    if (file == nullptr || first + write.words.size() > file->size()) return false;
    for (std::size_t i = 0; i < write.words.size(); ++i) (*file)[first + i] = write.words[i];
    // Dropping 5000 entries at once keeps the history bounded without shifting the vector on each
    // later write.
    if (state_.pcccWrites.size() >= 10000)
        state_.pcccWrites.erase(state_.pcccWrites.begin(), state_.pcccWrites.begin() + 5000);
    state_.pcccWrites.push_back({write.file, static_cast<std::uint16_t>(first), tns, write.words});

    auto covers = [&](std::size_t e) { return first <= e && e < first + write.words.size(); };
    if (write.file == 41 && covers(0)) {
        // Logic command word: bit 0 stop, 1 start, 3 clear faults, 4-5 direction (1 fwd, 2 rev, 3 toggle).
        auto cmd = static_cast<std::uint16_t>(state_.n41[0]);
        // Faults clear before the start bit is tested, so 0x0A clears and starts in one write.
        // Stop wins when both stop and start are set, and start is ignored while a fault remains.
        if (cmd & 0x08) state_.faultCode = 0;
        if (cmd & 0x01) {
            state_.running = false;
        } else if ((cmd & 0x02) && state_.faultCode == 0) {
            state_.running = true;
        }
        switch ((cmd >> 4) & 0x03) {
            case 1: state_.forward = true; break;
            case 2: state_.forward = false; break;
            case 3: state_.forward = !state_.forward; break;
            default: break;
        }
    }
    if (write.file == 41 && covers(2)) state_.speedReference = state_.n41[2];
    recompute();
    return true;
}

// With the default nameplate and a running reference of 3000, f is 3000 / (60 * 100) = 0.5.
// Parameter 3 becomes 480 * 0.65 = 312, parameter 4 becomes 2300 and parameter 382 becomes 249.6,
// rounded to 250. A stopped drive reports zero for these.
void DriveModel::recompute() {
    const bool run = state_.running;
    const double ref = std::abs(static_cast<double>(state_.speedReference));
    // The floor of 1 keeps the division below valid if parameter 32 is set to zero or less. The
    // lookups are dereferenced unchecked, so the default table must keep rows 31, 32, 34, 36 and
    // 37.
    const double baseHz = std::max<double>(1, *get(32));
    const double f = run ? std::min(1.0, ref / (baseHz * 100.0)) : 0.0;
    params_[1].value = run ? state_.speedReference : 0;
    params_[2].value = state_.speedReference;
    const double current = run ? *get(34) * 10.0 * (0.3 + 0.7 * f) : 0.0;
    params_[3].value = clamp16(current);
    params_[4].value = clamp16(run ? *get(31) * 10.0 * f : 0.0);
    params_[15].value = clamp16(run ? *get(36) * f : 0.0);
    params_[17].value = clamp16(run ? *get(37) / 10.0 * f : 0.0);
    params_[382].value = clamp16(current * 0.8);
    params_[7].value = state_.faultCode;
}

// A dimension of 0 means unused, so a scalar counts as one element and {3, 4, 0} as twelve.
std::size_t tagElements(const Tag& tag) {
    std::size_t n = 1;
    for (auto d : tag.dims)
        if (d != 0) n *= d;
    return n;
}

// Without an explicit size, the data is divided evenly: 40 bytes over 10 elements gives 4. A
// remainder is dropped.
std::size_t tagElementSize(const Tag& tag) {
    if (tag.elementSize != 0) return tag.elementSize;
    std::size_t n = tagElements(tag);
    return n == 0 ? 0 : tag.data.size() / n;
}

void assignInstances(std::vector<Tag>& tags) {
    // Preset ids are collected first so that a new id cannot clash with one further down the list.
    // Instances 0, 1, 0 become 2, 1, 3.
    std::set<std::uint32_t> used;
    for (const auto& t : tags)
        if (t.instance != 0) used.insert(t.instance);
    std::uint32_t next = 1;
    for (auto& t : tags) {
        if (t.instance != 0) continue;
        while (used.count(next)) ++next;
        t.instance = next;
        used.insert(next);
    }
}

}  // namespace talvek::devsim
