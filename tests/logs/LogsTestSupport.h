#pragma once
// Shared by the log command tests: a working directory with a fake USB host and clock (from the
// record store's tests), a server that is never started with clients that collect their replies from
// any thread, log files written directly, and independent readers run through python3.

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "../Utils/Auth/AuthTestSupport.h"
#include "../logger/LoggerTestSupport.h"
#include "logs/LogCommands.h"
#include "server/GeneralCommands.h"
#include "server/Server.h"
#include "server/WebserverBinds.h"

namespace logstest {

using namespace loggertest;

// printf's own rendering of a float, the reference the CSV conversion must match.
inline std::string g9(float v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.9g", static_cast<double>(v));
    return b;
}

// Runs a python3 program with arguments; its exit code and standard output (standard error joined).
struct PyResult {
    int code = -1;
    std::string out;
};
inline PyResult runPython(const std::string& program, const std::vector<std::string>& args) {
    const fs::path script = fs::temp_directory_path() / ("talvek-logs-" + std::to_string(::getpid()) + ".py");
    { std::ofstream(script) << program; }
    std::string cmd = "python3 '" + script.string() + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " 2>&1";
    PyResult r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = ::pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    fs::remove(script);
    return r;
}

inline int runShell(const std::string& cmd, std::string* out = nullptr) {
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    std::size_t n;
    std::string text;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int status = ::pclose(p);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Prints the archive's members as JSON {name: [[field, ...], ...]}, parsed by Python's zipfile and csv
// modules; exits 1 when zipfile's own CRC test fails.
inline const char* kZipToJson = R"PY(
import csv, io, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad is not None:
        print("bad member", bad); sys.exit(1)
    out = {}
    for info in z.infolist():
        data = z.read(info)
        if info.filename.endswith(".csv"):
            out[info.filename] = list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))
        else:
            out[info.filename] = data.hex()
    print(json.dumps(out))
)PY";

class LogsTest : public LoggerTest {
protected:
    // What a client reports as waiting. Setting it is the client writing to its peer: the server hears of it,
    // as it hears of a socket's writes, so a sender waiting for room looks again.
    class Pending {
    public:
        Pending& operator=(unsigned long bytes) {
            value_ = bytes;
            wrote();
            return *this;
        }
        Pending& operator+=(unsigned long bytes) {
            value_ += bytes;
            return *this;
        }
        unsigned long load() const { return value_.load(); }
        operator unsigned long() const { return value_.load(); }
        // A write that drained nothing.
        void wrote() {
            if (written) written();
        }
        std::function<void()> written;

    private:
        std::atomic<unsigned long> value_{0};
    };

    struct Client {
        unsigned long id = 0;
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> replies;
        Pending pending;
        std::atomic<bool> usePending{false};
        int holds = 0;  // times a sender asked and found more than the limit waiting

        std::vector<std::string> all() {
            std::lock_guard<std::mutex> lock(mutex);
            return replies;
        }
        void clear() {
            std::lock_guard<std::mutex> lock(mutex);
            replies.clear();
        }
        // Waits for a reply starting with `prefix`; all replies so far, or nothing on time-out.
        bool waitFor(const std::string& prefix, std::chrono::seconds timeout = std::chrono::seconds(30)) {
            return waitForAny({prefix}, timeout);
        }
        bool waitForAny(const std::vector<std::string>& prefixes,
                        std::chrono::seconds timeout = std::chrono::seconds(30)) {
            std::unique_lock<std::mutex> lock(mutex);
            return changed.wait_for(lock, timeout, [&] {
                for (const auto& r : replies)
                    for (const auto& p : prefixes)
                        if (r.rfind(p, 0) == 0) return true;
                return false;
            });
        }
        // Waits until senders have found more than the limit waiting `n` times in all: a sender that asked
        // twice has waited in between instead of sending. Senders ask again only when woken, so after each
        // answer the client says it wrote (with nothing drained) to make them look again.
        bool waitForHolds(int n, std::chrono::seconds timeout = std::chrono::seconds(30)) {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            std::unique_lock<std::mutex> lock(mutex);
            for (;;) {
                const int seen = holds;
                if (seen >= n) return true;
                if (seen > 0) {
                    lock.unlock();
                    pending.wrote();
                    lock.lock();
                }
                if (!changed.wait_until(lock, deadline, [&] { return holds > seen; })) return false;
            }
        }
    };

