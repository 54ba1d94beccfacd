/*
 * Carries what the drives share: scaled parameter rows in groups, a thermal model, parameter
 * logging and the pausing of a lost link. A row that lives in the process keeps its value as a
 * 16-bit word, and the others are read from the device through readParameter. requestGroup joins
 * both kinds into one answer, and initializeParameters first completes the motor rows, then
 * refreshes and logs each group. stateMutex guards rows, names and the error text and is not
 * recursive, so device calls and other locking methods run outside it. Link failures lengthen a
 * pause during which the base skips its batch reads and writes.
 */
#include "devices/VFD.h"

#include "logger/LoggerRead.h"
#include "logger/LoggerWrite.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>
#include <thread>

namespace {

// Null selects the real system clock, and the same holds for the sleeper and the steady clock
// below. They are process-wide, so a replacement affects all drives at once.
std::atomic<VFD::SteadyClock> systemClock{nullptr};
std::atomic<VFD::Sleeper> sleeper{nullptr};

using driveclock::systemNowMs;

std::int64_t realSteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<VFD::SteadyClock> steadyClock{nullptr};

using P = VFD::Parameter;

}  // namespace

namespace driveclock {

// A replacement's milliseconds become the time point directly: 5000 is five seconds after the
// clock's epoch. A result of 0 equals the default time point, which updateCalculator takes to mean
// that there was no earlier update.
std::chrono::steady_clock::time_point steadyNow() {
    VFD::SteadyClock clock = steadyClock.load();
    if (clock == nullptr) return std::chrono::steady_clock::now();
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock()));
}

std::int64_t systemNowMs() {
    VFD::SteadyClock clock = systemClock.load();
    if (clock != nullptr) return clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void sleepFor(std::chrono::milliseconds duration) {
    VFD::Sleeper s = sleeper.load();
    if (s != nullptr)
        s(duration);
    else
        std::this_thread::sleep_for(duration);
}

}  // namespace driveclock

// ---------------------------------------------------------------------------------------------
// Static rows shared by every drive

const VFD::Parameter VFD::TEMPERATURE[6] = {
    {0, 10, P::REAL32, "Current Temperature", -40, 100, true, true, true},
    {0, 500, P::REAL32, "SURFACE_CONSTANT", 0, 100, true, false, true},
    {0, 0.05f, P::REAL32, "TIME_CONSTANT", 0, 1000000, true, false, true},
    {0, 1000, P::REAL32, "Cooling Factor", 0, 65.535f, true, false, true},
    {0, 10, P::REAL32, "Steady State Temperature", -655.35f, 655.35f, true, true, true},
    {0, 10, P::REAL32, "Time to Rise (Seconds)", 0, 6553.5f, true, true, true},
};

// Templates that the constructor copies into each drive, so changing a drive's rows leaves these
// alone. Params::find compares names exactly, which makes spelling and case part of the key:
// "Surface Constant" here and "SURFACE_CONSTANT" in the temperature rows are different names.
const VFD::Parameter VFD::CURRENT_MOTOR[15] = {
    {0, 100, P::REAL32, "OVERLOAD_CURRENT", 0, 655, true, false, true},
    {0, 100, P::REAL32, "NAMEPLATE_FLA", 0, 655, true, false, true},
    {0, 1, P::REAL32, "POLES", 0, 65535, true, false, true},
    {0, 1, P::REAL32, "NAMEPLATE_RPM", 0, 65535, true, false, true},
    {0, 100, P::REAL32, "NAMEPLATE_POWER", 0, 655, true, false, true},
    {0, 10, P::REAL32, "NAMEPLATE_VOLTAGE", 0, 6553, true, false, true},
    {0, 100, P::REAL32, "NAMEPLATE_FREQUENCY", 0, 655, true, false, true},
    {0, 10000, P::REAL32, "IR_VOLTAGE", 0, 6.5535f, true, false, true},
    {0, 10000, P::REAL32, "IXQ_VOLTAGE", 0, 6.5535f, true, false, true},
    {0, 100, P::REAL32, "BEMF", 0, 655, true, false, true},
    {0, 100, P::REAL32, "KT", 0, 655, true, false, true},
    {0, 100, P::REAL32, "KE", 0, 655, true, false, true},
    {0, 500, P::REAL32, "Surface Constant", 0, 100, true, false, true},
    {0, 0.05f, P::REAL32, "Time Constant", 0, 1000000, true, false, true},
    {0, 1000, P::REAL32, "COOLING_FACTOR", 0, 65.535f, true, false, true},
};

