// The time-outs that reach the tag layer when commands drive devices made as start-up makes them:
// 5000 ms for every create and read of a controller, 1000 ms for every create, read and write of a
// drive. Seen through the scripted tag backend, which records what each call was given.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>

#include "DeviceCommandFixture.h"
#include "app/ControllerService.h"
#include "app/DriveCommands.h"
#include "plctag/fake_backend.h"

namespace {

using talvek::plctag::FakeBackend;

// One directory entry: instance id, type word, padding, name length, name.
FakeBackend::Bytes directoryEntry(const std::string& name, std::uint16_t type) {
    FakeBackend::Bytes b(22, 0);
    b[4] = static_cast<std::uint8_t>(type & 0xFF);
    b[5] = static_cast<std::uint8_t>(type >> 8);
    b[20] = static_cast<std::uint8_t>(name.size());
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

class DeviceTimeouts : public CommandFixture {
protected:
    void SetUp() override {
        previous = enterDeviceWorkDir(dir.path());
        // The drive's complaints about the scripted replies stay out of the test output.
        oldOut = std::cout.rdbuf(quiet.rdbuf());
        fake = std::make_shared<FakeBackend>();
        FakeBackend::Step directory;
        directory.setBuffer = true;
        directory.buffer = directoryEntry("Speed", 0xCA);
        fake->addStep("@tags", directory);
        talvek::plctag::setBackend(fake);
        createController(kPlc, "1769-L32E", plcs, logs);
        createDrive(kDrive, "PowerFlex 525", drives, logs);
        startServer(true);
        WebserverBinds::bindCommand(*server, "PLCTag", plcTagHandler(*server, plcs));
        WebserverBinds::bindCommand(*server, "requestInfo", requestInfoHandler(*server, drives, plcs));
        WebserverBinds::bindCommand(*server, "changeInfo", changeInfoHandler(*server, drives));
        WebserverBinds::bindCommand(*server, "controlBar", controlBarHandler(*server, drives));
    }
    void TearDown() override {
        CommandFixture::TearDown();
        for (PLC* p : plcs) delete p;
        for (VFD* d : drives) delete d;
        for (Logger* l : logs) delete l;
        talvek::plctag::setBackend(nullptr);
        std::cout.rdbuf(oldOut);
        std::filesystem::current_path(previous);
    }

    static constexpr const char* kPlc = "10.20.0.5";
    static constexpr const char* kDrive = "10.20.0.6";
    std::filesystem::path previous;
    std::ostringstream quiet;
    std::streambuf* oldOut = nullptr;
    std::shared_ptr<FakeBackend> fake;
    std::vector<PLC*> plcs;
    std::vector<VFD*> drives;
    std::vector<Logger*> logs;
};

}  // namespace

TEST_F(DeviceTimeouts, CommandsPassTheDeviceTimeoutsToEveryTagCall) {
    Client& c = addClient();
    login(c, "admin", "adminpw");
    const std::string p = kPlc, d = kDrive;
    for (const std::string& text :
         {"PLCTag:list," + p + ",refresh", "PLCTag:track," + p + ",Speed", "requestInfo:" + d + ",GENERAL",
          "changeInfo:" + d + ",GENERAL,Accel Time 1,3", "controlBar:" + d + ",startDrive"})
        run(c, text);
    plcs[0]->readAllParameters();  // what the poll thread does for the tracked tag

    // Every call that waits on a device, by the tag it went to: the drive's one raw tag, the
    // controller's directory and tags.
    const std::map<std::string, int> want = {{"@raw", 1000}, {"@tags", 5000}, {"Speed", 5000}};
    std::set<std::string> seen;
    for (const auto& call : fake->calls()) {
        if (call.op == "destroy") continue;
        SCOPED_TRACE(call.op + " " + call.name);
        ASSERT_TRUE(want.count(call.name));
        EXPECT_EQ(call.timeout, want.at(call.name));
        seen.insert(call.op + " " + call.name);
        if (call.op == "create") {
            const std::string gateway = call.name == "@raw" ? d : p;
            EXPECT_NE(call.attrs.find("gateway=" + gateway), std::string::npos) << call.attrs;
        }
    }
    // A drive exchange is one write whose reply comes back with it.
    const std::set<std::string> expected = {"create @tags", "read @tags",  "create Speed",
                                            "read Speed",   "create @raw", "write @raw"};
    EXPECT_EQ(seen, expected);
}
