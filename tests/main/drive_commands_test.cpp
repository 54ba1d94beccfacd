// The drive and device commands through the dispatcher against a simulated drive and controller:
// replies, broadcasts, console lines, the login check and the refused forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <sstream>
#include <thread>

#include "../server/LoopbackFixture.h"
#include "DeviceCommandFixture.h"
#include "app/DriveCommands.h"
#include "logger/LoggerRead.h"
#include "logger/LoggerWrite.h"

namespace {

// Adds a simulated drive, and a real AB525 connected to it over loopback, to the controller,
// server and clients of the base fixture. Commands therefore run through the dispatcher down to
// the simulator, where a test can read what the drive received.
class DriveCommands : public DeviceCommands {
protected:
    // The base goes first because the server used below comes from it. The simulator must be
    // started before its port is put into driveIp, and the drive is connected and initialised
    // before any command is bound to it.
    void SetUp() override {
        DeviceCommands::SetUp();
        Options o;
        o.kind = DeviceKind::Drive;
        driveSim = std::make_unique<Simulator>(o);
        driveSim->start();
        driveIp = "127.0.0.1:" + std::to_string(driveSim->tcpPort());
        live = std::make_unique<AB525>(driveIp, "PowerFlex 525", "", "micro800", 1000);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a drive
        // that never connected.
        ASSERT_TRUE(live->connect());
        live->initializeParameters();
        // Holds a plain pointer; live stays the owner. The handlers look at this vector itself, so
        // a test that swaps its content later changes the drive that the commands reach.
        drives = {live.get()};
        // Broadcasts reach the external clients as the Bluetooth side delivers them.
        server->onBroadcast([this](const std::string& t) {
            for (auto& c : clients) c.replies.push_back(t);
        });
        WebserverBinds::bindCommand(*server, "init", initHandler(*server, drives, plcs));
        WebserverBinds::bindCommand(*server, "listMotors", listMotorsHandler(*server, drives));
        WebserverBinds::bindCommand(*server, "listAllMotors", listAllMotorsHandler(*server, drives));
        WebserverBinds::bindCommand(*server, "getPing", getPingHandler(*server, drives));
        // As the service binds them: requestInfo, changeInit, changeInfo, controlBar and PLCTag on device lines.
        bindDeviceCommands(*server, drives, plcs);
    }
    void TearDown() override {
        // The base is torn down while the drive that the handlers point to still exists. After
        // that the drive goes before the simulator it is connected to.
        DeviceCommands::TearDown();
        live.reset();
        driveSim.reset();
    }
    std::unique_ptr<Simulator> driveSim;
    std::string driveIp;
    std::unique_ptr<AB525> live;
};

// Epoch milliseconds that move when the controller receives a request, or when the test says.
std::atomic<std::int64_t> requestClockBase{1'700'000'000'000};
// Has to be set before requestClock is installed, because the clock dereferences it without a
// check.
Simulator* requestClockSim = nullptr;
// Each request the controller takes moves the time by 1 ms: a base of 1700000000000 and 12
// requests give 1700000000012. With no request and no change of the base, two calls return the
// same time, which lets a test predict an exact time stamp.
std::int64_t requestClock() {
    return requestClockBase.load() + static_cast<std::int64_t>(requestClockSim->requestCount());
}

// From now on the simulator takes every request and answers none.
void goSilent(Simulator& sim) {
    Fault silent;
    silent.kind = FaultKind::Hang;
    // A count of -1 keeps the fault in force until clearFaults, instead of ending it after some
    // number of requests.
    silent.count = -1;
    sim.injectFault(silent);
}

}  // namespace

// The text after "init:" has no effect on the reply and shows up only in the console line. The
// name set on the controller appears as the last field of its row.
TEST_F(DriveCommands, InitListsDrivesThenControllers) {
    Client& c = admin();
    plc->changeShowName("Press");
    EXPECT_EQ(run(c, "init:x"), "initAck:vfd," + driveIp + ",PowerFlex 525," + live->motor() + "," + live->showName() +
                                    "\nplc," + plcIp + ",L32,,Press\n");
    EXPECT_EQ(lines, "init requested: x\n");
}

