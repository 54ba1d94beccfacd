// Discovery against scripted answerers on 127.0.0.0/8; nothing leaves the host's loopback.
#include <gtest/gtest.h>

#include <chrono>

#include "FakeResponder.h"
#include "network/EthernetDevice.h"

using namespace network_test;

namespace {

std::vector<DeviceData> locals(std::initializer_list<const char*> addresses) {
    std::vector<DeviceData> v;
    for (const char* a : addresses) v.push_back({a, ""});
    return v;
}

// Generous quiet periods: a loaded test machine may delay an answer by a few hundred milliseconds.
std::vector<DeviceData> discover(const FakeResponder& r, const std::vector<DeviceData>& from, int timeoutMs = 1000) {
    return discovery::discoverFrom(from, timeoutMs, "127.0.0.1", r.port(), listenCapMs(timeoutMs));
}

TEST(DiscoveryLoopback, AnswersMergedByAddressInOrderOfFirstUsableAnswer) {
    FakeResponder r([](int) {
        Bytes badHeader = identityReply("Bad header");
        badHeader[1] = 0x01;
        return std::vector<Answer>{
            {"127.0.0.3", 0, identityReply("PowerFlex 525 2P")},
            {"127.0.0.2", 0, identityReply("1769-L32E")},
            {"127.0.0.3", 0, identityReply("renamed later")},  // same address: dropped
            {"127.0.0.4", 0, badHeader},                       // unusable: dropped
            {"127.0.0.5", 0, identityReply("")},               // name length 0: dropped
            {"127.0.0.6", 0, Bytes(40, 0x63)},                 // too short: dropped
            {"127.0.0.5", 0, identityReply("late but usable")},
        };
    });
    auto found = discover(r, locals({"127.0.0.1"}));
    EXPECT_EQ(found, (std::vector<DeviceData>{{"127.0.0.3", "PowerFlex 525 2P"},
                                             {"127.0.0.2", "1769-L32E"},
                                             {"127.0.0.5", "late but usable"}}));
    auto got = r.received();
    ASSERT_EQ(got.size(), 1u);
    Bytes request(24, 0);
    request[0] = 0x63;
    EXPECT_EQ(got[0].datagram, request);
}

TEST(DiscoveryLoopback, TwoLocalAddressesEachSendOnceAndADuplicateKeepsTheFirstAnswer) {
    FakeResponder r([](int n) {
        if (n == 0) return std::vector<Answer>{{"127.0.0.7", 0, identityReply("PowerFlex first")}};
        return std::vector<Answer>{{"127.0.0.8", 0, identityReply("only second")},
                                   {"127.0.0.7", 0, identityReply("PowerFlex second")}};
    });
    auto found = discover(r, locals({"127.0.0.1", "127.0.0.9"}));
    EXPECT_EQ(found, (std::vector<DeviceData>{{"127.0.0.7", "PowerFlex first"}, {"127.0.0.8", "only second"}}));
    auto got = r.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].from, "127.0.0.1");
    EXPECT_EQ(got[1].from, "127.0.0.9");
}

TEST(DiscoveryLoopback, AnAddressThatCannotBeBoundIsSkipped) {
    FakeResponder r([](int) { return std::vector<Answer>{{"127.0.0.2", 0, identityReply("Logix")}}; });
    // 192.0.2.55 is not a local address, so binding it fails; "x" is not an address at all.
    auto found = discover(r, locals({"192.0.2.55", "x", "127.0.0.1"}));
    EXPECT_EQ(found, (std::vector<DeviceData>{{"127.0.0.2", "Logix"}}));
    EXPECT_EQ(r.received().size(), 1u);
}

TEST(DiscoveryLoopback, QuietPeriodRestartsAfterEveryDatagram) {
    // Answers 400 ms apart keep a 1500 ms listener going past its first 1.5 s; one 4000 ms after the
    // last is not waited for. The margins leave room for a loaded machine.
    FakeResponder r([](int) {
        return std::vector<Answer>{{"127.0.0.2", 0, identityReply("a")},
                                   {"127.0.0.3", 400, identityReply("b")},
                                   {"127.0.0.4", 400, identityReply("c")},
                                   {"127.0.0.5", 400, identityReply("d")},
                                   {"127.0.0.6", 400, identityReply("e")},
                                   {"127.0.0.7", 4000, identityReply("too late")}};
    });
    auto found = discover(r, locals({"127.0.0.1"}), 1500);
    EXPECT_EQ(found, (std::vector<DeviceData>{{"127.0.0.2", "a"},
                                             {"127.0.0.3", "b"},
                                             {"127.0.0.4", "c"},
                                             {"127.0.0.5", "d"},
                                             {"127.0.0.6", "e"}}));
}

