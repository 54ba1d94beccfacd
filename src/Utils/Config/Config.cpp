/*
 * Keeps the gateway's settings in memory and stores them as whole rows in a log. Construction
 * loads the saved row or, if there is none, saves the defaults; each save appends another row. The
 * record functions pass to ConfigData and change memory only, so saveConfig has to follow for a
 * change to last.
 */
#include "Utils/Config/Config.h"

#include "logger/LoggerRead.h"
#include "logger/LoggerWrite.h"

#include <iostream>
#include <optional>

Config::Config() : logger(new Logger("Config", "Logs")) { loadConfig(); }

Config::~Config() { delete logger; }

void Config::loadConfig() {
    // peekLog reports its own read failures and then finds nothing: the defaults are saved anew.
    std::optional<ConfigData> saved = logger->peekLog<ConfigData>();
    if (saved) {
        settings = *saved;
        std::cout << "Config: loaded settings from log\n" << std::flush;
        return;
    }
    std::cout << "Config: no saved settings found, using defaults\n" << std::flush;
    // Writes the defaults at once, so the next start finds a row.
    saveConfig();
}

bool Config::saveConfig() {
    if (!logger->appendToFile<ConfigData>(settings)) {
        std::cerr << "Config: settings could not be saved\n" << std::flush;
        return false;
    }
    std::cout << "Config: settings saved\n" << std::flush;
    return true;
}

std::string Config::toRecord() const { return settings.toRecord(); }

std::string Config::exportConfig() const { return toRecord(); }

bool Config::fromRecord(const std::string& record) { return settings.applyRecord(record); }

bool Config::importConfig(const std::string& record) { return fromRecord(record); }
