// One Logix controller: reads controller tags by name through libplctag, learns the tag
// directory through "@tags", keeps the operator's show name and carries the controller's fault
// rules. The program only reads controller tags.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <set>
#include <vector>

#include "devices/FaultCondition.h"
#include "devices/LinkState.h"
#include "logger/LoggerCore.h"

class PLC {
public:
    struct TagValue {
        double value = 0.0;
        std::string typeName;
    };

    struct ShowNameRecord {
        long long timestamp = 0;  // epoch milliseconds
        std::string showName;

        static auto fields() {
            return std::make_tuple(Logger::field("timestamp", &ShowNameRecord::timestamp),
                                   Logger::field("showName", &ShowNameRecord::showName));
        }
    };

    PLC(std::string ip, std::string name, std::string path, std::string plcType, int timeoutMs);
    ~PLC();
    PLC(const PLC&) = delete;
    PLC& operator=(const PLC&) = delete;

    void setLogger(Logger* logger);

    const std::string& ipAddress() const { return ip; }
    const std::string& name() const { return deviceName; }
    std::string showName() const;
    std::string lastError() const;
    bool linkDown() const { return linkState.down(); }

    // False, and tracking unchanged, when the change could not be recorded.
    bool trackTag(const std::string& tag);
    bool untrackTag(const std::string& tag);
    std::vector<std::string> trackedTags();
    std::vector<Logger::TagSample> latestTagValues() const;
    // The newest value of each tag as a client may see it: none for a tag the last cycle did not read
    // (a failed read, a lost link) and for every tag while the link is down.
    struct TagReading {
        std::string tag;
        std::optional<double> value;
        long long timestamp = 0;  // epoch milliseconds of its last good read
        std::string typeName;
    };
    std::vector<TagReading> currentTagValues() const;
    std::optional<float> latestTagValue(const std::string& tag) const;

    // One poll of the tracked tags, then the fault evaluation.
    void readAllParameters();

    std::string buildAttributes(const std::string& tag) const;
    std::string directoryAttributes() const;
    // Cached or newly created handle, or a negative libplctag status. Caller holds the tag mutex.
    int getTag(const std::string& tag);
    bool readTag(const std::string& tag, int& handle);
    std::vector<std::string> browseTags();
    std::vector<std::string> printTags(bool refresh);
    std::string tagType(const std::string& tag) const;
    static std::string typeName(std::uint16_t typeWord);
    std::optional<TagValue> readTagTyped(const std::string& tag);
    // False, and the name unchanged, when it could not be recorded.
    bool changeShowName(const std::string& newName);
    void setError(const std::string& description, int status);

    std::vector<std::string> availableTags() const;
    bool isReachable(const std::string& tag);
    std::optional<std::int32_t> readInt32(const std::string& tag);
    std::optional<float> readFloat32(const std::string& tag);
    std::optional<bool> readBool(const std::string& tag);
    bool writeInt32(const std::string& tag, std::int32_t value);
    bool writeFloat32(const std::string& tag, float value);
    bool writeBool(const std::string& tag, bool value);

    // ---- faults ----
    ChangeResult addFault(const std::string& name, const std::string& tag, const std::string& operand, float threshold,
                          const std::string& compareIp = "", const std::string& compareTag = "");
    ChangeResult removeFault(const std::string& name);
    std::vector<FaultCondition> listFaults() const;
    // The rules on the tags read in one cycle; a rule whose tag the cycle did not read keeps its event as it is.
    void evaluateFaults(const std::vector<Logger::TagSample>& cycle);
    void reportFaultEvent(const FaultEvent& event);
    std::vector<FaultEvent> recentFaultEvents(unsigned count);
    // Assigned once at start-up before the poll thread runs; called on that thread.
    std::function<void(const FaultEvent&)> onFaultEvent;

    // True for a name that may go into an attribute string.
    static bool safeTagName(const std::string& tag);

private:
    void restoreOpenFaults();
    // Called with the status of each exchange, after its error text is set.
    void noteExchange(int status);
    void setErrorText(std::string text);
    void reportBrowseFailure(int status);
    template <typename Fn>
    bool writeTyped(const std::string& tag, Fn set);

    FaultConditionList faultConditions;
    // Written by the constructor and then only by the poll thread.
    std::map<std::string, FaultEvent> openFaults;
    std::set<std::string> restoredFaults;
    std::unique_ptr<Logger> faultEventLog;  // created by the constructor

    std::string ip, deviceName, path, plcType;
    LinkState linkState{"PLC " + ip};
    int timeoutMs;
    std::string lastErrorText;
    std::string shown;
    std::unique_ptr<Logger> showNameLog;
    Logger* tagLog = nullptr;
    // Held across each exchange with the controller, and guards the tag handles. Never taken under tagMutex.
    std::mutex exchangeMutex;
    std::map<std::string, int> handles;
    // Held briefly: the show name, the last error and the tag directory. A command that only reads these never
    // waits on a controller that does not answer.
    mutable std::mutex tagMutex;
    std::vector<std::string> tagNames;
    std::map<std::string, std::uint16_t> tagTypes;
    std::set<std::string> readLastCycle;  // the tags the newest poll cycle read
};
