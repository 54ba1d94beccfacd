// Floods the real service binary and prints its resident memory and thread count at start, at the peak and
// after the flood, and how long the administrator takes to log in from another source address meanwhile.
// Run it through bench/server/flood_bench.sh, which makes the network and mount namespaces it needs, the slow
// recording fakes of the host tools and the simulated devices; it refuses to run outside them.
//   bench_server_flood MAIN FAKES_DIR FAKE_LOG SCENARIOS [seconds] [after] [count] [window] [drive] [plc]
// SCENARIOS: any of 1 2 3 4, e.g. "123". Every loop is bounded in count and time; the service is killed at
// the end of each scenario.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// The service is provisioned to listen on kPort and every client here connects to it. Its model
// service and webhook settings point at kSinkPort, where SlowSink listens.
constexpr unsigned short kPort = 18300;
constexpr unsigned short kSinkPort = 18301;
const std::string kAdminPassword = "flood-bench-admin-pw";

// `seconds` and `after` are the flood and the pause behind it in scenarios 1 to 3; `count` and
// `window` (in seconds) apply per command in scenario 4. Service keeps a reference to this object,
// so it must outlive each Service.
struct Options {
    std::string mainPath, fakes, fakeLog, scenarios;
    int seconds = 20, after = 20, count = 2000;
    double window = 1.5;
    std::string drive, plc;
};

// Milliseconds on the monotonic clock; a caller that wants seconds divides by 1000.
double since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Wall-clock milliseconds since the epoch, for the time ranges in log requests. The steady `Clock`
// has no calendar meaning and would not do here.
long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Only lo and the bench's own veth may carry an address: anything else means we are on a real network.
bool insideBenchNamespace() {
    ifaddrs* list = nullptr;
    // A list that cannot be read counts as being outside, so the flood does not start in doubt.
    if (::getifaddrs(&list) != 0) return false;
    bool ok = true;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        std::string name = a->ifa_name ? a->ifa_name : "";
        if (name != "lo" && name != "gwf") ok = false;
    }
    ::freeifaddrs(list);
    return ok;
}

// Counts the newlines in the fakes' log, and gives 0 when the file cannot be opened. The log is
// shared by all scenarios, so callers take the difference of two counts.
long fakeRuns(const std::string& log) {
    std::ifstream in(log);
    return static_cast<long>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

// -1 stands for a figure that could not be read, as when the process has gone; mib prints it as
// "-".
struct ProcFigures {
    long rssKiB = -1;
    long threads = -1;
};

ProcFigures readProc(pid_t pid) {
    ProcFigures f;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // A line such as "VmRSS:    2048 kB" is cut after the colon; stol skips the blanks and stops
    // at the unit, giving 2048.
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = std::stol(line.substr(6));
        if (line.rfind("Threads:", 0) == 0) f.threads = std::stol(line.substr(8));
    }
    return f;
}

// Turns KiB into MiB with one decimal: 1536 becomes "1.5".
std::string mib(long kib) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", kib / 1024.0);
    return kib < 0 ? "-" : buf;
}

