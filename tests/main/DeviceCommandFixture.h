#pragma once
// A dispatcher with accounts, one simulated controller (tags Speed, Counts, Recipe) and one drive that
// is never connected, with logs in a fresh working directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include "../server/CommandFixture.h"
#include "app/DeviceCommands.h"
#include "app/DriveService.h"
#include "devices/AB525.h"
#include "devsim/simulator.hpp"
#include "logger/testing/FakeUsbPlatform.h"

using namespace talvek::devsim;

inline const char* kSymbols = R"({"tags": [
  {"name": "Speed", "type": "REAL", "value": 30.5},
  {"name": "Counts", "type": "DINT", "dims": [3], "value": [7, 8, 9]},
  {"name": "Recipe", "type": "STRUCT", "template": 4046, "handle": 4660, "data": "0a0b0c0d"}]})";

// Points the USB platform at an empty host tree under `root` and makes `root`/work the working
// directory (the device logs are relative to it); returns the directory it left.
inline std::filesystem::path enterDeviceWorkDir(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "host" / "proc");
    std::ofstream(root / "host" / "proc" / "mounts") << "proc /proc proc rw 0 0\n";
    FakeUsbPlatform::instance().reset(root / "host");
    std::filesystem::create_directories(root / "work");
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(root / "work");
    return previous;
}

class DeviceCommands : public CommandFixture {
protected:
    void SetUp() override {
        previous = enterDeviceWorkDir(dir.path());
        Options o;
        o.kind = DeviceKind::Logix;
        o.logix = parseSymbolTable(kSymbols);
        sim = std::make_unique<Simulator>(o);
        sim->start();
        plcIp = "127.0.0.1:" + std::to_string(sim->tcpPort());
        plc = std::make_unique<PLC>(plcIp, "L32", "1,0", "controllogix", 1000);
        plcLog = std::make_unique<Logger>(plcIp, "Logs");
        plc->setLogger(plcLog.get());
        plcs = {plc.get()};
        // Never connected: the fault commands do not touch the drive.
        drive = std::make_unique<AB525>("127.0.0.2", "PowerFlex 525", "", "micro800", 100);
        drives = {drive.get()};
        startServer(true);
        WebserverBinds::bindCommand(*server, "PLCTag", plcTagHandler(*server, plcs));
        WebserverBinds::bindCommand(*server, "faults", faultsHandler(*server, drives, plcs));
        WebserverBinds::bindCommand(*server, "requestFaults", requestFaultsHandler(*server, drives, plcs));
    }
    void TearDown() override {
        CommandFixture::TearDown();
        plc.reset();
        plcLog.reset();
        drive.reset();
        sim.reset();
        FaultValueSource::resolver() = nullptr;
        std::filesystem::current_path(previous);
    }
    Client& admin() {
        Client& c = addClient();
        login(c, "admin", "adminpw");
        return c;
    }

    std::filesystem::path previous;
    std::unique_ptr<Simulator> sim;
    std::string plcIp;
    std::unique_ptr<PLC> plc;
    std::unique_ptr<Logger> plcLog;
    std::unique_ptr<AB525> drive;
    std::vector<PLC*> plcs;
    std::vector<VFD*> drives;
};
