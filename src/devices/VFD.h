#pragma once
// The drive model: one variable-frequency drive with its eight parameter groups, its link state
// and its fault rules. Everything that touches the device goes through the virtual operations,
// which the drive class of a make (AB525) overrides; the base answers each with failure.
//
// Shared state: the drive is used at once by its poll thread, the command thread and the
// assistant. Its strings and the rows of its groups are guarded by `stateMutex`, a leaf lock that
// is never held across a device exchange or a record-store call; the link state, the speed set
// point and the poll statistics are atomics.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "devices/FaultCondition.h"
#include "devices/LinkState.h"
#include "logger/LoggerCore.h"

// The clocks and the sleep of the drives. Tests install their own; the product never does.
namespace driveclock {
std::chrono::steady_clock::time_point steadyNow();
std::int64_t systemNowMs();  // milliseconds since the Unix epoch
void sleepFor(std::chrono::milliseconds duration);
}  // namespace driveclock

// First-order motor thermal model: the temperature rise approaches loss / surface with time
// constant timeConstant / surface while the motor runs and decays while it stands.
class TemperatureCalculator {
public:
    TemperatureCalculator(float surface, float timeConstant, float coolingFactor);
    void refactorCalculator(float surface, float timeConstant, float coolingFactor);
    void updateCalculator(bool motorOn, float powerLoss);
    // Starts the model as if it had last been stepped at `epochMs` (system clock), then steps it
    // once with the motor off.
    void init(long long epochMs);
    float getTemperatureRise() const;
    float getSteadyState() const;
    float getTau() const;

private:
    mutable std::mutex mutex;
    float surface;
    float timeConstant;
    float coolingFactor;
    float temperatureRise = 0.0f;
    std::chrono::steady_clock::time_point lastUpdate{};
    float elapsedSeconds = 0.0f;
    float steadyState = 0.0f;
    float tau = 0.0f;
};

class VFD {
public:
    // One saved motor parameter ("Logs/Motors" / drive IP address). A row whose parameter is
    // kRemovedMarker marks the motor removed at its timestamp.
    struct MotorRecord {
        static constexpr const char* kRemovedMarker = "__removed__";

        long long timestamp = 0;  // milliseconds since the Unix epoch
        std::string motorName;
        std::string parameter;
        float value = 0.0f;

        static auto fields() {
            return std::make_tuple(Logger::field("timestamp", &MotorRecord::timestamp),
                                   Logger::field("motorName", &MotorRecord::motorName),
                                   Logger::field("parameter", &MotorRecord::parameter),
                                   Logger::field("value", &MotorRecord::value));
        }
    };

    // One recorded parameter value ("Logs/Parameters"); key group + "/" + parameter.
    struct ParamChangeRecord {
        long long timestamp = 0;  // epoch milliseconds
        std::string group;
        std::string parameter;
        float oldValue = 0.0f;
        float newValue = 0.0f;

        static auto fields() {
            return std::make_tuple(Logger::field("timestamp", &ParamChangeRecord::timestamp),
                                   Logger::field("group", &ParamChangeRecord::group),
                                   Logger::field("parameter", &ParamChangeRecord::parameter),
                                   Logger::field("oldValue", &ParamChangeRecord::oldValue),
                                   Logger::field("newValue", &ParamChangeRecord::newValue));
        }
    };

    // The operator-chosen show name ("Logs/ShowName").
    struct ShowNameRecord {
        long long timestamp = 0;  // epoch milliseconds
        std::string showName;

        static auto fields() {
            return std::make_tuple(Logger::field("timestamp", &ShowNameRecord::timestamp),
                                   Logger::field("showName", &ShowNameRecord::showName));
        }
    };

    // One parameter row. Rows are constant table data copied by value into the groups; a virtual
    // row keeps its value in `number` (its raw 16 bits) and never reaches the device.
    //
    // Raw values: value x scale, rounded to the nearest step. A 16-bit row (every virtual row, and
    // INT16 and UINT16 drive rows) reads its word in one way, chosen by its range rather than its type
    // code: a row whose minimum is negative as two's complement (raw -32768..32767), every other row as
    // unsigned (raw 0..65535). Every 16-bit word survives word -> value -> word unchanged, and every raw
    // value within the range reads back as written.
    struct Parameter {
        static constexpr std::uint8_t INT16 = 0;
        static constexpr std::uint8_t UINT16 = 1;
        static constexpr std::uint8_t REAL32 = 2;

