// The live device-state text over real drive and controller objects talking to the loopback device simulator.
#include <chrono>
#include <cstdint>
#include <sstream>
#include <thread>

#include "OllamaTestSupport.h"
#include "ReplyPattern.h"
#include "assistant/OllamaCommands.h"
#include "devices/AB525.h"
#include "devices/PLC.h"
#include "devsim/simulator.hpp"

using namespace talvek::devsim;

namespace {

// The provider gets pointers to the two by-value vectors, so it is called here at once, while they
// still exist. Returning the provider itself would leave it with dangling pointers.
std::string snapshot(std::vector<VFD*> drives, std::vector<PLC*> controllers) {
  return _OllamaCommands::deviceStateProvider(&drives, &controllers)();
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A simulated PowerFlex 525 and the drive object that talks to it.
struct Drive {
  static Options options() {
    Options o;
    o.kind = DeviceKind::Drive;
    return o;
  }
  Simulator sim{options()};
  // Members are initialised in the order they are declared, and this relies on it. The comma
  // expression starts the simulator before its port is read, and the drive below is then built
  // with the finished address. Moving sim or ip below drive would break that.
  std::string ip = (sim.start(), "127.0.0.1:" + std::to_string(sim.tcpPort()));
  AB525 drive{ip, "PowerFlex 525", "", "micro800", 1000};
};

// A simulated Logix controller with the given tag table (JSON, as devsim reads it).
struct Controller {
  // The simulator must be running before its port can go into the address, and both the controller
  // object and its log are built from that address.
  explicit Controller(const std::string& tags) {
    Options o;
    o.kind = DeviceKind::Logix;
    o.logix = parseSymbolTable(tags);
    sim = std::make_unique<Simulator>(o);
    sim->start();
    ip = "127.0.0.1:" + std::to_string(sim->tcpPort());
    plc = std::make_unique<PLC>(ip, "1769-L32E", "1,0", "controllogix", 1000);
    log = std::make_unique<Logger>(ip, "Logs");
    plc->setLogger(log.get());
  }
  // The controller object was handed a raw pointer to the log, so it is destroyed while the log
  // still exists.
  ~Controller() {
    plc.reset();
    log.reset();
  }
  std::unique_ptr<Simulator> sim;
  std::string ip;
  std::unique_ptr<Logger> log;
  std::unique_ptr<PLC> plc;
};

}  // namespace

TEST_F(OllamaTest, DeviceStateWithoutDevicesIsTheSnapshotLine) {
  std::vector<VFD*> drives;
  std::string text = _OllamaCommands::deviceStateProvider(&drives, nullptr)();
  // The pattern has to cover the whole text, so this also shows that no device heading and no
  // event section follows the time line.
  EXPECT_TRUE(matchesPattern(text, "Snapshot taken <n>-<n>-<n> <n>:<n>:<n>.\n")) << text;
}

TEST_F(OllamaTest, DeviceStateOfARunningDriveWithATrippedRule) {
  Drive d;
  AB525& drive = d.drive;
  const std::string& ip = d.ip;
  ASSERT_TRUE(drive.connect());
  // The limit of -1 lets a current of zero trip the rule, so one poll is enough to get an event
  // without starting the drive.
  ASSERT_TRUE(drive.addFault("any", "Output Current", ">=", -1, false, "", ""));
  drive.pollUpdate();
  std::vector<VFD*> drives{&drive};
  std::string text = _OllamaCommands::deviceStateProvider(&drives, nullptr)();

  auto has = [&](const std::string& part) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\nin:\n" << text;
  };
  EXPECT_EQ(text.rfind("Snapshot taken ", 0), 0u);
  has("\n\n### Drive \"" + drive.showName() + "\" (PowerFlex 525, " + ip + ")\nmotor profile: " + drive.motor() +
      "\nlink: online\nGENERAL (live, ");
  for (const char* group : {"NAMEPLATE", "CHARACTERISTIC", "CONFIG", "STARTSTOP", "TIMING", "TEMPERATURE"})
    has(std::string("\n") + group + ":\n  ");
  has("fault condition: any when Output Current >= -1\n");
  has("\n### Recent fault events\n");
  // The leading space separates the row's time from the address. The text stops before the
  // measured value, which this test leaves open.
  has(" " + ip + " any TRIPPED (Output Current >= -1, measured ");
  // The groups come in their fixed order.
  EXPECT_LT(text.find("\nNAMEPLATE:"), text.find("\nCHARACTERISTIC:"));
  EXPECT_LT(text.find("\nTIMING:"), text.find("\nTEMPERATURE:"));
}