// Peak RSS and threads of the service, sampled every 20 ms.
class Sampler {
public:
    explicit Sampler(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
    // The thread uses the members, so it has to be joined before they are destroyed. This can take
    // one sampling pause of 20 ms.
    ~Sampler() {
        stop_ = true;
        thread_.join();
    }
    // Starts a new measurement from the present figures rather than from 0, so the peak is known
    // even before the next sample.
    void reset() {
        auto f = readProc(pid_);
        peakRss_ = f.rssKiB;
        peakThreads_ = f.threads;
    }
    ProcFigures peak() const { return {peakRss_.load(), peakThreads_.load()}; }

private:
    void run() {
        while (!stop_) {
            // If the process has ended, readProc yields -1, which does not exceed a peak already
            // measured; the last peaks stay.
            auto f = readProc(pid_);
            if (f.rssKiB > peakRss_) peakRss_ = f.rssKiB;
            if (f.threads > peakThreads_) peakThreads_ = f.threads;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    pid_t pid_;
    std::atomic<long> peakRss_{0}, peakThreads_{0};
    std::atomic<bool> stop_{false};
    // Declared last on purpose: members are initialised in this order, and the thread reads the
    // process id and the atomics as soon as it starts.
    std::thread thread_;
};

// The real program, provisioned with an administrator in a fresh work directory, in a process group of its own
// so its host-tool children go with it.
class Service {
public:
    // The directory is named after this process and the tag, and is emptied first. Two live
    // objects with the same tag would share it, and the destructor of one would delete the files
    // of the other.
    Service(const Options& o, const std::string& tag) : opts_(o) {
        dir_ = fs::temp_directory_path() / ("talvek-flood-" + std::to_string(getpid()) + "-" + tag);
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "Exports");
        // A file for the download route to serve.
        std::ofstream csv(dir_ / "Exports" / "a.csv");
        for (int i = 0; i < 20000; ++i) csv << i << ",1.5,2.5,3.5,4.5,5.5\n";
    }
    // The service is stopped before its work directory is removed, so it cannot write there any
    // more.
    ~Service() {
        stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The fakes answer at once while the service starts and take the delay value 2 from then on,
    // so start-up is not stretched by them. The delay is set after a failed launch too.
    bool start() {
        setFakeDelay("0");
        const bool up = launch();
        setFakeDelay("2");
        return up;
    }

    // The temporary stream is closed at the end of the statement, so the value is in the file
    // before the next step runs.
    void setFakeDelay(const char* seconds) { std::ofstream(opts_.fakes + "/delay") << seconds << "\n"; }

    // Runs the program twice: once with --provision, waiting for it to end, and then as the
    // service, waiting for its output to show that it is ready. False if either step fails.
    bool launch() {
        pid_t p = ::fork();
        // The password is put into the child's environment only. Only standard output is
        // discarded, so error messages of the provisioning still reach the terminal.
        if (p == 0) {
            ::setenv("TALVEK_ADMIN_PASSWORD", kAdminPassword.c_str(), 1);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::execl(opts_.mainPath.c_str(), "main", "--provision", "--work-dir", dir_.c_str(), "--server-port",
                    std::to_string(kPort).c_str(), "--periodic-scan", "0", static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit skips the destructors and buffers copied from the
            // parent; 127 then shows up below as a failed provisioning.
            _exit(127);
        }
        int status = 0;
        ::waitpid(p, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::cerr << "provisioning failed\n";
            return false;
        }
        // Parent and child both call setpgid, so the group exists whichever runs first. Without
        // the parent's call, an early stop() could signal a group that is not there yet.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            // The service is started without a work directory argument, so it has to run in the
            // provisioned directory. `out.txt` is created there as well, and the parent polls it.
            if (::chdir(dir_.c_str()) != 0) _exit(127);
            int out = ::open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            // The fakes' directory comes first in PATH, so a host tool looked up by name resolves
            // to its fake. The real PATH follows for the rest.
            std::string path = opts_.fakes + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
            ::setenv("PATH", path.c_str(), 1);
            ::setenv("FAKE_LOG", opts_.fakeLog.c_str(), 1);
            ::setenv("OLLAMA_HOST", "127.0.0.1", 1);
            ::setenv("OLLAMA_PORT", std::to_string(kSinkPort).c_str(), 1);
            ::setenv("TEAMS_WEBHOOK_URL", ("http://127.0.0.1:" + std::to_string(kSinkPort) + "/hook").c_str(), 1);
            ::execl(opts_.mainPath.c_str(), "main", static_cast<char*>(nullptr));
            _exit(127);
        }
        ::setpgid(pid_, pid_);
        // Discovery of the simulated devices takes 12 to 24 s.
        auto deadline = Clock::now() + std::chrono::seconds(120);
        // The whole output is read again every 100 ms until both marks are present, in either
        // order. When the deadline passes, `pid_` stays set and the destructor kills the process.
        while (Clock::now() < deadline) {
            std::ifstream in(dir_ / "out.txt");
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The last command is bound after the Bluetooth set-up, which runs host tools.
            if (text.find("Serving on") != std::string::npos && text.find("[Bluetooth] ") != std::string::npos) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                return true;
            }
            // The service has exited by itself. waitpid has reaped it, so its number may be used
            // again; clearing `pid_` keeps stop() from signalling a stranger.
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::cerr << "the service did not start; its output is in " << (dir_ / "out.txt") << "\n";
        return false;
    }

    // The negative number sends SIGKILL to the whole process group, host tools included; then the
    // service itself is reaped. A second call does nothing, as `pid_` is -1.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    pid_t pid() const { return pid_; }
    // All that the service has printed so far; registryScenario searches it for the devices that
    // were found.
    std::string output() const {
        std::ifstream in(dir_ / "out.txt");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    const Options& opts_;
    fs::path dir_;
    pid_t pid_ = -1;
};

// The head of a masked client frame; the zero mask leaves the payload as it is.
std::string clientFrame(const std::string& payload) {
    // 0x81 is a final text frame. The second byte holds the mask bit 0x80 and the length or a
    // marker: 5 bytes give 0x85, while 300 bytes give 0xFE 0x01 0x2C, with the length in network
    // byte order.
    std::string f = "\x81";
    const std::size_t n = payload.size();
    if (n < 126) {
        f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        f += "\xfe";
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xff);
    } else {
        f += "\xff";
        // The long form is eight bytes, highest first, hence the shift from 56 down to 0.
        for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xff);
    }
    return f + std::string(4, '\0') + payload;
}

// The key is the same for all connections. That does no harm here, as openWebSocket and Flood look
// only at the status of the reply and not at the accept value.
const std::string kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A blocking socket from `source` to the service; -1 on failure.
int connectFrom(const char* source, int timeoutMs) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    // On Linux the send time-out bounds connect() as well. 1500 ms is split into 1 s and 500000
    // us; a value of zero would mean no limit.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Small frames go out at once instead of waiting for earlier data to be acknowledged, which
    // would distort the login times.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads what arrives until `deadline`; false on end of stream, error or time-out.
bool readSome(int fd, std::string& into, Clock::time_point deadline, bool& closed) {
    // Does at most one recv per call. The deadline is absolute, so a caller may loop without
    // stretching its total time.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A time-out returns false and leaves `closed` alone, while an end of stream or a receive
    // error sets it. Callers start with false and use the difference to word their outcome.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
        closed = true;
        return false;
    }
    into.append(buf, static_cast<std::size_t>(n));
    return true;
}

// The next whole server frame's payload out of `buf`, if there is one.
std::optional<std::string> takeFrame(std::string& buf) {
    // Server frames carry no mask, so the head is 2, 4 or 10 bytes long. Until the frame is
    // complete `buf` is left as it is, and the caller appends more and tries again.
    if (buf.size() < 2) return std::nullopt;
    std::size_t len = static_cast<unsigned char>(buf[1]) & 0x7f, head = 2;
    if (len == 126) {
        if (buf.size() < 4) return std::nullopt;
        len = (static_cast<unsigned char>(buf[2]) << 8) | static_cast<unsigned char>(buf[3]);
        head = 4;
    } else if (len == 127) {
        if (buf.size() < 10) return std::nullopt;
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(buf[i]);
        head = 10;
    }
    // For 0x81 0x05 "hello" the head is 2 and the length 5, so seven bytes must be there and are
    // removed. Bytes of a following frame stay in `buf`.
    if (buf.size() < head + len) return std::nullopt;
    std::string payload = buf.substr(head, len);
    buf.erase(0, head + len);
    return payload;
}

// A WebSocket from `source`, upgraded; -1 and `why` when it was not.
int openWebSocket(const char* source, Clock::time_point deadline, std::string& why) {
    // What is left of the deadline, but at least 1 ms: with 0 the socket would have no time-out at
    // all.
    int left = static_cast<int>(
        std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    int fd = connectFrom(source, left);
    if (fd < 0) {
        why = "connect failed";
        return -1;
    }
    ::send(fd, kUpgrade.data(), kUpgrade.size(), MSG_NOSIGNAL);
    std::string head;
    bool closed = false;
    // The reply can come in pieces, so reading goes on until the blank line that ends an HTTP
    // head.
    while (head.find("\r\n\r\n") == std::string::npos)
        if (!readSome(fd, head, deadline, closed)) {
            why = closed ? "closed before the upgrade" : "no upgrade in time";
            ::close(fd);
            return -1;
        }
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
        why = "upgrade refused";
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `login:user,password` on `fd` and waits for the loginAck; the reply or why there was none.
std::string loginOn(int fd, const std::string& user, const std::string& password, Clock::time_point deadline) {
    std::string frame = clientFrame("login:" + user + "," + password);
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
        return "send failed";
    std::string buf;
    bool closed = false;
    for (;;) {
        // Frames already received are used up before the next read. Messages other than the
        // acknowledgement are dropped, so a broadcast that comes first does not count as the
        // reply.
        while (auto message = takeFrame(buf))
            if (message->rfind("loginAck:", 0) == 0) return *message;
        if (!readSome(fd, buf, deadline, closed)) return closed ? "closed without a reply" : "no reply in time";
    }
}

// GET /status from 127.0.0.2 answered within `timeout`: the server's thread is not held up.
bool answersStatus(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    int fd = connectFrom("127.0.0.2", static_cast<int>(timeout.count()));
    if (fd < 0) return false;
    // Only the head of the reply matters. The loop stops once it is complete or nothing more
    // arrives in time, and an incomplete reply passes if it already starts with status 200.
    const std::string req = "GET /status HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string reply;
    bool closed = false;
    while (reply.find("\r\n\r\n") == std::string::npos && readSome(fd, reply, deadline, closed)) {}
    ::close(fd);
    return reply.rfind("HTTP/1.1 200", 0) == 0;
}

// `outcome` holds the server's reply or the reason there was none. It is printed only for a
// failure, as in "no upgrade in time 10000 ms"; a success reads "ok 35 ms".
struct Probe {
    bool ok = false;
    double ms = 0;
    std::string outcome;
    std::string text() const {
        char buf[160];
        std::snprintf(buf, sizeof buf, "%s %.0f ms", ok ? "ok" : outcome.c_str(), ms);
        return buf;
    }
};

// The administrator logs in from 127.0.0.2: connection, upgrade and login, timed as a whole.
Probe adminLogin(std::chrono::milliseconds timeout) {
    Probe p;
    auto start = Clock::now();
    // One deadline covers connecting, upgrading and logging in, so a slow first step leaves less
    // time for the next.
    auto deadline = start + timeout;
    std::string why;
    int fd = openWebSocket("127.0.0.2", deadline, why);
    if (fd < 0) {
        p.outcome = why;
    } else {
        std::string reply = loginOn(fd, "admin", kAdminPassword, deadline);
        p.ok = reply.rfind("loginAck:ok", 0) == 0;
        // A refusal is kept as the server's own text, so the table shows it apart from a time-out.
        p.outcome = reply;
        ::close(fd);
    }
    p.ms = since(start);
    return p;
}

// Accepts and holds every connection for 2 s without answering: a slow model service and webhook.
class SlowSink {
public:
    SlowSink() {
        // The listening socket is non-blocking, so accept4 returns when nobody is waiting and the
        // loop can look at `stop_` and at the expired connections.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kSinkPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4096) != 0)
            std::cerr << "slow sink: cannot listen on " << kSinkPort << "\n";
        thread_ = std::thread([this] { run(); });
    }
    // Only the thread touches `held_` while it runs, without a lock. It must be joined before the
    // remaining sockets are closed here.
    ~SlowSink() {
        stop_ = true;
        thread_.join();
        for (auto& [fd, t] : held_) ::close(fd);
        ::close(fd_);
    }

private:
    void run() {
        while (!stop_) {
            // At most 1000 connections are accepted per pass, so that closing the expired ones
            // gets its turn under a constant stream of new ones.
            for (int i = 0; i < 1000; ++i) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) break;
                held_.emplace_back(c, Clock::now());
                // Bounded: the oldest goes first.
                if (held_.size() > 4000) {
                    ::close(held_.front().first);
                    held_.pop_front();
                }
            }
            // Connections are added in order of arrival, so the front is the oldest and the loop
            // can stop at the first one not older than 2 s.
            while (!held_.empty() && Clock::now() - held_.front().second > std::chrono::seconds(2)) {
                ::close(held_.front().first);
                held_.pop_front();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    int fd_ = -1;
    std::deque<std::pair<int, Clock::time_point>> held_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// New connections at a steady rate from 127.0.0.1, each sending one request (an HTTP request, or a WebSocket
// upgrade and then one message) and never reading; at most `maxOpen` are held, the oldest closed first.
class Flood {
public:
    // `maxPending` limits connections that have not yet sent their request, `maxOpen` those kept
    // open after it, and `maxTotal` those started in one run.
    struct Spec {
        bool webSocket = false;
        std::string bytes;  // the HTTP request, or the message after the upgrade
        double perSecond = 500;
        std::size_t maxOpen = 6000;
        std::size_t maxPending = 1000;
        std::size_t maxTotal = 100000;
    };
    struct Counts {
        long started = 0, connected = 0, upgraded = 0, sent = 0, failed = 0;
    };

    explicit Flood(Spec spec) : spec_(std::move(spec)) {}

    // Drives the flood on the calling thread and returns after `duration`. Handlers run one at a
    // time inside io_.run(), so the counters and `held_` need no lock.
    Counts run(std::chrono::milliseconds duration) {
        const auto start = Clock::now();
        const auto end = start + duration;
        asio::steady_timer tick(io_);
        // The function arms the timer that calls it again. It and the timer are captured by
        // reference, which works because this frame lasts until io_.run() returns.
        std::function<void()> schedule = [&] {
            if (Clock::now() >= end) {
                // Stopping the context leaves unfinished connections where they are. They count as
                // started but neither as sent nor as failed, so the printed figures need not add
                // up.
                for (auto& c : held_) c->close();
                held_.clear();
                io_.stop();
                return;
            }
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            // The number due follows from the elapsed time and not from the ticks: at 400 per
            // second, after 0.5 s with 150 started, 50 are due. What a late tick or the pending
            // limit held back is caught up later.
            long due = static_cast<long>(elapsed * spec_.perSecond) - counts_.started;
            while (due-- > 0 && pending_ < spec_.maxPending &&
                   static_cast<std::size_t>(counts_.started) < spec_.maxTotal)
                launch();
            tick.expires_after(std::chrono::milliseconds(2));
            tick.async_wait([&](boost::system::error_code) { schedule(); });
        };
        // The first call arms the timer, so io_.run() has work to wait for and does not return at
        // once.
        schedule();
        io_.run();
        return counts_;
    }

private:
    // Each handler holds a shared pointer to its connection, which keeps socket and buffer alive
    // during the operation. After a failure the last pointer goes and the socket closes with it.
    struct Conn {
        explicit Conn(asio::io_context& io) : socket(io) {}
        tcp::socket socket;
        // Bounds the reply head: if 4096 bytes arrive without a blank line, the read ends with an
        // error and the connection counts as failed.
        asio::streambuf head{4096};
        void close() {
            boost::system::error_code ec;
            socket.close(ec);
        }
    };

    void launch() {
        ++counts_.started;
        // Each connection counted here must leave `pending_` exactly once, through fail() or
        // through the success branch of sendBytes. Otherwise the pending limit would slowly choke
        // the flood.
        ++pending_;
        auto c = std::make_shared<Conn>(io_);
        boost::system::error_code ec;
        c->socket.open(tcp::v4(), ec);
        c->socket.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), ec);
        c->socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), kPort),
                                [this, c](boost::system::error_code e) {
                                    if (e) return fail();
                                    ++counts_.connected;
                                    if (!spec_.webSocket) return sendBytes(c);
                                    // asio::buffer only refers to the bytes. `kUpgrade` and
                                    // `spec_.bytes` outlive the write, whereas a local string
                                    // would not.
                                    asio::async_write(c->socket, asio::buffer(kUpgrade),
                                                      [this, c](boost::system::error_code e2, std::size_t) {
                                                          if (e2) return fail();
                                                          readHead(c);
                                                      });
                                });
    }

