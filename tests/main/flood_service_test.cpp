// Every command the real program has bound, flooded by a client that never reads: once logged in as the
// administrator and once not logged in, plus the download route with a wrong password and large heads.
// While each flood runs an administrator must still log in from another address within a second, and
// the service's threads and resident memory must stay bounded. The list of commands comes from the
// program's own listCommands reply, so a command bound later is flooded without a new row here.
//
// It runs in network, mount and PID namespaces of the test's own (the host sandbox of the network
// tests): host tools are recording fakes that sleep, first on PATH and over their absolute paths; /etc
// and /usr/local are overlays on a tmpfs; a simulated drive and controller sit on a veth address, so the
// log and history commands have a device to work for; the assistant and the webhook point at a loopback
// port that accepts nothing, so their requests hang as a slow peer's would.
//
// Floods side by side share one service: a row's peaks include its neighbours' work, and work a flood
// started may outlive it. To see one command alone, by hand: TALVEK_FLOOD_ONLY (comma-separated command
// names; "/download" for the route) with TALVEK_FLOOD_LANES=1 (floods side by side, default 4).
#include <gtest/gtest.h>

// Keeps in-process record logs off the host's USB storage.
#include "logger/testing/FakeUsbPlatform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../network/HostSandbox.h"
#include "../network/NamespaceLab.h"
#include "ProgramRunner.h"

namespace flood_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using hostnet_test::Sandbox;

// The sandbox's namespaces, with a guard: a wedged service must not hang the run for ever.
constexpr talvek_test::Namespaces kFloodNamespaces{.mount = true, .pid = true, .limit = std::chrono::seconds(900)};

constexpr int kPort = 18230;
constexpr const char* kPassword = "Flood-Admin-7";
// Far past every cap a command has (two or eight per client, nine per line), while keeping the sanitized run
// under a minute with floods side by side (bench/server/flood_bench.sh sends 2,000).
constexpr int kMessages = 600;
constexpr long kThreadCap = 64;
// Growth over the value after start-up: the sanitized build's own overhead is not the product's.
constexpr long kRssGrowthCapKb = 128 * 1024;
// A login during a flood may take this long, or four times the slower of the logins before the floods when
// that is more: a loaded machine slows the key derivation itself. A flood that holds the logins back keeps
// them past the probe's wait.
constexpr auto kLoginCap = 1000ms;
constexpr long kLoginCapPerQuietLogin = 4;
// How long a probe login is waited for, so a slow one still gets a figure.
constexpr auto kProbeWait = 10s;
// The socket took nothing for this long: the server stopped reading, and the flood counts as done.
constexpr auto kStall = 1s;
// After the sending, the flood's connection stays open this long, so the work it started is sampled.
constexpr auto kHold = 1s;
constexpr auto kSampleEvery = 20ms;
constexpr int kDownloadConnections = 100;

const std::string kDrive = "10.99.9.10";
const std::string kController = "10.99.9.11";

// What makes each command do its work; messages cycle through a command's list. Any other name gets
// the default, so a command bound later is still flooded.
const std::map<std::string, std::vector<std::string>>& payloads() {
    static const std::map<std::string, std::vector<std::string>> table = {
        {"login", {"admin,Wrong-Password-1"}},
        {"requestLog", {kDrive + ",0,4102444800000,100"}},
        {"requestPlcLog", {kController + ",0,4102444800000,100"}},
        {"requestHistory", {kDrive + ",0"}},
        {"requestInfo", {kDrive}},
        {"getPing", {kDrive}},
        {"PLCTag", {kController + ",list"}},
        {"listLogs", {kDrive + ",telemetry"}},
        {"downloadLogs", {kDrive + ",telemetry,csv", kController + ",telemetry,parquet"}},
        {"downloadFetch", {kDrive + "_telemetry.zip"}},
        {"wifi", {"scanWifi", "connect\nPlant-AP\nsecret-123", "getWifiStatus"}},
        {"ethernet", {"fixSubnetConflict", "getEthernetData", "getSubnetConflicts"}},
        {"timezone", {"getTimezone", "changeTimezone,UTC"}},
        {"bluetooth", {"getBluetoothStatus", "getPairedDevices", "setName\nTalvek-Flood", "discoverable\n1"}},
        {"inquiry", {"ask\nWhy did the drive stop?", "status"}},
        {"sendMessage", {"\nFlood test message"}},
        {"createUser", {"flooder,Flood-Pass-1"}},
        {"setPassword", {"flooder,Flood-Pass-2"}},
        {"config", {"get"}},
        {"bundle", {"export"}},
        {"deviceProfiles", {"list"}},
        {"messageConfig", {"get"}},
        {"messageRecipients", {"list"}},
    };
    return table;
}

