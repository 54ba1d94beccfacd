// The devsim program: options, the printed ports, serving, and a clean exit on SIGTERM.
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>

#include <gtest/gtest.h>

#include "../Emulator.h"
#include "devsim_helpers.hpp"

using namespace devsim_test;
using namespace std::chrono_literals;

namespace {

// Runs the devsim binary as a separate process and checks it from outside, through its output,
// sockets and exit status. launch() forks it with standard output on a pipe, Child reads the start
// lines and reaps the process, and ports() takes from those lines the port numbers that the tests
// connect to. The lines have to be read in the order they are printed, before any connection,
// because the ports are not known until then.
const std::string kProgram = std::string(TALVEK_BINARY_DIR) + "/tools/devsim/devsim";

// Owns the process and the read end of its pipe. The destructor kills and reaps what still runs,
// so an ASSERT that leaves a test early leaves no simulator behind. A pid of -1 means there is
// nothing left to reap.
struct Child {
    pid_t pid = -1;
    int out = -1;
    // Bytes read past the newline stay here for the next line() call, since one read can bring in
    // both start lines.
    std::string buffered;

    // Reads one line of standard output (without the newline); empty on timeout or end.
    std::string line(std::chrono::milliseconds timeout = 5000ms) {
        // One deadline covers the whole line: the time left is worked out again before each poll,
        // so output that trickles in does not extend the wait.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (buffered.find('\n') == std::string::npos) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Has to return before poll sees the value, because a negative poll timeout means
            // waiting without limit.
            if (left.count() <= 0) return {};
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char buf[256];
            ssize_t n = ::read(out, buf, sizeof buf);
            // Zero is end of file, as when the program exits early; the caller then gets an empty
            // line at once instead of after the timeout.
            if (n <= 0) return {};
            buffered.append(buf, static_cast<std::size_t>(n));
        }
        auto nl = buffered.find('\n');
        std::string l = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return l;
    }

    // Exit status after the signal, or -1 when it did not exit within the timeout (then killed).
    int stop(int sig = SIGTERM) {
        // kill() with pid -1 would signal every process this user may signal, so a child that is
        // already reaped must stop here.
        if (pid < 0) return -1;
        ::kill(pid, sig);
        return wait();
    }
    // waitpid has no timeout of its own, so this polls with WNOHANG every 10 ms. A child that
    // outlives the timeout is killed and reported as -1, which no exit status can equal.
    int wait(std::chrono::milliseconds timeout = 60000ms) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                // Once reaped, the number may be given to another process; clearing it keeps
                // stop() and the destructor from signalling that one.
                pid = -1;
                // Death by signal becomes 128 plus its number, as in a shell: an unhandled SIGTERM
                // gives 128 + 15 = 143, which differs from the 0 of a clean exit.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        pid = -1;
        return -1;
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
};