// The cases run in order against the same drive, and the checks after the loop depend on what they
// left behind: the names set, the profile saved as Fan and the switch to it.
TEST_F(DriveCommands, ChangeInitTable) {
    Client& c = admin();
    const std::string d = driveIp, p = plcIp;
    struct Case {
        std::string text, reply;
    };
    const Case cases[] = {
        {"changeInit:" + d + ",showName", "changeInitError:malformed payload"},
        {"changeInit:10.9.9.9,showName,X", "changeInitError:unknown drive 10.9.9.9"},
        {"changeInit:" + d + ",showName,Pump 1", "changeInitAck:" + d + ",showName"},
        {"changeInit:" + d + ",name,Renamed", "changeInitAck:" + d + ",name"},
        {"changeInit:" + d + ",colour,red", "changeInitError:unknown changeInit type colour"},
        {"changeInit:" + d + ",saveMotorAs,__removed__", "changeInitError:invalid motor name __removed__"},
        {"changeInit:" + d + ",saveMotorAs,Fan", "changeInitAck:" + d + ",saveMotorAs"},
        {"changeInit:" + d + ",motor,Fan,,,,../../etc", "changeInitError:invalid source address ../../etc"},
        {"changeInit:" + d + ",motor,Fan,,,,10.0.0.300", "changeInitError:invalid source address 10.0.0.300"},
        {"changeInit:" + d + ",motor,Fan,0,0,1,10.0.0.3", "changeInitAck:" + d + ",motor"},
        {"changeInit:" + p + ",name,X", "changeInitError:changeInit type name is not supported for a PLC"},
        {"changeInit:" + p + ",showName,Press", "changeInitAck:" + p + ",showName"},
    };
    for (const auto& k : cases) EXPECT_EQ(run(c, k.text), k.reply) << k.text;
    EXPECT_EQ(live->showName(), "Pump 1");
    EXPECT_EQ(live->name(), "Renamed");
    EXPECT_EQ(plc->showName(), "Press");
    // Selecting Fan saved the outgoing profile under its name.
    EXPECT_EQ(run(c, "listMotors:" + d), "motorsList:" + d + "\n<unknown>\nFan\n");
    EXPECT_EQ(run(c, "listMotors:10.9.9.9"), "motorsListError:unknown drive 10.9.9.9");
    // Unlike listMotors, which names the drive once in its header, this reply puts the drive's
    // address in front of every motor, because the list can cover several drives.
    EXPECT_EQ(run(c, "listAllMotors"), "allMotorsList:\n" + d + ",<unknown>\n" + d + ",Fan\n");
}

// Checks the reply and the console text of each command, then the state of the simulator, so an
// acknowledgement alone does not pass for a started drive.
TEST_F(DriveCommands, ControlBarChangesTheSimulatedDrive) {
    Client& c = admin();
    const std::string d = driveIp;
    struct Case {
        std::string text, reply;
        std::string console;
    };
    // "nan", "inf" and "-5" all parse as numbers, so a check for digits alone would not do: a
    // speed must be finite and not negative. Malformed payloads and speeds are written to the
    // console, while an unknown drive is reported in the reply only. The speed is set before the
    // start, as the checks below need both.
    const Case cases[] = {
        {"controlBar:" + d, "controlBarError:malformed payload", "Malformed controlBar payload: " + d + "\n"},
        {"controlBar:" + d + ",setSpeed", "controlBarError:malformed payload",
         "Malformed controlBar payload: " + d + ",setSpeed\n"},
        {"controlBar:" + d + ",setSpeed,fast", "controlBarError:invalid speed value",
         "Malformed controlBar speed value: fast\n"},
        {"controlBar:" + d + ",setSpeed,nan", "controlBarError:invalid speed value",
         "Malformed controlBar speed value: nan\n"},
        {"controlBar:" + d + ",setSpeed,inf", "controlBarError:invalid speed value",
         "Malformed controlBar speed value: inf\n"},
        {"controlBar:" + d + ",setSpeed,-5", "controlBarError:invalid speed value",
         "Malformed controlBar speed value: -5\n"},
        {"controlBar:10.9.9.9,startDrive", "controlBarError:unknown drive 10.9.9.9", ""},
        {"controlBar:" + d + ",dance,1", "controlBarAck:" + d + ",dance", ""},
        {"controlBar:" + d + ",enableControl,1", "controlBarAck:" + d + ",enableControl", ""},
        {"controlBar:" + d + ",setSpeed,42.5", "controlBarAck:" + d + ",setSpeed", ""},
        {"controlBar:" + d + ",startDrive", "controlBarAck:" + d + ",startDrive", ""},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(run(c, k.text), k.reply) << k.text;
        // An empty expectation after a case that did print shows that lines holds the output of
        // the latest run only.
        EXPECT_EQ(lines, k.console) << k.text;
    }
    EXPECT_TRUE(driveSim->driveState().running);
    // The drive takes its speed in hundredths: 42.5 arrives as 4250. The refused values before it
    // must not have reached this word.
    EXPECT_EQ(driveSim->driveState().speedReference, 4250);
    EXPECT_EQ(run(c, "controlBar:" + d + ",stopDrive"), "controlBarAck:" + d + ",stopDrive");
    EXPECT_FALSE(driveSim->driveState().running);
}

// An administrator is logged in at the same time, so the refusals show that a login counts for its
// own client only. The same payload is used for all three commands although it does not fit each
// of them: the login is checked before the payload is looked at.
TEST_F(DriveCommands, LoginCheck) {
    Client& stranger = addClient();
    admin();
    for (const char* cmd : {"changeInit", "changeInfo", "controlBar"})
        EXPECT_EQ(run(stranger, std::string(cmd) + ":" + driveIp + ",startDrive,1"),
                  std::string("authRequired:") + cmd);
    EXPECT_FALSE(driveSim->driveState().running);
}