TEST(DiscoveryLoopback, AChattyNetworkIsLeftAfterTheCap) {
    // A usable answer every 20 ms, for ever: without the cap the quiet period never comes. A run in which
    // the answerer itself fell silent for most of a quiet period (a starved machine) proves nothing about
    // the cap and is repeated; an early stop while the answers kept coming fails.
    constexpr int kQuietMs = 800;
    for (int attempt = 1;; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        FakeResponder r([](int) {
            std::vector<Answer> flood;
            // 40 s of answers, far past the cap (built quickly even on a loaded machine).
            for (int i = 0; i < 2000; ++i) flood.push_back({"127.0.0.2", 20, identityReply("chatty")});
            return flood;
        });
        auto start = std::chrono::steady_clock::now();
        auto found = discover(r, locals({"127.0.0.1"}), kQuietMs);
        auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(found, (std::vector<DeviceData>{{"127.0.0.2", "chatty"}}));
        EXPECT_LT(tookMs, 20000) << "discovery did not stop at the cap";
        if (tookMs >= listenCapMs(kQuietMs) - 50) break;
        const long long gap = r.longestGapMs();
        ASSERT_GE(gap, kQuietMs - 100) << "it stopped listening before the cap, after " << tookMs
                                       << " ms, while answers kept coming";
        ASSERT_LT(attempt, 3) << "the answerer fell silent for " << gap << " ms in every attempt";
    }
}

TEST(DiscoveryLoopback, ListenCap) {
    EXPECT_EQ(listenCapMs(6000), 24000);
    EXPECT_EQ(listenCapMs(0), 0);
    EXPECT_EQ(listenCapMs(-5), 0);
    EXPECT_EQ(listenCapMs(2000000000), 600000);
}

TEST(DiscoveryLoopback, NoLocalAddressReturnsAtOnce) {
    EthernetDevice::setAddressLister([] { return std::vector<std::string>{}; });
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(EthernetDevice::discoverDevices(6000).empty());
    EXPECT_TRUE(EthernetDevice::getNetworkInterfaces().empty());
    EthernetDevice::setAddressLister(nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(DiscoveryLoopback, AddressListerFeedsTheInterfaceList) {
    EthernetDevice::setAddressLister([] { return std::vector<std::string>{"127.0.0.1", "127.0.0.1", "127.0.0.2"}; });
    EthernetDevice::setNameResolver([](const std::string& ip) { return ip == "127.0.0.2" ? "" : "host-" + ip; });
    auto list = EthernetDevice::getNetworkInterfaces();
    EthernetDevice::setAddressLister(nullptr);
    EthernetDevice::setNameResolver(nullptr);
    // No de-duplication; every address gets its own look-up.
    EXPECT_EQ(list, (std::vector<DeviceData>{
                        {"127.0.0.1", "host-127.0.0.1"}, {"127.0.0.1", "host-127.0.0.1"}, {"127.0.0.2", ""}}));
}

TEST(DiscoveryLoopback, UnicastQuery) {
    FakeResponder r([](int n) {
        if (n == 0) return std::vector<Answer>{{"127.0.0.1", 0, identityReply("PowerFlex 525")}};
        if (n == 1) {
            Bytes bad = identityReply("x");
            bad[0] = 0x01;
            return std::vector<Answer>{{"127.0.0.1", 0, bad}};
        }
        return std::vector<Answer>{};
    });
    EXPECT_EQ(discovery::listIdentityNameAt("127.0.0.1", r.port(), 1000), "PowerFlex 525");
    EXPECT_EQ(discovery::listIdentityNameAt("127.0.0.1", r.port(), 1000), "");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(discovery::listIdentityNameAt("127.0.0.1", r.port(), 200), "");  // silent
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(discovery::listIdentityNameAt("300.1.2.3", r.port(), 200), "");
    EXPECT_EQ(r.received().size(), 3u);
}

TEST(DiscoveryLoopback, ReverseLookupOfNoAddressIsEmpty) {
    EXPECT_EQ(reverseDnsName(""), "");
    EXPECT_EQ(reverseDnsName("not-an-address"), "");
    EXPECT_EQ(reverseDnsName("1.2.3"), "");
}

}  // namespace
