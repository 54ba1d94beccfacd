/*
 * Creates the drives and their logs, runs the first parameter read on several threads, and routes
 * fault events and poll lines onward. Drives and logs sit in separate lists of raw pointers and
 * are matched by address, and nothing here deletes them. The fault hooks are installed before the
 * device threads start. After that a poll loop and a log loop work on the same drive, the log loop
 * taking out the buffered lines once a minute.
 */
#include "app/DriveService.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <sstream>
#include <system_error>

#include "Utils/Config/RunFlags.h"
#include "devices/AB525.h"
#include "logger/LoggerWrite.h"

namespace {

constexpr int kDriveTimeoutMs = 1000;

}  // namespace

void createDrive(const std::string& address, const std::string& displayName, std::vector<VFD*>& drives,
                 std::vector<Logger*>& logs) {
    drives.push_back(new AB525(address, displayName, "", "micro800", kDriveTimeoutMs));
    logs.push_back(new Logger(address, "Logs"));
}

void initializeDrives(const std::vector<VFD*>& drives, std::size_t atOnce) {
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // The post-increment on the shared atomic claims one index per turn, so no two workers get
        // the same drive. A claim past the end of the list ends that worker.
        for (std::size_t i = next++; i < drives.size(); i = next++) {
            // An exception that left a std::thread's function would terminate the whole process.
            try {
                drives[i]->initializeParameters();
            } catch (const std::exception& e) {
                // One drive's failure must not end the others' reads on this worker.
                std::cerr << ("[VFD " + drives[i]->ipAddress() + "] initial parameter read failed: " + e.what() + "\n")
                          << std::flush;
            }
        }
    };
    // With 5 drives and atOnce 2 this gives 2 workers, and atOnce 0 is raised to 1. An empty list
    // gives 0, so no thread starts and work() returns at once.
    const std::size_t workers = std::min(std::max<std::size_t>(atOnce, 1), drives.size());
    std::vector<std::thread> threads;
    // Counting starts at 1 because the calling thread is itself a worker.
    for (std::size_t w = 1; w < workers; ++w) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer workers: the calling thread still reads every drive left
        }
    }
    work();
    // The workers hold references to locals of this function, so they must end before it returns.
    for (auto& t : threads) t.join();
}

Logger* findDeviceLog(const std::vector<Logger*>& logs, const std::string& address) {
    for (Logger* log : logs)
        if (log->ipAddress() == address) return log;
    return nullptr;
}

FaultValueSource::Resolver makeFaultValueResolver(const std::vector<VFD*>& drives) {
    // The list is captured by reference: it must outlive the resolver, and drives appended later
    // are found too.
    return [&drives](const std::string& device, const std::string& name) -> std::optional<float> {
        for (VFD* d : drives)
            if (d->ipAddress() == device) return d->latestCheckedValue(name);
        return std::nullopt;
    };
}

std::string faultBroadcastText(const std::string& address, const FaultEvent& e) {
    std::ostringstream s;
    // The two closing flags are written as 1 or 0, so a fault that ended without a restart
    // finishes with ",1,0".
    s << "fault:" << address << ',' << e.name << ',' << e.parameter << ',' << e.operand << ',' << e.threshold << ','
      << e.measured << ',' << e.timestamp << ',' << (e.ended ? '1' : '0') << ',' << (e.clearedByRestart ? '1' : '0');
    return s.str();
}

void installDriveFaultHandling(const std::vector<VFD*>& drives, std::function<void(const std::string&)> broadcast) {
    FaultValueSource::resolver() = makeFaultValueResolver(drives);
    for (VFD* drive : drives)
        drive->onFaultEvent = [broadcast, address = drive->ipAddress()](const FaultEvent& event) {
            broadcast(faultBroadcastText(address, event));
        };
}

VfdLogRecord toVfdLogRecord(const VFD::BufferLine& line) {
    VfdLogRecord r;
    r.timestamp = line.timestampMs;
    r.currentFrequencyHz = line.getValueById("Set Frequency");
    r.commandFrequency = line.getValueById("Commanded Frequency");
    r.rpm = line.getValueById("Output RPM");
    r.current = line.getValueById("Output Current");
    r.voltage = line.getValueById("Output Voltage");
    r.power = line.getValueById("Output Power");
    r.temperature = line.temperature;
    return r;
}

std::size_t drainDriveBuffer(VFD& drive, Logger* log, const RunFlags& flags) {
    // The buffer is emptied every minute whatever the flags say.
    std::vector<VFD::BufferLine> lines = drive.requestBuffer();
    // The lines are already taken out by now, so those gathered while logging is off are dropped,
    // not written later.
    if (log == nullptr || lines.empty() || !flags.loggingEnabled.load(std::memory_order_relaxed) ||
        !flags.logVFDs.load(std::memory_order_relaxed))
        return 0;
    std::vector<VfdLogRecord> records;
    records.reserve(lines.size());
    for (const auto& line : lines) records.push_back(toVfdLogRecord(line));
    (void)log->appendManyToFile(records);
    return records.size();
}

void runDrivePollThread(VFD& drive, const DriveThreadSeams& seams) {
    while (seams.running()) drive.pollUpdate();
}

void runDriveLogThread(VFD& drive, Logger* log, const RunFlags& flags, const DriveThreadSeams& seams) {
    while (seams.running()) {
        // Sleeping first means that a stop during the sleep is still followed by one last drain.
        seams.sleep(std::chrono::seconds(60));
        drainDriveBuffer(drive, log, flags);
    }
}
