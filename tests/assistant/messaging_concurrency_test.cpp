// Sends run on the send worker while other clients change the configuration and the recipients:
// every send is acknowledged once, with a summary of its own send, and no data is shared unguarded.
#include <gtest/gtest.h>

// Keeps in-process record logs off the host's USB storage.
#include "logger/testing/FakeUsbPlatform.h"

#include <condition_variable>
#include <fstream>

#include "../server/CommandFixture.h"
#include "WebhookReceiver.h"
#include "assistant/MessagingCommands.h"

namespace fs = std::filesystem;
using webhook_test::Receiver;
using webhook_test::Reply;

namespace {

TEST(MessagingConcurrency, SendsRaceConfigurationAndRecipientChanges) {
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "host" / "proc");
    std::ofstream(dir.path() / "host" / "proc" / "mounts") << "proc /proc proc rw 0 0\n";
    FakeUsbPlatform::instance().reset(dir.path() / "host");
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    {
        Receiver one({Reply{200, ""}});
        Receiver two({Reply{500, "down"}, Reply{200, "ok"}});  // the first post is retried
        std::ostringstream console;
        Server server(dir.path());
        server.setConsole(console, console);
        server.loadAccounts();  // no accounts: everybody may use the commands
        Teams::Config cfg;
        cfg.webhookUrls = {one.url()};
        Teams teams(cfg);
        teams.sleepMs = [](int) {};
        std::mutex teamsMutex;
        MessagingCommands::bindMessagingCommands(server, teams, teamsMutex);

        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::string> acks;
        const auto collect = [&](const std::string& t) {
            std::lock_guard<std::mutex> lock(mutex);
            if (t.rfind("sendMessageAck:", 0) == 0) acks.push_back(t);
            cv.notify_all();
        };
        // A client has four sends in the line at most: two senders fill it.
        const unsigned long senders[] = {server.registerExternalClient(collect, {}),
                                         server.registerExternalClient(collect, {})};
        const unsigned long other = server.registerExternalClient([](const std::string&) {}, {});

        // As many as the waiting line holds, so that none is turned away as busy.
        constexpr int kSends = 8;
        std::thread changer([&] {
            for (int i = 0; i < kSends; ++i) {
                // The receivers speak plain HTTP, so the URLs go in through the settings, as the file may hold them.
                Teams::Config next = teams.config();
                next.webhookUrls =
                    i % 2 ? std::vector<std::string>{one.url()} : std::vector<std::string>{one.url(), two.url()};
                next.title = "round " + std::to_string(i);
                teams.setConfig(next);
                server.dispatchExternal(other, "messageConfig:get");
                server.dispatchExternal(other, "messageRecipients:add\nr" + std::to_string(i) + "@x.com");
                server.dispatchExternal(other, "messageConfig:set\n{\"title\":\"set " + std::to_string(i) + "\"}");
            }
        });
        for (int i = 0; i < kSends; ++i)
            server.dispatchExternal(senders[i % 2], "sendMessage:\nmessage " + std::to_string(i));
        changer.join();
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return acks.size() == kSends; }));
        }
        { std::lock_guard<std::mutex> wait(teamsMutex); }
        for (const auto& a : acks)
            EXPECT_TRUE(a == "sendMessageAck:ok\n1/1 delivered" || a == "sendMessageAck:ok\n2/2 delivered") << a;
        EXPECT_EQ(one.requests().size(), static_cast<std::size_t>(kSends));
        EXPECT_EQ(teams.listUsers().size(), static_cast<std::size_t>(kSends));
    }
    fs::current_path(previous);
}

}  // namespace
