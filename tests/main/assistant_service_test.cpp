// The real program with its assistant pointed at a stand-in language-model service on loopback:
// the start-up line, a question answered over WebSocket, scheduled answers broadcast only to
// clients that logged in, every sub-command of "inquiry" and every bound command answered in its own
// form, and a discovered controller's tag in the question's prompt.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "../assistant/ollama/ReplyPattern.h"
#include "../assistant/ollama/StandIn.h"
#include "../network/NamespaceLab.h"
#include "../server/TestSupport.h"
#include "ProgramRunner.h"

using namespace main_test;
using namespace network_test;
using testsupport::WsClient;

namespace {

// Runs the AssistantServiceInside tests in network and mount namespaces of their own, so their
// fixed ports and addresses do not meet the host's; started directly, those tests skip. Each of
// them first creates a StandIn, whose port the program needs at start, then lets
// startWithAssistant provision a WorkDir and launch the program, and logs in over a WsClient.
// Requests then go out one at a time and next() takes the replies in order, so a reply left unread
// would be mistaken for the next one. Where a handler records the system prompt, a mutex guards
// it, since the handler and the test body share it.
TEST(AssistantService, RunsInItsOwnNamespaces) {
    talvek_test::runInOwnNamespaces("AssistantServiceInside.*", talvek_test::kNetworkAndMounts);
}

// The next text that is not a periodic scan broadcast.
std::string next(WsClient& ws, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Skips at most 20 broadcasts, and each read gets the full timeout again, so steady broadcasts
    // can stretch the wait to 20 times `timeout`. A read that yields nothing ends the loop at
    // once.
    for (int i = 0; i < 20; ++i) {
        auto text = ws.read(timeout);
        if (!text) break;
        if (text->rfind("scanResult:", 0) != 0) return *text;
    }
    // A plain marker instead of an error lets callers compare it directly, also where silence is
    // the expected result.
    return "<no reply>";
}

// Provisions `dir` with an administrator and starts the program there, its assistant at the stand-in
// with the model "tiny"; null when provisioning failed.
std::unique_ptr<Service> startWithAssistant(WorkDir& dir, int serverPort, const StandIn& standIn) {
    // Provisioning must run to its end before the service starts. The service is launched without
    // arguments, so the port and the account come from what this run left in `dir`. The password
    // is the one the login requests send.
    const RunResult provisioned = runProgram(
        {"--provision", "--admin-password", "Plant-42", "--server-port", std::to_string(serverPort)}, dir.str());
    if (provisioned.exitCode != 0) {
        // ASSERT macros cannot be used in a function that returns a value, so the failure is
        // recorded here and the null result lets the caller's ASSERT_TRUE stop the test.
        ADD_FAILURE() << "provisioning exited " << provisioned.exitCode << ":\n" << provisioned.out << provisioned.err;
        return nullptr;
    }
    ::setenv("OLLAMA_HOST", ("127.0.0.1:" + std::to_string(standIn.port())).c_str(), 1);
    ::setenv("OLLAMA_MODEL", "tiny", 1);
    // spawnProgram copies the environment before it forks, so the two variables need to be set
    // only while this constructor runs. Removing them afterwards keeps them out of programs
    // started later in the same process.
    auto service = std::make_unique<Service>(std::vector<std::string>{}, dir.str());
    ::unsetenv("OLLAMA_HOST");
    ::unsetenv("OLLAMA_MODEL");
    return service;
}

// Once the commands are bound, connects `ws` and logs in as the administrator.
testing::AssertionResult logIn(WsClient& ws, Service& service, int serverPort) {
    // Commands are bound after the listener opens; the Bluetooth line comes after them.
    if (!service.waitFor("[Bluetooth] ")) return testing::AssertionFailure() << service.output();
    // The && sends the login only over an open connection. A failed send is reported as "no
    // connection" as well.
    if (!ws.connect(serverPort) || !ws.send("login:admin,Plant-42"))
        return testing::AssertionFailure() << "no connection";
    std::string reply = next(ws);
    if (reply != "loginAck:ok,admin") return testing::AssertionFailure() << reply;
    return testing::AssertionSuccess();
}

TEST(AssistantServiceInside, AsksAndBroadcastsThroughTheRealProgram) {
    if (!talvek_test::insideOwnNamespaces()) GTEST_SKIP() << "runs inside the namespace that AssistantService sets up";
    StandIn standIn([](const StandIn::Request& r) {
        // The model list has to name "tiny", the model the program was told to use; any other path
        // is treated as a question.
        if (r.path == "/api/tags") return StandIn::Reply{200, {R"({"models":[{"name":"tiny"}]})"}};
        auto prompt = nlohmann::json::parse(r.body).value("prompt", "");
        // The JSON line is cut in the middle of "answer", so the program has to join the pieces
        // before parsing, and one whole text must come out. The prompt is pasted in unescaped,
        // which works only for prompts without quotes, backslashes or line breaks.
        return StandIn::Reply{200, {"{\"response\":\"ans", "wer to " + prompt + "\"}\n"}};
    });
    WorkDir dir;
    auto started = startWithAssistant(dir, 18140, standIn);
    ASSERT_TRUE(started);
    Service& service = *started;
    // waitFor searches all output collected so far, so a line printed before the wait began is
    // still found, and the order of these waits does not matter.
    ASSERT_TRUE(service.waitFor("Serving on http://0.0.0.0:18140\n")) << service.output();
    // Commands are bound after the listener opens; the Bluetooth line comes after them.
    ASSERT_TRUE(service.waitFor("[Bluetooth] ")) << service.output();
    ASSERT_TRUE(service.waitFor("[Ollama] http://127.0.0.1:" + std::to_string(standIn.port()) + " model tiny\n"))
        << service.output();

    // Both clients connect to the same service but only `admin` logs in, which makes `stranger`
    // the control for the broadcast at the end.
    WsClient admin, stranger;
    ASSERT_TRUE(admin.connect(18140));
    ASSERT_TRUE(stranger.connect(18140));
    // Sent before the login on purpose: the command is refused by name, and the same connection
    // can still log in afterwards.
    ASSERT_TRUE(admin.send("inquiry:queries"));
    EXPECT_EQ(next(admin), "authRequired:inquiry");
    ASSERT_TRUE(admin.send("login:admin,Plant-42"));
    EXPECT_EQ(next(admin), "loginAck:ok,admin");

    // The first line of the payload is the sub-command and what follows the line break is its
    // argument.
    ASSERT_TRUE(admin.send("inquiry:ask\npumps"));
    EXPECT_EQ(next(admin), R"(inquiryStream:{"text":"answer to pumps","thinking":false})");
    std::string answer = next(admin);
    ASSERT_EQ(answer.rfind("inquiryAnswer:", 0), 0u) << answer;
    // 14 is the length of "inquiryAnswer:"; the rest of the message is the JSON object.
    EXPECT_EQ(nlohmann::json::parse(answer.substr(14)).at("response"), "answer to pumps");

    // The round started by "runNow" asks the saved queries, so one must exist before it for a
    // broadcast to come.
    ASSERT_TRUE(admin.send("inquiry:setQuery\nmorning\nstatus"));
    EXPECT_EQ(next(admin), R"(inquiryQueries:[{"name":"morning","prompt":"status"}])");
    ASSERT_TRUE(admin.send("inquiry:runNow"));
    // The acknowledgement arrives ahead of the round's result, so it has to be read first.
    EXPECT_EQ(next(admin), "inquiryAck:runNow");
    std::string broadcast = next(admin);
    ASSERT_EQ(broadcast.rfind("inquiryResponse:", 0), 0u) << broadcast;
    // 16 is the length of "inquiryResponse:".
    auto r = nlohmann::json::parse(broadcast.substr(16));
    EXPECT_EQ(r.at("query"), "morning");
    EXPECT_EQ(r.at("response"), "answer to status");
    EXPECT_EQ(r.at("scheduled"), true);
    // The client that never logged in hears nothing of it.
    EXPECT_EQ(next(stranger, std::chrono::milliseconds(1500)), "<no reply>");
}

TEST(AssistantServiceInside, EverySubCommandOfInquiryGetsItsReply) {
    if (!talvek_test::insideOwnNamespaces()) GTEST_SKIP() << "runs inside the namespace that AssistantService sets up";
    // Guards `system`, which the handler writes while answering and the test body reads at the
    // end.
    std::mutex mutex;
    std::string system;
    StandIn standIn([&](const StandIn::Request& r) {
        if (r.path == "/api/tags") return StandIn::Reply{200, {R"({"models":[{"name":"tiny"}]})"}};
        auto request = nlohmann::json::parse(r.body);
        {
            std::lock_guard<std::mutex> lock(mutex);
            system = request.value("system", "");
        }
        return StandIn::Reply{200, {"{\"response\":\"answer to " + request.value("prompt", "") + "\"}\n"}};
    });
    WorkDir dir;
    auto service = startWithAssistant(dir, 18141, standIn);
    ASSERT_TRUE(service);
    WsClient ws;
    ASSERT_TRUE(logIn(ws, *service, 18141));

    // The status text is split around the model name so that the same two halves serve for "tiny"
    // and, after "setModel", for "small". <n> stands in for numbers that differ from run to run.
    const std::string status = R"(inquiryStatus:{"baseUrl":"http://127.0.0.1:)" + std::to_string(standIn.port()) +
                               R"(","busy":false,"lastError":"","lastRoundMs":<n>,"model":")";
    const std::string rest = R"(","models":["tiny"],"nextRoundMs":<n>,"reachable":true,"roundIntervalMs":300000})";
    // Shared by the "ask" and "history" cases: the history must hand back the very answer that was
    // sent, with an empty query name and not marked as scheduled.
    const std::string answer =
        R"({"durationMs":<n>,"model":"tiny","prompt":"valves","query":"","response":"answer to valves",)"
        R"("scheduled":false,"timestampMs":<n>})";
    // The common end of three knowledge replies, which shows that the text set by "setKnowledge"
    // survives adding and removing a file.
    const std::string knowledge = R"(,"maxFileBytes":262144,"text":"Pumps run at night."})";
    // A list of replies, because "ask" is answered twice: first the streamed text, then the
    // complete answer.
    struct Case {
        std::string payload;
        std::vector<std::string> replies;
    };
    // Queries are added and removed before "runNow", so its round broadcasts nothing.
    const Case cases[] = {
        {"status", {status + "tiny" + rest}},
        {"queries", {"inquiryQueries:[]"}},
        {"knowledge", {R"(inquiryKnowledge:{"files":[],"maxFileBytes":262144,"text":""})"}},
        {"ask\nvalves", {R"(inquiryStream:{"text":"answer to valves","thinking":false})", "inquiryAnswer:" + answer}},
        {"history\n1", {"inquiryHistory:[" + answer + "]"}},
        {"setModel\nsmall", {status + "small" + rest}},
        {"setQuery\nnight\ncheck", {R"(inquiryQueries:[{"name":"night","prompt":"check"}])"}},
        {"removeQuery\nnight", {"inquiryQueries:[]"}},
        {"runNow", {"inquiryAck:runNow"}},
        {"setKnowledge\nPumps run at night.", {R"(inquiryKnowledge:{"files":[])" + knowledge}},
        {"addFile\nnotes.txt\nvalve 3 sticks",
         {R"(inquiryKnowledge:{"files":[{"bytes":14,"name":"notes.txt"}])" + knowledge}},
        {"removeFile\nnotes.txt", {R"(inquiryKnowledge:{"files":[])" + knowledge}},
        {"frobnicate", {"inquiryError:unknown command frobnicate"}},
    };
    // The cases share one connection and build on each other. "history" needs the answer from
    // "ask", and "ask" must come before "setModel" because its reply names "tiny". The 14 bytes
    // reported for notes.txt are the length of "valve 3 sticks".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        ASSERT_TRUE(ws.send("inquiry:" + c.payload));
        // Exactly the listed number of replies is read, so a surplus message would show up as a
        // mismatch in a later case.
        for (const auto& expected : c.replies) {
            std::string got = next(ws);
            EXPECT_TRUE(matchesPattern(got, expected)) << got << "\nexpected " << expected;
        }
    }
    // The question went out with the live device state in its system prompt.
    std::lock_guard<std::mutex> lock(mutex);
    // The text is matched only up to the snapshot time, which changes. `system` still holds the
    // prompt of "ask", because "runNow" found no query and sent no question.
    EXPECT_NE(system.find("\n## Live device state\nSnapshot taken "), std::string::npos) << system;
}