        std::uint16_t number = 0;
        float scale = 1.0f;  // display value = raw / scale
        std::uint8_t type = INT16;
        const char* name = "";
        float min = 0.0f;
        float max = 0.0f;
        bool lockedWhileRunning = false;
        bool readOnly = false;
        bool isVirtual = false;

        float getValue() const;
        // Virtual rows only: stores the raw value nearest value x scale; outside the raw range the
        // row saturates at its nearer end (NaN stores 0).
        void setValue(float value);

        // True for rows whose value is a 16-bit word.
        bool sixteenBit() const { return isVirtual || type != REAL32; }
        // True when the row's word reads as two's complement.
        bool signedWord() const { return min < 0.0f; }
        // The raw range of a 16-bit row: -32768..32767 for a signed row, 0..65535 otherwise.
        std::int64_t rawMin() const { return signedWord() ? -32768 : 0; }
        std::int64_t rawMax() const { return signedWord() ? 32767 : 65535; }
        // The scale as the table writes it, in double (0.05f is 0.05), so that a value converts to its raw
        // step exactly; a zero or non-finite scale counts as 1.
        double exactScale() const;
        // The display value of a 16-bit word (two's complement on a signed row, unsigned otherwise).
        float valueOfWord(std::uint16_t word) const;
        // True when a write of `value` can be carried out: the value is finite and, on a 16-bit row,
        // its nearest raw step lies within the raw range.
        bool holds(float value) const;
        // The value a write of `value` stores: its nearest raw step, held to min..max. A value that is not
        // finite gives none.
        std::optional<float> limited(float value) const;
        // Why the row cannot hold `value`, in display units: "<name> value <value> is below the raw minimum
        // <lo> of the row", "... is above the raw maximum <hi> of the row", or "... is not a number".
        std::string outsideRawRange(float value) const;
    };

    class Params {
    public:
        virtual ~Params() = default;
        virtual std::string_view groupId() const { return {}; }
        virtual void update() {}
        const Parameter* find(std::string_view name) const;
        Parameter* find(std::string_view name);

        std::vector<Parameter> parameters;
    };

    class GeneralParams : public Params {
    public:
        std::string_view groupId() const override { return "GENERAL"; }
        std::string showName;
        static const Parameter ENABLE_CONTROL_BAR;
        static const Parameter MOTOR_ON;
        static const Parameter DIRECTION;
    };
    class NameplateParams : public Params {
    public:
        std::string_view groupId() const override { return "NAMEPLATE"; }
    };
    class CharacteristicParams : public Params {
    public:
        std::string_view groupId() const override { return "CHARACTERISTIC"; }
    };
    class ConfigParams : public Params {
    public:
        std::string_view groupId() const override { return "CONFIG"; }
    };
    class StartStopParams : public Params {
    public:
        std::string_view groupId() const override { return "STARTSTOP"; }
    };
    class TimingParams : public Params {
    public:
        std::string_view groupId() const override { return "TIMING"; }
    };
    class TemperatureParams : public Params {
    public:
        std::string_view groupId() const override { return "TEMPERATURE"; }
        // Passes the group's three factors to the thermal model.
        void update() override;
        void setFactors(float surface, float timeConstant, float coolingFactor);
        TemperatureCalculator* calculator = nullptr;
    };
    class CurrentMotorParams : public Params {
    public:
        std::string_view groupId() const override { return "CURRENT_MOTOR"; }
        std::string motorName = "<unknown>";
    };

    static const Parameter TEMPERATURE[6];
    static const Parameter CURRENT_MOTOR[15];

    // One value sent to clients or taken from them, in display units.
    struct outGoing {
        std::string name;
        std::optional<float> value;
        bool readOnlyNow = false;
    };

