// The live device-state text over a real drive object talking to the loopback device simulator.
#include <regex>

#include "OllamaTestSupport.h"
#include "assistant/OllamaCommands.h"
#include "devices/AB525.h"
#include "devsim/simulator.hpp"

using namespace talvek::devsim;

TEST_F(OllamaTest, DeviceStateWithoutDevicesIsTheSnapshotLine) {
  std::vector<VFD*> drives;
  std::string text = _OllamaCommands::deviceStateProvider(&drives, nullptr)();
  EXPECT_TRUE(std::regex_match(text, std::regex("Snapshot taken \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\n"))) << text;
}

TEST_F(OllamaTest, DeviceStateOfARunningDriveWithATrippedRule) {
  Options o;
  o.kind = DeviceKind::Drive;
  Simulator sim(o);
  sim.start();
  const std::string ip = "127.0.0.1:" + std::to_string(sim.tcpPort());
  AB525 drive(ip, "PowerFlex 525", "", "micro800", 1000);
  ASSERT_TRUE(drive.connect());
  ASSERT_TRUE(drive.addFault("any", "Output Current", ">=", -1, false, "", ""));
  drive.pollUpdate();
  std::vector<VFD*> drives{&drive};
  std::string text = _OllamaCommands::deviceStateProvider(&drives, nullptr)();

  auto has = [&](const std::string& part) { EXPECT_NE(text.find(part), std::string::npos) << part << "\nin:\n" << text; };
  EXPECT_EQ(text.rfind("Snapshot taken ", 0), 0u);
  has("\n\n### Drive \"" + drive.showName() + "\" (PowerFlex 525, " + ip + ")\nmotor profile: " + drive.motor() +
      "\nlink: online\nGENERAL (live, ");
  for (const char* group : {"NAMEPLATE", "CHARACTERISTIC", "CONFIG", "STARTSTOP", "TIMING", "TEMPERATURE"})
    has(std::string("\n") + group + ":\n  ");
  has("fault condition: any when Output Current >= -1\n");
  has("\n### Recent fault events\n");
  has(" " + ip + " any TRIPPED (Output Current >= -1, measured ");
  // The groups come in their fixed order.
  EXPECT_LT(text.find("\nNAMEPLATE:"), text.find("\nCHARACTERISTIC:"));
  EXPECT_LT(text.find("\nTIMING:"), text.find("\nTEMPERATURE:"));
}