    void readHead(const std::shared_ptr<Conn>& c) {
        asio::async_read_until(c->socket, c->head, "\r\n\r\n", [this, c](boost::system::error_code e, std::size_t) {
            if (e) return fail();
            std::string head(asio::buffers_begin(c->head.data()), asio::buffers_end(c->head.data()));
            // Any status but 101 counts as a failure, so a server that turns connections away
            // shows up in `failed` and not in `upgraded`.
            if (head.rfind("HTTP/1.1 101", 0) != 0) return fail();
            ++counts_.upgraded;
            sendBytes(c);
        });
    }

    void sendBytes(const std::shared_ptr<Conn>& c) {
        // Completion means that the kernel has taken the bytes, not that the service has read
        // them. `sent` is therefore an upper bound of the requests handled.
        asio::async_write(c->socket, asio::buffer(spec_.bytes), [this, c](boost::system::error_code e, std::size_t) {
            if (e) return fail();
            ++counts_.sent;
            --pending_;
            // From here on the connection is merely held open and never read. The queue keeps the
            // order of completion, so the front is the one that has been held longest.
            held_.push_back(c);
            if (held_.size() > spec_.maxOpen) {
                held_.front()->close();
                held_.pop_front();
            }
        });
    }

    void fail() {
        ++counts_.failed;
        --pending_;
    }