// Returns null only when the pipe cannot be made. A failed exec shows up later, as end of output
// in line() and exit status 127 in wait().
std::unique_ptr<Child> launch(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return nullptr;
    auto c = std::make_unique<Child>();
    // Built before fork: the child of a threaded process makes only async-signal-safe calls until exec.
    std::vector<std::string> all = talvek_test::emulatorArgs();
    // execv runs argv[0], so what emulatorArgs() returns goes first and the program follows as its
    // argument; with an empty list the program itself is argv[0].
    all.push_back(kProgram);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer to the strings in `all`, so that vector must be complete by now and
    // stay unchanged until exec.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    c->pid = ::fork();
    if (c->pid == 0) {
        ::dup2(fds[1], 1);
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
        ::close(fds[0]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its write end above; if it kept that open, line() would never see end
    // of file when the child exits.
    c->out = fds[0];
    return c;
}

// "drive tcp 127.0.0.1:40001 udp 127.0.0.1:40002" -> ports (0 for "-").
std::pair<std::uint16_t, std::uint16_t> ports(const std::string& line) {
    auto portAfter = [&](const std::string& key) -> std::uint16_t {
        auto k = line.find(key);
        if (k == std::string::npos) return 0;
        auto end = line.find(' ', k + key.size());
        std::string field =
            line.substr(k + key.size(), end == std::string::npos ? std::string::npos : end - k - key.size());
        auto colon = field.rfind(':');
        if (colon == std::string::npos) return 0;
        return static_cast<std::uint16_t>(std::stoi(field.substr(colon + 1)));
    };
    return {portAfter("tcp "), portAfter("udp ")};
}

TEST(DevsimProgram, ServesDriveAndControllerUntilTerminated) {
    std::string symbols = std::string(TALVEK_BINARY_DIR) + "/devsim_program_test.json";
    {
        // The inner scope closes the stream, so the table is fully on disk before the child opens
        // it.
        std::ofstream out(symbols);
        out << R"({"tags": [{"name": "Speed", "type": "REAL", "value": 30.5}]})";
    }
    // Options belong to the device named before them: the UDP port and name go to the drive, and
    // the controller, given no UDP port, prints "udp -".
    auto child = launch({"--drive", "--udp-port", "0", "--name", "Test Drive 525", "--logix", "--symbols", symbols});
    ASSERT_TRUE(child);
    std::string driveLine = child->line();
    std::string logixLine = child->line();
    ASSERT_EQ(driveLine.rfind("drive tcp 127.0.0.1:", 0), 0u) << driveLine;
    ASSERT_EQ(logixLine.rfind("logix tcp 127.0.0.1:", 0), 0u) << logixLine;
    EXPECT_NE(logixLine.find("udp -"), std::string::npos) << logixLine;
    auto [driveTcp, driveUdp] = ports(driveLine);
    auto [logixTcp, logixUdp] = ports(logixLine);
    ASSERT_NE(driveTcp, 0);
    ASSERT_NE(driveUdp, 0);
    ASSERT_NE(logixTcp, 0);
    EXPECT_EQ(logixUdp, 0);

    RawClient drive;
    ASSERT_EQ(drive.connect(driveTcp), 0);
    auto r = drive.roundTrip(registerSession());
    ASSERT_TRUE(r);
    // Service 0E reads one attribute, with a path of 3 words: class 93, instance 20 (32),
    // attribute 09. The reply sets bit 80 of the service, giving 8E, and ends in 3C 00, which is
    // 60.
    r = drive.roundTrip(rrData(sessionOf(*r), hex("0E 03 20 93 24 20 30 09")));
    ASSERT_TRUE(r);
    EXPECT_EQ(cipOf(*r), hex("8E 00 00 00 3C 00")) << "motor nameplate Hz";

    RawClient logix;
    ASSERT_EQ(logix.connect(logixTcp), 0);
    r = logix.roundTrip(registerSession());
    ASSERT_TRUE(r);
    // Service 52 reads tag "Speed", whose five letters need a pad byte, for 1 element from offset
    // 0. The reply names type CA (REAL) and holds 00 00 F4 41, the little-endian float 30.5 from
    // the symbol file.
    r = logix.roundTrip(rrData(sessionOf(*r), hex("52 04 91 05 53 70 65 65 64 00 01 00 00 00 00 00")));
    ASSERT_TRUE(r);
    EXPECT_EQ(cipOf(*r), hex("D2 00 00 00 CA 00 00 00 F4 41"));

    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{60, 0};  // the answer is awaited; only a broken run waits this long
    ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(driveUdp);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Bytes req(24, 0);
    req[0] = 0x63;
    ::sendto(udp, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::uint8_t buf[512];
    ssize_t n = ::recv(udp, buf, sizeof buf, 0);
    ::close(udp);
    ASSERT_GT(n, 63);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + 63, buf[62]), "Test Drive 525");

    // The drive connection is still open here, so the program has to end with status 0 despite a
    // live client, and the next check sees that client's socket closed.
    EXPECT_EQ(child->stop(SIGTERM), 0);
    EXPECT_TRUE(drive.closedByPeer());
    std::remove(symbols.c_str());
}

TEST(DevsimProgram, ReplyDelayHoldsBackEveryReply) {
    constexpr auto kDelay = 150ms;
    auto child = launch({"--drive", "--reply-delay-ms", "150"});
    ASSERT_TRUE(child);
    const auto [tcp, udp] = ports(child->line());
    ASSERT_NE(tcp, 0);
    RawClient drive;
    ASSERT_EQ(drive.connect(tcp), 0);
    // The clock starts before the request is sent. Only a lower bound is checked, since an upper
    // one would depend on the load of the machine.
    auto before = std::chrono::steady_clock::now();
    auto r = drive.roundTrip(registerSession());
    ASSERT_TRUE(r);
    EXPECT_GE(std::chrono::steady_clock::now() - before, kDelay) << "session registration";
    before = std::chrono::steady_clock::now();
    r = drive.roundTrip(rrData(sessionOf(*r), hex("0E 03 20 93 24 20 30 09")));
    ASSERT_TRUE(r);
    EXPECT_GE(std::chrono::steady_clock::now() - before, kDelay) << "parameter read";
    EXPECT_EQ(cipOf(*r), hex("8E 00 00 00 3C 00")) << "a delayed reply is still the whole reply";
    EXPECT_EQ(child->stop(SIGTERM), 0);
}

TEST(DevsimProgram, RefusesBadArguments) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // Status 2 stands for a command line that is refused, 1 for one that parses but cannot be
    // carried out: a symbol file that does not exist, an address that cannot be bound. The last
    // row shows that a device option before any device is refused too.
    const Case cases[] = {
        {{}, 2},
        {{"--port", "1"}, 2},
        {{"--drive", "--port", "70000"}, 2},
        {{"--drive", "--frobnicate"}, 2},
        {{"--drive", "--name"}, 2},
        {{"--logix", "--symbols", "/nonexistent/devsim.json"}, 1},
        {{"--drive", "--bind", "300.1.1.1"}, 1},
        {{"--drive", "--reply-delay-ms", "-1"}, 2},
        {{"--drive", "--reply-delay-ms", "10001"}, 2},
        {{"--drive", "--reply-delay-ms", "3ms"}, 2},
        {{"--reply-delay-ms", "3", "--drive"}, 2},
    };
    for (const auto& c : cases) {
        auto child = launch(c.args);
        ASSERT_TRUE(child);
        // No signal is sent, so the program has to exit by itself; if it began serving instead,
        // wait() would return -1 after its 60 seconds.
        EXPECT_EQ(child->wait(), c.status) << (c.args.empty() ? "" : c.args.back());
    }
}

}  // namespace
