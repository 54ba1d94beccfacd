/*
 * Sets up controllers with their logs and runs two loops for them, one polling tracked tags and
 * one emptying the tag buffer every minute. Both loops take their sleep and stop test from the
 * seams. The logging flags are loaded afresh at each use, so a changed setting applies without a
 * restart.
 */
#include "app/ControllerService.h"

#include "Utils/Config/RunFlags.h"

namespace {
constexpr int kControllerTimeoutMs = 5000;
}

void createController(const std::string& address, const std::string& displayName, std::vector<PLC*>& plcs,
                      std::vector<Logger*>& logs) {
    auto* plc = new PLC(address, displayName, "1,0", "controllogix", kControllerTimeoutMs);
    auto* log = new Logger(address, "Logs");
    plc->setLogger(log);
    plcs.push_back(plc);
    logs.push_back(log);
}

namespace {
bool controllerLogging(const RunFlags& flags) {
    return flags.loggingEnabled.load(std::memory_order_relaxed) && flags.logPLCs.load(std::memory_order_relaxed);
}
}  // namespace

std::size_t drainControllerBuffer(Logger& log, const RunFlags& flags) {
    // The buffer is emptied every minute whatever the flags say.
    return log.flushTagBuffer(controllerLogging(flags));
}

void keepSamplesWhileLogging(Logger& log, const RunFlags& flags) {
    log.setKeepSamples([&flags] { return controllerLogging(flags); });
}

void runControllerPollThread(PLC& plc, const ControllerThreadSeams& seams) {
    while (seams.running()) {
        if (plc.trackedTags().empty()) {
            seams.sleep(std::chrono::milliseconds(200));
            continue;
        }
        const auto start = seams.now();
        plc.readAllParameters();
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(seams.now() - start);
        // A read of 30 ms is followed by a 70 ms sleep; one of 100 ms or more by none.
        if (spent < std::chrono::milliseconds(100)) seams.sleep(std::chrono::milliseconds(100) - spent);
    }
}

void runControllerLogThread(Logger& log, const RunFlags& flags, const ControllerThreadSeams& seams) {
    while (seams.running()) {
        // The stop test comes before the sleep, so a stop during the sleep still lets one last
        // drain run.
        seams.sleep(std::chrono::seconds(60));
        drainControllerBuffer(log, flags);
    }
}
