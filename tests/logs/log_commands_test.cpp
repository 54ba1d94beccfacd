// The log command set through the dispatcher: listings, payload errors of every command, the
// permission gate, and the helpers the commands share.
#include "LogsTestSupport.h"
#include "server/HttpText.h"

using namespace logstest;

namespace {

class LogCommandsTest : public LogsTest {
protected:
    // Three telemetry files of one drive, with their sizes.
    std::string threeFiles(const std::string& device) {
        // Collects the body of a listing reply, one "name,size" line per file in index order.
        std::string expected;
        for (int i = 0; i < 3; ++i) {
            std::vector<VfdLogRecord> rows;
            // File i gets i + 1 rows, so the three files hold 1, 2 and 3, with ranges 1 to 50, 101
            // to 150 and 201 to 250.
            for (int r = 0; r <= i; ++r) rows.push_back(driveRow(r, 1.0f));
            auto p = writeLogFile(work / "Logs" / device, i, 100 * i + 1, 100 * i + 50, rows);
            expected += p.filename().string() + "," + std::to_string(fs::file_size(p)) + "\n";
        }
        return expected;
    }
};

TEST_F(LogCommandsTest, ListLogsReplies) {
    const std::string files = threeFiles("10.0.0.5");
    // Sits beside the logs and must not appear in any reply below.
    writeFile(work / "Logs/10.0.0.5/notes.txt", "not a log");
    // A file without rows is still listed. It is under Parameters for the same device, so a mix-up
    // of the two types would show.
    writeParquet<VfdLogRecord>(work / "Logs/Parameters/10.0.0.5/000000_1_2.parquet", {});
    Client& c = addClient();
    const std::string param = "000000_1_2.parquet," +
                              std::to_string(fs::file_size(work / "Logs/Parameters/10.0.0.5/000000_1_2.parquet")) +
                              "\n";
    // Blanks around the device and line ends after the type are trimmed, and the type ends at its
    // first space, so "telemetry extra words,ignored" means telemetry. A device without files gets
    // the heading line alone, not an error. A type in the wrong case is unknown, while an empty
    // one is malformed.
    struct Case {
        std::string payload, reply;
    } cases[] = {
        {"10.0.0.5,telemetry", "logsList:10.0.0.5,telemetry\n" + files},
        {"  10.0.0.5 ,telemetry\r\n", "logsList:10.0.0.5,telemetry\n" + files},
        {"10.0.0.5,telemetry extra words,ignored", "logsList:10.0.0.5,telemetry\n" + files},
        {"10.0.0.5,parameters", "logsList:10.0.0.5,parameters\n" + param},
        {"10.0.0.9,motors", "logsList:10.0.0.9,motors\n"},
        {"10.0.0.5,Telemetry", "listLogsError:unknown log type Telemetry"},
        {"10.0.0.5,", "listLogsError:malformed payload"},
        {"10.0.0.5", "listLogsError:malformed payload"},
        {",telemetry", "listLogsError:malformed payload"},
        {"..,telemetry", "listLogsError:malformed payload"},
        {".,telemetry", "listLogsError:malformed payload"},
        {"../Logs,telemetry", "listLogsError:malformed payload"},
        {"a\\b,telemetry", "listLogsError:malformed payload"},
        // Only device directories: the configuration log under "Logs" is no device's log.
        {"Config,telemetry", "listLogsError:malformed payload"},
    };
    for (const auto& k : cases) {
        console.str("");
        EXPECT_EQ(runNow(c, "listLogs:" + k.payload), k.reply) << k.payload;
        // The console text is compared only for malformed payloads, and it must repeat the payload
        // as it was sent, untrimmed.
        if (k.reply == "listLogsError:malformed payload") {
            EXPECT_EQ(console.str(), "Malformed listLogs payload: " + k.payload + "\n");
        }
    }
    EXPECT_FALSE(fs::exists(work / "Logs/Motors/10.0.0.9")) << "a listing creates nothing";
}

TEST_F(LogCommandsTest, ListAllLogsVisitsTypesInOrderAndSkipsOtherLogs) {
    const std::string a = threeFiles("10.0.0.5");
    const std::string b = threeFiles("10.0.0.12");
    // Holds another record type than the drive logs. It is listed all the same, since a listing
    // does not depend on what the rows contain.
    writeParquet<Logger::TagRecord>(work / "Logs/10.0.0.7/000000_5_6.parquet", {{5, {1, "t", 1.0f, true}}});
    writeParquet<Rec>(work / "Logs/Parameters/10.0.0.5/000000_5_6.parquet", {{5, rec(1)}});
    // Directories under "Logs" that belong to no device. They must not show up as telemetry
    // devices, and neither may Parameters, which lies there too.
    fs::create_directories(work / "Logs/Config/config");
    fs::create_directories(work / "Logs/DeviceProfiles");
    fs::create_directories(work / "Logs/fe80::1");  // an IPv6 address is a device name too
    writeFile(work / "Logs/10.0.0.99", "a file, not a directory");
    Client& c = addClient();
    run(c, "listAllLogs:whatever");
    // Read without waiting, so the whole listing must have been sent by the time run returns.
    const auto r = c.all();
    // Four telemetry devices, one parameters device and the closing line.
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[0], "logsList:10.0.0.12,telemetry\n" + b);
    EXPECT_EQ(r[1], "logsList:10.0.0.5,telemetry\n" + a);
    EXPECT_EQ(r[2].rfind("logsList:10.0.0.7,telemetry\n000000_5_6.parquet,", 0), 0u) << r[2];
    EXPECT_EQ(r[3], "logsList:fe80::1,telemetry\n") << "an empty device directory still answers";
    EXPECT_EQ(r[4].rfind("logsList:10.0.0.5,parameters\n000000_5_6.parquet,", 0), 0u) << r[4];
    EXPECT_EQ(r[5], "logsListDone:");
}

