// The gateway program: the one-shot modes (provisioning, configuration bundles) and the service.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Utils/Config/Config.h"
#include "Utils/Config/ConfigCommands.h"
#include "Utils/Config/RunFlags.h"
#include "app/ControllerService.h"
#include "app/DeviceCommands.h"
#include "app/DeviceTable.h"
#include "app/DriveCommands.h"
#include "app/DriveService.h"
#include "app/Modes.h"
#include "app/PeriodicScan.h"
#include "app/ServiceStop.h"
#include "app/StopSignals.h"
#include "assistant/MessagingCommands.h"
#include "assistant/OllamaCommands.h"
#include "assistant/Teams.h"
#include "logger/LoggerCore.h"
#include "logs/LogCommands.h"
#include "network/BluetoothBinds.h"
#include "network/BluetoothServer.h"
#include "network/EthernetCommands.h"
#include "network/EthernetDevice.h"
#include "network/ListIdentity.h"
#include "network/WirelessCommands.h"
#include "server/DeviceProfiles.h"
#include "server/GeneralCommands.h"
#include "server/Server.h"
#include "server/UsbStatusCommand.h"
#include "server/WebserverBinds.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <mmsystem.h>
#endif

// One logger per discovered device (log name "Logs"); filled before any command is bound, never changed after.
std::vector<Logger*> loggerDevices;
// One drive object per discovered drive; filled with loggerDevices, never changed after.
std::vector<VFD*> vfdDevices;
// One controller object per discovered controller; filled with loggerDevices, never changed after.
std::vector<PLC*> plcDevices;

// The device types that discovered product names are matched against; never changed.
const std::vector<ItemMap>* deviceMap = new std::vector<ItemMap>(makeDeviceTable());