    // One poll result or one group snapshot.
    struct BufferLine {
        BufferLine() = default;
        // Stamped with the current time.
        explicit BufferLine(std::vector<outGoing> values);
        float getValueById(std::string_view name) const;

        std::int64_t timestampMs = 0;
        std::vector<outGoing> values;
        float temperature = 0.0f;
    };

    // One sample of the in-memory history.
    struct HistorySample {
        std::int64_t timestamp = 0;
        float setFrequency = 0.0f;
        float commandedFrequency = 0.0f;
        float rpm = 0.0f;
        float current = 0.0f;
        float voltage = 0.0f;
        float power = 0.0f;
        float temperature = 0.0f;
    };

    // A value of a motor profile and the drive row it comes from.
    struct MotorMapping {
        const char* motorParameter;
        std::string_view group;
        const char* driveParameter;
    };

    struct ParameterWrite {
        const Parameter* parameter;
        float value;
        bool scaled;  // value in display units: multiplied by the row's scale before sending
    };

    static constexpr long long kLinkRetryMaxMs = 300000;

    VFD(std::string ipAddress, std::string name, std::string plcType, std::string path, int timeoutMs);
    virtual ~VFD();
    VFD(const VFD&) = delete;
    VFD& operator=(const VFD&) = delete;

    // ---- device operations ----
    virtual bool connect();
    virtual void disconnect();
    virtual bool isConnected() const;
    virtual std::optional<float> readParameter(const Parameter& row);
    // Nothing is read while the link is suspended.
    virtual std::vector<std::optional<float>> readParameters(const std::vector<const Parameter*>& rows);
    // One poll cycle: live values, derived values, thermal model, faults, history and buffer.
    virtual void pollUpdate();
    // GENERAL from memory: the newest cycle's line, or, before the first cycle and while the link is down,
    // its rows with no drive value. Any other group read now.
    virtual BufferLine peekBuffer(std::string groupId);
    // Applies a client's edits to a group, writes them and records what changed. Refused, changing
    // nothing, when an edit of a row of the group lies outside the raw range of the row.
    virtual ChangeResult changeInfo(const std::string& groupId, const BufferLine& edits);
    // The group's rows read now: virtual rows from memory, the others from the device.
    virtual std::vector<outGoing> requestGroup(std::string_view groupId);
    // Takes every buffered poll line, oldest first, leaving the buffer empty.
    virtual std::vector<BufferLine> requestBuffer();
    virtual bool writeParameter(const Parameter& row, float value, bool scaled);
    // Nothing is written while the link is suspended.
    virtual std::vector<bool> writeParameters(const std::vector<ParameterWrite>& writes);
    virtual bool startDrive();
    virtual bool stopDrive(bool force);
    virtual bool resetDrive();
    virtual bool swapDirection(bool forward);
    virtual std::optional<int> readFaultCode();
    virtual std::vector<MotorMapping> motorMappings() const;
    // Selects a motor profile (saving the outgoing one) and applies the chosen scopes. Refused, changing
    // nothing, when the saved profile to be loaded holds a value outside the raw range of its row.
    virtual ChangeResult changeMotor(const std::string& motorName, bool other, bool timing, bool temperature,
                                     const std::string& sourceIp);
    virtual void changeTemperatureParameters(bool) {}

    // ---- poll results ----
    // Samples newer than `sinceMs` (epoch milliseconds), oldest first.
    std::vector<HistorySample> history(long long sinceMs) const;
    // Samples are numbered in the order they were recorded, so a reader can page through the history
    // without copying it while the poll thread adds and ages samples out.
    struct HistoryPage {
        std::vector<HistorySample> samples;
        std::uint64_t next = 0;  // where the following page starts
    };
    // The number of the first sample newer than `sinceMs` and the number the next sample will get.
    std::pair<std::uint64_t, std::uint64_t> historyRange(long long sinceMs) const;
    // Up to `max` samples newer than `sinceMs`, numbered from `from` (or from the oldest still held,
    // when those have aged out) up to but not including `end`.
    HistoryPage historyPage(std::uint64_t from, std::uint64_t end, long long sinceMs, std::size_t max) const;
    void recordHistory(const BufferLine& line);
    std::optional<float> latestCheckedValue(const std::string& name) const;
    float lastInputPower() const { return inputPowerNow.load(); }
    float lastPowerLoss() const { return powerLossNow.load(); }
    float temperatureRise() const { return temperatureCalculator.getTemperatureRise(); }

