// Time zone, reboot and the quoting of every value that reaches a shell, with fakes of timedatectl,
// systemctl, /sbin/reboot, sudo and setsid. The reboot is reachable here, so the suite runs in its own
// PID namespace and every test first checks that the fakes are in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "HostSandbox.h"
#include "network/EthernetDevice.h"
#include "network/HostCommand.h"
#include "network/InterfaceName.h"
#include "network/InterfaceSettings.h"

using namespace hostnet_test;
using Calls = std::vector<Sandbox::Call>;

namespace {

// The three fixtures share one filter; a new fixture has to be added to it to be run this way.
TEST(TimeZoneAndReboot, RunInTheirOwnNamespaces) { runInSandbox("TimeZoneInside.*:RebootInside.*:InjectionInside.*"); }

// The error is compared with this text in full, so a change of wording has to be made in both
// places.
const std::string kNeedsRootZone =
    "changing the timezone needs root; this process runs as an unprivileged user and has no passwordless sudo rule. "
    "Start Talvek through talvek.service, which runs as root.";
// The exact text given to sh -c. The delay runs inside that shell and not in the caller, and
// /sbin/reboot is tried only when systemctl fails.
const std::string kReboot = "sleep 3; systemctl reboot 2>/dev/null || /sbin/reboot";

// Fills the zone database of the sandbox. A name must have a valid form and also exist there as a
// file or folder, so these tests need the entries before they call changeTimezone.
class TimeZoneInside : public SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        if (IsSkipped()) return;
        // Together the names cover what the form check has to let through: nested folders, an
        // underscore, a plus sign with a digit, and a name without a slash.
        for (const char* zone : {"Europe/Berlin", "America/Argentina/Buenos_Aires", "Etc/GMT+5", "UTC"})
            ASSERT_TRUE(writeFile(hostFile(std::string("/usr/share/zoneinfo/") + zone), "TZif"));
    }
};

TEST_F(TimeZoneInside, KnownZonesAreSet) {
    for (const std::string zone : {"Europe/Berlin", "America/Argentina/Buenos_Aires", "Etc/GMT+5", "UTC"}) {
        Sandbox::clearCalls();
        std::string err = "untouched";
        EXPECT_TRUE(EthernetDevice::changeTimezone(zone, &err)) << zone << ": " << err;
        EXPECT_EQ(err, "untouched");
        // A single call: a process that counts as root goes straight to timedatectl, without
        // asking sudo first.
        EXPECT_EQ(Sandbox::calls(), (Calls{{"timedatectl", "set-timezone", zone}}));
    }
}

