#pragma once

// Runs the real service program: one-shot runs to completion, or a service in the background whose
// console lines the test waits for. Every process is ended by its own pid.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../Emulator.h"

namespace main_test {

inline std::string programPath() { return std::string(TALVEK_BINARY_DIR) + "/main"; }

// A fresh working directory, removed at the end of the test.
class WorkDir {
public:
    WorkDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("talvek-main-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~WorkDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

struct RunResult {
    int exitCode = -1;  // 128 + signal when killed
    std::string out;
    std::string err;
};

struct Spawned {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
};

// env: variables to set; a value of std::nullopt removes the variable.
// The arguments and the environment are built before fork: the child of a threaded process makes only
// async-signal-safe calls until exec (an allocator lock another thread held at fork never comes free, which
// was seen to hang the child under ASan).
inline Spawned spawnProgram(const std::vector<std::string>& args, const std::string& cwd,
                            const std::map<std::string, std::optional<std::string>>& env) {
    std::vector<std::string> all = talvek_test::emulatorArgs();
    all.push_back(programPath());
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string var = *e;
        if (env.count(var.substr(0, var.find('='))) == 0) vars.push_back(var);
    }
    for (const auto& [k, v] : env)
        if (v) vars.push_back(k + "=" + *v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    return {pid, in[1], out[0], err[0]};
}

inline int waitExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Runs a one-shot mode to its end (killed after timeout).
inline RunResult runProgram(const std::vector<std::string>& args, const std::string& cwd, const std::string& input = "",
                            const std::map<std::string, std::optional<std::string>>& env = {},
                            std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::map<std::string, std::optional<std::string>> environment = {{"TALVEK_ADMIN_PASSWORD", std::nullopt}};
    for (const auto& [k, v] : env) environment[k] = v;
    Spawned p = spawnProgram(args, cwd, environment);
    RunResult r;
    if (p.pid < 0) return r;
    std::thread writer([&] {
        std::size_t done = 0;
        ::signal(SIGPIPE, SIG_IGN);
        while (done < input.size()) {
            ssize_t n = ::write(p.in, input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(p.in);
    });
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(p.pid, SIGKILL);
            break;
        }
        pollfd fds[2] = {{outOpen ? p.out : -1, POLLIN, 0}, {errOpen ? p.err : -1, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0)
                (i == 0 ? outOpen : errOpen) = false;
            else
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
        }
    }
    writer.join();
    ::close(p.out);
    ::close(p.err);
    r.exitCode = waitExit(p.pid);
    return r;
}

// The service in the background; stdout and stderr are collected together.
class Service {
public:
    Service(const std::vector<std::string>& args, const std::string& cwd) {
        p_ = spawnProgram(args, cwd, {{"TALVEK_ADMIN_PASSWORD", std::nullopt}});
        ::close(p_.in);
        reader_ = std::thread([this] { read(); });
    }
    ~Service() {
        stop();
        reader_.join();
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Waits until the output holds `text`; false when the program ended or time ran out first.
    bool waitFor(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos || ended_; }) &&
               output_.find(text) != std::string::npos;
    }
    // Waits for the program to end by itself; its exit code, or nothing.
    std::optional<int> waitExit(std::chrono::seconds timeout) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!changed_.wait_for(lock, timeout, [&] { return ended_; })) return std::nullopt;
        }
        return reap();
    }
    std::string output() {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }
    // Sends a signal to the running program; false once it has been reaped.
    bool signal(int number) { return p_.pid > 0 && !reaped_ && ::kill(p_.pid, number) == 0; }
    // For reading its /proc entry; -1 when it could not be started.
    pid_t pid() const { return p_.pid; }
    // True once its output closed, i.e. the program ended.
    bool ended() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }
    void stop() {
        if (p_.pid > 0 && !reaped_) {
            ::kill(p_.pid, SIGKILL);
            reap();
        }
    }

private:
    int reap() {
        if (!reaped_) {
            exitCode_ = main_test::waitExit(p_.pid);
            reaped_ = true;
        }
        return exitCode_;
    }
    void read() {
        bool outOpen = true, errOpen = true;
        while (outOpen || errOpen) {
            pollfd fds[2] = {{outOpen ? p_.out : -1, POLLIN, 0}, {errOpen ? p_.err : -1, POLLIN, 0}};
            if (::poll(fds, 2, 200) <= 0) continue;
            char buf[4096];
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents == 0) continue;
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                std::lock_guard<std::mutex> lock(mutex_);
                if (n <= 0)
                    (i == 0 ? outOpen : errOpen) = false;
                else
                    output_.append(buf, static_cast<std::size_t>(n));
                changed_.notify_all();
            }
        }
        ::close(p_.out);
        ::close(p_.err);
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    Spawned p_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool ended_ = false;
    bool reaped_ = false;
    int exitCode_ = -1;
};

// Whether a temporary file of a replace of `path` ("<path>.<...>.tmp" or "<path>.tmp") is left beside it.
inline bool temporaryLeftBeside(const std::string& path) {
    const std::filesystem::path p(path);
    const std::string stem = p.filename().string() + ".";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(p.parent_path(), ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(stem, 0) == 0 && e.path().extension() == ".tmp") return true;
    }
    return false;
}

// Accounts files that parse but are damaged: they name no account (not an older single-account file),
// give a name that is empty, hides a control character or comes twice (each of which could switch
// authentication off while the file seems to hold an enabled administrator), or carry text after the
// value that a rewrite would drop.
inline const std::vector<std::pair<std::string, std::string>> kDamagedAccountsFiles = {
    {"empty object", "{}"},
    {"other members only", "{\"other\":1}"},
    {"accounts null", "{\"accounts\":null}"},
    {"accounts an object", "{\"accounts\":{}}"},
    {"accounts a string", "{\"accounts\":\"x\"}"},
    {"account of no keys", "{\"accounts\":[{}]}"},
    {"empty name", R"({"accounts":[{"username":""}]})"},
    {"admin twice, the first disabled", R"({"accounts":[{"username":"admin","enabled":false,"isAdmin":true},)"
                                        R"({"username":"admin","enabled":true,"isAdmin":true,"password_hash":"x"}]})"},
    {"other name twice", R"({"accounts":[{"username":"admin","enabled":true},{"username":"op"},{"username":"op"}]})"},
    {"admin name holding a NUL", R"({"accounts":[{"username":"admin\u0000x","enabled":true,"isAdmin":true}]})"},
    {"name holding a tab", R"({"accounts":[{"username":"admin","enabled":true},{"username":"o\tp"}]})"},
    {"text after the value", R"({"accounts":[{"username":"admin","enabled":true}]} {"accounts":[]})"},
};

}  // namespace main_test
