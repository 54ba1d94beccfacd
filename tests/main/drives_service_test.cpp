// The real program in service mode with simulated drives on veth addresses, inside a network and
// mount namespace of the test's own: the drives discovered at start-up are polled and their
// telemetry logged, and the logged values read back by independent Parquet readers.
#include <gtest/gtest.h>

// Keeps in-process record logs off the host's USB storage.
#include "logger/testing/FakeUsbPlatform.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "../network/NamespaceLab.h"
#include "ProgramRunner.h"

using namespace main_test;
using namespace network_test;

namespace {

TEST(DrivesService, RunsInItsOwnNamespaces) {
    talvek_test::runInOwnNamespaces("DrivesServiceInside.*", talvek_test::kNetworkAndMounts);
}

class DrivesServiceInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!talvek_test::insideOwnNamespaces()) GTEST_SKIP() << "runs inside the namespace that DrivesService sets up";
    }
    void provision(const std::vector<std::string>& options) {
        std::vector<std::string> args = {"--provision"};
        args.insert(args.end(), options.begin(), options.end());
        RunResult r = runProgram(args, dir_.str());
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }

    WorkDir dir_;
};

void expectContains(const std::string& text, const std::string& part) {
    EXPECT_NE(text.find(part), std::string::npos) << "missing: " << part << "\nin:\n" << text;
}

// A Parquet file as an independent reader sees it, under Node; value forms of tests/pq/interop/tools.mjs.
nlohmann::json readWithNode(const std::string& script, const std::vector<std::string>& args) {
    static int n = 0;
    const std::string out = "/tmp/talvek-read-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".json";
    std::string cmd = "NODE_PATH=" + shellQuote(TALVEK_NODE_MODULES) + " node " +
                      shellQuote(std::string(TALVEK_SOURCE_DIR) + "/tests/" + script);
    for (const auto& a : args) cmd += " " + shellQuote(a);
    cmd += " >" + shellQuote(out) + " 2>&1";
    const int rc = std::system(cmd.c_str());
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(out);
    if (rc != 0) {
        ADD_FAILURE() << cmd << "\n" << text.str();
        return {};
    }
    return nlohmann::json::parse(text.str());
}

std::string floatForm(float v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", std::bit_cast<std::uint32_t>(v));
    return buf;
}