const std::vector<std::string> kDefaultPayload = {""};

// ---- sockets: non-blocking, every wait bounded ----

int connectFrom(const std::string& source, Clock::time_point deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int error = 0;
    socklen_t len = sizeof error;
    if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left))) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& data, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (Clock::now() >= deadline) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 20);
    }
    return true;
}

std::string frame(const std::string& text, unsigned char opcode = 0x1) {
    std::string f(1, static_cast<char>(0x80 | opcode));
    const std::size_t n = text.size();
    if (n < 126) {
        f.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xff));
    } else {
        f.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xff));
    }
    // A zero mask leaves the payload as it is.
    f.append(4, '\0');
    return f + text;
}

// A WebSocket client from a chosen source address, on a raw socket.
class Ws {
public:
    Ws() = default;
    Ws(const Ws&) = delete;
    Ws& operator=(const Ws&) = delete;
    ~Ws() { close(); }

    bool open(const std::string& source, Clock::time_point deadline) {
        fd_ = connectFrom(source, deadline);
        if (fd_ < 0) return false;
        const std::string request =
            "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (!sendAll(fd_, request, deadline)) return false;
        std::size_t end;
        while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
            if (in_.size() > 16384 || !fill(deadline)) return false;
        }
        const bool upgraded = in_.rfind("HTTP/1.1 101", 0) == 0;
        in_.erase(0, end + 4);
        return upgraded;
    }
    bool sendText(const std::string& text, Clock::time_point deadline) {
        return fd_ >= 0 && sendAll(fd_, frame(text), deadline);
    }
    // The next whole text message, or nothing on close, error or deadline.
    std::optional<std::string> next(Clock::time_point deadline) {
        std::string message;
        while (true) {
            if (in_.size() < 2 && !fill(deadline)) return std::nullopt;
            if (in_.size() < 2) continue;
            const auto b0 = static_cast<unsigned char>(in_[0]), b1 = static_cast<unsigned char>(in_[1]);
            std::size_t header = 2, len = b1 & 0x7f;
            if (len == 126) header = 4;
            if (len == 127) header = 10;
            const std::size_t maskBytes = (b1 & 0x80) ? 4 : 0;
            if (in_.size() < header + maskBytes) {
                if (!fill(deadline)) return std::nullopt;
                continue;
            }
            if (len >= 126) {
                len = 0;
                for (std::size_t i = 2; i < header; ++i) len = (len << 8) | static_cast<unsigned char>(in_[i]);
            }
            if (len > (64u << 20)) return std::nullopt;
            if (in_.size() < header + maskBytes + len) {
                if (!fill(deadline)) return std::nullopt;
                continue;
            }
            std::string payload = in_.substr(header + maskBytes, len);
            for (std::size_t i = 0; maskBytes != 0 && i < len; ++i) payload[i] ^= in_[header + i % 4];
            in_.erase(0, header + maskBytes + len);
            const unsigned opcode = b0 & 0x0f;
            if (opcode == 0x8) return std::nullopt;
            if (opcode == 0x9) {
                sendAll(fd_, frame(payload, 0xA), deadline);
                continue;
            }
            if (opcode == 0xA) continue;
            message += payload;
            if (b0 & 0x80) return message;
        }
    }
    // The next message that starts with `prefix`; others (broadcasts) are passed over.
    std::optional<std::string> nextStarting(const std::string& prefix, Clock::time_point deadline) {
        while (auto text = next(deadline))
            if (text->rfind(prefix, 0) == 0) return text;
        return std::nullopt;
    }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    bool fill(Clock::time_point deadline) {
        char buf[65536];
        while (true) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                in_.append(buf, static_cast<std::size_t>(n));
                return true;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long>(left, 100)));
        }
    }

    int fd_ = -1;
    std::string in_;
};

