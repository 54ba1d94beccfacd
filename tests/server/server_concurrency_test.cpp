#include "LoopbackFixture.h"

#include <atomic>

namespace {

// Commands from external clients on their own threads, broadcasts from device-like threads and WebSocket
// commands on the poll thread, all at once.
class ServerConcurrency : public LoopbackFixture {};

TEST_F(ServerConcurrency, ExternalWebSocketAndBroadcastTrafficTogether) {
    startServer(false);
    std::atomic<int> hooked{0};
    server->onBroadcast([&](const std::string&) { ++hooked; });
    constexpr int kThreads = 4, kPerThread = 200, kBroadcasts = 300;

    struct External {
        std::mutex m;
        std::vector<std::string> replies;
        unsigned long id = 0;
    };
    std::vector<std::unique_ptr<External>> ext;
    for (int t = 0; t < kThreads; ++t) {
        ext.push_back(std::make_unique<External>());
        External* e = ext.back().get();
        e->id = server->registerExternalClient(
            [e](const std::string& text) {
                std::lock_guard<std::mutex> lock(e->m);
                e->replies.push_back(text);
            },
            [] { return 0UL; });
    }
    auto& ws = connectClient();

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) server->dispatchExternal(ext[t]->id, "echo:" + std::to_string(i));
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kBroadcasts; ++i) {
            server->send("fault:" + std::to_string(i));
            server->pendingBytes(2);
        }
    });
    // Meanwhile the WebSocket client's own commands run on the poll thread.
    int wsEchoes = 0, wsFaults = 0;
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(ws.send("echo:ws" + std::to_string(i)));
    for (auto& th : threads) th.join();
    while (wsEchoes < 50 || wsFaults < kBroadcasts) {
        auto r = ws.read();
        ASSERT_TRUE(r.has_value()) << wsEchoes << " echoes, " << wsFaults << " faults";
        if (r->rfind("echoAck:ws", 0) == 0) {
            EXPECT_EQ(*r, "echoAck:ws" + std::to_string(wsEchoes));
            ++wsEchoes;
        } else {
            EXPECT_EQ(*r, "fault:" + std::to_string(wsFaults));
            ++wsFaults;
        }
    }
    for (auto& e : ext) {
        ASSERT_EQ(e->replies.size(), static_cast<std::size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(e->replies[i], "echoAck:" + std::to_string(i));
    }
    EXPECT_EQ(hooked.load(), kBroadcasts);
}

}  // namespace
