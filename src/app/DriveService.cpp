#include "app/DriveService.h"

#include <limits>
#include <sstream>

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

Logger* findDeviceLog(const std::vector<Logger*>& logs, const std::string& address) {
    for (Logger* log : logs)
        if (log->ipAddress() == address) return log;
    return nullptr;
}

FaultValueSource::Resolver makeFaultValueResolver(const std::vector<VFD*>& drives) {
    return [&drives](const std::string& device, const std::string& name) -> std::optional<float> {
        for (VFD* d : drives)
            if (d->ipAddress() == device) return d->latestCheckedValue(name);
        return std::nullopt;
    };
}

std::string faultBroadcastText(const std::string& address, const FaultEvent& e) {
    std::ostringstream s;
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
    // A value the drive refused is recorded as NaN: a 0 would be a reading it never gave.
    auto value = [&line](std::string_view name) {
        for (const auto& v : line.values)
            if (v.name == name) return v.value.value_or(std::numeric_limits<float>::quiet_NaN());
        return std::numeric_limits<float>::quiet_NaN();
    };
    VfdLogRecord r;
    r.timestamp = line.timestampMs;
    r.currentFrequencyHz = value("Set Frequency");
    r.commandFrequency = value("Commanded Frequency");
    r.rpm = value("Output RPM");
    r.current = value("Output Current");
    r.voltage = value("Output Voltage");
    r.power = value("Output Power");
    r.temperature = line.temperature;
    return r;
}

std::size_t drainDriveBuffer(VFD& drive, Logger* log, const RunFlags& flags) {
    // The buffer is emptied every minute whatever the flags say.
    std::vector<VFD::BufferLine> lines = drive.requestBuffer();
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
        seams.sleep(std::chrono::seconds(60));
        drainDriveBuffer(drive, log, flags);
    }
}