// ---------------------------------------------------------------------------------------------
// Rows and groups

float VFD::Parameter::getValue() const {
    // A row that is not virtual has no value of its own here; its value comes from readParameter.
    if (!isVirtual) return 0.0f;
    return valueOfWord(number);
}

void VFD::Parameter::setValue(float value) {
    if (!isVirtual) return;
    // NaN is caught first because it would pass through the clamp and its conversion to an integer
    // is undefined.
    if (std::isnan(value)) {
        number = 0;
        return;
    }
    // Outside the raw range (and at the infinities) the row saturates instead of wrapping.
    const double raw = std::clamp(std::round(static_cast<double>(value) * exactScale()), static_cast<double>(rawMin()),
                                  static_cast<double>(rawMax()));
    // Negative values are kept in two's complement: -40 at scale 10 is raw -400, stored as 65136,
    // and valueOfWord turns a signed row's word back into -40.
    number = static_cast<std::uint16_t>(static_cast<std::int64_t>(raw) & 0xFFFF);
}

// Gives the scale as the decimal that was meant, so that float error does not shift a raw value
// across a rounding step. A zero or non-finite scale counts as 1, which keeps the divisions by it
// valid.
double VFD::Parameter::exactScale() const {
    if (scale == 0.0f || !std::isfinite(scale)) return 1.0;
    if (scale == std::trunc(scale)) return scale;
    // The decimal with the fewest digits that reads back as the float is the one the table was written with.
    double power = 1.0;
    // For 0.05f one digit gives 0.1, which does not match, and two digits give 0.05, which reads
    // back as the same float and is returned.
    for (int digits = 1; digits <= 12; ++digits) {
        power *= 10.0;
        const double decimal = std::round(static_cast<double>(scale) * power) / power;
        if (static_cast<float>(decimal) == scale) return decimal;
    }
    return scale;
}

float VFD::Parameter::valueOfWord(std::uint16_t word) const {
    const double raw = signedWord() ? static_cast<double>(static_cast<std::int16_t>(word)) : static_cast<double>(word);
    return static_cast<float>(raw / exactScale());
}

// Tests whether the rounded raw value fits the row's storage; the row's min and max play no part.
// With scale 100 and a raw maximum of 65535, 655.354 rounds to 65535 and fits, while 655.36 does
// not.
bool VFD::Parameter::holds(float value) const {
    if (!std::isfinite(value)) return false;
    const double raw = std::round(static_cast<double>(value) * exactScale());
    if (!sixteenBit()) return std::fabs(raw) <= std::numeric_limits<float>::max();
    return raw >= static_cast<double>(rawMin()) && raw <= static_cast<double>(rawMax());
}

// Unlike holds, this brings a finite value inside both the row's limits and its raw range, on a
// whole raw step. With scale 100 and a maximum of 655, 655.2 becomes raw 65520, is cut to 65500
// and returns 655. NaN and the infinities give no value.
std::optional<float> VFD::Parameter::limited(float value) const {
    if (!std::isfinite(value)) return std::nullopt;
    if (!sixteenBit()) return std::max(min, std::min(value, max));
    const double s = exactScale();
    const auto rawLo = static_cast<double>(rawMin()), rawHi = static_cast<double>(rawMax());
    const double lo = std::clamp(std::round(static_cast<double>(min) * s), rawLo, rawHi);
    // Raising the upper bound to at least `lo` keeps std::clamp defined even for a row whose max
    // lies below its min.
    const double hi = std::max(lo, std::clamp(std::round(static_cast<double>(max) * s), rawLo, rawHi));
    return static_cast<float>(std::clamp(std::round(static_cast<double>(value) * s), lo, hi) / s);
}