TEST_F(TimeZoneInside, Refusals) {
    struct Case {
        std::string zone, error;
    };
    const std::string invalid = "invalid timezone name";
    // Each case but the last fails on the form of the name: empty, a leading slash or dash, a ..
    // part, a space, a quote, shell characters, or a length of 129. Mars/Olympus has a valid form
    // and fails because the database has no such entry.
    const std::vector<Case> cases = {
        {"", invalid},
        {"/etc/localtime", invalid},
        {"../etc/passwd", invalid},
        {"Europe/../UTC", invalid},
        {"Europe/Paris ", invalid},
        {"Europe/Par'is", invalid},
        {std::string(129, 'A'), invalid},
        {"-h", invalid},
        {"--help", invalid},
        {"Europe/Berlin;reboot", invalid},
        {"$(reboot)", invalid},
        {"Mars/Olympus", "unknown timezone Mars/Olympus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        Sandbox::clearCalls();
        std::string err;
        EXPECT_FALSE(EthernetDevice::changeTimezone(c.zone, &err));
        EXPECT_EQ(err, c.error);
        EXPECT_TRUE(Sandbox::calls().empty());
    }
    // The error pointer is optional; a refusal without one just returns false.
    EXPECT_FALSE(EthernetDevice::changeTimezone("", nullptr));
}

TEST_F(TimeZoneInside, TimedatectlFailuresBecomeTheErrorText) {
    std::string err;
    // A folder of the zone database passes the existence test; timedatectl refuses it.
    Sandbox::setResult("timedatectl", 1, "Failed to set time zone: Invalid or not installed time zone 'Europe'\n");
    EXPECT_FALSE(EthernetDevice::changeTimezone("Europe", &err));
    EXPECT_EQ(err, "Failed to set time zone: Invalid or not installed time zone 'Europe'");
    // With no output to pass on, the error is a fixed text.
    Sandbox::setResult("timedatectl", 1, "");
    EXPECT_FALSE(EthernetDevice::changeTimezone("UTC", &err));
    EXPECT_EQ(err, "failed to set timezone");
}

TEST_F(TimeZoneInside, WithoutRootThroughSudoOrRefused) {
    // From here the process counts as unprivileged, whatever user it really runs as.
    hostcmd::setRunsAsRootOverride(false);
    std::string err;
    ASSERT_TRUE(EthernetDevice::changeTimezone("UTC", &err)) << err;
    // The fake sudo logs its own call and then runs the command, so timedatectl appears twice: as
    // an argument of sudo and as a call. The probe with true comes first, and -n makes sudo fail
    // where it would otherwise ask for a password.
    EXPECT_EQ(Sandbox::calls(), (Calls{{"sudo", "-n", "true"},
                                       {"sudo", "-n", "timedatectl", "set-timezone", "UTC"},
                                       {"timedatectl", "set-timezone", "UTC"}}));
    Sandbox::setResult("sudo", 1);
    Sandbox::clearCalls();
    EXPECT_FALSE(EthernetDevice::changeTimezone("UTC", &err));
    EXPECT_EQ(err, kNeedsRootZone);
    // The failed probe ends the attempt, so timedatectl is not started without the privilege it
    // needs.
    EXPECT_EQ(Sandbox::calls(), (Calls{{"sudo", "-n", "true"}}));
}

TEST_F(TimeZoneInside, CurrentZoneFromTimedatectlThenTheFile) {
    Sandbox::setResult("timedatectl", 0, "Europe/Berlin\n");
    EXPECT_EQ(EthernetDevice::getTimezone(), "Europe/Berlin");
    EXPECT_EQ(Sandbox::calls(), (Calls{{"timedatectl", "show", "-p", "Timezone", "--value"}}));
    // The carriage return and both line ends have to be cut from the name.
    ASSERT_TRUE(writeFile(hostFile("/etc/timezone"), "Etc/UTC\r\n\n"));
    Sandbox::setResult("timedatectl", 0, "");
    EXPECT_EQ(EthernetDevice::getTimezone(), "Etc/UTC") << "an empty answer falls back to the file";
    // This answer is not empty, but it comes from a failed command and so must not be taken for a
    // zone name.
    Sandbox::setResult("timedatectl", 127, "sh: timedatectl: not found\n");
    EXPECT_EQ(EthernetDevice::getTimezone(), "Etc/UTC");
    std::filesystem::remove(hostFile("/etc/timezone"));
    EXPECT_EQ(EthernetDevice::getTimezone(), "");
}

// The reboot's delay is a fake `sleep`, first on PATH, that logs its call and then waits at a gate until the
// test opens it: the delay is seen to be asked for, and the reboot seen not to have come yet, however slow
// the machine.
class RebootInside : public SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function only, so it is asked for
        // here along with the skip.
        if (IsSkipped() || HasFatalFailure()) return;
        ::unlink(gate().c_str());
        // Opening a FIFO for reading blocks until someone opens it for writing, and this is what
        // holds the fake sleep.
        ASSERT_EQ(::mkfifo(gate().c_str(), 0600), 0);
        // The fake puts byte 037 between arguments and 036 after each record, so an argument with
        // spaces or line ends stays whole in the log. It logs before it reads the gate, which lets
        // a test see the call while the delay still holds.
        ASSERT_TRUE(writeFile(delayFake(),
                              std::string(kFakeMark) +
                                  "us=$(printf '\\037')\nrec=sleep\n"
                                  "for a in \"$@\"; do rec=\"$rec$us$a\"; done\nprintf '%s\\036' \"$rec\" >> " +
                                  Sandbox::log() + "\nread -r line < " + gate() + "\n",
                              0755));
    }
    void TearDown() override {
        // A delay a failed test left held ends now, so its shell does not outlive the test.
        const int fd = ::open(gate().c_str(), O_WRONLY | O_NONBLOCK);
        // With O_NONBLOCK the open fails when no shell is reading the gate, so the teardown does
        // not hang after a test that released its delay.
        if (fd >= 0) {
            (void)!::write(fd, "\n", 1);
            ::close(fd);
        }
        ::unlink(delayFake().c_str());
        ::unlink(gate().c_str());
        SandboxTest::TearDown();
    }
    static std::string delayFake() { return Sandbox::bin() + "/sleep"; }
    static std::string gate() { return std::string(Sandbox::kDir) + "/conf/sleep.gate"; }

    // Only a broken run waits this long.
    static constexpr std::chrono::seconds kLimit{60};

    // Ends the delay the reboot's shell is held in, once it is there.
    static bool endDelay() {
        if (!waitForCalls("sleep", 1, kLimit)) return false;
        // Blocks until the shell has opened the gate for reading, so the newline cannot get lost
        // between the log entry and the read. The wait above makes sure that a reader is on its
        // way.
        const int fd = ::open(gate().c_str(), O_WRONLY);
        if (fd < 0) return false;
        const bool written = ::write(fd, "\n", 1) == 1;
        ::close(fd);
        return written;
    }

    // restartSystem, which must return while the delay still holds the reboot back.
    static bool restartBeforeTheDelayEnds() {
        // The call has a thread of its own because one that waited for the shell would never
        // return here: the gate is opened only later, by endDelay.
        auto restart = std::async(std::launch::async, [] { return EthernetDevice::restartSystem(); });
        if (restart.wait_for(kLimit) != std::future_status::ready) {
            ADD_FAILURE() << "restartSystem waited for the reboot";
            // Lets a call that is stuck on the delay finish, since the get below would otherwise
            // wait for it without limit.
            endDelay();
        }
        return restart.get();
    }
};