TEST_F(LogCommandsTest, ListAllLogsNamesADeviceOnceWhenItIsLocalAndOnUsb) {
    writeParquet<Rec>(work / "Logs/10.0.0.5/000000_1_2.parquet", {{1, rec(1)}});
    // The stick's file has index 1 and the local one index 0, and their time ranges differ, so
    // each can be recognised by its range after the move.
    writeParquet<Rec>(usbLogs() / "10.0.0.5/000001_3_4.parquet", {{3, rec(3)}});
    writeParquet<Rec>(usbLogs() / "10.0.0.8/000000_3_4.parquet", {{3, rec(3)}});
    // Plugged in only after both places hold files, so that there is something to move and
    // something to number it after.
    plugStick();
    ASSERT_FALSE(UsbStatus::current().mountPoint.empty());
    Client& c = addClient();
    run(c, "listAllLogs:");
    const auto r = c.all();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].rfind("logsList:10.0.0.5,telemetry\n", 0), 0u);
    // The local file has moved onto the stick (renumbered above the stick's files); both are listed under the one name.
    EXPECT_EQ(lines(r[0]).size(), 3u) << r[0];
    EXPECT_NE(r[0].find("000001_3_4.parquet,"), std::string::npos) << r[0];
    // Searched without the index, because the move gives the file a new one.
    EXPECT_NE(r[0].find("_1_2.parquet,"), std::string::npos) << r[0];
    EXPECT_EQ(r[1].rfind("logsList:10.0.0.8,telemetry\n", 0), 0u);
    EXPECT_EQ(r[2], "logsListDone:");
}

TEST_F(LogCommandsTest, StreamPayloadErrorsAndWhoHearsThem) {
    Logger drive("10.0.0.5", "Logs");
    loggers = {&drive};
    Client& asker = addClient();
    Client& other = addClient();
    struct Case {
        std::string request;
        std::string askerReply;
        bool everyone;
    } cases[] = {
        {"requestLog:10.0.0.5,,100", "requestLogError:malformed payload", true},
        {"requestLog:,1,100", "requestLogError:malformed payload", true},
        {"requestLog:10.0.0.5", "requestLogError:malformed payload", true},
        {"requestPlcLog:10.0.0.5,1,", "requestPlcLogError:malformed payload", true},
        {"requestLog:10.0.0.6,1,100", "requestLogError:no logger for 10.0.0.6", true},
        {"requestPlcLog: 10.0.0.5,1,100", "requestPlcLogError:no logger for  10.0.0.5", true},
        // Bounds that are not numbers or do not fit start no stream; only the requester is told.
        {"requestLog:10.0.0.5,soon,100", "requestLogError:malformed payload", false},
        {"requestLog:10.0.0.5,1,99999999999999999999", "requestLogError:malformed payload", false},
    };
    for (const auto& k : cases) {
        // Drops the error broadcast in the round before, which would otherwise count against this
        // one.
        other.clear();
        EXPECT_EQ(runNow(asker, k.request), k.askerReply) << k.request;
        EXPECT_EQ(other.all(), k.everyone ? std::vector<std::string>{k.askerReply} : std::vector<std::string>{})
            << k.request;
    }
    // Starts from an empty console so that both lines and their order can be compared exactly.
    console.str("");
    runNow(asker, "requestLog:10.0.0.5,,100");
    EXPECT_EQ(console.str(), "requestLog requested: 10.0.0.5,,100\nMalformed requestLog payload: 10.0.0.5,,100\n");
}