// Meant for a value that holds() has refused: a 16-bit value that is neither NaN nor too low is
// reported as too high without another test. With scale 100 and a raw maximum of 65535, the limit
// shown for 700 is 655.35.
std::string VFD::Parameter::outsideRawRange(float value) const {
    auto shortest = [](auto number) {
        char text[48];
        const auto written = std::to_chars(text, text + sizeof text, number);
        return written.ec == std::errc() ? std::string(text, written.ptr) : std::string("?");
    };
    const std::string text = std::string(name) + " value " + shortest(value);
    if (std::isnan(value)) return text + " is not a number";
    if (!sixteenBit()) return text + " is outside the range of a 32-bit float";
    const double s = exactScale();
    if (std::round(static_cast<double>(value) * s) < static_cast<double>(rawMin()))
        return text + " is below the raw minimum " + shortest(static_cast<double>(rawMin()) / s) + " of the row";
    return text + " is above the raw maximum " + shortest(static_cast<double>(rawMax()) / s) + " of the row";
}

const VFD::Parameter* VFD::Params::find(std::string_view name) const {
    for (const auto& p : parameters)
        if (name == p.name) return &p;
    return nullptr;
}

VFD::Parameter* VFD::Params::find(std::string_view name) {
    for (auto& p : parameters)
        if (name == p.name) return &p;
    return nullptr;
}

// Call with stateMutex held, as initializeParameters does, since it reads the rows. A missing time
// constant becomes 0, which switches the thermal model off, and a missing cooling factor becomes
// 1, which leaves cooling as slow as heating.
void VFD::TemperatureParams::update() {
    auto valueOf = [&](const char* name, float missing) {
        const Parameter* p = find(name);
        return p == nullptr ? missing : p->getValue();
    };
    setFactors(valueOf("SURFACE_CONSTANT", 0.0f), valueOf("TIME_CONSTANT", 0.0f), valueOf("Cooling Factor", 1.0f));
}

void VFD::TemperatureParams::setFactors(float surface, float timeConstant, float coolingFactor) {
    if (calculator != nullptr) calculator->refactorCalculator(surface, timeConstant, coolingFactor);
}

VFD::BufferLine::BufferLine(std::vector<outGoing> v) : timestampMs(systemNowMs()), values(std::move(v)) {}

// Gives 0 both for an unknown name and for a value that could not be read, so a caller cannot tell
// these from a true 0.
float VFD::BufferLine::getValueById(std::string_view name) const {
    for (const auto& v : values)
        if (v.name == name) return v.value.value_or(0.0f);
    return 0.0f;
}

// ---------------------------------------------------------------------------------------------
// Thermal model

TemperatureCalculator::TemperatureCalculator(float s, float t, float c)
    : surface(s), timeConstant(t), coolingFactor(c) {}

void TemperatureCalculator::refactorCalculator(float s, float t, float c) {
    std::lock_guard<std::mutex> lock(mutex);
    surface = s;
    timeConstant = t;
    coolingFactor = c;
}

// Moves the rise towards its steady state by the exact exponential for the elapsed time, so uneven
// poll intervals add no error while the inputs stay constant. With a loss of 100, a surface of 5
// and a time constant of 500, the steady state is 20 and tau is 100 s; from 0, the rise after 100
// s is about 12.6.
void TemperatureCalculator::updateCalculator(bool motorOn, float loss) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = driveclock::steadyNow();
    // The first update has no earlier moment to measure from, so it counts as zero time and leaves
    // the rise unchanged.
    elapsedSeconds = lastUpdate == std::chrono::steady_clock::time_point{}
                         ? 0.0f
                         : std::chrono::duration<float>(now - lastUpdate).count();
    lastUpdate = now;
    // A zero time constant means no model: the results are set to 0 rather than divided by a zero
    // tau.
    if (timeConstant == 0.0f) {
        temperatureRise = steadyState = tau = 0.0f;
        return;
    }
    steadyState = (motorOn && surface != 0.0f) ? loss / surface : 0.0f;
    tau = timeConstant / surface;
    // At standstill the cooling factor divides tau, so a factor of 2 halves the time constant and
    // a factor below 1 lengthens it. Zero or a negative factor is ignored.
    if (!motorOn && coolingFactor > 0.0f) tau /= coolingFactor;
    temperatureRise += (steadyState - temperatureRise) * (1.0f - std::exp(-elapsedSeconds / tau));
}