TEST_F(DriveCommands, RequestInfoAndPing) {
    Client& c = admin();
    const std::string d = driveIp;
    const std::string general = run(c, "requestInfo:" + d + ",GENERAL");
    // Searching backwards from position 0 can only match at the start, so this is a test for the
    // prefix. The values behind it are left open.
    EXPECT_EQ(general.rfind("info:" + d + ",GENERAL,", 0), 0u) << general;
    EXPECT_NE(general.find("|infoType:GENERAL|infoAck:" + d + ",GENERAL"), std::string::npos) << general;
    // An unknown group still ends with infoAck after its infoError, so a client can wait for the
    // acknowledgement in both cases.
    EXPECT_EQ(run(c, "requestInfo:" + d + ",NOPE"), "infoError:" + d + ",NOPE|infoAck:" + d + ",NOPE");
    // Without an address there is nothing to name in an error or acknowledgement, so the client
    // gets no message at all and only the console tells of it.
    EXPECT_EQ(run(c, "requestInfo:,GENERAL"), "");
    EXPECT_EQ(lines, "Malformed requestInfo payload: ,GENERAL\n");
    // Before any tag has been tracked and read, the time is 0 and no tag rows follow.
    EXPECT_EQ(run(c, "requestInfo:" + plcIp + ",TAGS"), "info:" + plcIp + ",TAGS,0\n|infoAck:" + plcIp + ",TAGS");
    plc->trackTag("Speed");
    plc->trackTag("Counts");
    // Tracking alone fetches nothing here; this call stands in for one polling cycle and fills the
    // values that the next request shows.
    plc->readAllParameters();
    const std::string tags = run(c, "requestInfo:" + plcIp + ",TAGS");
    EXPECT_NE(tags.find("\nSpeed,30.5,0,REAL\n"), std::string::npos) << tags;
    EXPECT_NE(tags.find("\nCounts,7,0,DINT[]\n"), std::string::npos) << tags;
    const std::string ping = run(c, "getPing:");
    EXPECT_EQ(ping.rfind("ping:" + d + ",", 0), 0u) << ping;
    // With a single drive in the list, asking without an address and asking for that drive must
    // give the same text.
    EXPECT_EQ(run(c, "getPing:" + d), ping);
    EXPECT_EQ(run(c, "getPing:10.9.9.9"), "pingError:unknown drive 10.9.9.9");
}

