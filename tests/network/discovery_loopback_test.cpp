// Discovery against scripted answerers on 127.0.0.0/8; nothing leaves the host's loopback.
#include <gtest/gtest.h>

#include <chrono>

#include "FakeResponder.h"
#include "network/EthernetDevice.h"

using namespace network_test;

namespace {

// The names stay empty, so a name in a result can only have come from an answer.
std::vector<DeviceData> locals(std::initializer_list<const char*> addresses) {
    std::vector<DeviceData> v;
    for (const char* a : addresses) v.push_back({a, ""});
    return v;
}

// Discovery on the answerer's own clock: its quiet periods and cap pass without real seconds passing.
std::vector<DeviceData> discover(ScriptedClock& c, const std::vector<DeviceData>& from, int timeoutMs = 1000) {
    return discovery::discoverFrom(from, timeoutMs, "127.0.0.1", c.port(), listenCapMs(timeoutMs), c);
}

TEST(DiscoveryLoopback, AnswersMergedByAddressInOrderOfFirstUsableAnswer) {
    ScriptedClock c([](int) {
        Bytes badHeader = identityReply("Bad header");
        // Changing the second byte alone is enough to make an otherwise valid reply unusable.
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
    auto found = discover(c, locals({"127.0.0.1"}));
    EXPECT_EQ(found,
              (std::vector<DeviceData>{
                  {"127.0.0.3", "PowerFlex 525 2P"}, {"127.0.0.2", "1769-L32E"}, {"127.0.0.5", "late but usable"}}));
    // All seven answers were delivered, so the four that are not in the result were dropped by
    // discovery and not held back by the script.
    EXPECT_EQ(c.answersSent(), 7);
    const auto& got = c.received();
    ASSERT_EQ(got.size(), 1u);
    // The whole request is 24 bytes: 0x63 followed by zeros. Comparing the full datagram also
    // fixes its length.
    Bytes request(24, 0);
    request[0] = 0x63;
    EXPECT_EQ(got[0].datagram, request);
}

TEST(DiscoveryLoopback, TwoLocalAddressesEachSendOnceAndADuplicateKeepsTheFirstAnswer) {
    // n counts the requests from zero, so it tells the first local address from the second.
    ScriptedClock c([](int n) {
        if (n == 0) return std::vector<Answer>{{"127.0.0.7", 0, identityReply("PowerFlex first")}};
        return std::vector<Answer>{{"127.0.0.8", 0, identityReply("only second")},
                                   {"127.0.0.7", 0, identityReply("PowerFlex second")}};
    });
    auto found = discover(c, locals({"127.0.0.1", "127.0.0.9"}));
    EXPECT_EQ(found, (std::vector<DeviceData>{{"127.0.0.7", "PowerFlex first"}, {"127.0.0.8", "only second"}}));
    const auto& got = c.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].from, "127.0.0.1");
    EXPECT_EQ(got[1].from, "127.0.0.9");
    // The answers come without delay, so each round lasts just its quiet period of 1000 ms. The
    // sum of 2000 ms shows that the addresses are handled one after the other.
    EXPECT_EQ(c.elapsedMs(), 2000) << "one quiet period per address";
}

TEST(DiscoveryLoopback, AnAddressThatCannotBeBoundIsSkipped) {
    ScriptedClock c([](int) { return std::vector<Answer>{{"127.0.0.2", 0, identityReply("Logix")}}; });
    // 192.0.2.55 is not a local address, so binding it fails; "x" is not an address at all.
    auto found = discover(c, locals({"192.0.2.55", "x", "127.0.0.1"}));
    EXPECT_EQ(found, (std::vector<DeviceData>{{"127.0.0.2", "Logix"}}));
    // One request for three entries: nothing is sent for an address that cannot be bound, and the
    // entries after it still get their turn.
    EXPECT_EQ(c.received().size(), 1u);
}

TEST(DiscoveryLoopback, QuietPeriodRestartsAfterEveryDatagram) {
    struct Case {
        const char* what;
        std::vector<int> delays;  // of answer i (from 127.0.0.2+i, named "a"+i) after the one before
        std::size_t heard;        // the first this many are found
        long long endsAtMs;       // after the request
    };
    // In the first case the fifth answer comes 4 * 400 = 1600 ms after the request, so listening
    // ends at 3100 ms and the sixth, due at 5600 ms, is missed. In the second, the answers at 1499
    // and 2998 ms each arrive 1 ms before the period runs out. In the third, the answer at 1501 ms
    // is 1 ms late, so only the one at 0 ms counts.
    const Case cases[] = {
        {"answers 400 ms apart keep the listener past its first 1.5 s; one 4000 ms after the last is not waited for",
         {0, 400, 400, 400, 400, 4000},
         5,
         1600 + 1500},
        {"gaps just short of the quiet period", {0, 1499, 1499}, 3, 2998 + 1500},
        {"a gap just past it", {0, 1501}, 1, 1500},
        {"nothing within the first quiet period", {1501}, 0, 1500},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<Answer> answers;
        std::vector<DeviceData> heard;
        for (std::size_t i = 0; i < k.delays.size(); ++i) {
            // Each answer has its own address, since a repeated one would be merged and could not
            // show whether it was heard.
            const std::string from = "127.0.0." + std::to_string(2 + i), name = "a" + std::to_string(i);
            answers.push_back({from, k.delays[i], identityReply(name)});
            if (i < k.heard) heard.push_back({from, name});
        }
        ScriptedClock c([&](int) { return answers; });
        EXPECT_EQ(discover(c, locals({"127.0.0.1"}), 1500), heard);
        EXPECT_EQ(c.elapsedMs(), k.endsAtMs);
    }
}

TEST(DiscoveryLoopback, AChattyNetworkIsLeftAfterTheCap) {
    // A usable answer every 20 ms, for 40 s: without the cap the quiet period never comes.
    constexpr int kQuietMs = 800;
    // All 2000 answers share one address and arrive well inside the 800 ms quiet period, so each
    // restarts it and only the cap can end the listening.
    ScriptedClock c([](int) { return std::vector<Answer>(2000, {"127.0.0.2", 20, identityReply("chatty")}); });
    auto found = discover(c, locals({"127.0.0.1"}), kQuietMs);
    EXPECT_EQ(found, (std::vector<DeviceData>{{"127.0.0.2", "chatty"}}));
    EXPECT_EQ(c.elapsedMs(), listenCapMs(kQuietMs)) << "listening ends at the cap, neither before nor after";
    // Answers are 20 ms apart, so the cap divided by 20 is the number that fit in before it.
    EXPECT_EQ(c.answersSent(), listenCapMs(kQuietMs) / 20) << "every answer up to the cap was waited for";
}

TEST(DiscoveryLoopback, TheDefaultClockIsTheSteadyClockAndWaitsOnTheSocket) {
    const auto before = std::chrono::steady_clock::now();
    // The reading can be relied on to lie between the two readings around it only if it comes from
    // the same clock.
    const auto now = discovery::steadyClock().now();
    EXPECT_LE(before, now);
    EXPECT_LE(now, std::chrono::steady_clock::now());
    // The default clock must hand the requested time on unchanged, in a single call, and return
    // what the callback says. Both results are tried, so a fixed return value would not pass.
    for (bool came : {true, false}) {
        std::vector<std::chrono::milliseconds> asked;
        EXPECT_EQ(discovery::steadyClock().waitForDatagram(std::chrono::milliseconds(1234),
                                                           [&](std::chrono::milliseconds real) {
                                                               asked.push_back(real);
                                                               return came;
                                                           }),
                  came);
        EXPECT_EQ(asked, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1234)});
    }
}