// Accounts for the time since `epochMs` as time with the motor off. The age comes from the system
// clock, because steady-clock readings cannot be compared across restarts, and is then applied to
// the steady clock. A timestamp in the future counts as no time at all.
void TemperatureCalculator::init(long long epochMs) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto since = std::chrono::milliseconds(std::max<long long>(0, systemNowMs() - epochMs));
        lastUpdate = driveclock::steadyNow() - since;
    }
    // Called after the block has released the mutex, since updateCalculator locks it again.
    updateCalculator(false, 0.0f);
}

float TemperatureCalculator::getTemperatureRise() const {
    std::lock_guard<std::mutex> lock(mutex);
    return temperatureRise;
}
float TemperatureCalculator::getSteadyState() const {
    std::lock_guard<std::mutex> lock(mutex);
    return steadyState;
}
float TemperatureCalculator::getTau() const {
    std::lock_guard<std::mutex> lock(mutex);
    return tau;
}

// ---------------------------------------------------------------------------------------------
// Construction

VFD::VFD(std::string ipAddress, std::string name, std::string type, std::string routePath, int timeout)
    : deviceName(std::move(name)),
      ip(std::move(ipAddress)),
      plcType(std::move(type)),
      path(std::move(routePath)),
      timeoutMs(timeout) {
    // This order is also the order in which initializeParameters logs the groups and motorMappings
    // lists their rows.
    groups = {&generalParams,   &nameplateParams, &characteristicParams, &configParams,
              &startStopParams, &timingParams,    &temperatureParams,    &currentMotorParams};
    // Has to be connected before the temperature group is updated: setFactors silently drops the
    // factors while the pointer is null.
    temperatureParams.calculator = &temperatureCalculator;
    temperatureParams.parameters.assign(std::begin(TEMPERATURE), std::end(TEMPERATURE));
    currentMotorParams.parameters.assign(std::begin(CURRENT_MOTOR), std::end(CURRENT_MOTOR));

    faultConditions.configure(ip, "Logs/FaultConditions");
    faultConditions.load();
    restoreOpenFaults();

    {
        Logger parameters(ip, "Logs/Parameters");
        // The newest logged parameter change stands for the last known moment of the previous run.
        // Without one the model starts with no earlier update.
        if (auto newest = parameters.peekLog<ParamChangeRecord>()) temperatureCalculator.init(newest->timestamp);
    }

    std::string shown = deviceName;
    {
        Logger names(ip, "Logs/ShowName");
        if (auto newest = names.peekLog<ShowNameRecord>()) shown = newest->showName;
    }
    generalParams.showName = std::move(shown);
}

VFD::~VFD() = default;

// Opens a log on first use under logsMutex, so two threads cannot open it twice. Later calls
// return what the slot holds and ignore `logName`.
Logger& VFD::ownLog(std::unique_ptr<Logger>& slot, const char* logName) {
    std::lock_guard<std::mutex> lock(logsMutex);
    if (!slot) slot = std::make_unique<Logger>(ip, logName);
    return *slot;
}

// ---------------------------------------------------------------------------------------------
// Device operations of the base: a drive of no known make does nothing

bool VFD::connect() { return false; }
void VFD::disconnect() {}
bool VFD::isConnected() const { return false; }
std::optional<float> VFD::readParameter(const Parameter&) { return std::nullopt; }
bool VFD::writeParameter(const Parameter&, float, bool) { return false; }
bool VFD::startDrive() { return false; }
bool VFD::stopDrive(bool) { return false; }
bool VFD::resetDrive() { return false; }
bool VFD::swapDirection(bool) { return false; }
std::optional<int> VFD::readFaultCode() { return std::nullopt; }

// Returns one entry per row in the order asked, empty for a null row or a failed read;
// requestGroup depends on that order. The pause is checked once before the first row, and while it
// lasts no device call is made.
std::vector<std::optional<float>> VFD::readParameters(const std::vector<const Parameter*>& rows) {
    std::vector<std::optional<float>> out;
    out.reserve(rows.size());
    if (linkSuspended()) {
        out.resize(rows.size());
        return out;
    }
    for (const Parameter* row : rows) out.push_back(row == nullptr ? std::nullopt : readParameter(*row));
    return out;
}