// Every command the service binds, once each from a logged-in administrator, answered in its own
// form; most with a payload they refuse, which is enough to show the binding and its handler.
TEST(AssistantServiceInside, EveryBoundCommandAnswersOnce) {
    if (!talvek_test::insideOwnNamespaces()) GTEST_SKIP() << "runs inside the namespace that AssistantService sets up";
    // No question is asked in this test, so one empty model list can answer whatever path the
    // program requests.
    StandIn standIn([](const StandIn::Request&) { return StandIn::Reply{200, {R"({"models":[]})"}}; });
    WorkDir dir;
    auto service = startWithAssistant(dir, 18142, standIn);
    ASSERT_TRUE(service);
    WsClient ws;
    ASSERT_TRUE(logIn(ws, *service, 18142));

    // The order counts, since the "listCommands" reply is compared with this string as it stands:
    // byte order, which puts the capital P of "PLCTag" before the lowercase names.
    const std::string bound =
        "PLCTag,addPermission,authStatus,bluetooth,bundle,changeInfo,changeInit,changePermission,config,controlBar,"
        "createUser,deleteUser,deviceProfiles,downloadFetch,downloadLogs,ethernet,faults,getPing,init,inquiry,"
        "listAllLogs,listAllMotors,listCommands,listLogs,listMotors,listUsers,login,logout,messageConfig,"
        "messageRecipients,removePermission,requestFaults,requestHistory,requestInfo,requestLog,requestPlcLog,"
        "sendMessage,setPassword,timezone,usbStatus,wifi";
    struct Case {
        std::string request;
        std::string reply;
    };
    // "bundle" and "deviceProfiles" are rights an administrator is not given by provisioning.
    const Case cases[] = {
        {"PLCTag:", "PLCTagError:,malformed payload"},
        {"addPermission:", "addPermissionAck:fail,malformed payload"},
        {"authStatus:", "authStatusAck:1,1,admin,1"},
        {"bluetooth:", "bluetoothError:unknown command "},
        {"bundle:", "permissionDenied:bundle"},
        {"changeInfo:", "changeError:malformed payload"},
        {"changeInit:", "changeInitError:malformed payload"},
        {"changePermission:", "updateUserAck:fail,malformed payload"},
        {"config:", "config:error,unknown action: "},
        {"controlBar:", "controlBarError:malformed payload"},
        {"createUser:", "createUserAck:fail,malformed payload"},
        {"deleteUser:", "deleteUserAck:fail,malformed payload"},
        {"deviceProfiles:", "permissionDenied:deviceProfiles"},
        {"downloadFetch:", "downloadFileError:bad export name"},
        {"downloadLogs:", "downloadError:malformed payload"},
        {"ethernet:", "ethernetError:unknown command "},
        {"faults:", "faultsError:malformed payload"},
        {"getPing:", "pingError:unknown drive "},
        {"init:", "initAck:"},
        {"inquiry:", "inquiryError:unknown command "},
        {"listAllLogs:", "logsListDone:"},
        {"listAllMotors:", "allMotorsList:\n"},
        {"listCommands:", "listCommandsAck:ok," + bound},
        {"listLogs:", "listLogsError:malformed payload"},
        {"listMotors:", "motorsListError:unknown drive "},
        {"listUsers:", R"(listUsersAck:ok,[{<any>"isAdmin":true,<any>}])"},
        {"login:", "loginAck:fail,malformed payload"},
        {"messageConfig:", "messageError:unknown action "},
        {"messageRecipients:", "messageError:unknown action "},
        {"removePermission:", "removePermissionAck:fail,malformed payload"},
        {"requestFaults:", "faultsHistory:\n"},
        {"requestHistory:", "historyError:malformed payload"},
        {"requestInfo:10.9.9.9,GENERAL", "infoAck:10.9.9.9,GENERAL"},
        {"requestLog:", "requestLogError:malformed payload"},
        {"requestPlcLog:", "requestPlcLogError:malformed payload"},
        {"sendMessage:", "messageError:malformed payload"},
        {"setPassword:", "setPasswordAck:fail,malformed payload"},
        {"timezone:", "timezoneError:unknown command "},
        {"usbStatus:", "usbStatus:<any>"},
        {"wifi:", "wifiError:unknown command "},
        {"logout:", "logoutAck:ok"},
    };
    // `names` comes from the bound list and `covered` from the cases actually sent. Comparing the
    // two catches a command added to one and forgotten in the other.
    std::set<std::string> covered, names;
    std::stringstream list(bound);
    for (std::string name; std::getline(list, name, ',');) names.insert(name);
    // "logout" has to stay the last case, because it ends the session that the others rely on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        covered.insert(c.request.substr(0, c.request.find(':')));
        ASSERT_TRUE(ws.send(c.request));
        std::string got = next(ws);
        // EXPECT rather than ASSERT, so one wrong reply does not hide the results of the remaining
        // commands.
        EXPECT_TRUE(matchesPattern(got, c.reply)) << got << "\nexpected " << c.reply;
    }
    EXPECT_EQ(covered, names) << "one case per bound command";
    // The logout took effect.
    ASSERT_TRUE(ws.send("listUsers:"));
    // The refusal comes on the same connection that could list users before, so the session ended
    // while the socket stayed open.
    EXPECT_EQ(next(ws), "authRequired:listUsers");
}

