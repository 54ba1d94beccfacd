// The controller tag command and the fault commands through the dispatcher, as an external client
// sends them: replies, console lines, the login check and the permission gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "DeviceCommandFixture.h"

// The rows share one client and one controller and run in order, so tracking done by one row shows
// in the next: Speed turns 1 when tracked and back to 0 when untracked, while a,b,c stays listed
// to the end. Moving a row changes the replies expected after it.
TEST_F(DeviceCommands, PlcTagTable) {
    Client& c = admin();
    const std::string ip = plcIp;
    struct Case {
        std::string text, reply;
    };
    // The address is resolved before the action is looked at, which is why the bogus action on an
    // unknown address reports the address. Actions match case-sensitively, and a tag name that is
    // empty or absent gets the same error.
    const Case cases[] = {
        {"PLCTag:list", "PLCTagError:,malformed payload"},
        {"PLCTag:list,10.9.9.9", "PLCTagError:10.9.9.9,unknown PLC 10.9.9.9"},
        {"PLCTag:bogus,10.9.9.9", "PLCTagError:10.9.9.9,unknown PLC 10.9.9.9"},
        {"PLCTag:track," + ip + ",", "PLCTagError:" + ip + ",missing tag name"},
        {"PLCTag:untrack," + ip, "PLCTagError:" + ip + ",missing tag name"},
        {"PLCTag:List," + ip, "PLCTagError:" + ip + ",unknown action List"},
        {"PLCTag:list," + ip, "PLCTag:" + ip + ",list\nSpeed,REAL,0\nCounts,DINT[],0\nRecipe,STRUCT,0\n"},
        {"PLCTag:track," + ip + ",Speed", "PLCTag:" + ip + ",track\nSpeed,REAL,1\nCounts,DINT[],0\nRecipe,STRUCT,0\n"},
        // A name with commas is taken whole; not in the directory, it is listed last with no type.
        {"PLCTag:track," + ip + ",a,b,c",
         "PLCTag:" + ip + ",track\nSpeed,REAL,1\nCounts,DINT[],0\nRecipe,STRUCT,0\na,b,c,,1\n"},
        {"PLCTag:untrack," + ip + ",Speed",
         "PLCTag:" + ip + ",untrack\nSpeed,REAL,0\nCounts,DINT[],0\nRecipe,STRUCT,0\na,b,c,,1\n"},
    };
    for (const auto& k : cases) EXPECT_EQ(run(c, k.text), k.reply) << k.text;
    // Only the name with commas is left, as a single entry: Speed was untracked again and the
    // refused rows added nothing.
    EXPECT_EQ(plc->trackedTags(), std::vector<std::string>{"a,b,c"});
}

// The simulator is stopped before the first list, so the directory has to be fetched from a
// controller that does not answer. The same command succeeding after the restart shows that a
// failed fetch is not remembered.
TEST_F(DeviceCommands, PlcTagRefreshAndDirectoryFailures) {
    Client& c = admin();
    sim->stop();
    const std::string reply = run(c, "PLCTag:list," + plcIp);
    EXPECT_EQ(reply.rfind("PLCTagError:" + plcIp + ",Failed to ", 0), 0u) << reply;
    EXPECT_NE(reply.find("tag list"), std::string::npos);
    sim->start();
    EXPECT_EQ(run(c, "PLCTag:list," + plcIp).rfind("PLCTag:" + plcIp + ",list\nSpeed,REAL,0\n", 0), 0u);
    // A new tag shows only after a refresh; "Refresh" is not one.
    auto tags = sim->tags();
    // Two data bytes match the two-byte element size, and the reply to the refresh names this type
    // code INT.
    Tag t;
    t.name = "Extra";
    t.type = 0xC3;
    t.elementSize = 2;
    t.data = {1, 0};
    tags.push_back(t);
    sim->setTags(tags);
    // This has to run before the real refresh. It shows that a plain or misspelt request is
    // answered from the directory already read; once refreshed, that directory would contain Extra
    // and the check would prove nothing.
    EXPECT_EQ(run(c, "PLCTag:list," + plcIp + ",Refresh").find("Extra"), std::string::npos);
    EXPECT_NE(run(c, "PLCTag:list," + plcIp + ",refresh").find("\nExtra,INT,0\n"), std::string::npos);
}

TEST_F(DeviceCommands, PlcTagLoginAndPermission) {
    Client& stranger = addClient();
    admin();  // another client's login opens nothing for this one
    EXPECT_EQ(run(stranger, "PLCTag:list," + plcIp), "authRequired:PLCTag");
    EXPECT_EQ(run(stranger, "PLCTag:track," + plcIp + ",Speed"), "authRequired:PLCTag");
    // The reply alone would not show that the command was stopped before it acted, so the tracked
    // list is checked too, here and for the viewer below.
    EXPECT_TRUE(plc->trackedTags().empty());
    Client& viewer = addClient();
    login(viewer, "viewer", "viewpw");
    EXPECT_EQ(run(viewer, "PLCTag:list," + plcIp), "permissionDenied:PLCTag");
    EXPECT_EQ(run(viewer, "PLCTag:track," + plcIp + ",Speed"), "permissionDenied:PLCTag");
    EXPECT_TRUE(plc->trackedTags().empty());
}

