// Discovery on real interfaces: the test's own network namespace holds two local networks joined by
// veth pairs to device namespaces. One network carries three simulated devices (two whose product
// names the device table knows, one it does not) and has two local addresses, so every device
// answers twice; the other network is silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

#include "NamespaceLab.h"
#include "network/EthernetDevice.h"

using namespace network_test;

namespace {

// These names go to the simulators on their command line and are expected back unchanged, spaces
// and slash included.
const std::string kDrive = "PowerFlex 525 2P 480V";
const std::string kController = "1769-L32E/A LOGIX5332E";
const std::string kOther = "ACME Servo 9000";

// The outer test starts the DiscoveryInside tests within fresh namespaces. In an ordinary run
// those tests skip themselves, so their result is seen through this one.
TEST(DiscoveryNamespace, RunsInItsOwnNamespaces) { talvek_test::runInOwnNamespaces("DiscoveryInside.*"); }

// The network is built once and shared by all tests of the suite. A test that changes a route or
// the resolver must undo it, or the tests after it see a different network.
class DiscoveryInside : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Outside the namespaces nothing may be built, since the commands below would then act on
        // the host's own interfaces.
        if (!talvek_test::insideOwnNamespaces()) return;
        lab = std::make_unique<Lab>();
        int devices = lab->addNamespace();
        int silent = lab->addNamespace();
        ready =
            lab->link("gwa", devices, "deva") && lab->link("gwb", silent, "devb") &&
            sh("ip addr add 10.99.1.1/24 dev gwa && ip addr add 10.99.2.1/24 dev gwa && "
               "ip addr add 10.98.0.1/24 dev gwb") &&
            lab->inside(devices,
                        "ip addr add 10.99.1.10/24 dev deva && ip addr add 10.99.1.11/24 dev deva && "
                        "ip addr add 10.99.1.12/24 dev deva && ip route add 10.99.2.0/24 dev deva") &&
            lab->inside(silent, "ip addr add 10.98.0.2/24 dev devb") &&
            lab->simulator(devices,
                           {"--drive", "--no-tcp", "--bind", "10.99.1.10", "--udp-port", "44818", "--name", kDrive,
                            "--logix", "--no-tcp", "--bind", "10.99.1.11", "--udp-port", "44818", "--name", kController,
                            "--drive", "--no-tcp", "--bind", "10.99.1.12", "--udp-port", "44818", "--name", kOther},
                           3);
    }
    // The lab is released here and not left to static destruction at exit. When the suite was
    // skipped the pointer is null and reset does nothing.
    static void TearDownTestSuite() { lab.reset(); }
    void SetUp() override {
        if (!talvek_test::insideOwnNamespaces())
            GTEST_SKIP() << "runs inside the namespace that DiscoveryNamespace sets up";
        // A failed setup is reported here so that each test fails with the reason and none runs on
        // half a network.
        ASSERT_TRUE(ready) << "setting up the namespaces failed";
    }

    static std::unique_ptr<Lab> lab;
    static bool ready;
};
std::unique_ptr<Lab> DiscoveryInside::lab;
bool DiscoveryInside::ready = false;

// Makes comparisons independent of the order in which the devices answer. A set also hides
// duplicates, so a test that cares about them must check the size of the list as well.
std::set<std::pair<std::string, std::string>> asSet(const std::vector<DeviceData>& v) {
    std::set<std::pair<std::string, std::string>> s;
    for (const auto& d : v) s.insert({d.ipAddress, d.name});
    return s;
}

const std::set<std::pair<std::string, std::string>> kAll = {
    {"10.99.1.10", kDrive}, {"10.99.1.11", kController}, {"10.99.1.12", kOther}};

TEST_F(DiscoveryInside, InterfaceListHasEveryNonLoopbackAddressInSystemOrder) {
    auto list = EthernetDevice::getNetworkInterfaces();
    std::vector<std::string> addresses;
    for (const auto& d : list) addresses.push_back(d.ipAddress);
    EXPECT_EQ(addresses, (std::vector<std::string>{"10.99.1.1", "10.99.2.1", "10.98.0.1"}));
    for (const auto& d : list) EXPECT_EQ(d.name, "") << d.ipAddress << " has no PTR record here";
}

TEST_F(DiscoveryInside, AnswersOfBothLocalAddressesAreMergedAndTheSilentNetworkIsWaitedOut) {
    auto found = EthernetDevice::discoverDevices(1000);
    EXPECT_EQ(found.size(), 3u) << "each device is listed once although it answered on two local addresses";
    EXPECT_EQ(asSet(found), kAll);
}

TEST_F(DiscoveryInside, EachLocalAddressGetsItsOwnAnswers) {
    // Runs discovery from one local address at a time. In a merged result, an address that hears
    // nothing would go unnoticed behind the other one.
    auto from = [](const char* local) {
        return discovery::discoverFrom({{local, ""}}, 1000, "255.255.255.255", 44818, listenCapMs(1000));
    };
    EXPECT_EQ(asSet(from("10.99.1.1")), kAll);
    EXPECT_EQ(asSet(from("10.99.2.1")), kAll) << "the second address on the segment hears the same devices";
    EXPECT_TRUE(from("10.98.0.1").empty());
}

TEST_F(DiscoveryInside, UnicastQueryAndNameResolution) {
    EXPECT_EQ(EthernetDevice::listIdentityName("10.99.1.11", 1000), kController);
    // The device table does not know this name, yet it is returned as the device sent it.
    EXPECT_EQ(EthernetDevice::resolveDeviceName("10.99.1.12"), kOther);
    EXPECT_EQ(EthernetDevice::resolveDeviceName("10.98.0.2"), "") << "silent host without a PTR record";
    EXPECT_EQ(EthernetDevice::listIdentityName("10.98.0.2", 300), "");
}

TEST_F(DiscoveryInside, OutboundAddressFollowsTheDefaultRoute) {
    EXPECT_EQ(EthernetDevice::getLocalIpAddress(), (DeviceData{"", ""})) << "no default route yet";
    ASSERT_TRUE(sh("ip route add default via 10.99.2.254 dev gwa src 10.99.2.1"));
    // With a default route the resolver would wait for a name server that is not there.
    EthernetDevice::setNameResolver([](const std::string& ip) { return "gw-" + ip; });
    DeviceData local = EthernetDevice::getLocalIpAddress();
    // The resolver and the route are put back before the result is compared, because both outlive
    // this test.
    EthernetDevice::setNameResolver(nullptr);
    EXPECT_TRUE(sh("ip route del default"));
    EXPECT_EQ(local, (DeviceData{"10.99.2.1", "gw-10.99.2.1"}));
}

}  // namespace
