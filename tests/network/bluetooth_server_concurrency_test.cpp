#include "network/BluetoothServer.h"
#include "UnixSeam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

using unixseam::Peer;
using unixseam::waitFor;

namespace {

struct Received {
    std::mutex m;
    std::vector<std::pair<unsigned long, std::string>> lines;
    void add(unsigned long id, const std::string& l) {
        std::lock_guard<std::mutex> lock(m);
        lines.emplace_back(id, l);
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(m);
        return lines.size();
    }
};

class BluetoothServerTest : public ::testing::Test {
protected:
    std::string path = unixseam::tempSocketPath();
    BluetoothServer server{unixseam::sockets(path)};
    Received got;
    void SetUp() override {
        server.onMessage([this](const std::string& line) {
            got.add(server.currentClient(), line);
            return true;
        });
        ASSERT_TRUE(server.start());
    }
    void TearDown() override { server.stop(); }
};

TEST_F(BluetoothServerTest, FramingBothWays) {
    Peer p(path);
    ASSERT_GE(p.fd, 0);
    // CR LF, two CRs, empty and CR-only lines, 0x1E inside, a line split over writes, several in one.
    ASSERT_TRUE(p.write("a\r\nb\r\r\n\n\r\nx\x1ey\nspl"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(p.write("it\none\ntwo\n"));
    ASSERT_TRUE(waitFor([&] { return got.size() == 6; }));
    std::vector<std::string> lines;
    for (auto& [id, l] : got.lines) {
        EXPECT_EQ(id, 1u);
        lines.push_back(l);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b\r", "x\ny", "split", "one", "two"}));
    EXPECT_EQ(server.currentClient(), 0u);

    server.sendTo(1, "p\nq");
    server.sendTo(1, "");
    server.send("all");
    EXPECT_EQ(p.readFrame(), "p\x1eq");
    EXPECT_EQ(p.readFrame(), "");
    EXPECT_EQ(p.readFrame(), "all");
    server.sendTo(99, "nobody");  // not registered: ignored
    EXPECT_EQ(server.pendingBytes(99), 0u);
    EXPECT_EQ(server.pendingUnsheddableBytes(99), 0u);
}

TEST_F(BluetoothServerTest, FrameLimitAtAndJustOver) {
    {
        Peer p(path);
        ASSERT_TRUE(p.write(std::string(BluetoothServer::kMaxFrame - 1, 'a') + "\n"));
        ASSERT_TRUE(waitFor([&] { return got.size() == 1; }));
        EXPECT_EQ(got.lines[0].second.size(), BluetoothServer::kMaxFrame - 1);
        server.sendTo(1, "still here");
        EXPECT_EQ(p.readFrame(), "still here");
    }
    ASSERT_TRUE(waitFor([&] { return server.clientCount() == 0; }));
    testing::internal::CaptureStderr();
    Peer q(path);
    ASSERT_TRUE(waitFor([&] { return server.clientCount() == 1; }));
    // One byte more, even though the last read holds a line feed.
    q.write(std::string(BluetoothServer::kMaxFrame, 'b') + "\n");
    EXPECT_EQ(q.readFrame(), "<eof>");
    ASSERT_TRUE(waitFor([&] { return server.clientCount() == 0; }));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Bluetooth] dropping client 2: frame exceeded 524288 bytes"), std::string::npos) << err;
    EXPECT_EQ(got.size(), 1u);
}

TEST_F(BluetoothServerTest, ShedsStaleTelemetryOnceAndDropsAPeerThatStopsReading) {
    Peer p(path);
    ASSERT_TRUE(waitFor([&] { return server.clientCount() == 1; }));
    // A reply far larger than the socket buffers keeps the writer busy while the peer reads nothing.
    server.sendTo(1, "historyChunk:" + std::string(8 << 20, 'h'));
    ASSERT_TRUE(waitFor([&] { return server.pendingBytes(1) == 0; }));
    testing::internal::CaptureStderr();
    const std::string info = "info:" + std::string(9994, 'i');  // 10000 bytes framed
    for (int i = 0; i < 6; ++i) server.sendTo(1, info);
    EXPECT_EQ(server.pendingBytes(1), 60000u);
    EXPECT_EQ(server.pendingUnsheddableBytes(1), 0u);
    const std::string reply = "controlBarAck:" + std::string(9000, 'c');
    const std::size_t framedReply = reply.size() + 1;
    server.sendTo(1, reply);
    // Oldest telemetry first, only as much as needed to fit the reply under the bound.
    EXPECT_EQ(server.pendingBytes(1), 50000u + framedReply);
    EXPECT_EQ(server.pendingUnsheddableBytes(1), framedReply);
    // Unsheddable texts are never dropped, even past the bound; telemetry in front of them goes.
    const std::string big = "motorsList:" + std::string(70000, 'm');
    server.sendTo(1, big);
    EXPECT_EQ(server.pendingUnsheddableBytes(1), framedReply + big.size() + 1);
    EXPECT_EQ(server.pendingBytes(1), framedReply + big.size() + 1);
    server.sendTo(1, big);
    EXPECT_EQ(server.pendingBytes(1), framedReply + 2 * (big.size() + 1));
    server.sendTo(1, info);  // queued, over the bound, with nothing left to shed
    EXPECT_EQ(server.pendingBytes(1), framedReply + 2 * (big.size() + 1) + 10000u);
    // The writer's send makes no progress for 5 s and the client is dropped.
    ASSERT_TRUE(waitFor([&] { return server.clientCount() == 0; }, 20000));
    std::string err = testing::internal::GetCapturedStderr();
    const std::string warn = "[Bluetooth] client 1 (00:00:00:00:00:01) cannot keep up - dropping stale telemetry";
    auto first = err.find(warn);
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(warn, first + 1), std::string::npos) << "warned twice: " << err;
    EXPECT_NE(err.find("[Bluetooth] write to 00:00:00:00:00:01 failed: "), std::string::npos) << err;
    EXPECT_NE(err.find(" - dropping"), std::string::npos);
    EXPECT_EQ(server.pendingBytes(1), 0u);
}

TEST_F(BluetoothServerTest, TwoClientsAtOnceEachSeeTheirOwnId) {
    Peer a(path), b(path);
    ASSERT_TRUE(waitFor([&] { return server.clientCount() == 2; }));
    constexpr int kLines = 300;
    std::thread ta([&] {
        for (int i = 0; i < kLines; ++i) a.write("A" + std::to_string(i) + "\n");
    });
    std::thread tb([&] {
        for (int i = 0; i < kLines; ++i) b.write("B" + std::to_string(i) + "\n");
    });
    ta.join();
    tb.join();
    ASSERT_TRUE(waitFor([&] { return got.size() == 2 * kLines; }));
    std::map<char, std::set<unsigned long>> idsBySender;
    std::map<char, int> next;
    for (auto& [id, line] : got.lines) {
        idsBySender[line[0]].insert(id);
        EXPECT_EQ(line.substr(1), std::to_string(next[line[0]]++)) << "order within one client";
    }
    ASSERT_EQ(idsBySender['A'].size(), 1u);
    ASSERT_EQ(idsBySender['B'].size(), 1u);
    EXPECT_NE(*idsBySender['A'].begin(), *idsBySender['B'].begin());
    // Replies to each id reach only its own peer, while broadcasts run at the same time.
    unsigned long idA = *idsBySender['A'].begin(), idB = *idsBySender['B'].begin();
    std::thread bc([&] {
        for (int i = 0; i < 50; ++i) server.send("tick:" + std::to_string(i));
    });
    server.sendTo(idA, "for A");
    server.sendTo(idB, "for B");
    bc.join();
    auto findReply = [](Peer& p, const std::string& want) {
        for (int i = 0; i < 60; ++i) {
            std::string f = p.readFrame();
            if (f == want) return true;
            if (f.rfind("tick:", 0) != 0) return false;
        }
        return false;
    };
    EXPECT_TRUE(findReply(a, "for A"));
    EXPECT_TRUE(findReply(b, "for B"));
}

TEST_F(BluetoothServerTest, StopThenStartIdsGoOn) {
    EXPECT_FALSE(server.start()) << "already running";
    {
        Peer p(path);
        p.write("one\n");
        ASSERT_TRUE(waitFor([&] { return got.size() == 1; }));
        server.stop();
        EXPECT_FALSE(server.isRunning());
        EXPECT_EQ(server.clientCount(), 0u);
        EXPECT_EQ(p.readFrame(), "<eof>");
    }
    ASSERT_TRUE(server.start());
    Peer q(path);
    q.write("two\n");
    ASSERT_TRUE(waitFor([&] { return got.size() == 2; }));
    EXPECT_EQ(got.lines[0].first, 1u);
    EXPECT_EQ(got.lines[1].first, 2u);
    EXPECT_EQ(server.clientCount(), 1u);
}

TEST(BluetoothServerInbound, UnconsumedLinesQueueBoundedOldestDropped) {
    std::string path = unixseam::tempSocketPath();
    BluetoothServer server(unixseam::sockets(path));
    ASSERT_TRUE(server.start());
    {
        Peer p(path);
        ASSERT_TRUE(waitFor([&] { return server.clientCount() == 1; }));
        std::string many;
        for (std::size_t i = 0; i < BluetoothServer::kMaxInbound + 5; ++i) many += "l" + std::to_string(i) + "\n";
        p.write(many);
        p.write("last\n");
    }
    // The reader handles every line before it sees the end of the stream.
    ASSERT_TRUE(waitFor([&] { return server.clientCount() == 0; }));
    std::vector<std::string> seen;
    while (auto l = server.receive()) seen.push_back(*l);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "last");
    EXPECT_EQ(seen.size(), BluetoothServer::kMaxInbound);
    EXPECT_EQ(seen.front(), "l6");
    // A handler that declines also leaves the line queued.
    server.onMessage([](const std::string&) { return false; });
    Peer p(path);
    p.write("declined\n");
    std::optional<std::string> l;
    ASSERT_TRUE(waitFor([&] { return (l = server.receive()).has_value(); }));
    EXPECT_EQ(*l, "declined");
    server.stop();
}

TEST(BluetoothServerStop, ManyClosedClientsThenAQuickStop) {
    std::string path = unixseam::tempSocketPath();
    BluetoothServer server(unixseam::sockets(path));
    ASSERT_TRUE(server.start());
    for (int i = 0; i < 20; ++i) {
        Peer p(path);
        ASSERT_TRUE(waitFor([&] { return server.clientCount() == 1; }));
    }
    ASSERT_TRUE(waitFor([&] { return server.clientCount() == 0; }));
    // Stop after many closed clients is quick and joins them all.
    auto t0 = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

// A client's own handler stops the server: its thread cannot join itself, and it is not left running
// either: the next stop returns only once that client's thread has ended, closed handler and all.
TEST(BluetoothServerStop, AStopOnAClientsOwnThreadIsJoinedByTheNextStop) {
    std::string path = unixseam::tempSocketPath();
    BluetoothServer server(unixseam::sockets(path));
    std::atomic<int> closedEnded{0};
    server.onMessage([&server](const std::string& line) {
        if (line == "stop") server.stop();
        return true;
    });
    server.onClientClosed([&closedEnded](unsigned long) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ++closedEnded;
    });
    ASSERT_TRUE(server.start());
    Peer p(path);
    ASSERT_TRUE(waitFor([&] { return server.clientCount() == 1; }));
    ASSERT_TRUE(p.write("stop\n"));
    ASSERT_TRUE(waitFor([&] { return !server.isRunning(); }));
    server.stop();
    EXPECT_EQ(closedEnded.load(), 1) << "the client's thread was still running after stop returned";
    EXPECT_EQ(server.clientCount(), 0u);
    // And the server starts again, with a stop from a client's thread once more, then goes with its destructor.
    ASSERT_TRUE(server.start());
    Peer q(path);
    ASSERT_TRUE(waitFor([&] { return server.clientCount() == 1; }));
    ASSERT_TRUE(q.write("stop\n"));
    ASSERT_TRUE(waitFor([&] { return !server.isRunning(); }));
    ASSERT_TRUE(server.start()) << "a start after a stop asked for on a client's thread";
    server.stop();
    EXPECT_EQ(closedEnded.load(), 2);
}

}  // namespace