// Rules added by earlier rows stay on their device, so the showFaults replies depend on the row
// order.
TEST_F(DeviceCommands, FaultsTable) {
    Client& c = admin();
    const std::string d = "127.0.0.2", p = plcIp;
    struct Case {
        std::string text, reply;
        bool consoleLine = false;
    };
    // A threshold must be a complete number that fits a float: trailing text, an empty field and
    // 1e99 are refused. Row C may leave it empty because it names a source device and parameter
    // instead, and is listed with 0. In the field after the threshold only 1 counts, so "true" is
    // listed as 0, and a controller rule is listed with 0 even when 1 was sent.
    const Case cases[] = {
        {"faults:", "faultsError:malformed payload", true},
        {"faults:" + d, "faultsError:malformed payload", true},
        {"faults:10.1.1.1,showFaults", "faultsError:unknown device 10.1.1.1"},
        {"faults:" + d + ",bogus", "faultsError:unknown command bogus"},
        {"faults:" + d + ",showFaults", "faultsData:" + d + "\n"},
        {"faults:" + d + ",add,A,Output Current,>,12.5x", "faultsError:malformed payload"},
        {"faults:" + d + ",add,A,Output Current,>,", "faultsError:malformed payload"},
        {"faults:" + d + ",add,A,Output Current,>,1e99", "faultsError:malformed payload"},
        {"faults:" + d + ",add,A,Output Current,=>,5", "faultsError:invalid fault condition A"},
        {"faults:" + d + ",add,A,Output Current,>,12.5,true", "faultsAck:" + d + ",add,A"},
        {"faults:" + d + ",add,B,Output Current,<,1000000,1,,", "faultsAck:" + d + ",add,B"},
        {"faults:" + d + ",add,C,Output Current,>,,0,10.0.0.9,Limit", "faultsAck:" + d + ",add,C"},
        {"faults:" + d + ",showFaults", "faultsData:" + d +
                                            "\nA,Output Current,>,12.5,0,,\nB,Output Current,<,1e+06,1,,\n"
                                            "C,Output Current,>,0,0,10.0.0.9,Limit\n"},
        {"faults:" + d + ",remove,", "faultsError:no such fault "},
        {"faults:" + d + ",remove,Z", "faultsError:no such fault Z"},
        {"faults:" + d + ",remove,B", "faultsAck:" + d + ",remove,B"},
        {"faults:" + p + ",add,hot,Speed,>,50,1", "faultsAck:" + p + ",add,hot"},
        {"faults:" + p + ",showFaults", "faultsData:" + p + "\nhot,Speed,>,50,0,,\n"},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(run(c, k.text), k.reply) << k.text;
        // A bad threshold gets the same reply as a payload with too few fields, but only the
        // latter writes a console line. The check needs `lines` to hold the output of the latest
        // command alone.
        EXPECT_EQ(lines.find("Malformed faults payload: ") != std::string::npos, k.consoleLine) << k.text;
    }
    // A and C remain of the three accepted drive rules; B was removed.
    EXPECT_EQ(drive->listFaults().size(), 2u);
    EXPECT_EQ(plc->lastError(), "");
}

// A written threshold must be stored as written: one that float cannot hold is refused.
TEST_F(DeviceCommands, FaultThresholdsOutsideFloatAreRefused) {
    Client& c = admin();
    const std::string d = "127.0.0.2";
    struct Case {
        std::string text;
        std::optional<float> stored;  // none: refused
    };
    // The limit is whether a nonzero number survives conversion. 1e-46 would round to zero and
    // 1e39 exceeds the largest float, so both are refused, while 1e-40 is subnormal yet still
    // nonzero and is kept. -0e-50 really is zero, so it is accepted despite its exponent.
    const Case cases[] = {
        {"1e-50", std::nullopt}, {"-1e-50", std::nullopt},
        {"1e-46", std::nullopt}, {"1e39", std::nullopt},
        {"-1e39", std::nullopt}, {"nan", std::nullopt},
        {"inf", std::nullopt},   {"1e-38", 1e-38f},
        {"1e-40", 1e-40f},       {"0", 0.0f},
        {"0.0", 0.0f},           {"-0e-50", 0.0f},
        {"3.4e38", 3.4e38f},
    };
    // Accepted rules pile up on the drive, so each row gets its own name, T0, T1 and so on, to
    // find exactly its own rule.
    int n = 0;
    for (const auto& k : cases) {
        const std::string name = "T" + std::to_string(n++);
        const std::string reply = run(c, "faults:" + d + ",add," + name + ",Output Current,>," + k.text);
        EXPECT_EQ(reply, k.stored ? "faultsAck:" + d + ",add," + name : "faultsError:malformed payload") << k.text;
        const auto faults = drive->listFaults();
        const auto it = std::find_if(faults.begin(), faults.end(), [&](const auto& f) { return f.name == name; });
        // This must be an ASSERT: if an expected rule were absent, the iterator would be the end
        // one and the dereference below invalid.
        ASSERT_EQ(it != faults.end(), k.stored.has_value()) << k.text;
        if (k.stored) {
            EXPECT_EQ(it->value, *k.stored) << k.text;
        }
    }
}