TEST_F(OllamaTest, DeviceStateOfARunningAndOfATrippedDrive) {
  struct Case {
    const char* state;
    std::int16_t faultCode;
    std::vector<std::string> lines;
  };
  // The expected rows include their indent and line end, so a longer name or number cannot pass
  // for them: "Fault 1 Code = 12" does not satisfy a row that ends after "= 1".
  const Case cases[] = {
      {"running", 0, {"  Motor Running = 1\n", "  Commanded Frequency = 30.5\n", "  Fault 1 Code = 0\n"}},
      {"tripped", 12, {"  Output RPM = 0\n", "  Fault 1 Code = 12\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    Drive d;
    d.drive.toggleControlBar(true);
    d.drive.setSpeed(30.5f);
    ASSERT_TRUE(d.drive.startDrive()) << d.drive.lastError();
    // The fault is set after the start has succeeded, so the tripped case is a drive that was
    // commanded to run and then stopped. The poll that follows brings the new state into the drive
    // object; without it the snapshot would not reflect the fault.
    if (c.faultCode != 0) d.sim.setFault(c.faultCode);
    d.drive.pollUpdate();
    std::string text = snapshot({&d.drive}, {});
    EXPECT_NE(text.find("\nlink: online\nGENERAL (live, "), std::string::npos) << text;
    for (const auto& line : c.lines) EXPECT_EQ(count(text, line), 1u) << line << "in:\n" << text;
  }
}

TEST_F(OllamaTest, DeviceStateOfAControllerWithTrackedTagsWritesNumbersAsAStreamDoes) {
  struct Case {
    const char* tag;
    const char* type;
    const char* value;
    const char* line;
  };
  // Values appear with the six significant digits a stream gives by default. 1234567 has seven and
  // becomes 1.23457e+06, while -70000 has five and stays as it is. 4000000000 needs ten digits and
  // shortens to 4e+09, and true is written as 1.
  const Case cases[] = {
      {"Big", "DINT", "1234567", "  Big = 1.23457e+06 (DINT)\n"},
      {"Hz", "INT", "60", "  Hz = 60 (INT)\n"},
      {"Half", "REAL", "0.5", "  Half = 0.5 (REAL)\n"},
      {"Tenth", "LREAL", "0.1", "  Tenth = 0.1 (LREAL)\n"},
      {"Neg", "DINT", "-70000", "  Neg = -70000 (DINT)\n"},
      {"Huge", "UDINT", "4000000000", "  Huge = 4e+09 (UDINT)\n"},
      {"Tiny", "LREAL", "0.000012345678", "  Tiny = 1.23457e-05 (LREAL)\n"},
      {"Flag", "BOOL", "true", "  Flag = 1 (BOOL)\n"},
  };
  std::string tags = R"({"tags": [)";
  // The address comparison holds for the first case only, so a comma goes before each later entry
  // and the JSON list stays valid.
  for (const auto& c : cases)
    tags += std::string(&c == cases ? "" : ",") + R"({"name": ")" + c.tag + R"(", "type": ")" + c.type +
            R"(", "value": )" + c.value + "}";
  tags += R"(, {"name": "Untracked", "type": "DINT", "value": 7}]})";
  Controller line(tags);
  for (const auto& c : cases) line.plc->trackTag(c.tag);
  ASSERT_TRUE(line.plc->addFault("big", "Big", ">=", 1000000));
  line.plc->readAllParameters();
  // The count equals the number of cases, which shows that the untracked tag was not read along
  // with the tracked ones. Stopping here also keeps a failed read from showing up later as a
  // formatting error.
  ASSERT_EQ(line.plc->latestTagValues().size(), std::size(cases)) << line.plc->lastError();

  // A controller without a tag log shows its heading and link only.
  Controller bare(R"({"tags": [{"name": "Speed", "type": "REAL", "value": 1}]})");
  // It uses the address of the running simulator but is given no logger, in contrast to the object
  // inside Controller.
  PLC noLog(bare.ip, "5069-L320ER", "1,0", "controllogix", 1000);

  std::string text = snapshot({}, {line.plc.get(), &noLog});
  const std::string heading = "\n\n### PLC \"1769-L32E\" (" + line.ip + ")\nlink: online\n";
  const auto at = text.find(heading);
  ASSERT_NE(at, std::string::npos) << text;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(count(text, c.line), 1u) << text;
  }
  EXPECT_EQ(text.find("Untracked"), std::string::npos) << text;
  // Heading, one line per tracked tag, then the next controller's heading with nothing under it.
  const std::string bareHeading = "\n### PLC \"5069-L320ER\" (" + bare.ip + ")\nlink: online\n";
  const auto bareAt = text.find(bareHeading);
  ASSERT_NE(bareAt, std::string::npos) << text;
  // The slice runs from the end of the first heading to the start of the next. The blank line
  // between them belongs to bareHeading, so the eight rows give exactly eight line ends, and an
  // extra row of any kind would be noticed.
  EXPECT_EQ(count(text.substr(at + heading.size(), bareAt - at - heading.size()), "\n"), std::size(cases)) << text;
  EXPECT_EQ(text.substr(bareAt + bareHeading.size()).rfind("\n### Recent fault events\n", 0), 0u) << text;
  // The pattern is tied to the end of the text, so the trip must be the last row. Limit and
  // measured value are shortened like the tag values: 1000000 reads 1e+06.
  EXPECT_TRUE(matchesPattern(
      text, "<any>\n<n>-<n>-<n> <n>:<n>:<n> " + line.ip + " big TRIPPED (Big >= 1e+06, measured 1.23457e+06)\n"))
      << text;
}