// ---- the service's threads and resident memory, from /proc ----

struct Status {
    long threads = 0;
    long rssKb = 0;
};

std::optional<Status> statusOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    Status s;
    bool threads = false, rss = false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Threads:", 0) == 0) threads = std::sscanf(line.c_str() + 8, "%ld", &s.threads) == 1;
        if (line.rfind("VmRSS:", 0) == 0) rss = std::sscanf(line.c_str() + 6, "%ld", &s.rssKb) == 1;
    }
    if (!threads || !rss) return std::nullopt;
    return s;
}

class Sampler {
public:
    explicit Sampler(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
    ~Sampler() {
        stop_ = true;
        thread_.join();
    }
    // The highest figures sampled between the two times.
    Status peak(Clock::time_point from, Clock::time_point to) {
        std::lock_guard<std::mutex> lock(mutex_);
        Status top;
        for (const auto& [at, s] : samples_)
            if (at >= from && at <= to) top = {std::max(top.threads, s.threads), std::max(top.rssKb, s.rssKb)};
        return top;
    }

private:
    void run() {
        while (!stop_) {
            if (auto s = statusOf(pid_)) {
                std::lock_guard<std::mutex> lock(mutex_);
                samples_.emplace_back(Clock::now(), *s);
            }
            std::this_thread::sleep_for(kSampleEvery);
        }
    }

    pid_t pid_;
    std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, Status>> samples_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- one flood ----

struct Row {
    std::string command;  // "/download" for the route
    bool admin = false;
    std::string name() const { return command + (command == "/download" ? "" : admin ? " (admin)" : " (anonymous)"); }
};

struct Outcome {
    std::string setup;  // empty when the flood could start
    long sent = 0;      // whole messages or requests written
    std::string ending;
    long peakThreads = 0;
    long peakRssGrowthKb = 0;
    long loginMs = -1;  // -1: no loginAck:ok in the probe's wait
    std::string loginReply;
};

// Writes each buffer to its socket without reading; stops when all is written, when no socket took
// anything for kStall, or when every socket was closed by the server.
struct Pump {
    struct Out {
        int fd;
        std::string data;
        std::size_t done = 0;
        bool closed = false;
    };
    std::vector<Out> outs;
    std::string ending;

    void run() {
        auto lastProgress = Clock::now();
        while (true) {
            std::vector<pollfd> fds;
            std::vector<std::size_t> which;
            for (std::size_t i = 0; i < outs.size(); ++i)
                if (!outs[i].closed && outs[i].done < outs[i].data.size()) {
                    fds.push_back({outs[i].fd, POLLOUT, 0});
                    which.push_back(i);
                }
            if (fds.empty()) {
                bool anyClosed = false;
                for (const auto& o : outs) anyClosed = anyClosed || o.closed;
                ending = anyClosed ? "closed by the server" : "all sent";
                return;
            }
            if (Clock::now() - lastProgress > kStall) {
                ending = "socket blocked (server stopped reading)";
                return;
            }
            ::poll(fds.data(), fds.size(), 50);
            for (std::size_t k = 0; k < fds.size(); ++k) {
                if (fds[k].revents == 0) continue;
                Out& o = outs[which[k]];
                const ssize_t n = ::send(o.fd, o.data.data() + o.done, o.data.size() - o.done, MSG_NOSIGNAL);
                if (n > 0) {
                    o.done += static_cast<std::size_t>(n);
                    lastProgress = Clock::now();
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    o.closed = true;
                }
            }
        }
    }
};

std::string sourceAddress(int net, std::size_t index) {
    return "127." + std::to_string(net) + "." + std::to_string(index / 200) + "." + std::to_string(index % 200 + 1);
}

// Connect to loginAck:ok as the administrator, in milliseconds, or -1.
long probeLogin(const std::string& source, std::string& reply) {
    const auto start = Clock::now();
    const auto deadline = start + kProbeWait;
    Ws ws;
    if (!ws.open(source, deadline)) {
        reply = "<no connection>";
        return -1;
    }
    if (!ws.sendText(std::string("login:admin,") + kPassword, deadline)) {
        reply = "<send failed>";
        return -1;
    }
    auto text = ws.nextStarting("loginAck:", deadline);
    reply = text ? *text : "<no reply>";
    if (!text || text->rfind("loginAck:ok,", 0) != 0) return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string downloadRequest() {
    // admin:wrong, as HTTP Basic.
    std::string head = "GET /download/a.csv HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic YWRtaW46d3Jvbmc=\r\n";
    const std::string filler(1000, 'f');
    for (int i = 0; i < 30; ++i) head += "X-Filler-" + std::to_string(i) + ": " + filler + "\r\n";
    return head + "\r\n";
}

Outcome flood(const Row& row, std::size_t index, Sampler& sampler, long baseRssKb) {
    Outcome out;
    const auto start = Clock::now();
    const std::string floodSource = sourceAddress(1, index), probeSource = sourceAddress(2, index);
    Pump pump;
    std::vector<std::size_t> ends;  // where each message's bytes end
    Ws ws;
    if (row.command == "/download") {
        const std::string request = downloadRequest();
        std::string perConnection;
        for (int i = 0; i < kMessages / kDownloadConnections; ++i) perConnection += request;
        for (int i = 0; i < kDownloadConnections; ++i) {
            const int fd = connectFrom(floodSource, Clock::now() + 2s);
            if (fd < 0) break;
            pump.outs.push_back({fd, perConnection});
        }
        if (pump.outs.empty()) out.setup = "no connection for the download flood";
    } else if (!ws.open(floodSource, start + 5s)) {
        out.setup = "the flooding connection did not open";
    } else if (row.admin) {
        // A login derives a key: under a sanitizer on a loaded machine that may take a while.
        const auto deadline = Clock::now() + 30s;
        auto ack = ws.sendText(std::string("login:admin,") + kPassword, deadline)
                       ? ws.nextStarting("loginAck:", deadline)
                       : std::nullopt;
        if (!ack || ack->rfind("loginAck:ok,", 0) != 0)
            out.setup = "the flooding connection's own login got " + ack.value_or("<no reply>");
    }
    if (out.setup.empty() && row.command != "/download") {
        const auto& list = payloads().count(row.command) ? payloads().at(row.command) : kDefaultPayload;
        std::string data;
        for (int i = 0; i < kMessages; ++i) {
            data += frame(row.command + ":" + list[i % list.size()]);
            ends.push_back(data.size());
        }
        pump.outs.push_back({ws.fd(), std::move(data)});
    }
    const auto floodStart = Clock::now();
    std::thread probe;
    if (out.setup.empty()) {
        probe = std::thread([&] {
            std::this_thread::sleep_until(floodStart + 200ms);
            out.loginMs = probeLogin(probeSource, out.loginReply);
            // A busy machine can hold up one login now and then; a flood that holds logins back holds the
            // second as well. The faster of the two counts.
            if (out.loginMs < 0 || out.loginMs > kLoginCap.count()) {
                std::string again;
                const long second = probeLogin(probeSource, again);
                if (second >= 0 && (out.loginMs < 0 || second < out.loginMs)) {
                    out.loginMs = second;
                    out.loginReply = again;
                }
            }
        });
        pump.run();
        out.ending = pump.ending;
        probe.join();
        std::this_thread::sleep_for(kHold);
    }
    if (row.command == "/download") {
        const std::size_t size = downloadRequest().size();
        for (auto& o : pump.outs) {
            out.sent += static_cast<long>(o.done / size);
            ::close(o.fd);
        }
    } else if (!pump.outs.empty()) {
        out.sent = static_cast<long>(std::upper_bound(ends.begin(), ends.end(), pump.outs[0].done) - ends.begin());
    }
    ws.close();
    const Status top = sampler.peak(start, Clock::now());
    out.peakThreads = top.threads;
    out.peakRssGrowthKb = top.rssKb - baseRssKb;
    return out;
}

std::vector<std::string> splitComma(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty()) out.push_back(item);
    return out;
}

// A fake that records its call, then takes its time and succeeds, as a slow host would.
bool installSlowFake(const std::string& tool) {
    const std::string text = std::string(hostnet_test::kFakeMark) + "us=$(printf '\\037')\nrec=" + tool +
                             "\nfor a in \"$@\"; do rec=\"$rec$us$a\"; done\nprintf '%s\\036' \"$rec\" >> " +
                             Sandbox::log() + "\nsleep 2\nexit 0\n";
    return hostnet_test::writeFile(Sandbox::bin() + "/" + tool, text, 0755);
}

// A loopback port that takes connections into its queue and never answers: a peer that hangs.
class Blackhole {
public:
    Blackhole() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4096) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~Blackhole() {
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace flood_test

namespace {

using namespace flood_test;

TEST(FloodService, RunsInItsOwnNamespaces) {
    // Under user-mode emulation the resident memory is the emulator's (its code cache grows with every row) and a
    // login takes two seconds before any flood: the caps say nothing there. The native builds run the floods.
    if (!talvek_test::emulatorPrefix().empty()) GTEST_SKIP() << "not under emulation";
    talvek_test::runInOwnNamespaces("FloodServiceInside.*", kFloodNamespaces, hostnet_test::overlayUnavailableReason);
}

TEST(FloodServiceInside, EveryCommandFloodedLeavesAnAdministratorRoomAndTheServiceBounded) {
    if (!talvek_test::insideOwnNamespaces(kFloodNamespaces))
        GTEST_SKIP() << "runs inside the namespaces FloodService makes";
    ASSERT_EQ(hostnet_test::sandboxProblem(), "");
    ASSERT_TRUE(Sandbox::rebootFakesInPlace()) << "the fakes of systemctl and /sbin/reboot are not in place";
    for (const char* dir : {"/etc", "/usr/local"}) ASSERT_TRUE(Sandbox::overlay(dir)) << dir;
    ASSERT_TRUE(hostnet_test::writeFile("/etc/network/interfaces", "auto lo\niface lo inet loopback\n"));
    // Made only now, on the sandbox's tmpfs.
    main_test::WorkDir dir;

    network_test::Lab lab;
    const int devices = lab.addNamespace();
    ASSERT_TRUE(
        lab.link("gw9", devices, "dev9") && network_test::sh("ip addr add 10.99.9.1/24 dev gw9") &&
        lab.inside(devices, "ip addr add " + kDrive + "/24 dev dev9 && ip addr add " + kController + "/24 dev dev9"));
    const std::string symbols = dir.str() + "/symbols.json";
    std::ofstream(symbols) << R"({"tags": [{"name": "Level", "type": "DINT", "value": 7}]})";
    ASSERT_TRUE(lab.simulator(devices,
                              {"--drive",   "--bind", kDrive,          "--port",  "44818",  "--udp-port",
                               "44818",     "--name", "PowerFlex 525", "--logix", "--bind", kController,
                               "--port",    "44818",  "--udp-port",    "44818",   "--name", "1769-L32E/A LOGIX5332E",
                               "--symbols", symbols},
                              2));

    const auto provisioned = main_test::runProgram({"--provision", "--server-port", std::to_string(kPort)}, dir.str(),
                                                   "", {{"TALVEK_ADMIN_PASSWORD", std::string(kPassword)}});
    ASSERT_EQ(provisioned.exitCode, 0) << provisioned.out << provisioned.err;

    // The fakes take their time from here on; the lab's own commands above ran the real ip.
    for (const char* tool : {"ip", "nmcli", "bluetoothctl", "timedatectl", "systemctl", "sdptool", "reboot", "shutdown",
                             "sync", "hciconfig", "rfkill", "iw"})
        ASSERT_TRUE(installSlowFake(tool)) << tool;
    ASSERT_TRUE(Sandbox::rebootFakesInPlace());
    Sandbox::clearCalls();

    Blackhole slowPeer;
    ASSERT_NE(slowPeer.port(), 0);
    const std::string peer = "127.0.0.1:" + std::to_string(slowPeer.port());
    ::setenv("OLLAMA_HOST", peer.c_str(), 1);
    ::setenv("OLLAMA_MODEL", "tiny", 1);
    ::setenv("TEAMS_WEBHOOK_URL", ("http://" + peer + "/hook").c_str(), 1);
    // A sanitizer's quarantine keeps freed blocks resident, up to 256 MB: that is the sanitizer's memory, not
    // the product's, so it is kept small for the service (a build without one ignores the variable).
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanBefore = asan ? asan : "";
    ::setenv("ASAN_OPTIONS",
             (asanBefore + (asanBefore.empty() ? "" : ":") + "quarantine_size_mb=4:thread_local_quarantine_size_kb=64")
                 .c_str(),
             1);
    const auto serviceStart = Clock::now();
    main_test::Service service({}, dir.str());
    if (asan)
        ::setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
    else
        ::unsetenv("ASAN_OPTIONS");
    ::unsetenv("OLLAMA_HOST");
    ::unsetenv("OLLAMA_MODEL");
    ::unsetenv("TEAMS_WEBHOOK_URL");
    ASSERT_TRUE(service.waitFor("Serving on http://0.0.0.0:" + std::to_string(kPort) + "\n", 90s)) << service.output();
    // Commands are bound after the listener opens; the Bluetooth line comes after them.
    ASSERT_TRUE(service.waitFor("[Bluetooth] ")) << service.output();
    for (const std::string& ip : {kDrive, kController})
        ASSERT_NE(service.output().find("at IP: " + ip + " "), std::string::npos) << service.output();
    const long startupSeconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - serviceStart).count();
    std::this_thread::sleep_for(1s);
    const auto base = statusOf(service.pid());
    ASSERT_TRUE(base) << "no /proc status of the service";

    std::vector<std::string> commands;
    long firstLoginMs = -1;
    {
        Ws admin;
        const auto loginStart = Clock::now();
        const auto deadline = loginStart + 60s;
        ASSERT_TRUE(admin.open("127.0.0.1", deadline));
        ASSERT_TRUE(admin.sendText(std::string("login:admin,") + kPassword, deadline));
        ASSERT_EQ(admin.nextStarting("loginAck:", deadline).value_or("<no reply>"), "loginAck:ok,admin");
        firstLoginMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - loginStart).count();
        ASSERT_TRUE(admin.sendText("listCommands:", deadline));
        const std::string list = admin.nextStarting("listCommandsAck:", deadline).value_or("<no reply>");
        const std::string ok = "listCommandsAck:ok,";
        ASSERT_EQ(list.rfind(ok, 0), 0u) << list;
        commands = splitComma(list.substr(ok.size()));
    }
    // The list is the program's: a row for each name it gave, whatever they are.
    ASSERT_GE(commands.size(), 10u);
    std::string baseLoginReply;
    const long baseLoginMs = probeLogin("127.0.0.2", baseLoginReply);

    std::set<std::string> only;
    if (const char* o = std::getenv("TALVEK_FLOOD_ONLY")) {
        const auto names = splitComma(o);
        only.insert(names.begin(), names.end());
    }
    std::vector<Row> rows;
    for (const auto& c : commands)
        for (bool admin : {true, false})
            if (only.empty() || only.count(c)) rows.push_back({c, admin});
    if (only.empty() || only.count("/download")) rows.push_back({"/download", false});
    std::size_t lanes = 4;
    if (const char* l = std::getenv("TALVEK_FLOOD_LANES"); l && std::atoi(l) > 0)
        lanes = static_cast<std::size_t>(std::atoi(l));

    Sampler sampler(service.pid());
    std::vector<Outcome> outcomes(rows.size());
    std::atomic<std::size_t> nextRow{0};
    const auto floodsStart = Clock::now();
    {
        std::vector<std::thread> workers;
        for (std::size_t w = 0; w < std::min(lanes, rows.size()); ++w)
            workers.emplace_back([&] {
                for (std::size_t i; (i = nextRow++) < rows.size();)
                    outcomes[i] = flood(rows[i], i, sampler, base->rssKb);
            });
        for (auto& t : workers) t.join();
    }
    const long floodsSeconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - floodsStart).count();

    std::printf(
        "Start-up %ld s. Flood of %zu rows, %zu side by side, %ld s; after start-up: %ld threads, %ld MB resident; "
        "administrator logins before the floods: %ld ms, then %ld ms from another address (%s)\n",
        startupSeconds, rows.size(), lanes, floodsSeconds, base->threads, base->rssKb / 1024, firstLoginMs, baseLoginMs,
        baseLoginReply.c_str());
    const long loginCapMs =
        std::max<long>(kLoginCap.count(), kLoginCapPerQuietLogin * std::max(firstLoginMs, baseLoginMs));
    std::printf("login cap during the floods: %ld ms\n", loginCapMs);
    std::printf("%-34s %6s  %-40s %8s %10s %9s\n", "row", "sent", "ending", "threads", "RSS +MB", "login ms");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Outcome& o = outcomes[i];
        const bool failed = !o.setup.empty() || o.peakThreads >= kThreadCap || o.peakRssGrowthKb >= kRssGrowthCapKb ||
                            o.loginMs < 0 || o.loginMs > loginCapMs;
        std::printf("%-34s %6ld  %-40s %8ld %10.1f %9ld%s\n", rows[i].name().c_str(), o.sent,
                    (o.setup.empty() ? o.ending : o.setup).substr(0, 40).c_str(), o.peakThreads,
                    o.peakRssGrowthKb / 1024.0, o.loginMs, failed ? "  FAIL" : "");
    }
    std::map<std::string, int> calls;
    for (const auto& c : Sandbox::calls()) ++calls[c.empty() ? "?" : c[0]];
    std::printf("host tool calls:");
    for (const auto& [tool, n] : calls) std::printf(" %s %d", tool.c_str(), n);
    std::printf("\n");
    std::fflush(stdout);

    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name());
        const Outcome& o = outcomes[i];
        EXPECT_EQ(o.setup, "");
        if (!o.setup.empty()) continue;
        // Either every message went out or the server stopped taking them: the flood reached its caps.
        EXPECT_TRUE(o.sent == kMessages || o.ending != "all sent") << o.sent << " sent";
        EXPECT_LT(o.peakThreads, kThreadCap) << "threads of the service during the flood";
        EXPECT_LT(o.peakRssGrowthKb, kRssGrowthCapKb) << "resident kB above the value after start-up";
        EXPECT_GE(o.loginMs, 0) << "the administrator's login from another address got " << o.loginReply;
        EXPECT_LE(o.loginMs, loginCapMs) << "ms to loginAck:ok for the administrator from another address";
    }
    EXPECT_FALSE(service.ended()) << "the service ended under the floods:\n" << service.output().substr(0, 20000);
    EXPECT_FALSE(calls.empty()) << "no flood reached a host tool";
}

}  // namespace
