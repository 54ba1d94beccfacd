#pragma once
// What the service runs for its controllers: their creation and the tag-poll and log threads.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "devices/PLC.h"
#include "logger/LoggerCore.h"

struct RunFlags;

// Creates the controller object and its record log for a discovered controller and appends them.
void createController(const std::string& address, const std::string& displayName, std::vector<PLC*>& plcs,
                      std::vector<Logger*>& logs);

// One minute of the controller log thread after its sleep: empties the tag-record buffer and, when
// logging is on for controllers, appends the records. Returns how many were handed to the log.
std::size_t drainControllerBuffer(Logger& log, const RunFlags& flags);

// An untrack writes the buffered samples before its marker only when the minute's drain would
// have kept them. `flags` must outlive `log`.
void keepSamplesWhileLogging(Logger& log, const RunFlags& flags);

struct ControllerThreadSeams {
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
    std::function<bool()> running = [] { return true; };  // tests end the loops with it
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// While tags are tracked, one poll every 100 ms at most; otherwise a look every 200 ms.
void runControllerPollThread(PLC& plc, const ControllerThreadSeams& seams = {});
// Every 60 seconds: drainControllerBuffer.
void runControllerLogThread(Logger& log, const RunFlags& flags, const ControllerThreadSeams& seams = {});