TEST_F(LogCommandsTest, PermissionGateGuardsEveryLogCommand) {
    restartWithAccounts();
    Client& c = addClient();
    const char* commands[] = {"listLogs",      "listAllLogs",  "requestLog",
                              "requestPlcLog", "downloadLogs", "downloadFetch"};
    // "x,y" is not a usable payload for these commands, yet the answer is authRequired: the gate
    // replies before a command looks at its payload.
    for (const char* name : commands)
        EXPECT_EQ(runNow(c, std::string(name) + ":x,y"), std::string("authRequired:") + name);
    EXPECT_EQ(runNow(c, "login:viewer,viewpw"), "loginAck:ok,viewer");
    // Logging in is not enough; the viewer account lacks the permission for all six.
    for (const char* name : commands)
        EXPECT_EQ(runNow(c, std::string(name) + ":x,y"), std::string("permissionDenied:") + name);
    EXPECT_EQ(runNow(c, "logout:"), "logoutAck:ok");
    EXPECT_EQ(runNow(c, "login:admin,adminpw"), "loginAck:ok,admin");
    // The admin reaches the command itself. The list is empty because this test writes no logs.
    EXPECT_EQ(runNow(c, "listLogs:10.0.0.5,telemetry"), "logsList:10.0.0.5,telemetry\n");
    // Full permission does not lift the check on export names.
    EXPECT_EQ(runNow(c, "downloadFetch:../auth.json"), "downloadFileError:bad export name");
}

TEST(LogHelpers, BaseDirectoriesTimesNamesAndBase64) {
    EXPECT_EQ(_LogCommands::logBaseDirectory("telemetry"), "Logs");
    EXPECT_EQ(_LogCommands::logBaseDirectory("parameters"), "Logs/Parameters");
    // The type ends at the first blank or line end, so "motors more" is motors. An unknown type
    // gives an empty string, and "Motors" is unknown because case counts.
    EXPECT_EQ(_LogCommands::logBaseDirectory("motors more"), "Logs/Motors");
    EXPECT_EQ(_LogCommands::logBaseDirectory("faultEvents\r\n"), "Logs/FaultEvents");
    EXPECT_EQ(_LogCommands::logBaseDirectory("Motors"), "");
    EXPECT_EQ(_LogCommands::logBaseDirectory(""), "");

    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The time zone is set to UTC first because the text is in local time and would otherwise
    // depend on the machine.
    EXPECT_EQ(_LogCommands::formatTimestampMs(0), "1970-01-01 00:00:00");
    // Milliseconds are cut off, not rounded: 7.999 s stays at 07.
    EXPECT_EQ(_LogCommands::formatTimestampMs(1718028187999), "2024-06-10 14:03:07");
    EXPECT_EQ(_LogCommands::formatTimestampMs(-999), "1970-01-01 00:00:00") << "truncated toward zero";

    const std::string ok128(128, 'a');
    // 128 characters are allowed and 129 are not. Single dots pass, but two in a row fail wherever
    // they stand. The last name needs its explicit length: without it the string would end at the
    // zero byte and be just "a", a valid name.
    struct Case {
        std::string name;
        bool ok;
    } names[] = {{ok128, true},
                 {ok128 + "a", false},
                 {"", false},
                 {"a/b.zip", false},
                 {"..zip", false},
                 {"a..b", false},
                 {"a b.zip", false},
                 {"10.0.0.5_telemetry.zip", true},
                 {"x-y_z.Z9", true},
                 {"a\\b", false},
                 {std::string("a\0b", 3), false}};
    for (const auto& n : names) {
        EXPECT_EQ(_LogCommands::isSafeExportName(n.name), n.ok) << n.name;
        EXPECT_EQ(HttpFiles::isValidDownloadName(n.name), n.ok) << "the download route applies the same check";
    }

    auto b64 = [](const std::string& s) {
        return _LogCommands::base64Encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    EXPECT_EQ(b64(""), "");
    // One left-over byte gives two characters and "==", two give three characters and "=", and a
    // full group of three needs no padding.
    EXPECT_EQ(b64("f"), "Zg==");
    EXPECT_EQ(b64("fo"), "Zm8=");
    EXPECT_EQ(b64("foo"), "Zm9v");
    EXPECT_EQ(b64("foobar"), "Zm9vYmFy");
    // The bits regroup as 63, 63, 56 and 0, which are '/', '/', '4' and 'A'. This covers bytes
    // above 127, and the length of 3 keeps the final zero byte in the input.
    EXPECT_EQ(b64(std::string("\xff\xfe\x00", 3)), "//4A");
}

}  // namespace
