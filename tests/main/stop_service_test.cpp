// The real program in service mode, stopped by a signal before its first minute's drain: a simulated drive and
// controller on veth addresses, in network and mount namespaces of the test's own. An orderly stop writes what
// the buffers held and exits 0; a second signal during the stop ends the process at once.
#include <gtest/gtest.h>

// Keeps in-process record logs off the host's USB storage.
#include "logger/testing/FakeUsbPlatform.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <limits>
#include <thread>

#include "../network/NamespaceLab.h"
#include "../server/TestSupport.h"
#include "ProgramRunner.h"
#include "app/StopSignals.h"
#include "devsim/simulator.hpp"
#include "logger/LoggerRead.h"
#include "logger/VfdLogRecord.h"

using namespace main_test;
using namespace network_test;
using namespace talvek::devsim;

namespace stop_test {

// Its sockets are made by a thread that joined the device namespace, and stay in it.
bool startInNamespace(Simulator& sim, const std::string& nsPath) {
    bool started = false;
    std::thread([&] {
        const int fd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (!joined) return;
        try {
            sim.start();
            started = true;
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }).join();
    return started;
}

Options deviceAt(DeviceKind kind, const std::string& address) {
    Options o;
    o.kind = kind;
    o.address = address;
    o.tcpPort = 44818;
    o.udp = true;
    o.udpPort = 44818;
    return o;
}

// Asks over WebSocket and returns the first message starting with `prefix`; broadcasts in between are skipped.
std::string ask(testsupport::WsClient& ws, const std::string& text, const std::string& prefix) {
    if (!ws.send(text)) return "<send failed: " + text + ">";
    for (int i = 0; i < 1000; ++i) {
        auto got = ws.read(std::chrono::seconds(60));
        if (!got) break;
        if (got->rfind(prefix, 0) == 0) return *got;
    }
    return "<nothing starting with " + prefix + ">";
}

std::int64_t epochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Reads a device's record log of the program's working directory, as the program wrote it.
template <typename T>
std::vector<T> recordsOf(const std::filesystem::path& workDir, const std::string& ip) {
    const auto here = std::filesystem::current_path();
    std::filesystem::current_path(workDir);
    std::vector<T> rows = Logger(ip, "Logs").getData<T>(0, std::numeric_limits<std::int64_t>::max());
    std::filesystem::current_path(here);
    return rows;
}

bool hasParquet(const std::filesystem::path& dir) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().extension() == ".parquet") return true;
    return false;
}

const char* kTags = R"({"tags": [{"name": "Speed", "type": "REAL", "value": 30.5}]})";

}  // namespace stop_test

namespace {

using namespace stop_test;

TEST(StopService, RunsInItsOwnNamespaces) {
    talvek_test::runInOwnNamespaces("StopServiceInside.*", talvek_test::kNetworkAndMounts);
}

class StopServiceInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!talvek_test::insideOwnNamespaces()) GTEST_SKIP() << "runs inside the namespace that StopService sets up";
    }

    // A drive and a controller on their own addresses; the service started on `port` with the controller's
    // "Speed" tracked and sampled.
    void startWithDevices(const std::string& subnet, int port) {
        const int devices = lab_.addNamespace();
        const std::string gw = "gw" + subnet, dev = "dev" + subnet;
        drive_ = "10.99." + subnet + ".10";
        controller_ = "10.99." + subnet + ".11";
        ASSERT_TRUE(lab_.link(gw, devices, dev) && sh("ip addr add 10.99." + subnet + ".1/24 dev " + gw) &&
                    lab_.inside(devices, "ip addr add " + drive_ + "/24 dev " + dev + " && ip addr add " + controller_ +
                                             "/24 dev " + dev));
        driveSim_ = std::make_unique<Simulator>(deviceAt(DeviceKind::Drive, drive_));
        // Raw presets: frequencies x100, current x100.
        ASSERT_TRUE(driveSim_->setParameter(1, 5000) && driveSim_->setParameter(3, 250));
        Options controllerOptions = deviceAt(DeviceKind::Logix, controller_);
        controllerOptions.logix = parseSymbolTable(kTags);
        controllerSim_ = std::make_unique<Simulator>(controllerOptions);
        ASSERT_TRUE(startInNamespace(*driveSim_, lab_.nsPath(devices)));
        ASSERT_TRUE(startInNamespace(*controllerSim_, lab_.nsPath(devices)));

        ASSERT_EQ(runProgram({"--provision", "--server-port", std::to_string(port)}, dir_.str()).exitCode, 0);
        service_ = std::make_unique<Service>(std::vector<std::string>{}, dir_.str());
        ASSERT_TRUE(
            service_->waitFor("Serving on http://0.0.0.0:" + std::to_string(port) + "\n", std::chrono::seconds(300)))
            << service_->output();
        ASSERT_TRUE(service_->waitFor("[Bluetooth] ")) << service_->output();

        ASSERT_TRUE(ws_.connect(static_cast<unsigned short>(port)));
        ASSERT_EQ(ask(ws_, "PLCTag:track," + controller_ + ",Speed", "PLCTag"),
                  "PLCTag:" + controller_ + ",track\nSpeed,REAL,1\n");
        std::string tags;
        for (int i = 0; i < 300 && tags.find("\nSpeed,30.5,") == std::string::npos; ++i) {
            tags = ask(ws_, "requestInfo:" + controller_ + ",TAGS", "info:");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_NE(tags.find("\nSpeed,30.5,0,REAL\n"), std::string::npos) << tags;
    }

    Lab lab_;
    WorkDir dir_;
    std::string drive_, controller_;
    std::unique_ptr<Simulator> driveSim_, controllerSim_;
    std::unique_ptr<Service> service_;
    testsupport::WsClient ws_;
};