    // ---- motor profiles ----
    std::vector<std::string> listMotors();
    std::string lastSelectedMotor();
    void captureMotorFromDrive();
    void applyMotorToDrive(bool other, bool timing, bool temperature);
    void recordSelectedMotor();
    ChangeResult saveMotorAs(const std::string& motorName);
    void saveMotor();
    bool loadMotorFrom(const std::string& sourceIp, const std::string& motorName, bool apply);
    bool loadMotor(const std::string& motorName, bool apply);
    // The newest saved values of a profile of this drive's or `sourceIp`'s log, by profile row.
    std::unordered_map<std::string, float> savedProfile(const std::string& sourceIp, const std::string& motorName);
    bool restoreSelectedMotor();

    // False, and the name unchanged, when it could not be recorded.
    bool changeShowName(const std::string& name);

    // ---- accessors ----
    std::string name() const;
    std::string ipAddress() const;
    std::string showName() const;
    std::string motor() const;
    std::string lastError() const;
    void setLastError(std::string text);
    bool linkDown() const { return linkState.down(); }
    std::int64_t lastPollMs() const { return newestPollMs.load(); }
    float pollIntervalMs() const { return averagePollIntervalMs.load(); }
    float pollRateHz() const;
    void changeName(const std::string& newName);

    // ---- flags ----
    // True only when GENERAL has a virtual row of that name whose value is not 0.
    bool flag(const Parameter& row) const;
    void setFlag(const Parameter& row, bool on);
    bool motorOn() const { return flag(GeneralParams::MOTOR_ON); }
    bool controlBarEnabled() const { return flag(GeneralParams::ENABLE_CONTROL_BAR); }
    void setMotorOn(bool on) { setFlag(GeneralParams::MOTOR_ON, on); }
    void toggleControlBar(bool on) { setFlag(GeneralParams::ENABLE_CONTROL_BAR, on); }
    bool setDirection(bool forward);
    void setSpeed(float hertz) { speed.store(hertz); }
    float speedSetPoint() const { return speed.load(); }

    // ---- rows ----
    Params* group(std::string_view id) const;
    static int motorScopeOf(std::string_view groupId);
    float syntheticValue(const Parameter& row) const;
    // The virtual rows each poll cycle computes (torque, input power, power loss and the thermal model's three).
    static bool isCycleResult(std::string_view name);
    // A copy of a group's rows taken under the state lock; empty for an unknown id.
    std::vector<Parameter> groupRows(std::string_view id) const;
    // The value of a virtual row (GENERAL first, then the other groups in order).
    std::optional<float> virtualValue(std::string_view groupId, std::string_view name) const;
    bool setVirtualValue(std::string_view groupId, std::string_view name, float value);

    void ensureMotorParameters();
    void initializeParameters();
    // Records the values that differ from the last recorded ones (all of them when `initial`).
    void logParameterValues(const std::string& groupId, const std::vector<outGoing>& values, bool initial);

    // ---- link state ----
    using SteadyClock = std::int64_t (*)();
    // Steady-clock milliseconds; tests install their own clock, null brings back the real one.
    static void setSteadyClock(SteadyClock clock);
    // Epoch milliseconds of poll lines and records; null brings back the real clock.
    static void setSystemClock(SteadyClock clock);
    using Sleeper = void (*)(std::chrono::milliseconds);
    // The pause of a poll cycle while the link is down; null brings back the real sleep.
    static void setSleeper(Sleeper sleeper);
    static std::int64_t nowMs();
    bool linkSuspended() const;
    long long linkRetryInMs() const;
    long long linkRetryDelayMs() const { return retryDelayMs.load(); }
    void noteLinkFailure();
    void noteLinkSuccess();