TEST(DiscoveryLoopback, ListenCap) {
    // 6000 gives four times the timeout. Zero and negative timeouts give 0, and the largest case
    // is held at 600000 ms; four times 2000000000 would not fit into a 32-bit int.
    EXPECT_EQ(listenCapMs(6000), 24000);
    EXPECT_EQ(listenCapMs(0), 0);
    EXPECT_EQ(listenCapMs(-5), 0);
    EXPECT_EQ(listenCapMs(2000000000), 600000);
}

TEST(DiscoveryLoopback, NoLocalAddressReturnsAtOnce) {
    // The lister is set for the whole process, so it has to be taken back before other tests ask
    // for interfaces.
    EthernetDevice::setAddressLister([] { return std::vector<std::string>{}; });
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(EthernetDevice::discoverDevices(6000).empty());
    EXPECT_TRUE(EthernetDevice::getNetworkInterfaces().empty());
    EthernetDevice::setAddressLister(nullptr);
    // The timeout passed in was 6000 ms, so finishing within 2 s proves that no quiet period was
    // waited out.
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
    // The responder counts over its whole life: request 0 gets a good reply, request 1 one with a
    // changed first byte, and later requests get silence. The order of the queries below therefore
    // decides which case each of them meets.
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
    // This query waits in real time, unlike those on the scripted clock. The 3 s limit leaves room
    // for a slow machine while still showing that the 200 ms timeout is kept.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(discovery::listIdentityNameAt("127.0.0.1", r.port(), 200), "");  // silent
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(discovery::listIdentityNameAt("300.1.2.3", r.port(), 200), "");
    // Four queries but three datagrams: the address that cannot be parsed is turned down before
    // anything is sent.
    EXPECT_EQ(r.received().size(), 3u);
}

TEST(DiscoveryLoopback, ReverseLookupOfNoAddressIsEmpty) {
    EXPECT_EQ(reverseDnsName(""), "");
    EXPECT_EQ(reverseDnsName("not-an-address"), "");
    EXPECT_EQ(reverseDnsName("1.2.3"), "");
}

}  // namespace
