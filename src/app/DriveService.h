#pragma once
// What the service runs for its drives: their creation, the fault machinery start-up installs, and
// the poll and log threads.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "devices/FaultCondition.h"
#include "devices/VFD.h"
#include "logger/LoggerCore.h"
#include "logger/VfdLogRecord.h"

struct RunFlags;

// Creates the drive object and its record log for a discovered drive and appends them to the lists.
void createDrive(const std::string& address, const std::string& displayName, std::vector<VFD*>& drives,
                 std::vector<Logger*>& logs);

// Every drive reads all its parameter groups (VFD::initializeParameters). Drives are independent, so up
// to `atOnce` of them read side by side, each whole on one worker; returns when all are done.
void initializeDrives(const std::vector<VFD*>& drives, std::size_t atOnce);

// The first log whose device id equals the address, or null.
Logger* findDeviceLog(const std::vector<Logger*>& logs, const std::string& address);

// The live value of a drive in `drives` (first match by address), or none.
FaultValueSource::Resolver makeFaultValueResolver(const std::vector<VFD*>& drives);

// "fault:" followed by address, name, parameter, operand, threshold, measured, timestamp, ended and
// clearedByRestart, comma-separated.
std::string faultBroadcastText(const std::string& address, const FaultEvent& event);

// Points the fault-value source at the drives' live values and every drive's fault-event callback
// at `broadcast` of its "fault:" text. Runs before any device thread starts.
void installDriveFaultHandling(const std::vector<VFD*>& drives, std::function<void(const std::string&)> broadcast);

// The telemetry record of one poll line.
VfdLogRecord toVfdLogRecord(const VFD::BufferLine& line);

// One minute of the drive log thread after its sleep: empties the drive's buffer and, when logging
// is on for drives and a log exists, appends the lines as telemetry records. Returns how many
// records were handed to the log.
std::size_t drainDriveBuffer(VFD& drive, Logger* log, const RunFlags& flags);

struct DriveThreadSeams {
    std::function<void(std::chrono::seconds)> sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
    std::function<bool()> running = [] { return true; };  // tests end the loops with it
};

// Poll cycles back to back; the drive paces itself.
void runDrivePollThread(VFD& drive, const DriveThreadSeams& seams = {});
// Every 60 seconds: drainDriveBuffer.
void runDriveLogThread(VFD& drive, Logger* log, const RunFlags& flags, const DriveThreadSeams& seams = {});
