// Static addressing for real: the test's own network namespace holds veth pairs, the real ip tool
// changes their addresses (through a recording wrapper), host files live under the sandbox's host
// root, and nmcli, sudo and the rest are fakes.
#include <gtest/gtest.h>

#include "HostSandbox.h"
#include "network/EthernetDevice.h"
#include "network/InterfaceSettings.h"

using namespace hostnet_test;
using network_test::sh;
using Calls = std::vector<Sandbox::Call>;

namespace {

// The AddressingInside tests change live addresses and mount files, so they are started from here
// by name pattern. A new test in that fixture matches the pattern without being listed.
TEST(Addressing, RunsInItsOwnNamespaces) { runInSandbox("AddressingInside.*"); }

// Expected files are compared byte for byte, so the wording and the line feed here must match the
// generated text exactly.
const std::string kManagedHeader = "# Managed by Talvek - regenerated on every address change.\n";

std::string stanza(const std::string& name, const std::string& ip, const std::string& network, const std::string& mask,
                   const std::string& broadcast) {
    return kManagedHeader + "iface " + name + " inet static\n        address " + ip + "\n        network " + network +
           "\n        netmask " + mask + "\n        broadcast " + broadcast + "\n";
}

// IPv4 addresses of an interface as the kernel has them.
std::vector<std::string> addresses(const std::string& name) {
    std::vector<std::string> out;
    FILE* p = ::popen(
        (std::string(Sandbox::kDir) + "/real-ip -o -4 addr show dev " + name + " | awk '{print $4}'").c_str(), "r");
    char line[128];
    // If the pipe could not be opened the result is an empty list, which looks the same as an
    // interface without addresses.
    while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) {
        std::string s = line;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        out.push_back(s);
    }
    if (p != nullptr) ::pclose(p);
    return out;
}

// The links are opened once and shared by the tests, while addresses, host files and recorded
// calls are put back to a known state before each one. Tests therefore do not depend on the order
// they run in.
class AddressingInside : public SandboxTest {
protected:
    static void SetUpTestSuite() {
        // Without this guard the links would be created in whatever network namespace the process
        // happens to run in.
        if (!insideSandbox() || !sandboxProblem().empty()) return;
        links.open(2);
    }
    static void TearDownTestSuite() { links.close(); }
    void SetUp() override {
        SandboxTest::SetUp();
        // A skip or failure in the base SetUp returns only from that function, so the skip has to
        // be checked here before any address is touched.
        if (IsSkipped()) return;
        ASSERT_TRUE(links.ready());
        ASSERT_TRUE(sh("ip addr flush dev gw0 && ip addr flush dev gw1 && ip addr add 192.168.7.1/24 dev gw0"));
        // The dhcp stanza has an option line of its own, which must go when the stanza is
        // replaced. The comment, the allow-hotplug line and the stanza of the other interface must
        // survive.
        original =
            "# The primary network interface\nallow-hotplug gw0\niface gw0 inet dhcp\n    hostname gw\n\n"
            "iface gw1 inet manual\n";
        ASSERT_TRUE(writeFile(hostFile("/etc/network/interfaces"), original, 0640));
        // A leftover drop-in for gw0, there so that tests can see a successful change remove it.
        ASSERT_TRUE(writeFile(hostFile("/etc/network/interfaces.d/talvek-gw0"), "stale\n"));
        // Comes last, so that the ip commands of this setup do not show up in the lists the tests
        // compare.
        Sandbox::clearCalls();
    }
    static inline network_test::PeerLinks links;
    std::string original;
    // The tool's path as the code under test resolves it, needed because the sudo calls name the
    // tool by this path and not as plain "ip".
    const std::string ip = hostnet::ipTool();
};