// The TAGS time is that of the newest read, not of the start of its cycle. From a cycle that read nothing
// (the controller gone, or answering garbage) to the next good one, the block keeps that time and shows each
// value empty; a controller that answers again within the cycle shows its values.
TEST_F(DriveCommands, TagsShowNoValueWhileTheControllerIsGone) {
    Client& c = admin();
    // The order matters: once the clock is installed, any log record may call it, and it needs the
    // simulator pointer.
    requestClockSim = sim.get();
    Logger::setClock(&requestClock);
    // The clock is global to Logger. Restoring it in a destructor also covers the early return of
    // a failed ASSERT, which would otherwise leave later tests with a clock that points to a
    // destroyed simulator.
    struct Restore {
        ~Restore() { Logger::setClock(nullptr); }
    } restore;
    plc->trackTag("Speed");
    plc->trackTag("Counts");
    // One way to disturb the controller: begin causes it, end undoes it, and valuesLost tells
    // whether the cycle run in between is expected to come back without values. A dropped
    // connection is the one case that heals within the cycle, so its end does nothing.
    struct Outage {
        const char* what;
        std::function<void()> begin, end;
        bool valuesLost;
    };
    Fault garbage;
    garbage.kind = FaultKind::ShortReply;
    garbage.count = -1;
    // Cuts each reply down to one byte, so the controller does answer but nothing can be decoded
    // from it.
    garbage.keepBytes = 1;
    const Outage outages[] = {
        {"power cycle", [&] { sim->stop(); }, [&] { sim->start(); }, true},
        {"cable pull", [&] { goSilent(*sim); }, [&] { sim->clearFaults(); }, true},
        {"garbage", [&] { sim->injectFault(garbage); }, [&] { sim->clearFaults(); }, true},
        {"program download: the next request connects again", [&] { sim->dropCipConnections(); }, [] {}, false},
    };
    // The block's lines, the header first and the tags in name order.
    auto block = [&] {
        const std::string reply = run(c, "requestInfo:" + plcIp + ",TAGS");
        const std::string ack = "|infoAck:" + plcIp + ",TAGS";
        // The length is compared first because the subtraction would wrap around on a shorter
        // reply and substr would throw. In that case the whole reply is compared, so the failure
        // message shows it.
        EXPECT_EQ(reply.size() >= ack.size() ? reply.substr(reply.size() - ack.size()) : reply, ack);
        // This local vector hides the fixture's console text of the same name inside the lambda.
        std::vector<std::string> lines;
        std::istringstream in(reply.substr(0, reply.rfind('|')));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        // The sort starts behind the header, since only the tag rows lack a fixed order. The check
        // for an empty vector keeps begin() + 1 valid.
        if (!lines.empty()) std::sort(lines.begin() + 1, lines.end());
        return lines;
    };
    using Lines = std::vector<std::string>;
    for (const auto& o : outages) {
        SCOPED_TRACE(o.what);
        plc->readAllParameters();
        ASSERT_FALSE(plc->linkDown()) << plc->lastError();
        // No request follows the read, so the clock still stands where it stood when the values
        // arrived. If the 20th request was the read, both times are the base plus 20.
        const std::int64_t readAt = requestClock();  // the read was the cycle's last request
        const std::string header = "info:" + plcIp + ",TAGS,";
        EXPECT_EQ(block(), (Lines{header + std::to_string(readAt), "Counts,7,0,DINT[]", "Speed,30.5,0,REAL"}));
        o.begin();
        // Moves time on by a minute, so that a header stamped by the disturbed cycle cannot be
        // mistaken for one that kept readAt.
        requestClockBase += 60'000;
        plc->readAllParameters();
        // When the values are lost, the header must stay at readAt and each row keeps its name and
        // type around an empty value, as in "Speed,,0,REAL". Otherwise the header has to show the
        // new, later time.
        if (o.valuesLost)
            EXPECT_EQ(block(), (Lines{header + std::to_string(readAt), "Counts,,0,DINT[]", "Speed,,0,REAL"}));
        else
            EXPECT_EQ(block(),
                      (Lines{header + std::to_string(requestClock()), "Counts,7,0,DINT[]", "Speed,30.5,0,REAL"}));
        o.end();
        // Back: the next good cycle shows the values again.
        for (int cycle = 0; cycle < 50; ++cycle) {
            // Recovery may take more than one cycle, so it is polled up to 50 times with 100 ms
            // between the tries. The link being up is not enough to stop: the value has to be
            // visible as well.
            plc->readAllParameters();
            if (!plc->linkDown() &&
                run(c, "requestInfo:" + plcIp + ",TAGS").find("\nSpeed,30.5,0,REAL\n") != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Speed sorts after Counts and is therefore the last row. This also reports the failure
        // when the loop above ran out of tries.
        EXPECT_EQ(block().back(), "Speed,30.5,0,REAL");
    }
}

// Covers the forms of a changeInfo payload: address, group, then records of a name, a comma and a
// value. The limits of the 16-bit range have their own test below.
TEST_F(DriveCommands, ChangeInfoTable) {
    Client& c = admin();
    const std::string d = driveIp;
    struct Case {
        std::string text, reply;
    };
    // A record needs a comma, and its value has to be a finite number; "nan" and "-inf" get the
    // same answer as "fast". Note the last case: changeInfo acknowledges an address that is not in
    // the list, so changeAck does not prove that a drive was found.
    const Case cases[] = {
        {"changeInfo:" + d, "changeError:malformed payload"},
        {"changeInfo:" + d + ",GENERAL,Accel Time 1", "changeError:record has no comma: Accel Time 1"},
        {"changeInfo:" + d + ",STARTSTOP,Acceleration Time,-3",
         "changeError:Acceleration Time value -3 is below the raw minimum 0 of the row"},
        {"changeInfo:" + d + ",STARTSTOP,Acceleration Time,nan",
         "changeError:value is not a number: Acceleration Time,nan"},
        {"changeInfo:" + d + ",STARTSTOP,Acceleration Time,-inf",
         "changeError:value is not a number: Acceleration Time,-inf"},
        {"changeInfo:" + d + ",STARTSTOP,Acceleration Time,fast",
         "changeError:value is not a number: Acceleration Time,fast"},
        {"changeInfo:,GENERAL,Accel Time 1,3", "changeError:"},
        {"changeInfo:10.9.9.9,GENERAL,Accel Time 1,3", "changeAck:10.9.9.9,GENERAL"},
    };
    for (const auto& k : cases) EXPECT_EQ(run(c, k.text), k.reply) << k.text;
    // A record whose value is empty is acknowledged, in contrast to one without any comma. This is
    // run apart from the table because its console line is checked too.
    EXPECT_EQ(run(c, "changeInfo:" + d + ",GENERAL,x,"), "changeAck:" + d + ",GENERAL");
    EXPECT_EQ(lines, "changeInfo requested: " + d + ",GENERAL,x,\n");
}

// A value that its row's 16 bits cannot hold is refused with the reason, and the drive keeps its value;
// one they can hold, a signed row's 40000 among them, goes to the drive as it is.
TEST_F(DriveCommands, ValuesOutsideTheRawRangeAreRefused) {
    Client& c = admin();
    const std::string d = driveIp;
    // Known start values for Logic Preset 0 (parameter 180) and Frequency Preset 0 (parameter
    // 410), so that any write by a refused command would show.
    ASSERT_TRUE(driveSim->setParameter(180, 7));
    ASSERT_TRUE(driveSim->setParameter(410, 100));
    struct Case {
        std::string text, reply;
    };
    // The upper limit is 65535 divided by the row's scale: 65535 for a plain count, 655.35 for a
    // row in hundredths and 65.535 for one in thousandths. Two cases put a valid record ahead of a
    // bad one. The whole payload must then be refused, with the reason naming the bad record.
    const Case cases[] = {
        {"changeInfo:" + d + ",TIMING,Logic Preset 0,70000",
         "changeError:Logic Preset 0 value 70000 is above the raw maximum 65535 of the row"},
        {"changeInfo:" + d + ",TIMING,Frequency Preset 0,20\nLogic Preset 0,65536",
         "changeError:Logic Preset 0 value 65536 is above the raw maximum 65535 of the row"},
        {"changeInfo:" + d + ",TIMING,Logic Preset 0,-1",
         "changeError:Logic Preset 0 value -1 is below the raw minimum 0 of the row"},
        {"changeInfo:" + d + ",TIMING,Frequency Preset 0,20\nFrequency Preset 1,-0.01",
         "changeError:Frequency Preset 1 value -0.01 is below the raw minimum 0 of the row"},
        {"changeInfo:" + d + ",TIMING,Frequency Preset 0,1000",
         "changeError:Frequency Preset 0 value 1000 is above the raw maximum 655.35 of the row"},
        {"changeInfo:" + d + ",TEMPERATURE,Cooling Factor,1e30",
         "changeError:Cooling Factor value 1e+30 is above the raw maximum 65.535 of the row"},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(run(c, k.text), k.reply) << k.text;
        // Skips the 12 characters of "changeError:", so the console has to give the same reason as
        // the reply.
        EXPECT_NE(lines.find("\nchangeInfo refused: " + k.reply.substr(12) + "\n"), std::string::npos) << lines;
    }
    EXPECT_EQ(driveSim->parameter(180), 7);
    // Frequency Preset 0 was sent twice as 20, which would be raw 2000, next to a record out of
    // range. The old 100 shows that the records are checked before the first one is written.
    EXPECT_EQ(driveSim->parameter(410), 100);
    // The drive object's own copy of the value must not take over a refused value either.
    EXPECT_EQ(live->virtualValue("TEMPERATURE", "Cooling Factor"), 0.0f);

    // Both values test the conversion. 40000 does not fit a signed 16-bit number and travels as
    // -25536. 0.29 times 100 comes out just below 29 in binary floating point, so cutting off the
    // fraction would send 28.
    EXPECT_EQ(run(c, "changeInfo:" + d + ",TIMING,Logic Preset 0,40000\nFrequency Preset 0,0.29"),
              "changeAck:" + d + ",TIMING");
    // The cast reads the signed word as unsigned: -25536 plus 65536 is 40000.
    EXPECT_EQ(static_cast<std::uint16_t>(*driveSim->parameter(180)), 40000);
    EXPECT_EQ(driveSim->parameter(410), 29);

    // A saved profile with a value out of its row's range is not selected.
    {
        // Writes the profile record straight into the drive's motor log, since saving through a
        // command could only store values that the drive really holds. KT at 1e9 is far above the
        // 655.35 that its row allows.
        Logger log(d, "Logs/Motors");
        ASSERT_TRUE(log.appendToFile(VFD::MotorRecord{driveclock::systemNowMs(), "Huge", "KT", 1e9f}));
    }
    const std::string motorBefore = live->motor();
    EXPECT_EQ(run(c, "changeInit:" + d + ",motor,Huge"),
              "changeInitError:motor Huge: KT value 1e+09 is above the raw maximum 655.35 of the row");
    // The refusal comes before any change: the selected motor and the parameters in the drive stay
    // as they were.
    EXPECT_EQ(live->motor(), motorBefore);
    EXPECT_EQ(static_cast<std::uint16_t>(*driveSim->parameter(180)), 40000);
    // Saved and selected again, the signed row's word goes back unchanged.
    EXPECT_EQ(run(c, "changeInit:" + d + ",saveMotorAs,M1"), "changeInitAck:" + d + ",saveMotorAs");
    // M2 has no saved profile, and selecting it is accepted all the same. Going there first makes
    // the return to M1 a real change of motor that loads the saved values.
    EXPECT_EQ(run(c, "changeInit:" + d + ",motor,M2"), "changeInitAck:" + d + ",motor");
    EXPECT_EQ(run(c, "changeInit:" + d + ",motor,M1"), "changeInitAck:" + d + ",motor");
    EXPECT_EQ(static_cast<std::uint16_t>(*driveSim->parameter(180)), 40000);
    EXPECT_EQ(driveSim->parameter(410), 29);
}

// A row whose minimum is not negative shows its word unsigned: what a client writes it reads back, in the
// reply, the drive and the record, with the same bits on the wire.
TEST_F(DriveCommands, UnsignedRowsReadBackAsWritten) {
    Client& c = admin();
    const std::string d = driveIp;
    // 400 is raw 40000 in hundredths. Read as a signed word it would come back as -255.36, which
    // is the mistake that the checks below would reveal.
    EXPECT_EQ(run(c, "changeInfo:" + d + ",STARTSTOP,Acceleration Time,400"), "changeAck:" + d + ",STARTSTOP");
    EXPECT_EQ(static_cast<std::uint16_t>(*driveSim->parameter(41)), 40000);
    EXPECT_EQ(run(c, "changeInfo:" + d + ",TIMING,Logic Preset 1,65535"), "changeAck:" + d + ",TIMING");
    EXPECT_EQ(static_cast<std::uint16_t>(*driveSim->parameter(181)), 65535);
    // Set in the simulator behind the service's back, so the 40000 in the reply can only come from
    // reading the drive, not from a remembered write.
    ASSERT_TRUE(driveSim->setParameter(180, static_cast<std::int16_t>(-25536)));  // raw 40000
    const std::string startStop = run(c, "requestInfo:" + d + ",STARTSTOP");
    EXPECT_NE(startStop.find("\nAcceleration Time,400,0\n"), std::string::npos) << startStop;
    const std::string timing = run(c, "requestInfo:" + d + ",TIMING");
    EXPECT_NE(timing.find("\nLogic Preset 0,40000,0\n"), std::string::npos) << timing;
    EXPECT_NE(timing.find("\nLogic Preset 1,65535,0\n"), std::string::npos) << timing;
    Logger log(d, "Logs/Parameters");
    // Keeps the newest record for each key. The group is part of the key, so equal parameter names
    // in two groups stay apart.
    const auto recorded = log.peekLogLatest<VFD::ParamChangeRecord>(
        [](const VFD::ParamChangeRecord& r) { return r.group + "/" + r.parameter; });
    // Guards the at() below, which would throw on a missing key and hide the cause.
    ASSERT_TRUE(recorded.count("STARTSTOP/Acceleration Time"));
    EXPECT_EQ(recorded.at("STARTSTOP/Acceleration Time").newValue, 400.0f);
    ASSERT_TRUE(recorded.count("TIMING/Logic Preset 1"));
    EXPECT_EQ(recorded.at("TIMING/Logic Preset 1").newValue, 65535.0f);
    // Saved into a profile and selected again, the words go back unchanged.
    EXPECT_EQ(run(c, "changeInit:" + d + ",saveMotorAs,Slow"), "changeInitAck:" + d + ",saveMotorAs");
    // Overwrites the word in the simulator, so that finding 40000 in it at the end proves that
    // selecting the profile wrote it again.
    ASSERT_TRUE(driveSim->setParameter(41, 100));
    EXPECT_EQ(run(c, "changeInit:" + d + ",motor,Other"), "changeInitAck:" + d + ",motor");
    EXPECT_EQ(run(c, "changeInit:" + d + ",motor,Slow"), "changeInitAck:" + d + ",motor");
    EXPECT_EQ(static_cast<std::uint16_t>(*driveSim->parameter(41)), 40000);
    EXPECT_EQ(static_cast<std::uint16_t>(*driveSim->parameter(181)), 65535);
}

// A device line that is full answers requestInfo busy and ends the answer with infoAck, as every other
// requestInfo ends; GENERAL, served from memory, is answered meanwhile and is never busy.
TEST_F(DriveCommands, ABusyRequestInfoEndsWithItsAckAndGeneralIsNeverBusy) {
    // A drive whose exchange waits long enough for every client below to be queued behind it.
    auto slow = std::make_unique<AB525>(driveIp, "PowerFlex 525", "", "micro800", 5000);
    // The handlers read this vector at each call, so swapping its content is enough to send the
    // commands to the slow drive.
    drives = {slow.get()};
    // Declared after slow and so destroyed before it, which puts the long-lived drive back into
    // the list before the pointer to slow goes stale, even if the test ends early.
    struct Restore {
        std::vector<VFD*>& drives;
        VFD* live;
        ~Restore() { drives = {live}; }
    } restore{drives, live.get()};
    Client& first = admin();
    std::deque<Client*> queued;
    // The bound is inclusive on purpose: it makes one client more than the line lets wait. If 4
    // could wait, 5 would be queued and exactly one turned away.
    for (std::size_t i = 0; i <= Server::kLaneWaiting; ++i) {
        queued.push_back(&admin());
        // Drops the answers to the login, because the replies of the refused client are compared
        // as a whole later.
        queued.back()->replies.clear();
    }
    Client& bystander = admin();
    const std::string ask = "requestInfo:" + driveIp + ",STARTSTOP";
    goSilent(*driveSim);
    const std::size_t before = driveSim->requestCount();
    std::vector<std::thread> threads;
    threads.emplace_back([&] { server->dispatchExternal(first.id, ask); });
    // Atomics can be neither copied nor moved, so the vector gets its final size here and must not
    // grow.
    std::vector<std::atomic<bool>> answered(queued.size());
    // The others may start only when the first request has reached the drive. Otherwise one of
    // them could take the place at the drive and the count of waiting clients would be off.
    if (driveSim->waitForRequests(before + 1, std::chrono::seconds(10))) {
        for (std::size_t i = 0; i < queued.size(); ++i)
            threads.emplace_back([&, i] {
                server->dispatchExternal(queued[i]->id, ask);
                // Set after the dispatch has returned, so a true flag means that this client's
                // command is completely finished and its replies can be read.
                answered[i] = true;
            });
        // Exactly one of them finds the line full and is answered at once; the others wait for the drive.
        std::optional<std::size_t> busy;
        // Must stay below the 5000 ms time-out of the drive. After that the first exchange fails
        // and the waiting clients would be answered for another reason than a full line.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        while (!busy && std::chrono::steady_clock::now() < deadline) {
            for (std::size_t i = 0; i < queued.size() && !busy; ++i)
                if (answered[i]) busy = i;
            if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (busy) {
            const std::vector<std::string> want = {"infoError:" + driveIp + ",STARTSTOP\nbusy",
                                                   "infoAck:" + driveIp + ",STARTSTOP"};
            EXPECT_EQ(queued[*busy]->replies, want);
            // Asked while the line is still full, from a client that is not in it.
            const std::string general = run(bystander, "requestInfo:" + driveIp + ",GENERAL");
            EXPECT_EQ(general.rfind("info:" + driveIp + ",GENERAL,", 0), 0u) << general;
            EXPECT_NE(general.find("|infoType:GENERAL|infoAck:" + driveIp + ",GENERAL"), std::string::npos) << general;
            // Still only one client answered, so the GENERAL reply came while the silent exchange
            // was holding the line, not after it.
            EXPECT_EQ(std::count(answered.begin(), answered.end(), true), 1) << "the line waits for the drive";
        } else {
            ADD_FAILURE() << "no client was answered busy";
        }
    } else {
        // Records the failure without returning, because leaving while threads are still joinable
        // would end the whole test program.
        ADD_FAILURE() << "the drive was never asked";
    }
    // Has to come before the joins, which would otherwise sit out the drive's long time-out.
    driveSim->stop();  // the waiting exchange fails at once, and the queued ones after it
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < queued.size(); ++i) EXPECT_TRUE(answered[i]);
}

// One pass of every command group through a real WebSocket connection, as the browser sends them: replies
// (several messages joined by "|") in order, the login check, and the devices changed.
TEST_F(DriveCommands, TablesOverWebSocket) {
    bool started = false;
    unsigned short port = 0;
    // A port that was free when it was looked up can be taken by the time the server binds it, so
    // each try asks for a new one.
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        port = LoopbackFixture::freePortForTests();
        started = server->start("http://127.0.0.1:" + std::to_string(port));
    }
    ASSERT_TRUE(started);
    testsupport::WsClient admin, stranger;
    ASSERT_TRUE(admin.connect(port));
    ASSERT_TRUE(stranger.connect(port));
    // Login records outlive the connection: leave none behind, whatever fails.
    struct Logout {
        testsupport::WsClient& ws;
        ~Logout() {
            // Reads the answer as well, for up to two seconds, so that the connection is not
            // closed before the server has dealt with the logout.
            if (ws.send("logout")) ws.read(std::chrono::seconds(2));
        }
    } logout{admin};
    // The caller says how many messages to expect, as nothing on the connection marks the end of
    // an answer. A missing message turns into "<no reply>", so the comparison shows which part is
    // absent.
    auto exchange = [](testsupport::WsClient& ws, const std::string& text, std::size_t messages) {
        if (!ws.send(text)) return std::string("<send failed>");
        std::string out;
        for (std::size_t i = 0; i < messages; ++i) {
            auto m = ws.read();
            out += (i ? "|" : "") + (m ? *m : std::string("<no reply>"));
        }
        return out;
    };
    ASSERT_EQ(exchange(admin, "login:admin,adminpw", 1), "loginAck:ok,admin");
    const std::string d = driveIp, p = plcIp;
    struct Case {
        testsupport::WsClient* client;
        std::string text, reply;
    };
    // The rows build on each other. Speed is tracked before the fault on it is added, showFaults
    // expects that fault, and the stranger's attempt to remove it comes afterwards.
    const Case cases[] = {
        {&stranger, "controlBar:" + d + ",startDrive", "authRequired:controlBar"},
        {&stranger, "PLCTag:track," + p + ",Speed", "authRequired:PLCTag"},
        {&stranger, "requestFaults", "authRequired:requestFaults"},
        {&admin, "changeInit:" + p + ",showName,Press", "changeInitAck:" + p + ",showName"},
        {&admin, "init:ws", "initAck:vfd," + d + ",PowerFlex 525,<unknown>,PowerFlex 525\nplc," + p + ",L32,,Press\n"},
        {&admin, "listMotors:" + d, "motorsList:" + d + "\n"},
        {&admin, "requestInfo:" + d + ",NOPE", "infoError:" + d + ",NOPE|infoAck:" + d + ",NOPE"},
        {&admin, "getPing:10.9.9.9", "pingError:unknown drive 10.9.9.9"},
        {&admin, "changeInfo:" + d + ",STARTSTOP,Acceleration Time,-3",
         "changeError:Acceleration Time value -3 is below the raw minimum 0 of the row"},
        {&admin, "controlBar:" + d + ",enableControl,1", "controlBarAck:" + d + ",enableControl"},
        {&admin, "controlBar:" + d + ",setSpeed,nan", "controlBarError:invalid speed value"},
        {&admin, "controlBar:" + d + ",setSpeed,42.5", "controlBarAck:" + d + ",setSpeed"},
        {&admin, "controlBar:" + d + ",startDrive", "controlBarAck:" + d + ",startDrive"},
        {&admin, "PLCTag:track," + p + ",Speed",
         "PLCTag:" + p + ",track\nSpeed,REAL,1\nCounts,DINT[],0\nRecipe,STRUCT,0\n"},
        {&admin, "faults:" + p + ",add,hot,Speed,>,50", "faultsAck:" + p + ",add,hot"},
        {&admin, "faults:" + p + ",showFaults", "faultsData:" + p + "\nhot,Speed,>,50,0,,\n"},
        {&stranger, "faults:" + p + ",remove,hot", "authRequired:faults"},
        {&admin, "requestFaults", "faultsHistory:\n"},
    };
    for (const auto& k : cases) {
        // One "|" in the expected text stands for the border between two messages, so
        // "infoError:...|infoAck:..." means two reads. Too low a count would leave a message
        // behind to be taken for the next answer.
        const auto parts = static_cast<std::size_t>(std::count(k.reply.begin(), k.reply.end(), '|')) + 1;
        EXPECT_EQ(exchange(*k.client, k.text, parts), k.reply) << k.text;
    }
    EXPECT_TRUE(driveSim->driveState().running);
    EXPECT_EQ(driveSim->driveState().speedReference, 4250);
    EXPECT_EQ(plc->trackedTags(), std::vector<std::string>{"Speed"});
    // The fault is still there, so the refused remove did nothing beyond its authRequired reply.
    EXPECT_EQ(plc->listFaults().size(), 1u);
}