    Spec spec_;
    // Declared before `held_`, so the sockets in the queue are destroyed while their context still
    // exists.
    asio::io_context io_{1};
    Counts counts_;
    std::size_t pending_ = 0;
    std::deque<std::shared_ptr<Conn>> held_;
};

// Base64. `bits` is the number of unread bits less six, so a character is due whenever it is not
// negative. For "a" (0x61) the loop emits index 24, 'Y'; the two bits left, filled up with zeros,
// give index 16, 'Q'; padding makes it "YQ==".
std::string basicAuth(const std::string& userColonPassword) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned val = 0;
    int bits = -6;
    for (unsigned char c : userColonPassword) {
        // Old bits are shifted out at the top of `val`, which is unsigned and may wrap; only the
        // lowest bits are still needed.
        val = (val << 8) + c;
        bits += 8;
        while (bits >= 0) {
            out += k[(val >> bits) & 0x3f];
            bits -= 6;
        }
    }
    if (bits > -6) out += k[((val << 8) >> (bits + 8)) & 0x3f];
    while (out.size() % 4) out += '=';
    return out;
}

// An empty `authorization` leaves the header out. Each whole 1024 of `padding` adds one header of
// a little over 1000 bytes: 30 * 1024 gives X-Pad-0 to X-Pad-29, and less than 1024 gives none.
std::string downloadRequest(const std::string& authorization, std::size_t padding) {
    std::string req = "GET /download/a.csv HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!authorization.empty()) req += "Authorization: Basic " + basicAuth(authorization) + "\r\n";
    for (std::size_t i = 0; i < padding / 1024; ++i)
        req += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
    return req + "\r\n";
}