// Returns one result per write, in order. A null parameter counts as a failed write and is not
// passed on to writeParameter.
std::vector<bool> VFD::writeParameters(const std::vector<ParameterWrite>& writes) {
    std::vector<bool> out;
    out.reserve(writes.size());
    if (linkSuspended()) {
        out.assign(writes.size(), false);
        return out;
    }
    for (const auto& w : writes)
        out.push_back(w.parameter != nullptr && writeParameter(*w.parameter, w.value, w.scaled));
    return out;
}

std::vector<VFD::outGoing> VFD::requestGroup(std::string_view groupId) {
    // The rows are copied under the state lock; the device is read without it.
    std::vector<Parameter> rows = groupRows(groupId);
    std::vector<outGoing> out;
    if (rows.empty() && group(groupId) == nullptr) return out;
    // These pointers lead into `rows`, so that vector must not grow or shrink until the reads are
    // done.
    std::vector<const Parameter*> toRead;
    for (const auto& r : rows)
        if (!r.isVirtual) toRead.push_back(&r);
    std::vector<std::optional<float>> read = readParameters(toRead);
    const bool running = motorOn();
    // Read now while the link is down, a cycle's results would be the last good cycle's under a fresh time.
    const bool stale = linkDown();
    // Steps through the results separately from the rows, because virtual rows were not sent to
    // the device. For the rows virtual, device, device, the second row takes result 0 and the
    // third takes result 1.
    std::size_t next = 0;
    for (const auto& r : rows) {
        outGoing v{r.name, std::nullopt, r.readOnly || (r.lockedWhileRunning && running)};
        if (r.isVirtual) {
            if (!stale || !isCycleResult(r.name)) v.value = syntheticValue(r);
        } else if (next < read.size())
            v.value = read[next++];
        out.push_back(std::move(v));
    }
    return out;
}

// By default a motor row and its drive row share one name. CURRENT_MOTOR is left out because it is
// where the copies go, and read-only rows are left out because they cannot be written back.
std::vector<VFD::MotorMapping> VFD::motorMappings() const {
    std::vector<MotorMapping> out;
    std::lock_guard<std::mutex> lock(stateMutex);
    for (const Params* g : groups) {
        const std::string_view id = g->groupId();
        if (id == "GENERAL" || id == "CURRENT_MOTOR") continue;
        for (const auto& row : g->parameters)
            if (!row.readOnly) out.push_back({row.name, id, row.name});
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Accessors and flags

std::string VFD::name() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return deviceName;
}

std::string VFD::ipAddress() const { return ip; }

std::string VFD::showName() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return generalParams.showName;
}

std::string VFD::motor() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return currentMotorParams.motorName;
}

std::string VFD::lastError() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return lastErrorText;
}

void VFD::setLastError(std::string text) {
    std::lock_guard<std::mutex> lock(stateMutex);
    lastErrorText = std::move(text);
}

// An interval of 250 ms gives 4 Hz; zero or a negative interval gives 0 instead of a division by
// zero.
float VFD::pollRateHz() const {
    const float interval = pollIntervalMs();
    return interval > 0.0f ? 1000.0f / interval : 0.0f;
}

void VFD::changeName(const std::string& newName) {
    std::lock_guard<std::mutex> lock(stateMutex);
    deviceName = newName;
}

// A row that is missing from the general group or is not virtual reads as false.
bool VFD::flag(const Parameter& row) const {
    std::lock_guard<std::mutex> lock(stateMutex);
    const Parameter* p = generalParams.find(row.name);
    return p != nullptr && p->isVirtual && p->getValue() != 0.0f;
}

void VFD::setFlag(const Parameter& row, bool on) {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (Parameter* p = generalParams.find(row.name)) p->setValue(on ? 1.0f : 0.0f);
}

bool VFD::setDirection(bool forward) {
    // The drive comes first, so a refused change leaves the stored direction as it was.
    if (!swapDirection(forward)) return false;
    setFlag(GeneralParams::DIRECTION, forward);
    return true;
}

// Takes no lock, so it can be called with stateMutex held, as findRowLocked does. Gives null for
// an unknown id.
VFD::Params* VFD::group(std::string_view id) const {
    for (Params* g : groups)
        if (g->groupId() == id) return g;
    return nullptr;
}

int VFD::motorScopeOf(std::string_view groupId) {
    if (groupId == "TIMING") return 1;
    if (groupId == "TEMPERATURE") return 2;
    return 0;
}