TEST_F(AddressingInside, NewAddressIsAppliedSecondaryRemovedAndFileRewrittenWithItsMode) {
    ASSERT_TRUE(sh("ip addr add 10.0.0.5/8 dev gw0"));
    Sandbox::clearCalls();
    // Preset so that a success which writes to the error text would be noticed.
    std::string err = "untouched";
    ASSERT_TRUE(EthernetDevice::changeIpAddress("gw0", "192.168.7.50", false, &err)) << err;
    EXPECT_EQ(err, "untouched");
    EXPECT_EQ(addresses("gw0"), (std::vector<std::string>{"192.168.7.50/24"}));
    EXPECT_EQ(Sandbox::calls(), (Calls{
                                    {"ip", "addr", "replace", "192.168.7.50/24", "dev", "gw0"},
                                    {"ip", "link", "set", "gw0", "up"},
                                    {"ip", "addr", "del", "192.168.7.1/24", "dev", "gw0"},
                                    {"ip", "addr", "del", "10.0.0.5/8", "dev", "gw0"},
                                    // The old primary took the new address of its subnet with it.
                                    {"ip", "addr", "replace", "192.168.7.50/24", "dev", "gw0"},
                                    {"nmcli", "connection", "reload"},
                                }));
    // The dhcp stanza is gone together with its hostname option. No "auto gw0" is added, since
    // allow-hotplug already names the interface; compare gw1 in
    // InterfaceWithoutAddressGetsTheDefaultMask, which gains an auto line.
    const std::string first = "# The primary network interface\nallow-hotplug gw0\n" +
                              stanza("gw0", "192.168.7.50", "192.168.7.0", "255.255.255.0", "192.168.7.255") +
                              "\niface gw1 inet manual\n";
    EXPECT_EQ(readFile(hostFile("/etc/network/interfaces")), first);
    EXPECT_EQ(modeOf(hostFile("/etc/network/interfaces")), 0640u) << "the file keeps its mode";
    EXPECT_EQ(readFile(hostFile("/etc/network/interfaces.talvek-orig")), original);
    EXPECT_FALSE(std::filesystem::exists(hostFile("/etc/network/interfaces.d/talvek-gw0")));
    EXPECT_FALSE(std::filesystem::exists(hostFile("/etc/network/interfaces.talvek-tmp")));

    // The same address again still rewrites the file and sweeps a second address; the backup stays.
    ASSERT_TRUE(sh("ip addr add 10.0.0.6/24 dev gw0"));
    ASSERT_TRUE(EthernetDevice::changeIpAddress("gw0", "192.168.7.50", false, &err)) << err;
    EXPECT_EQ(addresses("gw0"), (std::vector<std::string>{"192.168.7.50/24"}));
    EXPECT_EQ(readFile(hostFile("/etc/network/interfaces")), first);
    ASSERT_TRUE(EthernetDevice::changeSubnet("gw0", "255.255.0.0", false, &err)) << err;
    EXPECT_EQ(addresses("gw0"), (std::vector<std::string>{"192.168.7.50/16"}));
    EXPECT_EQ(readFile(hostFile("/etc/network/interfaces")),
              "# The primary network interface\nallow-hotplug gw0\n" +
                  stanza("gw0", "192.168.7.50", "192.168.0.0", "255.255.0.0", "192.168.255.255") +
                  "\niface gw1 inet manual\n");
    EXPECT_EQ(readFile(hostFile("/etc/network/interfaces.talvek-orig")), original) << "the backup is made once";
}

TEST_F(AddressingInside, LeadingZerosAreNormalisedSoTheNewAddressStays) {
    std::string err;
    // Read as decimal the last octet "010" is 10; read as octal it would be 8. The applied
    // address, the recorded command and the file must agree on 10.
    ASSERT_TRUE(EthernetDevice::changeIpAddress("gw0", "192.168.007.010", false, &err)) << err;
    EXPECT_EQ(addresses("gw0"), (std::vector<std::string>{"192.168.7.10/24"}));
    EXPECT_EQ(Sandbox::calls("ip")[0], (Sandbox::Call{"ip", "addr", "replace", "192.168.7.10/24", "dev", "gw0"}));
    EXPECT_NE(readFile(hostFile("/etc/network/interfaces")).find("        address 192.168.7.10\n"), std::string::npos);
    // "010" is octal to iproute2: unnormalised, 010.0.0.1 would have become 8.0.0.1.
    ASSERT_TRUE(EthernetDevice::changeIpAddress("gw0", "010.000.000.001", false, &err)) << err;
    EXPECT_EQ(addresses("gw0"), (std::vector<std::string>{"10.0.0.1/24"}));
    ASSERT_TRUE(EthernetDevice::changeSubnet("gw0", "255.255.255.000", false, &err)) << err;
    EXPECT_EQ(addresses("gw0"), (std::vector<std::string>{"10.0.0.1/24"}));
}