TEST_F(RebootInside, DelayedRebootThroughSystemctlElseSbinReboot) {
    // Has to come before the first restart: without the fakes the command would reach the real
    // systemctl or /sbin/reboot.
    ASSERT_TRUE(Sandbox::rebootFakesInPlace());
    ASSERT_TRUE(restartBeforeTheDelayEnds());
    // An empty systemctl log proves nothing until the shell has reached its delay, so the sleep
    // entry is awaited first.
    ASSERT_TRUE(waitForCalls("sleep", 1, kLimit));
    EXPECT_TRUE(Sandbox::calls("systemctl").empty()) << "no reboot before the delay has passed";
    ASSERT_TRUE(endDelay());
    ASSERT_TRUE(waitForCalls("systemctl", 1, kLimit));
    // The full list also shows that /sbin/reboot is not tried after a successful systemctl. setsid
    // gives the shell a session of its own, apart from that of the calling process.
    EXPECT_EQ(Sandbox::calls(), (Calls{{"setsid", "sh", "-c", kReboot}, {"sleep", "3"}, {"systemctl", "reboot"}}));

    // Now the first command fails, so the shell goes on to the part after ||, which the log shows
    // as a plain reboot call.
    Sandbox::setResult("systemctl", 1);
    Sandbox::clearCalls();
    ASSERT_TRUE(restartBeforeTheDelayEnds());
    ASSERT_TRUE(endDelay());
    ASSERT_TRUE(waitForCalls("reboot", 1, kLimit));
    EXPECT_EQ(Sandbox::calls(),
              (Calls{{"setsid", "sh", "-c", kReboot}, {"sleep", "3"}, {"systemctl", "reboot"}, {"reboot"}}));
}

TEST_F(RebootInside, SamePrivilegePrefixAsTheOtherSteps) {
    ASSERT_TRUE(Sandbox::rebootFakesInPlace());
    hostcmd::setRunsAsRootOverride(false);
    ASSERT_TRUE(restartBeforeTheDelayEnds());
    ASSERT_TRUE(endDelay());
    ASSERT_TRUE(waitForCalls("systemctl", 1, kLimit));
    // sudo stands in front of setsid only. The shell inherits the privilege, so the sleep and the
    // reboot inside it need no sudo of their own.
    EXPECT_EQ(Sandbox::calls(), (Calls{{"sudo", "-n", "true"},
                                       {"sudo", "-n", "setsid", "sh", "-c", kReboot},
                                       {"setsid", "sh", "-c", kReboot},
                                       {"sleep", "3"},
                                       {"systemctl", "reboot"}}));
    Sandbox::setResult("sudo", 1);
    Sandbox::clearCalls();
    EXPECT_FALSE(EthernetDevice::restartSystem()) << "no reboot that would fail later unseen";
    EXPECT_EQ(Sandbox::calls(), (Calls{{"sudo", "-n", "true"}}));
}

// Holds values that would create a marker file if a shell interpreted them, next to some that
// could be split, expanded, taken for options or lost. The check for the marker is in TearDown, so
// each test of the fixture gets it without asking.
class InjectionInside : public SandboxTest {
protected:
    static std::string marker() { return std::string(Sandbox::kDir) + "/marker"; }
    void TearDown() override {
        // EXPECT and not ASSERT, so that the marker is removed and the base teardown runs even
        // after a failure.
        EXPECT_FALSE(std::filesystem::exists(marker())) << "a value changed what the shell ran";
        std::filesystem::remove(marker());
        SandboxTest::TearDown();
    }
    static std::vector<std::string> values() {
        const std::string m = marker();
        // The empty string belongs in the list because without quotes it would vanish from the
        // argument list instead of arriving as an empty argument.
        return {"it's",
                "'",
                "''",
                "\"" + m + "\"",
                "$(touch " + m + ")",
                "`touch " + m + "`",
                "x; touch " + m,
                "x && touch " + m,
                "x | touch " + m,
                "back\\slash",
                "trail\\",
                "-n",
                "--help",
                "-",
                "a b  c",
                "#x",
                "new\nline; touch " + m,
                "$HOME",
                "*",
                "~",
                "> " + m,
                ""};
    }
};