// Names the values that requestGroup leaves empty while the link is down. Torque belongs here
// although syntheticValue has no branch for it: its value is read from the stored row.
bool VFD::isCycleResult(std::string_view name) {
    return name == "Torque" || name == "Input Power" || name == "Power Loss" || name == "Current Temperature" ||
           name == "Steady State Temperature" || name == "Time to Rise (Seconds)";
}

float VFD::syntheticValue(const Parameter& row) const {
    const std::string_view name = row.name;
    float live = 0.0f;
    if (name == "Input Power")
        live = inputPowerNow.load();  // W: 1.73 x output current x output voltage
    else if (name == "Power Loss")
        live = powerLossNow.load();  // W: input power - torque x rpm / 9.55
    else if (name == "Current Temperature")
        live = temperatureCalculator.getTemperatureRise();  // rise above ambient: no sensor gives the ambient
    else if (name == "Steady State Temperature")
        live = temperatureCalculator.getSteadyState();  // rise it tends to: loss / surface constant
    else if (name == "Time to Rise (Seconds)")
        live = temperatureCalculator.getTau();  // time constant / surface, / cooling factor while stopped
    else
        return row.getValue();
    // Held to the row's range and to its steps of 1 / scale, the nearest step.
    const double clamped = std::clamp(live, row.min, row.max);
    // At scale 10, 23.46 becomes 234.6, rounds to 235 and is returned as 23.5.
    return static_cast<float>(std::round(clamped * row.scale) / row.scale);
}

std::vector<VFD::Parameter> VFD::groupRows(std::string_view id) const {
    Params* g = group(id);
    if (g == nullptr) return {};
    std::lock_guard<std::mutex> lock(stateMutex);
    return g->parameters;
}

// The caller holds stateMutex and drops the pointer before releasing it: ensureMotorParameters can
// add rows, which may move the existing ones in memory.
VFD::Parameter* VFD::findRowLocked(std::string_view groupId, std::string_view name) const {
    Params* g = group(groupId);
    return g == nullptr ? nullptr : g->find(name);
}

// Gives nothing for an unknown row and for one whose value lives in the drive, so a missing value
// is not mistaken for 0.
std::optional<float> VFD::virtualValue(std::string_view groupId, std::string_view name) const {
    std::lock_guard<std::mutex> lock(stateMutex);
    const Parameter* p = findRowLocked(groupId, name);
    if (p == nullptr || !p->isVirtual) return std::nullopt;
    return p->getValue();
}

bool VFD::setVirtualValue(std::string_view groupId, std::string_view name, float value) {
    std::lock_guard<std::mutex> lock(stateMutex);
    Parameter* p = findRowLocked(groupId, name);
    if (p == nullptr || !p->isVirtual) return false;
    // The value is stored rounded to the row's step and saturated at its raw range, so a later
    // read may differ slightly from what was passed in.
    p->setValue(value);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Motor rows and start-up

void VFD::ensureMotorParameters() {
    // Virtual call first: the make's mappings rename the profile side.
    const std::vector<MotorMapping> mappings = motorMappings();
    std::lock_guard<std::mutex> lock(stateMutex);
    // The work is done once per drive; later calls return here.
    if (motorParametersEnsured) return;
    motorParametersEnsured = true;
    for (const auto& m : mappings) {
        // The first row of a name wins: built-in motor rows are kept, and a name occurring in two
        // groups is not added twice.
        if (currentMotorParams.find(m.motorParameter) != nullptr) continue;
        Params* g = group(m.group);
        const Parameter* source = g == nullptr ? nullptr : g->find(m.driveParameter);
        if (source == nullptr) continue;
        // The copy keeps the source's type and scale: it holds the same 16 bits, so a value read from
        // the drive is written back bit for bit.
        Parameter copy = *source;
        // In a virtual row this field is the value word, so whatever the source kept there must be
        // cleared or it would be read as a value.
        copy.number = 0;
        copy.isVirtual = true;
        currentMotorParams.parameters.push_back(copy);
    }
}

// The motor rows are completed first, so the group loop also logs the added ones.
void VFD::initializeParameters() {
    ensureMotorParameters();
    restoreSelectedMotor();
    for (Params* g : groups) {
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            // The lock covers the update alone, because requestGroup takes stateMutex itself and
            // may then wait for the device.
            g->update();
        }
        const std::string id(g->groupId());
        logParameterValues(id, requestGroup(id), true);
    }
}