TEST_F(OllamaTest, DeviceStateOfAControllerWhoseLinkIsDown) {
  Controller line(R"({"tags": [{"name": "Speed", "type": "REAL", "value": 1.5}]})");
  line.plc->trackTag("Speed");
  line.plc->readAllParameters();
  line.sim->stop();
  // The first read stored 1.5 while the simulator was up. This second one fails against the
  // stopped simulator, and that is how the link comes to be marked down.
  line.plc->readAllParameters();
  ASSERT_TRUE(line.plc->linkDown());
  // The last sample stays, under the word that it is not live.
  const std::string text = snapshot({}, {line.plc.get()});
  EXPECT_NE(text.find("\n### PLC \"1769-L32E\" (" + line.ip + ")\nlink: unreachable\n  Speed = 1.5 (REAL)\n"),
            std::string::npos)
      << text;
}

TEST_F(OllamaTest, DeviceStateKeepsTheNewestThirtyEventsOfTwentyPerDevice) {
  const char* tags = R"({"tags": [{"name": "Speed", "type": "REAL", "value": 40}]})";
  Controller first(tags), second(tags);
  // 40 and 30 in turn across a limit of 35: every poll opens or closes one event.
  const Bytes above{0x00, 0x00, 0x20, 0x42}, below{0x00, 0x00, 0xf0, 0x41};
  for (Controller* c : {&first, &second}) {
    ASSERT_TRUE(c->plc->addFault("hot", "Speed", ">", 35));
    c->plc->trackTag("Speed");
    // The even rounds write 40 and the odd ones 30, so 25 rounds make 13 trips and 12 clearings,
    // ending on a trip. A poll must follow each write, or the change would go unseen and no event
    // would arise.
    for (int i = 0; i < 25; ++i) {
      ASSERT_TRUE(c->sim->setTagData("Speed", i % 2 == 0 ? above : below));
      c->plc->readAllParameters();
    }
    ASSERT_EQ(c->plc->recentFaultEvents(100).size(), 25u) << c->plc->lastError();
    // The second controller's events are all newer than the first's.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string text = snapshot({}, {first.plc.get(), second.plc.get()});
  const auto events = text.find("\n### Recent fault events\n");
  ASSERT_NE(events, std::string::npos) << text;
  // 25 is the length of the section heading including both of its line ends, so rows starts at the
  // first event.
  const std::string rows = text.substr(events + 25);
  EXPECT_EQ(count(rows, "\n"), 30u) << text;
  // 20 from each device, the oldest ten (all the first controller's) dropped.
  EXPECT_EQ(count(rows, " " + first.ip + " hot "), 10u) << text;
  EXPECT_EQ(count(rows, " " + second.ip + " hot "), 20u) << text;
  // The last row of the first controller stands before the first row of the second, so the list
  // runs from oldest to newest across devices.
  EXPECT_LT(rows.rfind(" " + first.ip + " "), rows.find(" " + second.ip + " ")) << text;
  // The second controller gives rounds 5 to 24, ten trips and ten clearings. The first gives only
  // rounds 15 to 24, five of each. Together that makes 15 and 15.
  EXPECT_EQ(count(rows, " TRIPPED (Speed > 35, measured 40)\n"), 15u) << text;
  EXPECT_EQ(count(rows, " cleared (Speed > 35, measured 30)\n"), 15u) << text;
}

TEST_F(OllamaTest, DeviceStateOfADriveWhoseLinkIsDown) {
  Drive d;
  AB525& drive = d.drive;
  const std::string& ip = d.ip;
  ASSERT_TRUE(drive.connect());
  drive.pollUpdate();
  d.sim.stop();
  // The first poll filled the groups while the drive answered. This one meets the stopped
  // simulator and marks the link down, so the test sees what becomes of values that had been read.
  drive.pollUpdate();
  ASSERT_TRUE(drive.linkDown());

  // While the link is down the drive's values are not given as live: GENERAL keeps its rows, and only what
  // the gateway knows itself still has a value.
  const auto polled = drive.peekBuffer("GENERAL");
  // The expected section is built from the drive's own buffer, with the same time format and
  // stream output, because the time and the remaining values are not known beforehand. Rows
  // without a value are left out, as the snapshot must do too.
  std::string general = "GENERAL (live, " + _OllamaCommands::formatTimestampMs(polled.timestampMs) + "):\n";
  for (const auto& v : polled.values)
    if (v.value) general += "  " + v.name + " = " + (std::ostringstream() << *v.value).str() + "\n";
  ASSERT_FALSE(polled.values.empty());
  // This check is needed apart from the text comparison: the expected text comes from the same
  // buffer, so a stale current left in it would appear on both sides and go unnoticed.
  for (const char* name : {"Commanded Frequency", "Output Current", "Output Voltage", "Output Power"})
    for (const auto& v : polled.values)
      EXPECT_TRUE(v.name != name || !v.value) << name << " is shown while the drive is unreachable";
  std::string text = snapshot({&drive}, {});
  EXPECT_NE(text.find("\n### Drive \"" + drive.showName() + "\" (PowerFlex 525, " + ip +
                      ")\nmotor profile: " + drive.motor() + "\nlink: unreachable\n" + general + "NAMEPLATE:\n"),
            std::string::npos)
      << text;
  // Groups read from the drive now have no values: their headings stay, with nothing under them.
  EXPECT_NE(text.find("\nNAMEPLATE:\nCHARACTERISTIC:\nCONFIG:\nSTARTSTOP:\nTIMING:\nTEMPERATURE:\n"), std::string::npos)
      << text;
  // No fault rule was added, so there are no events, and the section heading is left out rather
  // than shown empty.
  EXPECT_EQ(text.find("### Recent fault events"), std::string::npos) << text;
}