namespace {

constexpr int kDiscoveryTimeoutMs = 6000;
// Drives whose initial parameter reads run side by side at start-up.
constexpr std::size_t kDrivesInitializedAtOnce = 16;
// A stop request ends the process within this time, orderly or not.
constexpr std::chrono::milliseconds kStopDeadline(9500);

// One discovery pass on every local address, cut short when `clock` sees a stop request.
std::vector<DeviceData> discoverOnce(discovery::Clock& clock) {
    return discovery::discoverFrom(EthernetDevice::getNetworkInterfaces(), kDiscoveryTimeoutMs, "255.255.255.255",
                                   listidentity::kEtherNetIpPort, listenCapMs(kDiscoveryTimeoutMs), clock);
}

// Ends the process if the orderly stop outlasts its deadline (a device that holds a poll cycle or a
// command, say): a stop request must never leave the service running.
class StopWatchdog {
public:
    StopWatchdog() {
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (changed_.wait_for(lock, kStopDeadline, [this] { return done_; })) return;
            std::cerr << "The orderly stop took longer than " << kStopDeadline.count() << " ms; exiting now"
                      << std::endl;
            std::_Exit(1);
        });
    }
    ~StopWatchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    StopWatchdog(const StopWatchdog&) = delete;
    StopWatchdog& operator=(const StopWatchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

// Windows wakes sleeping threads and ends timed waits on its 15.6 ms clock tick unless a program asks for
// a finer one; the poll cycles and time-outs of the service count in milliseconds. Held for the service's life.
struct MillisecondTimer {
#ifdef _WIN32
    MillisecondTimer() { timeBeginPeriod(1); }
    ~MillisecondTimer() { timeEndPeriod(1); }
    MillisecondTimer(const MillisecondTimer&) = delete;
    MillisecondTimer& operator=(const MillisecondTimer&) = delete;
#endif
};

// The chat-webhook sender and its send mutex live for the whole process; the messaging commands reach them.
void startMessaging(Server& server) {
    static Teams teams(Teams::Config::fromEnv());
    static std::mutex teamsMutex;
    MessagingCommands::applyStartupConfig(teams, std::cout);
    MessagingCommands::bindMessagingCommands(server, teams, teamsMutex);
}

// Called once the last command is bound; a place to hook a debugger or a probe.
void debugStart() {}

// Prints the match of one discovered device; null when its product name is of no known type.
const ItemMap* determineDevice(const DeviceData& answer) {
    DeviceMatch match = matchDevice(*deviceMap, answer);
    if (match.item == nullptr) return nullptr;
    std::cout << "Found matching device: " << match.keyword << " at IP: " << answer.ipAddress
              << " (name: " << displayName(answer) << ")" << std::endl;
    if (match.item->type == "AB525") createDrive(answer.ipAddress, displayName(answer), vfdDevices, loggerDevices);
    if (match.item->type == "PLC") createController(answer.ipAddress, displayName(answer), plcDevices, loggerDevices);
    return match.item;
}

// Two discovery passes, merged by address in order of first appearance.
std::vector<DeviceData> discoverTwice(discovery::Clock& clock) {
    std::vector<DeviceData> kept;
    for (int pass = 1; pass <= 2; ++pass) {
        std::vector<DeviceData> answers = discoverOnce(clock);
        int added = 0;
        for (const auto& answer : answers) {
            bool known = false;
            for (const auto& k : kept) known = known || k.ipAddress == answer.ipAddress;
            if (!known) {
                kept.push_back(answer);
                ++added;
            }
        }
        std::cout << "Discovery pass " << pass << ": " << answers.size() << " replies, " << added << " new"
                  << std::endl;
    }
    return kept;
}

void printUsage(std::ostream& out) {
    out << "Usage: main [--provision <options> | --export-bundle <file|-> | --import-bundle <file|->]\n"
           "\n"
           "  main                         Runs the gateway service: finds drives and controllers on\n"
           "                               every local network, logs them and serves the console.\n"
           "  main --provision [options]   Writes auth.json and chosen saved settings, then exits;\n"
           "                               main --provision --help lists the options.\n"
           "  main --export-bundle <file|-> [--work-dir <path>]\n"
           "                               Writes the settings, inventory and motor profiles as one\n"
           "                               configuration bundle ('-': standard output).\n"
           "  main --import-bundle <file|-> [--work-dir <path>]\n"
           "                               Applies a configuration bundle ('-': standard input).\n"
           "  main --help | -h             Prints this text.\n"
           "\n"
           "Every mode works in the current directory (Logs/, auth.json, frontend-example/).\n"
           "Exit codes: 0 done, 1 failed, 2 bad arguments.\n";
}

int runService() {
    [[maybe_unused]] const MillisecondTimer timer;
    // Before any thread starts: every thread inherits the mask it leaves.
    StopSignals signals;
    if (!signals.installed())
        std::cerr << "SIGTERM and SIGINT could not be caught: a stop will lose buffered records" << std::endl;
    // The assistant next, before any other object of the service; the one-shot modes never build it,
    // so their output and working directory stay their own.
    _OllamaCommands::assistant();
    Config config;
    RunFlags flags;
    flags.copyFrom(config);
    auto flagCopy = [&flags, &config] { flags.copyFrom(config); };

    DeviceProfiles profiles("Logs");
    std::mutex profilesMutex;
    // Destroyed at the stop, after polling and before the rest: its threads reach everything below.
    std::optional<Server> serverHolder;
    Server& server = serverHolder.emplace();

    std::cout << "Local IP Address: " << EthernetDevice::getLocalIpAddress().ipAddress << std::endl;
    std::cout << "Network Interfaces:" << std::endl;
    for (const auto& local : EthernetDevice::getNetworkInterfaces()) {
        std::cout << "  " << local.ipAddress;
        if (!local.name.empty()) std::cout << " (" << local.name << ")";
        std::cout << std::endl;
    }

    StoppableDiscoveryClock startClock([] { return StopSignals::requested(); });
    const std::vector<DeviceData> devices = discoverTwice(startClock);
    std::cout << "Discovered devices:" << std::endl;
    for (const auto& answer : devices) {
        std::cout << "  " << answer.ipAddress << " (" << answer.name << ")" << std::endl;
        if (profiles.isRemoved(answer.ipAddress)) {
            std::cout << "    skipped - removed from the saved inventory" << std::endl;
            continue;
        }
        if (const ItemMap* item = determineDevice(answer))
            profiles.record(answer.ipAddress, displayName(answer), item->type, deviceKind(*item));
    }

    // Each drive's reads wait on that drive alone: several drives at once, all done before the server listens.
    initializeDrives(vfdDevices, kDrivesInitializedAtOnce);
    for (PLC* plc : plcDevices)
        if (Logger* log = findDeviceLog(loggerDevices, plc->ipAddress())) keepSamplesWhileLogging(*log, flags);

    const int port = config.getServerPort();
    const std::string address = "http://" + config.getServerIP() + ":" + std::to_string(port);
    if (port < 1 || port > 65535) {
        // Never let the port wrap into another one.
        std::cerr << "The saved server port " << port << " is outside 1-65535; set one with --provision --server-port."
                  << std::endl;
        std::cerr << "Failed to start server on " << address << std::endl;
        return 1;
    }
    if (!server.start(address)) {
        std::cerr << "Failed to start server on " << address << std::endl;
        return 1;
    }
    std::cout << "Serving on " << address << std::endl;

    _GeneralCommands::bindGeneralCommands(server);
    _EthernetCommands::bindEthernetCommands(server);
    _LogCommands::bindLogCommands(server, &loggerDevices);
    _OllamaCommands::bindOllamaCommands(server, &vfdDevices, &plcDevices);
    WebserverBinds::bindCommand(server, "listUsers", _GeneralCommands::listUsersHandler(server));
    WebserverBinds::bindCommand(server, "init", initHandler(server, vfdDevices, plcDevices));
    bindDeviceCommands(server, vfdDevices, plcDevices);
    WebserverBinds::bindCommand(server, "listMotors", listMotorsHandler(server, vfdDevices));
    WebserverBinds::bindCommand(server, "listAllMotors", listAllMotorsHandler(server, vfdDevices));
    WebserverBinds::bindCommand(server, "getPing", getPingHandler(server, vfdDevices));
    WebserverBinds::bindCommand(server, "usbStatus", _GeneralCommands::usbStatusHandler(server));
    ConfigCommands::bindConfigCommand(server, config, flagCopy);
    ConfigCommands::bindDeviceProfilesCommand(server, profiles, profilesMutex);
    ConfigCommands::bindBundleCommand(server, config, profiles, profilesMutex, flagCopy);
    // The streaming commands in service are start-up's own bindings (same handlers, same logger list).
    WebserverBinds::bindCommand(server, "requestLog", _LogCommands::requestLogHandler(server, &loggerDevices));
    WebserverBinds::bindCommand(server, "requestPlcLog", _LogCommands::requestPlcLogHandler(server, &loggerDevices));
    WebserverBinds::bindCommand(server, "requestHistory", _LogCommands::requestHistoryHandler(server, &vfdDevices));
    WebserverBinds::bindCommand(server, "timezone", _EthernetCommands::timezoneHandler(server));
    WebserverBinds::bindCommand(server, "wifi", _WirelessCommands::wifiHandler(server));

    // Fault machinery, before any device thread runs.
    const auto broadcast = [&server](const std::string& text) { server.send(text); };
    installDriveFaultHandling(vfdDevices, broadcast);
    FaultValueSource::resolver() = makeDeviceValueResolver(vfdDevices, plcDevices);
    WebserverBinds::bindCommand(server, "faults", faultsHandler(server, vfdDevices, plcDevices));
    installControllerFaultHandling(plcDevices, broadcast);
    WebserverBinds::bindCommand(server, "requestFaults", requestFaultsHandler(server, vfdDevices, plcDevices));
    startMessaging(server);

    // The one RFCOMM server of the process; the "bluetooth" command starts and stops it too.
    static BluetoothServer btServer;
    if (btServer.start()) {
        BluetoothBinds::mirrorWebserver(btServer, server);
        std::cout << "[Bluetooth] serving as '" << BluetoothServer::kServiceName << "' on RFCOMM channel "
                  << BluetoothServer::kChannel << std::endl;
    } else {
        std::cout << "[Bluetooth] disabled (no adapter or unsupported platform)" << std::endl;
    }
    WebserverBinds::bindCommand(server, "bluetooth", _WirelessCommands::bluetoothHandler(server, btServer));
    debugStart();

    // Every device thread watches one stop flag; none is detached.
    StoppableThreads deviceThreads;
    deviceThreads.add([&](const StopFlag& stop) {
        StoppableDiscoveryClock clock([&stop] { return stop.requested(); });
        ScanSeams seams;
        seams.discover = [&clock] { return discoverOnce(clock); };
        seams.broadcast = [&server](const std::string& text) { server.send(text); };
        seams.sleepOneSecond = [&stop] { stop.sleepFor(std::chrono::seconds(1)); };
        seams.running = [&stop] { return !stop.requested(); };
        runPeriodicScan(profiles, profilesMutex, flags, *deviceMap, seams);
    });
    const auto driveSeams = [](const StopFlag& stop) {
        DriveThreadSeams seams;
        seams.sleep = [&stop](std::chrono::seconds d) { stop.sleepFor(d); };
        seams.running = [&stop] { return !stop.requested(); };
        return seams;
    };
    const auto controllerSeams = [](const StopFlag& stop) {
        ControllerThreadSeams seams;
        seams.sleep = [&stop](std::chrono::milliseconds d) { stop.sleepFor(d); };
        seams.running = [&stop] { return !stop.requested(); };
        return seams;
    };
    for (VFD* drive : vfdDevices) {
        Logger* log = findDeviceLog(loggerDevices, drive->ipAddress());
        deviceThreads.add([=](const StopFlag& stop) { runDrivePollThread(*drive, driveSeams(stop)); });
        deviceThreads.add(
            [=, &flags](const StopFlag& stop) { runDriveLogThread(*drive, log, flags, driveSeams(stop)); });
    }
    for (PLC* plc : plcDevices) {
        Logger* log = findDeviceLog(loggerDevices, plc->ipAddress());
        deviceThreads.add([=](const StopFlag& stop) { runControllerPollThread(*plc, controllerSeams(stop)); });
        if (log)
            deviceThreads.add(
                [=, &flags](const StopFlag& stop) { runControllerLogThread(*log, flags, controllerSeams(stop)); });
    }
    DevicePolling polling(deviceThreads,
                          [&flags] { return drainDeviceBuffers(vfdDevices, plcDevices, loggerDevices, flags); });
    // The reboot after an address change would lose what the buffers hold: it takes the stop's path first.
    EthernetDevice::setRebootGate(
        [&polling](const std::function<bool()>& reboot) { return polling.drainThenReboot(reboot); });
    polling.start();

    const int signalNumber = [&signals] {
        int got = 0;
        while ((got = signals.waitFor(std::chrono::hours(1))) == 0) {}
        return got;
    }();
    std::cout << "Stopping (signal " << signalNumber
              << "): polling stops and the buffered records go to their logs; a second signal exits at once"
              << std::endl;
    const StopWatchdog watchdog;
    const DrainCount drained = polling.stopForGood();
    _OllamaCommands::assistant().stop();
    btServer.stop();
    serverHolder.reset();
    EthernetDevice::setRebootGate({});
    // Nothing reaches the devices and their logs any more.
    for (VFD* drive : vfdDevices) delete drive;
    for (PLC* plc : plcDevices) delete plc;
    for (Logger* log : loggerDevices) delete log;
    vfdDevices.clear();
    plcDevices.clear();
    loggerDevices.clear();
    std::cout << "Stopped: every buffer is in its log (the last drain wrote " << drained.driveLines
              << " drive line(s) and " << drained.tagSamples << " tag sample(s))" << std::endl;
    signals.stopped();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Console lines reach a pipe or a log as they are printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
    // Asking for help must not start a service that broadcasts and listens.
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        printUsage(std::cout);
        return 0;
    }
    if (!args.empty() && args[0] == "--provision") return runProvision(rest);
    if (!args.empty() && (args[0] == "--export-bundle" || args[0] == "--import-bundle"))
        return runBundle(args[0] == "--export-bundle", rest);
    return runService();
}