TEST_F(InjectionInside, EveryValueArrivesAsOneUnchangedArgument) {
    for (bool privileged : {true, false}) {
        hostcmd::setRunsAsRootOverride(privileged);
        // Taken after the override is set, since the prefix depends on it. In the second round
        // each value passes through sudo on its way and must still arrive unchanged.
        const std::string prefix = *hostcmd::privilegePrefix();
        for (const auto& v : values()) {
            SCOPED_TRACE(v);
            Sandbox::clearCalls();
            std::string out;
            EXPECT_TRUE(hostcmd::runCommand(prefix + "talvek-args " + hostcmd::shellQuote(v), &out));
            EXPECT_TRUE(hostcmd::runCommand(prefix + "talvek-args " + hostcmd::shellQuote(v), nullptr));
            EXPECT_TRUE(hostcmd::runWithInput(prefix + "talvek-args " + hostcmd::shellQuote(v), "input"));
            // One call for each way to run a command: output captured, output dropped, and input
            // supplied.
            EXPECT_EQ(Sandbox::calls("talvek-args"), (Calls(3, {"talvek-args", v})));
        }
    }
}

TEST_F(InjectionInside, InterfaceNamesReachIpAsOneArgumentOrAreRefused) {
    for (const auto& v : values()) {
        SCOPED_TRACE(v);
        Sandbox::clearCalls();
        std::string err;
        EXPECT_FALSE(EthernetDevice::changeIpAddress(v, "10.1.2.3", true, &err));
        if (hostnet::isValidInterfaceName(v)) {
            // A valid name ("#x"): ip gets it whole and finds no such device.
            ASSERT_FALSE(Sandbox::calls("ip").empty());
            // The call names no mask and there is no such device, and the address is applied as
            // /24.
            EXPECT_EQ(Sandbox::calls("ip")[0], (Sandbox::Call{"ip", "addr", "replace", "10.1.2.3/24", "dev", v}));
            // rfind with position 0 tests for a prefix, so the reason that follows the fixed part
            // is left open.
            EXPECT_EQ(err.rfind("failed to apply 10.1.2.3/24 to " + v, 0), 0u) << err;
        } else {
            EXPECT_EQ(err, "invalid interface name: " + v);
            EXPECT_TRUE(Sandbox::calls().empty());
        }
        EXPECT_FALSE(EthernetDevice::changeSubnet(v, "255.255.0.0", true, &err));
        // A failed change must not leave a detached command behind that would run later.
        EXPECT_TRUE(Sandbox::calls("setsid").empty());
    }
}

TEST_F(InjectionInside, ZoneNamesAreRefusedBeforeAnyCommand) {
    for (const auto& v : values()) {
        SCOPED_TRACE(v);
        // The database has at least one real zone, so a refusal does not come from an empty
        // folder.
        ASSERT_TRUE(writeFile(hostFile("/usr/share/zoneinfo/UTC"), "TZif"));
        Sandbox::clearCalls();
        std::string err;
        EXPECT_FALSE(EthernetDevice::changeTimezone(v, &err));
        // Either refusal will do, since the check of the form and the look-up in the database both
        // come before any command.
        EXPECT_TRUE(err == "invalid timezone name" || err == "unknown timezone " + v) << err;
        EXPECT_TRUE(Sandbox::calls().empty());
    }
}

TEST_F(InjectionInside, HostPathsAreQuotedToo) {
    // A host root with every awkward character still receives the files, through sudo as well.
    const std::string root = std::string(Sandbox::kDir) + "/r'o o$(touch " + marker() + ")`x`;\\";
    std::filesystem::create_directories(root + "/usr/local/sbin");
    std::filesystem::create_directories(root + "/etc/systemd/system");
    std::filesystem::create_directories(root + "/etc/NetworkManager/dispatcher.d");
    // From here the host files lie below this root. Put into a shell command without quotes, the
    // path would break at its space or run the touch.
    hostcmd::setHostRoot(root);
    for (bool privileged : {true, false}) {
        hostcmd::setRunsAsRootOverride(privileged);
        // The second round has to write the script again through sudo, instead of finding the one
        // from the first.
        std::filesystem::remove(root + hostnet::kScriptPath);
        std::string err;
        // The script runs the real ip of this namespace; with no conflicts it only prints the rules.
        EXPECT_TRUE(EthernetDevice::fixSubnetConflict(&err)) << err;
        EXPECT_EQ(readFile(root + hostnet::kScriptPath), hostnet::subnetSplitScript());
        EXPECT_EQ(modeOf(root + hostnet::kScriptPath), 0755u);
        EXPECT_EQ(readFile(root + hostnet::kHookPath), hostnet::subnetSplitHook());
        EXPECT_EQ(readFile(root + hostnet::kUnitPath), hostnet::subnetSplitUnit());
    }
}

}  // namespace