TEST_F(StopServiceInside, TermWritesTheBufferedRecordsAndExitsZero) {
    ASSERT_NO_FATAL_FAILURE(startWithDevices("42", 18142));
    // Seconds of polling, all of it still in memory: the first drain would come a minute after start.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_FALSE(hasParquet(dir_.path() / "Logs" / drive_)) << "a drain came before the stop";
    const auto samplesBefore = recordsOf<Logger::TagRecord>(dir_.path(), controller_);
    for (const auto& r : samplesBefore) EXPECT_NE(r.value, 30.5f) << "only the track marker is written before the stop";

    const std::int64_t stopMs = epochMs();
    const auto stopAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(service_->signal(SIGTERM));
    const std::optional<int> code = service_->waitExit(std::chrono::seconds(10));
    const auto took = std::chrono::steady_clock::now() - stopAt;
    ASSERT_TRUE(code.has_value()) << "still running 10 s after SIGTERM\n" << service_->output();
    EXPECT_EQ(*code, 0) << service_->output();
    EXPECT_LT(took, std::chrono::seconds(10));
    const std::string out = service_->output();
    EXPECT_NE(out.find("Stopping (signal 15)"), std::string::npos) << out;
    EXPECT_NE(out.find("Stopped: "), std::string::npos) << out;

    // Every poll line up to the stop is in the drive's log, with the drive's values.
    const auto lines = recordsOf<VfdLogRecord>(dir_.path(), drive_);
    ASSERT_GT(lines.size(), 5u) << "seconds of back-to-back cycles";
    for (const auto& r : lines) {
        EXPECT_EQ(r.currentFrequencyHz, 50.0f);
        EXPECT_EQ(r.current, 2.5f);
        EXPECT_LE(r.timestamp, stopMs + 1000);
    }
    EXPECT_GE(lines.back().timestamp, stopMs - 1500) << "the newest line was polled just before the stop";

    // The controller's samples likewise, after the track marker.
    std::vector<Logger::TagRecord> samples;
    for (const auto& r : recordsOf<Logger::TagRecord>(dir_.path(), controller_))
        if (r.tag == "Speed" && r.active && r.value != 0.0f) samples.push_back(r);
    ASSERT_GT(samples.size(), 5u) << "seconds of 100 ms tag polls";
    for (const auto& r : samples) EXPECT_EQ(r.value, 30.5f);
    EXPECT_GE(samples.back().timestamp, stopMs - 1500) << "the newest sample was read just before the stop";
}

TEST_F(StopServiceInside, ASecondSignalDuringTheStopExitsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(startWithDevices("43", 18143));
    // The controller's next answer takes 4.5 s, so the orderly stop waits that long for its poll cycle.
    Fault slow;
    slow.kind = FaultKind::Delay;
    slow.count = -1;
    slow.delay = std::chrono::milliseconds(4500);
    controllerSim_->injectFault(slow);
    const std::size_t before = controllerSim_->requestCount();
    ASSERT_TRUE(controllerSim_->waitForRequests(before + 1, std::chrono::seconds(10)));

    ASSERT_TRUE(service_->signal(SIGINT));
    ASSERT_TRUE(service_->waitFor("Stopping (signal 2)", std::chrono::seconds(5))) << service_->output();
    const auto secondAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(service_->signal(SIGTERM));
    const std::optional<int> code = service_->waitExit(std::chrono::seconds(10));
    const auto took = std::chrono::steady_clock::now() - secondAt;
    ASSERT_TRUE(code.has_value()) << service_->output();
    EXPECT_EQ(*code, StopSignals::kSecondSignalExit + SIGTERM) << service_->output();
    EXPECT_LT(took, std::chrono::seconds(2)) << "the stop in progress waited for the controller";
    EXPECT_EQ(service_->output().find("Stopped: "), std::string::npos) << service_->output();
}

}  // namespace