    void SetUp() override {
        LoggerTest::SetUp();
        server = std::make_unique<Server>(work);
        server->setConsole(console, console);
        server->loadAccounts();
        _LogCommands::bindLogCommands(*server, &loggers);
        hookBroadcasts();
    }
    void TearDown() override {
        _LogCommands::detail::beforeExportMember = nullptr;
        // Login records are process-wide: leave none behind.
        if (server && accounts)
            for (auto& c : clients) server->dispatchExternal(c.id, "logout");
        server.reset();
        LoggerTest::TearDown();
    }

    // A new server with accounts: admin/adminpw (all log commands), viewer/viewpw (none).
    void restartWithAccounts() {
        server.reset();
        clients.clear();
        ASSERT_NO_THROW(
            authtest::writeAccounts(work / "auth.json", {{"admin",
                                                          "adminpw",
                                                          true,
                                                          {"listLogs", "listAllLogs", "requestLog", "requestPlcLog",
                                                           "downloadLogs", "downloadFetch", "requestHistory"}},
                                                         {"viewer", "viewpw", false, {}}}));
        server = std::make_unique<Server>(work);
        server->setConsole(console, console);
        server->loadAccounts();
        _GeneralCommands::bindGeneralCommands(*server);
        _LogCommands::bindLogCommands(*server, &loggers);
        hookBroadcasts();
        accounts = true;
    }

    Client& addClient() {
        clients.emplace_back();
        Client& c = clients.back();
        c.pending.written = [this] {
            if (server) server->clientWritten();
        };
        c.id = server->registerExternalClient(
            [&c](const std::string& t) {
                std::lock_guard<std::mutex> lock(c.mutex);
                c.replies.push_back(t);
                if (c.usePending) c.pending += t.size();
                c.changed.notify_all();
            },
            [&c]() -> unsigned long {
                const unsigned long waiting = c.pending.load();
                if (waiting > _LogCommands::kQueueLimit) {
                    std::lock_guard<std::mutex> lock(c.mutex);
                    ++c.holds;
                    c.changed.notify_all();
                }
                return waiting;
            });
        return c;
    }

    // Broadcasts reach external clients through the hook, as they reach Bluetooth clients in service.
    void hookBroadcasts() {
        server->onBroadcast([this](const std::string& text) {
            for (auto& c : clients) {
                std::lock_guard<std::mutex> lock(c.mutex);
                c.replies.push_back(text);
                c.changed.notify_all();
            }
        });
    }

    void run(Client& c, const std::string& text) { server->dispatchExternal(c.id, text); }
    // Waits until the client's stream and export jobs have returned: a job's last reply comes just before
    // its end, and a request made in between may find the client's share still taken.
    bool settle(Client& c, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        auto jobs = [&] {
            return server->workOf(Server::Work::stream).jobsOf(c.id) +
                   server->workOf(Server::Work::exporting).jobsOf(c.id);
        };
        while (jobs() > 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Runs a command whose replies all come before it returns; they are joined by "|".
    std::string runNow(Client& c, const std::string& text) {
        c.clear();
        run(c, text);
        std::string out;
        for (const auto& r : c.all()) out += (out.empty() ? "" : "|") + r;
        return out;
    }

    std::unique_ptr<Server> server;
    std::ostringstream console;
    std::vector<Logger*> loggers;
    std::deque<Client> clients;
    bool accounts = false;
};

// A drive row whose values are derived from i.
inline VfdLogRecord driveRow(std::int64_t ms, float base) {
    VfdLogRecord r;
    r.timestamp = ms;
    r.currentFrequencyHz = base;
    r.commandFrequency = base + 0.5f;
    r.rpm = base * 30;
    r.current = base / 10;
    r.voltage = 230.25f;
    r.power = base * 0.1f;
    r.temperature = 41.5f;
    return r;
}

// Writes one numbered log file whose name carries [first, last] (write seconds) and whose rows all have
// write time `first` + row index (capped at last).
template <typename T>
fs::path writeLogFile(const fs::path& dir, int index, std::int64_t first, std::int64_t last,
                      const std::vector<T>& rows) {
    std::vector<std::pair<std::int64_t, T>> timed;
    for (std::size_t i = 0; i < rows.size(); ++i)
        timed.push_back({std::min<std::int64_t>(first + static_cast<std::int64_t>(i), last), rows[i]});
    const fs::path path = dir / LoggerFileManager::makeName(index, first, last);
    writeParquet(path, timed);
    return path;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

}  // namespace logstest