TEST_F(AddressingInside, InterfaceWithoutAddressGetsTheDefaultMask) {
    std::string err;
    ASSERT_TRUE(EthernetDevice::changeIpAddress("gw1", "172.16.9.9", false, &err)) << err;
    EXPECT_EQ(addresses("gw1"), (std::vector<std::string>{"172.16.9.9/24"}));
    // gw1 had neither an auto nor an allow-hotplug line, so "auto gw1" is appended after its
    // stanza. The dhcp stanza of gw0 stays as it was.
    EXPECT_EQ(readFile(hostFile("/etc/network/interfaces")),
              "# The primary network interface\nallow-hotplug gw0\niface gw0 inet dhcp\n    hostname gw\n\n" +
                  stanza("gw1", "172.16.9.9", "172.16.9.0", "255.255.255.0", "172.16.9.255") + "auto gw1\n");
}

TEST_F(AddressingInside, TheRebootOfAChangeGoesThroughTheGate) {
    // The service's gate stops polling and drains before it hands the reboot on; this one records and decides.
    struct Case {
        // A gate that answers false makes the whole change return false, although the address has
        // already been applied. Without restart the gate is not asked, so its answer has no
        // effect: the last row has gateSays false and still expects true.
        bool subnet, restart, gateSays;
        int gateCalls;
        bool result;
    } cases[] = {
        {false, true, true, 1, true},  {true, true, true, 1, true},   {false, true, false, 1, false},
        {false, false, true, 0, true}, {true, false, false, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.subnet) + std::to_string(c.restart) + std::to_string(c.gateSays));
        int gateCalls = 0;
        // The reboot function handed to the gate is deliberately not called, so the test can count
        // requests without starting a reboot.
        EthernetDevice::setRebootGate([&](const std::function<bool()>&) {
            ++gateCalls;
            EXPECT_FALSE(Sandbox::calls("ip").empty()) << "the gate runs after the address is applied";
            return c.gateSays;
        });
        // Addresses carry over from case to case, but the calls are cleared so that the check
        // inside the gate sees commands of this case alone.
        Sandbox::clearCalls();
        std::string err;
        const bool ok = c.subnet ? EthernetDevice::changeSubnet("gw0", "255.255.0.0", c.restart, &err)
                                 : EthernetDevice::changeIpAddress("gw0", "192.168.7.50", c.restart, &err);
        // The gate holds references to locals of this loop pass, so it must be removed before they
        // go out of scope.
        EthernetDevice::setRebootGate({});
        EXPECT_EQ(ok, c.result) << err;
        EXPECT_EQ(gateCalls, c.gateCalls);
        EXPECT_TRUE(Sandbox::calls("setsid").empty()) << "only the gate hands the reboot on";
    }
}

TEST_F(AddressingInside, ListingAndConfig) {
    ASSERT_TRUE(sh("ip addr add 10.1.0.1/16 dev gw0 && ip addr add 10.2.0.1/30 dev gw1"));
    // The list is exact, so the loopback interface, which a network namespace has as well, must be
    // left out.
    EXPECT_EQ(EthernetDevice::getInterfaceNames(), (std::vector<std::string>{"gw0", "gw1"}));
    std::string addr = "x", mask = "y";
    ASSERT_TRUE(EthernetDevice::getInterfaceConfig("gw0", &addr, &mask));
    EXPECT_EQ(addr + " " + mask, "192.168.7.1 255.255.255.0") << "the first address";
    // Either output may be null, and the next call but one passes null for both; the result then
    // just tells whether the interface has an address.
    ASSERT_TRUE(EthernetDevice::getInterfaceConfig("gw1", &addr, nullptr));
    EXPECT_EQ(addr, "10.2.0.1");
    EXPECT_TRUE(EthernetDevice::getInterfaceConfig("gw1", nullptr, nullptr));
    addr = "kept";
    // "gw" is a prefix of both real names and must not match either. A failed lookup leaves the
    // outputs as they were.
    EXPECT_FALSE(EthernetDevice::getInterfaceConfig("gw", &addr, &mask)) << "names match exactly";
    EXPECT_FALSE(EthernetDevice::getInterfaceConfig("lo0", &addr, &mask));
    EXPECT_EQ(addr, "kept");
}