    // ---- faults ----
    void restoreOpenFaults();
    ChangeResult addFault(const std::string& name, const std::string& parameter, const std::string& operand,
                          float threshold, bool stopMotor, const std::string& compareIp, const std::string& compareTag);
    ChangeResult removeFault(const std::string& name);
    std::vector<FaultCondition> listFaults() const;
    std::vector<FaultEvent> recentFaultEvents(unsigned count);
    void reportFaultEvent(const FaultEvent& event);

    std::vector<Params*> groups;
    GeneralParams generalParams;
    NameplateParams nameplateParams;
    CharacteristicParams characteristicParams;
    ConfigParams configParams;
    StartStopParams startStopParams;
    TimingParams timingParams;
    TemperatureParams temperatureParams;
    CurrentMotorParams currentMotorParams;

    FaultConditionList faultConditions;
    std::function<void(const FaultEvent&)> onFaultEvent;

protected:
    // The fault steps of a poll cycle.
    void evaluateDriveFault(std::int64_t cycleMs, std::optional<int> code);
    void evaluateRules(std::int64_t cycleMs, const std::unordered_map<std::string, float>& values);
    Logger& motorProfileLog() { return ownLog(motorLog, "Logs/Motors"); }
    bool appendMotorProfile(const std::string& motorName);
    // A value clamped to the range of the CURRENT_MOTOR row of that name.
    float clampToMotorRow(const std::string& motorRow, float value) const;
    // The drive's lazily opened logs, each created once.
    Logger& ownLog(std::unique_ptr<Logger>& slot, const char* logName);

    bool motorParametersEnsured = false;
    std::mutex bufferMutex;
    std::vector<BufferLine> buffer;
    // The newest cycle's line, kept apart from the buffer that the record log drains.
    std::optional<BufferLine> newestLine;
    mutable std::mutex historyMutex;
    std::deque<HistorySample> historySamples;
    std::uint64_t historyAged = 0;  // samples aged out so far: the number of the front sample

    mutable std::mutex stateMutex;  // leaf: strings and group rows
    std::string deviceName;
    const std::string ip;
    const std::string plcType;
    const std::string path;
    const int timeoutMs;
    std::string lastErrorText;
    std::atomic<float> speed{0.0f};
    // Held from choosing a start or stop until its last block is sent, so that the poll cycle's re-send and a
    // client's command never interleave. Taken outside the exchange lock; recursive, as the cycle's re-send
    // goes through startDrive and stopDrive.
    std::recursive_mutex controlMutex;

    std::mutex logsMutex;  // creation of the three lazily opened logs
    std::unique_ptr<Logger> motorLog;
    std::unique_ptr<Logger> faultEventLog;
    std::unique_ptr<Logger> showNameLog;

    std::unordered_map<std::string, FaultEvent> openFaults;
    std::unordered_set<std::string> restoredFaults;
    std::optional<FaultEvent> driveFaultEvent;

    mutable std::mutex latestValuesMutex;
    std::unordered_map<std::string, float> latestValues;

    TemperatureCalculator temperatureCalculator{1.0f, 1.0f, 1.0f};
    std::atomic<float> inputPowerNow{0.0f};
    std::atomic<float> powerLossNow{0.0f};

    std::atomic<float> averagePollIntervalMs{0.0f};
    std::atomic<std::int64_t> newestPollMs{0};
    std::chrono::steady_clock::time_point previousPoll{};
    bool previousPollSet = false;

    LinkState linkState{"VFD " + ip};
    std::atomic<long long> retryDelayMs{0};
    std::atomic<long long> retryAtMs{0};
    std::atomic<std::uint64_t> linkFailures{0};

private:
    Parameter* findRowLocked(std::string_view groupId, std::string_view name) const;
};

inline const VFD::Parameter VFD::GeneralParams::ENABLE_CONTROL_BAR{
    0, 1, Parameter::REAL32, "Talvek Control Bar Enabled", 0, 1, true, true, true};
inline const VFD::Parameter VFD::GeneralParams::MOTOR_ON{0,    1,   Parameter::REAL32, "Motor Running", 0, 1, true,
                                                         true, true};
inline const VFD::Parameter VFD::GeneralParams::DIRECTION{1,    1,   Parameter::REAL32, "Motor Direction", 0, 1, true,
                                                          true, true};