// Compares each value with the newest logged row for its group and name and writes what changed.
// With `initial` set, unchanged values are written too, which gives each start a full set of the
// readable values. Rows of one call share a timestamp.
void VFD::logParameterValues(const std::string& groupId, const std::vector<outGoing>& values, bool initial) {
    const std::int64_t now = systemNowMs();
    Logger log(ip, "Logs/Parameters");
    auto latest =
        log.peekLogLatest<ParamChangeRecord>([](const ParamChangeRecord& r) { return r.group + "/" + r.parameter; });
    std::vector<ParamChangeRecord> added;
    for (const auto& v : values) {
        // A failed read leaves no row, so an outage does not appear in the log as a change to 0.
        if (!v.value) continue;
        auto it = latest.find(groupId + "/" + v.name);
        const float previous = it == latest.end() ? 0.0f : it->second.newValue;
        // A value with no earlier row is recorded even when it is 0, with 0 as its previous value.
        if (!initial && it != latest.end() && previous == *v.value) continue;
        added.push_back({now, groupId, v.name, previous, *v.value});
    }
    log.appendManyToFile(added);
}

// ---------------------------------------------------------------------------------------------
// Link state

void VFD::setSteadyClock(SteadyClock clock) { steadyClock.store(clock); }
void VFD::setSystemClock(SteadyClock clock) { systemClock.store(clock); }
void VFD::setSleeper(Sleeper s) { sleeper.store(s); }

std::int64_t VFD::nowMs() {
    SteadyClock clock = steadyClock.load();
    return clock != nullptr ? clock() : realSteadyMs();
}

// Once the pause has run out this turns false although the link is still down, which lets the next
// exchange through as a retry.
bool VFD::linkSuspended() const { return linkState.down() && nowMs() < retryAtMs.load(); }

long long VFD::linkRetryInMs() const {
    if (!linkState.down()) return 0;
    return std::max<long long>(0, retryAtMs.load() - nowMs());
}

// Must be called without stateMutex or bufferMutex, since it takes both in turn.
void VFD::noteLinkFailure() {
    linkFailures.fetch_add(1);
    {
        // Whatever brings the link back, only the next good cycle gives GENERAL values again.
        std::lock_guard<std::mutex> lock(bufferMutex);
        newestLine.reset();
    }
    long long delay = retryDelayMs.load();
    long long next = 0;
    do {
        // The pause starts at 1000 ms and doubles with each failure, 2000 and then 4000, up to
        // kLinkRetryMaxMs. If another thread changes the delay first, the exchange fails, reloads
        // `delay` and the step is worked out again.
        next = delay == 0 ? 1000 : std::min(delay * 2, kLinkRetryMaxMs);
    } while (!retryDelayMs.compare_exchange_weak(delay, next));
    // Stored before the link is marked down, so a thread that sees the first failure also finds
    // its pause.
    retryAtMs.store(nowMs() + next);
    linkState.noteFailure(", pausing polling for " + std::to_string(next) + " ms (" + lastError() + ")");
}

void VFD::noteLinkSuccess() {
    // Resetting the delay makes the next outage start again at 1000 ms.
    retryDelayMs.store(0);
    retryAtMs.store(0);
    linkState.noteSuccess();
}

// ---------------------------------------------------------------------------------------------
// Faults left open by the previous run

void VFD::restoreOpenFaults() {
    Logger& log = ownLog(faultEventLog, "Logs/FaultEvents");
    for (auto& [name, event] : openFaultEvents(log)) {
        restoredFaults.insert(name);
        // This one name belongs to the event kept on its own in driveFaultEvent; all other names
        // go to openFaults. Both kinds are marked as restored, so the message counts them
        // together.
        if (name == "Powerflex 525 Fault")
            driveFaultEvent = event;
        else
            openFaults.emplace(name, event);
    }
    if (!restoredFaults.empty())
        std::cout << (ip + ": " + std::to_string(restoredFaults.size()) +
                      " fault(s) still open from the previous run; rechecking on next poll\n")
                  << std::flush;
}
