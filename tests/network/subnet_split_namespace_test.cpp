// Overlapping subnets for real: two veth interfaces of the test's network namespace on one subnet,
// a third with a dotted name on its own; the installed script runs with the real ip and sysctl.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "HostSandbox.h"
#include "network/EthernetDevice.h"
#include "network/InterfaceSettings.h"

using namespace hostnet_test;
using network_test::Lab;
using network_test::sh;
using Calls = std::vector<Sandbox::Call>;

namespace {

// The filter names the fixture below, so renaming the fixture means changing it here too, or its
// tests would not be selected.
TEST(SubnetSplit, RunsInItsOwnNamespaces) { runInSandbox("SubnetSplitInside.*"); }

// Returns what the command printed on stdout. The exit status is dropped and a failed popen gives
// an empty string, so a failing command shows only as text that differs from the expected.
std::string output(const std::string& command) {
    std::string out;
    FILE* p = ::popen((std::string(Sandbox::kDir) + "/real-ip " + command).c_str(), "r");
    char buf[256];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (p != nullptr) ::pclose(p);
    return out;
}

// The search goes on one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string sysctl(const std::string& name, const std::string& key) {
    // The interface name is a folder of its own in this path, so vl.100 works as it stands; in a
    // dotted sysctl key its dot would be taken for a separator.
    std::string v = readFile("/proc/sys/net/ipv4/conf/" + name + "/" + key);
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
}

class SubnetSplitInside : public SandboxTest {
protected:
    static void SetUpTestSuite() {
        // The suite setup also runs when the tests themselves are going to skip, so it must leave
        // before it creates interfaces outside the sandbox.
        if (!insideSandbox() || !sandboxProblem().empty()) return;
        lab = std::make_unique<Lab>();
        int a = lab->addNamespace();
        int b = lab->addNamespace();
        // The chain stops at the first step that fails and leaves linked false, which SetUp turns
        // into a failure of the test. Only sa gets a default route, so only its table has a
        // gateway later.
        linked = lab->link("sa", a, "pa") && lab->link("sb", b, "pb") && lab->link("vl.100", b, "pc") &&
                 sh("ip addr add 192.168.50.10/24 dev sa && ip addr add 192.168.50.20/24 dev sb && "
                    "ip addr add 10.9.0.1/24 dev vl.100 && ip route add default via 192.168.50.1 dev sa");
    }
    static void TearDownTestSuite() { lab.reset(); }
    void SetUp() override {
        SandboxTest::SetUp();
        // A skip in the base SetUp returns from that function only, so it has to be looked for
        // here before any rule is deleted.
        if (IsSkipped()) return;
        ASSERT_TRUE(linked);
        // Each test starts without the rules and tables of an earlier run.
        sh("while ip rule del priority 1000 2>/dev/null; do :; done; while ip rule del priority 1001 2>/dev/null; "
           "do :; done; while ip rule del priority 1002 2>/dev/null; do :; done; ip route flush table 100 2>/dev/null; "
           "ip route flush table 101 2>/dev/null; ip route flush table 102 2>/dev/null; true");
        // One test removes this folder, so it is made again for the next. The log is cleared last,
        // so that nothing logged during the preparation counts as a call of the test.
        std::filesystem::create_directories(hostFile(hostnet::kHookDirectory));
        Sandbox::clearCalls();
    }
    static std::unique_ptr<Lab> lab;
    static bool linked;
};
std::unique_ptr<Lab> SubnetSplitInside::lab;
bool SubnetSplitInside::linked = false;

