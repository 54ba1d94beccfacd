#include "LoopbackFixture.h"

#include <atomic>

namespace {

// Commands from external clients on their own threads, broadcasts from device-like threads and WebSocket
// commands on the poll thread, all at once.
class ServerConcurrency : public LoopbackFixture {
protected:
    // A Bluetooth-like client that collects its replies.
    struct External {
        std::mutex m;
        std::vector<std::string> replies;
        unsigned long id = 0;
    };

    std::vector<std::unique_ptr<External>> addExternals(int count) {
        std::vector<std::unique_ptr<External>> ext;
        for (int t = 0; t < count; ++t) {
            ext.push_back(std::make_unique<External>());
            External* e = ext.back().get();
            e->id = server->registerExternalClient(
                [e](const std::string& text) {
                    std::lock_guard<std::mutex> lock(e->m);
                    e->replies.push_back(text);
                },
                [] { return 0UL; });
        }
        return ext;
    }
};

TEST_F(ServerConcurrency, ExternalWebSocketAndBroadcastTrafficTogether) {
    startServer(false);
    std::atomic<int> hooked{0};
    server->onBroadcast([&](const std::string&) { ++hooked; });
    constexpr int kThreads = 4, kPerThread = 200, kBroadcasts = 300;

    // Every reply is waited for as it comes; on a starved machine one can be seconds late, and only a broken
    // run waits this long.
    constexpr std::chrono::seconds kReplyLimit{300};

    auto ext = addExternals(kThreads);
    auto& ws = connectClient();
    // The server counts a WebSocket among the broadcast's receivers once its handshake has been written, which
    // the client can see first; one answered command shows the server has it.
    ASSERT_TRUE(ws.send("echo:ready"));
    ASSERT_EQ(ws.read(kReplyLimit), std::optional<std::string>("echoAck:ready"));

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
        auto r = ws.read(kReplyLimit);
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

// Password checks on the guard's thread, logins of Bluetooth-like clients on their own threads and WebSocket
// commands on the poll thread, all at once; each client's replies keep its order.
TEST_F(ServerConcurrency, LoginsFromEverySideAtOnce) {
    configure = [](Server& s) { s.setLoginSchedule([](unsigned, unsigned) { return std::chrono::milliseconds(0); }); };
    startServer(true);
    constexpr int kThreads = 3;
    auto ext = addExternals(kThreads);
    auto& a = connectClient();
    auto& b = connectClient();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            server->dispatchExternal(ext[t]->id, "login:op,wrong");
            server->dispatchExternal(ext[t]->id, "login:op,oppw");
            server->dispatchExternal(ext[t]->id, "echo:" + std::to_string(t));
        });
    }
    for (auto* c : {&a, &b}) {
        for (const char* text : {"login:nobody,x", "authStatus", "login:admin,adminpw", "authStatus"})
            ASSERT_TRUE(c->send(text));
    }
    for (auto& th : threads) th.join();
    for (auto* c : {&a, &b}) {
        EXPECT_EQ(c->read(), std::optional<std::string>("loginAck:fail,invalid credentials"));
        EXPECT_EQ(c->read(), std::optional<std::string>("authStatusAck:1,0,,0"));
        EXPECT_EQ(c->read(), std::optional<std::string>("loginAck:ok,admin"));
        EXPECT_EQ(c->read(), std::optional<std::string>("authStatusAck:1,1,admin,1"));
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(ext[t]->replies, (std::vector<std::string>{"loginAck:fail,invalid credentials", "loginAck:ok,op",
                                                             "echoAck:" + std::to_string(t)}));
        server->dispatchExternal(ext[t]->id, "logout");
    }
}

}  // namespace