TEST_F(DrivesServiceInside, DiscoveredDrivesArePolledAndTheirTelemetryLogged) {
    if (std::string(TALVEK_NODE_MODULES).empty()) GTEST_FAIL() << "configure with -DTALVEK_NODE_MODULES";
    Lab lab;
    int devices = lab.addNamespace();
    ASSERT_TRUE(lab.link("gw2", devices, "dev2") && sh("ip addr add 10.99.2.1/24 dev gw2") &&
                lab.inside(devices, "ip addr add 10.99.2.10/24 dev dev2 && ip addr add 10.99.2.11/24 dev dev2"));
    // Two drives with their outputs preset (raw values: frequency x100, current x100, voltage and power x10).
    struct Drive {
        const char* ip;
        float setHz, commandHz, rpm, amps, volts, kw;
    } drives[] = {{"10.99.2.10", 50.0f, 50.0f, 1500, 2.0f, 400.0f, 7.5f},
                  {"10.99.2.11", 30.0f, 31.0f, 900, 1.25f, 230.5f, 0.4f}};
    std::vector<std::string> args;
    for (const auto& d : drives) {
        auto raw = [](float v, float scale) { return std::to_string(static_cast<int>(std::lround(v * scale))); };
        std::vector<std::string> one = {"--drive",
                                        "--bind",
                                        d.ip,
                                        "--port",
                                        "44818",
                                        "--udp-port",
                                        "44818",
                                        "--name",
                                        "PowerFlex 525",
                                        "--param",
                                        "1=" + raw(d.setHz, 100),
                                        "--param",
                                        "2=" + raw(d.commandHz, 100),
                                        "--param",
                                        "15=" + raw(d.rpm, 1),
                                        "--param",
                                        "3=" + raw(d.amps, 100),
                                        "--param",
                                        "4=" + raw(d.volts, 10),
                                        "--param",
                                        "17=" + raw(d.kw, 10)};
        args.insert(args.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(lab.simulator(devices, args, 2));
    provision({"--server-port", "18106"});
    Service service({}, dir_.str());
    ASSERT_TRUE(service.waitFor("Serving on http://0.0.0.0:18106\n", std::chrono::seconds(90))) << service.output();
    // Commands are bound after the listener opens; the Bluetooth line comes after them.
    ASSERT_TRUE(service.waitFor("[Bluetooth] ")) << service.output();
    const std::string out = service.output();
    for (const auto& d : drives)
        expectContains(out,
                       std::string("Found matching device: powerflex at IP: ") + d.ip + " (name: PowerFlex 525)\n");
    EXPECT_EQ(out.find("unreachable"), std::string::npos) << out;

    // The start-up snapshot of every group is in each drive's parameter log before the server starts.
    for (const auto& d : drives)
        EXPECT_TRUE(std::filesystem::exists(dir_.path() / "Logs" / "Parameters" / d.ip)) << d.ip;

    // The first telemetry append comes a minute after the threads start.
    auto telemetryFile = [&](const std::string& ip) -> std::filesystem::path {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "Logs" / ip, ec))
            if (e.path().extension() == ".parquet") return e.path();
        return {};
    };
    for (const auto& d : drives) {
        SCOPED_TRACE(d.ip);
        std::filesystem::path file;
        // Polled for rather than timed; the give-up only keeps a broken build from hanging.
        for (int i = 0; i < 600 && (file = telemetryFile(d.ip)).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_FALSE(file.empty()) << service.output();
        // hyparquet takes the value columns by name (their names are distinct in the file).
        const std::vector<std::string> names = {
            "currentFrequencyHz", "commandFrequency", "rpm", "current", "voltage", "power", "temperature"};
        std::vector<std::string> args = {file.string()};
        args.insert(args.end(), names.begin(), names.end());
        nlohmann::json got = readWithNode("main/read-named-columns.mjs", args);
        ASSERT_TRUE(got.contains("columns"));
        const std::size_t rows = got["rows"].get<std::size_t>();
        EXPECT_GT(rows, 10u) << "a minute of back-to-back cycles";
        const float expected[] = {d.setHz, d.commandHz, d.rpm, d.amps, d.volts, d.kw, 0.0f};
        for (std::size_t c = 0; c < names.size(); ++c) {
            const auto& col = got["columns"][c];
            EXPECT_EQ(col["type"], "FLOAT") << names[c];
            ASSERT_EQ(col["values"].size(), rows) << names[c];
            for (std::size_t r = 0; r < rows; ++r)
                ASSERT_EQ(col["values"][r], floatForm(expected[c])) << names[c] << " row " << r;
        }
        // The file holds two "timestamp" columns (write time, then the poll line's time): those are
        // told apart by position, which parquet-wasm's reader keeps.
        nlohmann::json all = readWithNode("pq/interop/read-parquet.mjs", {"parquet-wasm", file.string()});
        ASSERT_TRUE(all.contains("columns"));
        const auto& cols = all["columns"];
        ASSERT_EQ(cols.size(), 9u);
        EXPECT_EQ(cols[0]["name"], "timestamp");
        EXPECT_EQ(cols[1]["name"], "timestamp");
        for (std::size_t c = 0; c < names.size(); ++c) {
            EXPECT_EQ(cols[c + 2]["name"], names[c]);
            EXPECT_EQ(cols[c + 2]["values"], got["columns"][c]["values"]) << "both readers agree on " << names[c];
        }
        ASSERT_EQ(cols[1]["values"].size(), rows);
        long long previous = 0;
        for (const auto& v : cols[1]["values"]) {
            const long long t = std::stoll(v.get<std::string>());
            EXPECT_GE(t, previous) << "lines oldest first";
            previous = t;
        }
    }
}

}  // namespace