// Scenarios 1 to 3: a flood for `seconds`, the administrator's logins during it, and the figures.
void floodScenario(const Options& o, const std::string& title, Flood::Spec spec, int probes) {
    // The first character of the title is the tag of the work directory, so titles have to begin
    // with the scenario's number.
    Service service(o, title.substr(0, 1));
    if (!service.start()) return;
    const pid_t pid = service.pid();
    const ProcFigures atStart = readProc(pid);
    const long toolsBefore = fakeRuns(o.fakeLog);
    Sampler sampler(pid);
    sampler.reset();

    const auto duration = std::chrono::seconds(o.seconds);
    // Sized in advance: each prober writes only its own element and the vector never moves, so no
    // lock is needed before the join.
    std::vector<Probe> results(static_cast<std::size_t>(probes));
    std::vector<std::thread> probers;
    const auto floodStart = Clock::now();
    for (int i = 0; i < probes; ++i)
        probers.emplace_back([&, i] {
            // The logins are spread evenly inside the flood: with 20 s and three probes they start
            // after 5, 10 and 15 s.
            std::this_thread::sleep_until(floodStart + duration * (i + 1) / (probes + 1));
            results[static_cast<std::size_t>(i)] = adminLogin(std::chrono::seconds(10));
        });
    Flood flood(spec);
    // Blocks this thread for the whole flood, which is why the probes and the sampler have threads
    // of their own.
    Flood::Counts counts = flood.run(duration);
    const double floodSeconds = since(floodStart) / 1000;
    const ProcFigures peak = sampler.peak();
    for (auto& t : probers) t.join();
    std::this_thread::sleep_for(std::chrono::seconds(o.after));
    const ProcFigures after = readProc(pid);
    const Probe afterProbe = adminLogin(std::chrono::seconds(10));
    // Taken again because the service may still grow after the flood, while it works off what it
    // has queued. The table shows the larger of the two peaks.
    const ProcFigures peakAll = sampler.peak();
    const long tools = fakeRuns(o.fakeLog) - toolsBefore;

    std::printf("\n%s\n", title.c_str());
    std::printf("  RSS MiB    start %8s  peak %8s  after %ds %8s\n", mib(atStart.rssKiB).c_str(),
                mib(std::max(peak.rssKiB, peakAll.rssKiB)).c_str(), o.after, mib(after.rssKiB).c_str());
    std::printf("  threads    start %8ld  peak %8ld  after %ds %8ld\n", atStart.threads,
                std::max(peak.threads, peakAll.threads), o.after, after.threads);
    std::printf(
        "  flood      %.1f s: %ld started (%.0f/s), %ld connected, %ld upgraded, %ld requests sent, "
        "%ld failed; host-tool runs %ld\n",
        floodSeconds, counts.started, counts.started / floodSeconds, counts.connected, counts.upgraded, counts.sent,
        counts.failed, tools);
    std::printf("  admin login from 127.0.0.2 during the flood:");
    for (auto& r : results) std::printf("  [%s]", r.text().c_str());
    std::printf("\n  admin login %d s after the flood: [%s]\n", o.after, afterProbe.text().c_str());
    std::fflush(stdout);
}