TEST_F(SubnetSplitInside, ConflictsAreFoundAndTheFixGivesEachInterfaceItsOwnTable) {
    auto conflicts = EthernetDevice::subnetConflicts();
    ASSERT_EQ(conflicts.size(), 1u);
    // Both addresses masked with /24 give this network; vl.100 is alone in its own and is not
    // listed.
    EXPECT_EQ(conflicts[0].subnet, "192.168.50.0/24");
    EXPECT_EQ(conflicts[0].interfaces, (std::vector<std::string>{"sa", "sb"}));
    EXPECT_EQ(conflicts[0].addresses, (std::vector<std::string>{"192.168.50.10", "192.168.50.20"}));
    EXPECT_FALSE(EthernetDevice::sourceRoutingActive());
    // One call for two queries: finding the conflicts ran no logged tool, and the check for active
    // rules ran a single listing.
    EXPECT_EQ(Sandbox::calls(), (Calls{{"ip", "-4", "rule", "show"}}));

    Sandbox::clearCalls();
    // The preset text shows that a successful fix leaves the error string as it was.
    std::string err = "untouched";
    ASSERT_TRUE(EthernetDevice::fixSubnetConflict(&err)) << err;
    EXPECT_EQ(err, "untouched");
    EXPECT_EQ(readFile(hostFile(hostnet::kScriptPath)), hostnet::subnetSplitScript());
    EXPECT_EQ(modeOf(hostFile(hostnet::kScriptPath)), 0755u);
    EXPECT_EQ(readFile(hostFile(hostnet::kHookPath)), hostnet::subnetSplitHook());
    EXPECT_EQ(modeOf(hostFile(hostnet::kHookPath)), 0755u);
    EXPECT_EQ(readFile(hostFile(hostnet::kUnitPath)), hostnet::subnetSplitUnit());
    // The reload comes first, so that systemd knows the unit file just written. The unit is
    // enabled but not started.
    EXPECT_EQ(Sandbox::calls("systemctl"),
              (Calls{{"systemctl", "daemon-reload"}, {"systemctl", "enable", "talvek-subnet-split.service"}}));

    // Priority and table number rise together: sa has 1000 and 100, sb 1001 and 101, vl.100 1002
    // and 102. The last one gets its table although it conflicts with nothing.
    const std::string rules = output("-4 rule show");
    EXPECT_NE(rules.find("1000:\tfrom 192.168.50.10 lookup 100"), std::string::npos) << rules;
    EXPECT_NE(rules.find("1001:\tfrom 192.168.50.20 lookup 101"), std::string::npos) << rules;
    EXPECT_NE(rules.find("1002:\tfrom 10.9.0.1 lookup 102"), std::string::npos) << rules;
    // The comparison is exact, including the space that ip prints before each line end.
    EXPECT_EQ(output("-4 route show table 100"),
              "default via 192.168.50.1 dev sa \n192.168.50.0/24 dev sa scope link src 192.168.50.10 \n");
    EXPECT_EQ(output("-4 route show table 101"), "192.168.50.0/24 dev sb scope link src 192.168.50.20 \n");
    EXPECT_EQ(output("-4 route show table 102"), "10.9.0.0/24 dev vl.100 scope link src 10.9.0.1 \n");
    for (const std::string name : {"sa", "sb", "vl.100"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(sysctl(name, "arp_ignore"), "1");
        EXPECT_EQ(sysctl(name, "arp_announce"), "2");
        EXPECT_EQ(sysctl(name, "rp_filter"), "2");
    }
    // For rp_filter the kernel takes the higher of the all value and the interface's own, so the 2
    // on each interface works while all stays at 0.
    EXPECT_EQ(sysctl("all", "rp_filter"), "0") << "the all value is left alone";
    EXPECT_TRUE(EthernetDevice::sourceRoutingActive());

    // Again: the same rules and tables, nothing doubled.
    ASSERT_TRUE(EthernetDevice::fixSubnetConflict(&err)) << err;
    EXPECT_EQ(output("-4 rule show"), rules);
    EXPECT_EQ(count(output("-4 rule show"), "from 192.168.50.10 lookup"), 1u);
    // Two line ends: the default route and the subnet route.
    EXPECT_EQ(count(output("-4 route show table 100"), "\n"), 2u);
}

TEST_F(SubnetSplitInside, RoutingStateLooksForEveryAddressWithItsOwnRule) {
    // A rule from 192.168.50.100 does not count for 192.168.50.10.
    ASSERT_TRUE(
        sh("ip rule add from 192.168.50.100 lookup 101 priority 1000 && "
           "ip rule add from 192.168.50.20 lookup 101 priority 1001"));
    EXPECT_FALSE(EthernetDevice::sourceRoutingActive());
    ASSERT_TRUE(sh("ip rule add from 192.168.50.10 lookup 100 priority 1002"));
    EXPECT_TRUE(EthernetDevice::sourceRoutingActive());
    ASSERT_TRUE(sh("ip rule del from 192.168.50.100 priority 1000"));
    // The rule listing cannot run: not active.
    Sandbox::setResult("ip", 1);
    // The rules for both addresses are still in the kernel, so false can come only from the failed
    // listing.
    EXPECT_FALSE(EthernetDevice::sourceRoutingActive());
}

TEST_F(SubnetSplitInside, NoConflictNeedsNoRuleListing) {
    ASSERT_TRUE(sh("ip addr del 192.168.50.20/24 dev sb && ip addr add 192.168.51.20/24 dev sb"));
    Sandbox::clearCalls();
    EXPECT_TRUE(EthernetDevice::subnetConflicts().empty());
    // With no conflict the answer is true without a look at the rules, so true does not prove that
    // any rule exists.
    EXPECT_TRUE(EthernetDevice::sourceRoutingActive());
    EXPECT_TRUE(Sandbox::calls().empty());
    // 10.0.0.0/8 and 10.1.0.0/16 overlap but are not the same network; a /32 never conflicts.
    ASSERT_TRUE(sh("ip addr flush dev sb && ip addr add 10.1.0.2/16 dev sb && ip addr add 10.2.0.3/32 dev sa"));
    // The /8 of vl.100 contains the /16 of sb, so a test for containment instead of equal networks
    // would report a conflict.
    ASSERT_TRUE(sh("ip addr flush dev vl.100 && ip addr add 10.0.0.9/8 dev vl.100"));
    EXPECT_TRUE(EthernetDevice::subnetConflicts().empty());
    ASSERT_TRUE(
        sh("ip addr flush dev sb && ip addr flush dev vl.100 && ip addr del 10.2.0.3/32 dev sa && "
           "ip addr add 192.168.50.20/24 dev sb && ip addr add 10.9.0.1/24 dev vl.100"));
}

TEST_F(SubnetSplitInside, WithoutDispatcherFolderOnlyScriptAndUnit) {
    // Without this tree the fix still succeeds: it leaves out the hook and does not create a
    // folder for it.
    std::filesystem::remove_all(hostFile("/etc/NetworkManager"));
    std::string err;
    ASSERT_TRUE(EthernetDevice::fixSubnetConflict(&err)) << err;
    EXPECT_TRUE(std::filesystem::exists(hostFile(hostnet::kScriptPath)));
    EXPECT_TRUE(std::filesystem::exists(hostFile(hostnet::kUnitPath)));
    EXPECT_FALSE(std::filesystem::exists(hostFile(hostnet::kHookDirectory)));
}

TEST_F(SubnetSplitInside, Failures) {
    std::string err;
    // The script itself fails: its output is the error, or the fixed text when it printed nothing.
    Sandbox::setResult("ip", 1, "RTNETLINK answers: Operation not permitted\n");
    EXPECT_FALSE(EthernetDevice::fixSubnetConflict(&err));
    // Every failing ip call of the script printed the line; the last one is the rule listing.
    ASSERT_FALSE(err.empty());
    // Only the last line end is cut; those between the repeated lines stay.
    EXPECT_NE(err.back(), '\n');
    // Steps by 43 characters, a line with its newline, and compares the 42 before the newline. The
    // last line has lost its newline, so n lines are 43n - 1 characters long and the loop ends
    // after the last one.
    for (std::size_t at = 0; at < err.size(); at += std::string("RTNETLINK answers: Operation not permitted\n").size())
        EXPECT_EQ(err.compare(at, 42, "RTNETLINK answers: Operation not permitted"), 0) << err;
    Sandbox::setResult("ip", 1, "");
    EXPECT_FALSE(EthernetDevice::fixSubnetConflict(&err));
    EXPECT_EQ(err, "could not apply the routing rules");
    Sandbox::clearResult("ip");

    // The script cannot be written: nothing else is tried.
    std::filesystem::remove_all(hostFile("/usr/local/sbin"));
    // Removes any unit left by the fixes above, so that its absence afterwards shows that this
    // call stopped before writing it.
    std::filesystem::remove(hostFile(hostnet::kUnitPath));
    Sandbox::clearCalls();
    EXPECT_FALSE(EthernetDevice::fixSubnetConflict(&err));
    EXPECT_EQ(err, "could not write /usr/local/sbin/talvek-subnet-split");
    EXPECT_TRUE(Sandbox::calls().empty());
    EXPECT_FALSE(std::filesystem::exists(hostFile(hostnet::kUnitPath)));

    // Neither root nor passwordless sudo.
    std::filesystem::create_directories(hostFile("/usr/local/sbin"));
    // The folder is back by now, so the refusal comes from the missing privilege and not from the
    // failed write above.
    hostcmd::setRunsAsRootOverride(false);
    Sandbox::setResult("sudo", 1);
    EXPECT_FALSE(EthernetDevice::fixSubnetConflict(&err));
    EXPECT_EQ(err, hostnet::kNeedsRootAddress);
    EXPECT_FALSE(std::filesystem::exists(hostFile(hostnet::kScriptPath)));
}

TEST_F(SubnetSplitInside, ThroughSudoTheScriptRunsPrivileged) {
    hostcmd::setRunsAsRootOverride(false);
    std::string err;
    ASSERT_TRUE(EthernetDevice::fixSubnetConflict(&err)) << err;
    const std::string script = hostFile(hostnet::kScriptPath);
    auto sudo = Sandbox::calls("sudo");
    auto has = [&](const Sandbox::Call& call) { return std::find(sudo.begin(), sudo.end(), call) != sudo.end(); };
    EXPECT_TRUE(has({"sudo", "-n", "chmod", "0755", script}));
    EXPECT_TRUE(has({"sudo", "-n", "chmod", "0755", hostFile(hostnet::kHookPath)}));
    EXPECT_TRUE(has({"sudo", "-n", "systemctl", "daemon-reload"}));
    EXPECT_TRUE(has({"sudo", "-n", "systemctl", "enable", "talvek-subnet-split.service"}));
    // The script's own run is the last privileged step, after it has been made executable and the
    // unit enabled.
    EXPECT_EQ(sudo.back(), (Sandbox::Call{"sudo", "-n", script}));
    EXPECT_EQ(modeOf(script), 0755u);
    EXPECT_TRUE(EthernetDevice::sourceRoutingActive());
}

TEST_F(SubnetSplitInside, TwoFixesAtOnceRunOneAfterTheOther) {
    // Through sudo every step is a process of its own, so the call log shows any interleaving.
    hostcmd::setRunsAsRootOverride(false);
    std::string errA, errB;
    // Once first, so that both runs below find the files in place and make the same calls.
    ASSERT_TRUE(EthernetDevice::fixSubnetConflict(&errA)) << errA;
    // Leaves just the calls of the two threads in the log, which the comparison of its halves
    // depends on.
    Sandbox::clearCalls();
    bool okA = false, okB = false;
    // Each thread has its own flag and error string, and both are read only after the joins, so
    // the test adds no race of its own.
    std::thread a([&] { okA = EthernetDevice::fixSubnetConflict(&errA); });
    std::thread b([&] { okB = EthernetDevice::fixSubnetConflict(&errB); });
    a.join();
    b.join();
    EXPECT_TRUE(okA) << errA;
    EXPECT_TRUE(okB) << errB;
    EXPECT_EQ(readFile(hostFile(hostnet::kScriptPath)), hostnet::subnetSplitScript());
    EXPECT_EQ(count(output("-4 rule show"), "from 192.168.50.20 lookup 101"), 1u);
    EXPECT_FALSE(std::filesystem::exists(hostFile(std::string(hostnet::kScriptPath) + ".talvek-tmp")));
    auto sudo = Sandbox::calls("sudo");
    ASSERT_EQ(sudo.size() % 2, 0u);
    // Two empty halves would be equal as well, so the log must first be shown to hold the steps.
    ASSERT_GT(sudo.size(), 10u);
    // Both runs make the same calls, so with 2n entries run one after the other, entry i equals
    // entry n + i. Interleaved runs would repeat steps within the first half.
    EXPECT_EQ(Calls(sudo.begin(), sudo.begin() + sudo.size() / 2), Calls(sudo.begin() + sudo.size() / 2, sudo.end()))
        << "the second fix started before the first ended";
}

TEST_F(SubnetSplitInside, TheHookRunsTheScriptOnlyForUpAndDhcpRenewal) {
    // The hook names the installed path; here it is pointed at a fake with the same arguments.
    std::string hook = hostnet::subnetSplitHook();
    const std::string installed = hostnet::kScriptPath;
    // If the hook did not name the installed path, find would return npos and replace would throw,
    // so the test cannot pass on an unchanged hook.
    hook.replace(hook.find(installed), installed.size(), "talvek-args");
    ASSERT_TRUE(writeFile(Sandbox::kDir + std::string("/hook"), hook, 0755));
    for (const std::string action : {"up", "dhcp4-change", "down", "pre-up", "dhcp6-change", ""})
        EXPECT_TRUE(sh(std::string(Sandbox::kDir) + "/hook eth0 " + network_test::shellQuote(action))) << action;
    // Six actions give two runs, for up and dhcp4-change. The script gets no arguments: the hook
    // does not hand on the interface or the action.
    EXPECT_EQ(Sandbox::calls("talvek-args"), (Calls{{"talvek-args"}, {"talvek-args"}}));
}

}  // namespace