TEST_F(AddressingInside, Refusals) {
    struct Case {
        bool subnet;
        std::string name, value, error;
    };
    const std::vector<Case> cases = {
        {false, " gw0", "192.168.7.5", "invalid interface name:  gw0"},
        {false, "gw0;x", "192.168.7.5", "invalid interface name: gw0;x"},
        {false, std::string(129, 'g'), "192.168.7.5", "invalid interface name: " + std::string(129, 'g')},
        {false, "gw0", "0.0.0.0", "invalid IPv4 address: 0.0.0.0"},
        {false, "gw0", "192.168.7", "invalid IPv4 address: 192.168.7"},
        {false, "gw0", "192.168.7.5 ", "invalid IPv4 address: 192.168.7.5 "},
        {true, "gw0", "255.0.255.0", "invalid subnet mask: 255.0.255.0"},
        {true, "gw0", "255.255.255.255", "invalid subnet mask: 255.255.255.255"},
        {true, "gw1", "255.255.0.0", "could not read the current IPv4 address of gw1"},
        {false, "nosuch0", "1.2.3.4", "failed to apply 1.2.3.4/24 to nosuch0: Cannot find device \"nosuch0\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.value);
        Sandbox::clearCalls();
        std::string err;
        // Restart is true in these calls, so a reboot wrongly requested after a failure would show
        // up as a setsid call.
        bool ok = c.subnet ? EthernetDevice::changeSubnet(c.name, c.value, true, &err)
                           : EthernetDevice::changeIpAddress(c.name, c.value, true, &err);
        EXPECT_FALSE(ok);
        EXPECT_EQ(err, c.error);
        EXPECT_EQ(readFile(hostFile("/etc/network/interfaces")), original);
        // The backup belongs to the file step, so a change that fails earlier must not create one.
        EXPECT_FALSE(std::filesystem::exists(hostFile("/etc/network/interfaces.talvek-orig")));
        EXPECT_LE(Sandbox::calls().size(), 1u) << "at most the failed address command ran";
        EXPECT_TRUE(Sandbox::calls("setsid").empty()) << "no reboot after a failure";
    }
    EXPECT_EQ(addresses("gw0"), (std::vector<std::string>{"192.168.7.1/24"}));
    EXPECT_FALSE(EthernetDevice::changeIpAddress("gw0", "bad", false, nullptr)) << "a null error text is allowed";
}

TEST_F(AddressingInside, UnreadableOrUnwritableFileLeavesTheLiveAddressChanged) {
    std::string err;
    // The address is applied before the file is read, so a missing file gives a failure with the
    // new address already live.
    std::filesystem::remove(hostFile("/etc/network/interfaces"));
    EXPECT_FALSE(EthernetDevice::changeIpAddress("gw0", "192.168.7.20", false, &err));
    EXPECT_EQ(err, "address applied but /etc/network/interfaces is unreadable");
    EXPECT_EQ(addresses("gw0"), (std::vector<std::string>{"192.168.7.20/24"}));

    ASSERT_TRUE(writeFile(hostFile("/etc/network/interfaces"), original));
    // A mount point cannot be renamed over (EBUSY): the file stays readable, its replacement cannot land.
    // The mount is in the sandbox's own mount namespace.
    const std::string file = hostFile("/etc/network/interfaces");
    ASSERT_TRUE(sh("mount --bind '" + file + "' '" + file + "'"));
    EXPECT_FALSE(EthernetDevice::changeIpAddress("gw0", "192.168.7.21", false, &err));
    EXPECT_TRUE(sh("umount '" + file + "'"));
    EXPECT_EQ(err, "address applied but writing /etc/network/interfaces failed");
    EXPECT_EQ(addresses("gw0"), (std::vector<std::string>{"192.168.7.21/24"}));
    EXPECT_EQ(readFile(hostFile("/etc/network/interfaces")), original);
    // Scans the whole folder rather than one name, because the backup is also written through a
    // temporary file.
    for (const auto& e : std::filesystem::directory_iterator(hostFile("/etc/network")))
        EXPECT_EQ(e.path().string().find(".talvek-tmp"), std::string::npos) << "left behind: " << e.path();
    // The calls have not been cleared since SetUp, so this covers the unreadable file above as
    // well.
    EXPECT_TRUE(Sandbox::calls("nmcli").empty()) << "no reload after a failed write";
}

TEST_F(AddressingInside, WithoutRootEveryStepGoesThroughSudo) {
    // Makes the code take its sudo path even though the test itself has the rights to change
    // addresses.
    hostcmd::setRunsAsRootOverride(false);
    std::string err;
    ASSERT_TRUE(EthernetDevice::changeIpAddress("gw0", "192.168.7.30", false, &err)) << err;
    EXPECT_EQ(addresses("gw0"), (std::vector<std::string>{"192.168.7.30/24"}));
    const std::string file = hostFile("/etc/network/interfaces");
    const std::string backup = file + ".talvek-orig";
    // The first call only probes whether sudo works without a password. Each file is written to a
    // temporary name, synced, moved into place, and then its folder is synced. The backup is
    // complete before the original is replaced, and the mode is copied to the temporary file
    // before the move, so the file never appears with a wrong mode. The stale drop-in goes after
    // the new file is in place, and the reload comes last.
    EXPECT_EQ(Sandbox::calls("sudo"), (Calls{
                                          {"sudo", "-n", "true"},
                                          {"sudo", "-n", ip, "addr", "replace", "192.168.7.30/24", "dev", "gw0"},
                                          {"sudo", "-n", ip, "link", "set", "gw0", "up"},
                                          {"sudo", "-n", ip, "addr", "del", "192.168.7.1/24", "dev", "gw0"},
                                          {"sudo", "-n", ip, "addr", "replace", "192.168.7.30/24", "dev", "gw0"},
                                          {"sudo", "-n", "tee", backup + ".talvek-tmp"},
                                          {"sudo", "-n", "sync", backup + ".talvek-tmp"},
                                          {"sudo", "-n", "mv", backup + ".talvek-tmp", backup},
                                          {"sudo", "-n", "sync", hostFile("/etc/network")},
                                          {"sudo", "-n", "tee", file + ".talvek-tmp"},
                                          {"sudo", "-n", "chmod", "--reference=" + file, file + ".talvek-tmp"},
                                          {"sudo", "-n", "sync", file + ".talvek-tmp"},
                                          {"sudo", "-n", "mv", file + ".talvek-tmp", file},
                                          {"sudo", "-n", "sync", hostFile("/etc/network")},
                                          {"sudo", "-n", "rm", "-f", hostFile("/etc/network/interfaces.d/talvek-gw0")},
                                          {"sudo", "-n", "nmcli", "connection", "reload"},
                                      }));
    EXPECT_EQ(readFile(backup), original);
    EXPECT_NE(readFile(file).find("        address 192.168.7.30\n"), std::string::npos);
    EXPECT_EQ(modeOf(file), 0640u);
    EXPECT_FALSE(std::filesystem::exists(hostFile("/etc/network/interfaces.d/talvek-gw0")));

    // No passwordless sudo: refused before anything runs.
    Sandbox::setResult("sudo", 1);
    Sandbox::clearCalls();
    EXPECT_FALSE(EthernetDevice::changeIpAddress("gw0", "192.168.7.31", true, &err));
    EXPECT_EQ(err, hostnet::kNeedsRootAddress);
    // The probe is the one command recorded: the failure is found before the address changes,
    // unlike the file errors, which leave the new address live.
    EXPECT_EQ(Sandbox::calls(), (Calls{{"sudo", "-n", "true"}}));
    EXPECT_EQ(addresses("gw0"), (std::vector<std::string>{"192.168.7.30/24"}));
}

TEST_F(AddressingInside, AFailedWriteThroughSudoLeavesNoTemporaryFile) {
    hostcmd::setRunsAsRootOverride(false);
    std::string err;
    // tee cannot create a file below a missing folder; the write fails and the rest is cleaned up.
    EXPECT_FALSE(hostnet::writeSystemFile("/etc/nowhere/file", "x\n", "sudo -n ", &err));
    EXPECT_EQ(err, "address applied but writing /etc/nowhere/file failed");
    const std::string temp = hostFile("/etc/nowhere/file.talvek-tmp");
    // After the failed tee there is no chmod, sync or mv, just the removal. The -f matters because
    // the temporary file may never have been created, as here.
    EXPECT_EQ(Sandbox::calls("sudo"), (Calls{{"sudo", "-n", "tee", temp}, {"sudo", "-n", "rm", "-f", temp}}));
}

}  // namespace