struct Command {
    std::string name;
    std::string payload;  // admin mode
};

// The order matters, since the commands of one pass normally run against the same service one
// after another and some change its users or settings. The log requests cover the hour up to now.
std::vector<Command> registry(const Options& o) {
    const std::string d = o.drive, p = o.plc, now = std::to_string(nowMs());
    const std::string from = std::to_string(nowMs() - 3600 * 1000);
    // Every name provisioning grants, with a payload that makes its handler do its work.
    return {
        {"addPermission", "benchuser,getPing"},
        {"authStatus", ""},
        {"bluetooth", "getPairedDevices"},
        {"changeInfo", d + ",GENERAL,Accel Time 1,10"},
        {"changeInit", d + ",name,Bench drive"},
        {"changePermission", "benchuser,{\"enabled\":true}"},
        {"config", "get"},
        {"controlBar", d + ",setSpeed,12.5"},
        {"createUser", "benchuser,bench-user-pw"},
        {"deleteUser", "nobody,pw"},
        {"downloadFetch", "a.csv"},
        {"downloadLogs", d + ",telemetry,csv"},
        {"ethernet", "fixSubnetConflict"},
        {"faults", d + ",showFaults"},
        {"getPing", d},
        {"init", ""},
        {"inquiry", "ask\nWhat is the drive doing?"},
        {"listAllLogs", ""},
        {"listAllMotors", ""},
        {"listCommands", ""},
        {"listLogs", d + ",telemetry"},
        {"listMotors", d},
        {"listUsers", ""},
        {"messageConfig", "get"},
        {"messageRecipients", "list"},
        {"PLCTag", "list," + p + ",refresh"},
        {"removePermission", "benchuser,getPing"},
        {"requestFaults", d},
        {"requestHistory", d + ",0"},
        {"requestInfo", d + ",GENERAL"},
        {"requestLog", d + "," + from + "," + now + ",100"},
        {"requestPlcLog", p + "," + from + "," + now + ",100"},
        {"sendMessage", "\nbench message"},
        {"setPassword", "benchuser,bench-user-pw2"},
        {"timezone", "changeTimezone,Etc/UTC"},
        {"usbStatus", ""},
        {"wifi", "scanWifi"},
        {"/download/a.csv", ""},
        // Last: a logout ends the flooding client's session, and failed logins slow 127.0.0.1 down.
        {"logout", ""},
        {"login", ""},
    };
}

