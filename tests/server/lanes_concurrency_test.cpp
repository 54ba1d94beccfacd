// Commands bound to a device line run off the server's thread: a job that never ends holds up its own line
// and its own client only, a client's replies keep their order, a full line answers busy, and an external
// client's dispatch returns once its job has run.
#include "LoopbackFixture.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

// A gate the line's jobs wait at until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // True once `n` jobs have reached the gate.
    bool reached(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

class Lanes : public LoopbackFixture {
protected:
    // "slow:<device>,<tag>" waits at the gate on the line of <device> (devices "d1" and "d2" are known), then
    // answers its own client "slowAck:<tag>".
    void bindSlow() {
        WebserverBinds::bindCommand(
            *server, "slow",
            [this](const Caller& caller, const std::string& payload) {
                gate.wait();
                server->sendTo(caller.client, "slowAck:" + payload.substr(payload.find(',') + 1));
            },
            WebserverBinds::Lane{[](const std::string& payload) {
                                     const std::string device = payload.substr(0, payload.find(','));
                                     return device == "d1" || device == "d2" ? device : std::string();
                                 },
                                 [](const std::string& payload) { return "slowError:" + payload + ",busy"; }});
    }
    void TearDown() override {
        gate.open();
        LoopbackFixture::TearDown();
    }
    Gate gate;
};

TEST_F(Lanes, AJobThatWaitsHoldsUpItsOwnClientOnlyAndRepliesKeepTheirOrder) {
    startServer(false);
    bindSlow();
    auto& asker = connectClient();
    auto& bystander = connectClient();
    ASSERT_TRUE(asker.send("slow:d1,first"));
    ASSERT_TRUE(asker.send("echo:second"));
    ASSERT_TRUE(gate.reached(1));
    // The server's thread is free: another client is answered while the job waits.
    EXPECT_EQ(ask(bystander, "echo:meanwhile"), "echoAck:meanwhile");
    gate.open();
    // The asker's later command ran only after its line job, so its replies come in the order it asked.
    EXPECT_EQ(asker.read(), std::optional<std::string>("slowAck:first"));
    EXPECT_EQ(asker.read(), std::optional<std::string>("echoAck:second"));
}

TEST_F(Lanes, AFullLineAnswersBusyAndOtherLinesGoOn) {
    startServer(false);
    bindSlow();
    std::vector<testsupport::WsClient*> clients;
    for (std::size_t i = 0; i < Server::kLaneWaiting + 3; ++i) clients.push_back(&connectClient());
    ASSERT_TRUE(clients[0]->send("slow:d1,0"));
    ASSERT_TRUE(gate.reached(1));
    // One job runs; kLaneWaiting more wait; one more is too many.
    for (std::size_t i = 1; i <= Server::kLaneWaiting + 1; ++i)
        ASSERT_TRUE(clients[i]->send("slow:d1," + std::to_string(i)));
    // Which of the later clients came last is the server's to decide: exactly one of them is refused, at once.
    int busy = 0;
    std::vector<bool> refused(clients.size(), false);
    for (std::size_t answered = 0; busy == 0 && answered < 2 * clients.size(); ++answered)
        for (std::size_t i = 1; i <= Server::kLaneWaiting + 1 && busy == 0; ++i)
            if (auto r = clients[i]->read(std::chrono::milliseconds(50))) {
                EXPECT_EQ(*r, "slowError:d1," + std::to_string(i) + ",busy");
                refused[i] = true;
                ++busy;
            }
    EXPECT_EQ(busy, 1);
    // Another device's line is not full, and an unknown device's command runs at once.
    auto& other = *clients.back();
    ASSERT_TRUE(other.send("slow:d2,other"));
    ASSERT_TRUE(gate.reached(2));
    gate.open();
    EXPECT_EQ(other.read(), std::optional<std::string>("slowAck:other"));
    EXPECT_EQ(ask(other, "slow:nowhere,inline"), "slowAck:inline");
    for (std::size_t i = 0; i <= Server::kLaneWaiting + 1; ++i) {
        if (refused[i]) continue;
        EXPECT_EQ(clients[i]->read(), std::optional<std::string>("slowAck:" + std::to_string(i)));
    }
}

class ExternalLanes : public CommandFixture {};

TEST_F(ExternalLanes, DispatchReturnsOnceTheJobHasRunOnItsLine) {
    startServer(false);
    std::thread::id ranOn;
    WebserverBinds::Lane line{[](const std::string&) { return std::string("d1"); }, {}};
    WebserverBinds::bindCommand(
        *server, "where",
        [&](const Caller& caller, const std::string&) {
            ranOn = std::this_thread::get_id();
            server->sendTo(caller.client, "whereAck:done");
        },
        line);
    WebserverBinds::bindCommand(
        *server, "boom", [](const Caller&, const std::string&) { throw std::runtime_error("device gone"); }, line);
    Client& c = addClient();
    EXPECT_EQ(run(c, "where:x"), "whereAck:done");
    EXPECT_NE(ranOn, std::this_thread::get_id());
    // A job that throws is reported and its line goes on.
    EXPECT_EQ(run(c, "boom:x"), "");
    EXPECT_EQ(lines, "[Server] Command 'boom' failed: device gone\n");
    EXPECT_EQ(run(c, "where:x"), "whereAck:done");
}

// A job on a device line runs while other clients' commands hold the dispatch lock; what it asks about its
// caller is its own client's login, not theirs.
TEST_F(ExternalLanes, AJobOnALineActsForItsOwnCaller) {
    startServer(true);
    Client& admin = addClient();
    Client& viewer = addClient();
    login(admin, "admin", "adminpw");
    login(viewer, "viewer", "viewpw");
    ASSERT_EQ(run(admin, "addPermission:admin,check"), "addPermissionAck:ok,admin");
    ASSERT_EQ(run(admin, "addPermission:viewer,hold"), "addPermissionAck:ok,viewer");

    Gate onLine, underLock;
    std::promise<void> holding;
    Caller seen;
    WebserverBinds::bindCommand(
        *server, "check",
        [&](const Caller& caller, const std::string&) {
            onLine.wait();
            seen = caller;
            server->sendTo(caller.client, caller.admin ? "checkAck:admin" : "checkAck:not admin");
        },
        WebserverBinds::Lane{[](const std::string&) { return std::string("d1"); }, {}});
    WebserverBinds::bindCommand(*server, "hold", [&](const Caller&, const std::string&) {
        holding.set_value();
        underLock.wait();
    });

    std::thread asker([&] { server->dispatchExternal(admin.id, "check:x"); });
    ASSERT_TRUE(onLine.reached(1));
    std::thread holder([&] { server->dispatchExternal(viewer.id, "hold"); });
    ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The viewer's command is under the dispatch lock now; the admin's job goes on.
    onLine.open();
    asker.join();
    underLock.open();
    holder.join();
    EXPECT_EQ(seen.client, admin.id);
    EXPECT_EQ(seen.user, "admin");
    EXPECT_TRUE(seen.admin);
    EXPECT_EQ(admin.replies.back(), "checkAck:admin");
}

}  // namespace
