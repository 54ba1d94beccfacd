#pragma once
// The gateway's saved settings, kept as rows of the "Config" record log (the newest row wins)
// and carried as the settings record text by the config command and configuration bundles.
//
// Console lines begin with "Config: " and go to std::cout, failures to std::cerr. Config has no
// lock of its own: its users run one at a time (command handlers under the dispatch lock).

#include <cstddef>
#include <string>
#include <tuple>

#include "logger/LoggerCore.h"

class Config {
public:
    struct ConfigData {
        std::string deviceName = "TalvekC";
        std::string serverIP = "0.0.0.0";
        int serverPort = 8000;
        bool isLoggingEnabled = true;
        std::string logLocation = "local";
        int logInterval = 60;  // seconds
        std::string doWhatWhenFull = "overwrite";
        bool logVFDs = true;
        bool logPLCs = true;
        bool showPLCs = true;
        bool showVFDs = true;
        bool enableWiFi = true;
        bool enableEthernet = true;
        bool enableBluetooth = true;
        bool enablePeriodicScan = false;
        int scanInterval = 60;  // seconds
        std::string firmwareVersion = "2.0.0";
        std::string serialNumber = "N/A";
        std::string model = "Talvek-C v2.0";

        // logVFDs and logPLCs were added after the files of older versions were written, so
        // their columns come last: those files then load them at their defaults.
        static auto fields() {
            using D = ConfigData;
            return std::make_tuple(
                Logger::field("deviceName", &D::deviceName), Logger::field("serverIP", &D::serverIP),
                Logger::field("serverPort", &D::serverPort), Logger::field("isLoggingEnabled", &D::isLoggingEnabled),
                Logger::field("logLocation", &D::logLocation), Logger::field("logInterval", &D::logInterval),
                Logger::field("doWhatWhenFull", &D::doWhatWhenFull), Logger::field("showPLCs", &D::showPLCs),
                Logger::field("showVFDs", &D::showVFDs), Logger::field("enableWiFi", &D::enableWiFi),
                Logger::field("enableEthernet", &D::enableEthernet),
                Logger::field("enableBluetooth", &D::enableBluetooth),
                Logger::field("enablePeriodicScan", &D::enablePeriodicScan),
                Logger::field("scanInterval", &D::scanInterval), Logger::field("firmwareVersion", &D::firmwareVersion),
                Logger::field("serialNumber", &D::serialNumber), Logger::field("model", &D::model),
                Logger::field("logVFDs", &D::logVFDs), Logger::field("logPLCs", &D::logPLCs));
        }

        // The settings record: key=value pairs in declaration order joined by ";".
        std::string toRecord() const;
        // Applies the pairs of a record as they are read; false at the first integer that does not
        // parse (the pairs before it stay applied), after printing the failure on std::cerr. A record
        // that Config::refusedRecord names a reason for is refused whole.
        bool applyRecord(const std::string& record);
    };

    // Every settings value is bounded, as the names in a bundle are.
    static constexpr std::size_t kMaxValueBytes = 256;
    // Why a value given on its own cannot be kept, or "": a ";" would end its pair in the record and
    // start another setting.
    static std::string refusedValue(const std::string& value);
    // Why a record cannot be applied, or "": its first value that refusedValue names a reason for.
    static std::string refusedRecord(const std::string& record);

    Config();
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    void loadConfig();
    // False when the settings did not reach the log (the record store printed why).
    bool saveConfig();

    // The settings in memory, so that a change that could not be saved can be taken back.
    ConfigData current() const { return settings; }
    void restore(const ConfigData& saved) { settings = saved; }

    std::string toRecord() const;
    std::string exportConfig() const;
    bool fromRecord(const std::string& record);
    bool importConfig(const std::string& record);

    std::string getDeviceName() const { return settings.deviceName; }
    std::string getServerIP() const { return settings.serverIP; }
    int getServerPort() const { return settings.serverPort; }
    int getScanInterval() const { return settings.scanInterval; }
    bool isLoggingEnabled() const { return settings.isLoggingEnabled; }
    bool logVFDs() const { return settings.logVFDs; }
    bool logPLCs() const { return settings.logPLCs; }
    bool isPeriodicScanEnabled() const { return settings.enablePeriodicScan; }

    // False, and nothing changed, for a value refusedValue names a reason for.
    bool setDeviceName(const std::string& v) { return setText(settings.deviceName, v); }
    bool setServerIP(const std::string& v) { return setText(settings.serverIP, v); }
    bool setLogLocation(const std::string& v) { return setText(settings.logLocation, v); }
    void setServerPort(int v) { settings.serverPort = v; }
    void setLogInterval(int v) { settings.logInterval = v; }
    void setScanInterval(int v) { settings.scanInterval = v; }
    void setLoggingEnabled(bool v) { settings.isLoggingEnabled = v; }
    void setLogVFDs(bool v) { settings.logVFDs = v; }
    void setLogPLCs(bool v) { settings.logPLCs = v; }
    void setShowPLCs(bool v) { settings.showPLCs = v; }
    void setShowVFDs(bool v) { settings.showVFDs = v; }
    void setWiFiEnabled(bool v) { settings.enableWiFi = v; }
    void setEthernetEnabled(bool v) { settings.enableEthernet = v; }
    void setBluetoothEnabled(bool v) { settings.enableBluetooth = v; }
    void setPeriodicScanEnabled(bool v) { settings.enablePeriodicScan = v; }

private:
    static bool setText(std::string& member, const std::string& v) {
        if (!refusedValue(v).empty()) return false;
        member = v;
        return true;
    }

    Logger* logger;
    ConfigData settings;
};