// A drive that stops answering holds up the commands that ask it, never another client's: the bystander's
// command is answered while the asker's exchange waits out its time-out.
TEST_F(DriveCommands, ADriveThatStopsAnsweringHoldsUpOnlyItsOwnCommands) {
    Client& asker = admin();
    Client& bystander = admin();
    std::atomic<int> askerAcks{0};
    // From here on broadcasts are only counted and no longer put into the clients' replies, so the
    // asking thread does not write to what the bystander's run reads. The counter is atomic as two
    // threads use it.
    server->onBroadcast([&](const std::string& t) {
        if (t.rfind("infoAck:", 0) == 0) ++askerAcks;
    });
    goSilent(*driveSim);
    // Taken before the thread starts, so that waiting for one request more means the asker's own
    // request.
    const std::size_t before = driveSim->requestCount();
    std::thread asking([&] { server->dispatchExternal(asker.id, "requestInfo:" + driveIp + ",STARTSTOP"); });
    // Once the drive has the request, which it will not answer:
    if (driveSim->waitForRequests(before + 1, std::chrono::seconds(10))) {
        EXPECT_EQ(run(bystander, "listMotors:" + driveIp), "motorsList:" + driveIp + "\n");
        // A count of zero shows that the bystander was answered before the 1000 ms time-out ended
        // the other exchange. Without this check a late answer would pass too.
        EXPECT_EQ(askerAcks.load(), 0) << "the bystander waited for the silent drive";
    } else {
        ADD_FAILURE() << "the drive was never asked";
    }
    asking.join();
    // Even a request that timed out is closed with exactly one infoAck.
    EXPECT_EQ(askerAcks.load(), 1);
    EXPECT_TRUE(live->linkDown());
}