// A controller that start-up discovered reaches the assistant's prompt with its tracked tag.
TEST(AssistantServiceInside, AQuestionCarriesADiscoveredControllersTags) {
    if (!talvek_test::insideOwnNamespaces()) GTEST_SKIP() << "runs inside the namespace that AssistantService sets up";
    Lab lab;
    int devices = lab.addNamespace();
    ASSERT_TRUE(lab.link("gw0", devices, "dev0") && sh("ip addr add 10.99.3.1/24 dev gw0") &&
                lab.inside(devices, "ip addr add 10.99.3.11/24 dev dev0"));
    WorkDir dir;
    const std::string symbols = dir.str() + "/symbols.json";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the simulator reads it.
    std::ofstream(symbols) << R"({"tags": [{"name": "Pressure", "type": "DINT", "value": 1234567}]})";
    // The controller has to be running before the program starts, or start-up discovery would have
    // nothing to find. The name given here returns in the heading of the expected prompt.
    ASSERT_TRUE(lab.simulator(devices,
                              {"--logix", "--bind", "10.99.3.11", "--port", "44818", "--udp-port", "44818", "--name",
                               "1769-L32E/A LOGIX5332E", "--symbols", symbols},
                              1));
    std::mutex mutex;
    std::string system;
    StandIn standIn([&](const StandIn::Request& r) {
        if (r.path == "/api/tags") return StandIn::Reply{200, {R"({"models":[{"name":"tiny"}]})"}};
        std::lock_guard<std::mutex> lock(mutex);
        // Each question overwrites the prompt of the one before, so only the latest is kept.
        system = nlohmann::json::parse(r.body).value("system", "");
        return StandIn::Reply{200, {"{\"response\":\"ok\"}\n"}};
    });
    auto service = startWithAssistant(dir, 18143, standIn);
    ASSERT_TRUE(service);
    WsClient ws;
    ASSERT_TRUE(logIn(ws, *service, 18143));
    ASSERT_TRUE(ws.send("PLCTag:track,10.99.3.11,Pressure"));
    // The tag must be acknowledged as tracked before any question is asked, since the prompt is
    // expected to show tracked tags.
    ASSERT_EQ(next(ws), "PLCTag:10.99.3.11,track\nPressure,DINT,1\n");

    // The value is printed with six significant digits, so 1234567 appears as 1.23457e+06 even
    // though the tag is an integer.
    const std::string expected =
        "\n### PLC \"1769-L32E/A LOGIX5332E\" (10.99.3.11)\nlink: online\n  Pressure = 1.23457e+06 (DINT)\n";
    // The sample may not be there for the first question, so the test asks up to 50 times with 100
    // ms between tries, which allows at least about five seconds.
    bool seen = false;
    // The controller's poll thread takes the first sample shortly after the tag is tracked.
    for (int attempt = 0; attempt < 50 && !seen; ++attempt) {
        // A fresh question is needed on each try, because the prompt is sent along with a question
        // and an earlier one cannot gain the sample later. Both replies are read so that the next
        // try starts with none pending.
        ASSERT_TRUE(ws.send("inquiry:ask\nline pressure?"));
        ASSERT_EQ(next(ws), R"(inquiryStream:{"text":"ok","thinking":false})");
        std::string answer = next(ws);
        ASSERT_EQ(answer.rfind("inquiryAnswer:", 0), 0u) << answer;
        std::lock_guard<std::mutex> lock(mutex);
        // The handler stores the prompt before it replies, so once the answer has arrived `system`
        // belongs to this question.
        seen = system.find(expected) != std::string::npos;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Taken again because the lock inside the loop ended with each pass and the failure message
    // reads `system`.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(seen) << system;
}

}  // namespace