// Writes `bytes` on a non-blocking socket until done, the server stops taking them, or `until`.
std::size_t pushUntil(int fd, const std::string& bytes, Clock::time_point until) {
    // Returns the bytes the socket took, which may end in the middle of a message. MSG_DONTWAIT
    // makes the single call non-blocking although the socket itself blocks.
    std::size_t off = 0;
    while (off < bytes.size() && Clock::now() < until) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The send buffer is full. Waiting in steps of 20 ms lets the loop see the end of the
            // window even if the server never reads again.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 20);
        } else {
            break;
        }
    }
    return off;
}

void registryScenario(const Options& o) {
    auto service = std::make_unique<Service>(o, "4");
    if (!service->start()) return;
    const std::string out = service->output();
    std::printf(
        "\n4. registry-wide flood: %d messages per command from one client that never reads; devices found: "
        "%s drive, %s controller\n",
        o.count, out.find("Found matching device: powerflex") != std::string::npos ? "1" : "no",
        out.find("Found matching device: logix") != std::string::npos ? "1" : "no");
    // The yardstick for the restarts below: a service with more than two threads above this count
    // has not settled.
    const ProcFigures idle = readProc(service->pid());
    std::printf(
        "  idle: RSS %s MiB, %ld threads. Per command, %.1f s from its first message: messages the server\n"
        "  took (taken), threads and RSS before (thr0, RSS0) and at the peak, host-tool runs, and the\n"
        "  administrator's login from 127.0.0.2 300 ms in. '*': the service was restarted before the row,\n"
        "  since the threads of the command before had not ended 3 s after it, or /status took over 1 s.\n",
        mib(idle.rssKiB).c_str(), idle.threads, o.window);
    std::printf("  %-18s %-5s %6s %7s %7s %8s %8s %6s  %s\n", "command", "mode", "taken", "thr0", "thrPk", "RSS0",
                "RSSpk", "tools", "admin login <1 s");
    auto sampler = std::make_unique<Sampler>(service->pid());
    const auto commands = registry(o);
    int restarts = 0;
    // The whole list runs twice, first with a logged-in administrator and then without a login.
    for (bool admin : {true, false}) {
        for (const auto& c : commands) {
            // What the previous command started may end first (bounded); if it does not, a fresh service.
            auto settle = Clock::now() + std::chrono::seconds(3);
            while (Clock::now() < settle && readProc(service->pid()).threads > idle.threads + 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            bool restarted = false;
            if (readProc(service->pid()).threads > idle.threads + 2 || !answersStatus(std::chrono::seconds(1))) {
                // The sampler goes first, as it polls the old process. The old service must be
                // gone before the new one is made: both use the same directory and port, and a
                // plain assignment would build the new one first and then delete its files.
                sampler.reset();
                service.reset();
                service = std::make_unique<Service>(o, "4");
                if (!service->start()) return;
                sampler = std::make_unique<Sampler>(service->pid());
                restarted = true;
                ++restarts;
            }
            const pid_t pid = service->pid();
            const ProcFigures base = readProc(pid);
            const long toolsBefore = fakeRuns(o.fakeLog);
            sampler->reset();
            const auto start = Clock::now();
            const auto windowEnd = start + std::chrono::milliseconds(static_cast<long>(o.window * 1000));

            std::string message, stream, setup;
            int fd = -1;
            // A name that starts with a slash is an HTTP route and gets a plain request; the
            // others are WebSocket messages.
            if (c.name[0] == '/') {
                fd = connectFrom("127.0.0.1", 2000);
                message = downloadRequest(admin ? "admin:" + kAdminPassword : "", 0);
                if (fd < 0) setup = "connect failed";
            } else {
                fd = openWebSocket("127.0.0.1", start + std::chrono::seconds(5), setup);
                if (fd >= 0 && admin) {
                    std::string r = loginOn(fd, "admin", kAdminPassword, Clock::now() + std::chrono::seconds(35));
                    // A failed login does not stop the row: the messages are still sent, and the
                    // text in `setup` takes the place of the probe's result in the last column.
                    if (r.rfind("loginAck:ok", 0) != 0) setup = "flood login: " + r;
                }
                std::string payload = c.payload;
                // The login command has no payload in the table, because it depends on the pass:
                // right credentials in the first, a wrong password in the second. A command
                // without a payload is sent as its bare name, without a colon.
                if (c.name == "login") payload = admin ? "admin," + kAdminPassword : "admin,wrong-password";
                message = clientFrame(payload.empty() ? c.name : c.name + ":" + payload);
            }
            std::size_t taken = 0;
            Probe probe;
            if (fd >= 0) {
                std::thread prober([&] {
                    // The head start lets the flood build up before the administrator tries. The
                    // prober writes `probe`, which is read only after the join.
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    probe = adminLogin(std::chrono::seconds(1));
                });
                // All copies are joined into one string and pushed as one stream. The bytes taken,
                // divided by the message size and rounded down, give the whole messages: 1050
                // bytes of 100 each count as 10.
                for (int i = 0; i < o.count; ++i) stream += message;
                // The sending is bounded by the window: a server that stops reading stalls it.
                taken = pushUntil(fd, stream, windowEnd) / message.size();
                prober.join();
                // Waits out the window even if the sending ended early, so the peaks of different
                // commands cover the same span.
                std::this_thread::sleep_until(windowEnd);
            }
            const ProcFigures peak = sampler->peak();
            const long tools = fakeRuns(o.fakeLog) - toolsBefore;
            if (fd >= 0) ::close(fd);
            // A set-up problem is shown before anything else. "yes" needs both a successful login
            // and less than 1000 ms in total.
            const std::string login = !setup.empty()                ? setup
                                      : probe.ok && probe.ms < 1000 ? "yes, " + probe.text()
                                                                    : "NO, " + probe.text();
            std::printf("  %-18s %-5s %6zu %7ld %7ld %8s %8s %6ld  %s\n", (c.name + (restarted ? "*" : "")).c_str(),
                        admin ? "admin" : "anon", taken, base.threads, peak.threads, mib(base.rssKiB).c_str(),
                        mib(peak.rssKiB).c_str(), tools, login.c_str());
            std::fflush(stdout);
        }
    }
    const ProcFigures end = readProc(service->pid());
    std::printf("  at the end: RSS %s MiB, %ld threads; %d restarts\n", mib(end.rssKiB).c_str(), end.threads, restarts);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: bench_server_flood MAIN FAKES_DIR FAKE_LOG SCENARIOS [seconds] [after] [count] [window] "
                     "[drive] [plc]\n(run it through bench/server/flood_bench.sh)\n";
        return 2;
    }
    Options o;
    o.mainPath = argv[1];
    o.fakes = argv[2];
    o.fakeLog = argv[3];
    o.scenarios = argv[4];
    // Text that is no number becomes 0 in atoi and is then raised to the lower limit, so a
    // mistyped argument gives a short run and not an endless one.
    if (argc > 5) o.seconds = std::max(1, std::atoi(argv[5]));
    if (argc > 6) o.after = std::max(0, std::atoi(argv[6]));
    if (argc > 7) o.count = std::clamp(std::atoi(argv[7]), 1, 100000);
    if (argc > 8) o.window = std::clamp(std::atof(argv[8]), 0.5, 60.0);
    o.drive = argc > 9 ? argv[9] : "10.97.1.1";
    o.plc = argc > 10 ? argv[10] : "10.97.1.2";
    // Checked before a socket is opened or a process started, so a run in the wrong place ends
    // without having touched anything.
    if (!insideBenchNamespace()) {
        std::cerr << "bench_server_flood: not inside the bench's own network namespace; use flood_bench.sh\n";
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    // Raises the soft limit to the hard one: up to 6000 flood connections and 4000 in the sink are
    // held in this process. The service inherits the limit when it is started.
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    // Lives until main returns, so each scenario's service finds its model service and webhook
    // address listening.
    SlowSink sink;

    const std::string wrongBasic = downloadRequest("admin:wrong-password", 30 * 1024);
    // Scenarios run in the order given, a repeated digit runs again and other characters are
    // ignored. Each one starts a service of its own, so they do not affect each other's figures.
    for (char s : o.scenarios) {
        if (s == '1') {
            Flood::Spec spec;
            spec.bytes = wrongBasic;
            spec.perSecond = 400;
            floodScenario(o,
                          "1. download flood: GET /download/a.csv, wrong Basic credentials, 30 KB of headers, "
                          "never read (400 connections/s)",
                          spec, 3);
        } else if (s == '2') {
            Flood::Spec spec;
            spec.webSocket = true;
            spec.bytes = clientFrame("login:nobody,wrong-password");
            spec.perSecond = 400;
            floodScenario(o,
                          "2. unknown-user login flood: WebSocket login:nobody,<wrong>, never read "
                          "(400 connections/s)",
                          spec, 3);
        } else if (s == '3') {
            Flood::Spec spec;
            spec.webSocket = true;
            spec.bytes = clientFrame("login:admin,wrong-password");
            // With the default 20 s this aims at 32000 connections, below `maxTotal` but well
            // above `maxOpen`, so the oldest are closed while new ones arrive.
            spec.perSecond = 1600;
            floodScenario(o,
                          "3. one-address connection flood: new WebSocket connections from 127.0.0.1 at a "
                          "target of 1600/s, each with a wrong login",
                          spec, 3);
        } else if (s == '4') {
            registryScenario(o);
        }
    }
    return 0;
}