// The same for a controller: while its tag directory is asked of it in vain, init (which shows every
// controller's name) is answered.
TEST_F(DriveCommands, AControllerThatStopsAnsweringHoldsUpOnlyItsOwnCommands) {
    Client& asker = admin();
    Client& bystander = admin();
    // init is broadcast; the asker's replies are left to its own thread.
    server->onBroadcast([&](const std::string& t) { bystander.replies.push_back(t); });
    goSilent(*sim);
    const std::size_t before = sim->requestCount();
    std::thread asking([&] { server->dispatchExternal(asker.id, "PLCTag:list," + plcIp + ",refresh"); });
    if (sim->waitForRequests(before + 1, std::chrono::seconds(10))) {
        const std::string init = run(bystander, "init:x");
        // The reply needs the controller's row, which is read from an object whose directory
        // request is still open. A lock held across that request would block init here.
        EXPECT_NE(init.find("\nplc," + plcIp + ",L32,,"), std::string::npos) << init;
        // The link goes down when the directory read times out: not yet.
        EXPECT_FALSE(plc->linkDown()) << "the bystander waited for the silent controller";
    } else {
        ADD_FAILURE() << "the controller was never asked";
    }
    // The join comes before the checks, because the asker's replies and the state of the link are
    // settled only when its dispatch has returned.
    asking.join();
    EXPECT_TRUE(plc->linkDown());
    EXPECT_EQ(asker.replies.back(), "PLCTagError:" + plcIp + ",Failed to browse tag list: PLCTAG_ERR_TIMEOUT");
}

// An address has exactly four dotted numbers from 0 to 255 and nothing before, between or after
// them, so a leading space or a trailing slash is enough to fail. The empty string passes, since
// the source address of a motor change is optional.
TEST(SourceAddress, Forms) {
    for (const char* ok : {"", "10.0.0.3", "255.255.255.255", "0.0.0.0"}) EXPECT_TRUE(isSourceAddress(ok)) << ok;
    for (const char* bad :
         {"10.0.0", "10.0.0.256", "a.b.c.d", "../x", "10..0.1", "1.2.3.4.5", "1.2.3.4/", " 1.2.3.4", "1234.1.1.1"})
        EXPECT_FALSE(isSourceAddress(bad)) << bad;
}
