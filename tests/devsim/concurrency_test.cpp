// Several clients at once against one simulator while the test thread reconfigures it, injects
// faults, reads the records and finally stops it under load (also run under ThreadSanitizer).
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "devsim/simulator.hpp"
#include "devsim_helpers.hpp"

using namespace talvek::devsim;
using namespace devsim_test;
using namespace std::chrono_literals;

namespace {

// Four client threads reconnect, register and send up to 20 requests per connection while this
// thread changes settings and reads records. The replies are counted but their contents aren't
// compared, because an injected fault may close a connection or shorten a reply at any moment.
TEST(DevsimConcurrency, ClientsConfigurationAndStopUnderLoad) {
    Options o;
    o.kind = DeviceKind::Drive;
    o.udp = true;
    Simulator sim(o);
    sim.start();
    const std::uint16_t port = sim.tcpPort();
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&, i] {
            while (!done) {
                RawClient c;
                // A failed connect is normal under this load, so the client starts over with a new
                // socket until done is set.
                if (c.connect(port) != 0) continue;
                auto r = c.roundTrip(registerSession());
                if (!r) continue;
                std::uint32_t s = sessionOf(*r);
                for (int k = 0; k < 20 && !done; ++k) {
                    // Odd k reads parameter 41 (0x29) and even k writes parameter 42 (0x2A), the
                    // reverse of the test thread, so both parameters are read and written from
                    // different threads.
                    Bytes req =
                        (k % 2) ? hex("0E 03 20 93 24 29 30 09")
                                : cat({hex("10 03 20 93 24 2A 30 09"), le16(static_cast<std::uint16_t>(i * 100 + k))});
                    auto reply = c.roundTrip(rrData(s, req));
                    if (!reply) break;
                    if (cipOf(*reply).size() >= 4) ++answered;
                }
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        sim.setParameter(41, static_cast<std::int16_t>(i));
        EXPECT_TRUE(sim.parameter(42).has_value());
        if (i % 10 == 0) {
            Fault f;
            // i = 0, 20 and 40 give Close, 10 and 30 give ShortReply.
            f.kind = (i % 20 == 0) ? FaultKind::Close : FaultKind::ShortReply;
            f.keepBytes = 2;
            sim.injectFault(f);
        }
        (void)sim.requests();
        (void)sim.driveState();
        (void)sim.cipConnectionCount();
        std::this_thread::sleep_for(2ms);
    }
    sim.setRefuse(RefuseMode::CloseOnAccept);
    sim.setRefuse(RefuseMode::None);
    auto t0 = std::chrono::steady_clock::now();
    // done is still false here, so the stop has to work against clients that keep sending.
    sim.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // Must come before the joins, since the clients loop until they see it.
    done = true;
    for (auto& t : clients) t.join();
    EXPECT_GT(answered.load(), 0);
    EXPECT_GT(sim.requestCount(), 0u);
    EXPECT_FALSE(sim.running());
}

}  // namespace