// Even the unknown command ",nope" is answered with authRequired, so the login check comes before
// the command is interpreted. The rule is planted directly on the controller so that there is
// something to remove.
TEST_F(DeviceCommands, FaultsLoginCheck) {
    ASSERT_TRUE(plc->addFault("hot", "Speed", ">", 50));
    Client& stranger = addClient();
    admin();
    for (const char* text : {",add,x,Speed,>,1", ",remove,hot", ",showFaults", ",nope"})
        EXPECT_EQ(run(stranger, "faults:" + plcIp + text), "authRequired:faults") << text;
    EXPECT_EQ(run(stranger, "requestFaults"), "authRequired:requestFaults");
    EXPECT_EQ(plc->listFaults().size(), 1u);
    Client& viewer = addClient();
    login(viewer, "viewer", "viewpw");
    EXPECT_EQ(run(viewer, "faults:" + plcIp + ",remove,hot"), "permissionDenied:faults");
    EXPECT_EQ(plc->listFaults().size(), 1u);
}

TEST_F(DeviceCommands, RequestFaultsMergesDevicesByTime) {
    Client& c = admin();
    EXPECT_EQ(run(c, "requestFaults"), "faultsHistory:\n");
    // The drive gets the even timestamps 1000 to 1298 and the controller the odd ones 1001 to
    // 1299, so a correct merge has to alternate between the two devices.
    for (int i = 0; i < 150; ++i) {
        FaultEvent e;
        e.timestamp = 1000 + 2 * i;
        e.name = "d";
        e.parameter = "Output Current";
        e.operand = ">";
        e.threshold = 1.5f;
        e.measured = 2;
        e.ended = true;
        drive->reportFaultEvent(e);
        // The same event object is reused, so parameter, threshold and measured value carry over.
        // Both flags are set differently from the drive's, which makes the last two columns 0,1
        // instead of 1,0.
        e.timestamp = 1001 + 2 * i;
        e.name = "p";
        e.ended = false;
        e.clearedByRestart = true;
        plc->reportFaultEvent(e);
    }
    const std::string reply = run(c, "requestFaults");
    std::istringstream in(reply);
    std::string line;
    std::vector<std::string> rows;
    std::getline(in, line);
    EXPECT_EQ(line, "faultsHistory:");
    while (std::getline(in, line)) rows.push_back(line);
    // Of the 300 events the reply keeps the latest 200 across both devices, oldest first:
    // timestamps 1100 to 1299. The first row is therefore the drive's event for i = 50 and the
    // last the controller's for i = 149.
    ASSERT_EQ(rows.size(), 200u);
    EXPECT_EQ(rows.front(), "127.0.0.2,d,Output Current,>,1.5,2,1100,1,0");
    EXPECT_EQ(rows.back(), plcIp + ",p,Output Current,>,1.5,2,1299,0,1");
}

TEST_F(DeviceCommands, ResolverAndControllerBroadcast) {
    std::vector<std::string> sent;
    FaultValueSource::resolver() = makeDeviceValueResolver(drives, plcs);
    installControllerFaultHandling(plcs, [&](const std::string& t) { sent.push_back(t); });
    // A lookup yields nothing until the tag has been tracked and a poll has read it; it does not
    // fetch the value itself.
    EXPECT_FALSE(FaultValueSource::lookup(plcIp, "Speed"));
    plc->trackTag("Speed");
    plc->readAllParameters();
    EXPECT_EQ(FaultValueSource::lookup(plcIp, "Speed"), 30.5f);
    // A known device without that parameter and an address belonging to no device both give an
    // empty result.
    EXPECT_FALSE(FaultValueSource::lookup("127.0.0.2", "Speed"));
    EXPECT_FALSE(FaultValueSource::lookup("10.0.0.1", "Speed"));
    // A controller rule against a threshold read from the same controller.
    ASSERT_TRUE(plc->addFault("cmp", "Speed", ">=", 0, plcIp, "Speed"));
    // The earlier poll ran before the rule existed, so another is needed to evaluate it. The value
    // read, 30.5, is compared with itself, which >= accepts. The event shows 30.5 as its threshold
    // too, proving that the source replaced the literal 0 given to addFault.
    plc->readAllParameters();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rfind("fault:" + plcIp + ",cmp,Speed,>=,30.5,30.5,", 0), 0u) << sent[0];
    // The two closing zeros are the ended and cleared-by-restart flags, so this is the opening of
    // an event.
    EXPECT_EQ(sent[0].substr(sent[0].size() - 4), ",0,0");
}
